#include "launcher/remote/directory_sync.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "base/select.hpp"
#include "signal/inventory.hpp"

namespace qz_launcher::directory_sync {

namespace asio = boost::asio;
namespace inv = qz_signal::inventory;

void StreamMailbox::publish(std::uint8_t event, const Wake& wake) {
  if (event <= kRejected) {
    status_.store(std::uint8_t(event + 2));
    changed_.store(false);
  } else if (event == kLive) {
    status_.store(1);
    changed_.store(true);
  } else {
    changed_.store(true);
  }
  // A burst of news before the window thread looks costs it one wake.
  if (!woken_.exchange(true) && wake) wake();
}

StreamMailbox::Taken StreamMailbox::take() {
  woken_.store(false);
  Taken out;
  out.status = status_.exchange(0);
  out.changed = changed_.exchange(false);
  return out;
}

void SnapshotMailbox::publish(Snapshot snapshot) {
  std::lock_guard lock(mutex_);
  if (entry_ && entry_->generation > snapshot.generation) return;
  entry_ = std::move(snapshot);
}

bool SnapshotMailbox::mark_woken() { return !woken_.exchange(true); }

std::optional<Snapshot> SnapshotMailbox::take() {
  woken_.store(false);
  std::lock_guard lock(mutex_);
  return std::exchange(entry_, std::nullopt);
}

PersonalSource::~PersonalSource() { qz_base::wipe(credential); }

std::array<std::uint8_t, 32> credential_digest(std::string_view credential) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(credential.data()), credential.size(), out.data());
  return out;
}

namespace {

std::uint8_t failure_class(inv::InventoryFailure failure) {
  switch (failure) {
    case inv::InventoryFailure::Transient: return kTransient;
    case inv::InventoryFailure::Unsupported: return kUnsupported;
    case inv::InventoryFailure::Rejected: return kRejected;
  }
  return kTransient;
}

asio::awaitable<inv::Opened> open(const Source& source, qz_base::Clock& clock) {
  if (const auto* team = std::get_if<qz_stream::team_directory::TeamDirectory>(&source)) {
    co_return co_await team->inventory_events(clock);
  }
  const auto& personal = std::get<PersonalSource>(source);
  if (personal.credential) {
    co_return co_await inv::hosted(personal.address, "/v1/inventory/events", *personal.credential, clock);
  }
  if (personal.fingerprint) co_return co_await inv::quic(personal.address, *personal.fingerprint, clock);
  // A self-hosted directory that cannot be pinned is never dialled.
  co_return inv::InventoryFailure::Unsupported;
}

// Reads the stream into `out` until it breaks; the caller cancels it when it lets the
// connection go.
asio::awaitable<void> read_into(inv::Rx rx, qz_base::UnboundedSender<inv::Received> out) {
  for (;;) {
    inv::Received received = co_await rx.recv();
    const bool last = std::holds_alternative<inv::InventoryFailure>(received) ||
                      std::get<inv::InventoryEvent>(received) == inv::InventoryEvent::Closed;
    if (!out.send(std::move(received)) || last) co_return;
  }
}

// One connection, from the opening to its failure class; `live_at` is when it went live.
asio::awaitable<std::uint8_t> follow(const Source& source, StreamMailbox& mailbox, const Wake& wake,
                                     qz_base::Clock& clock, std::optional<qz_base::Instant>& live_at) {
  inv::Opened opened = co_await open(source, clock);
  if (auto* failure = std::get_if<inv::InventoryFailure>(&opened)) co_return failure_class(*failure);
  auto& halves = std::get<inv::Halves>(opened);
  const bool websocket = !std::holds_alternative<qz_stream::team_directory::TeamDirectory>(source)
                             ? std::get<PersonalSource>(source).credential.has_value()
                             : true;

  // Named halves rather than a structured binding: the reader task below owns the receiver.
  auto events = qz_base::unbounded_channel<inv::Received>();
  auto events_tx = std::move(events.first);
  auto events_rx = std::move(events.second);
  // The reader is a task of the worker's runtime, not a coroutine on the side: the runtime's
  // shutdown then aborts it and waits for it, so the receive half (and with it the connection)
  // is gone before the runtime is, however this connection's loop ended.
  auto runtime = co_await qz_base::current_runtime();
  struct StopReading {
    qz_base::JoinHandle<void> reader;
    ~StopReading() { reader.abort(); }
  } stop_on_exit{runtime.spawn("directory stream reader", read_into(std::move(halves.rx), std::move(events_tx)))};

  // Waits for the next item until `deadline`; none when the deadline came first.
  const auto next = [&](qz_base::Instant deadline) -> asio::awaitable<std::optional<inv::Received>> {
    qz_base::RecvResult<inv::Received> got{qz_base::RecvStatus::Empty, std::nullopt};
    std::vector<qz_base::WaitSource> sources{qz_base::receive_source(events_rx, got),
                                             qz_base::deadline_source(clock, deadline)};
    if (co_await qz_base::biased_wait(sources) == 1) co_return std::nullopt;
    if (got.status != qz_base::RecvStatus::Value) co_return inv::Received(inv::InventoryEvent::Closed);
    co_return std::move(*got.value);
  };

  const auto first = co_await next(clock.now() + kFirstEventLimit);
  if (!first) co_return kTransient;
  if (auto* failure = std::get_if<inv::InventoryFailure>(&*first)) co_return failure_class(*failure);
  if (std::get<inv::InventoryEvent>(*first) != inv::InventoryEvent::Ready) co_return kUnsupported;

  mailbox.publish(kLive, wake);
  live_at = clock.now();
  qz_base::Instant last_sign = clock.now();
  qz_base::Instant next_tick = clock.now();  // the first tick comes at once
  for (;;) {
    const auto item = co_await next(next_tick);
    if (!item) {
      next_tick = clock.now() + kPingEvery;
      // A QUIC link is judged by its own idle time-out: nothing is sent on it, so nothing
      // would answer.
      if (!websocket) continue;
      if (clock.now() - last_sign > kSilenceLimit) co_return kTransient;
      try {
        co_await halves.tx.ping();
      } catch (const std::exception&) {
        co_return kTransient;
      }
      continue;
    }
    if (auto* failure = std::get_if<inv::InventoryFailure>(&*item)) co_return failure_class(*failure);
    switch (std::get<inv::InventoryEvent>(*item)) {
      case inv::InventoryEvent::Changed:
        last_sign = clock.now();
        mailbox.publish(kChanged, wake);
        break;
      case inv::InventoryEvent::Ping:
        last_sign = clock.now();
        try {
          co_await halves.tx.pong();
        } catch (const std::exception&) {
          co_return kTransient;
        }
        break;
      case inv::InventoryEvent::Pong: last_sign = clock.now(); break;
      case inv::InventoryEvent::Ready: co_return kUnsupported;
      case inv::InventoryEvent::Closed: co_return kTransient;
    }
  }
}

}  // namespace

asio::awaitable<void> run(const Source& source, std::shared_ptr<StreamMailbox> mailbox, Wake wake,
                          qz_base::Clock& clock) {
  std::uint32_t failures = 0;
  for (;;) {
    std::optional<qz_base::Instant> live_at;
    const std::uint8_t failure = co_await follow(source, *mailbox, wake, clock, live_at);
    if (live_at && clock.now() - *live_at >= kLiveResetsBackOff) failures = 0;
    mailbox->publish(failure, wake);
    if (failure != kTransient) co_return;
    co_await qz_base::sleep_for(clock, std::chrono::seconds(1u << std::min<std::uint32_t>(failures, 5)));
    if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
  }
}

State::State(Wake wake_fn, qz_base::Clock* clock) : wake(std::move(wake_fn)), clock_(clock) {}

State::~State() { stop(); }

void State::stop() {
  slots_[0].reset();
  slots_[1].reset();
}

bool State::replace(std::size_t slot, std::optional<std::pair<Key, Source>> wanted) {
  auto& current = slots_.at(slot);
  if (!wanted && !current) return false;
  if (wanted && current && wanted->first == current->key) return false;
  current.reset();
  if (!wanted) return true;
  auto [stop_tx, stop_rx] = qz_base::oneshot_channel<bool>();
  auto mailbox = std::make_shared<StreamMailbox>();
  auto source = std::make_shared<Source>(std::move(wanted->second));
  auto stop = std::make_shared<qz_base::OneshotReceiver<bool>>(std::move(stop_rx));
  threads_.run([source, stop, mailbox, wake = wake, clock = clock_] {
    std::optional<qz_base::Runtime> rt;
    try {
      rt.emplace(qz_base::Runtime::current_thread({.name = "qz-dir-sync"}));
    } catch (const std::exception&) {
      mailbox->publish(kTransient, wake);
      return;
    }
    // The stream runs beside the wait for the stop; the stop (the slot let the worker go)
    // aborts whatever the stream waits for, a back-off among it.
    auto stream = rt->spawn("directory stream", run(*source, mailbox, wake, *clock));
    (void)rt->block_on(stop->recv());
    // Every task of the worker (the stream and its reader) ends with the stop; one left over
    // would keep its connection for the rest of the process.
    if (!rt->shutdown(kWorkerShutdown)) qz_base::log::warn("directory stream worker did not end in time");
  });
  ++workers_started_;
  current.emplace(Worker{std::move(wanted->first), std::move(stop_tx), std::move(mailbox), workers_started_});
  return true;
}

}  // namespace qz_launcher::directory_sync
