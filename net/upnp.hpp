// The UPnP Internet Gateway Device client and the upkeep of one UPnP mapping.
//
// Discovery asks the default router (and only it: answers from any other address are ignored)
// for its IGD over SSDP, reads its device description and picks its WAN connection service. Every
// URL the router hands out must point back at that router over plain HTTP, every HTTP body is
// capped at 65536 bytes and every document goes through the strict XML reader.
//
// A mapping is one UDP port among four bounded candidates in 49152-65535, asked for with a
// 120-second lease under a description that marks it as this process's own, and kept only while
// the router confirms it as ours with a 60 to 120 s lease. The upkeep re-checks the route, the
// entry and the WAN address every 45 seconds, renews it, replaces it when the router ignores the
// renewal, and withdraws it (publishes none, then deletes it if still ours) as soon as anything
// cannot be verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/clock.hpp"
#include "net/portmap_route.hpp"
#include "net/upnp_xml.hpp"

namespace qz_net::portmap {

inline constexpr std::size_t kUpnpBodyLimit = 65536;
inline constexpr std::uint32_t kUpnpLease = 120;
inline constexpr std::chrono::seconds kUpnpCheckInterval{45};

// The router's URL rule: `text` (resolved against `base` when given) must be http on `gateway`'s
// dotted address, with no user information, no fragment and no port 0. "UPnP URL is not on the
// selected gateway", or the URL parser's error.
boost::urls::url gateway_url(std::string_view text, const AddressV4& gateway, const boost::urls::url* base);

// The HTTP client of one gateway: no proxy, no redirects, 1 s to connect, 2 s for the whole
// exchange (on the given clock), bodies capped at 65536 bytes ("UPnP response too large").
class HttpClient {
 public:
  struct Response {
    unsigned status = 0;
    std::string body;
  };
  explicit HttpClient(qz_base::Clock& clock) : clock_(&clock) {}
  boost::asio::awaitable<Response> get(boost::urls::url url) const;
  boost::asio::awaitable<Response> post(boost::urls::url url, std::string soap_action, std::string body) const;

 private:
  boost::asio::awaitable<Response> send(std::string method, boost::urls::url url, std::string soap_action,
                                        std::string body) const;
  qz_base::Clock* clock_;
};

// One WAN connection service of the router.
class Gateway {
 public:
  Gateway(boost::urls::url control_url, std::string service_type, std::shared_ptr<const HttpClient> client)
      : control_url_(std::move(control_url)), service_type_(std::move(service_type)), client_(std::move(client)) {}

  // One SOAP action; the answer (a fault included) as a document.
  boost::asio::awaitable<XmlElement> action(std::string name, std::string arguments) const;
  boost::asio::awaitable<void> add(std::uint16_t external_port, Endpoint internal, std::string description) const;
  // The entry of the mapping on `external_port`, or none (error code 714).
  boost::asio::awaitable<std::optional<XmlElement>> entry(std::uint16_t external_port) const;
  // Deletes the mapping on `external_port` if the router lists it as ours; never fails.
  boost::asio::awaitable<void> remove_owned(std::uint16_t external_port, Endpoint internal,
                                            std::string description) const;

  const boost::urls::url& control_url() const { return control_url_; }
  const std::string& service_type() const { return service_type_; }

 private:
  boost::urls::url control_url_;
  std::string service_type_;
  std::shared_ptr<const HttpClient> client_;
};

// Whether an entry names `internal` (address and port) and carries exactly `description`.
bool owned(const XmlElement& entry, const Endpoint& internal, std::string_view description);
// The entry's NewLeaseDuration in seconds.
std::optional<std::uint32_t> lease_seconds(const XmlElement& entry);
// The four candidates (base + i, wrapping) | 0xC000.
std::uint16_t candidate_port(std::uint16_t base, unsigned i);

// Finds a free candidate, maps it and verifies the grant (see the header comment).
boost::asio::awaitable<std::uint16_t> allocate(const Gateway& gateway, Endpoint internal, std::string description,
                                               std::uint16_t base, std::optional<std::uint16_t> avoid);

// The LOCATION value (trimmed) of an SSDP answer: the first line whose name, before the first
// colon, is "location" in any letter case; none when no line is. Throws for text that is not
// UTF-8.
std::optional<std::string_view> ssdp_location(std::string_view datagram);

struct Discovery {
  Gateway gateway;
  AddressV4 router;
  Endpoint local;
};

// The route check, then SSDP and the device description.
boost::asio::awaitable<Discovery> gateway_route(Endpoint media, std::shared_ptr<Environment> env);
// Discovery for a route already checked.
boost::asio::awaitable<Discovery> discover(MediaRoute route, std::shared_ptr<Environment> env);

// The description "Quenzel-" + 12 hex digits and the first candidate, from a digest of the
// process id, the local address and the wall-clock time.
struct MappingName {
  std::string description;
  std::uint16_t base = 0;
};
MappingName mapping_name(const Endpoint& local, qz_base::UnixTime now);

// Holds one UPnP mapping until it must be withdrawn; true when a mapping was published.
boost::asio::awaitable<bool> maintain(MappingPublisher publisher, Discovery discovery, qz_base::Duration interval,
                                      std::shared_ptr<Environment> env);

}  // namespace qz_net::portmap
