/*
 * Publishes a painted video stream through PipeWire from a thread loop of its own. The constructor
 * connects the stream with a single offered format; once a consumer agrees on it, on_param_changed
 * states the buffer layout and on_process paints buffer after buffer. on_state stores the node id
 * that node_id waits for. Calls from the test's thread into the running loop's objects need the
 * loop lock, while the node id has a separate mutex and condition variable.
 */
#include "tests/fakes/video_producer.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace qz_test {

// The loop thread reads the size, pad and pattern while painting, so a change to them needs the
// loop lock; mutex covers just node.
struct VideoProducer::Impl {
  std::uint32_t width, height, pad;
  std::function<std::uint32_t(int, int, std::uint64_t)> pattern;
  std::uint64_t frame = 0;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::mutex mutex;
  std::condition_variable cv;
  std::uint32_t node = SPA_ID_INVALID;

  // Offers fixed values rather than ranges, so a consumer cannot negotiate another size. The
  // returned pod lies in the builder's buffer, which must outlive its use.
  const spa_pod* format(spa_pod_builder* b) const {
    spa_rectangle size{width, height};
    spa_fraction rate{30, 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
  }

  static void on_state(void* user, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Impl*>(user);
    // The node id is known from the paused state on, so a waiting test need not have frames
    // flowing yet.
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
      std::lock_guard lock(self->mutex);
      self->node = pw_stream_get_node_id(self->stream);
      self->cv.notify_all();
    }
  }

  static void on_param_changed(void* user, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(user);
    // A null param means the format was cleared, which leaves no layout to compute.
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    // Computed from the negotiated size: 640x480 with a pad of 32 gives a stride of 2592 bytes and
    // buffers of 1,244,160 bytes.
    const std::uint32_t stride = info.size.width * 4 + self->pad;
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(stride * info.size.height)),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(stride)),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
    // The data type is a bit mask of accepted kinds, hence the shift; here it allows memfd memory
    // alone. Four buffers are preferred, with two to eight accepted.
    pw_stream_update_params(self->stream, params, 1);
  }

  static void on_process(void* user) {
    auto* self = static_cast<Impl*>(user);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    const std::uint32_t stride = self->width * 4 + self->pad;
    // Around a resize, a buffer allocated for a smaller picture can still come up. This check
    // keeps the painting inside it, and a skipped buffer does not advance the frame number.
    if (d.data != nullptr && d.maxsize >= stride * self->height) {
      auto* px = static_cast<std::uint8_t*>(d.data);
      for (std::uint32_t y = 0; y < self->height; ++y) {
        for (std::uint32_t x = 0; x < self->width; ++x) {
          std::uint32_t v = self->pattern(static_cast<int>(x), static_cast<int>(y), self->frame);
          std::uint8_t* p = px + y * stride + x * 4;
          // BGRx stores blue first: 0x00112233 becomes the bytes 33 22 11, then EE in the unused
          // fourth place.
          p[0] = v & 0xFF;
          p[1] = (v >> 8) & 0xFF;
          p[2] = (v >> 16) & 0xFF;
          p[3] = 0xEE;
        }
        std::memset(px + y * stride + self->width * 4, 0x77, self->pad);  // padding the consumer must drop
      }
      d.chunk->offset = 0;
      d.chunk->stride = static_cast<std::int32_t>(stride);
      // The size counts the row padding too, so a consumer has to step by stride and not by width
      // * 4.
      d.chunk->size = stride * self->height;
      ++self->frame;
    }
    // Reached for skipped buffers as well; a dequeued buffer that is not queued back would be lost
    // to the pool.
    pw_stream_queue_buffer(self->stream, b);
  }
};

VideoProducer::VideoProducer(std::uint32_t width, std::uint32_t height, std::uint32_t pad,
                             std::function<std::uint32_t(int, int, std::uint64_t)> pattern)
    : impl_(std::make_unique<Impl>()) {
  impl_->width = width;
  impl_->height = height;
  impl_->pad = pad;
  impl_->pattern = std::move(pattern);
  pw_init(nullptr, nullptr);
  impl_->loop = pw_thread_loop_new("qz-test-video", nullptr);
  impl_->context = pw_context_new(pw_thread_loop_get_loop(impl_->loop), nullptr, 0);
  pw_thread_loop_start(impl_->loop);
  // The loop thread is already running, so the core and stream must be set up under its lock.
  pw_thread_loop_lock(impl_->loop);
  impl_->core = pw_context_connect(impl_->context, nullptr, 0);
  if (impl_->core == nullptr) {
    pw_thread_loop_unlock(impl_->loop);
    throw std::runtime_error("video producer cannot connect to PipeWire");
  }
  impl_->stream = pw_stream_new(impl_->core, "qz-test-screen",
                                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                  PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_NODE_NAME, "qz-test-screen", nullptr));
  // Static because the listener keeps a pointer to this table instead of copying it.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Impl::on_state;
    e.param_changed = &Impl::on_param_changed;
    e.process = &Impl::on_process;
    return e;
  }();
  // Added before connecting, so that the first state change is not missed.
  pw_stream_add_listener(impl_->stream, &impl_->listener, &events, impl_.get());
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {impl_->format(&b)};
  // Mapping the buffers is what gives on_process a data pointer to write to. No target or
  // autoconnect is requested, so linking is left to the consumer, by node id.
  pw_stream_connect(impl_->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
  pw_thread_loop_unlock(impl_->loop);
}

// Stopping joins the loop thread first, so the teardown below needs no lock and no callback can
// meet a destroyed object; the rest goes in reverse order of creation.
VideoProducer::~VideoProducer() {
  pw_thread_loop_stop(impl_->loop);
  if (impl_->stream != nullptr) pw_stream_destroy(impl_->stream);
  if (impl_->core != nullptr) pw_core_disconnect(impl_->core);
  pw_context_destroy(impl_->context);
  pw_thread_loop_destroy(impl_->loop);
}

// Throws after ten seconds, so a stream that never becomes ready fails the test instead of
// blocking it.
std::uint32_t VideoProducer::node_id() {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->node != SPA_ID_INVALID; })) {
    throw std::runtime_error("the test video stream never became ready");
  }
  return impl_->node;
}

// Both dimensions change under the loop lock, so on_process cannot see a new width with an old
// height. The updated format offer then leads back to on_param_changed, which recomputes the
// buffers.
void VideoProducer::resize(std::uint32_t width, std::uint32_t height) {
  pw_thread_loop_lock(impl_->loop);
  impl_->width = width;
  impl_->height = height;
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {impl_->format(&b)};
  pw_stream_update_params(impl_->stream, params, 1);
  pw_thread_loop_unlock(impl_->loop);
}

}  // namespace qz_test
