// State the session driver shares with the window side and the audio player, versioned so that
// reports and clean-ups of an earlier connection have no effect; and the small guards that end a
// connection's capture-epoch record, input and connection in a fixed order.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "client/session/recovery.hpp"
#include "net/quic/endpoint.hpp"
#include "proto/control.hpp"
#include "client/audio/output.hpp"
#include "client/session/capture_epoch.hpp"
#include "client/input/dispatch.hpp"

namespace qz_client::linux {

struct HostKeySlot {
  std::mutex mutex;
  std::optional<std::string> key;
  std::uint64_t owner = 0;
};

class SessionControlsLease;

// Every member is shared; leases hold clones.
struct SessionControls {
  std::shared_ptr<std::atomic<bool>> audio_enabled;
  std::shared_ptr<std::pair<std::mutex, qz_stream::audio_out::OutputState>> audio_status_cell;
  std::shared_ptr<std::atomic<bool>> clipboard_enabled;
  std::shared_ptr<std::atomic<std::uint64_t>> stamp;
  std::shared_ptr<std::atomic<std::uint64_t>> sessions_begun;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::shared_ptr<HostKeySlot> quality_key;
  std::shared_ptr<HostKeySlot> video_format_key;

  SessionControls(bool audio, bool clipboard);

  // A new controls generation; the keys are dropped for a support viewer.
  SessionControlsLease begin(std::uint64_t owner, std::optional<std::string> quality_key,
                             std::optional<std::string> video_format_key, bool support_viewer = false) const;
  // From the audio player started under `gen`: applied only while `gen` is current.
  void audio_status(std::uint64_t gen, const qz_stream::audio_out::Status& status) const;
  qz_stream::audio_out::OutputState audio_state() const;
};

class SessionControlsLease {
 public:
  SessionControlsLease(SessionControls controls, std::uint64_t generation, std::uint64_t owner)
      : controls_(std::move(controls)), generation_(generation), owner_(owner) {}
  SessionControlsLease(SessionControlsLease&& other) noexcept
      : controls_(other.controls_), generation_(other.generation_), owner_(other.owner_), live_(std::exchange(other.live_, false)) {}
  SessionControlsLease(const SessionControlsLease&) = delete;
  SessionControlsLease& operator=(const SessionControlsLease&) = delete;
  SessionControlsLease& operator=(SessionControlsLease&&) = delete;
  // Ends the controls generation if it is still the newest.
  ~SessionControlsLease();
  std::uint64_t generation() const { return generation_; }
  const SessionControls& controls() const { return controls_; }

 private:
  SessionControls controls_;
  std::uint64_t generation_;
  std::uint64_t owner_;
  bool live_ = true;
};

// The connection the window thread closes at shutdown.
struct ConnectionSlot {
  std::mutex mutex;
  std::optional<qz_net::quic::Connection> connection;
  std::atomic<bool> window_closed{false};
  // True once the window has closed: what the network side's long waits (a lookup, a dial, a
  // pause before one) watch, so that a close ends them then rather than when they run out.
  qz_base::WatchSender<bool> closed = qz_base::watch_channel<bool>(false).first;
};

// The window has closed: the flag is set and the network side's waits on it wake. Called with
// the slot's lock held, so that no connection is registered after the close.
void mark_window_closed_locked(ConnectionSlot& slot);

// Completes once the window has closed (at once when it already has). Cancellable.
boost::asio::awaitable<void> until_window_closed(std::shared_ptr<ConnectionSlot> slot);

// Registers `conn` for the window thread; false (and the connection closed with "viewer window
// closed") once the window has closed.
bool register_viewer_connection(ConnectionSlot& slot, const qz_net::quic::Connection& conn);

// Ends generation `generation` before the session dials again: revokes its capture-epoch record,
// takes the record's connection out and closes it with 0 "viewer desktop recovery", suspends its
// input, then runs `aborts` (the capture tasks of that connection) in order.
void revoke_session_before_reconnect(std::uint64_t generation, const SharedCaptureEpoch& epoch,
                                     qz_stream::input_dispatch::InputDispatcher& input,
                                     const std::vector<std::function<void()>>& aborts);

// What a failed control write of the media phase leads to.
enum class MediaRetry { GiveUp, Retry };

// A control write of generation `generation` failed with `error`. A desktop handed over (once
// `recoverable_source`: a Team session that has shown a picture) or not back yet inside a running
// recovery window revokes the session and retries: at once when this error started the window,
// else after the smaller of what the window leaves and 2 s. Anything else gives up (the caller
// goes on with its error); a window that has run out throws its expiry.
boost::asio::awaitable<MediaRetry> retry_desktop_media_error(std::uint64_t generation, const qz_base::Error& error,
                                                             qz_client::recovery::DesktopRecovery& recovery,
                                                             bool recoverable_source, SharedCaptureEpoch epoch,
                                                             std::shared_ptr<qz_stream::input_dispatch::InputDispatcher> input,
                                                             std::vector<std::function<void()>> aborts,
                                                             qz_base::Clock& clock);

// Appends a resynchronisation request unless the last one was made at most 30 frames earlier.
void request_resync(std::vector<qz_proto::control::ControlMsg>& items, std::optional<std::uint64_t>& last,
                    std::uint64_t frame);

// Ends a connection's capture when the media phase leaves its scope: revokes the record of its
// generation, suspends input and closes the record's connection with "viewer session ended".
class CaptureSessionGuard {
 public:
  CaptureSessionGuard(SharedCaptureEpoch epoch, std::shared_ptr<qz_stream::input_dispatch::InputDispatcher> input,
                      std::uint64_t generation)
      : epoch_(std::move(epoch)), input_(std::move(input)), generation_(generation) {}
  CaptureSessionGuard(const CaptureSessionGuard&) = delete;
  CaptureSessionGuard& operator=(const CaptureSessionGuard&) = delete;
  ~CaptureSessionGuard();

 private:
  SharedCaptureEpoch epoch_;
  std::shared_ptr<qz_stream::input_dispatch::InputDispatcher> input_;
  std::uint64_t generation_;
};

// Ends a connection's decoding: revokes the record, closes the record's connection and its own
// with "viewer decoder teardown", suspends input and aborts the tasks it was given.
class DecodeTeardownGuard {
 public:
  using Abort = std::function<void()>;
  DecodeTeardownGuard(SharedCaptureEpoch epoch, std::shared_ptr<qz_stream::input_dispatch::InputDispatcher> input,
                      qz_net::quic::Connection connection, std::uint64_t generation, std::vector<Abort> tasks)
      : epoch_(std::move(epoch)), input_(std::move(input)), connection_(std::move(connection)),
        generation_(generation), tasks_(std::move(tasks)) {}
  DecodeTeardownGuard(const DecodeTeardownGuard&) = delete;
  DecodeTeardownGuard& operator=(const DecodeTeardownGuard&) = delete;
  ~DecodeTeardownGuard();

  // The connection outlives this decoding (a relayed one kept open until its promoted successor
  // is set up): it is taken out of the record and not closed here.
  void keep_connection();

 private:
  SharedCaptureEpoch epoch_;
  std::shared_ptr<qz_stream::input_dispatch::InputDispatcher> input_;
  qz_net::quic::Connection connection_;
  std::uint64_t generation_;
  std::vector<Abort> tasks_;
};

}  // namespace qz_client::linux
