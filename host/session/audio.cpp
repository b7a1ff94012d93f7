#include "host/session/audio.hpp"

#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "audio/packetizer.hpp"
#include "audio/times.hpp"
#include "host/session/serve.hpp"

namespace qz_host::linux {

namespace ca = qz_stream::capture_audio_linux;

namespace {

// A viewer of the session as the audio sending sees it. The PCM choice is the viewer's (its
// control stream's kind-15 item); once PCM fails for it, it gets Opus for the rest of the
// session.
class ViewerAudio final : public qz_audio::AudioViewer {
 public:
  explicit ViewerAudio(std::shared_ptr<Viewer> viewer) : viewer_(std::move(viewer)) {
    if (auto* q = dynamic_cast<QuicViewerConnection*>(viewer_->connection.get())) connection_ = q->connection();
  }
  bool connection_closed() const override { return viewer_->connection->close_reason().has_value(); }
  bool pcm_wanted() const override {
    std::lock_guard lock(viewer_->feedback->mutex);
    return viewer_->feedback->opening_switch;
  }
  bool pcm_off() const override { return pcm_off_; }
  void set_pcm_off() override { pcm_off_ = true; }
  std::optional<std::size_t> max_datagram_size() const override {
    if (!connection_) return std::nullopt;
    return connection_.max_datagram_size();
  }
  void send_datagram(std::span<const std::uint8_t> datagram) override {
    if (!connection_) qz_base::fail("no datagram path to this viewer");
    // A full send queue drops this packet: sound that waits is sound that is late.
    (void)connection_.try_send_datagram(datagram);
  }

 private:
  std::shared_ptr<Viewer> viewer_;
  qz_net::quic::Connection connection_;
  bool pcm_off_ = false;
};

}  // namespace

void audio_send_loop(qz_base::Receiver<ca::Samples> samples, std::shared_ptr<ViewerList> viewers) {
  std::optional<qz_audio::AudioPacketizer> packetizer;
  try {
    packetizer.emplace(96000);
  } catch (const qz_base::Error& e) {
    err_line(fmt::format("audio disabled: opus encoder: {}", e.chain()));
    return;
  }
  std::map<const Viewer*, std::shared_ptr<qz_audio::AudioViewer>> known;
  std::vector<std::shared_ptr<qz_audio::AudioViewer>> current;
  // Per block: "H block received-ns sent-ns" (received: the capture's samples that completed it
  // reached this loop; sent: handed to every viewer's connection).
  const auto times = qz_audio::AudioTimes::from_env();
  while (auto block = samples.recv_blocking()) {
    const long long received = times ? qz_audio::AudioTimes::now_ns() : 0;
    current.clear();
    {
      std::lock_guard lock(viewers->mutex);
      std::map<const Viewer*, std::shared_ptr<qz_audio::AudioViewer>> still;
      for (const auto& v : viewers->viewers) {
        if (!v->audio) continue;
        auto it = known.find(v.get());
        auto adapter = it != known.end() ? it->second : std::make_shared<ViewerAudio>(v);
        still.emplace(v.get(), adapter);
        current.push_back(adapter);
      }
      known = std::move(still);
    }
    try {
      packetizer->push(*block, [&](const qz_audio::AudioBlockPackets& b) {
        (void)qz_audio::send_block(b, current);
        if (times) times->line('H', static_cast<long long>(b.block), received, qz_audio::AudioTimes::now_ns());
      });
    } catch (const qz_base::Error& e) {
      err_line(fmt::format("audio encode failed: {}", e.chain()));
    }
  }
}

std::unique_ptr<SessionAudio> SessionAudio::start(std::shared_ptr<ViewerList> viewers) {
  std::unique_ptr<SessionAudio> audio(new SessionAudio());
  auto [tx, rx] = qz_base::bounded_channel<ca::Samples>(kAudioQueue);
  try {
    audio->capture_.emplace(ca::AudioCapture::start(tx));
    out_line("audio: capturing what this machine is playing (PipeWire sink monitor)");
  } catch (const qz_base::Error& e) {
    err_line(fmt::format("audio disabled: {}", e.chain()));
    return audio;
  }
  // The thread ends when the capture (the only sender left) is stopped and dropped.
  { auto drop = std::move(tx); }
  try {
    audio->thread_ = qz_base::Thread("qz-audio", [rx = std::move(rx), viewers = std::move(viewers)]() mutable {
      audio_send_loop(std::move(rx), std::move(viewers));
    });
  } catch (const std::system_error& e) {
    fatal_line(fmt::format("spawn audio thread: {}", e.what()));
  }
  return audio;
}

SessionAudio::~SessionAudio() {
  if (capture_) {
    capture_->stop();
    capture_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace qz_host::linux
