#include "net/portmap_route.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "net/gateway.hpp"

namespace qz_net::portmap {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

bool in_v4(std::uint32_t ip, std::uint32_t net, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (ip & mask) == (net & mask);
}

bool private_v4(const AddressV4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 0x10) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

bool public_v4(const AddressV4& address) {
  struct Range {
    std::uint32_t net;
    int prefix;
  };
  static constexpr Range kNotPublic[] = {
      {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},   {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},   {v4(192, 0, 0, 0), 16},    {v4(192, 88, 99, 0), 24},
      {v4(192, 168, 0, 0), 16},  {v4(198, 18, 0, 0), 15},   {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 3},
  };
  const std::uint32_t ip = address.to_uint();
  for (const auto& r : kNotPublic) {
    if (in_v4(ip, r.net, r.prefix)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Mapping channel

MappingPublisher::~MappingPublisher() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->publishers == 0) state_->changes.wake_all();
}

MappingPublisher MappingPublisher::clone() const {
  std::lock_guard lock(state_->mutex);
  ++state_->publishers;
  return MappingPublisher(detail::MappingKey{}, state_);
}

void MappingPublisher::publish(MaybeEndpoint value) const {
  std::lock_guard lock(state_->mutex);
  state_->value = value;
  ++state_->version;
  state_->changes.wake_all();
}

MaybeEndpoint MappingPublisher::current() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

std::size_t MappingPublisher::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

asio::awaitable<void> MappingPublisher::closed() const {
  auto state = state_;
  auto queue = std::shared_ptr<qz_base::detail::WaitQueue>(state, &state->abandoned);
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->receivers == 0) co_return;
    }
    co_await qz_base::detail::WaitQueue::wait(queue, [s = state.get()] { return s->receivers == 0; }, 0,
                                              asio::use_awaitable);
    co_await qz_base::detail::throw_if_cancelled();
  }
}

MappingReceiver MappingPublisher::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return MappingReceiver(detail::MappingKey{}, state_);
}

MappingReceiver::MappingReceiver(const MappingReceiver& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
}

MappingReceiver::~MappingReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->receivers == 0) state_->abandoned.wake_all();
}

MaybeEndpoint MappingReceiver::current() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool MappingReceiver::is_finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->publishers == 0;
}

asio::awaitable<bool> MappingReceiver::wait_address() const {
  auto state = state_;
  auto queue = std::shared_ptr<qz_base::detail::WaitQueue>(state, &state->changes);
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(state->mutex);
      if (state->value) co_return true;
      if (state->publishers == 0) co_return false;
      seen = state->version;
    }
    co_await qz_base::detail::WaitQueue::wait(
        queue, [s = state.get(), seen] { return s->version != seen || s->publishers == 0; }, 0,
        asio::use_awaitable);
    co_await qz_base::detail::throw_if_cancelled();
  }
}

std::pair<MappingPublisher, MappingReceiver> mapping_channel() {
  auto state = std::make_shared<detail::MappingState>();
  return {MappingPublisher(detail::MappingKey{}, state), MappingReceiver(detail::MappingKey{}, state)};
}

// ---------------------------------------------------------------------------------------------
// Route check

bool same_route(const PreparedRoute& a, const PreparedRoute& b) {
  auto same = [](const Endpoint& x, const Endpoint& y) {
    if (x != y) return false;
    if (x.address().is_v6()) {
      // Endpoint equality compares the scope id already; the flow label is always 0 here, since
      // Asio's endpoints never carry one from our constructors.
      return x.address().to_v6().scope_id() == y.address().to_v6().scope_id();
    }
    return true;
  };
  return same(a.server, b.server) && same(a.local, b.local);
}

AddressV4 default_gateway() {
  const auto gw = gateway::default_route(true);
  if (!gw.server.address().is_v4()) throw qz_base::Error("no IPv4 default gateway");
  return gw.server.address().to_v4();
}

asio::awaitable<MediaRoute> route(Endpoint media) {
  if (!media.address().is_v4() || media.port() < 1024) {
    throw qz_base::Error("mapping requires an IPv4 media socket with a high port");
  }
  const AddressV4 gw = co_await qz_base::spawn_blocking(&default_gateway);
  if (!private_v4(gw)) throw qz_base::Error("default gateway is not a private IPv4 router");
  // A connected UDP socket sends nothing; connecting only lets the kernel pick the source
  // address that traffic to the router leaves from.
  auto ex = co_await asio::this_coro::executor;
  Endpoint source;
  try {
    asio::ip::udp::socket probe(ex);
    probe.open(asio::ip::udp::v4());
    probe.bind(Endpoint(AddressV4::any(), 0));
    probe.connect(Endpoint(gw, 1900));
    source = probe.local_endpoint();
  } catch (const boost::system::system_error& e) {
    throw qz_base::IoError(std::error_code(e.code()));
  }
  const auto media_ip = media.address().to_v4();
  if (media_ip.is_unspecified()) co_return MediaRoute{gw, Endpoint(source.address(), media.port())};
  if (media_ip != source.address().to_v4()) throw qz_base::Error("media socket is not on default gateway interface");
  co_return MediaRoute{gw, media};
}

asio::awaitable<PreparedRoute> prepare(Endpoint media) {
  if (media.address().is_v4()) {
    const auto r = co_await route(media);
    co_return PreparedRoute{Endpoint(r.gateway, gateway::kPortControlPort), r.local};
  }
  if (media.port() < 1024) throw qz_base::Error("mapping requires a high media port");
  auto work = [media] {
    const auto gw = gateway::default_route(false);
    return PreparedRoute{gw.server, gateway::ipv6_local(gw, media)};
  };
  co_return co_await qz_base::spawn_blocking(std::move(work));
}

qz_base::Clock& Environment::clock() { return qz_base::default_clock(); }
asio::awaitable<MediaRoute> Environment::route(Endpoint media) { return portmap::route(media); }
asio::awaitable<PreparedRoute> Environment::prepare(Endpoint media) { return portmap::prepare(media); }
std::vector<Endpoint> Environment::ssdp_targets(const AddressV4& gateway) {
  return {Endpoint(gateway, 1900), Endpoint(asio::ip::make_address_v4("239.255.255.250"), 1900)};
}

std::shared_ptr<Environment> system_environment() {
  static const auto env = std::make_shared<Environment>();
  return env;
}

asio::awaitable<bool> wait_or_closed(const MappingPublisher& publisher, qz_base::Duration pause,
                                     qz_base::Clock& clock) {
  if (publisher.is_closed()) co_return true;
  auto result = co_await (qz_base::sleep_for(clock, pause) || publisher.closed());
  co_return result.index() == 1;
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const qz_base::Error& e) {
    return e.chain(": ");
  } catch (const boost::system::system_error& e) {
    return qz_base::IoError(std::error_code(e.code())).chain(": ");
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace qz_net::portmap
