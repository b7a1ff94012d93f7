/*
 * Runs the session tools of the viewer: the owner's calls become work items, two worker lanes
 * carry them out against the host, and the results come back through one channel that poll drains.
 * File and control requests use one lane and whiteboard updates the other, so a slow exchange on
 * one does not hold up the other. Each item and result carries the identity of its session, and
 * the lanes and the owner compare it with the current one to drop what is stale. A session change
 * goes through sync, which resets the per-session state; poll must then be called regularly, since
 * it applies results and starts the checks that are due.
 */
#include "client/tools/tools.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/utf8.hpp"

namespace qz_client::linux::linux_session_tools {

namespace {

namespace act = st::action;
namespace code = action_code;
using qz_base::SendStatus;

// Merges several lambdas into one callable, so that std::visit picks the overload matching the
// alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool listed(const st::Snapshot& s, std::string_view label) {
  return std::find(s.capabilities.begin(), s.capabilities.end(), label) != s.capabilities.end();
}


boost::asio::awaitable<std::variant<st::Snapshot, Failure>> inspect_once(qz_net::quic::Connection connection,
                                                                         qz_base::Clock& clock) {
  // A failed request keeps the stage at which it failed, because the retry schedule decides by
  // stage. A reply of another kind is reported as invalid_reply.
  st::Diagnosed diagnosed = co_await st::request_inspect_diagnosed(std::move(connection), clock);
  if (auto* failure = std::get_if<st::RequestFailure>(&diagnosed)) {
    co_return Failure{failure->error.message(), failure->stage};
  }
  auto& reply = std::get<st::Reply>(diagnosed);
  if (auto* snapshot = reply.as_snapshot()) co_return std::move(*snapshot);
  co_return Failure{"unexpected inspect reply", st::RequestFailureStage::invalid_reply};
}

// One work item's operation on the lane's runtime; nothing for a HideBoard.
boost::asio::awaitable<std::optional<Done>> run_item(Work w, const IdentitySlot& slot, qz_base::Clock& clock) {
  if (file_box_item(w)) {
    Done done = co_await run_file_box_item(std::move(w), clock);
    co_return done;
  }
  Done out{w.identity, {}};
  if (auto* item = std::get_if<work::RemoteAction>(&w.item)) {
    // The outcome starts as kConnectionChanged and is replaced only if the request is really
    // attempted. An action whose session has gone therefore still reports a result instead of
    // vanishing.
    done::RemoteAction result{item->code, item->request, std::string(kConnectionChanged)};
    if (slot.current(w.identity) && !w.connection.close_reason()) {
      try {
        // The request is sent as a copy because the result keeps the original: on_remote reads its
        // values to update the snapshot after an acknowledgement.
        st::Request copy = item->request;
        st::Reply reply = co_await st::request(w.connection, std::move(copy), clock);
        result.outcome = std::move(reply);
      } catch (const std::exception& e) {
        result.outcome = top_message(e);
      }
    }
    out.result = std::move(result);
  } else if (std::holds_alternative<work::Inspect>(w.item)) {
    // Named locals: g++ 12 can destroy an aggregate temporary around a co_await twice.
    std::variant<st::Snapshot, Failure> outcome = co_await inspect_once(w.connection, clock);
    done::Inspect result{std::move(outcome)};
    out.result = std::move(result);
  } else if (auto* refresh = std::get_if<work::RefreshCapabilities>(&w.item)) {
    std::variant<st::Snapshot, Failure> outcome = co_await inspect_once(w.connection, clock);
    done::RefreshCapabilities result{refresh->scope, std::move(outcome)};
    out.result = std::move(result);
  } else if (std::holds_alternative<work::Participants>(w.item)) {
    done::Participants result{std::string()};
    // The error string is the initial alternative, and each path below overwrites it with either
    // the list or a message.
    try {
      st::Request request(act::Participants{});
      st::Reply reply = co_await st::request(w.connection, std::move(request), clock);
      if (auto* list = reply.as_participants()) {
        result.outcome = *list;
      } else {
        result.outcome = std::string("unexpected participants reply");
      }
    } catch (const std::exception& e) {
      result.outcome = top_message(e);
    }
    out.result = std::move(result);
  } else if (auto* board = std::get_if<work::Board>(&w.item)) {
    done::Board result;
    try {
      // The request form follows include_texts; the older form carries strokes only.
      st::Request request = board->include_texts
                                ? st::Request(act::WhiteboardV2{board->visible, board->strokes, board->texts})
                                : st::Request(act::Whiteboard{board->visible, board->strokes});
      st::Reply reply = co_await st::request(w.connection, std::move(request), clock);
      if (reply.kind() != st::ReplyKind::ack) result.error = "unexpected whiteboard reply";
    } catch (const std::exception& e) {
      result.error = top_message(e);
    }
    out.result = std::move(result);
  } else {  // HideBoard: sent whether or not its session is current, its outcome never reported
    // Failures are swallowed on purpose here: hiding is a best effort for a session that may
    // already be closing, and the empty return tells the lane that there is nothing to report.
    try {
      st::Request hide(act::Whiteboard{false, {}});
      st::Reply ignored = co_await st::request(w.connection, std::move(hide), clock);
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
  }
  co_return out;
}

// What a lane's worker thread and the tools object share: the stop request, the lane's task
// while it runs (so the owner can cancel the exchange in hand), and whether the thread has let go
// of everything it held.
struct LaneControl {
  // Guards the fields below, which the worker and the owner both touch.
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool stop = false;
  bool ended = false;
  // Set only while the lane loop runs. The owner aborts through it under the mutex, so the worker
  // cannot clear it in the middle of that call.
  std::optional<qz_base::JoinHandle<void>> task;

  bool stopping() {
    std::lock_guard lock(mutex);
    return stop;
  }
};

// One lane: items strictly one after the other, in queue order. The loop itself runs on the
// lane's runtime, so the runtime keeps serving what an earlier exchange left behind (a stream
// being torn down) while the lane waits for its next item.
boost::asio::awaitable<void> lane_loop(bool board_lane, qz_base::Receiver<Work> rx, std::shared_ptr<IdentitySlot> slot,
                                       qz_base::UnboundedSender<Done> tx, qz_base::Clock& clock,
                                       std::shared_ptr<LaneControl> control) {
  while (true) {
    std::optional<Work> w = co_await rx.recv();
    // Once the owner stops the lane, nothing queued is started, not even a HideBoard.
    if (!w || control->stopping()) break;
    if (board_lane) {
      if (!w->board_lane()) qz_base::fail("file work on board lane");
      // Stale board updates are skipped, but a HideBoard goes through even for a session that has
      // been replaced, since clearing the old host's board is its purpose.
      if (std::holds_alternative<work::Board>(w->item) && !slot->current(w->identity)) continue;
    } else {
      // Work queued for an earlier session is discarded before any request is made. An item that
      // becomes stale after this point is caught by the identity check in apply.
      if (!slot->current(w->identity)) continue;
      if (w->board_lane()) qz_base::fail("board work on file lane");
    }
    std::optional<Done> result = co_await run_item(std::move(*w), *slot, clock);
    // A failed send means that nobody takes results any more, so the lane ends.
    if (result && !tx.send(std::move(*result))) break;
  }
}

void run_lane(bool board_lane, qz_base::Receiver<Work> rx, std::shared_ptr<IdentitySlot> slot,
              qz_base::UnboundedSender<Done> tx, qz_base::Clock& clock, const std::shared_ptr<LaneControl>& control) {
  // Declared before the join awaitable, so it is destroyed after it and outlives what runs on it.
  std::optional<qz_base::Runtime> runtime;
  try {
    runtime.emplace(qz_base::Runtime::current_thread({.name = board_lane ? "qz-linux-board" : "qz-linux-files"}));
  } catch (const std::exception&) {
    return;
  }
  std::optional<boost::asio::awaitable<void>> joined;
  {
    std::lock_guard lock(control->mutex);
    // Checked under the same lock that publishes the task. Either the owner's stop is seen here
    // and nothing starts, or the owner finds the task and aborts it; there is no gap between the
    // two.
    if (control->stop) return;
    control->task.emplace(
        runtime->spawn("lane", lane_loop(board_lane, std::move(rx), std::move(slot), std::move(tx), clock, control)));
    joined.emplace(control->task->join());
  }
  try {
    runtime->block_on(std::move(*joined));
  } catch (const qz_base::Cancelled&) {
    // The owner cancelled the exchange in hand on its way out.
  }
  std::lock_guard lock(control->mutex);
  // The handle lives in the shared control block, which can outlast this function, so it is
  // dropped here while the runtime still exists.
  control->task.reset();
}

}  // namespace

// A worker thread and what it shares with the owner.
struct Tools::Lane {
  // Shared with the worker, so a thread that was detached at shutdown can still lock the mutex and
  // set its flag after the lane object is gone.
  std::shared_ptr<LaneControl> control = std::make_shared<LaneControl>();
  qz_base::Thread thread;
};

std::string top_message(const std::exception& e) {
  // The project's own error type supplies its message directly; other exceptions fall back to
  // what().
  if (auto* error = dynamic_cast<const qz_base::Error*>(&e)) return error->message();
  return e.what();
}

void IdentitySlot::set(std::optional<Identity> identity) {
  std::lock_guard lock(mutex_);
  identity_ = identity;
}

// An empty slot equals no identity, so clearing it makes all queued work stale at once.
bool IdentitySlot::current(Identity identity) const {
  std::lock_guard lock(mutex_);
  return identity_ == identity;
}

std::optional<qz_stream::viewer_file_browser::Session> Tools::file_browser_session(bool allowed) const {
  // Needs the caller's permission, the host's file transfer capability and an open connection; if
  // one is missing there is no session to browse.
  if (!allowed || !caps_.file_transfer || !identity_ || !connection_ || connection_->close_reason()) return std::nullopt;
  // The connection token goes along with generation and epoch, tying the browser session to this
  // very connection. Its box flag needs both box capabilities.
  return qz_stream::viewer_file_browser::Session{
      *connection_, {identity_->generation, identity_->epoch, connection_->token()},
      caps_.file_box && caps_.file_box_list};
}

// Decides from the host's capability labels alone whether an action can be offered. The connection
// is not looked at here; remote_action_available adds that.
bool action_enabled(int action, const st::Snapshot& s) {
  switch (action) {
    case code::note: return listed(s, "note");
    case code::lock: case code::lock_and_end: return listed(s, "lock");
    case code::log_out: return listed(s, "log_out");
    case code::restart: return listed(s, "restart");
    case code::force_quit_dialog: return listed(s, "force_quit_dialog");
    case code::get_clipboard: return listed(s, "get_clipboard");
    case code::paste_text: return listed(s, "paste_text");
    case code::wallpaper: return listed(s, "set_wallpaper");
    case code::lock_on_disconnect: return listed(s, "set_lock_on_disconnect");
    // Listing and choosing are separate capabilities, and the action needs both, because a list
    // without a way to choose would lead nowhere.
    case code::display_modes: return listed(s, "display_modes") && listed(s, "set_display_mode");
    case code::windows: return listed(s, "windows") && listed(s, "select_window");
    case code::show_desktop: return listed(s, "show_desktop");
    // The presets work with either quality request, while the custom setting below needs the v2
    // one.
    case code::quality_auto: case code::quality_speed: case code::quality_quality:
      return listed(s, "set_quality_v2") || listed(s, "set_quality");
    case code::quality_custom: return listed(s, "set_quality_v2");
    // These need no capability label, so a known snapshot is enough for them.
    case code::inspect: case code::quality_settings: return true;
    case code::participants: return listed(s, "participants");
    case code::check_update: return listed(s, "check_update");
    case code::file_box: return listed(s, "file_box");
    case code::whiteboard: return listed(s, "whiteboard");
    default: return false;  // safe restart is never offered
  }
}

// Tells whether a reply kind fits the action that was sent; on_remote turns a mismatch into a
// notice. Two kinds are accepted where one action covers both a query and a choice: for windows,
// the list answers the first and an ack the second.
bool reply_expected(int action, st::ReplyKind kind) {
  using K = st::ReplyKind;
  switch (action) {
    case code::get_clipboard: return kind == K::text;
    case code::display_modes: return kind == K::display_modes || kind == K::ack;
    case code::windows: return kind == K::windows || kind == K::ack;
    case code::inspect: return kind == K::snapshot;
    case code::participants: return kind == K::participants;
    case code::check_update: return kind == K::text || kind == K::ack;
    // These actions are not sent as remote requests from perform, so no reply kind is right for
    // them.
    case code::file_box: case code::whiteboard: case code::safe_restart: return false;
    default: return kind == K::ack;
  }
}

Tools::Tools(qz_base::Clock& clock, Log log) : clock_(clock), log_(std::move(log)) {
  // The work queues are bounded, so a slow host leads to a refused send that the owner handles,
  // not to a growing queue. Results use an unbounded channel, so a lane never waits for the owner
  // to poll.
  auto [file_tx, file_rx] = qz_base::bounded_channel<Work>(kLaneCapacity);
  auto [board_tx, board_rx] = qz_base::bounded_channel<Work>(kLaneCapacity);
  auto [done_tx, done_rx] = qz_base::unbounded_channel<Done>();
  auto [picker_tx, picker_rx] = qz_base::unbounded_channel<std::pair<Identity, PickerSelection>>();
  picker_tx_ = std::move(picker_tx);
  picker_rx_ = std::move(picker_rx);
  // The folder is kept as text, so a HOME that is not valid UTF-8 leaves the default untouched.
  if (const char* home = std::getenv("HOME"); home && qz_base::utf8::is_valid(home)) download_folder = home;
  file_tx_ = std::move(file_tx);
  board_tx_ = std::move(board_tx);
  done_rx_ = std::move(done_rx);
  auto start = [&](bool board_lane, qz_base::Receiver<Work> rx, qz_base::UnboundedSender<Done> tx, const char* what) {
    auto lane = std::make_unique<Lane>();
    try {
      // The worker owns its ends of the channels and shares the slot and control block. It holds
      // no pointer to this object, which matters when it has to be detached.
      lane->thread = qz_base::Thread(
          board_lane ? "qz-linux-board" : "qz-linux-files",
          [board_lane, rx = std::move(rx), slot = slot_, tx = std::move(tx), &clock, control = lane->control]() mutable {
            // Set last, once the lane's runtime, its work and its connection handles are gone,
            // also when the lane ends with a failure.
            struct Ended {
              LaneControl& control;
              ~Ended() {
                std::lock_guard lock(control.mutex);
                control.ended = true;
                control.ended_cv.notify_all();
              }
            } ended{*control};
            run_lane(board_lane, std::move(rx), std::move(slot), std::move(tx), clock, control);
          });
    } catch (const std::exception& e) {
      // Wraps the cause, so the message says which worker could not be started.
      throw qz_base::Error(what, qz_base::Error(e.what()));
    }
    lanes_.push_back(std::move(lane));
  };
  try {
    start(false, std::move(file_rx), done_tx, "spawn Linux file tools worker");
    // The last sender is moved and not copied, so the constructor keeps none and the lanes alone
    // hold the result channel open.
    start(true, std::move(board_rx), std::move(done_tx), "spawn Linux whiteboard worker");
  } catch (...) {
    // A constructor that throws does not get its destructor run, so a file worker that already
    // started must be stopped here when the whiteboard worker fails to start.
    stop_workers();
    throw;
  }
}

Tools::~Tools() { stop_workers(); }

void Tools::stop_workers() {
  // Cleared first, so that a lane taking another item already sees it as stale. Dropping the
  // senders next closes the queues, which ends a lane waiting for work.
  slot_->set(std::nullopt);
  file_tx_.reset();
  board_tx_.reset();
  // Both lanes are told to stop before either is waited for, so they wind down at the same time.
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->control->mutex);
    lane->control->stop = true;
    if (lane->control->task) lane->control->task->abort();
  }
  for (auto& lane : lanes_) {
    bool ended = false;
    {
      std::unique_lock lock(lane->control->mutex);
      // The flag is tested under the lock, so a worker that ended before this wait is noticed
      // immediately. The time limit applies to each lane separately.
      ended = lane->control->ended_cv.wait_for(lock, kWorkerStopWait, [&] { return lane->control->ended; });
    }
    if (!lane->thread.joinable()) continue;
    // Joining is done only after the worker has announced its end, so join has at most the
    // thread's last few steps to wait for.
    if (ended) {
      try {
        lane->thread.join();
      } catch (const std::exception&) {
        // The worker's own failure was its last act; nothing is left to stop.
      }
    } else {
      // An exchange that ignores cancellation: let the worker finish on its own rather than
      // hang the viewer's exit.
      lane->thread.detach();
    }
  }
  // With the list empty, a second call finds no lane to stop.
  lanes_.clear();
}

void Tools::log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

bool Tools::bound_and_open() const { return identity_ && connection_ && !connection_->close_reason(); }
bool Tools::connected() const { return bound_and_open(); }

// Adopts the session that the caller now has, or none. Repeated calls with the same generation and
// epoch return early, so open panels, notices and running checks survive them; any difference
// starts over.
void Tools::sync(std::uint64_t generation, std::uint64_t epoch, std::optional<qz_net::quic::Connection> connection) {
  std::optional<Identity> next;
  if (connection) {
    if (identity_ == Identity{generation, epoch}) return;
    next = Identity{generation, epoch};
  } else {
    // Already without a session: nothing to reset.
    if (!identity_) return;
  }
  // Published before anything else changes, so the lanes begin rejecting the old session's work
  // while the reset is still running.
  slot_->set(next);
  // Once a visible board has been sent, a hide is queued for the old connection and also for the
  // new one. This must come before identity_ and connection_ are overwritten below, as the old
  // values address the first hide. On a plain disconnect only that first one is queued.
  if (board_.last_sent_visible) {
    if (connection_ && identity_) board_backlog_.push_back(Work{*identity_, *connection_, work::HideBoard{}});
    if (connection && next) board_backlog_.push_back(Work{*next, *connection, work::HideBoard{}});
  }
  while (board_backlog_.size() > kLaneCapacity) board_backlog_.pop_front();
  identity_ = next;
  connection_ = std::move(connection);
  reset_for_session();
  poll();
}

// Returns everything that belongs to one session to its starting state. sync must have stored the
// new connection first, because the refresh schedule is bound to its token at the end.
void Tools::reset_for_session() {
  ++revision_;
  // The flag is raised before the pointer is let go, since afterwards there would be no way to
  // reach the transfer still using it.
  if (transfer_cancel_) transfer_cancel_->store(true);
  transfer_cancel_.reset();
  transfer_progress_.reset();
  picker_open = false;
  shared_files_.clear();
  box_list_in_flight_ = false;
  last_box_list_.reset();
  probe_ = {};
  listing_.reset();
  remote_folder_.clear();
  file_browser_request = false;
  panel = Panel::none;
  toolbar_rect.reset();
  panel_rect.reset();
  end_menu_rect.reset();
  dialog_rect.reset();
  host_name_.clear();
  tools_want_keyboard = end_menu_open = end_session_requested = false;
  snapshot_.reset();
  dialogs.reset();
  dialog_open = false;
  // With no action pending, on_remote ignores a late answer to the earlier request.
  pending_action_.reset();
  shortcuts_open = false;
  pending_shortcut_.reset();
  caps_ = {};
  participants_.clear();
  drawing_active = false;
  board_.reset_for_session();
  notice_.clear();
  // The dialogs' reset unbound the host's key: the next turn binds it again and may send the
  // saved default once more, to the new session.
  quality_key_.reset();
  quality_default_sent_ = false;
  inspect_ = {};
  refresh_.reset(connection_ ? std::optional<std::uint64_t>(connection_->token()) : std::nullopt);
}

qz_base::TrySendResult<Work> Tools::hand_file(Work work) { return file_tx_->try_send(std::move(work)); }

void Tools::queue(Work work) {
  // A refused item is not kept for later; the person sees the busy notice and has to ask again.
  if (!hand_file(std::move(work)).sent()) notice_ = kBusy;
}

void Tools::refresh_participants() {
  if (connection_ && identity_) queue(Work{*identity_, *connection_, work::Participants{}});
}

void Tools::apply_snapshot(st::Snapshot snapshot) {
  // The probe is wanted only for a macOS host that does not list file transfer; its other two
  // flags start out false.
  probe_ = {snapshot.platform == "macOS" && !listed(snapshot, "file_transfer"), false, false};
  host_name_ = snapshot.hostname;
  caps_ = {};
  // Either whiteboard version enables the board, while texts need v2 and fill styles have a label
  // of their own.
  caps_.whiteboard = listed(snapshot, "whiteboard") || listed(snapshot, "whiteboard_v2");
  caps_.board_texts = listed(snapshot, "whiteboard_v2");
  caps_.board_styles = listed(snapshot, "whiteboard_style_v1");
  caps_.participants = listed(snapshot, "participants");
  caps_.file_transfer = listed(snapshot, "file_transfer");
  caps_.file_box = listed(snapshot, "file_box");
  caps_.file_box_list = listed(snapshot, "file_box_list");
  // Moved last, because the lines above still read from it.
  snapshot_ = std::move(snapshot);
}

bool Tools::contains(double x, double y, double scale) const {
  // An open dialog or the shortcuts panel claims the whole window, so no position falls through to
  // the host.
  if (dialog_open || shortcuts_open) return true;
  // Pointer positions arrive in scaled pixels, while the rectangles are unscaled: x = 300 at scale
  // 2 is tested as 150.
  const float px = static_cast<float>(x / scale), py = static_cast<float>(y / scale);
  // Rectangles that are not set are skipped, which after a session reset is all four until they
  // are set again.
  for (const auto* rect : {&dialog_rect, &toolbar_rect, &panel_rect, &end_menu_rect}) {
    if (*rect && (*rect)->contains(px, py)) return true;
  }
  return false;
}

bool Tools::blocks_remote_input() const {
  if (dialog_open || shortcuts_open || panel == Panel::participants) return true;
  // With the whiteboard open, the cursor tool still lets input reach the host, unless the tools
  // want the keyboard.
  return panel == Panel::whiteboard && (board_.tool != BoardTool::cursor || tools_want_keyboard);
}

bool Tools::remote_action_available(int action) const {
  return bound_and_open() && snapshot_ && action_enabled(action, *snapshot_);
}

// Entry point for a menu action. Three actions open local panels and return early; the rest need a
// free remote slot and a host that offers them. For the panels, flag is passed on as show_board,
// and the whiteboard does not open without it.
void Tools::perform(int action, bool flag) {
  if (action == code::participants) {
    if (caps_.participants) set_panel(Panel::participants, flag);
    return;
  }
  if (action == code::file_box) {
    if (caps_.file_box) set_panel(Panel::file_box, flag);
    return;
  }
  if (action == code::whiteboard) {
    if (flag && caps_.whiteboard) set_panel(Panel::whiteboard, true);
    return;
  }
  if (remote_pending() || !remote_action_available(action)) return;
  // Actions that first ask the person (confirmations, texts, lists) open a session dialog; the
  // others go to the host at once.
  const auto session_action = qz_client::session_menu::action_from_code(static_cast<std::uint16_t>(action));
  if (!session_action) return;
  // A returned command is ready to send. Without one, either a dialog is now open and will submit
  // later, or a notice says why nothing happened.
  if (auto command = dialogs.open(*session_action, snapshot_)) {
    submit_remote(action, std::move(command->request));
  } else if (dialogs.notice.text) {
    notice_ = *dialogs.notice.text;
  }
  // Copied from the dialogs after each attempt, because the input checks in this class read
  // dialog_open.
  dialog_open = dialogs.open_dialog.has_value();
}

void Tools::set_panel(Panel next, bool show_board) {
  // Leaving the whiteboard ends a gesture in progress, with its last send.
  if (panel == Panel::whiteboard && next != Panel::whiteboard) finish_if_drawing();
  // Files is a request to open the browser and never becomes the current panel. Whatever was open
  // is closed, even if the host cannot transfer files.
  if (next == Panel::files) {
    panel = Panel::none;
    drawing_active = false;
    file_browser_request = connection_.has_value() && caps_.file_transfer;
    return;
  }
  // Choosing the open panel again closes it.
  if (next == panel) {
    // The check at the top skips this case because next is the whiteboard itself, so the gesture
    // has to be finished here.
    if (panel == Panel::whiteboard) finish_if_drawing();
    panel = Panel::none;
    drawing_active = false;
    return;
  }
  panel = next;
  // The panel may open without drawing being active: that also takes the caller's permission and
  // the host's capability. Only then is the current board sent.
  drawing_active = next == Panel::whiteboard && show_board && caps_.whiteboard;
  if (drawing_active) send_board(board_.visible);
  if (next == Panel::participants) refresh_participants();
}

void Tools::submit_remote(int action, st::Request request) {
  // Only one exchange may be under way, and this check also guarantees that identity_ and
  // connection_ are set when they are dereferenced below.
  if (exchange_pending() || !remote_action_available(action)) return;
  try {
    // Validated on the owner's side, so a malformed request is refused with its reason at once and
    // takes no place in the queue.
    request.validate();
  } catch (const std::exception& e) {
    refuse_remote(action, top_message(e));
    return;
  }
  refresh_.invalidate(clock_.now());
  if (hand_file(Work{*identity_, *connection_, work::RemoteAction{action, std::move(request)}}).sent()) {
    // Recorded only after the lane has accepted the item. If it were set for a refused one, no
    // reply would ever clear it and later actions would stay blocked.
    pending_action_ = action;
    notice_ = kWaitingForRemote;
  } else {
    refuse_remote(action, kLaneFull);
  }
}

void Tools::refuse_remote(int action, std::string text) {
  // The dialogs hear of it too: a quality request waiting for this one ends, and its dialog
  // stops saying that the host is being asked.
  if (auto session_action = qz_client::session_menu::action_from_code(static_cast<std::uint16_t>(action))) {
    // Called before the text is moved into the notice on the way out.
    dialogs.failed_action(*session_action, text);
  }
  notice_ = std::move(text);
}

void Tools::choose_shortcut(std::vector<std::uint16_t> keys) {
  if (identity_) {
    // The keys are stored with the session they were chosen in, so they cannot be sent to a
    // different host later. A new choice replaces one not yet taken.
    pending_shortcut_.emplace(*identity_, std::move(keys));
  } else {
    pending_shortcut_.reset();
  }
}

std::optional<std::vector<std::uint16_t>> Tools::take_shortcut() {
  // While an exchange is pending the choice is kept, and a later call can still take it.
  if (!pending_shortcut_ || exchange_pending()) return std::nullopt;
  auto [id, keys] = std::move(*pending_shortcut_);
  pending_shortcut_.reset();
  // The choice has already been removed here, so one made for an earlier session is dropped for
  // good.
  if (identity_ != id) return std::nullopt;
  return keys;
}

void Tools::drain_board_backlog(bool& blocked) {
  while (!board_backlog_.empty()) {
    // A refused send hands the item back, and it returns to the front of the queue, so the hides
    // keep their order for the next poll.
    auto sent = board_tx_->try_send(std::move(board_backlog_.front()));
    board_backlog_.pop_front();
    if (!sent.sent()) {
      board_backlog_.push_front(std::move(*sent.value));
      blocked = true;
      return;
    }
  }
}

// One turn of the owner's side, never waiting: answers are taken in first, so that the checks
// started afterwards work from the newest state.
void Tools::poll() {
  take_picker_answers();
  while (true) {
    auto got = done_rx_->try_recv();
    if (got.status != qz_base::RecvStatus::Value) break;
    apply(std::move(*got.value));
  }
  bool blocked = false;
  drain_board_backlog(blocked);
  // While a hide still waits for room, nothing new is started. A fresh drawing sent now could
  // otherwise reach the board lane ahead of an older hide and then be erased by it.
  if (blocked) return;
  start_inspect();
  start_refresh();
  start_probe();
  // Changes made during a send only mark the board dirty, so many strokes collapse into one
  // following update. The flag is cleared before sending, so that a mark made from then on is not
  // lost.
  if (board_.dirty && !board_.in_flight) {
    board_.dirty = false;
    send_board(board_.visible);
  }
  refresh_box_list();
}

void Tools::start_inspect() {
  const auto now = clock_.now();
  // Also the guard for having no session; a check that is not due changes nothing, not even the
  // revision.
  if (!inspect_.due(now) || !identity_ || !connection_) return;
  // The toolbar's line tells how the check goes: each attempt, or its end, changes it.
  ++revision_;
  // A closed connection cannot answer, so the schedule is ended here instead of using up its
  // attempts.
  if (connection_->close_reason()) {
    inspect_.stop();
    log("linux_inspect state=failed stage=connection_closed class=transport");
    return;
  }
  auto sent = hand_file(Work{*identity_, *connection_, work::Inspect{}});
  if (sent.sent()) {
    // The call to sent is what records the attempt in the schedule, besides supplying the number
    // for the log, so it must stay even if the log line goes. A full queue takes neither branch
    // and leaves the schedule as it was, for a later poll to try again.
    log(fmt::format("linux_inspect state=started attempt={}", inspect_.sent(now)));
  } else if (sent.status == SendStatus::Closed) {
    inspect_.stop();
    log("linux_inspect state=failed stage=worker_closed class=local");
  }
}

void Tools::start_refresh() {
  // Refreshes give way to the person's own actions; the due scope is not consumed and is looked at
  // again on the next poll.
  if (exchange_pending()) return;
  const auto now = clock_.now();
  auto scope = refresh_.due_scope(now);
  if (!scope || !identity_ || !connection_) return;
  if (connection_->close_reason()) {
    refresh_.reset(std::nullopt);
    return;
  }
  auto sent = hand_file(Work{*identity_, *connection_, work::RefreshCapabilities{*scope}});
  if (sent.sent()) {
    // The scope was only read above and is taken once the lane has the item, so a full queue does
    // not lose the refresh.
    refresh_.take_due(now);
  } else if (sent.status == SendStatus::Closed) {
    refresh_.reset(std::nullopt);
  }
}

void Tools::apply(Done done) {
  // The final check against stale results: the session may have changed while the answer was
  // waiting in the channel.
  if (identity_ != done.identity) return;
  ++revision_;
  std::visit(Overloaded{
                 [this](done::RemoteAction& r) { on_remote(std::move(r)); },
                 [this](done::Inspect& r) { on_inspect(std::move(r)); },
                 [this](done::RefreshCapabilities& r) { on_refresh(std::move(r)); },
                 [this](done::Participants& r) {
                   if (auto* list = std::get_if<std::vector<st::Participant>>(&r.outcome)) {
                     // Limits what a host can make the panel hold; entries past kMaxParticipants
                     // are cut off.
                     if (list->size() > kMaxParticipants) list->resize(kMaxParticipants);
                     participants_ = std::move(*list);
                     notice_.clear();
                   } else {
                     notice_ = fmt::format("Participants: {}", std::get<std::string>(r.outcome));
                   }
                 },
                 [this, &done](done::ShareFile&) { on_file_result(done); },
                 [this, &done](done::FileBoxList&) { on_file_result(done); },
                 [this, &done](done::FileBoxRemove&) { on_file_result(done); },
                 [this, &done](done::Transfer&) { on_file_result(done); },
                 [this, &done](done::ProbeLegacyMacFiles&) { on_file_result(done); },
                 [this, &done](done::List&) { on_file_result(done); },
                 [this](done::Board& r) {
                   // Cleared before the resend below, which starts the next exchange if strokes
                   // were added meanwhile.
                   board_.in_flight = false;
                   if (r.error) notice_ = fmt::format("Drawing: {}", *r.error);
                   if (board_.dirty) {
                     board_.dirty = false;
                     send_board(board_.visible);
                   }
                 },
             },
             done.result);
}

void Tools::on_inspect(done::Inspect result) {
  // Without an attempt in flight the answer belongs to nothing the schedule is waiting for.
  if (!inspect_.in_flight) return;
  const auto now = clock_.now();
  if (auto* snapshot = std::get_if<st::Snapshot>(&result.outcome)) {
    inspect_.succeeded();
    notice_.clear();
    // The refresh schedule looks at the snapshot first, because apply_snapshot takes it over. The
    // log line comes after both, since it prints the capabilities just set.
    refresh_.observe(*snapshot, now);
    apply_snapshot(std::move(*snapshot));
    log(fmt::format("linux_inspect state=ready attempt={} whiteboard={} transfer={} file_box={}", inspect_.attempts,
                    caps_.whiteboard, caps_.file_transfer, caps_.file_box));
    return;
  }
  auto& failure = std::get<Failure>(result.outcome);
  // Updates the schedule before the log line reads stopped, so retry tells whether another attempt
  // will follow.
  inspect_.failed(failure.stage, now);
  notice_ = fmt::format("Host tools unavailable: {}", failure.message);
  log(fmt::format("linux_inspect state=failed stage={} class={} attempt={} retry={}", st::stage_name(failure.stage),
                  qz_stream::inspect_retry::stage_class(failure.stage), inspect_.attempts, !inspect_.stopped));
}

void Tools::on_refresh(done::RefreshCapabilities result) {
  // A snapshot that arrives during a remote action is not applied, because it may predate what
  // that action changes.
  if (!bound_and_open() || exchange_pending()) return;
  auto* snapshot = std::get_if<st::Snapshot>(&result.outcome);
  // complete is evaluated first and gets a null pointer on failure, so the schedule hears of both
  // outcomes. The snapshot is applied only if it exists and complete accepts it.
  if (refresh_.complete(result.scope, snapshot, clock_.now()) && snapshot) apply_snapshot(std::move(*snapshot));
}

void Tools::on_remote(done::RemoteAction result) {
  // Only the answer to the action now pending counts.
  if (pending_action_ != result.code || !bound_and_open()) return;
  // Released before the outcome is examined, so each early return below leaves the way free for
  // the next action.
  pending_action_.reset();
  if (auto* failure = std::get_if<std::string>(&result.outcome)) {
    refuse_remote(result.code, fmt::format("원격 작업 실패 · {}", *failure));
    return;
  }
  auto& reply = std::get<st::Reply>(result.outcome);
  const auto action = qz_client::session_menu::action_from_code(static_cast<std::uint16_t>(result.code));
  if (result.code == code::display_modes) {
    // The display-mode list and its selection are the session dialogs' (their replies, notices
    // and the submenu's state).
    dialogs.receive(*action, reply);
    if (dialogs.notice.text) notice_ = *dialogs.notice.text;
    return;
  }
  // The session dialogs see every reply too: lists, received texts and failures are theirs to show.
  if (action) dialogs.receive(*action, reply);
  // Checked after the dialogs have received the reply, so they can finish their own state even
  // when the kind does not fit.
  if (!reply_expected(result.code, reply.kind())) {
    notice_ = kUnexpectedReply;
    return;
  }
  const auto now = clock_.now();
  if (auto* snapshot = reply.as_snapshot()) {
    // An inspect the person asked for replaces older refresh knowledge: the schedule is
    // invalidated, then observes this snapshot.
    refresh_.invalidate(now);
    refresh_.observe(*snapshot, now);
    apply_snapshot(*snapshot);
  }
  const bool ack = reply.kind() == st::ReplyKind::ack;
  // An ack does not carry the new state, so the accepted request's values are written into the
  // local snapshot. The menus then show the change without another inspect.
  if (ack && snapshot_) {
    std::visit(Overloaded{
                   [this](const act::SetWallpaper& r) { snapshot_->wallpaper_hidden = r.hidden; },
                   [this](const act::SetLockOnDisconnect& r) { snapshot_->lock_on_disconnect = r.enabled; },
                   [this](const act::SetQuality& r) {
                     snapshot_->quality = r.preset;
                     // The older request has only a preset, so settings left from a custom choice
                     // no longer apply.
                     snapshot_->quality_settings.reset();
                   },
                   [this](const act::SetQualityV2& r) {
                     snapshot_->quality = r.preset;
                     snapshot_->quality_settings = r.settings;
                   },
                   [](const auto&) {},
               },
               static_cast<const st::RequestVariant&>(result.request));
  }
  // The session ends only after the host has confirmed the lock; a failed or unexpected answer
  // leaves it running.
  if (ack && result.code == code::lock_and_end) end_session_requested = true;
  // Also replaces the waiting notice: an ack shows the host's text, while other replies clear the
  // line.
  notice_ = ack ? *reply.as_text() : std::string();
  // What the host said of an action that opened no dialog: shown as its result.
  if (ack && !dialogs.open_dialog && !notice_.empty() && result.code != code::lock_and_end) {
    dialogs.show_message(kRemoteResult, notice_);
  }
}

// Ties the quality dialog to a host key and sends that host's saved default once. The second part
// of the key is a connection token. The request's action code is computed as quality_auto plus the
// preset's value, so codes and presets must stay in the same order.
void Tools::bind_quality_identity(std::optional<std::pair<std::string, std::uint64_t>> key) {
  // A key from a closed or replaced connection counts as no key, so a default is not sent over the
  // wrong connection.
  if (key && (!connection_ || connection_->close_reason() || connection_->token() != key->second)) key.reset();
  if (key != quality_key_) {
    quality_key_ = std::move(key);
    quality_default_sent_ = false;
    dialogs.bind_quality_identity(quality_key_ ? std::optional<std::string>(quality_key_->first) : std::nullopt);
  }
  // Until the snapshot is there and the exchange slot is free this returns without marking
  // anything, so a later call tries again.
  if (!quality_key_ || quality_default_sent_ || exchange_pending() || !snapshot_) return;
  // Marked before looking for a saved value, so each bound key gets a single attempt, even if
  // nothing is saved or the host lacks the capability.
  quality_default_sent_ = true;
  const auto& saved = dialogs.quality.saved;
  if (!saved) return;
  auto request = saved->request(snapshot_->capabilities);
  if (!request) return;
  // The saved default is asked for as it stands: nothing is pending in the quality dialog and
  // nothing is saved again when the host takes it.
  submit_remote(action_code::quality_auto + static_cast<int>(saved->preset), std::move(*request));
}

}  // namespace qz_client::linux::linux_session_tools
