#include "host/session/waiting.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"

namespace qz_host::linux {

namespace {

void refused_line(const std::string& address, const std::string& reason) {
  qz_base::log::warn(fmt::format("viewer {} refused: {}", address, reason));
}

}  // namespace

WaitingRoom::WaitingRoom(qz_base::RuntimeHandle runtime, std::shared_ptr<qz_stream::host_approval::Gate> gate,
                         qz_base::Clock* clock)
    : runtime_(std::move(runtime)), gate_(std::move(gate)), clock_(clock ? clock : &qz_base::default_clock()) {
  auto [tx, rx] = qz_base::unbounded_channel<qz_stream::replace::Replacement>();
  approved_tx_.emplace(std::move(tx));
  approved_rx_.emplace(std::move(rx));
}

std::shared_ptr<WaitingRoom> WaitingRoom::make(qz_base::RuntimeHandle runtime,
                                               std::shared_ptr<qz_stream::host_approval::Gate> gate,
                                               qz_base::Clock* clock) {
  return std::shared_ptr<WaitingRoom>(new WaitingRoom(std::move(runtime), std::move(gate), clock));
}

void WaitingRoom::forget_old_refusals(qz_base::Instant now) {
  for (auto it = refused_.begin(); it != refused_.end();) {
    it = now - it->second >= kRefusalMemory ? refused_.erase(it) : std::next(it);
  }
}

void WaitingRoom::enter(Request request, std::function<void()> approved) {
  std::string refusal;
  std::uint64_t code = 3;
  {
    std::lock_guard lock(mutex_);
    forget_old_refusals(clock_->now());
    if (refused_.count(request.source) != 0) {
      // The person said no a moment ago: the same address is not put before them again yet.
      refusal = "host denied local approval";
    } else if (auto it = waiting_.find(request.source); it != waiting_.end() && it->second >= kWaitingPerAddress) {
      code = 2;
      refusal = "too many connections waiting";
    } else if (total_ >= qz_stream::host_approval::kMaxPending) {
      refusal = "local approval queue is full";
    } else {
      ++waiting_[request.source];
      ++total_;
    }
  }
  if (!refusal.empty()) {
    refused_line(request.address, refusal);
    request.peer->close(code, refusal);
    return;
  }
  qz_base::log::info(fmt::format("viewer {} waits for the local user's approval", request.address));
  const std::string source = request.source;
  auto peer = request.peer;
  try {
    runtime_.spawn("qz-approval", wait(shared_from_this(), std::move(request), std::move(approved))).detach();
  } catch (const qz_base::Error& e) {
    // The host is stopping.
    leave(source);
    peer->close(3, e.what());
  }
}

boost::asio::awaitable<void> WaitingRoom::wait(std::shared_ptr<WaitingRoom> self, Request request,
                                               std::function<void()> approved) {
  // Whatever ends the wait (an answer, the gate's limits, the viewer leaving), the place is free.
  struct Leave {
    WaitingRoom& room;
    std::string source;
    ~Leave() { room.leave(source); }
  } leave{*self, request.source};
  bool yes = false;
  try {
    auto asking = self->gate_->request(request.peer, fmt::format("Viewer at {}", request.address),
                                       request.permission, request.clipboard);
    yes = co_await std::move(asking);
  } catch (const std::exception& e) {
    refused_line(request.address, e.what());
    request.peer->close(3, e.what());
    co_return;
  }
  if (!yes) {
    self->remember_refusal(request.source);
    refused_line(request.address, "host denied local approval");
    request.peer->close(3, "host denied local approval");
    co_return;
  }
  qz_base::log::info(fmt::format("viewer {} approved by the local user", request.address));
  if (approved) approved();
}

void WaitingRoom::leave(const std::string& source) {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(source);
  if (it == waiting_.end()) return;
  if (--it->second == 0) waiting_.erase(it);
  --total_;
}

void WaitingRoom::remember_refusal(const std::string& source) {
  std::lock_guard lock(mutex_);
  refused_[source] = clock_->now();
}

void WaitingRoom::hand_on(qz_stream::replace::Replacement viewer) { (void)approved_tx_->send(std::move(viewer)); }

boost::asio::awaitable<void> WaitingRoom::ready() const {
  auto waiting = approved_rx_->readable();
  co_await std::move(waiting);
}

std::optional<qz_stream::replace::Replacement> WaitingRoom::take() {
  for (;;) {
    auto taken = approved_rx_->try_recv();
    if (taken.status != qz_base::RecvStatus::Value) return std::nullopt;
    // One that left while it waited to be taken is passed over.
    if (!taken.value->connection.close_reason()) return std::move(*taken.value);
  }
}

std::size_t WaitingRoom::waiting() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t WaitingRoom::waiting_from(const std::string& source) const {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(source);
  return it == waiting_.end() ? 0 : it->second;
}

}  // namespace qz_host::linux
