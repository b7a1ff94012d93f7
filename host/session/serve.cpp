#include "host/managed/actions.hpp"
#include "host/managed/admission.hpp"
#include "host/session/serve.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "net/local_peer.hpp"
#include "proto/cursor.hpp"
#include "host/directory/punch.hpp"
#include "host/files/server.hpp"
#include "host/overlay/handle.hpp"
#include "host/session/foreground_tools.hpp"
#include "host/session/guards.hpp"
#include "host/session/helpers.hpp"
#include "host/session/participants.hpp"
#include "host/session/peer.hpp"
#include "host/session/replace.hpp"
#include "host/session/microphone.hpp"
#include "host/input/clipboard.hpp"
#include "host/input/inject_thread.hpp"
#include "host/input/stream.hpp"
#include "host/session/audio.hpp"
#include "host/support/child.hpp"

namespace qz_host::linux {

namespace asio = boost::asio;
namespace vs = qz_stream::viewer_send;
namespace control = qz_proto::control;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

void out_line(const std::string& line) { qz_base::log::info(line); }

void err_line(const std::string& line) { qz_base::log::warn(line); }

void fatal_line(const std::string& what) {
  qz_base::log::warn(what);
  std::abort();
}

std::uint64_t now_ms() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::string machine_model() {
  std::ifstream in("/sys/class/dmi/id/product_name");
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::string(qz_base::utf8::trim(text));
}

bool file_access(bool has_root, bool support_mode, bool input, const std::optional<FileLease>& lease) {
  return has_root && !support_mode && input && lease && lease->team_owner == true && lease->permission == "control";
}

// -----------------------------------------------------------------------------------------------
// The connection adapters

std::optional<std::string> QuicViewerConnection::close_reason() {
  auto why = connection_.close_reason();
  if (!why) return std::nullopt;
  return std::string(why->what());
}

// -----------------------------------------------------------------------------------------------
// Control stream

namespace {

template <class T>
void push_bounded(std::vector<T>& list, T value, std::size_t max) {
  if (list.size() >= max) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - max + 1));
  list.push_back(std::move(value));
}

void count_loss(Feedback& f) {
  if (f.loss_events != std::numeric_limits<std::uint32_t>::max()) ++f.loss_events;
}

}  // namespace

void apply_control(Feedback& f, vs::Feedback& send, const std::vector<control::ControlMsg>& items,
                   const std::function<void(const std::string&)>& say) {
  constexpr std::size_t kMax = Feedback::kMaxReports;
  for (const auto& item : items) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, control::FrameAck>) {
            push_bounded(f.acks, m.frame, kMax);
            send.push_ack(m.frame);
          } else if constexpr (std::is_same_v<M, control::FrameReport>) {
            push_bounded(f.frame_reports, Feedback::FrameReportEntry{m.frame, m.received, m.total}, kMax);
            send.push_loss(vs::LossReport{m.frame, m.received, m.total});
            if (!m.completed) {
              push_bounded(f.losses, m.frame, kMax);
              count_loss(f);
            }
          } else if constexpr (std::is_same_v<M, control::RecoveryRequest>) {
            push_bounded(f.losses, m.frame, kMax);
            count_loss(f);
            send.add_recovery_request();
          } else if constexpr (std::is_same_v<M, control::KeyframeRequest>) {
            count_loss(f);
            f.keyframe_request = true;
          } else if constexpr (std::is_same_v<M, control::Kind7>) {
            push_bounded(f.timings, Feedback::TimingEntry{m.a, m.b, m.c}, kMax);
            send.push_timing(vs::TimingReport{m.a, m.b, m.c});
          } else if constexpr (std::is_same_v<M, control::Kind8>) {
            f.viewport = std::make_pair(m.a, m.b);
          } else if constexpr (std::is_same_v<M, control::DisplayChoice>) {
            f.display_choice = m.index;
          } else if constexpr (std::is_same_v<M, control::VideoFormats>) {
            std::vector<codec::SessionFormat> list;
            for (const auto& [c, ch] : m.formats) {
              auto cc = qz_codec_core::codec_from_code(c);
              auto cr = qz_codec_core::chroma_from_code(ch);
              if (cc && cr) list.push_back(codec::SessionFormat{*cc, *cr});
            }
            f.formats = std::move(list);
          } else if constexpr (std::is_same_v<M, control::Capabilities>) {
            f.capabilities = m.flags;
          } else if constexpr (std::is_same_v<M, control::ViewerName>) {
            if (!f.display_name) {
              say(fmt::format("viewer display name (unverified): {}", m.name));
              f.display_name = m.name;
            }
          } else if constexpr (std::is_same_v<M, control::Kind15>) {
            f.opening_switch = m.flag != 0;
          }
        },
        item);
  }
}

asio::awaitable<void> pump_control_out(qz_net::quic::SendStream send, control::HostGeometry geometry,
                                       std::string model, qz_base::BroadcastReceiver<control::HostGeometry> geometries,
                                       qz_base::BroadcastReceiver<control::HostLinkStats> stats,
                                       std::shared_ptr<Feedback> feedback) {
  try {
    // Each record is named before it is written: a temporary inside a co_await expression can
    // be destroyed twice by this compiler.
    std::vector<std::uint8_t> record = geometry.encode();
    co_await send.write_all(std::span<const std::uint8_t>(record));
    const control::HostIdentity identity{model};
    record = identity.encode();
    co_await send.write_all(std::span<const std::uint8_t>(record));
    for (;;) {
      // Waited on without taking anything, then taken: a geometry change and a statistics
      // report that are both there when the pump looks go out both (a race of two receives
      // would drop the loser's value).
      auto woke = co_await (geometries.readable() || stats.readable());
      (void)woke;
      auto geometry_next = geometries.try_recv();
      if (geometry_next.status == qz_base::RecvStatus::Closed) break;
      if (geometry_next.status == qz_base::RecvStatus::Value) {
        record = geometry_next.value->encode();
        co_await send.write_all(std::span<const std::uint8_t>(record));
      }
      auto stats_next = stats.try_recv();
      if (stats_next.status == qz_base::RecvStatus::Closed) break;
      if (stats_next.status != qz_base::RecvStatus::Value) continue;
      std::uint32_t flags = 0;
      {
        std::lock_guard lock(feedback->mutex);
        flags = feedback->capabilities;
      }
      if (flags & 4u) {
        const auto bytes = stats_next.value->encode();
        record.assign(bytes.begin(), bytes.end());
      } else {
        const auto bytes = stats_next.value->encode_legacy();
        record.assign(bytes.begin(), bytes.end());
      }
      co_await send.write_all(std::span<const std::uint8_t>(record));
    }
  } catch (const std::exception&) {
    // A failed write (the viewer closed the stream or the connection) ends the pump.
  }
}

namespace {

std::uint32_t saturate_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 4294967295u)); }

// Rounded to the nearest whole number and clamped to a u32.
std::uint32_t rounded_u32(double v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(std::llround(v));
}

}  // namespace

std::uint64_t bits_per_second(double bps) {
  if (!(bps > 0)) return 0;
  return bps >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bps);
}

control::HostLinkStats link_stats_record(const IntervalStats& interval, std::uint64_t target_bps,
                                         std::optional<codec::SessionFormat> format) {
  control::HostLinkStats s;
  // The period is about a second; the rate is that of the period's bytes, not scaled to its
  // exact length.
  s.sent_kbps = rounded_u32(static_cast<double>(interval.bytes) * 8.0 / 1000.0);
  s.target_kbps = rounded_u32(static_cast<double>(target_bps) / 1000.0);
  s.encode_us = static_cast<std::uint32_t>(interval.encode_ns / std::max<std::uint64_t>(interval.frames, 1) / 1000);
  s.frame_age_us = static_cast<std::uint32_t>(interval.age_ns / std::max<std::uint64_t>(interval.age_count, 1) / 1000);
  s.rfi_resyncs = saturate_u32(interval.recoveries);
  s.idr_frames = saturate_u32(interval.idrs);
  s.bwe_backoffs = saturate_u32(interval.backoffs);
  s.frames = control::HostLinkStats::frames_field(interval.frames);
  s.slow = control::HostLinkStats::slow_field(s.encode_us, s.frame_age_us);
  if (interval.still.shown) {
    // The BGRA still frame's pair: no compressed stream has it.
    s.codec = 3;
    s.chroma = 3;
  } else if (format) {
    s.codec = qz_codec_core::code(format->codec);
    s.chroma = qz_codec_core::code(format->chroma);
  }
  s.lossless_state = interval.still.state;
  s.lossless_age_ms = interval.still.age_ms;
  s.lossless_bytes = interval.still.bytes;
  return s;
}

std::string report_line(const IntervalStats& iv, std::uint64_t target_bps) {
  const double age_ms = static_cast<double>(iv.age_ns) / static_cast<double>(std::max<std::uint64_t>(iv.age_count, 1)) /
                        1e6;
  const double encode_ms =
      static_cast<double>(iv.encode_ns) / static_cast<double>(std::max<std::uint64_t>(iv.frames, 1)) / 1e6;
  return fmt::format(
      "fps {:3} | static {:3} | {:<9} | {:5.1f} Mbps out | target {:5.1f} | parity {:2}% | age {:.1f} ms | encode "
      "{:.2f} ms | forced {} | resync rfi {} (ltr {}) idr {} | bwe backoffs {} | rung changes {} | send-failed {} | "
      "viewers {}",
      iv.frames, iv.static_turns, fmt::format("{}x{}", iv.width, iv.height), static_cast<double>(iv.bytes) * 8.0 / 1e6,
      static_cast<double>(target_bps) / 1e6, iv.parity, age_ms, encode_ms, iv.forced, iv.recoveries, iv.ltr_repairs,
      iv.idrs, iv.backoffs, iv.rung_changes, iv.send_failed, iv.viewers);
}

std::optional<std::string> input_latency_line(std::vector<std::uint64_t> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const double n1 = static_cast<double>(samples.size() - 1);
  const auto p50 = samples[static_cast<std::size_t>(std::floor(n1 * 0.5))];
  const auto p95 = samples[static_cast<std::size_t>(std::floor(n1 * 0.95))];
  return fmt::format("     in->enc: p50 {} ms | p95 {} ms | n {}", p50, p95, samples.size());
}

// -----------------------------------------------------------------------------------------------
// Session

namespace {

struct Shared {
  std::shared_ptr<Feedback> feedback;
  std::shared_ptr<vs::Feedback> send_feedback;
  qz_base::BroadcastSender<control::HostGeometry> geometry_tx;
  qz_base::BroadcastSender<control::HostLinkStats> stats_tx;
  // The last announced geometry; a change goes through host_session::announce_geometry.
  std::shared_ptr<qz_stream::host_session::GeometryCell> geometry;
  // The session's queue to the input thread; none when input is off, or when this viewer may
  // not give input.
  std::optional<qz_stream::host_input::CommandSender> input_commands;
  // A Team viewer's input streams open through its participant (one per lease), so that a newer
  // stream takes over from an older one and its pads get host slots of their own.
  std::shared_ptr<qz_stream::host_input::ManagedInputParticipant> input_participant;
  // Why this viewer's input streams are refused when it has no queue.
  std::string input_refused = "--no-input";
  bool bake_cursor = false;
  qz_base::Clock* clock = nullptr;
  // This viewer's idle kick; the input path touches it when input arrives.
  qz_stream::idlekick::IdleKick idle_kick;
  // This viewer's session tools: ordinary viewers hold no Team lease, so they are refused.
  std::shared_ptr<tools::ForegroundTools> tools;
  std::shared_ptr<qz_stream::mic::MicHub> mic_hub = qz_stream::mic::MicHub::create();
  // The session's participants (every viewer's tools answer from the one list), and whether its
  // capture can be parked: only then does the whiteboard cover it.
  std::shared_ptr<tools::Participants> participants = std::make_shared<tools::Participants>();
  bool parkable = false;
  // This viewer's rights to the clipboard, the microphone and the desktop's sound.
  bool clipboard = false;
  bool microphone = false;
  bool audio = false;
  // Whether this viewer's control items choose the viewport and the shown display: a further
  // Team viewer watches what the session shows.
  bool view_choices = true;
  // The shared folder when this viewer has file access (else none), and the guard of its
  // file-transfer streams: the viewer's session-tools authority.
  std::shared_ptr<const qz_stream::file_transfer_fs::FileRoot> file_root;
  std::function<bool()> file_guard;
  // A further viewer of the running session, by its remote address (its input lines name it).
  std::optional<std::string> further_viewer;
  // A further Team viewer's input, clipboard, microphone, file and tool streams wait until the
  // session has registered it (its video format agreed): true then; none for every other viewer.
  std::optional<qz_base::WatchReceiver<bool>> registered;
  // Per connection: its clipboard stream, and whether an unknown tag was reported already.
  ClipboardSlot clipboard_slot = qz_host::linux::clipboard_slot();
  std::shared_ptr<std::atomic<bool>> unknown_tag_reported = std::make_shared<std::atomic<bool>>(false);
};

// What one viewer may do, decided once when it is admitted: from the host's switches, the Team
// lease it was admitted with (none on an ordinary host) and the support role. Input is taken
// only where a desktop is shared.
struct ViewerRights {
  bool input = false;
  bool clipboard = false;
  bool microphone = false;
  bool files = false;
  bool audio = false;
  bool team_owner = false;
  std::optional<std::string> session_id;  // the lease's
  qz_stream::host_actions::ViewerAccess access;
  // Why its input streams are refused when it may not give input.
  std::string input_refused;

  // The viewer's role in the participants list.
  std::string role() const { return !input ? "View" : team_owner ? "Owner" : "Control"; }
};

// A further viewer needs input for the microphone as well: it speaks into the desktop of a
// session someone else started.
ViewerRights viewer_rights(const SessionSettings& settings, const qz_net::quic::Connection& connection, bool further) {
  const auto admitted = qz_stream::managed_session::admitted_lease(connection);
  const qz_stream::managed_session::ManagedLease* lease = admitted ? &admitted->lease : nullptr;
  const bool support = settings.support_role;
  ViewerRights r;
  r.input = settings.input && settings.desktop_captured && (!lease || lease->permission == "control");
  r.input_refused = !settings.input             ? "--no-input"
                    : !settings.desktop_captured ? "the synthetic picture is not a desktop"
                                                 : "the Team lease does not grant control";
  r.clipboard = settings.clipboard && !support && (!lease || lease->clipboard);
  r.microphone = settings.allow_microphone && !support && (!further || r.input);
  r.audio = settings.audio && !support;
  std::optional<FileLease> file_lease;
  if (lease) file_lease = FileLease{lease->permission, lease->team_owner};
  r.files = file_access(settings.file_root != nullptr, support, r.input, file_lease);
  r.team_owner = lease && lease->team_owner.value_or(false);
  if (lease) r.session_id = lease->session_id;
  r.access = qz_stream::host_actions::ViewerAccess::from_admission(lease, r.input, r.clipboard, r.files);
  return r;
}

// A Team participant's input lasts as long as its connection: once that closes, whatever its
// streams held is let go and its pads are unplugged.
asio::awaitable<void> close_participant_with(qz_net::quic::Connection connection,
                                             std::shared_ptr<qz_stream::host_input::ManagedInputParticipant> p) {
  try {
    (void)co_await connection.closed();
  } catch (const std::exception&) {
  }
  p->close();
}

// The viewer joins the session's participants list; the ones that left are dropped first.
void join_participants(tools::Participants& participants, const qz_net::quic::Connection& connection,
                       const ViewerRights& rights) {
  std::lock_guard lock(participants.mutex);
  auto& entries = participants.entries;
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const auto& e) { return !e.first(); }),
                entries.end());
  entries.emplace_back([connection] { return !connection.close_reason().has_value(); }, rights.role());
}

// A Team viewer's lease as the session tools check it: the time its view still grants.
class TeamLeaseView final : public tools::LeaseView {
 public:
  explicit TeamLeaseView(qz_stream::managed_session::ManagedLeaseView view) : view_(std::move(view)) {}
  std::chrono::milliseconds remaining() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(view_.live_sample().remaining);
  }

 private:
  qz_stream::managed_session::ManagedLeaseView view_;
};

tools::Authority viewer_authority(const qz_net::quic::Connection& connection, bool input, bool support_mode) {
  std::optional<tools::Lease> lease;
  std::shared_ptr<tools::LeaseView> view;
  if (auto admitted = qz_stream::managed_session::admitted_lease(connection)) {
    lease = tools::Lease{admitted->lease.permission, admitted->lease.team_owner};
    view = std::make_shared<TeamLeaseView>(std::move(admitted->view));
  }
  return tools::session_tools_authority(input, support_mode, std::move(lease), std::move(view),
                                        [connection] { return !connection.close_reason().has_value(); });
}

// The session's video format as this viewer's colour-format answer sees it: nothing until the
// encoder has reported its output.
std::shared_ptr<qz_stream::host_video_format::Control> video_format_control(std::shared_ptr<Feedback> feedback) {
  namespace hvf = qz_stream::host_video_format;
  auto observer = std::make_shared<const hvf::Observer>([feedback]() -> std::optional<hvf::Observation> {
    if (!feedback) return std::nullopt;
    std::lock_guard lock(feedback->mutex);
    if (!feedback->stream_format || !feedback->formats) return std::nullopt;
    // The viewer can take the choice when it decodes plain H.264 4:2:0 and what is sent now.
    const auto& list = *feedback->formats;
    auto offers = [&](const qz_codec_core::SessionFormat& f) { return std::find(list.begin(), list.end(), f) != list.end(); };
    const bool supported = offers(qz_codec_core::SessionFormat{}) && offers(*feedback->stream_format);
    return hvf::Observation{feedback->viewers == 1, supported, static_cast<std::uint8_t>(feedback->stream_format->codec),
                            static_cast<std::uint8_t>(feedback->stream_format->chroma)};
  });
  return std::make_shared<hvf::Control>(std::move(observer), qz_stream::session_tools::VideoFormat::Auto);
}

// `file_root` is the shared folder when this viewer may reach it, else none: the File box and the
// "file_transfer" offer of its tools follow the same grant as its file-transfer streams. The
// File box is named after the viewer's connection, so that the host's control panel finds it
// from the participant it shows for that connection.
std::shared_ptr<tools::ForegroundTools> viewer_tools(const qz_net::quic::Connection& connection,
                                                     tools::Authority authority, std::shared_ptr<Feedback> feedback,
                                                     std::shared_ptr<const qz_stream::whiteboard_x11::AreaSource> bounds,
                                                     std::shared_ptr<const qz_stream::file_transfer_fs::FileRoot> file_root,
                                                     std::shared_ptr<tools::Participants> participants) {
  tools::ToolsSetup setup;
  setup.video_format = video_format_control(std::move(feedback));
  setup.whiteboard_bounds = std::move(bounds);
  setup.file_root = std::move(file_root);
  // The number is the connection's for as long as any handle to it lives, and the File box's
  // authority holds one.
  return std::make_shared<tools::ForegroundTools>(qz_stream::linux_host_wing::ordinary_session_key(connection.token()),
                                                  std::move(authority), std::move(participants), std::move(setup));
}

// Another viewer's records beside the session's: its own feedback, the shared geometry and
// statistics channels. The encoder sends it a key frame first.
std::shared_ptr<Shared> viewer_shared(const Shared& base) {
  auto shared = std::make_shared<Shared>(base);
  shared->feedback = std::make_shared<Feedback>();
  shared->feedback->keyframe_request = true;
  shared->send_feedback = std::make_shared<vs::Feedback>();
  shared->idle_kick = {};
  shared->input_participant.reset();
  shared->tools.reset();
  shared->file_root.reset();
  shared->file_guard = nullptr;
  shared->clipboard_slot = clipboard_slot();
  shared->unknown_tag_reported = std::make_shared<std::atomic<bool>>(false);
  shared->registered.reset();
  return shared;
}

// How long a stream's tag byte may take, on a further connection's first stream and on every
// later stream of a viewer.
constexpr auto kTagWait = 2s;

// The tag of a stream the viewer opened; none when the stream ended, failed or stayed silent for
// kTagWait (a stream without its tag would hold up the viewer's next streams).
asio::awaitable<std::optional<std::uint8_t>> read_tag(qz_net::quic::RecvStream& recv, qz_base::Clock& clock) {
  std::optional<std::uint8_t> known;
  try {
    co_return co_await qz_stream::host_session::read_stream_tag(recv, known, kTagWait, clock);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// `view_choices` false: the viewer's viewport and display choices are read and dropped.
asio::awaitable<void> control_reader(qz_net::quic::RecvStream recv, std::shared_ptr<Feedback> feedback,
                                     std::shared_ptr<vs::Feedback> send_feedback, bool view_choices) {
  try {
    std::vector<std::uint8_t> batch;
    for (;;) {
      std::array<std::uint8_t, 2> len{};
      co_await recv.read_exact(len);
      batch.assign(static_cast<std::size_t>(len[0]) << 8 | len[1], 0);
      if (!batch.empty()) co_await recv.read_exact(batch);
      auto items = control::decode_batch(batch);
      if (!items) continue;  // a batch that does not decode is skipped whole
      if (!view_choices) {
        std::erase_if(*items, [](const control::ControlMsg& m) {
          return std::holds_alternative<control::Kind8>(m) || std::holds_alternative<control::DisplayChoice>(m);
        });
      }
      std::lock_guard lock(feedback->mutex);
      apply_control(*feedback, *send_feedback, *items, out_line);
    }
  } catch (const std::exception&) {
    // End of the stream or a read error ends the reader silently.
  }
}

// Whether a stream of this tag acts on the desktop or the host, and so waits for registration.
bool held_until_registered(std::uint8_t tag) {
  return tag == kTagInput || tag == kTagClipboard || tag == kTagMicrophone || tag == kTagFiles || tag == kTagTools;
}

// Whether the viewer's held streams may be served now: every viewer but a further Team viewer
// at once, that one once the session has registered it.
bool registered_now(const Shared& shared) { return !shared.registered || shared.registered->get(); }

// True once the viewer may be served streams that act on the desktop; false when its connection
// closed, or the session gave up registering it, first. A registered viewer does not wait on its
// connection at all: a viewer opens streams at will, and each wait is a waiter of the connection.
asio::awaitable<bool> wait_registered(const qz_net::quic::Connection& connection, const Shared& shared) {
  if (registered_now(shared)) co_return true;
  auto registered = *shared.registered;
  auto closed = connection.closed();
  auto first = co_await (registered.wait_for([](bool v) { return v; }) || std::move(closed));
  co_return first.index() == 0 && std::get<0>(first).has_value();
}

// The control stream: its output pump and its reader, each a task of its own.
void serve_control_stream(const qz_base::RuntimeHandle& rt, qz_net::quic::BiStream stream, const Shared& shared) {
  auto geometries = shared.geometry_tx.subscribe();
  auto stats = shared.stats_tx.subscribe();
  control::HostGeometry copy;
  {
    std::lock_guard lock(shared.geometry->mutex);
    copy = shared.geometry->current;
  }
  rt.spawn("qz-control-out", pump_control_out(std::move(stream.first), std::move(copy), machine_model(),
                                              std::move(geometries), std::move(stats), shared.feedback))
      .detach();
  rt.spawn("qz-control-in",
           control_reader(std::move(stream.second), shared.feedback, shared.send_feedback, shared.view_choices))
      .detach();
}

// The file-transfer stream: the viewer's shared folder under its guard, or the server without
// a folder (which answers that the viewer has no access).
void serve_files_stream(const qz_base::RuntimeHandle& rt, const qz_net::quic::Connection& connection,
                        qz_net::quic::BiStream stream, const Shared& shared) {
  if (shared.file_root) {
    qz_stream::file_transfer::spawn_server_guarded(rt, shared.file_root, connection, std::move(stream.first),
                                                   std::move(stream.second), shared.file_guard,
                                                   shared.clock ? *shared.clock : qz_base::default_clock());
  } else {
    qz_stream::file_transfer::spawn_server(rt, nullptr, connection, std::move(stream.first), std::move(stream.second));
  }
}

// Hands one tagged stream to its service. Each service returns once it has started the tasks
// that live as long as the stream, so the viewer's stream loop never waits for a stream's life.
asio::awaitable<void> serve_stream(qz_net::quic::Connection connection, qz_net::quic::BiStream stream, std::uint8_t tag,
                                   std::shared_ptr<Shared> shared) {
  auto rt = co_await qz_base::current_runtime();
  switch (tag) {
    case kTagControl:
      serve_control_stream(rt, std::move(stream), *shared);
      break;
    case kTagInput: {
      // Named first: g++ 12 destroys an aggregate temporary of a co_await expression twice.
      InputStreamSettings input{shared->input_commands, shared->bake_cursor, shared->clock, shared->input_refused,
                                [kick = shared->idle_kick] { kick.touch(); }, shared->further_viewer,
                                shared->input_participant};
      co_await serve_input_stream(connection, std::move(stream), std::move(input));
      break;
    }
    case kTagClipboard:
      co_await serve_clipboard_stream(connection, std::move(stream), shared->clipboard, shared->clipboard_slot);
      break;
    case kTagMicrophone:
      dispatch_microphone(rt, connection, std::move(stream.first), std::move(stream.second), shared->mic_hub,
                          shared->microphone, qz_stream::mic::pipewire_opener(),
                          shared->clock ? *shared->clock : qz_base::default_clock());
      break;
    case kTagFiles:
      serve_files_stream(rt, connection, std::move(stream), *shared);
      break;
    case kTagTools:
      shared->tools->serve(rt, std::move(stream));
      break;
    default:
      // Once a connection: a viewer that opens stream after stream of a tag this host does not
      // serve would otherwise write a line for each.
      if (!shared->unknown_tag_reported->exchange(true)) {
        err_line(fmt::format("unknown stream tag {}, ignoring", static_cast<unsigned>(tag)));
      }
      break;
  }
}

// The streams of one viewer that wait for its registration, in the order they came. One task
// waits for the registration and then serves them in that order (a newer input stream takes over
// from an older one), while the viewer's stream loop goes on accepting: a control stream that
// arrives after a held stream is served at once.
struct HeldStreams {
  std::mutex mutex;
  std::deque<std::pair<qz_net::quic::BiStream, std::uint8_t>> queue;
  bool serving = false;  // a task is serving the queue: later held streams go behind it
  bool overflow_said = false;  // the first stream dropped past the bound was logged
  std::atomic<bool> given_up{false};  // the viewer was not registered: its stream loop ends
};

// How many streams of one viewer may wait for its registration. A viewer opens a handful (input,
// clipboard, microphone, files, tools); the stream credit does not bound the queue, since a peer
// that resets each stream once its tag is read gets the credit back at once. (Once registered,
// the queue drains beside the stream loop and is not bounded here.)
constexpr std::size_t kHeldStreamsLimit = 16;

asio::awaitable<void> serve_held(qz_net::quic::Connection connection, std::shared_ptr<Shared> shared,
                                 std::shared_ptr<HeldStreams> held) {
  if (!co_await wait_registered(connection, *shared)) {
    held->given_up = true;
    std::deque<std::pair<qz_net::quic::BiStream, std::uint8_t>> dropped;
    std::lock_guard lock(held->mutex);
    dropped.swap(held->queue);
    co_return;
  }
  for (;;) {
    std::pair<qz_net::quic::BiStream, std::uint8_t> next;
    {
      std::lock_guard lock(held->mutex);
      if (held->queue.empty()) {
        held->serving = false;
        co_return;
      }
      next = std::move(held->queue.front());
      held->queue.pop_front();
    }
    co_await serve_stream(connection, std::move(next.first), next.second, shared);
  }
}

// Serves a stream at once, or queues it behind the viewer's held streams when it must wait for
// the registration, or streams before it still do.
asio::awaitable<void> take_stream(const qz_net::quic::Connection& connection, qz_net::quic::BiStream stream,
                                  std::uint8_t tag, const std::shared_ptr<Shared>& shared,
                                  const std::shared_ptr<HeldStreams>& held) {
  if (held_until_registered(tag)) {
    bool queued = false;
    bool start = false;
    bool dropped = false;
    bool say_dropped = false;
    {
      std::lock_guard lock(held->mutex);
      if (held->given_up) co_return;
      const bool registered = registered_now(*shared);
      if (!registered && held->queue.size() >= kHeldStreamsLimit) {
        dropped = true;
        say_dropped = !std::exchange(held->overflow_said, true);
      } else if (held->serving || !registered) {
        held->queue.emplace_back(std::move(stream), tag);
        queued = true;
        start = !std::exchange(held->serving, true);
      }
    }
    if (dropped) {
      // Refused in both directions; the viewer itself stays, and is served once registered.
      if (say_dropped) {
        err_line(fmt::format("viewer {}: {} streams already wait for its registration; dropping the ones after them",
                             qz_stream::signal_client::socket_addr_text(connection.remote_address()), kHeldStreamsLimit));
      }
      stream.second.stop(0);
      stream.first.reset(0);
      co_return;
    }
    if (start) {
      auto rt = co_await qz_base::current_runtime();
      rt.spawn("qz-held-streams", serve_held(connection, shared, held)).detach();
    }
    if (queued) co_return;
  }
  co_await serve_stream(connection, std::move(stream), tag, shared);
}

// Accepts the viewer's streams and hands each to its service by its tag, until the connection
// ends (or its held streams were given up with its registration).
asio::awaitable<void> stream_loop(qz_net::quic::Connection connection, std::optional<qz_net::quic::BiStream> first,
                                  std::uint8_t first_tag, std::shared_ptr<Shared> shared) {
  auto held = std::make_shared<HeldStreams>();
  if (first) co_await take_stream(connection, std::move(*first), first_tag, shared, held);
  for (;;) {
    qz_net::quic::BiStream stream;
    try {
      stream = co_await connection.accept_bi();
    } catch (const std::exception&) {
      co_return;
    }
    if (held->given_up) co_return;
    auto tag = co_await read_tag(stream.second, shared->clock ? *shared->clock : qz_base::default_clock());
    if (!tag) {
      stream.second.stop(0);
      continue;  // released, the send half is finished: the viewer sees the stream end
    }
    co_await take_stream(connection, std::move(stream), *tag, shared, held);
  }
}

}  // namespace

asio::awaitable<void> refuse_viewer(qz_net::quic::Connection c, std::uint64_t code, std::string reason, bool report) {
  try {
    co_await c.handshake();
  } catch (const std::exception&) {
    co_return;
  }
  if (report) {
    err_line(fmt::format("viewer {} refused: {}", qz_stream::signal_client::socket_addr_text(c.remote_address()), reason));
  }
  c.close(code, reason);
}

namespace {

// How long a viewer may take to open its first stream: a Team viewer's first stream carries its
// grant, which it fetched from the controller, so a Team host gives it longer.
std::chrono::seconds first_stream_wait(const SessionSettings& settings) { return settings.managed ? 5s : 2s; }

// 1. The viewer's first stream, within its wait; nullopt when none came (not a session).
asio::awaitable<std::optional<qz_net::quic::BiStream>> accept_first_stream(qz_net::quic::Connection& connection,
                                                                           const SessionSettings& settings,
                                                                           qz_base::Clock& clock) {
  try {
    auto accepting = connection.accept_bi();
    co_return co_await qz_base::timeout(clock, first_stream_wait(settings), std::move(accepting));
  } catch (const qz_base::TimedOut&) {
    out_line("client opened no stream before admission timeout; treating as a probe");
    connection.close(0, "no streams");
  } catch (const qz_base::Error& e) {
    out_line(fmt::format("client opened no stream ({}); not a session", e.what()));
  }
  co_return std::nullopt;
}

// 2. Admission. An ordinary host has no leases, and nothing on the wire says who a viewer is.
// The real desktop is shown without asking only to a viewer that this host's own user runs on
// this machine (that user can read the screen anyway); any other viewer, with its first stream,
// waits beside admission until the person at the desktop accepts it through the local approval
// gate, and is admitted then by whoever is accepting. False: not served now (refused and
// closed, or waiting).
// A Team viewer: its grant becomes a lease that lasts until the connection closes, and its
// media stream takes the place of the first stream.
// Which Team members the option lets in: a shared session serves members until the last owner
// leaves, while a monitor made for one viewer is made only for an owner.
enum class OwnerRule { StatedRole, OwnersOnly };

asio::awaitable<bool> admit_team_viewer(qz_net::quic::Connection& connection, qz_net::quic::BiStream& first,
                                        const SessionSettings& settings, OwnerRule rule) {
  namespace ms = qz_stream::managed_session;
  const std::string address = qz_stream::signal_client::socket_addr_text(connection.remote_address());
  try {
    auto admitted = co_await ms::authenticate_host(std::move(first), connection, settings.managed);
    // The option closes the members when the last owner leaves, so each lease must say which it
    // is; a member (false) is served until then.
    const bool refused = rule == OwnerRule::OwnersOnly ? !admitted.lease.team_owner.value_or(false)
                                                       : !admitted.lease.team_owner.has_value();
    if (settings.kick_on_owner_disconnect && refused) {
      connection.close(3, "Team owner role required");
      co_return false;
    }
    first = std::move(admitted.media);
    ms::remember_admitted(connection, admitted.lease, admitted.guard.authorization_view());
    const auto rt = co_await qz_base::current_runtime();
    auto peer = std::make_shared<qz_stream::session_peer::QuicPeer>(connection);
    qz_stream::owner_disconnect::OwnerDisconnect::admit(settings.owners, peer,
                                                        admitted.lease.team_owner.value_or(false), rt);
    ms::ManagedLeaseGuard::hold_until_closed(std::move(admitted.guard), std::move(peer), rt);
    out_line(fmt::format("Team viewer {} admitted for user {}", address, admitted.lease.user_id));
    co_return true;
  } catch (const qz_base::Error& e) {
    // Said once per address and minute: a flood of refused viewers is one line, not a line each.
    if (const auto unsaid = ms::grant_refusals().say_refusal(connection.remote_address().address().to_string())) {
      err_line(*unsaid == 0
                   ? fmt::format("managed session authorization rejected: {}", e.chain())
                   : fmt::format("managed session authorization rejected: {} ({} more refused from {} meanwhile)",
                                 e.chain(), *unsaid, address));
    }
    ms::close_failed_admission(connection, e);
  }
  co_return false;
}

asio::awaitable<bool> admit_viewer(qz_net::quic::Connection& connection, qz_net::quic::BiStream& first,
                                   const SessionSettings& settings, OwnerRule rule = OwnerRule::StatedRole) {
  if (settings.managed) co_return co_await admit_team_viewer(connection, first, settings, rule);
  if (settings.kick_on_owner_disconnect) {
    connection.close(3, "Team owner role required");
    co_return false;
  }
  if (!settings.real_desktop) co_return true;
  const auto peer = connection.remote_address();
  const std::string address = qz_stream::signal_client::socket_addr_text(peer);
  if (qz_net::local_peer::same_user(peer)) {
    out_line(fmt::format("viewer {} is this user's on this machine: sharing the real desktop", address));
    co_return true;
  }
  if (!settings.room) {
    // The host ends when its gate cannot start, so a real desktop always has one; refuse anyway
    // rather than show the desktop unasked.
    err_line(fmt::format("viewer {} refused: local approval unavailable", address));
    connection.close(3, "local approval unavailable");
    co_return false;
  }
  auto viewer = std::make_shared<qz_stream::replace::Replacement>(
      qz_stream::replace::Replacement{connection, std::move(first)});
  settings.room->enter({std::make_shared<qz_stream::session_peer::QuicPeer>(connection), peer.address().to_string(),
                        address, settings.input ? "control" : "view", settings.clipboard},
                       [room = std::weak_ptr<WaitingRoom>(settings.room), viewer] {
                         if (auto r = room.lock()) r->hand_on(std::move(*viewer));
                       });
  co_return false;
}

// A Team host whose policy holds a local approval gate keeps a viewer's request waiting up to a
// minute for the local user, inside admission: its waits are longer. The gate of a host without
// a Team policy answers in the waiting room, outside these waits, and lengthens none of them.
bool team_approval_gate(const SessionSettings& settings) {
  return settings.managed && settings.managed->approval_gate != nullptr;
}

// Whether the launcher is told that viewers wait for the local user. A support window asks only
// when its launch record said so (the gate the capturing host holds beside it is not asked for a
// support viewer); a Team host asks through its policy's gate; an ordinary capturing host asks
// through its waiting room's gate.
bool local_approval_asked(const SessionSettings& settings) {
  if (settings.support_role) return qz_stream::support_runtime::host_requires_approval();
  if (settings.managed) return settings.managed->approval_gate != nullptr;
  return settings.gate != nullptr;
}

// How long a viewer's first tag and a reconnecting viewer may take.
std::chrono::seconds admission_wait(const SessionSettings& settings) { return team_approval_gate(settings) ? 90s : 2s; }

// 4. The first stream's tag, within 2 s; nullopt when it did not come or asks for what this host
// does not serve (the connection is closed).
asio::awaitable<std::optional<std::uint8_t>> read_first_tag(qz_net::quic::Connection& connection,
                                                            qz_net::quic::BiStream& first, qz_base::Clock& clock,
                                                            std::chrono::nanoseconds limit, bool report) {
  std::uint8_t tag = 0;
  std::optional<std::uint8_t> known;
  try {
    tag = co_await qz_stream::host_session::read_stream_tag(first.second, known, limit, clock);
  } catch (const qz_base::TimedOut&) {
    if (report) out_line("client stream tag not received within 2s; not a session");
    connection.close(0, "missing stream tag");
    co_return std::nullopt;
  } catch (const qz_base::Error& e) {
    if (report) out_line(fmt::format("client stream tag read failed ({}); not a session", e.what()));
    connection.close(0, "missing stream tag");
    co_return std::nullopt;
  }
  if (tag == kTagIndependentRecovery) {
    err_line("independent recovery rejected: unsupported on Linux host");
    connection.close(0, "independent recovery unsupported");
    co_return std::nullopt;
  }
  co_return tag;
}

// 5. The state the control streams and the encode thread share, with the picture's geometry.
std::shared_ptr<Shared> start_shared(const SessionSettings& settings,
                                     const qz_base::BroadcastSender<control::HostGeometry>& geometry_tx,
                                     const qz_base::BroadcastSender<control::HostLinkStats>& stats_tx) {
  auto shared = std::make_shared<Shared>();
  shared->feedback = std::make_shared<Feedback>();
  shared->send_feedback = std::make_shared<vs::Feedback>();
  shared->geometry_tx = geometry_tx;
  shared->stats_tx = stats_tx;
  shared->geometry = std::make_shared<qz_stream::host_session::GeometryCell>();
  shared->geometry->current =
      first_geometry(settings.displays, settings.width, settings.height, settings.logical_width, settings.logical_height);
  return shared;
}

// The viewer's media sender, paced on its own task.
std::shared_ptr<Viewer> start_viewer_sender(const qz_net::quic::Connection& connection, const SessionSettings& settings,
                                            const Shared& shared, const qz_base::RuntimeHandle& rt) {
  auto channel = vs::channel();
  auto viewer = std::make_shared<Viewer>();
  viewer->connection = std::make_shared<QuicViewerConnection>(connection);
  viewer->frames = channel.sender;
  viewer->in_flight = channel.in_flight;
  viewer->cells = vs::Cells::make(settings.mbps, channel.in_flight);
  viewer->feedback = shared.feedback;
  vs::SendSettings send;
  send.fec = settings.fec;
  send.congestion = settings.congestion;
  send.target_mbps = settings.mbps;
  send.max_mbps = vs::kOrdinaryHostMaxMbps;
  send.fps = settings.fps;
  auto link = std::make_shared<vs::QuicMediaLink>(connection, rt, shared.send_feedback->acks(), shared.clock);
  auto take = [fb = shared.send_feedback] { return fb->take(); };
  vs::spawn_with_pacing_observed(link, std::move(channel.receiver), send, viewer->cells, take);
  return viewer;
}

// The encode thread: the loop one turn at a time, with the once-a-second statistics.
struct EncodeWork {
  encoder::Options options;
  std::shared_ptr<ViewerList> viewers;
  std::shared_ptr<capture::Source> source;
  std::shared_ptr<EncoderLifecycle> lifecycle;
  qz_base::BroadcastSender<control::HostLinkStats> stats_tx;
  std::function<void(const IntervalStats&)> on_interval;
  qz_base::Clock* clock = nullptr;  // the session's injected clock; the machine's when null
  std::shared_ptr<capture::DisplaySwitching> switching;
  std::promise<void> done;
  std::function<bool()> handoff;  // the session service's hand-off check
  std::shared_ptr<managed_format::ManagedFormat> managed_format;  // a Team session's video format
  std::shared_ptr<HostSignals> signals;  // the user's last input, on the loop's clock
  std::shared_ptr<std::atomic<bool>> capture_failed;  // raised by the loop when the capture ends
  // The session's viewers outside the loop's list, closed with it when the desktop goes away.
  std::function<void(std::uint32_t, const std::string&)> close_others;
  // Whether the session has an open viewer outside the loop's list: the encoder stays for it.
  std::function<bool()> others_open;

  void operator()() {
    try {
      encode();
    } catch (const qz_base::Error& e) {
      err_line(fmt::format("encode loop ended: {}", e.chain()));
    } catch (const std::exception& e) {
      err_line(fmt::format("encode loop ended: {}", e.what()));
    }
    {
      std::lock_guard lock(lifecycle->mutex);
      lifecycle->running = false;
    }
    done.set_value();
  }

 private:
  struct Interval {
    qz_base::Instant start;
    encoder::Stats last{};
    std::uint64_t capture_dropped = 0;  // the capture's drop total last reported
    std::uint64_t dropped_total = 0;    // every send failure reported so far
  };

  void encode() {
    encoder::Env env;
    env.clock = clock;
    env.switching = switching.get();
    env.handoff_requested = handoff;
    env.managed_format = managed_format;
    env.signals = signals.get();
    env.capture_failed = capture_failed;
    env.close_others = close_others;
    env.others_open = others_open;
    encoder::EncodeLoop loop(options, viewers, *source, lifecycle, env);
    // QUENZEL_FRAME_TIMES names a file that receives "frame-id capture-ns sent-ns key-frames"
    // per frame (the monotonic clock, shared by every process of the machine; sent: encoded
    // and handed to the media sender; key-frames: how many were sent so far): the
    // whole-program benchmarks pair it with what the receiver saw.
    std::FILE* frame_times = nullptr;
    if (const char* path = std::getenv("QUENZEL_FRAME_TIMES"); path && *path) frame_times = std::fopen(path, "a");
    struct Closer {
      std::FILE* f;
      ~Closer() {
        if (f) std::fclose(f);
      }
    } closer{frame_times};
    if (!loop.start()) return;
    qz_base::Clock& c = clock ? *clock : qz_base::default_clock();
    Interval interval{c.now()};
    while (true) {
      const auto t0 = c.now();
      const std::uint64_t frames_before = loop.stats().frames;
      if (!loop.turn()) break;
      if (frame_times && loop.stats().frames != frames_before) {
        // Capture instant, then the instant the frame was handed to the senders.
        auto ns = [](auto t) {
          return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
        };
        std::fprintf(frame_times, "%llu %lld %lld %llu\n", static_cast<unsigned long long>(loop.frame_counter()), ns(t0),
                     ns(c.now()), static_cast<unsigned long long>(loop.stats().key_frames));
      }
      const auto now = c.now();
      if (now - interval.start >= 1s) report(loop, interval, now);
      const auto after = c.now();
      if (loop.deadline() > after) {
        if (clock == nullptr) {
          vs::spin_sleep(loop.deadline() - after);
        } else {
          c.block_until(loop.deadline());
        }
      }
    }
  }

  // The second's figures: the console lines, the record for the viewers, the test hook.
  void report(encoder::EncodeLoop& loop, Interval& interval, qz_base::Instant now) {
    const encoder::Stats& st = loop.stats();
    const encoder::Stats& last = interval.last;
    IntervalStats iv;
    iv.frames = st.frames - last.frames;
    iv.bytes = st.bytes - last.bytes;
    iv.encode_ns = st.encode_ns - last.encode_ns;
    iv.age_ns = st.age_ns - last.age_ns;
    iv.age_count = st.age_count - last.age_count;
    iv.static_turns = st.static_turns - last.static_turns;
    iv.forced = st.forced - last.forced;
    iv.ltr_repairs = st.ltr_repairs;
    iv.recoveries = loop.tracker().recoveries();
    iv.idrs = loop.tracker().idrs();
    iv.backoffs = loop.backoffs();
    iv.rung_changes = loop.scale().steps();
    iv.span = now - interval.start;
    iv.width = loop.encoded_size().width;
    iv.height = loop.encoded_size().height;
    iv.still = loop.still_report();
    // Each viewer's send failures are taken and reset; refused offers add to them.
    iv.send_failed = st.refused - last.refused;
    {
      std::lock_guard lock(viewers->mutex);
      iv.viewers = viewers->viewers.size();
      for (const auto& v : viewers->viewers) {
        iv.parity = std::max(iv.parity, v->cells.parity->load());
        iv.send_failed += v->cells.failures->exchange(0);
      }
    }
    // The session's own figures: no viewer's, which would freeze once that viewer left (and
    // read nothing for a viewer sent no pictures).
    const std::uint64_t target = bits_per_second(loop.last_session_bitrate());
    auto record = link_stats_record(iv, target, loop.stream_format());
    out_line(report_line(iv, target));
    if (auto line = input_latency_line(loop.take_input_samples())) out_line(*line);
    if (const auto* cap = std::get_if<std::unique_ptr<capture::Capture>>(&*source)) {
      const std::uint64_t dropped = (*cap)->dropped_frames();
      if (dropped > interval.capture_dropped) {
        out_line(fmt::format("     capture: dropped {} (+{})", dropped, dropped - interval.capture_dropped));
        interval.capture_dropped = dropped;
      }
    }
    interval.dropped_total += iv.send_failed;
    if (iv.send_failed != 0) {
      out_line(fmt::format("     WARNING: {} frames dropped or shards refused this second ({} total).", iv.send_failed,
                           interval.dropped_total));
    }
    (void)stats_tx.send(record);
    if (on_interval) on_interval(iv);
    interval.last = st;
    interval.start = now;
  }
};

}  // namespace

asio::awaitable<std::optional<PreparedViewer>> prepare_viewer(qz_net::quic::Connection connection,
                                                              const SessionSettings& settings, qz_base::Clock* c) {
  qz_base::Clock& clock = c ? *c : qz_base::default_clock();
  std::optional<qz_net::quic::BiStream> first;
  try {
    auto accepting = connection.accept_bi();
    first = co_await qz_base::timeout(clock, first_stream_wait(settings), std::move(accepting));
  } catch (const qz_base::Error&) {
    connection.close(0, "no streams");
    co_return std::nullopt;
  }
  if (!co_await admit_viewer(connection, *first, settings, OwnerRule::OwnersOnly)) co_return std::nullopt;
  std::array<std::uint8_t, 1> byte{};
  try {
    auto reading = first->second.read_exact(byte);
    co_await qz_base::timeout(clock, 2s, std::move(reading));
  } catch (const qz_base::Error&) {
    byte[0] = kTagIndependentRecovery;
  }
  if (byte[0] == kTagIndependentRecovery) {
    connection.close(0, "missing media stream tag");
    co_return std::nullopt;
  }
  co_return PreparedViewer{std::move(connection), std::move(*first), byte[0]};
}

asio::awaitable<std::optional<PreparedViewer>> prepare_approved_viewer(qz_stream::replace::Replacement viewer,
                                                                       qz_base::Clock* c) {
  qz_base::Clock& clock = c ? *c : qz_base::default_clock();
  auto tag = co_await read_first_tag(viewer.connection, viewer.first, clock, 2s, true);
  if (!tag) co_return std::nullopt;
  co_return PreparedViewer{std::move(viewer.connection), std::move(viewer.first), *tag};
}

namespace {

// One viewer of the session: its connection and its record (its sender, its feedback with the
// name it gave, its rights).
struct Member {
  qz_net::quic::Connection connection;
  std::shared_ptr<Viewer> viewer;
};

// The session's viewer list: every admitted connection, oldest first, media viewer or not. The
// encoder's `ViewerList` holds the records of the media viewers only, so pictures, sound and the
// video format skip a tools-only viewer (first stream tagged 9); the participants file, the
// launcher's list and the local actions read this list and show it like any other. The encoder
// runs until this list is empty, so that a tools-only viewer is never closed as the viewer of an
// encoder that stopped.
struct Members {
  using Connections = std::vector<qz_net::quic::Connection>;

  std::mutex mutex;
  std::vector<Member> entries;  // changed only through add, prune and close_all

  // Adds an admitted connection at the end.
  void add(Member m) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(m));
    publish_locked();
  }
  // Drops the closed ones; returns the first open one, if any, and how many are open.
  std::pair<std::optional<qz_net::quic::Connection>, std::size_t> prune() {
    std::lock_guard lock(mutex);
    if (std::erase_if(entries, [](const Member& m) { return m.connection.close_reason().has_value(); }) != 0) {
      publish_locked();
    }
    if (entries.empty()) return {std::nullopt, 0};
    return {entries.front().connection, entries.size()};
  }
  // Closes every one and empties the list.
  void close_all(std::uint32_t code, const std::string& reason) {
    std::lock_guard lock(mutex);
    for (auto& m : entries) m.connection.close(code, reason);
    entries.clear();
    publish_locked();
  }
  // Whether one of the listed connections is still open, read from the copy the list publishes
  // at every change, without the list's lock: the encoder asks this at every idle turn, and the
  // panel, the participants file and the launcher's list only try that lock.
  bool any_open() const {
    const std::shared_ptr<const Connections> listed = published.load();
    return std::any_of(listed->begin(), listed->end(),
                       [](const qz_net::quic::Connection& c) { return !c.close_reason().has_value(); });
  }

 private:
  void publish_locked() {
    auto copy = std::make_shared<Connections>();
    for (const auto& m : entries) copy->push_back(m.connection);
    published.store(std::move(copy));
  }
  std::atomic<std::shared_ptr<const Connections>> published{std::make_shared<const Connections>()};
};

}  // namespace

// The video format for a further Team viewer R: the format every viewer can take, switched to
// when the encoder produces another. False: R was refused and closed with the reason.
asio::awaitable<bool> team_video_format(const qz_net::quic::Connection& r, std::shared_ptr<Feedback> r_feedback,
                                        ViewerList& viewers, managed_format::ManagedFormat& state,
                                        const SessionSettings& settings, qz_base::Clock& clock) {
  // 1. R's capability list, within 500 ms.
  codec::FormatList formats;
  const auto until = clock.now() + 500ms;
  for (;;) {
    {
      std::lock_guard fb(r_feedback->mutex);
      formats = r_feedback->formats;
    }
    if (formats || r.close_reason() || clock.now() >= until) break;
    co_await qz_base::sleep_for(clock, 10ms);
  }
  if (!formats) {
    r.close(2, "viewer capabilities not received");
    co_return false;
  }
  // 2-3. Every viewer's list and R's, against what the encoders can produce.
  std::vector<codec::FormatList> lists;
  {
    std::lock_guard list(viewers.mutex);
    for (const auto& v : viewers.viewers) {
      std::lock_guard fb(v->feedback->mutex);
      lists.push_back(v->feedback->formats);
    }
  }
  lists.push_back(formats);
  std::vector<codec::SessionFormat> excluded;
  std::optional<codec::SessionFormat> current;
  {
    std::lock_guard lock(state.mutex);
    excluded = state.failed;
    current = state.current;
    if (!state.supported.empty()) {
      for (const auto& f : codec::encodable_formats()) {
        if (std::find(state.supported.begin(), state.supported.end(), f) == state.supported.end()) excluded.push_back(f);
      }
    }
  }
  const codec::Codec preferred = settings.codec.value_or(
      settings.encoder == codec::EncoderKind::Software ? codec::Codec::H264 : codec::Codec::Hevc);
  codec::SessionFormat chosen;
  try {
    chosen = qz_codec_core::session_format::negotiate_session_format(preferred, settings.chroma, lists, excluded,
                                                                     settings.codec.has_value());
  } catch (const qz_base::Error&) {
    r.close(2, "no common video format for managed viewers");
    co_return false;
  }
  // 4. Nothing to switch.
  if (current == chosen) co_return true;
  // 5-7. Ask the encoder to switch, and wait up to 3 s for its answer.
  const auto generation = state.request(chosen);
  if (!generation) {
    r.close(2, "encoder format switch busy");
    co_return false;
  }
  const auto deadline = clock.now() + 3s;
  while (!r.close_reason() && clock.now() < deadline && !state.answered(*generation)) {
    co_await qz_base::sleep_for(clock, 5ms);
  }
  if (!r.close_reason() && state.succeeded(*generation, chosen)) co_return true;
  state.withdraw(*generation);
  r.close(2, "encoder format switch failed");
  co_return false;
}

namespace {

// Whether a further viewer joins the running encoder (the number of open viewers) or restarts
// the session (none; every current viewer is closed with "encoder stopped").
std::optional<std::size_t> join_or_restart(EncoderLifecycle& lifecycle, Members& members) {
  std::lock_guard life(lifecycle.mutex);
  const std::size_t open = members.prune().second;
  // With no viewer left the encoder is stopping, though it may not have seen so yet: a viewer
  // coming back alone restarts the session rather than joining an encoder about to end (which
  // would close it again with "encoder stopped; reconnect").
  if (lifecycle.running && open != 0) return open;
  members.close_all(0, "encoder stopped");
  return std::nullopt;
}

// The registration of a further viewer R: the encoder cannot stop between the look at it and the
// change of the list. False: the encoder had stopped and R was closed.
bool register_further_viewer(const qz_net::quic::Connection& r, std::uint8_t tag, const Shared& extra,
                             const ViewerRights& rights, const SessionSettings& settings, EncoderLifecycle& lifecycle,
                             ViewerList& viewers, Members& members, const qz_base::RuntimeHandle& rt,
                             const qz_stream::replace::CaptureFailed& capture_failed) {
  std::lock_guard life(lifecycle.mutex);
  // Once the capture has ended for good the encoder is stopping, though it may not have said so
  // yet: the viewers it closed are gone, and R would be the only one left of a session that
  // shows nothing.
  if (!lifecycle.running || qz_stream::replace::capture_failed(capture_failed)) {
    r.close(0, "encoder stopped; reconnect");
    return false;
  }
  auto added = start_viewer_sender(r, settings, extra, rt);
  added->audio = rights.audio;
  added->access = rights.access;
  const bool media = tag != kTagNotMedia;
  if (media) {
    std::lock_guard lock(viewers.mutex);
    viewers.viewers.push_back(added);
  }
  members.add(Member{r, added});
  join_participants(*extra.participants, r, rights);
  return true;
}

// One pass of the serving wait: the current connection C and a background watcher that admits
// further connections. Returns the first admitted one, or none when C closed and no viewer came
// back within the grace period, or the watcher ended without one.
asio::awaitable<std::optional<qz_stream::replace::Replacement>> serving_wait(
    const qz_net::quic::Connection& current, qz_net::reach::HostEndpoints& endpoints, const SessionSettings& settings,
    qz_base::Clock& clock, const qz_stream::replace::CaptureFailed& capture_failed) {
  auto rt = co_await qz_base::current_runtime();
  auto [cancel_tx, cancel_rx] = qz_base::watch_channel<bool>(false);
  auto [arrivals_end_tx, arrivals_end_rx] = qz_base::watch_channel<bool>(false);
  auto [found_tx, found_rx] = qz_base::oneshot_channel<qz_stream::replace::Replacement>();
  qz_stream::replace::WaitOptions options;
  options.arrivals_end = arrivals_end_rx;
  options.clock = &clock;
  options.admission_limit = team_approval_gate(settings) ? 90s : 15s;
  options.support_role = settings.support_role;
  // While the desktop changes hands a viewer that arrives is told so (75), not served.
  options.recovery = settings.handoff;
  // Once the capture has ended for good a viewer that arrives is told the desktop is being
  // recovered, not joined to a session that shows nothing.
  options.capture_failed = capture_failed;
  options.admission = [settings](qz_net::quic::Connection& c, qz_net::quic::BiStream& first) {
    return admit_viewer(c, first, settings);
  };
  if (settings.room) {
    options.admitted_ready = [room = settings.room] { return room->ready(); };
    options.take_admitted = [room = settings.room] { return room->take(); };
  }
  auto watch = [](qz_net::reach::HostEndpoints endpoints, qz_base::WatchReceiver<bool> stop,
                  qz_stream::replace::WaitOptions options,
                  qz_base::OneshotSender<qz_stream::replace::Replacement> found) -> asio::awaitable<void> {
    const auto check = options.recovery;
    const auto failed = options.capture_failed;
    auto r = co_await qz_stream::replace::wait_session_replacement_with_recovery(std::move(endpoints), std::move(stop),
                                                                                 std::move(options));
    r = qz_stream::replace::return_replacement_or_close(std::move(r), check, failed);
    if (!r) co_return;
    auto connection = r->connection;
    if (!found.send(std::move(*r))) connection.close(0, "admission cancelled");
  };
  auto watcher = rt.spawn("qz-replacement", watch(endpoints.clone(), std::move(cancel_rx), std::move(options),
                                                  std::move(found_tx)));
  std::optional<qz_stream::replace::Replacement> replacement;
  auto closed = current.closed();
  auto got = found_rx.recv();
  auto first = co_await (std::move(closed) || std::move(got));
  if (first.index() == 1) {
    replacement = std::move(std::get<1>(first));
    if (!replacement) {
      // The endpoints closed: nothing more arrives; the session lives while C does.
      try {
        (void)co_await current.closed();
      } catch (const std::exception&) {
      }
      co_return std::nullopt;
    }
  } else {
    out_line(fmt::format("connection closed: {}", std::get<0>(first).what()));
    // A viewer that lost its network gets a moment to come back.
    auto grace = qz_base::sleep_for(clock, admission_wait(settings));
    auto back = found_rx.recv();
    auto second = co_await (std::move(grace) || std::move(back));
    if (second.index() == 1) replacement = std::move(std::get<1>(second));
    if (!replacement && !watcher.is_finished()) {
      // The grace is over: no more connections are taken, but one that came before its end and
      // is still being admitted is admitted to the end (within the admission's own limits)
      // rather than cut off, which its viewer would take for a refusal.
      (void)arrivals_end_tx.send(true);
      auto late = found_rx.recv();
      auto ended = watcher.join();
      auto last = co_await (std::move(late) || std::move(ended));
      if (last.index() == 0) replacement = std::move(std::get<0>(last));
    }
  }
  if (!watcher.is_finished()) {
    (void)cancel_tx.send(true);
    watcher.abort();
    if (!replacement) {
      if (auto late = found_rx.try_recv(); late.value) {
        replacement = std::move(late.value);
      } else {
        out_line("released leftover replacement accept");
      }
    }
  }
  co_return replacement;
}

// The session's first viewer: the one a previous session handed over, or the connection
// accepted now once its first stream, admission and tag have passed (none when one of them failed,
// and the connection is then closed with its reason).
asio::awaitable<std::optional<PreparedViewer>> first_viewer(qz_net::quic::Connection connection,
                                                            const SessionSettings& settings, qz_base::Clock& clock,
                                                            std::optional<PreparedViewer> prepared) {
  if (prepared) co_return std::move(prepared);
  auto first = co_await accept_first_stream(connection, settings, clock);
  if (!first) co_return std::nullopt;
  const bool admitted = co_await admit_viewer(connection, *first, settings);
  if (!admitted) co_return std::nullopt;
  const auto tag = co_await read_first_tag(connection, *first, clock, admission_wait(settings), true);
  if (!tag) co_return std::nullopt;
  co_return PreparedViewer{connection, std::move(*first), *tag};
}

// The input thread of a session that takes input, aimed at the display input starts on.
qz_base::Thread start_input(const SessionSettings& settings, Shared& shared, InjectSettings& inject) {
  // Only a shared desktop takes input: the viewer of the synthetic picture was admitted to see a
  // test picture, not to drive whatever desktop this process can reach.
  if (settings.input && !settings.desktop_captured) {
    err_line("input disabled: the synthetic picture is not a desktop; viewer input is not injected");
  }
  if (!settings.input || !settings.desktop_captured) return {};
  auto [commands, receiver] = qz_stream::host_input::command_channel();
  shared.input_commands = std::move(commands);
  inject.log_keys = settings.log_keys;
  inject.log_input = settings.log_input;
  const auto d = settings.input_display.value_or(
      std::array<double, 4>{0, 0, double(settings.width), double(settings.height)});
  inject.display = qz_stream::inject_x11::Rect{d[0], d[1], d[2], d[3]};
  try {
    return start_inject_thread(std::move(receiver), inject);
  } catch (const std::system_error& e) {
    fatal_line(fmt::format("spawn inject thread: {}", e.what()));
  }
}

// What one viewer's streams may do: its rights, its input queue (a Team participant's input
// goes through its participant), its idle kick (armed from its own input right) and its session
// tools.
void grant(Shared& shared, const ViewerRights& rights, const qz_net::quic::Connection& connection,
           const SessionSettings& settings, qz_base::RuntimeHandle rt, qz_base::Clock& clock,
           const std::optional<qz_stream::host_input::CommandSender>& session_input) {
  shared.clipboard = rights.clipboard;
  shared.microphone = rights.microphone;
  shared.audio = rights.audio;
  shared.input_commands = rights.input ? session_input : std::nullopt;
  shared.input_refused = rights.input_refused;
  if (shared.input_commands && rights.session_id) {
    shared.input_participant =
        qz_stream::host_input::ManagedInputParticipant::create(*shared.input_commands, *rights.session_id);
    rt.spawn("qz-participant", close_participant_with(connection, shared.input_participant)).detach();
  }
  shared.idle_kick = qz_stream::idlekick::IdleKick::arm(std::make_shared<qz_stream::session_peer::QuicPeer>(connection),
                                                        settings.idle_kick_minutes, rights.input, rt, clock);
  auto authority = viewer_authority(connection, rights.input, settings.support_role);
  // The shared folder is a live Team owner's with control: the lease this connection was
  // admitted with decides (the guard checks it is still live at every operation).
  shared.file_root = rights.files ? settings.file_root : nullptr;
  shared.file_guard = authority;
  // The board covers the chosen display of a capture that can be parked under it (the portal's
  // cannot).
  shared.tools = viewer_tools(connection, std::move(authority), shared.feedback,
                              tools::whiteboard_bounds(shared.geometry, settings.displays.displays, shared.parkable),
                              shared.file_root, shared.participants);
}

// Who is connected, for the launcher: the display names the viewers gave, tools-only viewers too.
std::unique_ptr<qz_stream::host_participants::Publisher> publish_participants(std::shared_ptr<Members> members) {
  return qz_stream::host_participants::Publisher::start([members] {
    std::vector<std::optional<std::string>> names;
    std::lock_guard lock(members->mutex);
    for (const auto& m : members->entries) {
      if (m.connection.close_reason()) continue;
      std::lock_guard fb(m.viewer->feedback->mutex);
      names.push_back(m.viewer->feedback->display_name);
    }
    return names;
  });
}

// The launcher lists this session's viewers and disconnects them through the local-actions
// directory, whatever kind of host this is. A directory that cannot be prepared leaves the
// session without it, and says so.
std::unique_ptr<qz_stream::host_actions::Server> start_local_actions(std::shared_ptr<Members> members,
                                                                     const SessionSettings& settings) {
  namespace ha = qz_stream::host_actions;
  auto provider = [members] {
    std::vector<ha::ListedViewer> listed;
    std::lock_guard lock(members->mutex);
    for (const auto& m : members->entries) {
      ha::ListedViewer entry;
      entry.peer = std::make_shared<qz_stream::session_peer::QuicPeer>(m.connection);
      // The connection names the target: a record freed and another made at its address must
      // not inherit the target id (and a kick meant for the viewer that left).
      entry.key = m.connection.token();
      {
        std::lock_guard fb(m.viewer->feedback->mutex);
        entry.display_name = m.viewer->feedback->display_name;
      }
      entry.access = m.viewer->access;
      listed.push_back(std::move(entry));
    }
    return listed;
  };
  const bool asks = local_approval_asked(settings);
  try {
    return ha::Server::start_with_access_and_policy(
        std::move(provider), ha::RuntimePolicy{asks, settings.input, settings.clipboard && !settings.support_role,
                                               settings.audio && !settings.support_role});
  } catch (const std::exception& e) {
    err_line(fmt::format("local host actions unavailable: {}", e.what()));
    return nullptr;
  }
}

// The local user's control panel beside a shared desktop; the synthetic picture has nobody at
// its screen, so it gets none. It lists the session's open connections and reads the shown
// display from the session's geometry, try-locking both.
std::optional<qz_stream::linux_host_wing::HostWing> start_wing(std::shared_ptr<Members> members,
                                                               const SessionSettings& settings,
                                                               std::shared_ptr<qz_stream::host_session::GeometryCell> geometry,
                                                               bool real_capture) {
  namespace hw = qz_stream::linux_host_wing;
  hw::CaptureGeometry capture;
  for (const auto& d : settings.displays.displays) capture.monitors.push_back({d.x, d.y});
  capture.selection = [geometry]() -> std::optional<hw::CaptureSelection> {
    std::unique_lock lock(geometry->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return hw::CaptureSelection{geometry->current.display_index, geometry->current.width_px, geometry->current.height_px};
  };
  auto viewers = [members]() -> std::optional<std::vector<qz_net::quic::Connection>> {
    std::unique_lock lock(members->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    std::vector<qz_net::quic::Connection> open;
    for (const auto& m : members->entries) {
      if (!m.connection.close_reason()) open.push_back(m.connection);
    }
    return open;
  };
  return hw::register_owned_session_with_tools(std::move(viewers), real_capture, std::move(capture),
                                               settings.file_root != nullptr);
}

}  // namespace

namespace {

// Whether the capture can be parked under the whiteboard (an X11 capture; the portal's and the
// synthetic picture cannot).
bool can_park(const capture::Source& source) {
  const auto* cap = std::get_if<std::unique_ptr<capture::Capture>>(&source);
  return cap != nullptr && *cap && (*cap)->can_park();
}

// What the serving loop and its further viewers share.
struct Session {
  const SessionSettings& settings;
  qz_base::Clock& clock;
  qz_base::RuntimeHandle rt;
  std::shared_ptr<Shared> shared;  // the first viewer's records, the template of every other's
  std::optional<qz_stream::host_input::CommandSender> input;  // the session's queue to the input thread
  std::shared_ptr<ViewerList> viewers = std::make_shared<ViewerList>();
  std::shared_ptr<Members> members = std::make_shared<Members>();
  std::shared_ptr<EncoderLifecycle> lifecycle = std::make_shared<EncoderLifecycle>();
  // On a Team host the session decides the video format of further viewers (the encoder carries
  // the switches out).
  std::shared_ptr<managed_format::ManagedFormat> team_format;
  // Raised by the encode loop once the capture has ended for good: the input thread stops, and a
  // viewer arriving afterwards is told the desktop is being recovered rather than served.
  qz_stream::replace::CaptureFailed capture_failed = std::make_shared<std::atomic<bool>>(false);
  // The desktop's sound, from the first viewer that is sent pictures and may hear it until the
  // session ends.
  std::shared_ptr<SessionAudio> audio;
};

// The desktop's sound, started once the session has a viewer that is sent pictures and may hear
// it: a tools-only viewer is sent neither, so sound captured for it would reach nobody. Started
// beside the picture, which does not wait for it; viewers that join later are in the list it
// reads.
asio::awaitable<void> start_sound(Session& s, bool media_viewer, bool may_hear) {
  if (s.audio || !media_viewer || !may_hear) co_return;
  auto start_audio = [viewers = s.viewers]() -> std::shared_ptr<SessionAudio> { return SessionAudio::start(viewers); };
  s.audio = co_await qz_base::spawn_blocking(std::move(start_audio));
}

// A further connection R, admitted while the session runs: it joins the running encoder, or,
// when the encoder has stopped, it is what the next session serves first (given back here).
asio::awaitable<std::optional<PreparedViewer>> take_further(Session& s, qz_stream::replace::Replacement r) {
  const std::string address = qz_stream::signal_client::socket_addr_text(r.connection.remote_address());
  // Each viewer costs threads and a sender: the count covers every open viewer.
  if (s.members->prune().second >= kMaxViewers) {
    r.connection.close(2, "participant limit reached");
    co_return std::nullopt;
  }
  auto further_tag = co_await read_first_tag(r.connection, r.first, s.clock, kTagWait, false);
  if (!further_tag) co_return std::nullopt;
  const std::optional<std::size_t> joined = join_or_restart(*s.lifecycle, *s.members);
  if (!joined) co_return PreparedViewer{r.connection, std::move(r.first), *further_tag};
  out_line(fmt::format("viewer + {} (now {} connections)", address, *joined + 1));
  const ViewerRights rights = viewer_rights(s.settings, r.connection, true);
  auto extra = viewer_shared(*s.shared);
  extra->further_viewer = address;
  extra->view_choices = !rights.session_id.has_value();
  // Dropped when this step ends: a Team viewer refused meanwhile has its held streams dropped.
  auto [registered_tx, registered_rx] = qz_base::watch_channel<bool>(!rights.session_id.has_value());
  extra->registered = std::move(registered_rx);
  grant(*extra, rights, r.connection, s.settings, s.rt, s.clock, s.input);
  s.rt.spawn("qz-streams", stream_loop(r.connection, std::move(r.first), *further_tag, extra)).detach();
  if (s.team_format && rights.session_id) {
    const bool agreed =
        co_await team_video_format(r.connection, extra->feedback, *s.viewers, *s.team_format, s.settings, s.clock);
    if (!agreed) co_return std::nullopt;
  }
  if (register_further_viewer(r.connection, *further_tag, *extra, rights, s.settings, *s.lifecycle, *s.viewers,
                              *s.members, s.rt, s.capture_failed)) {
    (void)registered_tx.send(true);
    co_await start_sound(s, *further_tag != kTagNotMedia, rights.audio);
  }
  co_return std::nullopt;
}

// The encode thread of the session, over `source`; `done` is set when its loop has ended.
qz_base::Thread start_encode_thread(const Session& s, std::shared_ptr<capture::Source> source,
                                    std::shared_ptr<capture::DisplaySwitching> switching,
                                    std::shared_ptr<HostSignals> signals, const SessionHooks& hooks,
                                    std::promise<void> done) {
  const SessionSettings& settings = s.settings;
  EncodeWork work{encode_options(settings, settings.width, settings.height), s.viewers, std::move(source), s.lifecycle,
                  s.shared->stats_tx, hooks.on_interval, hooks.clock, std::move(switching), std::move(done)};
  work.handoff = settings.handoff;
  work.managed_format = s.team_format;
  work.signals = std::move(signals);
  work.capture_failed = s.capture_failed;
  // Every connection of the session, tools-only viewers too: under the lifecycle's lock, so that
  // a further viewer is either in the list by then or finds the desktop gone when it registers.
  work.close_others = [lifecycle = s.lifecycle, members = s.members](std::uint32_t code, const std::string& reason) {
    std::lock_guard life(lifecycle->mutex);
    std::lock_guard lock(members->mutex);
    for (const auto& m : members->entries) m.connection.close(code, reason);
  };
  // Asked by the loop under the lifecycle's lock, the lock a further viewer registers under.
  work.others_open = [members = s.members] { return members->any_open(); };
  try {
    return qz_base::Thread("qz-encode", std::move(work));
  } catch (const std::system_error& e) {
    fatal_line(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

// The first encoder is chosen for the viewer's decoders: unless the host's own codec and 4:2:0
// leave nothing to choose, the viewer's capability list is given up to 200 ms to arrive on its
// control stream. The session goes on without it after that.
asio::awaitable<void> wait_capabilities(const SessionSettings& settings, Feedback& feedback, qz_base::Clock& clock) {
  if (settings.codec && settings.chroma == codec::Chroma::Yuv420_8) co_return;
  const auto until = clock.now() + 200ms;
  for (;;) {
    {
      std::lock_guard lock(feedback.mutex);
      if (feedback.formats) co_return;
    }
    if (clock.now() >= until) co_return;
    co_await qz_base::sleep_for(clock, 5ms);
  }
}

// What a running session holds beside its viewers, released in order when it ends.
struct SessionThreads {
  // The session's own subscriptions of its geometry and statistics channels.
  std::optional<qz_base::BroadcastReceiver<control::HostGeometry>> geometry_rx;
  std::optional<qz_base::BroadcastReceiver<control::HostLinkStats>> stats_rx;
  std::shared_ptr<HostSignals> signals = std::make_shared<HostSignals>();
  InjectSettings inject;
  qz_base::Thread inject_thread;
  std::unique_ptr<qz_stream::host_actions::Server> local_actions;
  std::optional<qz_stream::linux_host_wing::HostWing> wing;
  std::unique_ptr<qz_stream::host_participants::Publisher> publisher;
  std::shared_ptr<capture::DisplaySwitching> switching;
  std::future<void> encoder_done;
  qz_base::Thread encode_thread;
};

// 5.1-5.11: the first viewer's records, its rights, its input and its streams; then its media
// sender, in the session's lists.
asio::awaitable<std::shared_ptr<Viewer>> start_first_viewer(Session& s, SessionThreads& t, PreparedViewer& first,
                                                            const capture::Source& source, const SessionHooks& hooks) {
  auto [geometry_tx, geometry_rx] = qz_base::broadcast_channel<control::HostGeometry>(16);
  auto [stats_tx, stats_rx] = qz_base::broadcast_channel<control::HostLinkStats>(16);
  t.geometry_rx.emplace(std::move(geometry_rx));
  t.stats_rx.emplace(std::move(stats_rx));
  s.shared = start_shared(s.settings, geometry_tx, stats_tx);
  s.shared->bake_cursor = s.settings.bake_cursor;
  s.shared->clock = hooks.clock;
  s.shared->parkable = can_park(source);
  // The user's last input, on the encode loop's own clock: its forced captures, its input
  // latency and its still frames follow it.
  t.inject.on_input = [signals = t.signals, c = &s.clock] {
    signals->last_input_ms.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(c->now().time_since_epoch()).count());
  };
  t.inject.capture_failed = s.capture_failed;
  t.inject_thread = start_input(s.settings, *s.shared, t.inject);
  s.input = s.shared->input_commands;
  if (s.settings.managed) s.team_format = std::make_shared<managed_format::ManagedFormat>();
  const qz_net::quic::Connection& connection = first.connection;
  const ViewerRights rights = viewer_rights(s.settings, connection, false);
  grant(*s.shared, rights, connection, s.settings, s.rt, s.clock, s.input);
  join_participants(*s.shared->participants, connection, rights);
  // The launcher's view of the session starts before the viewer's streams do, so that its thread
  // is there before anything the viewer opens.
  t.local_actions = start_local_actions(s.members, s.settings);
  s.rt.spawn("qz-streams", stream_loop(connection, std::move(first.first), first.tag, s.shared)).detach();

  auto viewer = start_viewer_sender(connection, s.settings, *s.shared, s.rt);
  viewer->audio = rights.audio;
  viewer->access = rights.access;
  const bool media_viewer = first.tag != kTagNotMedia;
  if (media_viewer) {
    std::lock_guard lock(s.viewers->mutex);
    s.viewers->viewers.push_back(viewer);
  }
  s.members->add(Member{connection, viewer});
  co_return viewer;
}

// 5.14-5.17: the local user's views of the session. A support session shows no control panel of
// the host's: the launcher's support controls stand in its place (they sit in the screen's
// corner when no host panel is there to stack on).
asio::awaitable<void> start_local_views(Session& s, SessionThreads& t, const capture::Source& source) {
  if (!s.settings.support_role) {
    // Started off the runtime: the panel's start waits up to 3 s for its window.
    auto wing_start = [members = s.members, &settings = s.settings, geometry = s.shared->geometry,
                       real = std::holds_alternative<std::unique_ptr<capture::Capture>>(source)] {
      return start_wing(members, settings, geometry, real);
    };
    t.wing = co_await qz_base::spawn_blocking(std::move(wing_start));
  }
  t.publisher = publish_participants(s.members);
}

// 5.19-5.21: the capability wait, then the encode thread over the session's source.
asio::awaitable<void> start_picture(Session& s, SessionThreads& t, std::shared_ptr<capture::Source> source,
                                    const SessionHooks& hooks) {
  t.switching = session_switching(s.settings.displays, s.settings.fps, s.shared->geometry, s.shared->geometry_tx);
  if (t.inject_thread.joinable()) {
    t.switching->aim_input = [retarget = t.inject.retarget](const capture::InputRect& r) {
      std::lock_guard lock(retarget->mutex);
      retarget->rect = qz_stream::inject_x11::Rect{r.x, r.y, r.width, r.height};
    };
  }
  co_await wait_capabilities(s.settings, *s.shared->feedback, s.clock);
  std::promise<void> done;
  t.encoder_done = done.get_future();
  t.encode_thread = start_encode_thread(s, std::move(source), t.switching, t.signals, hooks, std::move(done));
}

// 7. The session's threads end in order: the launcher's views, the encoder (which ends once no
// viewer of any kind is left; waited for off the runtime), the input thread (letting go of
// whatever is still held), the sound.
asio::awaitable<void> stop_session(Session& s, SessionThreads& t) {
  auto stop_actions = [&t] { t.local_actions.reset(); };
  co_await qz_base::spawn_blocking(std::move(stop_actions));
  t.publisher.reset();
  auto wait_encoder = [&t] { t.encoder_done.wait(); };
  co_await qz_base::spawn_blocking(std::move(wait_encoder));
  // The thread's body catches every error the loop throws; anything else escaping it is a fault
  // of the program.
  try {
    t.encode_thread.join();
  } catch (...) {
    fatal_line("encode thread panicked");
  }
  t.inject.stop->store(true);
  if (t.inject_thread.joinable()) {
    auto wait_input = [&t] { t.inject_thread.join(); };
    co_await qz_base::spawn_blocking(std::move(wait_input));
  }
  auto stop_audio = [&s] { s.audio.reset(); };
  co_await qz_base::spawn_blocking(std::move(stop_audio));
  t.wing.reset();
}

// 6. Serving: the session lives while any viewer does; further connections join it. A further
// connection that came after the encoder stopped is given back, for the next session to serve.
asio::awaitable<std::optional<PreparedViewer>> serve_viewers(Session& s, qz_net::reach::HostEndpoints& endpoints) {
  for (;;) {
    auto [current, open] = s.members->prune();
    if (!current) co_return std::nullopt;
    auto replacement = co_await serving_wait(*current, endpoints, s.settings, s.clock, s.capture_failed);
    if (!replacement) continue;
    auto restart = co_await take_further(s, std::move(*replacement));
    if (restart) co_return restart;
  }
}

}  // namespace

asio::awaitable<SessionOutcome> serve_session(qz_net::quic::Connection connection, capture::Source source,
                                              SessionSettings settings, qz_net::reach::HostEndpoints endpoints,
                                              SessionHooks hooks, std::optional<PreparedViewer> prepared) {
  qz_base::Clock& clock = hooks.clock ? *hooks.clock : qz_base::default_clock();
  const auto shown = shown_display(settings.displays);

  auto admitted = co_await first_viewer(std::move(connection), settings, clock, std::move(prepared));
  if (!admitted) co_return SessionOutcome{std::move(source), shown};

  // 5. Start-up.
  auto rt = co_await qz_base::current_runtime();
  Session session{settings, clock, rt};
  SessionThreads threads;
  auto viewer = co_await start_first_viewer(session, threads, *admitted, source, hooks);
  co_await start_local_views(session, threads, source);
  auto held_source = std::make_shared<capture::Source>(std::move(source));
  co_await start_picture(session, threads, held_source, hooks);
  co_await start_sound(session, admitted->tag != kTagNotMedia, viewer->audio);

  // 6-7. Serving, then the end.
  auto restart = co_await serve_viewers(session, endpoints);
  co_await stop_session(session, threads);
  SessionOutcome outcome{std::move(*held_source), threads.switching->current};
  outcome.prepared = std::move(restart);
  outcome.served = true;
  co_return outcome;
}

asio::awaitable<SessionOutcome> serve_prepared(PreparedViewer viewer, capture::Source source, SessionSettings settings,
                                               qz_net::reach::HostEndpoints endpoints, SessionHooks hooks) {
  auto connection = viewer.connection;
  co_return co_await serve_session(std::move(connection), std::move(source), std::move(settings), std::move(endpoints),
                                   std::move(hooks), std::move(viewer));
}

}  // namespace qz_host::linux
