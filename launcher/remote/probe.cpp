#include "launcher/remote/probe.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/parse.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "net/hostport.hpp"
#include "net/identity.hpp"

namespace qz_launcher::address_probe {

namespace ip = boost::asio::ip;

std::optional<Target> parse_target(std::string_view text) {
  const auto parts = qz_net::hostport::split_or_default(text, kDefaultHostPort);
  if (!parts) return std::nullopt;
  return Target{std::string(text), std::string(parts->host), parts->port, parts->bracketed};
}

std::vector<ip::udp::endpoint> resolve_with_system(const std::string& host, std::uint16_t port) {
  boost::asio::io_context io;
  ip::udp::resolver resolver(io);
  boost::system::error_code ec;
  const auto found = resolver.resolve(host, std::to_string(port), ip::resolver_base::numeric_service, ec);
  if (ec) throw qz_base::Error(ec.message());
  std::vector<ip::udp::endpoint> out;
  for (const auto& entry : found) out.push_back(entry.endpoint());
  if (out.empty()) throw qz_base::Error("the name has no address");
  return out;
}

std::string format_address(const ip::udp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::optional<std::string> saved_fingerprint(const std::vector<qz_stream::connections::Connection>& saved,
                                             const std::string& text, const std::string& address) {
  for (const auto& key : {text, address}) {
    for (const auto& c : saved) {
      if (qz_stream::connections::identity(c) == key) {
        if (c.fingerprint) return c.fingerprint;
        break;
      }
    }
  }
  return std::nullopt;
}

namespace {

// A literal is read directly; only a name goes to the resolver.
std::optional<ip::udp::endpoint> literal(const Target& t) {
  boost::system::error_code ec;
  if (t.bracketed) {
    const std::string host = t.host;
    const auto v6 = ip::make_address_v6(host, ec);
    if (!ec) return ip::udp::endpoint(v6, t.port);
    return std::nullopt;
  }
  const auto v4 = ip::make_address_v4(t.host, ec);
  if (!ec) return ip::udp::endpoint(v4, t.port);
  return std::nullopt;
}

}  // namespace

viewer_launch::Update run(const Target& target, const Resolver& resolve,
                          const std::vector<qz_stream::connections::Connection>& saved, std::uint64_t generation,
                          qz_base::Clock& clock) {
  using U = viewer_launch::Update;
  const auto failed = [&](const std::string& shown, const std::string& why) {
    return U{U::ProbeFailed{fmt::format("Could not reach {}.\n\n{}", shown, why), generation}};
  };
  ip::udp::endpoint remote;
  if (auto ep = literal(target)) {
    remote = *ep;
  } else {
    try {
      remote = resolve(target.host, target.port).front();
    } catch (const std::exception& e) {
      return failed(target.text, e.what());
    }
  }
  const std::string address = format_address(remote);
  // The wildcard of the target's own family: an IPv4 socket cannot reach an IPv6 literal.
  const ip::udp::endpoint local(remote.address().is_v6() ? ip::address(ip::address_v6::any())
                                                         : ip::address(ip::address_v4::any()),
                                0);
  qz_net::Fingerprint fingerprint{};
  try {
    auto runtime = qz_base::Runtime::multi_thread({.name = "qz-probe", .workers = 1});
    fingerprint = runtime.block_on(qz_net::probe_fingerprint(local, remote, clock));
  } catch (const std::exception& e) {
    return failed(address, e.what());
  }
  viewer_launch::Unapproved found;
  found.address = address;
  found.fingerprint = qz_base::to_hex(fingerprint);
  const auto pinned = saved_fingerprint(saved, target.text, address);
  found.changed = pinned && *pinned != found.fingerprint;
  return U{U::Untrusted{std::move(found), generation}};
}

void start(qz_base::UnboundedSender<viewer_launch::Update> tx, Target target, Resolver resolve,
           std::vector<qz_stream::connections::Connection> saved, std::uint64_t generation,
           std::function<void()> wake, bool direct_card) {
  qz_base::Thread("qz-probe", [tx = std::move(tx), target = std::move(target), resolve = std::move(resolve),
                               saved = std::move(saved), generation, wake = std::move(wake), direct_card]() mutable {
    auto outcome = run(target, resolve, saved, generation, qz_base::default_clock());
    outcome.direct_card = direct_card;
    (void)tx.send(std::move(outcome));
    if (wake) wake();
  }).detach();
}

}  // namespace qz_launcher::address_probe
