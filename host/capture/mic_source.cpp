/*
 * Runs a PipeWire source node on its own thread and feeds it pushed audio. push() stamps a frame
 * and queues it; on the loop's thread on_process() lets fill() turn the queue into samples or
 * silence. start() blocks until a stream state, an error or the time-out settles whether the node
 * came up. Handle and thread both hold Control and the queue by shared_ptr, so a thread that
 * start() gave up on can still use them. To end it, the stop flag is set first and the loop is
 * told to quit after that.
 */
#include "host/capture/mic_source.hpp"

#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/core.h>

namespace qz_stream::mic_source_linux {

namespace pw = qz_stream::pipewire;

void PendingFrames::push(const Frame& frame) {
  std::lock_guard lock(mutex_);
  // Dropping from the front bounds the delay: a sixth push discards the oldest frame, so at most
  // 50 ms of sound waits here.
  if (frames_.size() >= kMaxQueued) frames_.pop_front();
  frames_.push_back(frame);
}

std::optional<Frame> PendingFrames::take_fresh(qz_base::Instant now) {
  std::optional<Frame> out;
  {
    std::lock_guard lock(mutex_);
    while (!frames_.empty()) {
      Frame f = frames_.front();
      frames_.pop_front();
      // With `now` at 250 ms, a frame pushed at 120 ms (130 ms old) is discarded and one pushed at
      // 160 ms (90 ms old) is returned.
      if (now - f.pushed_at <= kMaxAge) {
        out = f;
        break;
      }
    }
  }
  // Notifies even when nothing is returned, because discarding stale frames also shortens the
  // queue that wait_until_at_most() watches.
  taken_.notify_all();
  return out;
}

std::size_t PendingFrames::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

bool PendingFrames::wait_until_at_most(std::size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  return taken_.wait_for(lock, timeout, [&] { return frames_.size() <= n; });
}

void fill(FillState& state, PendingFrames& queue, std::span<std::int16_t> out, qz_base::Instant now, bool stopped) {
  if (stopped) {
    std::fill(out.begin(), out.end(), 0);
    return;
  }
  for (std::int16_t& sample : out) {
    // The age is tested again for a frame left over from the previous callback, so a half-played
    // frame is abandoned once it is too old. A request for 1024 samples takes 480 + 480 + 64 from
    // three fresh frames and leaves `position` at 64 for the next call.
    const bool usable = state.current && now - state.current->pushed_at <= kMaxAge && state.position < kFrameSamples;
    if (!usable) {
      // When nothing fresh is queued, `current` stays empty and the queue is asked again at the
      // next sample, so a frame pushed meanwhile can start in the middle of a buffer.
      state.current = queue.take_fresh(now);
      state.position = 0;
    }
    if (state.current) {
      sample = state.current->samples[state.position++];
    } else {
      sample = 0;
    }
  }
}

// Outlives the Source handle if the thread does. `stop` may be the caller's own flag, while
// `alive` turns false only when run_source() has returned or thrown.
struct Source::Control {
  std::shared_ptr<std::atomic<bool>> stop;
  std::atomic<bool> alive{true};
  pw::QuitSignal quit;
  pw::StartReport start;

  void report(std::optional<std::string> failed) { start.report(std::move(failed)); }
};

namespace {

// The `user` pointer of the callbacks. It lives on run_source()'s stack, and its raw pointers are
// borrowed from the owners there.
struct Data {
  FillState state;
  std::shared_ptr<PendingFrames> queue;
  std::shared_ptr<Source::Control> control;
  pw_stream* stream = nullptr;
  pw_main_loop* loop = nullptr;
};

void on_state_changed(void* user, pw_stream_state, pw_stream_state state, const char* error) {
  auto* d = static_cast<Data*>(user);
  if (state == PW_STREAM_STATE_ERROR) {
    d->control->report(std::string(error != nullptr ? error : "unknown error"));
    // Quitting makes pw_main_loop_run() return in run_source(), which then tears the node down and
    // ends the thread.
    pw_main_loop_quit(d->loop);
  } else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
    d->control->report(std::nullopt);
  }
}

// The daemon went away (or refused us): the node is gone with it, so the microphone ends as it
// does on a stream error, and push() tells the caller.
void on_core_error(void* user, std::uint32_t id, int, int res, const char* message) {
  auto* d = static_cast<Data*>(user);
  // Errors on other ids concern single objects of the connection and leave the loop running.
  if (id != PW_ID_CORE) return;
  d->control->report(fmt::format("{} ({})", message != nullptr ? message : "core error", res));
  pw_main_loop_quit(d->loop);
}

void on_process(void* user) {
  auto* d = static_cast<Data*>(user);
  pw_buffer* b = pw_stream_dequeue_buffer(d->stream);
  if (b == nullptr) return;
  spa_buffer* buf = b->buffer;
  if (buf->n_datas == 0 || buf->datas[0].data == nullptr) {
    // A dequeued buffer has to go back even when it cannot be filled, or the stream would run out
    // of buffers.
    pw_stream_queue_buffer(d->stream, b);
    return;
  }
  spa_data& data = buf->datas[0];
  // `requested` counts samples of 2 bytes, so 1024 becomes 2048 bytes; 0 means no suggestion and
  // gives one 10 ms frame, 960 bytes. The next line caps this at the mapped size and rounds down
  // to whole samples, so a limit of 2047 gives 2046.
  std::uint64_t bytes = b->requested != 0 ? b->requested * 2 : 960;
  bytes = std::min<std::uint64_t>(bytes, data.maxsize) & ~std::uint64_t{1};
  std::span<std::int16_t> out(static_cast<std::int16_t*>(data.data), static_cast<std::size_t>(bytes / 2));
  fill(d->state, *d->queue, out, std::chrono::steady_clock::now(), d->control->stop->load());
  data.chunk->offset = 0;
  data.chunk->stride = 2;
  data.chunk->size = static_cast<std::uint32_t>(bytes);
  pw_stream_queue_buffer(d->stream, b);
}

void run_source(const std::shared_ptr<Source::Control>& control, const std::shared_ptr<PendingFrames>& queue) {
  if (control->stop->load()) throw qz_base::Error("virtual microphone startup cancelled");
  pw::init_once();
  pw::MainLoopPtr loop(pw_main_loop_new(nullptr));
  if (!loop) throw qz_base::Error("PipeWire mainloop", pw::errno_error(errno));
  // The callback data and hooks are declared before the objects that call them, so that they
  // outlive those objects.
  Data data;
  data.queue = queue;
  data.control = control;
  data.loop = loop.get();
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.process = on_process;
  spa_hook listener{};
  pw_core_events core_events{};
  core_events.version = PW_VERSION_CORE_EVENTS;
  core_events.error = on_core_error;
  spa_hook core_listener{};
  pw::ContextPtr context(pw_context_new(pw_main_loop_get_loop(loop.get()), nullptr, 0));
  if (!context) throw qz_base::Error("PipeWire context", pw::errno_error(errno));
  pw::CorePtr core(pw_context_connect(context.get(), nullptr, 0));
  if (!core) throw qz_base::Error("connect PipeWire", pw::errno_error(errno));

  // pw_stream_new() takes ownership of the properties, so they are not freed here.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Communication",
      PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME, "quenzel.remote_microphone", PW_KEY_NODE_DESCRIPTION,
      "Quenzel Remote Microphone", PW_KEY_NODE_VIRTUAL, "true", PW_KEY_NODE_LATENCY, "480/48000", nullptr);
  pw_core_add_listener(core.get(), &core_listener, &core_events, &data);
  pw::StreamPtr stream(pw_stream_new(core.get(), "Quenzel Remote Microphone", props));
  if (!stream) throw qz_base::Error("create PipeWire microphone source", pw::errno_error(errno));
  data.stream = stream.get();
  pw_stream_add_listener(stream.get(), &listener, &events, &data);

  std::uint8_t pod_buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16_LE;
  info.rate = 48000;
  info.channels = 1;
  info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  const spa_pod* param = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
  if (param == nullptr) throw qz_base::Error("serialize PipeWire microphone format", qz_base::Error("PipeWire microphone format"));

  if (control->stop->load()) return;
  const spa_pod* params[1] = {param};
  int rc = pw_stream_connect(stream.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
  if (rc < 0) throw qz_base::Error("publish PipeWire microphone source", pw::errno_error(rc));
  // Attached before the flag is tested: a stop set earlier is seen by the test, and a later
  // signal() reaches the loop. Detaching comes before `loop` is destroyed, so that a late signal()
  // finds nothing to touch.
  control->quit.attach(loop.get());
  if (!control->stop->load()) pw_main_loop_run(loop.get());
  control->quit.detach();
}

}  // namespace

Source Source::start(std::shared_ptr<std::atomic<bool>> stop) {
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  if (stop->load()) throw qz_base::Error("virtual microphone startup cancelled");
  Source source;
  source.queue_ = std::make_shared<PendingFrames>();
  source.control_ = std::make_shared<Control>();
  source.control_->stop = stop;
  auto control = source.control_;
  auto queue = source.queue_;
  try {
    // Captures the shared pointers and not `source`, which is moved to the caller while the thread
    // runs.
    source.thread_ = qz_base::Thread("qz-virtual-mic", [control, queue] {
      try {
        run_source(control, queue);
      } catch (const std::exception&) {
        control->report(qz_base::to_error(std::current_exception())->chain(": "));
      }
      // Cleared before the end is marked, so whoever wakes from wait_until_ended() already sees
      // alive() as false.
      control->alive.store(false);
      control->start.mark_ended();
    });
  } catch (...) {
    qz_base::rethrow_with_context("start PipeWire virtual microphone");
  }

  auto [reported, failure] = control->start.wait(std::chrono::seconds(3));
  if (reported && !failure) return source;
  if (reported) {
    control->quit.signal();
    try {
      source.thread_.join();
    } catch (...) {
    }
    throw qz_base::Error(fmt::format("PipeWire virtual microphone: {}", *failure));
  }
  // No report arrived, so the thread may still be blocked inside a PipeWire call; a reaper joins
  // it to spare the caller that wait. This also sets a flag the caller passed in, and start()
  // refuses a flag that is already set.
  stop->store(true);
  control->quit.signal();
  try {
    qz_base::Thread reaper("qz-virtual-mic-reap", [t = std::move(source.thread_)]() mutable {
      try {
        t.join();
      } catch (...) {
      }
    });
    reaper.detach();
  } catch (...) {
    // Without a reaper the microphone thread is left to end by itself.
    if (source.thread_.joinable()) source.thread_.detach();
  }
  throw qz_base::Error("PipeWire virtual microphone startup timed out");
}

bool Source::push(std::span<const std::int16_t> samples) {
  // Tested before the sample count, so a microphone that has gone gives false even for a frame of
  // the wrong size.
  if (!control_ || !control_->alive.load()) return false;
  if (samples.size() != kFrameSamples) {
    qz_base::fail("virtual microphone frame of {} samples (want {})", samples.size(), kFrameSamples);
  }
  Frame f;
  std::copy(samples.begin(), samples.end(), f.samples.begin());
  f.pushed_at = std::chrono::steady_clock::now();
  queue_->push(f);
  return true;
}

bool Source::alive() const { return control_ && control_->alive.load(); }

bool Source::wait_until_ended(std::chrono::nanoseconds timeout) const {
  if (!control_) return true;
  return control_->start.wait_ended(timeout);
}

void Source::close() {
  if (control_) {
    // The flag goes first so that a thread still starting up sees it before entering the loop. A
    // moved-from Source has neither control nor thread, and nothing happens.
    control_->stop->store(true);
    control_->quit.signal();
  }
  if (thread_.joinable()) {
    try {
      thread_.join();
    } catch (...) {
    }
  }
}

Source& Source::operator=(Source&& other) noexcept {
  if (this != &other) {
    // The old microphone is stopped and joined before its members are replaced.
    close();
    queue_ = std::move(other.queue_);
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Source::~Source() { close(); }

}  // namespace qz_stream::mic_source_linux
