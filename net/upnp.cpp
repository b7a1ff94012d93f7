#include "net/upnp.hpp"

#include <unistd.h>

#include <openssl/sha.h>

#include <array>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "net/stunsock.hpp"

namespace qz_net::portmap {

namespace asio = boost::asio;
namespace urls = boost::urls;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSoapEnvelope = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kSoapEncoding = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr const char* kNotOnGateway = "UPnP URL is not on the selected gateway";

std::string mapping_key(std::uint16_t port) {
  return fmt::format("<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort><NewProtocol>UDP</NewProtocol>",
                     port);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool verified(const std::optional<XmlElement>& entry, const Endpoint& internal, std::string_view description) {
  if (!entry || !owned(*entry, internal, description)) return false;
  const auto lease = lease_seconds(*entry);
  return lease && *lease >= 60 && *lease <= 120;
}

[[noreturn]] void throw_io(const boost::system::system_error& e) { throw qz_base::IoError(std::error_code(e.code())); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// URLs

urls::url gateway_url(std::string_view text, const AddressV4& gateway, const urls::url* base) {
  urls::url out;
  if (base) {
    auto ref = urls::parse_uri_reference(text);
    if (!ref) throw qz_base::Error(ref.error().message());
    auto resolved = urls::resolve(*base, *ref, out);
    if (!resolved) throw qz_base::Error(resolved.error().message());
  } else {
    auto abs = urls::parse_uri(text);
    if (!abs) throw qz_base::Error(abs.error().message());
    out = *abs;
  }
  const bool bad_user = out.has_userinfo() && (!out.encoded_user().empty() || out.has_password());
  const bool port_zero = out.has_port() && !out.port().empty() && out.port_number() == 0;
  if (out.scheme() != "http" || out.encoded_host() != gateway.to_string() || bad_user || out.has_fragment() ||
      port_zero) {
    throw qz_base::Error(kNotOnGateway);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// SOAP

asio::awaitable<XmlElement> Gateway::action(std::string name, std::string arguments) const {
  std::string body = fmt::format(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"{}\" s:encodingStyle=\"{}\"><s:Body><u:{} xmlns:u=\"{}\">{}</u:{}>"
      "</s:Body></s:Envelope>",
      kSoapEnvelope, kSoapEncoding, name, service_type_, arguments, name);
  const std::string soap_action = fmt::format("\"{}#{}\"", service_type_, name);
  // Faults arrive with status 500 and are read like any other answer.
  const auto response = co_await client_->post(control_url_, soap_action, std::move(body));
  co_return parse_xml(response.body);
}

asio::awaitable<void> Gateway::add(std::uint16_t external_port, Endpoint internal, std::string description) const {
  const std::string args = fmt::format(
      "{}<NewInternalPort>{}</NewInternalPort><NewInternalClient>{}</NewInternalClient><NewEnabled>1</NewEnabled>"
      "<NewPortMappingDescription>{}</NewPortMappingDescription><NewLeaseDuration>{}</NewLeaseDuration>",
      mapping_key(external_port), internal.port(), internal.address().to_string(), description, kUpnpLease);
  const auto answer = co_await action("AddPortMapping", args);
  if (auto code = text(answer, "errorCode")) throw qz_base::Error(fmt::format("UPnP add failed: {}", *code));
  if (!contains(answer, "AddPortMappingResponse")) throw qz_base::Error("malformed UPnP add response");
}

asio::awaitable<std::optional<XmlElement>> Gateway::entry(std::uint16_t external_port) const {
  auto answer = co_await action("GetSpecificPortMappingEntry", mapping_key(external_port));
  if (auto code = text(answer, "errorCode")) {
    if (*code == "714") co_return std::nullopt;
    throw qz_base::Error(fmt::format("UPnP entry query failed: {}", *code));
  }
  if (!text(answer, "NewInternalPort")) throw qz_base::Error("malformed UPnP entry response");
  co_return answer;
}

asio::awaitable<void> Gateway::remove_owned(std::uint16_t external_port, Endpoint internal,
                                            std::string description) const {
  std::optional<XmlElement> current;
  try {
    current = co_await entry(external_port);
  } catch (const std::exception&) {
    co_return;
  }
  if (!current || !owned(*current, internal, description)) co_return;
  try {
    (void)co_await action("DeletePortMapping", mapping_key(external_port));
  } catch (const std::exception&) {
  }
}

bool owned(const XmlElement& entry, const Endpoint& internal, std::string_view description) {
  const auto client = text(entry, "NewInternalClient");
  const auto port = text(entry, "NewInternalPort");
  const auto desc = text(entry, "NewPortMappingDescription");
  if (!client || !port || !desc) return false;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(*client, ec);
  if (ec || ip != internal.address()) return false;
  try {
    if (qz_base::parse_int<std::uint16_t>(*port) != internal.port()) return false;
  } catch (const qz_base::Error&) {
    return false;
  }
  return *desc == description;
}

std::optional<std::uint32_t> lease_seconds(const XmlElement& entry) {
  const auto lease = text(entry, "NewLeaseDuration");
  if (!lease) return std::nullopt;
  try {
    return qz_base::parse_int<std::uint32_t>(*lease);
  } catch (const qz_base::Error&) {
    return std::nullopt;
  }
}

std::uint16_t candidate_port(std::uint16_t base, unsigned i) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(base + i) | 0xC000);
}

asio::awaitable<std::uint16_t> allocate(const Gateway& gateway, Endpoint internal, std::string description,
                                        std::uint16_t base, std::optional<std::uint16_t> avoid) {
  for (unsigned i = 0; i < 4; ++i) {
    const std::uint16_t candidate = candidate_port(base, i);
    if (avoid && *avoid == candidate) continue;
    // An existing entry, even one of ours, means the port is taken.
    if (co_await gateway.entry(candidate)) continue;
    bool added = true;
    try {
      co_await gateway.add(candidate, internal, description);
    } catch (const std::exception&) {
      added = false;
    }
    if (!added) {
      co_await gateway.remove_owned(candidate, internal, description);
      continue;
    }
    std::optional<XmlElement> confirmed;
    try {
      confirmed = co_await gateway.entry(candidate);
    } catch (const std::exception&) {
    }
    if (verified(confirmed, internal, description)) co_return candidate;
    co_await gateway.remove_owned(candidate, internal, description);
    throw qz_base::Error("router did not grant a verified finite lease");
  }
  throw qz_base::Error("no free mapping among bounded candidates");
}

// ---------------------------------------------------------------------------------------------
// Discovery

std::optional<std::string_view> ssdp_location(std::string_view datagram) {
  if (!valid_utf8(datagram)) throw qz_base::Error("SSDP reply is not valid UTF-8");
  std::string_view rest = datagram;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(':') != 8) continue;
    bool match = true;
    for (std::size_t i = 0; i < 8; ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = match && c == "location"[i];
    }
    if (match) return trim(line.substr(9));
  }
  return std::nullopt;
}

asio::awaitable<Discovery> gateway_route(Endpoint media, std::shared_ptr<Environment> env) {
  const auto r = co_await env->route(media);
  co_return co_await discover(r, env);
}

// g++ 12 at -O2 takes the frames of the two coroutines below for ones made by the global operator
// new and warns that Asio's frame allocator frees them (a false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Discovery> discover(MediaRoute route, std::shared_ptr<Environment> env) {
  const AddressV4 g = route.gateway;
  qz_base::Clock& clock = env->clock();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(ex);
  try {
    socket.open(asio::ip::udp::v4());
    socket.bind(Endpoint(route.local.address(), 0));
  } catch (const boost::system::system_error& e) {
    throw_io(e);
  }
  // The group message leaves on the gateway's interface.
  boost::system::error_code ignored;
  socket.set_option(asio::ip::multicast::outbound_interface(route.local.address().to_v4()), ignored);

  static constexpr std::string_view kSearch =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
      "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
  static_assert(kSearch.size() == 137);
  bool sent = false;
  for (const auto& target : env->ssdp_targets(g)) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(kSearch.data(), kSearch.size()), target, 0, ec);
    sent = sent || !ec;
  }
  if (!sent) throw qz_base::Error("both SSDP sends failed");

  const auto deadline = clock.now() + 2s;
  std::optional<urls::url> location;
  while (!location) {
    std::array<char, 2048> buffer{};
    Endpoint from;
    std::size_t n = 0;
    try {
      n = co_await qz_base::timeout_at(clock, deadline,
                                       socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable));
    } catch (const boost::system::system_error& e) {
      throw_io(e);
    }
    if (!from.address().is_v4() || from.address().to_v4() != g) continue;
    const auto value = ssdp_location(std::string_view(buffer.data(), n));
    if (value) location = gateway_url(*value, g, nullptr);
  }

  auto client = std::make_shared<const HttpClient>(clock);
  const auto response = co_await client->get(*location);
  if (response.status >= 400) throw qz_base::Error(fmt::format("UPnP description request returned HTTP {}", response.status));
  const auto doc = parse_xml(response.body);
  const auto service = control(doc);
  if (!service) throw qz_base::Error("no IGD WAN connection service");
  urls::url base = *location;
  if (auto url_base = text(doc, "URLBase")) base = gateway_url(*url_base, g, nullptr);
  auto control_url = gateway_url(service->control_url, g, &base);
  socket.close(ignored);
  co_return Discovery{Gateway(std::move(control_url), service->service_type, std::move(client)), g, route.local};
}

// ---------------------------------------------------------------------------------------------
// Upkeep

MappingName mapping_name(const Endpoint& local, qz_base::UnixTime now) {
  const auto since = now.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  const std::string input = fmt::format("{}:{}:{}:{}.{:09}", ::getpid(), local.address().to_string(), local.port(),
                                        secs.count(), nanos.count());
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  MappingName out;
  out.description = "Quenzel-" + qz_base::to_hex(std::span<const std::uint8_t>(digest.data(), 6));
  out.base = static_cast<std::uint16_t>((digest[6] << 8) | digest[7]);
  return out;
}

asio::awaitable<bool> maintain(MappingPublisher publisher, Discovery discovery, qz_base::Duration interval,
                               std::shared_ptr<Environment> env) {
  qz_base::Clock& clock = env->clock();
  const Gateway& gateway = discovery.gateway;
  const Endpoint local = discovery.local;
  const auto name = mapping_name(local, clock.unix_now());

  auto external_text = [&]() -> asio::awaitable<std::optional<std::string>> {
    try {
      const auto answer = co_await gateway.action("GetExternalIPAddress", "");
      co_return text(answer, "NewExternalIPAddress");
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  };

  const auto first = co_await external_text();
  boost::system::error_code ec;
  const auto parsed = first ? asio::ip::make_address_v4(*first, ec) : AddressV4();
  if (!first || ec || !public_v4(parsed)) {
    qz_base::log::warn("UPnP router has no public IPv4 address");
    co_return false;
  }
  const AddressV4 external = parsed;

  std::uint16_t port = 0;
  try {
    port = co_await allocate(gateway, local, name.description, name.base, std::nullopt);
  } catch (...) {
    qz_base::log::warn("UPnP mapping unavailable: {}", error_text(std::current_exception()));
    co_return false;
  }
  // Published before it is told, so whoever reads the line finds the mapping in place.
  publisher.publish(Endpoint(external, port));
  qz_base::log::info("UPnP finite UDP mapping {} -> {}:{}",
                     fmt::format("{}:{}", local.address().to_string(), local.port()), external.to_string(), port);

  auto read_back = [&](std::uint16_t p) -> asio::awaitable<bool> {
    std::optional<XmlElement> e;
    try {
      e = co_await gateway.entry(p);
    } catch (const std::exception&) {
    }
    co_return verified(e, local, name.description);
  };

  for (;;) {
    if (co_await wait_or_closed(publisher, interval, clock)) break;

    std::optional<MediaRoute> now_route;
    try {
      now_route = co_await env->route(Endpoint(AddressV4::any(), local.port()));
    } catch (const std::exception&) {
    }
    if (!now_route || now_route->gateway != discovery.router || now_route->local != local) {
      qz_base::log::warn("default route changed; rediscovering UPnP mapping");
      break;
    }
    if (!co_await read_back(port)) {
      qz_base::log::warn("UPnP mapping no longer owned or finite; withdrawing candidate");
      break;
    }
    std::string renew_error;
    try {
      co_await gateway.add(port, local, name.description);
    } catch (...) {
      renew_error = error_text(std::current_exception());
    }
    if (!renew_error.empty()) {
      qz_base::log::warn("UPnP renewal failed: {}", renew_error);
      break;
    }
    std::optional<XmlElement> after;
    try {
      after = co_await gateway.entry(port);
    } catch (const std::exception&) {
    }
    if (!verified(after, local, name.description)) {
      qz_base::log::warn("UPnP renewal could not be verified");
      break;
    }
    if (*lease_seconds(*after) < 110) {
      // The router kept counting the old lease down: move to a fresh port.
      std::optional<std::uint16_t> replacement;
      std::string replace_error;
      try {
        replacement = co_await allocate(gateway, local, name.description, static_cast<std::uint16_t>(port + 1), port);
      } catch (...) {
        replace_error = error_text(std::current_exception());
      }
      if (!replacement) {
        qz_base::log::warn("UPnP replacement failed: {}", replace_error);
        break;
      }
      if (publisher.is_closed()) {
        co_await gateway.remove_owned(*replacement, local, name.description);
        break;
      }
      const std::uint16_t old = std::exchange(port, *replacement);
      publisher.publish(Endpoint(external, port));
      co_await gateway.remove_owned(old, local, name.description);
      qz_base::log::info("UPnP router ignored renewal; mapping replaced {}:{} -> {}:{}", external.to_string(), old,
                         external.to_string(), port);
    }
    const auto wan = co_await external_text();
    if (!wan || *wan != external.to_string()) {
      qz_base::log::warn("UPnP WAN address changed or could not be verified");
      break;
    }
  }

  publisher.publish(std::nullopt);
  co_await gateway.remove_owned(port, local, name.description);
  qz_base::log::info("UPnP mapping released (finite lease also expires after {}s)", kUpnpLease);
  co_return true;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace qz_net::portmap
