#include "client/audio/mic.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "base/error.hpp"

namespace qz_stream::mic {

void Resampler::push(float x) {
  if (!previous_) {
    previous_ = x;
    return;
  }
  if (input_index_ != std::numeric_limits<std::uint64_t>::max()) ++input_index_;
  const double e = static_cast<double>(input_index_);
  while (position_ <= e) {
    const double t = std::clamp(position_ - (e - 1.0), 0.0, 1.0);
    const double y = std::clamp(static_cast<double>(*previous_) + t * (static_cast<double>(x) - *previous_), -1.0, 1.0);
    const double s = std::clamp(y * 32767.0, -32768.0, 32767.0);
    frame_[filled_++] = static_cast<std::int16_t>(s);  // truncates toward zero
    if (filled_ == kFrameSamples) {
      // Room now or never: the audio thread does not wait for the network side.
      (void)frames_.try_send(Frame{frame_, sequence_});
      ++sequence_;
      filled_ = 0;
    }
    position_ += static_cast<double>(input_rate_) / 48000.0;
  }
  previous_ = x;
}

void mix_into(const qz_audio::alsa::InputData& data, std::uint32_t channels, Resampler& resampler) {
  if (channels == 0) return;
  std::visit(
      [&](auto span) {
        using T = typename decltype(span)::value_type;
        const std::size_t frames = span.size() / channels;
        for (std::size_t f = 0; f < frames; ++f) {
          double sum = 0;
          for (std::uint32_t c = 0; c < channels; ++c) {
            const T v = span[f * channels + c];
            if constexpr (std::is_same_v<T, float>) {
              sum += v;
            } else if constexpr (std::is_same_v<T, std::int16_t>) {
              sum += static_cast<double>(v) / 32768.0;
            } else {
              sum += (static_cast<double>(v) - 32768.0) / 32768.0;
            }
          }
          resampler.push(static_cast<float>(sum / channels));
        }
      },
      data);
}

void check_input_format(const qz_audio::alsa::StreamConfig& c) {
  if (c.channels < 1 || c.channels > 32 || c.rate < 8000 || c.rate > 192000) {
    throw qz_base::Error("unsupported microphone input format");
  }
}

namespace {

// The start-up report from the capture thread: nothing yet, success, or the error text.
struct Startup {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::optional<std::string>> report;  // inner nullopt: success
  bool thread_ended = false;

  void set(std::optional<std::string> r) {
    std::lock_guard lock(mutex);
    if (!report) report = std::move(r);
    cv.notify_all();
  }
};

void capture_body(const std::shared_ptr<Startup>& startup, qz_base::Sender<Frame> frames, const StopFlag& stop) {
  std::unique_ptr<qz_audio::alsa::Stream> stream;
  try {
    auto cancelled = [&] {
      if (stop->load()) throw qz_base::Error("microphone capture cancelled");
    };
    cancelled();
    auto device = qz_audio::alsa::default_input();
    if (!device) throw qz_base::Error("no microphone input device");
    qz_audio::alsa::StreamConfig config;
    try {
      config = qz_base::with_context("read microphone input format",
                                     [&] { return qz_audio::alsa::default_input_config(*device); });
    } catch (const qz_base::Error& e) {
      // A device whose samples a stream cannot carry is refused as such, not as an unreadable one.
      if (qz_base::has<qz_audio::alsa::NoSampleFormat>(e)) throw qz_base::Error("microphone sample format is unsupported");
      throw;
    }
    check_input_format(config);
    cancelled();
    auto resampler = std::make_shared<Resampler>(config.rate, std::move(frames));
    const std::uint32_t channels = config.channels;
    stream = qz_audio::alsa::Stream::build_input(
        *device, config,
        [resampler, channels, stop](const qz_audio::alsa::InputData& data) {
          if (stop->load()) return;
          mix_into(data, channels, *resampler);
        },
        [stop](const std::string&) { stop->store(true); });
    cancelled();
    qz_base::with_context("start microphone input stream", [&] { stream->play(); });
  } catch (const qz_base::Error& e) {
    stream.reset();  // the frame sender goes first: the receiver sees the channel close
    startup->set(e.chain(": "));
    return;
  }
  startup->set(std::nullopt);
  while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stream.reset();
}

}  // namespace

std::unique_ptr<Capture> Capture::start(qz_base::Sender<Frame> frames, StopFlag stop) {
  if (stop->load()) throw qz_base::Error("microphone capture cancelled");
  auto startup = std::make_shared<Startup>();
  qz_base::Thread thread;
  try {
    thread = qz_base::Thread("qz-mic-capture", [startup, frames = std::move(frames), stop]() mutable {
      capture_body(startup, std::move(frames), stop);
      std::lock_guard lock(startup->mutex);
      startup->thread_ended = true;
      startup->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    throw qz_base::Error("start microphone capture worker", qz_base::IoError(e.code()));
  }
  std::optional<std::optional<std::string>> report;
  {
    std::unique_lock lock(startup->mutex);
    startup->cv.wait_for(lock, std::chrono::seconds(3), [&] { return startup->report || startup->thread_ended; });
    report = startup->report;
  }
  if (report && !*report) return std::unique_ptr<Capture>(new Capture(stop, std::move(thread)));
  stop->store(true);
  if (report) {
    try {
      thread.join();
    } catch (...) {
    }
    qz_base::fail("microphone capture unavailable: {}", **report);
  }
  // No report in time: a reaper waits for the thread so that this call can return.
  try {
    qz_base::Thread reaper("qz-mic-reap", [t = std::move(thread)]() mutable {
      try {
        t.join();
      } catch (...) {
      }
    });
    reaper.detach();
  } catch (...) {
    // The handle is released with `thread` (which joins) only if the reaper could not start.
  }
  throw qz_base::Error("microphone capture startup timed out");
}

Capture::~Capture() {
  stop_->store(true);
  try {
    if (thread_.joinable()) thread_.join();
  } catch (...) {
  }
}

}  // namespace qz_stream::mic
