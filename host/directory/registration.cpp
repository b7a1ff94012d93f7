/*
 * Keeps a host registered with a directory and reacts to what the directory sends. keep_registered
 * runs register_host again and again until the host stops; one run starts port mappings, connects,
 * announces the host's addresses, awaits the first answer and hands the link to a Registration.
 * Its serve loop waits in next() for one event at a time, and that event's handler re-announces,
 * sends telemetry or prepares for a viewer. A separate reader task owns the receiving half and
 * passes messages through a channel. The classes at the top adapt the media socket, TURN relay and
 * port mapper to the interfaces used here.
 */
#include "host/directory/registration.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "signal/transport.hpp"
#include "host/directory/first_of.hpp"
#include "host/session/lock.hpp"
#include "host/directory/punch.hpp"
#include "stream/settings.hpp"
#include "stream/signal_client.hpp"

// g++ 12 at -O2 takes these coroutines' frames for ones made by the global operator new and warns
// that Asio's frame allocator frees them (a false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qz_stream::signal_client {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// ---- adapters over the shared media socket ------------------------------------------------------

namespace {

// Dropping it drops the session, which takes it out of the socket's registry.
class ArmedSession final : public ArmedRendezvous {
 public:
  explicit ArmedSession(qz_net::rendezvous::RendezvousSession session) : session_(std::move(session)) {}

 private:
  // Held just for its lifetime: no method reads it, yet without it the rendezvous would end at
  // once.
  qz_net::rendezvous::RendezvousSession session_;
};

class ReflexiveSocket final : public MediaSocket {
 public:
  explicit ReflexiveSocket(qz_net::stunsock::Reflexive r) : r_(std::move(r)) {}
  std::optional<Endpoint> local_addr() const override {
    // A socket that cannot tell its address counts as having none, and the callers here skip it
    // instead of failing the registration.
    try {
      return r_.local_addr();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  std::optional<Endpoint> public_addr() const override { return r_.current(); }
  std::unique_ptr<ArmedRendezvous> rendezvous(const std::string& token, std::vector<IpAddress> expected_ips,
                                              std::vector<Endpoint> permitted, qz_base::Duration lifetime) override {
    return std::make_unique<ArmedSession>(
        r_.rendezvous(token, qz_net::rendezvous::kHostRole, std::move(expected_ips), std::move(permitted), lifetime));
  }

 private:
  qz_net::stunsock::Reflexive r_;
};

class TurnWatch final : public RelayWatch {
 public:
  explicit TurnWatch(qz_net::stunsock::Relayed r) : r_(std::move(r)) {}
  asio::awaitable<std::optional<Endpoint>> changed() override { return r_.changed(); }

 private:
  qz_net::stunsock::Relayed r_;
};

class TurnSlot final : public RelaySlot {
 public:
  explicit TurnSlot(qz_net::stunsock::TurnHandle h) : h_(std::move(h)) {}
  std::optional<Endpoint> current() const override { return h_.current(); }
  void create_permission(const IpAddress& peer) override { h_.create_permission(peer); }
  // Each call builds a new watch from the handle's relayed member, so a registration that drops
  // its watch can be followed by another that asks for a new one.
  std::unique_ptr<RelayWatch> watch() override { return std::make_unique<TurnWatch>(h_.relayed); }

 private:
  qz_net::stunsock::TurnHandle h_;
};

}  // namespace

std::shared_ptr<MediaSocket> media_socket(qz_net::stunsock::Reflexive reflexive) {
  return std::make_shared<ReflexiveSocket>(std::move(reflexive));
}
std::shared_ptr<RelaySlot> relay_slot(qz_net::stunsock::TurnHandle handle) {
  return std::make_shared<TurnSlot>(std::move(handle));
}

// ---- router port mapping ------------------------------------------------------------------------

namespace {

// A port-mapping worker of net/portmap for one media socket; dropping the last handle withdraws
// the mapping.
class RouterMapping final : public PortMapping {
 public:
  explicit RouterMapping(qz_net::portmap::PortMapping m) : m_(std::move(m)) {}
  std::optional<Endpoint> current() const override { return m_.current(); }
  // The address that ends the wait is discarded; callers read current() afterwards.
  asio::awaitable<void> wait() override {
    auto waiting = m_.receiver().wait_address();
    (void)co_await std::move(waiting);
  }

 private:
  qz_net::portmap::PortMapping m_;
};

}  // namespace

std::shared_ptr<PortMapping> router_mapping(const qz_base::RuntimeHandle& runtime, const Endpoint& local,
                                            std::shared_ptr<qz_net::portmap::Environment> env) {
  if (!env) env = qz_net::portmap::system_environment();
  return std::make_shared<RouterMapping>(qz_net::portmap::PortMapping::start(runtime, local, std::move(env)));
}

// ---- port mapping switch and configured addresses -------------------------------------------------

namespace {

// The kernel separates the arguments with NUL bytes, so getline splits on that byte. The first is
// the program's own name and is dropped. If the file cannot be read the list is empty, and the
// options count as not given.
std::vector<std::string> process_args() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::filesystem::path settings_path(account::Role role) {
  return role == account::Role::Host ? settings::host_path() : settings::client_path();
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool same_family(const IpAddress& a, const Endpoint& b) { return a.is_v4() == b.address().is_v4(); }

}  // namespace

bool upnp_enabled(account::Role role) {
  // The first source that has a say decides: the environment, then the command line, then the
  // settings file. A variable set to anything but 1, even to an empty value, turns mapping off;
  // --no-upnp beats --upnp whatever their order; with none of them given, mapping is on unless the
  // settings contain no-upnp.
  if (const char* v = std::getenv("QUENZEL_UPNP")) return std::string_view(v) == "1";
  const auto args = process_args();
  if (std::find(args.begin(), args.end(), "--no-upnp") != args.end()) return false;
  if (std::find(args.begin(), args.end(), "--upnp") != args.end()) return true;
  return !settings::Conf::load(settings_path(role)).has("no-upnp");
}

// Configured addresses come before those of the interfaces, so they get the first of the twelve
// places. Repeated addresses, and those past the twelfth, are dropped by add without a message.
std::vector<std::string> host_addresses(std::uint16_t media_port, const MediaSockets& sockets) {
  std::vector<std::string> out;
  auto add = [&](const std::string& text) {
    if (out.size() < 12 && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  };
  std::vector<Endpoint> locals;
  for (const auto& s : sockets) {
    if (auto l = s->local_addr()) locals.push_back(*l);
  }

  // The command line replaces the settings value rather than adding to it, and since the loop
  // keeps overwriting, the last --external-address wins. An option at the very end has no value
  // after it and is not looked at.
  std::optional<std::string> configured = settings::Conf::load(settings::host_path()).get("external-address");
  const auto args = process_args();
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--external-address") configured = args[i + 1];
  }
  if (configured) {
    std::string_view rest = *configured;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Without a comma find gives npos and substr takes the whole rest. The text "a, b," yields a
      // and b, and empty pieces are skipped.
      const std::string piece = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (piece.empty()) continue;
      const auto ep = parse_socket_addr(piece);
      if (!ep || ep->port() < 1024 || !qz_net::stunsock::is_punch_ip(ep->address())) continue;
      // An address is of use only if some media socket has its family: with just an IPv4 socket, a
      // configured IPv6 address is left out.
      if (std::none_of(locals.begin(), locals.end(), [&](const Endpoint& l) { return same_family(ep->address(), l); })) {
        continue;
      }
      add(socket_addr_text(*ep));
    }
  }

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr) continue;
      IpAddress ip;
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sin->sin_addr, 4);
        ip = asio::ip::address_v4(b);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        ip = asio::ip::address_v6(b);
      } else {
        continue;
      }
      if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) continue;
      // A9FE is 169.254 in hex, the IPv4 link-local range. Like the IPv6 link-local addresses on
      // the next line, these mean nothing beyond their own link.
      if (ip.is_v4() && (ip.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u) continue;
      if (ip.is_v6() && ip.to_v6().is_link_local()) continue;
      // A socket bound to the unspecified address serves each interface address of its family; one
      // bound to a particular address serves that one alone.
      const bool served = std::any_of(locals.begin(), locals.end(), [&](const Endpoint& l) {
        return same_family(ip, l) && (l.address().is_unspecified() || l.address() == ip);
      });
      if (served) add(socket_addr_text(Endpoint(ip, media_port)));
    }
    freeifaddrs(list);
  }
  return out;
}

// ---- pieces of the loop -------------------------------------------------------------------------

std::vector<std::string> announced_direct(const std::vector<std::shared_ptr<PortMapping>>& mappings,
                                          const MediaSockets& sockets, const std::vector<std::string>& configured) {
  // Mapped addresses come first, then public ones, then configured ones; a repeat keeps its
  // earliest place. The order matters beyond display, since on_address_tick compares the whole
  // list and a mere reordering would count as a change.
  std::vector<std::string> out;
  auto add = [&](const std::string& text) {
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  };
  for (const auto& m : mappings) {
    if (auto e = m->current()) add(socket_addr_text(*e));
  }
  for (const auto& s : sockets) {
    if (auto e = s->public_addr()) add(socket_addr_text(*e));
  }
  for (const auto& c : configured) add(c);
  return out;
}

asio::awaitable<void> wait_for_a_mapping(const std::vector<std::shared_ptr<PortMapping>>& mappings,
                                         qz_base::Clock& clock, qz_base::Duration limit) {
  const bool any = std::any_of(mappings.begin(), mappings.end(), [](const auto& m) { return m->current().has_value(); });
  // With no mappings the race below would hold just the timer and waste the whole limit.
  if (mappings.empty() || any) co_return;
  // The lambdas are coroutines whose captures live in these function objects, so the vector must
  // stay alive until the race is over; keeping it in this frame does that.
  std::vector<detail::Source<bool>> waits;
  for (const auto& m : mappings) {
    waits.push_back([m]() -> asio::awaitable<bool> {
      co_await m->wait();
      co_return true;
    });
  }
  waits.push_back([&clock, limit]() -> asio::awaitable<bool> {
    co_await qz_base::sleep_for(clock, limit);
    co_return false;
  });
  // Either a mapping answered, or the time limit passed; every wait still running is cancelled
  // with the group.
  auto waiting = detail::first_of(waits);
  (void)co_await std::move(waiting);
}

// Two items a and b give ["a", "b"], and no items give [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", items[i]);
  }
  return out + "]";
}

std::shared_ptr<MediaSocket> socket_for_family(const MediaSockets& sockets, const Endpoint& peer) {
  // The first socket of the peer's family wins. Null means that no socket has that family, and the
  // caller then skips the punch.
  for (const auto& s : sockets) {
    const auto l = s->local_addr();
    if (l && l->address().is_v4() == peer.address().is_v4()) return s;
  }
  return nullptr;
}

asio::awaitable<void> permission_burst(std::shared_ptr<RelaySlot> relay, IpAddress peer, qz_base::Clock& clock) {
  // A gap follows each request, the last one too. The task may outlive the registration that
  // started it, so it holds its own share of the relay.
  for (int i = 0; i < kPermissionRequests; ++i) {
    relay->create_permission(peer);
    co_await qz_base::sleep_for(clock, kPermissionGap);
  }
}

namespace {

void print_line(const std::function<void(const std::string&)>& sink, bool error_stream, const std::string& line) {
  if (sink) {
    sink(line);
  } else if (error_stream) {
    qz_base::log::warn(line);
  } else {
    qz_base::log::info(line);
  }
}

// Holds an armed rendezvous until the admission's deadline, then drops it.
asio::awaitable<void> rendezvous_task(std::shared_ptr<MediaSocket> socket, PunchAdmission admission,
                                      qz_base::Clock* clock, std::function<void(const std::string&)> out,
                                      std::function<void(const std::string&)> err) {
  // Time may have passed since the admission, so the session gets what is left until the deadline,
  // not the full lifetime; a deadline of now or earlier arms nothing.
  const auto now = clock->now();
  if (admission.deadline <= now) co_return;
  std::unique_ptr<ArmedRendezvous> armed;
  try {
    armed = socket->rendezvous(admission.token, {admission.viewer_addr.address()}, {admission.viewer_addr},
                               admission.deadline - now);
  } catch (const std::exception& e) {
    // A failed punch is reported and dropped here, since nobody awaits this detached task; the
    // relay path goes on by itself.
    print_line(err, true, fmt::format("direct rendezvous: {}", e.what()));
    co_return;
  }
  print_line(out, false,
             fmt::format("direct rendezvous: authenticated media-socket checks to {}",
                         socket_addr_text(admission.viewer_addr)));
  // The sleep keeps armed in this frame; when it ends, or the task is destroyed, the session is
  // dropped with it.
  co_await qz_base::sleep_until(*clock, admission.deadline);
}

// What the reader task hands to the loop.
struct ReadEnd {};
using ReadEvent = std::variant<qz_signal::Response, ReadEnd, std::exception_ptr>;

// Runs as its own task so that a read is carried through while the serving loop's waits are
// cancelled again and again. The end of the stream and failures travel through the channel behind
// the messages already sent, so the loop handles those first.
asio::awaitable<void> read_messages(qz_signal::transport::Rx rx, qz_base::UnboundedSender<ReadEvent> tx) {
  for (;;) {
    std::optional<qz_signal::Response> msg;
    try {
      auto receiving = rx.recv();
      msg = co_await std::move(receiving);
    } catch (const boost::system::system_error& e) {
      // A cancelled read is the task being aborted, not news about the link, so it leaves as an
      // exception instead of an event.
      if (e.code() == asio::error::operation_aborted) throw;
      (void)tx.send(ReadEvent(std::current_exception()));
      co_return;
    } catch (...) {
      (void)tx.send(ReadEvent(std::current_exception()));
      co_return;
    }
    if (!msg) {
      (void)tx.send(ReadEvent(ReadEnd{}));
      co_return;
    }
    (void)tx.send(ReadEvent(std::move(*msg)));
  }
}

struct Fired {
  int source = 0;  // 0 address tick, 1 relay change, 2 message, 3 telemetry tick, 4 the host stops
  std::optional<Endpoint> relayed;
};
using Source = detail::Source<Fired>;
using detail::first_of;

// Holds a reference, so it must be declared after the handle and so be destroyed before it.
struct AbortOnExit {
  qz_base::JoinHandle<void>& handle;
  ~AbortOnExit() { handle.abort(); }
};

using Print = std::function<void(const std::string&)>;

// Whether the host has said that it is stopping (or can no longer say so).
bool stopping(const RegisterHooks& hooks) { return hooks.stop && (hooks.stop->get() || hooks.stop->is_closed()); }

// Completes once the host is stopping.
asio::awaitable<void> until_stopping(qz_base::WatchReceiver<bool> stop) {
  auto waiting = stop.wait_for([](bool v) { return v; });
  (void)co_await std::move(waiting);
}

// 1. Port mappings, when the switch is on; waits up to 3 s for a first external address.
asio::awaitable<std::vector<std::shared_ptr<PortMapping>>> start_mappings(const MediaSockets& sockets,
                                                                          const RegisterHooks& hooks,
                                                                          qz_base::RuntimeHandle runtime,
                                                                          qz_base::Clock& clock) {
  std::vector<std::shared_ptr<PortMapping>> mappings;
  const bool upnp = hooks.upnp ? hooks.upnp() : upnp_enabled(account::Role::Host);
  if (!upnp) co_return mappings;
  for (const auto& s : sockets) {
    if (auto local = s->local_addr()) {
      auto m = hooks.start_mapping ? hooks.start_mapping(*local) : router_mapping(runtime, *local, hooks.portmap_env);
      if (m) mappings.push_back(std::move(m));
    }
  }
  auto waiting = wait_for_a_mapping(mappings, clock, kMappingWait);
  co_await std::move(waiting);
  // Mappings are returned even when none has an address yet; on_address_tick picks up a late one
  // and re-announces.
  co_return mappings;
}

// 5. The directory's first message decides: true when it accepts telemetry.
asio::awaitable<bool> await_registered(qz_signal::transport::Rx& rx, std::string name, Print out) {
  // A closed link, a refusal and a message of another type all throw, and keep_registered prints
  // the text and retries.
  auto receiving = rx.recv();
  std::optional<qz_signal::Response> first = co_await std::move(receiving);
  if (!first) qz_base::fail("directory closed the connection before accepting the registration");
  if (const auto* reg = std::get_if<qz_signal::Registered>(&*first)) {
    out(fmt::format("registered with signaling server as '{}' (seen at {})", name, reg->observed_addr));
    if (!reg->accepts_telemetry) out("directory does not accept telemetry; not sending any");
    co_return reg->accepts_telemetry;
  }
  if (const auto* e = std::get_if<qz_signal::DirectoryError>(&*first)) {
    qz_base::fail("directory refused us: {}", e->message);
  }
  qz_base::fail("unexpected signaling response: {}", qz_signal::debug(*first));
}

// 5, with the host's stop beside it: none when the host stopped first, its link closed then.
// The close goes out while the wait still reads (the halves are independent), since a WebSocket
// read cancelled mid-way leaves no usable link to send it on. A failure of the wait comes back at
// once (as a value inside the race), not only once the host stops.
asio::awaitable<std::optional<bool>> first_answer(qz_signal::transport::Tx& tx, qz_signal::transport::Rx& rx,
                                                  std::string name, Print out, const RegisterHooks& hooks) {
  if (!hooks.stop) {
    auto registering = await_registered(rx, std::move(name), std::move(out));
    co_return co_await std::move(registering);
  }
  struct Answer {
    bool accepts = false;
    std::exception_ptr error;
  };
  auto answer = [&]() -> asio::awaitable<Answer> {
    Answer a;
    try {
      auto registering = await_registered(rx, std::move(name), std::move(out));
      a.accepts = co_await std::move(registering);
    } catch (...) {
      a.error = std::current_exception();
    }
    co_return a;
  };
  auto close_on_stop = [&]() -> asio::awaitable<void> {
    co_await until_stopping(*hooks.stop);
    auto closing = tx.close();
    co_await std::move(closing);
  };
  // Asio's || goes on waiting for the other branch when one throws, so answer() returns its error
  // inside the struct. Index 1 means that the stop came first and the close has completed.
  auto either = co_await (answer() || close_on_stop());
  if (either.index() == 1) co_return std::nullopt;
  const Answer& a = std::get<0>(either);
  if (a.error) std::rethrow_exception(a.error);
  co_return a.accepts;
}

// 6-7. A registered connection, served until it ends: address and relay changes re-announced,
// the directory's messages handled, telemetry at the period it asks for. Each handler answers
// false when the connection is over.
class Registration {
 public:
  // hooks refers to register_host's own parameter, so a Registration must not outlive that call.
  // The mappings are owned here, and dropping them with the registration withdraws them unless
  // someone else still holds one.
  struct Parts {
    qz_base::Clock& clock;
    const RegisterHooks& hooks;
    Print out, err;
    qz_base::RuntimeHandle runtime;
    MediaSockets sockets;
    std::shared_ptr<RelaySlot> relay;
    std::vector<std::shared_ptr<PortMapping>> mappings;
    std::uint16_t media_port = 0;
  };

  Registration(Parts parts, qz_signal::transport::Tx tx, qz_signal::HostAnnounce announce,
               std::unique_ptr<RelayWatch> relay_watch)
      : p_(std::move(parts)),
        tx_(std::move(tx)),
        announce_(std::move(announce)),
        relay_watch_(std::move(relay_watch)),
        guard_(p_.clock) {}

  // The direct list as it stands now.
  std::vector<std::string> direct_now() const { return direct_now(p_); }
  // Static so that register_host can build the first announcement with the same code before a
  // Registration exists. The comparison in on_address_tick depends on both lists being made alike.
  static std::vector<std::string> direct_now(const Parts& p) {
    const auto configured = p.hooks.addresses ? p.hooks.addresses(p.media_port, p.sockets)
                                              : host_addresses(p.media_port, p.sockets);
    return announced_direct(p.mappings, p.sockets, configured);
  }

  asio::awaitable<void> serve(qz_signal::transport::Rx rx, bool accepts_telemetry);

 private:
  asio::awaitable<bool> send(qz_signal::Request r);
  asio::awaitable<bool> reannounce();
  asio::awaitable<Fired> next(bool accepts_telemetry);
  asio::awaitable<bool> on_address_tick();
  asio::awaitable<bool> on_relay(std::optional<Endpoint> relayed);
  asio::awaitable<bool> on_message();
  void on_incoming(const qz_signal::Incoming& in);
  asio::awaitable<bool> on_telemetry_tick();

  // Declared first because guard_ is constructed from p_.clock, and members are initialised in
  // declaration order.
  Parts p_;
  qz_signal::transport::Tx tx_;
  qz_signal::HostAnnounce announce_;
  std::unique_ptr<RelayWatch> relay_watch_;
  PunchGuard guard_;
  std::unique_ptr<localstats::Sampler> sampler_;
  qz_base::Instant registered_at_{};
  std::chrono::seconds telemetry_period_ = kFirstTelemetryPeriod;
  qz_base::Instant next_telemetry_{};
  qz_base::Instant next_address_{};
  std::optional<qz_base::Receiver<ReadEvent>> events_;
  std::mt19937 random_{std::random_device{}()};
  int unchanged_none_ = 0;
};

// Turns a failed send into false, which ends serve() normally and leads to a new connection.
// Cancellation is passed on as an exception, so that a stopped task is not taken for a broken
// link.
asio::awaitable<bool> Registration::send(qz_signal::Request r) {
  try {
    auto sending = tx_.send(std::move(r));
    co_await std::move(sending);
    co_return true;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return false;
  } catch (const std::exception&) {
    co_return false;
  }
}

// The first of the serving loop's sources to fire.
asio::awaitable<Fired> Registration::next(bool accepts_telemetry) {
  // A relay change taken by the watch in a wait that another source won is not reported again:
  // the slot's current address, compared before every wait, catches it.
  std::optional<Endpoint> relay_current = relay_watch_ ? p_.relay->current() : std::nullopt;
  // The address is put in the same form as the announced list, none or one text, so that the two
  // can be compared. A difference is returned at once, without waiting.
  if (relay_watch_ && (relay_current ? std::vector<std::string>{socket_addr_text(*relay_current)}
                                     : std::vector<std::string>{}) != announce_.relay_addrs) {
    co_return Fired{1, relay_current};
  }
  // Each source carries its own number in the Fired it returns, so the rotation below may change
  // the order freely. The vector must outlive the race, since the lambdas' captures live in it.
  std::vector<Source> all;
  all.push_back([this]() -> asio::awaitable<Fired> {
    co_await qz_base::sleep_until(p_.clock, next_address_);
    co_return Fired{0};
  });
  if (relay_watch_) {
    all.push_back([this]() -> asio::awaitable<Fired> {
      auto waiting = relay_watch_->changed();
      auto r = co_await std::move(waiting);
      co_return Fired{1, r};
    });
  }
  // Waits for a message without taking it (it is taken once this source has won), so that a
  // message never goes with a branch that lost the race.
  all.push_back([this]() -> asio::awaitable<Fired> {
    auto waiting = events_->readable();
    co_await std::move(waiting);
    co_return Fired{2};
  });
  if (accepts_telemetry) {
    all.push_back([this]() -> asio::awaitable<Fired> {
      co_await qz_base::sleep_until(p_.clock, next_telemetry_);
      co_return Fired{3};
    });
  }
  // Ties go to the earlier source, so a fixed order would let a busy one starve those after it.
  // With four sources and start 2, the order 0, 1, 2, 3 becomes 2, 3, 0, 1.
  const unsigned start = (p_.hooks.rotation ? p_.hooks.rotation() : static_cast<unsigned>(random_())) % all.size();
  std::rotate(all.begin(), all.begin() + start, all.end());
  // The stop goes before every other source: once the host stops, nothing else is sent.
  if (p_.hooks.stop) {
    all.insert(all.begin(), [stop = *p_.hooks.stop]() -> asio::awaitable<Fired> {
      co_await until_stopping(stop);
      co_return Fired{4};
    });
  }
  auto waiting = first_of(all);
  Fired fired = co_await std::move(waiting);
  co_return fired;
}

// The announce record as it now stands, sent again.
asio::awaitable<bool> Registration::reannounce() {
  qz_signal::Request r = announce_;
  auto sending = send(std::move(r));
  const bool sent = co_await std::move(sending);
  co_return sent;
}

asio::awaitable<bool> Registration::on_address_tick() {
  // Moved on before the comparison, since a tick that finds no change returns early; with the old
  // time left in place the loop would fire again at once.
  next_address_ = p_.clock.now() + kAddressPeriod;
  auto now_direct = direct_now();
  if (now_direct == announce_.local_addrs) co_return true;
  announce_.local_addrs = std::move(now_direct);
  p_.out(fmt::format("direct addresses changed; re-announcing {}", quoted_list(announce_.local_addrs)));
  const bool sent = co_await reannounce();
  co_return sent;
}

asio::awaitable<bool> Registration::on_relay(std::optional<Endpoint> relayed) {
  std::vector<std::string> now_relay;
  if (relayed) now_relay.push_back(socket_addr_text(*relayed));
  if (now_relay == announce_.relay_addrs) {
    // A watch whose allocation has gone for good answers "none" at once every time: stop
    // watching rather than spin. One such answer can be a change already announced from the
    // slot's address, so only a second one in a row counts.
    if (!relayed && ++unchanged_none_ >= 2) relay_watch_.reset();
    co_return true;
  }
  unchanged_none_ = 0;
  announce_.relay_addrs = std::move(now_relay);
  p_.out(fmt::format("TURN relay moved; re-announcing as {}", quoted_list(announce_.relay_addrs)));
  const bool sent = co_await reannounce();
  co_return sent;
}

asio::awaitable<bool> Registration::on_message() {
  // An empty channel is no failure: the loop just waits again. A closed one ends the connection
  // like a ReadEnd.
  auto taken = events_->try_recv();
  if (taken.status == qz_base::RecvStatus::Empty) co_return true;
  if (taken.status != qz_base::RecvStatus::Value) co_return false;
  ReadEvent& ev = *taken.value;
  if (std::holds_alternative<ReadEnd>(ev)) co_return false;
  // The reader's exception resurfaces here, so it leaves serve() and register_host, and
  // keep_registered prints its text instead of a plain close.
  if (auto* failure = std::get_if<std::exception_ptr>(&ev)) std::rethrow_exception(*failure);
  auto& msg = std::get<qz_signal::Response>(ev);
  if (const auto* every = std::get_if<qz_signal::TelemetryEvery>(&msg)) {
    // A request for 0 seconds becomes 1, so telemetry cannot turn the loop into a spin; 7200
    // becomes 3600.
    const auto period = std::chrono::seconds(std::clamp<std::uint32_t>(every->seconds, 1, 3600));
    // Repeating the same period changes nothing. A new one makes a reading due now, and later ones
    // follow at the new period.
    if (period != telemetry_period_) {
      telemetry_period_ = period;
      next_telemetry_ = p_.clock.now();
      p_.out(fmt::format("directory asked for a reading every {}s", every->seconds));
    }
  } else if (const auto* in = std::get_if<qz_signal::Incoming>(&msg)) {
    on_incoming(*in);
  } else {
    p_.err(fmt::format("directory said: {}", qz_signal::debug(msg)));
  }
  co_return true;
}

// A viewer is coming: a punch admission on the media socket of its family, and TURN
// permissions for its address.
void Registration::on_incoming(const qz_signal::Incoming& in) {
  // 9.1 Punch.
  if (in.viewer_addr) {
    // Text that does not parse, a family without a socket or a missing token skips the punch
    // without a message; the relay part below still runs.
    if (const auto peer = parse_socket_addr(*in.viewer_addr)) {
      auto socket = socket_for_family(p_.sockets, *peer);
      if (socket && in.punch_token) {
        auto admission = guard_.admit(in.viewer_ip, *in.viewer_addr, *in.punch_token, in.punch_expires_at_ms,
                                      in.punch_ttl_ms);
        if (!admission) {
          p_.err(fmt::format("direct rendezvous: grant rejected for {} (invalid, expired, duplicate, or capacity limit)",
                             *in.viewer_addr));
        } else {
          // The detached task may outlive this registration. It therefore gets copies of the hook
          // functions rather than p_.out and p_.err, whose lambdas refer to register_host's frame.
          p_.runtime.spawn("qz-rendezvous",
                           rendezvous_task(socket, std::move(*admission), &p_.clock, p_.hooks.out, p_.hooks.err))
              .detach();
        }
      }
    }
  }
  // 9.2 Relay.
  boost::system::error_code bad;
  const auto ip = asio::ip::make_address(in.viewer_ip, bad);
  if (bad) {
    p_.err(fmt::format("Incoming viewer_ip \"{}\": {}", in.viewer_ip, bad.message()));
  } else if (p_.relay && p_.relay->current()) {
    p_.out(fmt::format("Incoming viewer {}; TURN CreatePermission", ip.to_string()));
    p_.runtime.spawn("qz-turn-permit", permission_burst(p_.relay, ip, p_.clock)).detach();
  }
}

asio::awaitable<bool> Registration::on_telemetry_tick() {
  // Set first so that the period runs from start to start: if reading and sending take 0.2 seconds
  // of a 10-second period, the next tick comes 9.8 seconds later.
  next_telemetry_ = p_.clock.now() + telemetry_period_;
  auto reading = [this] { return sampler_->sample(); };
  // Sampling may block on file reads, so it runs away from the coroutine's thread.
  const localstats::LoadReading load = co_await qz_base::spawn_blocking(std::move(reading));
  qz_signal::HostTelemetry t;
  t.cpu = load.cpu;
  t.memory = load.memory;
  t.rx_bps = load.rx_bps;
  t.tx_bps = load.tx_bps;
  // Counts from this registration, so it restarts at 0 after a reconnect.
  t.uptime_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(p_.clock.now() - registered_at_).count());
  t.sessions = p_.hooks.sessions ? p_.hooks.sessions() : hostlock::sessions();
  qz_signal::Request r = t;
  auto sending = send(std::move(r));
  const bool sent = co_await std::move(sending);
  co_return sent;
}

// Ends normally when a handler says that the connection is over, and by exception when the reader
// reports a failure; keep_registered retries after either unless the host is stopping.
asio::awaitable<void> Registration::serve(qz_signal::transport::Rx rx, bool accepts_telemetry) {
  // 6. Registered.
  sampler_ = p_.hooks.sampler ? p_.hooks.sampler()
                              : std::make_unique<localstats::Sampler>(2, localstats::proc_system_load(), p_.clock);
  registered_at_ = p_.clock.now();
  // Both first ticks are due at once, so an address that changed while the registration was
  // pending is announced without waiting a whole kAddressPeriod.
  next_telemetry_ = p_.clock.now();
  next_address_ = p_.clock.now();
  auto events = qz_base::unbounded_channel<ReadEvent>();
  events_.emplace(std::move(events.second));
  qz_base::JoinHandle<void> reader =
      p_.runtime.spawn("qz-dir-read", read_messages(std::move(rx), std::move(events.first)));
  // Stops the reader on each way out of this function; it owns rx and would otherwise go on
  // waiting for messages.
  AbortOnExit stop_reader{reader};
  // 7. Serve.
  for (;;) {
    auto waiting = next(accepts_telemetry);
    const Fired fired = co_await std::move(waiting);
    bool go_on = true;
    switch (fired.source) {
      case 0: go_on = co_await on_address_tick(); break;
      case 1: go_on = co_await on_relay(fired.relayed); break;
      case 2: go_on = co_await on_message(); break;
      case 3: go_on = co_await on_telemetry_tick(); break;
      case 4: {
        // The host is stopping: the link is closed here, its close sent, rather than dropped
        // with the task, whose connection would then close only once the runtime got to it.
        auto closing = tx_.close();
        co_await std::move(closing);
        go_on = false;
        break;
      }
    }
    if (!go_on) co_return;
  }
}

}  // namespace

asio::awaitable<void> register_host(std::string directory_address, std::optional<std::string> fingerprint,
                                    MediaSockets sockets, std::shared_ptr<RelaySlot> relay,
                                    qz_signal::HostAnnounce announce_template, RegisterHooks hooks) {
  qz_base::Clock& clock = hooks.clock ? *hooks.clock : qz_base::default_clock();
  auto out = [&hooks](const std::string& line) { print_line(hooks.out, false, line); };
  auto err = [&hooks](const std::string& line) { print_line(hooks.err, true, line); };
  auto runtime = co_await qz_base::current_runtime();
  // Mappings start before the connection so that the first announcement can already hold a router
  // address. The call borrows sockets, which are moved into parts later.
  auto mapping = start_mappings(sockets, hooks, runtime, clock);
  auto mappings = co_await std::move(mapping);

  // 2. Credential (hosted directories only), 3. connect.
  auto lookup = connection_token(directory_address, account::Role::Host);
  std::optional<std::string> token = co_await std::move(lookup);
  const qz_base::WipeOnExit wipe(token);
  auto connecting = qz_signal::transport::connect(directory_address, fingerprint, token);
  auto link = co_await std::move(connecting);

  // 4. First announcement.
  Registration::Parts parts{clock, hooks, out, err, runtime, std::move(sockets), relay, std::move(mappings),
                            announce_template.media_port};
  // The record starts from the template, but its address lists are replaced by what holds now.
  // next() and on_address_tick later compare against these lists, so they must be what was really
  // sent.
  qz_signal::HostAnnounce announce = announce_template;
  announce.local_addrs = Registration::direct_now(parts);
  announce.relay_addrs.clear();
  if (relay) {
    if (auto r = relay->current()) announce.relay_addrs.push_back(socket_addr_text(*r));
  }
  // A relay change during the handshake needs no care here: next() compares the slot with the
  // announced list before its first wait.
  std::unique_ptr<RelayWatch> relay_watch = relay ? relay->watch() : nullptr;
  {
    qz_signal::Request first = announce;
    auto sending = link.first.send(std::move(first));
    co_await std::move(sending);
  }
  auto registering = first_answer(link.first, link.second, announce.name, out, hooks);
  const std::optional<bool> answer = co_await std::move(registering);
  // The host stopped while the answer was pending; first_answer has already closed the link.
  if (!answer) co_return;
  const bool accepts_telemetry = *answer;
  Registration registration(std::move(parts), std::move(link.first), std::move(announce), std::move(relay_watch));
  auto serving = registration.serve(std::move(link.second), accepts_telemetry);
  co_await std::move(serving);
}

namespace {

// Whether an error only says that the task is being cancelled (the host is stopping): that ends
// the task instead of being printed and retried.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const qz_base::Cancelled&) {
    return true;
  } catch (const asio::multiple_exceptions& e) {
    // Asio's || and && wrap the errors when both branches fail. The first one decides, and the
    // recursion also handles a wrapped error inside it.
    return is_cancellation(e.first_exception());
  } catch (...) {
  }
  return false;
}

}  // namespace

asio::awaitable<void> keep_registered(std::string directory_address, std::optional<std::string> fingerprint,
                                      MediaSockets sockets, std::shared_ptr<RelaySlot> relay,
                                      qz_signal::HostAnnounce announce_template, RegisterHooks hooks) {
  qz_base::Clock& clock = hooks.clock ? *hooks.clock : qz_base::default_clock();
  for (;;) {
    // Covers a stop before the first attempt as well as one that came during the pause below.
    if (stopping(hooks)) co_return;
    std::string line;
    try {
      auto once = register_host(directory_address, fingerprint, sockets, relay, announce_template, hooks);
      co_await std::move(once);
      line = "signaling connection closed; retrying in 5s";
    } catch (const std::exception& e) {
      // Cancellation must end the loop; printed and retried like other errors, it would keep a
      // cancelled task running.
      if (is_cancellation(std::current_exception())) throw;
      line = fmt::format("signaling: {}; retrying in 5s", e.what());
    }
    // A registration that the stop ended is no closed connection to retry.
    if (stopping(hooks)) co_return;
    print_line(hooks.err, true, line);
    // The stop cuts the pause short, and the check at the top of the loop then ends the task.
    if (hooks.stop) {
      (void)co_await (qz_base::sleep_for(clock, kRetryPause) || until_stopping(*hooks.stop));
    } else {
      co_await qz_base::sleep_for(clock, kRetryPause);
    }
  }
}

}  // namespace qz_stream::signal_client

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
