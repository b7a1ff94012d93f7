#include "client/session/controls.hpp"

#include <algorithm>


namespace qz_client::linux {

SessionControls::SessionControls(bool audio, bool clipboard)
    : audio_enabled(std::make_shared<std::atomic<bool>>(audio)),
      audio_status_cell(std::make_shared<std::pair<std::mutex, qz_stream::audio_out::OutputState>>()),
      clipboard_enabled(std::make_shared<std::atomic<bool>>(clipboard)),
      stamp(std::make_shared<std::atomic<std::uint64_t>>(0)),
      sessions_begun(std::make_shared<std::atomic<std::uint64_t>>(0)),
      generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
      quality_key(std::make_shared<HostKeySlot>()),
      video_format_key(std::make_shared<HostKeySlot>()) {}

SessionControlsLease SessionControls::begin(std::uint64_t owner, std::optional<std::string> quality,
                                            std::optional<std::string> video_format, bool support_viewer) const {
  const std::uint64_t g = generation->fetch_add(1) + 1;
  sessions_begun->fetch_add(1);
  stamp->store(2 * g);
  {
    std::lock_guard lock(audio_status_cell->first);
    audio_status_cell->second = {};
  }
  if (support_viewer) {
    quality.reset();
    video_format.reset();
  }
  {
    std::lock_guard lock(quality_key->mutex);
    quality_key->key = std::move(quality);
    quality_key->owner = owner;
  }
  {
    std::lock_guard lock(video_format_key->mutex);
    video_format_key->key = std::move(video_format);
    video_format_key->owner = owner;
  }
  return SessionControlsLease(*this, g, owner);
}

void SessionControls::audio_status(std::uint64_t gen, const qz_stream::audio_out::Status& status) const {
  std::lock_guard lock(audio_status_cell->first);
  if (gen == generation->load()) audio_status_cell->second.observe(status);
}

qz_stream::audio_out::OutputState SessionControls::audio_state() const {
  std::lock_guard lock(audio_status_cell->first);
  return audio_status_cell->second;
}

SessionControlsLease::~SessionControlsLease() {
  if (!live_) return;
  std::uint64_t expected = generation_;
  if (!controls_.generation->compare_exchange_strong(expected, generation_ + 1)) return;
  controls_.stamp->store(2 * (generation_ + 1));
  {
    std::lock_guard lock(controls_.audio_status_cell->first);
    controls_.audio_status_cell->second = {};
  }
  std::lock_guard quality(controls_.quality_key->mutex);
  if (controls_.quality_key->key && controls_.quality_key->owner == owner_) controls_.quality_key->key.reset();
  std::lock_guard video(controls_.video_format_key->mutex);
  if (controls_.video_format_key->key && controls_.video_format_key->owner == owner_) {
    controls_.video_format_key->key.reset();
  }
}

void mark_window_closed_locked(ConnectionSlot& slot) {
  slot.window_closed.store(true);
  (void)slot.closed.send(true);
}

boost::asio::awaitable<void> until_window_closed(std::shared_ptr<ConnectionSlot> slot) {
  auto closed = slot->closed.subscribe();
  if (slot->window_closed.load()) co_return;
  (void)co_await closed.wait_for([](bool c) { return c; });
}

bool register_viewer_connection(ConnectionSlot& slot, const qz_net::quic::Connection& conn) {
  std::lock_guard lock(slot.mutex);
  if (slot.window_closed.load()) {
    conn.close(0, "viewer window closed");
    return false;
  }
  slot.connection = conn;
  return true;
}

void revoke_session_before_reconnect(std::uint64_t generation, const SharedCaptureEpoch& epoch,
                                     qz_stream::input_dispatch::InputDispatcher& input,
                                     const std::vector<std::function<void()>>& aborts) {
  std::optional<qz_net::quic::Connection> conn;
  {
    std::lock_guard lock(epoch->mutex);
    auto& r = epoch->record;
    if (r.generation == generation) {
      r.revoke(generation);
      conn = std::exchange(r.connection, std::nullopt);
    }
  }
  if (conn) conn->close(0, "viewer desktop recovery");
  input.suspend(generation);
  for (const auto& abort : aborts) {
    if (abort) abort();
  }
}

boost::asio::awaitable<MediaRetry> retry_desktop_media_error(std::uint64_t generation, const qz_base::Error& error,
                                                             qz_client::recovery::DesktopRecovery& recovery,
                                                             bool recoverable_source, SharedCaptureEpoch epoch,
                                                             std::shared_ptr<qz_stream::input_dispatch::InputDispatcher> input,
                                                             std::vector<std::function<void()>> aborts,
                                                             qz_base::Clock& clock) {
  const bool started_before = recovery.started();
  const bool recoverable = recovery.observe_error(recoverable_source, error, clock.now());
  if (!recoverable && !recovery.retry_unavailable(error, clock.now())) co_return MediaRetry::GiveUp;
  revoke_session_before_reconnect(generation, epoch, *input, aborts);
  const auto remaining = recovery.require_remaining(clock.now());  // a spent window ends the phase
  if (!started_before && recoverable) co_return MediaRetry::Retry;
  const auto pause = std::min<std::chrono::nanoseconds>(remaining, std::chrono::seconds(2));
  co_await qz_base::sleep_for(clock, std::chrono::duration_cast<std::chrono::milliseconds>(pause));
  co_return MediaRetry::Retry;
}

void request_resync(std::vector<qz_proto::control::ControlMsg>& items, std::optional<std::uint64_t>& last,
                    std::uint64_t frame) {
  if (last) {
    const std::uint64_t gap = frame >= *last ? frame - *last : 0;
    if (gap <= 30) return;
  }
  items.emplace_back(qz_proto::control::KeyframeRequest{});
  last = frame;
}

CaptureSessionGuard::~CaptureSessionGuard() {
  std::lock_guard lock(epoch_->mutex);
  auto& r = epoch_->record;
  if (r.generation != generation_) return;
  r.revoke(generation_);
  input_->suspend(generation_);
  if (auto conn = std::exchange(r.connection, std::nullopt)) conn->close(0, "viewer session ended");
}

void DecodeTeardownGuard::keep_connection() {
  {
    std::lock_guard lock(epoch_->mutex);
    auto& r = epoch_->record;
    if (r.generation == generation_ && r.connection == connection_) r.connection.reset();
  }
  connection_ = {};
}

DecodeTeardownGuard::~DecodeTeardownGuard() {
  {
    std::lock_guard lock(epoch_->mutex);
    auto& r = epoch_->record;
    if (r.generation == generation_) {
      r.revoke(generation_);
      if (auto conn = std::exchange(r.connection, std::nullopt)) conn->close(0, "viewer decoder teardown");
    }
  }
  input_->suspend(generation_);
  if (connection_) connection_.close(0, "viewer decoder teardown");
  for (auto& abort : tasks_) {
    if (abort) abort();
  }
}

}  // namespace qz_client::linux
