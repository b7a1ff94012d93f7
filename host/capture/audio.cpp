#include "host/capture/audio.hpp"

#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "base/log.hpp"

namespace qz_stream::capture_audio_linux {

namespace pw = qz_stream::pipewire;

Samples to_stereo(std::span<const std::int16_t> samples, std::uint32_t channels) {
  Samples out;
  if (channels <= 1) {
    out.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
      out.push_back(s);
      out.push_back(s);
    }
    return out;
  }
  if (channels == 2) return Samples(samples.begin(), samples.end());
  const std::size_t frames = samples.size() / channels;
  out.reserve(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    out.push_back(samples[f * channels]);
    out.push_back(samples[f * channels + 1]);
  }
  return out;
}

std::int16_t float_to_s16(float x) {
  const double v = std::clamp(static_cast<double>(x) * 32767.0, -32768.0, 32767.0);
  return static_cast<std::int16_t>(std::trunc(v));
}

// What the owner and the thread share: the stop flag, the quit signal and the start-up report.
struct AudioCapture::Control {
  std::atomic<bool> stop{false};
  pw::QuitSignal quit;
  pw::StartReport start;

  void report(std::optional<std::string> failed) { start.report(std::move(failed)); }
};

namespace {

// The stream's callback data, owned by the thread. The format is set on the loop's thread and read
// by the process callback on PipeWire's real-time thread.
struct PwData {
  SampleSender samples;
  std::shared_ptr<AudioCapture::Control> control;
  pw_stream* stream = nullptr;
  std::atomic<std::uint32_t> format{SPA_AUDIO_FORMAT_UNKNOWN};
  std::atomic<std::uint32_t> rate{0};
  std::atomic<std::uint32_t> channels{0};
  bool start_reported = false;

  void report(std::optional<std::string> failure) {
    if (start_reported) return;
    start_reported = true;
    control->report(std::move(failure));
  }
};

void on_param_changed(void* user, std::uint32_t id, const spa_pod* param) {
  auto* d = static_cast<PwData*>(user);
  if (param == nullptr || id != SPA_PARAM_Format) return;
  std::uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
  if (media_type != SPA_MEDIA_TYPE_audio || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
  spa_audio_info_raw info{};
  if (spa_format_audio_raw_parse(param, &info) < 0) return;
  d->format.store(info.format);
  d->rate.store(info.rate);
  d->channels.store(info.channels);
  qz_base::log::info("[audio-pw] format {} {} Hz {} ch", pw::audio_format_name(info.format), info.rate, info.channels);
  d->report(std::nullopt);
}

void on_state_changed(void* user, pw_stream_state old, pw_stream_state state, const char* error) {
  auto* d = static_cast<PwData*>(user);
  qz_base::log::info("[audio-pw] stream {} -> {}", pw_stream_state_as_string(old), pw_stream_state_as_string(state));
  if (state == PW_STREAM_STATE_ERROR) {
    d->report(fmt::format("pipewire audio: {}", error != nullptr ? error : "unknown error"));
  } else if (state == PW_STREAM_STATE_STREAMING) {
    d->report(std::nullopt);
  }
}

void on_process(void* user) {
  auto* d = static_cast<PwData*>(user);
  if (d->control->stop.load()) return;
  const std::uint32_t format = d->format.load();
  const std::uint32_t channels = d->channels.load();
  while (pw_buffer* b = pw_stream_dequeue_buffer(d->stream)) {
    spa_buffer* buf = b->buffer;
    if (buf->n_datas > 0) {
      spa_data& data = buf->datas[0];
      const std::uint32_t offset = data.chunk != nullptr ? data.chunk->offset : 0;
      const std::uint32_t size = data.chunk != nullptr ? data.chunk->size : 0;
      if (size != 0 && data.data != nullptr && std::uint64_t{offset} + size <= data.maxsize) {
        const auto* bytes = static_cast<const std::uint8_t*>(data.data) + offset;
        Samples converted;
        bool known = true;
        if (format == SPA_AUDIO_FORMAT_F32_LE) {
          converted.resize(size / 4);
          for (std::size_t i = 0; i < converted.size(); ++i) {
            float f;
            std::memcpy(&f, bytes + 4 * i, 4);
            converted[i] = float_to_s16(f);
          }
        } else if (format == SPA_AUDIO_FORMAT_S16_LE) {
          converted.resize(size / 2);
          std::memcpy(converted.data(), bytes, converted.size() * 2);
        } else {
          known = false;
        }
        if (known) {
          Samples stereo = to_stereo(converted, std::max<std::uint32_t>(channels, 1));
          if (!stereo.empty()) (void)d->samples.try_send(std::move(stereo));
        }
      }
    }
    pw_stream_queue_buffer(d->stream, b);
  }
}

// The graph cycle this stream asks for. A 20 ms block leaves the moment its last frame arrives, and
// frames arrive a cycle at a time: short cycles (5.3 ms) let a block leave close to its end, where
// cycles as long as a block hold its last frames back by up to a cycle. The graph runs at the
// shortest cycle any of its nodes asks for.
constexpr const char* kNodeLatency = "256/48000";

// A session bus libdbus finds without starting one: a named address, or the user's bus socket.
bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != 0) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == 0) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void pw_thread(const std::shared_ptr<AudioCapture::Control>& control, SampleSender samples) {
  pw::init_once();
  pw::MainLoopPtr loop(pw_main_loop_new(nullptr));
  if (!loop) throw qz_base::Error("pipewire mainloop", pw::errno_error(errno));
  // The real-time client configuration: PipeWire's data thread gets a real-time priority where the
  // system allows it, and the process callback runs there (PW_STREAM_FLAG_RT_PROCESS), so a busy
  // machine does not hold the buffers of a short cycle back until the graph drops them.
  // Its module asks a desktop portal or RTKit over D-Bus where the system will not grant the
  // priority directly. Without a session bus to ask, libdbus would start one (fork and exec
  // dbus-launch, from this thread) that could outlive the host: D-Bus is then left out.
  pw::ContextPtr context(pw_context_new(pw_main_loop_get_loop(loop.get()),
                                        pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", "support.dbus",
                                                          session_bus_present() ? "true" : "false", nullptr),
                                        0));
  if (!context) throw qz_base::Error("pipewire context", pw::errno_error(errno));
  pw::CorePtr core(pw_context_connect(context.get(), nullptr, 0));
  if (!core) throw qz_base::Error("connect to pipewire", pw::errno_error(errno));

  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_ROLE, "Music", PW_KEY_STREAM_CAPTURE_SINK, "true",
                                           PW_KEY_NODE_LATENCY, kNodeLatency, PW_KEY_NODE_NAME, "qz-host-audio", nullptr);
  // Declared before the stream so that they outlive it: destroying a stream may still call back.
  PwData data;
  data.samples = std::move(samples);
  data.control = control;
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.param_changed = on_param_changed;
  events.process = on_process;
  spa_hook listener{};
  pw::StreamPtr stream(pw_stream_new(core.get(), "qz-audio", props));
  if (!stream) throw qz_base::Error("create pipewire audio stream", pw::errno_error(errno));
  data.stream = stream.get();
  pw_stream_add_listener(stream.get(), &listener, &events, &data);

  std::uint8_t pod_buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16_LE;
  info.rate = 48000;
  info.channels = 2;
  info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  const spa_pod* param = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
  if (param == nullptr) throw qz_base::Error("serialize audio format pod", qz_base::Error("audio format pod"));
  const spa_pod* params[1] = {param};
  int rc = pw_stream_connect(stream.get(), PW_DIRECTION_INPUT, PW_ID_ANY,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                         PW_STREAM_FLAG_RT_PROCESS),
                             params, 1);
  if (rc < 0) throw qz_base::Error("connect pipewire audio stream", pw::errno_error(rc));

  control->quit.attach(loop.get());
  pw_main_loop_run(loop.get());
  control->quit.detach();
}

}  // namespace

AudioCapture AudioCapture::start(SampleSender samples) {
  auto control = std::make_shared<Control>();
  AudioCapture capture;
  capture.control_ = control;
  try {
    capture.thread_ = qz_base::Thread("qz-audio-cap", [control, samples = std::move(samples)]() mutable {
      try {
        pw_thread(control, std::move(samples));
      } catch (const std::exception&) {
        control->report(qz_base::to_error(std::current_exception())->chain(": "));
      }
      control->start.mark_ended();
    });
  } catch (...) {
    qz_base::rethrow_with_context("spawn audio capture thread");
  }

  auto outcome = control->start.wait(std::chrono::seconds(5));
  if (outcome.reported && !outcome.failure) return capture;
  capture.stop();
  if (outcome.failure) throw qz_base::Error(*outcome.failure);
  throw qz_base::Error("pipewire audio stream did not start within 5s");
}

AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

AudioCapture::~AudioCapture() { stop(); }

void AudioCapture::stop() {
  if (control_) {
    control_->stop.store(true);
    control_->quit.signal();
  }
  if (thread_.joinable()) {
    try {
      thread_.join();
    } catch (...) {
      // A failure of the thread itself is not reported here.
    }
  }
}

}  // namespace qz_stream::capture_audio_linux
