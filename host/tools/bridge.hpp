// Session tools of the persistent host: the desktop belongs to a desktop-session worker, so a
// Team owner's request travels from the viewer's stream through the viewer's LinuxToolBridge to
// the session task that owns the worker, on to the worker as a tool command, and back as a tool
// reply that completes the waiting request.
//
// The session task and the worker (their tool-call handling, the worker frames that carry
// ToolCommand and ToolReply) come with the desktop-session worker and capture-group work; this
// file holds the records they exchange, the bridge, the completion of a pending request and the
// whiteboard timing lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "host/worker/frame.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_stream::linux_session_tools {

// The capture group's participant key: one type wherever a participant is named.
using windows_media_ipc::ParticipantKey;
using session_tools::Reply;
using session_tools::Request;

inline constexpr const char* kNeedsOwner = "session tools require an authenticated owner participant";
inline constexpr const char* kNeedsParticipant = "session tool requires an exact participant";
inline constexpr const char* kAuthorityRevoked = "session tool authority revoked";
inline constexpr const char* kNoColourSwitch =
    "이 Linux 보호 호스트는 색상 형식 전환을 지원하지 않습니다. HEVC 4:2:2 10-bit 인코더는 구현되지 않았으며 현재 전송을 유지합니다";
inline constexpr const char* kUnsupported = "unsupported Linux session tool";
inline constexpr const char* kWorkerBusy = "session tool worker busy";
inline constexpr const char* kWorkerTimedOut =
    "session tool worker timed out; action may already have executed. Check the remote computer before repeating it";
inline constexpr const char* kWorkerEnded = "session tool worker ended";
inline constexpr const char* kScopeRevoked = "session tool scope revoked";
inline constexpr const char* kUnavailableOrStale = "session tool unavailable or stale";
inline constexpr const char* kDispatchExpired = "session tool dispatch expired";
inline constexpr std::chrono::seconds kBridgeWait{10};
inline constexpr std::uint64_t kFreshnessMs = 250;

// Whether the requesting participant may still use session tools; callable from any thread.
using ScopeCheck = std::shared_ptr<const std::function<bool()>>;

// A reply, or the error that stands for one.
using Outcome = std::variant<Reply, qz_base::Error>;

// Bridge to session task.
struct ToolCall {
  Request request;
  qz_base::OneshotSender<Outcome> reply;
  ScopeCheck scope;
  ParticipantKey participant;
};

// Session task to worker.
struct ToolCommand {
  std::uint64_t id = 0;
  ParticipantKey participant;
  std::uint64_t epoch = 0;
  std::uint64_t deadline_ms = 0;  // on the boot clock
  Request request;
};

// Worker to session task.
struct ToolReply {
  Reply result;
  std::uint64_t id = 0;
  ParticipantKey participant;
  std::uint64_t epoch = 0;
};

// The request a session task waits on while its worker executes it (at most one per task).
struct Pending {
  Request request;
  ScopeCheck scope;
  ParticipantKey participant;
  qz_base::OneshotSender<Outcome> reply;
  std::optional<qz_base::Instant> start;  // kept for "whiteboard_v2" only
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;

  // Delivers the worker's reply to the waiting request, or "session tool scope revoked" when it
  // does not belong or the scope ended; an inspect's snapshot gains the protected host's
  // video-format fact and "participants" (once).
  void complete(ToolReply reply, const qz_base::Clock& clock);
};

// Whether file transfer is available to this viewer now; callable from any thread.
using FileTransferAccess = std::function<bool()>;
// Per request: the viewer's access check, or none.
using FileTransferProvider = std::function<std::optional<FileTransferAccess>()>;

struct LinuxToolBridge {
  qz_base::Sender<ToolCall> queue;
  std::optional<ParticipantKey> participant;
  ScopeCheck scope;
  std::optional<FileTransferProvider> file_transfer;

  // The reply to one request read from a viewer's stream; failures are thrown. `bridge` is
  // null when the connection has none.
  static boost::asio::awaitable<Reply> request(const LinuxToolBridge* bridge, Request request,
                                               qz_base::Clock& clock = qz_base::default_clock());
};

// The boot clock in whole milliseconds.
std::uint64_t boot_ms(const qz_base::Clock& clock);

// ---- whiteboard timing lines -------------------------------------------------------------------

// At most 128 lines per sink, each "Quenzel whiteboard timing {stage}", only while switched on.
class WhiteboardDiagnostics {
 public:
  using Out = std::function<void(const std::string&)>;
  WhiteboardDiagnostics(bool on, Out out);
  // True when the line was printed.
  bool line(std::string_view stage);

  // On only for exactly "1".
  static bool switched_on(const char* value);
  // The process's sink: QZ_WHITEBOARD_DIAGNOSTICS read once, lines to standard error.
  static WhiteboardDiagnostics& process();

 private:
  bool on_;
  Out out_;
  std::atomic<std::uint32_t> printed_{0};
};

inline constexpr std::uint32_t kMaxTimingLines = 128;

// The process's timing line for one stage.
void whiteboard_diagnostic(std::string_view stage);

// While one lives, the process's timing lines go to `sink` instead of the switch and standard
// error (a test reads them so). One at a time.
class WhiteboardDiagnosticsOverride {
 public:
  explicit WhiteboardDiagnosticsOverride(WhiteboardDiagnostics& sink);
  ~WhiteboardDiagnosticsOverride();
  WhiteboardDiagnosticsOverride(const WhiteboardDiagnosticsOverride&) = delete;
  WhiteboardDiagnosticsOverride& operator=(const WhiteboardDiagnosticsOverride&) = delete;
};

}  // namespace qz_stream::linux_session_tools
