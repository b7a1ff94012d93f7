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

#include <chrono>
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
#include "client/files/operations.hpp"
#include "client/overlay/dialogs.hpp"
#include "client/tools/board.hpp"
#include "client/tools/file_box.hpp"
#include "client/tools/inspect_retry.hpp"
#include "client/tools/picker.hpp"
#include "client/tools/video_format.hpp"
#include "client/tools/video_format_preferences.hpp"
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
struct ShareFile {
  TransferCancel cancel;
  std::shared_ptr<TransferProgress> progress;
  std::string path;
};
struct FileBoxList {};
struct FileBoxRemove {
  std::string path;
};
struct Download {
  TransferCancel cancel;
  std::shared_ptr<TransferProgress> progress;
  std::string local;
  std::string remote;
  bool replace_confirmed = false;  // the person confirmed overwriting the regular file there
};
struct ProbeLegacyMacFiles {};
struct List {
  std::string path;  // the host folder, relative to its shared folder
};
}  // namespace work

struct Work {
  Identity identity;
  qz_net::quic::Connection connection;
  std::variant<work::RemoteAction, work::Inspect, work::RefreshCapabilities, work::Participants, work::Board,
               work::HideBoard, work::ShareFile, work::FileBoxList, work::FileBoxRemove, work::Download,
               work::ProbeLegacyMacFiles, work::List>
      item;

  bool board_lane() const {
    return std::holds_alternative<work::Board>(item) || std::holds_alternative<work::HideBoard>(item);
  }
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
struct ShareFile {
  std::optional<std::string> error;
};
struct FileBoxList {
  std::variant<std::vector<st::SharedFile>, std::string> outcome;
};
struct FileBoxRemove {
  std::optional<std::string> error;
};
struct Transfer {
  std::optional<std::string> error;
};
struct ProbeLegacyMacFiles {
  bool ok = false;
};
struct List {
  std::variant<qz_stream::file_transfer::Listing, std::string> outcome;
};
}  // namespace done

struct Done {
  Identity identity;
  std::variant<done::RemoteAction, done::Inspect, done::RefreshCapabilities, done::Participants, done::Board,
               done::ShareFile, done::FileBoxList, done::FileBoxRemove, done::Transfer, done::ProbeLegacyMacFiles,
               done::List>
      result;
};

// The legacy file probe of a host that lists files without announcing it.
struct LegacyProbe {
  bool wanted = false;
  bool in_flight = false;
  bool failed = false;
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
// How long the destructor waits for a worker to end after cancelling it (real time: it bounds
// the viewer's exit, not a schedule of the session).
inline constexpr std::chrono::milliseconds kWorkerStopWait{2000};
inline constexpr const char* kBusy = "Tools are busy; try again";
inline constexpr const char* kWaitingForRemote = "원격 작업 응답을 기다리는 중입니다";
inline constexpr const char* kLaneFull = "작업 대기열이 가득 찼습니다. 다시 시도하세요.";
inline constexpr const char* kUnexpectedReply = "예상과 다른 호스트 응답입니다";
inline constexpr const char* kRemoteResult = "원격 작업 결과";
inline constexpr const char* kConnectionChanged = "연결이 변경되어 작업을 취소했습니다";

// The host's own text of a failure (its top level only).
std::string top_message(const std::exception& e);

// The file lane's run of a File box, transfer or probe item.
bool file_box_item(const Work& work);
boost::asio::awaitable<Done> run_file_box_item(Work work, qz_base::Clock& clock);

// Whether `snapshot` offers the session action `code`.
bool action_enabled(int code, const st::Snapshot& snapshot);
// Whether `kind` answers the session action `code`.
bool reply_expected(int code, st::ReplyKind kind);

class Tools {
 public:
  using Log = std::function<void(const std::string&)>;
  // Starts both workers. `log` takes the discovery lines (standard error when empty); `clock`
  // times every schedule and every exchange and must outlive the object.
  explicit Tools(qz_base::Clock& clock = qz_base::default_clock(), Log log = {});
  // Stops both workers: work still queued is dropped, the exchange in hand is cancelled, and the
  // workers are waited for (at most kWorkerStopWait each), so that neither touches the clock or
  // a connection handle after the object is gone.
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

  // The whiteboard. The board takes input only while it is active: no dialog or shortcuts panel
  // open, drawing switched on by the whiteboard panel, and a host that has the whiteboard.
  bool board_active() const;
  // One pointer or pen event at a board point (fractions of the remote desktop).
  void board_point(st::Point point, BoardPhase phase);
  // The remote desktop's size in pixels (ignored unless both are positive).
  void set_board_size(float width, float height);
  // Saves the strokes and texts as the newest undo step (32 at most).
  void checkpoint();
  // Removes every stroke and text the eraser touches on its way from `from` to `to`.
  void erase_between(st::Point from, st::Point to);
  // Places the text entry at `point`.
  void add_text(st::Point point);
  // Ends a stroke, shape or eraser gesture, sending the board once when one was in progress.
  void finish_gesture();
  // Hands the whole board to the board lane unless a send is in flight or queued hides wait;
  // then it only marks the board dirty, so the newest state goes out once the way is free.
  void send_board(bool visible);
  // The whiteboard panel's actions.
  void choose_tool(BoardTool tool);
  void choose_colour(std::size_t index);
  void choose_width(float width);
  void choose_text_size(float size);
  void choose_opacity(float opacity);
  void choose_fill(bool fill);
  void toggle_visible();
  void undo();
  void clear_all();
  const Board& board() const { return board_; }
  std::string& text_entry() { return board_.text_entry; }

  // The File box. A file dropped on the window goes to the File box while its panel is open;
  // false leaves the drop to the window.
  bool dropped_file(std::string path);
  void offer_local_file(std::string path);
  void start_file_box_upload(std::string path);
  void request_box_list();
  // Downloads the host path (relative to the host's shared folder) into the local path; an
  // existing file there is replaced only when the person confirmed that.
  void start_transfer(std::string local, std::string remote, bool replace_confirmed = false);
  // The file pickers: one at a time, each on a thread of its own; the answer comes back through
  // poll(). The save picker starts in the download folder.
  void pick_file();
  void pick_save(const st::SharedFile& entry);
  std::string download_folder;
  // Takes back one of the viewer's own offers.
  void remove_offer(const std::string& path);
  // Asks the running transfer to stop.
  void cancel_transfer();
  const std::vector<st::SharedFile>& shared_files() const { return shared_files_; }
  bool transfer_running() const { return transfer_cancel_ != nullptr; }
  const std::shared_ptr<TransferProgress>& transfer_progress() const { return transfer_progress_; }
  const LegacyProbe& legacy_probe() const { return probe_; }
  // The last listing of a host folder, and the folder listings are taken of.
  const std::optional<qz_stream::file_transfer::Listing>& listing() const { return listing_; }
  const std::string& remote_folder() const { return remote_folder_; }

  // The saved quality of the authenticated host, bound each turn with its key text and the token
  // of the connection it was authenticated on (a key of another connection counts as none). A
  // newly bound key loads that host's saved quality; once per bound key, when the host is known
  // and nothing remote is pending, the saved quality is asked for (when the host takes it).
  void bind_quality_identity(std::optional<std::pair<std::string, std::uint64_t>> key);
  const std::optional<std::pair<std::string, std::uint64_t>>& quality_key() const { return quality_key_; }

  // The colour format: the per-turn step (after sync) with the window's binding of the session
  // to its host key, and the person's choice in the menu.
  void sync_video_format(std::optional<qz_client::viewer_video_format::Binding> binding);
  void request_video_format(st::VideoFormat format);
  const qz_client::viewer_video_format::Controller& video_format() const { return video_format_; }
  // Where the saved formats are kept (the profile's, unless a test says otherwise).
  std::function<qz_stream::video_format_preferences::Store()> video_format_store =
      &qz_stream::video_format_preferences::Store::local;

  // What the file browser may bind to: only while `allowed` (the window lets file sharing
  // happen now), the host offers file transfer and the tools hold an open session connection.
  // The key is the session generation, the capture epoch and the connection's identity; the
  // File box flag says the host shares through its File box and can list it (a host that only
  // takes offers has no catalogue for the browser to show).
  std::optional<qz_stream::viewer_file_browser::Session> file_browser_session(bool allowed) const;

  // Read by the window code.
  const std::optional<Identity>& identity() const { return identity_; }
  const std::optional<st::Snapshot>& snapshot() const { return snapshot_; }
  const std::string& host_name() const { return host_name_; }
  const Capabilities& capabilities() const { return caps_; }
  const std::vector<st::Participant>& participants() const { return participants_; }
  const std::string& notice() const { return notice_; }
  // Counts what came in from the host's side or the pickers (replies, results, a new session):
  // what the overlay shows of the tools may have changed since it last read this, with no picture
  // or window event to say so.
  std::uint64_t revision() const { return revision_; }
  const qz_stream::inspect_retry::InspectRetry& inspect_schedule() const { return inspect_; }
  const qz_stream::inspect_retry::CapabilityRefresh& capability_refresh() const { return refresh_; }
  std::optional<int> pending_remote_action() const { return pending_action_; }
  // A remote action or a colour-format request is on its way: nothing else remote starts, and
  // the window's display switches wait.
  bool exchange_pending() const { return pending_action_.has_value() || video_format_.state.pending.has_value(); }
  std::size_t board_backlog() const { return board_backlog_.size(); }
  bool board_in_flight() const { return board_.in_flight; }

  // What the session dialogs show; the replies of the requests they make come back here.
  qz_client::session_dialogs::State dialogs;

  // Written by the window code.
  Panel panel = Panel::none;
  bool file_browser_request = false;
  bool tools_want_keyboard = false;
  bool end_menu_open = false;
  bool end_session_requested = false;
  bool shortcuts_open = false;
  bool dialog_open = false;  // a session dialog is showing
  bool drawing_active = false;
  bool picker_open = false;  // a file picker is showing
  std::optional<Rect> toolbar_rect, panel_rect, end_menu_rect, dialog_rect;

 private:
  void log(const std::string& line) const;
  void stop_workers();
  bool bound_and_open() const;
  bool remote_pending() const { return pending_action_.has_value(); }
  // A remote action that did not go out, or came back failed: the notice and the dialogs' failed
  // action, with `text`.
  void refuse_remote(int action, std::string text);
  void reset_for_session();
  void apply(Done done);
  void on_inspect(done::Inspect result);
  void on_refresh(done::RefreshCapabilities result);
  void on_remote(done::RemoteAction result);
  void drain_board_backlog(bool& blocked);
  void board_press(st::Point point);
  void board_move(st::Point point);
  void finish_if_drawing();
  void drop_gesture();
  st::Color stroke_colour() const;
  std::optional<st::StrokeStyle> shape_style(const st::Stroke& stroke) const;
  void start_inspect();
  void start_refresh();
  void start_probe();
  void refresh_box_list();
  void on_file_result(Done& done);
  void take_picker_answers();
  void start_picker(std::function<PickerSelection()> run);
  qz_base::TrySendResult<Work> hand_file(Work work);

  struct Lane;

  qz_base::Clock& clock_;
  Log log_;
  std::vector<std::unique_ptr<Lane>> lanes_;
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
  std::uint64_t revision_ = 0;

  std::deque<Work> board_backlog_;
  Board board_;

  std::vector<st::SharedFile> shared_files_;
  bool box_list_in_flight_ = false;
  std::optional<qz_base::Instant> last_box_list_;  // none: long enough ago
  TransferCancel transfer_cancel_;
  std::shared_ptr<TransferProgress> transfer_progress_;
  LegacyProbe probe_;
  qz_client::viewer_video_format::Controller video_format_;
  std::optional<std::pair<std::string, std::uint64_t>> quality_key_;
  bool quality_default_sent_ = false;
  std::optional<qz_stream::file_transfer::Listing> listing_;
  std::string remote_folder_;
  std::optional<qz_base::UnboundedSender<std::pair<Identity, PickerSelection>>> picker_tx_;
  std::optional<qz_base::Receiver<std::pair<Identity, PickerSelection>>> picker_rx_;
};

}  // namespace qz_client::linux::linux_session_tools
