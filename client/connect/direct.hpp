// The viewer's direct lookups: punch candidates from its media sockets, the lookup that carries
// them with a fresh punch token over a directory connection of its own, and the rediscovery
// callback that repeats that lookup for the endpoints.
//
//   auto pc = co_await qz_signal::direct::punch_candidates(endpoints, upnp);
//   qz_signal::Request req = qz_signal::Lookup{"desk", {}, pc.addrs, token};
//   qz_signal::Response r = co_await qz_signal::direct::ask_family(addr, fp, cred, pc.family,
//                                                                  pc.source_ip, req);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/clock.hpp"
#include "signal/message.hpp"
#include "signal/transport.hpp"
#include "client/connect/reach.hpp"

namespace qz_signal::direct {

using IpFamily = qz_signal::transport::IpFamily;
using Endpoint = boost::asio::ip::udp::endpoint;
using IpAddress = boost::asio::ip::address;

inline constexpr auto kMappingWait = std::chrono::seconds(10);
inline constexpr auto kAskLimit = std::chrono::seconds(15);
inline constexpr std::size_t kMessageBudget = 8;
inline constexpr std::size_t kMaxPunchAddrs = 2;
inline constexpr auto kRetryPause = std::chrono::milliseconds(500);

struct PunchCandidates {
  std::vector<std::string> addrs;
  std::optional<IpFamily> family;
  std::optional<IpAddress> source_ip;
  friend bool operator==(const PunchCandidates&, const PunchCandidates&) = default;
};

// Port 1024 or higher and an IP that may be offered for hole punching.
bool punchable(const Endpoint& e);

boost::asio::awaitable<PunchCandidates> punch_candidates(std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints,
                                                         bool upnp);
boost::asio::awaitable<PunchCandidates> punch_candidates_with_ready_stun(
    std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints, bool upnp);
boost::asio::awaitable<PunchCandidates> punch_candidates_with_mapping_wait(
    std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints, bool upnp, bool ready_stun);

// 10 seconds, or 0 when `ready_stun` and some observation is usable without a router mapping.
qz_base::Duration mapping_wait_budget(const std::vector<qz_net::stunsock::ReflexiveObservation>& observations,
                                      bool ready_stun);
PunchCandidates candidates_for_source(std::vector<Endpoint> candidates,
                                      const std::vector<qz_net::stunsock::ReflexiveObservation>& sources);

// With QZ_STARTUP_TRACE exactly "1": "startup trace: direct {phase} {ms}ms" on standard error.
void startup_trace(std::string_view phase, qz_base::Instant start, qz_base::Clock& clock = qz_base::default_clock());

// The lookup without its punch data, or none for another request.
std::optional<Request> safe_lookup(const Request& request);

// One question over a connection of its own, bound to `family`/`source` when given (falling
// back, for a lookup, to an unbound connection carrying the plain lookup, which replaces
// `request`). At most 8 messages are read; directives are skipped. 15 seconds in all.
boost::asio::awaitable<Response> ask_family(std::string address, std::optional<std::string> fingerprint,
                                            std::optional<std::string> credential, std::optional<IpFamily> family,
                                            std::optional<IpAddress> source, Request& request,
                                            qz_base::Clock& clock = qz_base::default_clock());

// 16 secure random bytes as 32 lowercase hexadecimal digits.
std::string make_punch_token();

// The directory answered, but not with the host record: a lookup attempt that is not retried.
class FinalLookupError : public qz_base::ErrorType<FinalLookupError> {
 public:
  using ErrorType::ErrorType;
};

// One lookup attempt with endpoints: gathering, token, ask, rendezvous. Throws the exchange's
// error unchanged (retryable) or the directory's refusal as a FinalLookupError.
boost::asio::awaitable<HostInfo> lookup_once(std::string address, std::optional<std::string> fingerprint,
                                             std::optional<std::string> credential, std::string name,
                                             std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints, bool upnp);
// Whether a failure of lookup_once may be retried.
bool retryable_lookup_error(const qz_base::Error& error);

// Attempt 1; on a retryable failure a line, 500 ms, and attempt 2.
boost::asio::awaitable<HostInfo> lookup_with_endpoints(std::string address, std::optional<std::string> fingerprint,
                                                       std::optional<std::string> credential, std::string name,
                                                       std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints,
                                                       bool upnp);

// 64 hexadecimal digits (either case, surrounding white space ignored) as 32 bytes.
qz_net::Fingerprint parse_fingerprint(std::string_view text);

// Installs the rediscovery callback (a lookup attempt on these endpoints, held weakly).
void enable_rediscovery(const std::shared_ptr<qz_net::reach::ViewerEndpoints>& endpoints, std::string address,
                        std::optional<std::string> fingerprint, std::optional<std::string> credential,
                        std::string name, bool upnp);

}  // namespace qz_signal::direct
