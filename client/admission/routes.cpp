#include "client/admission/routes.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "client/admission/launch.hpp"
#include "client/connect/signal_lookup.hpp"
#include "net/hostport.hpp"
#include "net/stun.hpp"

namespace qz_stream::support_runtime {

namespace {

using qz_net::reach::Endpoint;

// Every IPv4 address before every IPv6 one, then by address, then by port.
bool address_order(const Endpoint& a, const Endpoint& b) {
  if (a.address().is_v4() != b.address().is_v4()) return a.address().is_v4();
  if (a.address() != b.address()) return a.address() < b.address();
  return a.port() < b.port();
}

void sort_unique(std::vector<Endpoint>& list) {
  std::sort(list.begin(), list.end(), address_order);
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool public_candidate(const std::optional<Endpoint>& address) {
  return address && qz_net::stunsock::is_punch_ip(address->address()) && is_support_direct_candidate(*address);
}

StartupPhase bind_phase(SupportRoute route) {
  return route == SupportRoute::direct ? StartupPhase::direct_bind : StartupPhase::relay_bind;
}
StartupPhase dial_phase(SupportRoute route) {
  return route == SupportRoute::direct ? StartupPhase::direct_dial : StartupPhase::relay_dial;
}

// One set, bound on a blocking thread under its trace.
boost::asio::awaitable<std::shared_ptr<qz_net::reach::ViewerEndpoints>> bind_route(
    SupportRoute route, std::optional<std::string> stun_server, bool trace, qz_base::Clock& clock) {
  qz_base::RuntimeHandle runtime = co_await qz_base::current_runtime();
  auto work = [runtime, stun_server, route, trace, &clock] {
    StartupPhaseTrace phase(bind_phase(route), trace);
    auto set = qz_net::reach::ViewerEndpoints::bind(runtime, stun_server, clock);
    phase.complete();
    return set;
  };
  co_return co_await qz_base::spawn_blocking(std::move(work));
}

// Whether a dial error must end the attempt instead of trying the next route.
bool final_dial_error(const qz_base::Error& error) {
  return qz_base::find<qz_net::reach::HandshakeRejected>(error) != nullptr ||
         qz_base::find<qz_net::reach::HostIdentityChanged>(error) != nullptr ||
         qz_base::find<qz_net::reach::HostDesktopUnavailable>(error) != nullptr;
}

}  // namespace

boost::asio::awaitable<EndpointSets> prepare_viewer_startup(std::optional<std::string> stun_server, bool trace,
                                                            qz_base::Clock& clock) {
  // Both sets at once; whichever fails first ends the preparation (the other, already on its
  // thread, finishes there and is dropped).
  using namespace boost::asio::experimental::awaitable_operators;
  EndpointSets sets;
  try {
    auto [direct, relay] = co_await (bind_route(SupportRoute::direct, stun_server, trace, clock) &&
                                     bind_route(SupportRoute::relay, stun_server, trace, clock));
    sets.direct = std::move(direct);
    sets.relay = std::move(relay);
  } catch (const qz_base::Cancelled& e) {
    throw qz_base::Error("support endpoint preparation stopped", e);
  }
  if (!sets.direct) qz_base::fail("direct support endpoints unavailable");
  if (!sets.relay) qz_base::fail("relay support endpoints unavailable");
  co_return sets;
}

std::vector<std::string> viewer_routing_candidates(std::vector<Endpoint> direct_public, std::vector<Endpoint> relay_public,
                                                   std::vector<std::string> announced) {
  sort_unique(direct_public);
  sort_unique(relay_public);
  std::sort(announced.begin(), announced.end());
  announced.erase(std::unique(announced.begin(), announced.end()), announced.end());
  std::vector<std::string> out;
  auto add = [&](std::string text) {
    if (out.size() < kMaxRoutingCandidates && std::find(out.begin(), out.end(), text) == out.end()) {
      out.push_back(std::move(text));
    }
  };
  for (const Endpoint& e : direct_public) add(qz_net::stun::to_text(e));
  for (const Endpoint& e : relay_public) add(qz_net::stun::to_text(e));
  for (std::string& text : announced) add(std::move(text));
  return out;
}

std::vector<std::string> routing_candidates_of(const EndpointSets& sets) {
  std::vector<Endpoint> direct_public, relay_public;
  std::vector<std::string> announced;
  for (const auto& socket : sets.direct->endpoints()) {
    for (std::string& text : qz_stream::signal_client::host_addresses(socket.local.port(), {socket.reflexive()})) {
      const auto address = qz_net::hostport::endpoint(text);
      if (address && is_support_direct_candidate(*address)) announced.push_back(std::move(text));
    }
    if (const auto current = socket.reflexive().current(); public_candidate(current)) direct_public.push_back(*current);
  }
  for (const auto& socket : sets.relay->endpoints()) {
    if (const auto current = socket.reflexive().current(); public_candidate(current)) relay_public.push_back(*current);
  }
  return viewer_routing_candidates(std::move(direct_public), std::move(relay_public), std::move(announced));
}

Descriptor select_dial_descriptor(Descriptor descriptor, bool relay_only) {
  validate_descriptor(descriptor);
  if (relay_only) {
    if (descriptor.relay_candidates.empty()) qz_base::fail("support relay candidate unavailable");
    descriptor.candidates.clear();
  }
  return descriptor;
}

boost::asio::awaitable<RouteWin> connect_support_routes(const Descriptor& descriptor, bool trace,
                                                        const RouteDialer& dial) {
  if (descriptor.candidates.empty() && descriptor.relay_candidates.empty()) qz_base::fail("invalid support candidates");
  std::optional<qz_base::Error> last;
  for (const SupportRoute route : {SupportRoute::direct, SupportRoute::relay}) {
    const auto& candidates = route == SupportRoute::direct ? descriptor.candidates : descriptor.relay_candidates;
    if (candidates.empty()) continue;
    StartupPhaseTrace phase(dial_phase(route), trace);
    std::optional<qz_base::Error> failure;
    try {
      auto [label, connection] = co_await dial(route, candidates);
      phase.complete();
      co_return RouteWin{std::move(label), std::move(connection), route};
    } catch (const qz_base::Error& e) {
      failure.emplace(e);
    }
    if (final_dial_error(*failure)) throw *failure;
    last = std::move(failure);
  }
  if (!last) qz_base::fail("support candidates unavailable");
  throw *last;
}

RouteDialer endpoint_dialer(EndpointSets sets, support_auth::Key32 fingerprint) {
  return [sets = std::move(sets), fingerprint](SupportRoute route, const std::vector<std::string>& candidates)
             -> boost::asio::awaitable<std::pair<std::string, qz_net::quic::Connection>> {
    const auto& set = route == SupportRoute::direct ? sets.direct : sets.relay;
    qz_net::Fingerprint pin{};
    std::copy(fingerprint.begin(), fingerprint.end(), pin.begin());
    co_return co_await set->connect(candidates, pin, kRouteBudget);
  };
}

}  // namespace qz_stream::support_runtime
