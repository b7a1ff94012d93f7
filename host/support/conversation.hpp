// The host's side of the mailbox conversation with one viewer: a "start" is answered with the
// window's challenge, a "finish" with the sealed descriptor of the addresses where the host can
// be reached, after TURN permissions and punches towards the viewer's public addresses and an
// optional dedicated relay. Anything else is refused; the poll loop answers a refusal with
// "rejected".
//
// The network paths are behind ExchangePaths, so that the conversation's rules hold the same
// for the standalone host and the attended window, and are tested without a network.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "stream/support/exchange.hpp"
#include "host/support/window.hpp"

namespace qz_stream::support_runtime {

inline constexpr std::size_t kMaxMailboxEntries = 8;
inline constexpr std::size_t kMaxViewerCandidates = 12;

// One message from the broker's mailbox.
struct MailboxEvent {
  std::string request_id;
  std::string message;
  std::string viewer_public_key;  // as the broker authenticated the viewer (unpadded base64)
};

// The viewer's routing payload, opened from its "finish".
struct RoutingPayload {
  std::vector<std::string> candidates;
};
constexpr auto qz_json_describe(const RoutingPayload*) {
  using namespace qz_base::json;
  return record<RoutingPayload>("RoutingPayload", deny_unknown, field("candidates", &RoutingPayload::candidates));
}

class ExchangePaths {
 public:
  virtual ~ExchangePaths() = default;
  // The host's announced direct addresses for its media port, then each reflexive socket's
  // public address where STUN has one.
  virtual std::vector<boost::asio::ip::udp::endpoint> direct_addresses() = 0;
  // A TURN permission for a public viewer address on the standing relay.
  virtual void open_permission(const boost::asio::ip::address& peer) = 0;
  // Punches towards a public viewer address from each reflexive socket (in the background).
  virtual void punch(const boost::asio::ip::udp::endpoint& destination) = 0;
  // A dedicated relay for this request with permissions for `public_candidates`: its address,
  // or none when it could not be had. Throws only where the exchange must fail (the broker
  // refused to allow it; the window changed meanwhile).
  virtual std::optional<boost::asio::ip::udp::endpoint> dedicated_relay(
      const std::string& request_id, const std::vector<boost::asio::ip::udp::endpoint>& public_candidates) = 0;
  // Releases this window's dedicated relay, at the window's end.
  virtual void clear_relay() {}
};

struct ExchangeContext {
  MailboxEvent event;
  support_auth::HostWindow& window;
  Mailbox& mailbox;
  ExchangePaths& paths;
  const qz_base::Clock& clock = qz_base::default_clock();
  // A window its Team organisation authorises: asked for this viewer (the attempt ID) once its
  // password proof finished and before anything is opened towards it; throws to refuse.
  std::function<void(const std::string& attempt_id)> organization_admit = {};
};

Exchange host_poll(ExchangeContext& context);

// The descriptor from the two lists: each sorted by its text without repeats, at most 16
// relay candidates and then direct ones up to 16 in all; "support network unavailable" when
// both are empty.
Descriptor build_descriptor(std::vector<std::string> direct, std::vector<std::string> relay);

// A socket address in a descriptor's notation: "a.b.c.d:port" or "[v6]:port".
std::string candidate_text(const boost::asio::ip::udp::endpoint& address);

}  // namespace qz_stream::support_runtime
