// The file browser's state and rules: both panes' listings and selections, navigation, the
// transfer queue with its rows and the activity log, and the checks that keep a stale answer or
// a stale action from touching a view that changed since.
//
// Everything here runs on the viewer's window thread and never waits: work goes to the worker
// (thread "qz-file-browser") over a channel of 8 with a non-blocking send, answers come back on
// an unbounded channel that poll() drains. Stale work is not cancelled but recognised: every
// refresh raises its pane's generation, and every action carries the Stamp it was made under.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/thread.hpp"
#include "client/files/browser.hpp"
#include "client/files/presentation.hpp"

namespace qz_stream::viewer_file_browser {

using file_transfer_presentation::QueueRow;
using file_transfer_presentation::TransferPresentation;

inline constexpr std::size_t kJobChannel = 8;
inline constexpr std::size_t kMaxQueue = 128;
inline constexpr std::size_t kMaxRows = 128;
inline constexpr std::size_t kMaxLog = 128;

struct Intent {
  Stamp stamp;
  std::vector<Entry> items;
  Side side = Side::Local;
};

struct Active {
  Job job;
  SharedFlag cancel;
  SharedProgress progress;
  std::uint64_t id = 0;
};

struct NewFolder {
  Stamp stamp;
  Side side = Side::Local;
  std::string name;
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool contains(float px, float py) const { return px >= x && py >= y && px <= x + w && py <= y + h; }
  // The part of this rectangle inside `area`; none when the two do not meet.
  std::optional<Rect> within(const Rect& area) const {
    const float left = std::max(x, area.x), top = std::max(y, area.y);
    const float right = std::min(x + w, area.x + area.w), bottom = std::min(y + h, area.y + area.h);
    if (right < left || bottom < top) return std::nullopt;
    return Rect{left, top, right - left, bottom - top};
  }
};

// The real path of a starting folder (the home, or a folder the person picked); the folder
// itself when it cannot be resolved.
std::filesystem::path real_start(const std::filesystem::path& folder);

// "HH:MM:SS" of local time, for the log.
std::string clock_text();

// A local path as text: bytes that are not UTF-8 become the replacement character.
std::string lossy_text(const std::filesystem::path& path);

// Where the window's drawing puts what it needs from the window: textures in its renderer, and
// glyphs its atlas lacks (added between frames).
class DrawHost {
 public:
  virtual ~DrawHost() = default;
  // An RGBA texture (straight alpha, rows top-down) for the toolkit's draw lists.
  virtual void* create_texture(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba,
                               const std::string& label) = 0;
  // A text about to be drawn whose characters may not be in the atlas yet.
  virtual void want_text(std::string_view text) = 0;
};

class BrowserModel {
 public:
  // On `local`, with the worker thread started on `clock`.
  explicit BrowserModel(std::filesystem::path local, qz_base::Clock& clock = qz_base::default_clock());
  // On `local`, talking to whoever holds the other ends (a test plays the worker).
  BrowserModel(std::filesystem::path local, qz_base::Sender<Work> jobs, qz_base::Receiver<Event> events);
  ~BrowserModel();
  BrowserModel(const BrowserModel&) = delete;
  BrowserModel& operator=(const BrowserModel&) = delete;

  // $HOME (the temporary folder without it), resolved to its real path.
  static std::filesystem::path default_local_dir();

  void bind(std::optional<Session> session);
  // True when the view may have changed.
  bool poll();

  void refresh_local();
  void refresh_remote();
  void navigate_local(const std::filesystem::path& target, bool remember);
  void navigate_remote(const std::string& target, bool remember);

  Stamp stamp() const;
  Intent selection_intent(Side side) const;
  bool intent_current(const Intent& intent) const;
  void enqueue_intent(const Intent& intent);
  bool send(Work work);
  void cancel();
  void invalidate_mutations();
  void notice(const std::string& text);
  void record(const std::string& text);

  void hover_external(float x, float y);
  void drop_external(const std::filesystem::path& path);
  void cancel_external() { external_hover.reset(); }

  // One frame of the window's content: the fixed canvas, its panes, the transfer card and the
  // dialogs, inside the current toolkit window (canvas.cpp).
  void ui(const std::string& remote_name, DrawHost& host);
  // The chrome and buttons of one pane with its rows, at the canvas origin (pane.cpp).
  void fixed_pane(Side side, float left, float top, DrawHost& host);
  // Forgets both icon textures: the next frame loads them into the current window's context.
  void reset_render_resources() {
    monitor_icon.reset();
    transfer_icon.reset();
  }

  bool box_mode() const { return permit && permit->live() && permit->file_box; }
  bool permit_live() const { return permit && permit->live(); }
  bool busy() const { return active.has_value() || local_pending || remote_pending || box_pending; }

  std::filesystem::path local_dir;
  std::string remote_dir;
  std::string local_path_text;
  std::string remote_path_text = "/";
  std::vector<std::filesystem::path> local_back;
  std::vector<std::string> remote_back;
  std::vector<Entry> local_entries, remote_entries;
  std::set<std::size_t> local_selection, remote_selection;
  std::uint64_t local_generation = 0, remote_generation = 0;
  bool local_loaded = false, remote_loaded = false;
  bool local_pending = false, remote_pending = false, box_pending = false;
  std::vector<session_tools::SharedFile> box_files;
  bool remote_delete_supported = false;
  std::optional<Permit> permit;
  SharedFlag mutation_token = fresh_flag();
  std::deque<Job> queue;
  std::optional<Active> active;
  std::deque<QueueRow> rows;
  std::deque<std::string> log;
  std::uint64_t next_job_id = 0;
  TransferPresentation presentation;
  std::optional<NewFolder> new_folder;
  std::optional<Intent> delete_confirm;
  std::optional<Intent> drag;
  std::optional<Stamp> external_hover;
  // The part of each pane the window shows this frame (the canvas scrolls and may be larger than
  // the window): where drops land. None while a pane is scrolled wholly out of view.
  std::optional<Rect> remote_rect, local_rect;
  bool close_requested = false;
  int activity_tab = 0;
  std::optional<void*> monitor_icon, transfer_icon;

 private:
  void enqueue_job(Job job);
  QueueRow* row_of(std::uint64_t id);
  bool stale(const Event& event) const;
  void apply(Event event);
  void apply_failure(const EventScope& scope, std::string text);
  void apply_transfer(const result::Transfer& done);
  void start_next_job();
  void update_active_row();
  void clear_dialogs();
  void trim_log();
  void pane_toolbar(Side side, float px, float py);
  void pane_rows(Side side, float x, float y, DrawHost& host);
  void canvas_buttons(float ox, float oy);
  void transfer_card(float ox, float oy, DrawHost& host);
  void new_folder_dialog();
  void delete_dialog();
  void drop_between_panes();

 public:
  bool panes_ready() const { return local_loaded && remote_loaded && !local_pending && !remote_pending; }

 private:
  std::optional<qz_base::Sender<Work>> jobs_tx_;
  qz_base::Receiver<Event> events_rx_;
  qz_base::Thread worker_;
};

}  // namespace qz_stream::viewer_file_browser
