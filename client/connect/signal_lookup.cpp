#include "client/connect/signal_lookup.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "net/stun.hpp"
#include "signal/transport.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "client/connect/direct.hpp"
#include "stream/settings.hpp"
#include "stream/signal_client.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qz_stream::signal_client {

namespace asio = boost::asio;
using qz_net::reach::Endpoint;
using qz_net::reach::IpAddress;

namespace {

std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < all.size()) args.push_back(all.substr(start));
  return args;
}

settings::Conf load_quietly(std::string_view name) {
  try {
    return settings::Conf::try_load(configdir::file_or_relative(name));
  } catch (const std::exception&) {
    return {};
  }
}

std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::mutex stun_mutex;
std::optional<std::string> viewer_stun = std::string(kViewerStunServer);

}  // namespace

bool upnp_enabled_from(bool host_role, const std::optional<std::string>& env, const std::vector<std::string>& args) {
  const auto conf = load_quietly(host_role ? "host.conf" : "config");
  if (env) return *env == "1";
  if (std::find(args.begin(), args.end(), "--no-upnp") != args.end()) return false;
  if (std::find(args.begin(), args.end(), "--upnp") != args.end()) return true;
  if (conf.has("no-upnp")) return false;
  return true;
}

bool upnp_enabled(bool host_role) {
  const char* v = std::getenv("QUENZEL_UPNP");
  std::optional<std::string> env;
  if (v) env = std::string(v);
  return upnp_enabled_from(host_role, env, own_arguments());
}

std::vector<std::string> advertised_addresses(std::uint16_t port, const std::vector<Endpoint>& bound,
                                              const std::string& external, const std::vector<IpAddress>& interfaces) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= external.size()) {
    auto comma = external.find(',', pos);
    if (comma == std::string::npos) comma = external.size();
    const std::string piece = trim(std::string_view(external).substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    try {
      const Endpoint e = qz_net::reach::parse_socket_address(piece);
      const bool family = std::any_of(bound.begin(), bound.end(),
                                      [&](const Endpoint& b) { return b.address().is_v4() == e.address().is_v4(); });
      if (qz_net::stunsock::is_punch_ip(e.address()) && e.port() >= 1024 && family) {
        out.push_back(qz_net::stun::to_text(e));
      }
    } catch (const qz_base::Error&) {
    }
  }
  for (const auto& ip : interfaces) {
    if (ip.is_v4()) {
      const auto b = ip.to_v4().to_bytes();
      if (ip.is_unspecified() || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224 && b[0] <= 239)) continue;
    } else {
      const auto v6 = ip.to_v6();
      if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local()) continue;
    }
    const bool usable = std::any_of(bound.begin(), bound.end(), [&](const Endpoint& b) {
      return b.address().is_v4() == ip.is_v4() && (b.address().is_unspecified() || b.address() == ip);
    });
    if (!usable) continue;
    const std::string text = qz_net::stun::to_text(Endpoint(ip, port));
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  if (out.size() > kMaxAdvertised) out.resize(kMaxAdvertised);
  return out;
}

std::vector<std::string> host_addresses_with_external(std::uint16_t port,
                                                      const std::vector<qz_net::stunsock::Reflexive>& handles,
                                                      const std::string& external) {
  std::vector<Endpoint> bound;
  for (const auto& h : handles) {
    try {
      bound.push_back(h.local_addr());
    } catch (const std::exception&) {
    }
  }
  std::vector<IpAddress> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        interfaces.push_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), bytes.begin());
        interfaces.push_back(asio::ip::address_v6(bytes));
      }
    }
    freeifaddrs(list);
  }
  return advertised_addresses(port, bound, external, interfaces);
}

std::vector<std::string> host_addresses(std::uint16_t port, const std::vector<qz_net::stunsock::Reflexive>& handles) {
  std::string external = load_quietly("host.conf").get("external-address").value_or("");
  const auto args = own_arguments();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--external-address") continue;
    if (i + 1 < args.size()) {
      external = args[i + 1];
      ++i;
    } else {
      external.clear();
    }
  }
  return host_addresses_with_external(port, handles, external);
}

void set_viewer_stun_server(std::optional<std::string> server) {
  std::lock_guard lock(stun_mutex);
  viewer_stun = std::move(server);
}

std::vector<std::string> viewer_peer_ips() {
  std::optional<std::string> server;
  {
    std::lock_guard lock(stun_mutex);
    server = viewer_stun;
  }
  if (!server) return {};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {};
  try {
    const Endpoint seen = qz_net::stun::reflexive_address(fd, *server);
    qz_base::log::info("viewer public address (STUN): " + qz_net::stun::to_text(seen));
    return {seen.address().to_string()};
  } catch (const std::exception&) {
    qz_base::log::warn("viewer STUN for TURN permission: {}; Incoming will use the directory's view",
                       qz_base::to_error(std::current_exception())->chain());
    return {};
  }
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_candidates(const qz_signal::HostInfo& host) {
  return {host.direct_candidates(), host.relay_addrs};
}

asio::awaitable<qz_signal::HostInfo> lookup(std::string address, std::string name, std::optional<std::string> fingerprint,
                                            qz_base::Clock& clock) {
  std::vector<std::string> peer_ips;
  try {
    auto probing = qz_base::spawn_blocking([] { return viewer_peer_ips(); });
    peer_ips = co_await std::move(probing);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  qz_signal::Request request = qz_signal::Lookup{name, std::move(peer_ips), {}, std::nullopt};
  auto asking = ask(std::move(address), std::move(fingerprint), std::move(request), clock);
  qz_signal::Response answer = co_await std::move(asking);
  if (auto* host = std::get_if<qz_signal::HostInfo>(&answer)) co_return std::move(*host);
  if (auto* nf = std::get_if<qz_signal::NotFound>(&answer)) {
    qz_base::fail("host '{}' is not registered (is it running with --signal?)", nf->name);
  }
  qz_base::fail("unexpected signaling response: {}", qz_signal::debug(answer));
}

asio::awaitable<qz_signal::HostInfo> lookup_with_endpoints(std::string address, std::string name,
                                                           std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints,
                                                           std::optional<std::string> fingerprint) {
  auto resolving = connection_token(address, account::Role::Viewer);
  std::optional<std::string> credential = co_await std::move(resolving);
  const qz_base::WipeOnExit wipe(credential);
  const bool upnp = upnp_enabled(false);
  auto looking = qz_signal::direct::lookup_with_endpoints(std::move(address), std::move(fingerprint), credential,
                                                          std::move(name), std::move(endpoints), upnp);
  co_return co_await std::move(looking);
}

namespace {

asio::awaitable<qz_net::reach::Rediscovered> relay_lookup(std::string address, std::optional<std::string> fingerprint,
                                                          std::string name, qz_base::Clock* clock) {
  auto looking = lookup(std::move(address), std::move(name), std::move(fingerprint), *clock);
  qz_signal::HostInfo host = co_await std::move(looking);
  qz_net::reach::Rediscovered out;
  out.fingerprint = qz_signal::direct::parse_fingerprint(host.fingerprint);
  out.candidates = host.relay_addrs;
  co_return out;
}

}  // namespace

void enable_rediscovery(const std::shared_ptr<qz_net::reach::ViewerEndpoints>& endpoints, std::string address,
                        std::optional<std::string> fingerprint, std::string name) {
  std::optional<std::string> credential;
  if (qz_signal::transport::is_hosted(address)) {
    try {
      credential = account::strict_token_for(account::Role::Viewer);
    } catch (const std::exception&) {
      credential.reset();
    }
  }
  const bool upnp = upnp_enabled(false);
  qz_signal::direct::enable_rediscovery(endpoints, address, fingerprint, std::move(credential), name, upnp);
  qz_base::Clock* clock = &endpoints->clock();
  auto fallback = std::make_shared<const std::function<asio::awaitable<qz_net::reach::Rediscovered>()>>(
      [address = std::move(address), fingerprint = std::move(fingerprint), name = std::move(name), clock] {
        return relay_lookup(address, fingerprint, name, clock);
      });
  endpoints->set_relay_fallback(std::move(fallback));
}

}  // namespace qz_stream::signal_client

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
