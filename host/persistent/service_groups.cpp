#include "host/persistent/service_groups.hpp"

#include <limits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"

namespace qz_stream::persistent_service_groups {

using persistent_group::PersistentGroup;

struct PersistentServiceGroups::Shared {
  struct Active {
    OwnerLeaseSetView owners;
    PersistentGroup group;
  };

  Shared(qz_base::RuntimeHandle rt, qz_base::Clock& c) : runtime(std::move(rt)), clock(c) {}

  void poison(TerminalFailure category) {
    if (poisoned) return;  // the first category stays
    poisoned = true;
    (void)failure_tx.send(category);
  }

  qz_base::RuntimeHandle runtime;
  qz_base::Clock& clock;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> permits{kAdmissionPermits};
  qz_base::WatchSender<TerminalFailure> failure_tx = qz_base::watch_channel(TerminalFailure::None).first;
  // The lock: a channel of one slot, held by whoever put the token in. It is held across waits
  // (a group's stop, the capture factory, an attach), so attachments queue behind each other.
  std::pair<qz_base::Sender<std::monostate>, qz_base::Receiver<std::monostate>> lock =
      qz_base::bounded_channel<std::monostate>(1);
  // Touched only under the lock.
  std::optional<std::string> failure;
  std::uint64_t machine_generation = 0, next_group_generation = 0;
  std::optional<Active> active;
  bool poisoned = false, closed = false;
};

namespace {

using Shared = PersistentServiceGroups::Shared;

struct Held {
  explicit Held(Shared& s) : shared(&s) {}
  Held(const Held&) = delete;
  ~Held() { (void)shared->lock.second.try_recv(); }
  Shared* shared;
};

boost::asio::awaitable<void> take_lock(Shared& s) {
  std::monostate token;
  if (!co_await s.lock.first.send(token)) qz_base::fail("persistent registry lock closed");
}

// One of the admission permits, given back when the attachment's task goes.
struct Permit {
  explicit Permit(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  Permit(const Permit&) = delete;
  ~Permit() { shared->permits.fetch_add(1); }
  std::shared_ptr<Shared> shared;
};

bool take_permit(Shared& s) {
  std::size_t free = s.permits.load();
  while (free > 0) {
    if (s.permits.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

qz_base::Error as_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const qz_base::Error& error) {
    return error;
  } catch (const std::exception& error) {
    return qz_base::Error(error.what());
  }
}

bool cancelled_wait(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

// A group's stop; its error as a value.
boost::asio::awaitable<std::exception_ptr> stop_group(PersistentGroup group) {
  co_return co_await persistent_capture::outcome_of(PersistentGroup::shutdown(std::move(group)));
}

struct Made {
  Made() = default;
  std::optional<PersistentCapture> capture;
  std::exception_ptr error;
};

// The factory's outcome as a value, so that only the time limit around it raises TimedOut.
boost::asio::awaitable<Made> call_factory(CaptureFactory factory, OwnerLeaseSetView owners) {
  Made made;
  try {
    made.capture.emplace(co_await factory(std::move(owners)));
  } catch (const boost::system::system_error& e) {
    if (cancelled_wait(e)) throw;
    made.error = std::current_exception();
  } catch (...) {
    made.error = std::current_exception();
  }
  co_return made;
}

using Reply = qz_base::OneshotSender<std::pair<std::optional<PersistentCapture>, std::exception_ptr>>;

// A new group for the registry (under the lock).
boost::asio::awaitable<void> start_group(Shared& s, const CaptureFactory& factory) {
  if (s.next_group_generation == std::numeric_limits<std::uint64_t>::max()) {
    qz_base::fail("persistent group generation exhausted");
  }
  const std::uint64_t generation = s.next_group_generation++;
  std::optional<OwnerLeaseSetView> owners;
  try {
    owners.emplace(OwnerLeaseSetView::new_empty(s.machine_generation, generation));
  } catch (...) {
    s.poison(TerminalFailure::OwnerSet);
    throw;
  }
  Made made;
  bool timed_out = false;
  try {
    made = co_await qz_base::timeout(s.clock, kFactoryLimit, call_factory(factory, *owners));
  } catch (const qz_base::TimedOut&) {
    timed_out = true;
  }
  if (timed_out) {
    s.poison(TerminalFailure::NativeCaptureTimeout);
    qz_base::fail("persistent native capture creation timed out");
  }
  if (made.error) {
    s.poison(TerminalFailure::NativeCapture);
    throw qz_base::Error("persistent native capture creation failed", as_error(made.error));
  }
  try {
    s.active.emplace(Shared::Active{*owners, PersistentGroup::create(std::move(*made.capture), *owners, s.runtime,
                                                                      &s.clock)});
  } catch (const std::exception&) {
    s.poison(TerminalFailure::Actor);
    throw qz_base::Error("persistent group actor creation failed", as_error(std::current_exception()));
  }
}

boost::asio::awaitable<PersistentCapture> attach_steps(Shared& s, GroupRegistration registration,
                                                        const CaptureFactory& factory, const Reply& reply) {
  const auto caller_gone = [&] { return reply.is_closed(); };
  if (caller_gone()) qz_base::fail("persistent admission caller ended");
  if (!registration.lease.control_matches(registration.session_id, registration.binding)) {
    qz_base::fail("authenticated participant control binding required");
  }
  if (!registration.connection) qz_base::fail("registration connection binding mismatch");
  const auto exported = registration.connection->exported_binding();
  // A binding is a secret of the connection: how much of it matched must not show in the timing.
  if (!qz_base::constant_time_equal(std::string_view(reinterpret_cast<const char*>(exported.data()), exported.size()),
                                    std::string_view(reinterpret_cast<const char*>(registration.binding.data()),
                                                     registration.binding.size()))) {
    qz_base::fail("registration connection binding mismatch");
  }

  co_await take_lock(s);
  Held held(s);
  if (caller_gone()) qz_base::fail("persistent admission caller ended");
  if (s.closed || s.stopping.load()) qz_base::fail("persistent service stopping");
  if (s.poisoned) qz_base::fail("persistent capture lifecycle failed");
  if (s.active && (s.active->owners.is_closed() || s.active->group.is_closed())) {
    PersistentGroup old = std::move(s.active->group);
    s.active.reset();
    auto stopped = co_await stop_group(std::move(old));
    if (stopped) {
      s.poison(TerminalFailure::PreviousStop);
      throw qz_base::Error("previous capture did not complete its stop barrier", as_error(stopped));
    }
  }
  if (s.stopping.load()) qz_base::fail("persistent service stopping");
  if (caller_gone()) qz_base::fail("persistent admission caller ended");
  if (!s.active) {
    co_await start_group(s, factory);
    if (s.stopping.load()) qz_base::fail("persistent service stopping");
    if (caller_gone()) qz_base::fail("persistent admission caller ended");
  }
  auto capture = co_await s.active->group.attach(std::move(registration));
  co_return capture;
}

// Runs on its own, so that a caller that gives up never cancels a half-made group.
boost::asio::awaitable<void> attachment(std::shared_ptr<Shared> s, GroupRegistration registration,
                                        CaptureFactory factory, Reply reply, std::unique_ptr<Permit> permit) {
  std::pair<std::optional<PersistentCapture>, std::exception_ptr> outcome;
  try {
    outcome.first.emplace(co_await attach_steps(*s, std::move(registration), factory, reply));
  } catch (...) {
    outcome.first.reset();
    outcome.second = std::current_exception();
  }
  // A caller that has gone drops the handle, which closes itself.
  (void)reply.send(std::move(outcome));
  permit.reset();
}

boost::asio::awaitable<void> shutdown_steps(Shared& s) {
  co_await take_lock(s);
  Held held(s);
  if (s.failure) throw qz_base::Error(*s.failure);
  s.closed = true;
  if (s.active) {
    PersistentGroup group = std::move(s.active->group);
    s.active.reset();
    auto stopped = co_await stop_group(std::move(group));
    if (stopped) {
      s.poison(TerminalFailure::ShutdownStop);
      s.failure = as_error(stopped).chain();
      std::rethrow_exception(stopped);
    }
  }
  if (s.poisoned) {
    s.failure = "persistent capture lifecycle previously failed";
    throw qz_base::Error(*s.failure);
  }
}

boost::asio::awaitable<void> shutdown_task(std::shared_ptr<Shared> s, qz_base::OneshotSender<std::exception_ptr> reply) {
  std::exception_ptr outcome;
  try {
    co_await shutdown_steps(*s);
  } catch (...) {
    outcome = std::current_exception();
  }
  (void)reply.send(outcome);
}

}  // namespace

std::uint64_t random_nonzero(const std::function<std::uint64_t()>& random) {
  for (int draw = 0; draw < 8; ++draw) {
    std::uint64_t value = 0;
    try {
      value = random ? random() : qz_base::random_u64();
    } catch (const std::exception&) {
      qz_base::fail("OS randomness unavailable");
    }
    if (value != 0 && value != std::numeric_limits<std::uint64_t>::max()) return value;
  }
  qz_base::fail("nonzero persistent generation unavailable");
}

PersistentServiceGroups PersistentServiceGroups::create(qz_base::RuntimeHandle runtime, qz_base::Clock* clock,
                                                        std::function<std::uint64_t()> random) {
  auto shared = std::make_shared<Shared>(std::move(runtime), clock ? *clock : qz_base::default_clock());
  shared->machine_generation = random_nonzero(random);
  shared->next_group_generation = random_nonzero(random);
  return PersistentServiceGroups(std::move(shared));
}

boost::asio::awaitable<PersistentCapture> PersistentServiceGroups::attach(GroupRegistration registration,
                                                                          CaptureFactory factory) const {
  if (shared_->stopping.load()) qz_base::fail("persistent service stopping");
  if (!take_permit(*shared_)) qz_base::fail("persistent admission tasks full");
  auto permit = std::make_unique<Permit>(shared_);
  auto [reply_tx, reply_rx] =
      qz_base::oneshot_channel<std::pair<std::optional<PersistentCapture>, std::exception_ptr>>();
  shared_->runtime
      .spawn("qz-admission", attachment(shared_, std::move(registration), std::move(factory), std::move(reply_tx),
                                        std::move(permit)))
      .detach();
  auto reply = co_await reply_rx.recv();
  if (!reply) qz_base::fail("persistent admission task ended");
  if (reply->second) std::rethrow_exception(reply->second);
  co_return std::move(*reply->first);
}

void PersistentServiceGroups::begin_shutdown() const { shared_->stopping.store(true); }

boost::asio::awaitable<void> PersistentServiceGroups::shutdown() const {
  auto [reply_tx, reply_rx] = qz_base::oneshot_channel<std::exception_ptr>();
  shared_->runtime.spawn("qz-groups-stop", shutdown_task(shared_, std::move(reply_tx))).detach();
  auto reply = co_await reply_rx.recv();
  if (!reply) qz_base::fail("persistent shutdown task ended");
  if (*reply) std::rethrow_exception(*reply);
}

boost::asio::awaitable<TerminalFailure> PersistentServiceGroups::terminal_failure() const {
  auto failures = shared_->failure_tx.subscribe();
  auto first = co_await failures.wait_for([](TerminalFailure f) { return f != TerminalFailure::None; });
  if (first) co_return *first;
  // The registry is gone: no failure will come.
  auto [never_tx, never_rx] = qz_base::oneshot_channel<TerminalFailure>();
  (void)co_await never_rx.recv();
  co_return TerminalFailure::None;
}

}  // namespace qz_stream::persistent_service_groups
