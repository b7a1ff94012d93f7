#include "audio/alsa_io.hpp"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

namespace qz_audio::alsa {

namespace {

[[noreturn]] void alsa_fail(const char* what, int rc) { qz_base::fail("{}: {}", what, snd_strerror(rc)); }

snd_pcm_format_t to_alsa(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16: return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16_LE;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

bool opens(const std::string& name, snd_pcm_stream_t dir) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name.c_str(), dir, SND_PCM_NONBLOCK) < 0) return false;
  snd_pcm_close(pcm);
  return true;
}

struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  ~HwParams() { snd_pcm_hw_params_free(p); }
};

}  // namespace

std::optional<Device> default_output() {
  if (!opens("default", SND_PCM_STREAM_PLAYBACK)) return std::nullopt;
  return Device{"default", true, opens("default", SND_PCM_STREAM_CAPTURE)};
}

std::optional<Device> default_input() {
  if (!opens("default", SND_PCM_STREAM_CAPTURE)) return std::nullopt;
  return Device{"default", opens("default", SND_PCM_STREAM_PLAYBACK), true};
}

std::vector<Device> devices() {
  void** hints = nullptr;
  if (int rc = snd_device_name_hint(-1, "pcm", &hints); rc < 0) alsa_fail("list audio devices", rc);
  std::vector<Device> out;
  for (void** h = hints; *h != nullptr; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* io = snd_device_name_get_hint(*h, "IOID");
    if (name != nullptr) {
      Device d{name, io == nullptr || std::strcmp(io, "Output") == 0, io == nullptr || std::strcmp(io, "Input") == 0};
      out.push_back(std::move(d));
    }
    std::free(name);
    std::free(io);
  }
  snd_device_name_free_hint(hints);
  return out;
}

StreamConfig default_input_config(const Device& device) {
  snd_pcm_t* pcm = nullptr;
  if (int rc = snd_pcm_open(&pcm, device.name.c_str(), SND_PCM_STREAM_CAPTURE, 0); rc < 0) {
    alsa_fail("open the input device", rc);
  }
  HwParams hw;
  StreamConfig c;
  int rc = snd_pcm_hw_params_any(pcm, hw.p);
  if (rc < 0) {
    snd_pcm_close(pcm);
    alsa_fail("read the input device's formats", rc);
  }
  unsigned int cmin = 0, cmax = 0;
  snd_pcm_hw_params_get_channels_min(hw.p, &cmin);
  snd_pcm_hw_params_get_channels_max(hw.p, &cmax);
  c.channels = (cmin <= 2 && cmax >= 2) ? 2 : cmin;
  unsigned int rmin = 0, rmax = 0;
  int dir = 0;
  snd_pcm_hw_params_get_rate_min(hw.p, &rmin, &dir);
  snd_pcm_hw_params_get_rate_max(hw.p, &rmax, &dir);
  c.rate = std::clamp<unsigned>(48000, rmin, rmax);
  bool found = false;
  for (SampleFormat f : {SampleFormat::I16, SampleFormat::F32, SampleFormat::U16}) {
    if (snd_pcm_hw_params_test_format(pcm, hw.p, to_alsa(f)) == 0) {
      c.format = f;
      found = true;
      break;
    }
  }
  snd_pcm_close(pcm);
  if (!found) throw NoSampleFormat();
  return c;
}

namespace {

// An output's periods are short (5 ms) and at most four are queued, the one being written
// included: the stream thread is woken to write once no more than three are left, and the device
// starts with the first. Every queued frame sits in front of each new sample, so the queue is the
// output's whole added delay, but the three periods left are the stream thread's time to come back
// (two left were not enough on a busy machine: the sound ran dry a few times a minute). The buffer
// holds a fifth period of room, never filled: on a desktop with PipeWire the ALSA plugin asks the
// graph for a cycle as long as the wake-up room (two periods, 256 frames at 48 kHz once rounded
// down to a power of two), well inside what stays queued.
constexpr snd_pcm_uframes_t kOutputQueued = 4;
constexpr snd_pcm_uframes_t kOutputBuffer = 5;
constexpr unsigned kPeriodsPerSecond = 200;
// The output writer's real-time priority (PipeWire's data threads run at 88).
constexpr int kWriterPriority = 60;

[[noreturn]] void configure_fail(snd_pcm_t* pcm, const char* what, int rc) {
  snd_pcm_close(pcm);
  alsa_fail(what, rc);
}

// Explicit short periods for an output; the device may round them (the nearest it offers).
void configure_output(snd_pcm_t* pcm, const StreamConfig& c) {
  HwParams hw;
  int rc = snd_pcm_hw_params_any(pcm, hw.p);
  if (rc >= 0) rc = snd_pcm_hw_params_set_rate_resample(pcm, hw.p, 1);
  if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm, hw.p, to_alsa(c.format));
  if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm, hw.p, c.channels);
  if (rc >= 0) rc = snd_pcm_hw_params_set_rate(pcm, hw.p, c.rate, 0);
  if (rc < 0) configure_fail(pcm, "configure the audio device", rc);
  snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(c.rate / kPeriodsPerSecond, 1);
  int dir = 0;
  rc = snd_pcm_hw_params_set_period_size_near(pcm, hw.p, &period, &dir);
  snd_pcm_uframes_t buffer = period * kOutputBuffer;
  if (rc >= 0) rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw.p, &buffer);
  if (rc >= 0) rc = snd_pcm_hw_params(pcm, hw.p);
  if (rc < 0) configure_fail(pcm, "configure the audio device", rc);
}

void keep_queue_short(snd_pcm_t* pcm, snd_pcm_uframes_t buffer, snd_pcm_uframes_t period) {
  snd_pcm_sw_params_t* sw = nullptr;
  if (snd_pcm_sw_params_malloc(&sw) < 0) return;
  // A device that refuses these keeps the library's defaults: a longer queue, never a failure.
  if (snd_pcm_sw_params_current(pcm, sw) == 0) {
    snd_pcm_sw_params_set_avail_min(pcm, sw, buffer - (kOutputQueued - 1) * period);
    snd_pcm_sw_params_set_start_threshold(pcm, sw, period);
    (void)snd_pcm_sw_params(pcm, sw);
  }
  snd_pcm_sw_params_free(sw);
}

snd_pcm_t* open_configured(const Device& device, snd_pcm_stream_t dir, const StreamConfig& c, std::size_t& period,
                           std::size_t& buffer_frames) {
  snd_pcm_t* pcm = nullptr;
  if (int rc = snd_pcm_open(&pcm, device.name.c_str(), dir, SND_PCM_NONBLOCK); rc < 0) alsa_fail("open the audio device", rc);
  if (dir == SND_PCM_STREAM_PLAYBACK) {
    configure_output(pcm, c);
  } else if (int rc = snd_pcm_set_params(pcm, to_alsa(c.format), SND_PCM_ACCESS_RW_INTERLEAVED, c.channels, c.rate, 1,
                                         40000);
             rc < 0) {
    // An input keeps the device's default buffer (40 ms), with the library's conversions allowed.
    configure_fail(pcm, "configure the audio device", rc);
  }
  snd_pcm_uframes_t buffer = 0, per = 0;
  snd_pcm_get_params(pcm, &buffer, &per);
  period = per > 0 ? per : 480;
  buffer_frames = buffer;
  if (dir == SND_PCM_STREAM_PLAYBACK && per > 0 && buffer >= kOutputQueued * per) keep_queue_short(pcm, buffer, per);
  return pcm;
}

}  // namespace

std::unique_ptr<Stream> Stream::build_output(const Device& device, std::uint32_t channels, std::uint32_t rate,
                                             OutputCallback data, ErrorCallback error) {
  std::unique_ptr<Stream> s(new Stream());
  s->config_ = {channels, rate, SampleFormat::F32};
  s->pcm_ = open_configured(device, SND_PCM_STREAM_PLAYBACK, s->config_, s->period_, s->buffer_);
  s->output_ = true;
  s->out_cb_ = std::move(data);
  s->error_cb_ = std::move(error);
  return s;
}

std::unique_ptr<Stream> Stream::build_input(const Device& device, const StreamConfig& config, InputCallback data,
                                            ErrorCallback error) {
  std::unique_ptr<Stream> s(new Stream());
  s->config_ = config;
  s->pcm_ = open_configured(device, SND_PCM_STREAM_CAPTURE, config, s->period_, s->buffer_);
  s->output_ = false;
  s->in_cb_ = std::move(data);
  s->error_cb_ = std::move(error);
  return s;
}

void Stream::play() {
  if (thread_.joinable()) return;
  if (!output_) {
    if (int rc = snd_pcm_start(pcm_); rc < 0) alsa_fail("start the audio input", rc);
  }
  try {
    thread_ = qz_base::Thread(output_ ? "qz-audio-out" : "qz-audio-in", [this] { output_ ? run_output() : run_input(); });
  } catch (const std::system_error& e) {
    throw qz_base::Error("start the audio stream thread", qz_base::IoError(e.code()));
  }
}

Stream::~Stream() {
  stop_ = true;
  if (thread_.joinable()) {
    try {
      thread_.join();
    } catch (...) {
    }
  }
  if (pcm_ != nullptr) {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }
}

void Stream::run_output() {
  // Woken with three short periods left, the writer has about 15 ms to refill, a deadline a busy
  // machine's ordinary scheduling still misses now and then (each miss a gap in the sound). It asks
  // for a real-time priority, below the sound server's own threads, where the system grants one,
  // and runs at its ordinary priority where it does not.
  sched_param priority{};
  priority.sched_priority = kWriterPriority;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
  std::vector<float> buf(period_ * config_.channels);
  std::size_t offset = 0;  // frames of buf not yet written
  std::size_t left = 0;
  while (!stop_) {
    // Waiting in short steps lets the stream notice that it is being stopped. The device's room
    // comes first and the sound second: a period filled before the device can take it would
    // wait in here, a period later than it needs to be.
    int w = snd_pcm_wait(pcm_, 50);
    if (w == 0) continue;
    if (w > 0 && left == 0) {
      std::fill(buf.begin(), buf.end(), 0.0f);
      if (queue_->track.load(std::memory_order_relaxed)) {
        snd_pcm_sframes_t d = 0;
        if (snd_pcm_delay(pcm_, &d) == 0) queue_->queued.store(static_cast<long>(d), std::memory_order_relaxed);
        if (snd_pcm_sframes_t a = snd_pcm_avail(pcm_); a >= 0) {
          queue_->ring.store(static_cast<long>(buffer_) - static_cast<long>(a), std::memory_order_relaxed);
        }
      }
      out_cb_(buf);
      offset = 0;
      left = period_;
    }
    snd_pcm_sframes_t n = w < 0 ? w : snd_pcm_writei(pcm_, buf.data() + offset * config_.channels, left);
    if (n == -EAGAIN) continue;
    if (n < 0) {
      if (n == -EPIPE) queue_->underruns.fetch_add(1, std::memory_order_relaxed);
      n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
      if (n < 0) {
        error_cb_(fmt::format("audio output failed: {}", snd_strerror(static_cast<int>(n))));
        return;
      }
      continue;
    }
    offset += static_cast<std::size_t>(n);
    left -= static_cast<std::size_t>(n);
  }
}

void Stream::run_input() {
  const std::size_t bytes = config_.format == SampleFormat::F32 ? 4 : 2;
  std::vector<std::uint8_t> buf(period_ * config_.channels * bytes);
  while (!stop_) {
    int w = snd_pcm_wait(pcm_, 50);
    if (w == 0) continue;
    snd_pcm_sframes_t n = w < 0 ? w : snd_pcm_readi(pcm_, buf.data(), period_);
    if (n == -EAGAIN) continue;
    if (n < 0) {
      n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
      if (n < 0) {
        error_cb_(fmt::format("audio input failed: {}", snd_strerror(static_cast<int>(n))));
        return;
      }
      snd_pcm_start(pcm_);
      continue;
    }
    const std::size_t samples = static_cast<std::size_t>(n) * config_.channels;
    switch (config_.format) {
      case SampleFormat::I16:
        in_cb_(std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(buf.data()), samples));
        break;
      case SampleFormat::U16:
        in_cb_(std::span<const std::uint16_t>(reinterpret_cast<const std::uint16_t*>(buf.data()), samples));
        break;
      case SampleFormat::F32:
        in_cb_(std::span<const float>(reinterpret_cast<const float*>(buf.data()), samples));
        break;
    }
  }
}

}  // namespace qz_audio::alsa
