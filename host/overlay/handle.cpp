#include "host/overlay/handle.hpp"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"

namespace qz_stream::linux_host_wing {

namespace {

struct Started {};
using StartReport = std::variant<Started, std::string>;

std::atomic<std::uint64_t> g_generation{1};

std::string outermost(const std::exception& e) {
  if (const auto* q = dynamic_cast<const qz_base::Error*>(&e)) return q->message();
  return e.what();
}

void wing_thread(std::shared_ptr<std::atomic<bool>> stop, SnapshotSource source, DisconnectAction disconnect,
                 bool company, bool tools, WingStart start, qz_base::UnboundedSender<StartReport> report) {
  qz_base::Clock& clock = start.clock ? *start.clock : qz_base::default_clock();
  try {
    std::unique_ptr<WingWindow> window = start.window();
    (void)report.send(Started{});
    WingLoop loop(std::move(window), std::move(source), std::move(disconnect), company, tools, clock,
                  FileWingState(std::move(start.dialog), linux_file_box::live_sessions, std::move(start.box_key)), start.board_surface ? start.board_surface() : nullptr);
    loop.run(*stop);
  } catch (const std::exception& e) {
    (void)report.send(outermost(e));
    std::fputs("Linux company controls unavailable\n", stderr);
  }
}

}  // namespace

std::unique_ptr<host_whiteboard_linux::BoardSurface> default_board_surface() {
  try {
    return host_whiteboard_linux::open_surface();
  } catch (const std::exception&) {
    // Without a compositor (or under a native Wayland session) the host cannot draw here.
    return nullptr;
  }
}

std::optional<std::uint64_t> take_generation() {
  std::uint64_t g = g_generation.load();
  do {
    if (g == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!g_generation.compare_exchange_weak(g, g + 1));
  return g;
}

HostWing& HostWing::operator=(HostWing&& other) noexcept {
  if (this != &other) {
    if (stop_) stop_->store(true);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

HostWing::~HostWing() {
  if (stop_) stop_->store(true);
}

HostWing HostWing::show_named(SnapshotSource source, DisconnectAction disconnect, bool company, bool tools,
                              WingStart start) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = qz_base::unbounded_channel<StartReport>();
  qz_base::Clock& clock = start.clock ? *start.clock : qz_base::default_clock();
  // Counted from before the thread starts, so whatever the thread does happens inside the 3 s.
  const auto deadline = clock.now() + kStartWait;
  try {
    qz_base::Thread thread("quenzel-company-wing", [stop, source = std::move(source), disconnect = std::move(disconnect),
                                                    company, tools, start = std::move(start), tx = std::move(tx)]() mutable {
      wing_thread(stop, std::move(source), std::move(disconnect), company, tools, std::move(start), std::move(tx));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    throw qz_base::Error(e.what());
  }
  // Polled against the clock, so a test's manual clock decides when the 3 s are over.
  std::string outcome;
  for (;;) {
    auto r = rx.try_recv();
    if (r.status == qz_base::RecvStatus::Value) {
      if (std::holds_alternative<Started>(*r.value)) return HostWing(stop);
      outcome = fmt::format("\"{}\"", std::get<std::string>(*r.value));
      break;
    }
    if (r.status == qz_base::RecvStatus::Closed) {
      outcome = "the thread ended without reporting";
      break;
    }
    if (clock.now() >= deadline) {
      outcome = "no report within 3 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop->store(true);
  throw qz_base::Error(fmt::format("Linux company controls could not start: {}", outcome));
}

HostWing HostWing::show_with_tools(SnapshotSource source, DisconnectAction disconnect, bool tools, WingStart start) {
  return show_named(std::move(source), std::move(disconnect), true, tools, std::move(start));
}

std::optional<HostWing> register_owned_session_with_tools(ViewerConnections viewers, bool enabled,
                                                          CaptureGeometry capture, bool tools, WingStart start) {
  if (!enabled || ::geteuid() == 0) return std::nullopt;
  const auto generation = take_generation();
  if (!generation) return std::nullopt;
  auto owned = std::make_shared<OwnedSession<qz_net::quic::Connection>>(
      std::move(viewers), std::move(capture), *generation,
      [](const qz_net::quic::Connection& c) { return c.token(); });
  start.box_key = [owned](const ParticipantKey& key, std::uint64_t) { return owned->box_key(key); };
  try {
    return HostWing::show_named([owned] { return owned->snapshot(); },
                                [owned](const Snapshot& s) { return owned->disconnect(s); }, false, tools,
                                std::move(start));
  } catch (const qz_base::Error&) {
    std::fputs("Linux company controls could not start\n", stderr);
    return std::nullopt;
  }
}

}  // namespace qz_stream::linux_host_wing
