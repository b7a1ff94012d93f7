// Screen capture of Wayland desktops: the desktop portal's ScreenCast session hands over a
// PipeWire remote and a node, and the thread "qz-capture-pw" repacks every buffer of that node
// into tightly packed BGRA frames of even size.
//
// Restore tokens let a later start skip the consent dialog: they are grants to capture the
// screen, so they are kept as private files (0600 in a 0700 directory, written under a temporary
// name and renamed).
//
// When a format change alters the picture size while the capture runs, `sizes` reports the new
// frame size from then on and every frame carries its own size, so a reader that compares them
// (as the encode loop does) learns of the change instead of reading frames of one size as
// another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread.hpp"
#include "host/capture/source.hpp"
#include "host/capture/frame.hpp"

namespace sdbus {
class IConnection;
}

namespace qz_stream::capture_pipewire {

using qz_stream::capture_x11::CapturedFrame;
using qz_stream::capture_x11::PixelBuffer;

// An open portal session; closing it ends the cast. Copies share the session.
class PortalSession {
 public:
  PortalSession() = default;
  PortalSession(std::shared_ptr<sdbus::IConnection> connection, std::string handle);
  const std::string& handle() const { return handle_; }
  bool open() const { return connection_ != nullptr; }
  // `Close` on the session object, waiting at most `limit`; throws the portal's error.
  void close(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<sdbus::IConnection> connection_;
  std::string handle_;
};

// An owned file descriptor.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

struct PortalStream {
  PortalSession session;
  OwnedFd remote;  // the PipeWire remote of OpenPipeWireRemote
  std::uint32_t node_id = 0;
  std::uint32_t width = 0;  // the stream size as the portal gave it (negative values as 0)
  std::uint32_t height = 0;
};

// Where the restore token of this kind of capture lives: "screencast.token" or
// "screencast-virtual.token" in the host session directory; none without one.
std::optional<std::filesystem::path> token_path(bool virtual_capture);

// The trimmed text of a token file; none when it is missing, unreadable, not text or blank.
std::optional<std::string> read_token(const std::filesystem::path& path);
// Writes the token as the whole content of a private file (0600) in a private directory (0700),
// through a temporary file and a rename. Throws the system error.
void write_token(const std::filesystem::path& path, const std::string& token);

// The exchange with the desktop portal (blocking; runs on the capture thread). `abandoned` is
// polled while waiting for the portal's answers: once set the session is closed and the
// exchange fails. Errors carry the contexts of the exchange's steps.
PortalStream portal_setup(bool virtual_capture, bool show_cursor, const std::atomic<bool>* abandoned = nullptr);

// One mapped buffer of the stream as the process handler sees it.
struct BufferView {
  const std::uint8_t* data = nullptr;  // null when the memory is not mapped
  std::size_t mapped_len = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;  // the chunk size
  std::int32_t stride = 0;
};

// The buffer cut to even width and height, rows packed; none when there is no format yet, the
// memory is not mapped, the chunk is empty or the rows reach past the mapped memory.
std::optional<PixelBuffer> repack(const BufferView& buffer, std::uint32_t width, std::uint32_t height);

class ScreenCapture final : public qz_host::linux::capture::Capture {
 public:
  static std::unique_ptr<ScreenCapture> start_with_cursor(std::uint32_t fps, std::size_t queue_depth, bool show_cursor);
  static std::unique_ptr<ScreenCapture> start_virtual(std::uint32_t fps, std::size_t queue_depth, bool show_cursor);
  static std::unique_ptr<ScreenCapture> start_with_source(std::uint32_t fps, std::size_t queue_depth, bool show_cursor,
                                                          bool virtual_capture);

  ~ScreenCapture() override;
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  std::optional<CapturedFrame> next_frame(std::chrono::nanoseconds timeout) override;
  void capture_once() override {}
  std::optional<CapturedFrame> last_frame() const override;
  std::uint64_t dropped_frames() const override;
  qz_host::linux::capture::Sizes sizes() const override;

  // Quits the loop, closes the portal session and joins the thread; harmless when repeated.
  void stop();

  // Frames published so far, and a wait for a count (tests).
  bool wait_for_published(std::uint64_t at_least, std::chrono::nanoseconds timeout) const;

  struct Shared;

 private:
  ScreenCapture() = default;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<capture_x11::FrameQueue> queue_;
  qz_base::Thread thread_;
};

}  // namespace qz_stream::capture_pipewire
