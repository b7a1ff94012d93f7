// The viewer's in-session tools.
//
// One Tools object lives on the window thread for the whole viewer run. It keeps what the tools
// panels show (the host's snapshot and capabilities, participants, the board, notices) and hands
// every exchange with the host to one of two worker threads: the file lane ("qz-linux-files":
// inspects, capability refreshes, remote actions, participants) and the board lane
// ("qz-linux-board": whiteboard sends), so a board update never waits behind a slow request. The
// window thread never waits: work goes over bounded lanes of 8 with non-blocking sends, results
// come back on one unbounded queue that poll() drains. Every work item and result carries the
// Identity of the session it was made for; the workers drop work of a session that is no longer
// current, poll() drops its results.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/thread.hpp"
#include "client/files/browser.hpp"
#include "client/tools/inspect_retry.hpp"
#include "net/quic/endpoint.hpp"
#include "stream/session_tools/exchange.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_client::linux::linux_session_tools {

namespace st = qz_stream::session_tools;
using qz_stream::inspect_retry::Scope;

// One session connection: the session generation and the host capture epoch.
struct Identity {
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The one value the workers share with the window thread.
class IdentitySlot {
 public:
  void set(std::optional<Identity> identity);
  bool current(Identity identity) const;

 private:
  mutable std::mutex mutex_;
  std::optional<Identity> identity_;
};

// Session action codes of the viewer's session menu.
namespace action_code {
inline constexpr int note = 500, lock = 501, log_out = 502, restart = 503, safe_restart = 504,
                     force_quit_dialog = 505, get_clipboard = 506, paste_text = 507, wallpaper = 508,
                     lock_on_disconnect = 509, lock_and_end = 510, display_modes = 511, windows = 512,
                     show_desktop = 513, quality_auto = 514, quality_speed = 515, quality_quality = 516,
                     quality_custom = 517, inspect = 518, participants = 519, check_update = 520,
                     file_box = 521, whiteboard = 522, quality_settings = 523;
}

namespace work {
struct RemoteAction {
  int code = 0;
  st::Request request;
};
struct Inspect {};
struct RefreshCapabilities {
  Scope scope;
};
struct Participants {};
struct Board {
  bool visible = false;
  bool include_texts = false;
  std::vector<st::Stroke> strokes;
  std::vector<st::BoardText> texts;
};
struct HideBoard {};
}  // namespace work

struct Work {
  Identity identity;
  qz_net::quic::Connection connection;
  std::variant<work::RemoteAction, work::Inspect, work::RefreshCapabilities, work::Participants, work::Board,
               work::HideBoard>
      item;

  bool board_lane() const { return item.index() >= 4; }
};

// A failed exchange: the error's top-level text and the stage it failed at.
struct Failure {
  std::string message;
  st::RequestFailureStage stage = st::RequestFailureStage::read_reply;
};

namespace done {
struct RemoteAction {
  int code = 0;
  st::Request request;
  std::variant<st::Reply, std::string> outcome;  // the reply as it came, or the failure text
};
struct Inspect {
  std::variant<st::Snapshot, Failure> outcome;
};
struct RefreshCapabilities {
  Scope scope;
  std::variant<st::Snapshot, Failure> outcome;
};
struct Participants {
  std::variant<std::vector<st::Participant>, std::string> outcome;
};
struct Board {
  std::optional<std::string> error;
};
}  // namespace done

struct Done {
  Identity identity;
  std::variant<done::RemoteAction, done::Inspect, done::RefreshCapabilities, done::Participants, done::Board> result;
};

// Logical-point rectangle the overlay last drew something in.
struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool contains(float px, float py) const { return px >= x && py >= y && px <= x + w && py <= y + h; }
};

enum class Panel : std::uint8_t { none, file_box, files, whiteboard, participants };

struct Capabilities {
  bool whiteboard = false;
  bool board_texts = false;
  bool board_styles = false;
  bool participants = false;
  bool file_transfer = false;
  bool file_box = false;
  bool file_box_list = false;
};

inline constexpr std::size_t kLaneCapacity = 8;
inline constexpr std::size_t kMaxParticipants = 128;
inline constexpr const char* kBusy = "Tools are busy; try again";
inline constexpr const char* kWaitingForRemote = "원격 작업 응답을 기다리는 중입니다";
inline constexpr const char* kLaneFull = "작업 대기열이 가득 찼습니다. 다시 시도하세요.";
inline constexpr const char* kUnexpectedReply = "예상과 다른 호스트 응답입니다";
inline constexpr const char* kConnectionChanged = "연결이 변경되어 작업을 취소했습니다";

// Whether `snapshot` offers the session action `code`.
bool action_enabled(int code, const st::Snapshot& snapshot);
// Whether `kind` answers the session action `code`.
bool reply_expected(int code, st::ReplyKind kind);

class Tools {
 public:
  using Log = std::function<void(const std::string&)>;
  // Starts both workers. `log` takes the discovery lines (standard error when empty); `clock`
  // times every schedule and every exchange and must outlive the workers.
  explicit Tools(qz_base::Clock& clock = qz_base::default_clock(), Log log = {});
  ~Tools();
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

  void sync(std::uint64_t generation, std::uint64_t epoch, std::optional<qz_net::quic::Connection> connection);
  void poll();
  void queue(Work work);
  void refresh_participants();
  bool connected() const;
  void apply_snapshot(st::Snapshot snapshot);
  bool contains(double x, double y, double scale) const;
  bool blocks_remote_input() const;

  void perform(int code, bool flag);
  void set_panel(Panel panel, bool show_board);
  bool remote_action_available(int code) const;
  void submit_remote(int code, st::Request request);

  // A key combination chosen in the shortcuts panel, for the current session.
  void choose_shortcut(std::vector<std::uint16_t> keys);
  // The chosen combination, taken once, while nothing remote is pending and its session is
  // still the current one; a combination of another session is dropped.
  std::optional<std::vector<std::uint16_t>> take_shortcut();

  // Hands the board's current state to the board lane unless a send is in flight; then it only
  // marks the board dirty, so the newest state goes out once the answer is back.
  void send_board(bool visible, std::vector<st::Stroke> strokes, std::vector<st::BoardText> texts);

  // What the file browser may bind to: only while `allowed` (the window lets file sharing
  // happen now), the host offers file transfer and the tools hold an open session connection.
  // The key is the session generation, the capture epoch and the connection's identity; the
  // File box flag says the host shares through its File box.
  std::optional<qz_stream::viewer_file_browser::Session> file_browser_session(bool allowed) const;

  // Read by the window code.
  const std::optional<Identity>& identity() const { return identity_; }
  const std::optional<st::Snapshot>& snapshot() const { return snapshot_; }
  const std::string& host_name() const { return host_name_; }
  const Capabilities& capabilities() const { return caps_; }
  const std::vector<st::Participant>& participants() const { return participants_; }
  const std::string& notice() const { return notice_; }
  const qz_stream::inspect_retry::InspectRetry& inspect_schedule() const { return inspect_; }
  const qz_stream::inspect_retry::CapabilityRefresh& capability_refresh() const { return refresh_; }
  std::optional<int> pending_remote_action() const { return pending_action_; }
  std::size_t board_backlog() const { return board_backlog_.size(); }
  bool board_in_flight() const { return board_in_flight_; }

  // Written by the window code.
  Panel panel = Panel::none;
  bool file_browser_request = false;
  bool tools_want_keyboard = false;
  bool end_menu_open = false;
  bool end_session_requested = false;
  bool shortcuts_open = false;
  bool dialog_open = false;  // a session dialog is showing
  bool drawing_active = false;
  bool pointer_tool = true;  // the board's pointer tool is selected (no drawing tool)
  std::optional<Rect> toolbar_rect, panel_rect, end_menu_rect, dialog_rect;

 private:
  void log(const std::string& line) const;
  bool bound_and_open() const;
  bool remote_pending() const { return pending_action_.has_value(); }
  void reset_for_session();
  void apply(Done done);
  void on_inspect(done::Inspect result);
  void on_refresh(done::RefreshCapabilities result);
  void on_remote(done::RemoteAction result);
  void drain_board_backlog(bool& blocked);
  void start_inspect();
  void start_refresh();
  qz_base::TrySendResult<Work> hand_file(Work work);

  qz_base::Clock& clock_;
  Log log_;
  std::shared_ptr<IdentitySlot> slot_ = std::make_shared<IdentitySlot>();
  std::optional<qz_base::Sender<Work>> file_tx_, board_tx_;
  std::optional<qz_base::Receiver<Done>> done_rx_;

  std::optional<Identity> identity_;
  std::optional<qz_net::quic::Connection> connection_;
  std::optional<st::Snapshot> snapshot_;
  std::string host_name_;
  Capabilities caps_;
  qz_stream::inspect_retry::InspectRetry inspect_;
  qz_stream::inspect_retry::CapabilityRefresh refresh_;
  std::optional<int> pending_action_;
  std::optional<std::pair<Identity, std::vector<std::uint16_t>>> pending_shortcut_;
  std::vector<st::Participant> participants_;
  std::string notice_;

  std::deque<Work> board_backlog_;
  bool board_in_flight_ = false;
  bool board_dirty_ = false;
  bool last_sent_visible_ = false;
  std::optional<work::Board> board_latest_;
};

}  // namespace qz_client::linux::linux_session_tools
