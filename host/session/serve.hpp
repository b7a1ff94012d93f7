// Serving one viewer session of the interactive host: the first stream and its tag, admission,
// the per-stream tasks (control reader and output pump, input, clipboard, microphone, files and
// session tools), the viewer's media sender and the encode thread, and the statistics the host
// reports once a second.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "net/quic/endpoint.hpp"
#include "net/reach.hpp"
#include "proto/control.hpp"
#include "host/encode/loop.hpp"
#include "host/encode/managed_format.hpp"
#include "host/session/displays.hpp"
#include "stream/managed/policy.hpp"
#include "host/session/approval.hpp"
#include "host/session/guards.hpp"
#include "host/session/options.hpp"
#include "host/session/replace.hpp"
#include "host/session/waiting.hpp"
#include "host/send/pipeline.hpp"
#include "host/send/quic.hpp"

namespace qz_host::linux {

// Stream tags: the first byte a viewer writes on every stream it opens.
inline constexpr std::uint8_t kTagControl = 1;
inline constexpr std::uint8_t kTagInput = 2;
inline constexpr std::uint8_t kTagClipboard = 3;
inline constexpr std::uint8_t kTagIndependentRecovery = 5;
inline constexpr std::uint8_t kTagMicrophone = 8;
inline constexpr std::uint8_t kTagNotMedia = 9;
inline constexpr std::uint8_t kTagFiles = 10;
inline constexpr std::uint8_t kTagTools = 11;

// The host's console: progress lines to standard output, refusals and failures to standard
// error, one line each, flushed at once (the launcher and the tests read them as they come).
void out_line(const std::string& line);
void err_line(const std::string& line);
// A failure the program cannot go on from (a session thread that cannot start, an encode thread
// that ended by an exception the loop does not know): prints `what` on standard error and stops
// the process.
[[noreturn]] void fatal_line(const std::string& what);

// Completes the handshake of a connection the host does not serve and closes it with `code`
// and `reason`; `report` prints "viewer {} refused: {}" (address, reason) once the handshake is
// done. A failed handshake is dropped silently.
boost::asio::awaitable<void> refuse_viewer(qz_net::quic::Connection connection, std::uint64_t code,
                                           std::string reason, bool report);

// Whether a viewer gets the session's shared folder: only a live Team owner with control, with
// input, outside support mode, and only when the host shares a folder.
struct FileLease {
  std::string permission;
  std::optional<bool> team_owner;
};
bool file_access(bool has_root, bool support_mode, bool input, const std::optional<FileLease>& lease);

// The encode loop's view of a viewer connection.
class QuicViewerConnection final : public ViewerConnection {
 public:
  explicit QuicViewerConnection(qz_net::quic::Connection connection) : connection_(std::move(connection)) {}
  std::optional<std::string> close_reason() override;
  void close(std::uint32_t code, std::string reason) override { connection_.close(code, reason); }
  const qz_net::quic::Connection& connection() const { return connection_; }

 private:
  qz_net::quic::Connection connection_;
};

// Applies one decoded control batch to the viewer's records, in item order. `say` receives the
// progress lines (the viewer's display name, once).
void apply_control(Feedback& feedback, qz_stream::viewer_send::Feedback& send_feedback,
                   const std::vector<qz_proto::control::ControlMsg>& items,
                   const std::function<void(const std::string&)>& say);

// Writes the host records of one control stream: the geometry and identity first, then every
// geometry change and link-statistics report (48 bytes when the viewer's feature flags have the
// bit of value 4, else 36). Ends silently on a failed write or when the session drops its
// senders.
boost::asio::awaitable<void> pump_control_out(qz_net::quic::SendStream send, qz_proto::control::HostGeometry geometry,
                                              std::string machine_model,
                                              qz_base::BroadcastReceiver<qz_proto::control::HostGeometry> geometries,
                                              qz_base::BroadcastReceiver<qz_proto::control::HostLinkStats> stats,
                                              std::shared_ptr<Feedback> feedback);

// The trimmed DMI product name, or empty text.
std::string machine_model();

// Milliseconds since the first call (the process start clock).
std::uint64_t now_ms();

// What a session gets from the listener and hands back.
struct SessionSettings : StreamSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t logical_width = 0;
  std::uint32_t logical_height = 0;
  // The real desktop is shared: viewers without a lease or support proof need the local
  // approval gate.
  bool real_desktop = false;
  // A desktop is captured (the synthetic picture is not one): only then does a viewer's input,
  // whiteboard or shared folder reach anything. Team and support sessions share the desktop
  // without the approval gate, so this is not `real_desktop`.
  bool desktop_captured = false;
  bool kick_on_owner_disconnect = false;
  // A support session: every further connection is closed with 3 "support session already active".
  bool support_role = false;
  std::string host_name;
  // The desktop's displays, the one shown and the paused captures of the others.
  SessionDisplays displays;
  // The local approval gate of a capturing host.
  std::shared_ptr<qz_stream::host_approval::Gate> gate;
  // Where viewers wait for the gate's answer, beside admission (present with the gate).
  std::shared_ptr<WaitingRoom> room;
  // A Team host: every viewer is admitted through its session grant (the policy carries the
  // local approval gate when the host asks its local user).
  qz_stream::managed_session::PolicyRef managed;
  // With --kick-on-owner-disconnect: the Team owners among the participants.
  std::shared_ptr<qz_stream::owner_disconnect::OwnerDisconnect> owners;
  std::uint32_t idle_kick_minutes = 0;
  // The host's shared folder; a viewer reaches it only when it is granted file access.
  std::shared_ptr<const qz_stream::file_transfer_fs::FileRoot> file_root;
  // Input injection: the trace switches and the captured area of the root window (x, y, width,
  // height in root pixels; the picture's size at the origin when no display was picked).
  bool log_keys = false;
  bool log_input = false;
  bool bake_cursor = false;
  std::optional<std::array<double, 4>> input_display;
  // The session service's hand-off check: true once the desktop is to change hands (the viewers
  // are closed with 75 and further ones refused). None in every other role.
  std::function<bool()> handoff;
};

// At most this many open viewers share a session.
inline constexpr std::size_t kMaxViewers = 20;

// One report period of the session's sending, as the statistics line and the link-statistics
// record report it. The period counters cover the period; recoveries, key-frame repairs and
// back-offs are running totals.
struct IntervalStats {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t encode_ns = 0;  // summed over the period's turns
  std::uint64_t age_ns = 0;     // ages of the frames received from a live capture
  std::uint64_t age_count = 0;
  std::uint64_t recoveries = 0;  // repairs from a long-term reference
  std::uint64_t idrs = 0;        // repairs with a key frame
  std::uint64_t backoffs = 0;    // the viewers' bandwidth back-offs
  std::chrono::nanoseconds span{0};
  std::uint64_t static_turns = 0;  // capture waits that timed out
  std::uint64_t forced = 0;        // single captures asked for after them
  std::uint64_t ltr_repairs = 0;   // running total
  std::uint64_t rung_changes = 0;  // the scaling ladder's steps, running total
  std::uint32_t parity = 0;        // the largest parity percentage of the viewers
  std::uint64_t send_failed = 0;   // refused offers and failed sends of the period
  std::size_t viewers = 0;
  std::uint32_t width = 0, height = 0;  // the encoded size
  encoder::StillReport still;
};
// A bitrate figure of the encode loop in whole bits per second, clamped to 0 … u64.
std::uint64_t bits_per_second(double bps);
// The link-statistics record of a period; a still frame on screen reads as codec and chroma 3.
qz_proto::control::HostLinkStats link_stats_record(const IntervalStats& interval, std::uint64_t target_bps,
                                                   std::optional<codec::SessionFormat> format);
// The period's line for the host's log.
std::string report_line(const IntervalStats& interval, std::uint64_t target_bps);
// "     in->enc: p50 … ms | p95 … ms | n …" over the period's input-to-encode samples; none without any.
std::optional<std::string> input_latency_line(std::vector<std::uint64_t> samples);

// A connection admitted before its session started: a further connection that arrived after the
// encoder stopped, which the ended session hands to the next to serve first, or a viewer given a
// virtual monitor of its own.
struct PreparedViewer {
  qz_net::quic::Connection connection;
  qz_net::quic::BiStream first;
  std::uint8_t tag = 0;
};

struct SessionOutcome {
  capture::Source source;
  std::optional<std::size_t> display;  // the display shown when the session ended
  std::optional<PreparedViewer> prepared;
  bool served = false;  // a viewer's first stream was accepted and its session started
};

// Accepts the first stream and reads its tag, admitting the viewer as a session would; closes
// the connection with the reasons of virtual-monitor admission ("no streams", "missing media
// stream tag") and gives none when the viewer is not to be served.
boost::asio::awaitable<std::optional<PreparedViewer>> prepare_viewer(qz_net::quic::Connection connection,
                                                                     const SessionSettings& settings,
                                                                     qz_base::Clock* clock = nullptr);

// A viewer the local user approved while it waited beside admission: its first stream's tag,
// read as a session reads it; none when it does not come in 2 s or asks for what this host does
// not serve (the connection is closed).
boost::asio::awaitable<std::optional<PreparedViewer>> prepare_approved_viewer(qz_stream::replace::Replacement viewer,
                                                                              qz_base::Clock* clock = nullptr);

// The video format for a further Team viewer `r` whose feedback is `r_feedback`: its decoder
// list within 500 ms, the format every viewer of `viewers` and `r` can take among what `state`
// says the encoders produce, and, when that is not the current one, a switch asked of the
// encoder and awaited for 3 s. False: `r` was refused and closed with code 2 and the reason
// ("viewer capabilities not received", "no common video format for managed viewers", "encoder
// format switch busy", "encoder format switch failed").
boost::asio::awaitable<bool> team_video_format(const qz_net::quic::Connection& r, std::shared_ptr<Feedback> r_feedback,
                                               ViewerList& viewers, managed_format::ManagedFormat& state,
                                               const SessionSettings& settings, qz_base::Clock& clock);

// The hooks a test or a benchmark uses to see the session from inside.
struct SessionHooks {
  // Each frame offered to the viewers: frame id, key frame, capture instant and the instant the
  // last datagram went out are not known here; the encode thread reports the instant the access
  // unit was handed over.
  std::function<void(const IntervalStats&)> on_interval;
  qz_base::Clock* clock = nullptr;
};

// Serves one handshaken connection, and the further ones that join it, until no viewer is left.
// With `prepared` the connection was admitted by the previous session and its first stream and
// tag are known. Never throws: refusals close the connection and hand the source back.
boost::asio::awaitable<SessionOutcome> serve_session(qz_net::quic::Connection connection, capture::Source source,
                                                     SessionSettings settings, qz_net::reach::HostEndpoints endpoints,
                                                     SessionHooks hooks,
                                                     std::optional<PreparedViewer> prepared = std::nullopt);
// The same for a viewer admitted already (a virtual-display viewer, whose monitor was made for it).
boost::asio::awaitable<SessionOutcome> serve_prepared(PreparedViewer viewer, capture::Source source,
                                                      SessionSettings settings, qz_net::reach::HostEndpoints endpoints,
                                                      SessionHooks hooks);

}  // namespace qz_host::linux
