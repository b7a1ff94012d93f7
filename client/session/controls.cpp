#include "client/session/controls.hpp"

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

bool register_viewer_connection(ConnectionSlot& slot, const qz_net::quic::Connection& conn) {
  std::lock_guard lock(slot.mutex);
  if (slot.window_closed.load()) {
    conn.close(0, "viewer window closed");
    return false;
  }
  slot.connection = conn;
  return true;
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
