#include "host/overlay/loop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>


namespace qz_stream::linux_host_wing {

namespace {

constexpr float kLoopUnit = qz_stream::wing::kUnit;
constexpr std::size_t kStopAll = std::numeric_limits<std::size_t>::max();

constexpr std::uint32_t kReturn = 0xff0d, kKpEnter = 0xff8d, kEscape = 0xff1b, kUp = 0xff52, kDown = 0xff54,
                        kBackSpace = 0xff08;

unsigned menu_last(BoardMenu m) {
  switch (m) {
    case BoardMenu::Width: return 7;
    case BoardMenu::Opacity: return 3;
    case BoardMenu::FillMode: return 1;
    case BoardMenu::TextSize: return 4;
  }
  return 0;
}

unsigned menu_value(const HostBoard& b, BoardMenu m) {
  switch (m) {
    case BoardMenu::Width: return b.width_index;
    case BoardMenu::Opacity: return b.opacity_index;
    case BoardMenu::FillMode: return b.fill ? 1 : 0;
    case BoardMenu::TextSize: return b.text_size_index;
  }
  return 0;
}

// Removes the last character, a whole UTF-8 sequence.
void pop_character(std::string& text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

std::optional<Snapshot> valid_only(std::optional<Snapshot> s) {
  if (s && !s->valid()) return std::nullopt;
  return s;
}

}  // namespace

bool accept_paste(const std::string& draft, const std::string& text) {
  return draft.size() + text.size() <= host_whiteboard_linux::kMaxDraft && host_whiteboard_linux::plain_text(text);
}

std::optional<WingRect> place_wing(const Bounds& area, std::pair<std::uint32_t, std::uint32_t> size,
                                   std::uint32_t expanded_height, std::pair<std::uint32_t, std::uint32_t> screen) {
  const auto [w, h] = size;
  if (w < 1 || h < 1 || w > 4096 || h > 4096 || expanded_height < 1 || expanded_height > 4096) return std::nullopt;
  const std::int64_t left = std::max<std::int64_t>(area.x, 0), top = std::max<std::int64_t>(area.y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{area.x} + area.width, screen.first);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{area.y} + area.height, screen.second);
  if (right - left < w || bottom - top < h) return std::nullopt;
  // The collapsed tab stands where the expanded panel's top would be.
  const std::int64_t anchor = std::max<std::int64_t>(std::min<std::int64_t>(bottom - top, expanded_height), h);
  const std::int64_t y = std::max(bottom - anchor, top);
  if (y + h > bottom) return std::nullopt;
  const std::int64_t x = right - w;
  if (x < std::numeric_limits<std::int16_t>::min() || x > std::numeric_limits<std::int16_t>::max() || y < 0 ||
      y > 32767) {
    return std::nullopt;
  }
  return WingRect{std::int16_t(x), std::int16_t(y), std::uint16_t(w), std::uint16_t(h)};
}

void apply_board_click(HostBoard& board, const BoardClick& click, unsigned index, std::optional<BoardMenu> menu) {
  auto stop_gesture = [&] {
    board.drawing = false;
    board.anchor.reset();
    board.erasing = false;
  };
  switch (click.kind) {
    case BoardClick::Tool:
      board.tool = (board.attached() && board.shown && board.editing) ? std::min(click.index, 7u) : 0;
      stop_gesture();
      board.apply_input();
      break;
    case BoardClick::Color:
      if (click.index < 4) board.color = click.index;
      break;
    case BoardClick::MenuItem:
      if (!menu) break;
      switch (*menu) {
        case BoardMenu::Width:
          if (index < 8) board.width_index = index;
          break;
        case BoardMenu::Opacity:
          if (index < 4) board.opacity_index = index;
          break;
        case BoardMenu::FillMode:
          if (index < 2) board.fill = index == 1;
          break;
        case BoardMenu::TextSize:
          if (index < 5) board.text_size_index = index;
          break;
      }
      break;
    case BoardClick::Undo:
      board.undo();
      break;
    case BoardClick::Clear:
      board.clear();
      break;
    case BoardClick::ToggleShown:
      if (board.shown) {
        board.tool = 0;
        stop_gesture();
      }
      board.shown = !board.shown;
      board.paint();
      break;
    default:
      break;
  }
}

WingLoop::WingLoop(std::unique_ptr<WingWindow> window, SnapshotSource source, DisconnectAction disconnect, bool company,
                   bool tools, qz_base::Clock& clock, FileWingState files,
                   std::unique_ptr<host_whiteboard_linux::BoardSurface> board_surface, bool privileged)
    : window_(std::move(window)),
      source_(std::move(source)),
      disconnect_(std::move(disconnect)),
      company_(company),
      tools_(tools),
      clock_(clock),
      files_(std::move(files)),
      board_(std::move(board_surface), privileged) {}

void WingLoop::close_inputs() {
  menu_.reset();
  text_focused_ = false;
  paste_pending_ = false;
}

void WingLoop::set_board_open(bool open) {
  board_.editing = open;
  if (!open) {
    board_.tool = 0;
    board_.drawing = false;
    board_.anchor.reset();
    board_.erasing = false;
  }
  board_.paint();
}

std::chrono::milliseconds WingLoop::period() const {
  return std::chrono::milliseconds(board_.tool != 0 ? 16 : 80);
}

void WingLoop::run(std::atomic<bool>& stop) {
  while (turn(stop)) clock_.block_until(clock_.now() + period());
}

// A click that acts on the session looks at it again; when a session thread holds its state at
// that moment, this turn's own snapshot, taken just before the events were read, stands in, so
// the click is not lost. The disconnect action checks the target for itself.
std::optional<Snapshot> WingLoop::ask_for_click() const {
  SnapshotAnswer a = source_();
  if (a.busy) return current_;
  return valid_only(std::move(a.snapshot));
}

// The turn's snapshot. A busy session keeps the last one for up to kBusyHold: read as nothing,
// one held lock would hide the panel, drop the question and wipe the host's board.
std::optional<Snapshot> WingLoop::turn_snapshot(qz_base::Instant now) {
  SnapshotAnswer a = source_();
  if (!a.busy) {
    busy_since_.reset();
    return valid_only(std::move(a.snapshot));
  }
  if (!busy_since_) busy_since_ = now;
  if (now - *busy_since_ >= kBusyHold) return std::nullopt;
  return current_;
}

// The providers only try the session's locks, so a stop can meet one held for a moment by a
// session thread: it is kept and tried again on the next turns rather than dropped.
void WingLoop::carry_out(Snapshot target, qz_base::Instant now) {
  if (disconnect_(target)) return;
  stopping_.push_back({std::move(target), now + kStopRetryWindow});
}

void WingLoop::retry_stops(qz_base::Instant now) {
  std::erase_if(stopping_, [&](const Stopping& s) {
    std::string why;
    // A turn without a snapshot (nobody, or the session busy past the hold) has nothing to
    // hold the target against; the action then checks it itself.
    if (current_ && !Snapshot::still_current(s.target, *current_)) {
      why = "its participants changed";
    } else if (disconnect_(s.target)) {
      return true;
    } else if (now >= s.give_up) {
      why = "the session did not take it within " + std::to_string(kStopRetryWindow.count()) + " s";
    }
    if (why.empty()) return false;
    std::fputs(("Linux company controls could not carry out the confirmed stop: " + why + "\n").c_str(), stderr);
    return true;
  });
}

WingView WingLoop::view_of(const PaintModel& m) const {
  WingView v;
  if (m.pending && *m.pending != kStopAll) v.pending_participant = unsigned(*m.pending);
  const std::optional<Snapshot>& rows = m.frozen ? m.frozen : m.shown;
  if (rows) {
    v.participant_count = unsigned(rows->count());
    if (rows->participants) {
      for (std::size_t i = 0; i < rows->participants->size() && i < 5; ++i) {
        v.participant_numbers[i] = (*rows->participants)[i].id;
      }
    } else {
      v.participant_numbers[0] = 1;
    }
  }
  v.collapsed = m.collapsed;
  v.participants_expanded = m.participants_expanded;
  v.confirming = m.frozen.has_value();
  v.kind = company_ ? 0 : 1;
  return v;
}

LinuxBoardWing WingLoop::board_record() const {
  LinuxBoardWing b;
  b.tool = board_.tool;
  b.color = board_.color;
  b.width_index = board_.width_index;
  b.opacity_index = board_.opacity_index;
  b.text_size_index = board_.text_size_index;
  b.menu_highlight = menu_highlight_;
  b.text_draft = text_draft_;
  b.expanded = board_expanded_;
  b.available = board_.attached();
  b.fill = board_.fill;
  b.shown = board_.shown;
  b.can_undo = board_.can_undo();
  b.can_clear = !board_.strokes().empty() || !board_.texts().empty();
  b.text_focused = text_focused_;
  b.menu = menu_;
  return b;
}

bool WingLoop::turn(std::atomic<bool>& stop) {
  if (stop.load()) return false;
  current_ = turn_snapshot(clock_.now());
  board_.sync(current_);
  board_.pump();
  if (window_->mapped()) window_->raise();
  if (board_.generation != seen_reset_) {
    text_draft_.clear();
    close_inputs();
    seen_reset_ = board_.generation;
  }
  if (!current_) {
    files_expanded_ = false;
    board_expanded_ = false;
    set_board_open(false);
    close_inputs();
  }
  confirmation_.expire(current_, clock_.now());
  retry_stops(clock_.now());

  expose_ = false;
  for (const auto& e : window_->drain()) handle(e, stop);

  const bool want_focus = files_.chooser_open || menu_.has_value() || text_focused_;
  if (want_focus != focus_held_) {
    window_->set_focus(want_focus);
    focus_held_ = want_focus;
  }

  files_.expanded = files_expanded_;
  auto refreshed = files_.refresh(current_, tools_);

  PaintModel model;
  if (confirmation_.pending) {
    model.pending = confirmation_.pending->participant.value_or(kStopAll);
    model.frozen = confirmation_.pending->frozen;
  }
  model.files = std::move(refreshed.record);
  model.board = board_record();
  model.shown = current_;
  model.collapsed = collapsed_;
  model.participants_expanded = participants_expanded_;
  redraw(std::move(model), std::move(refreshed.offers));
  return true;
}

void WingLoop::redraw(PaintModel model, std::vector<FileOffer> offers) {
  std::optional<WingRect> rect;
  if (model.shown) {
    const WingView view = view_of(model);
    const auto size = qz_stream::wing::linux_file_dimensions(view, model.files, model.board, 1.0f);
    WingView open = view;
    open.collapsed = false;
    const auto expanded = qz_stream::wing::linux_file_dimensions(open, model.files, model.board, 1.0f);
    rect = place_wing(model.shown->bounds, size, expanded.second, window_->screen());
  }
  if (!rect) {
    model.shown.reset();
    model.frozen.reset();
    model.pending.reset();
    confirmation_.pending.reset();
  }
  const bool show = model.shown.has_value();
  const bool same_place = (was_shown_ && show && rect == painted_rect_) || (!was_shown_ && !show);
  if (!expose_ && painted_ && *painted_ == model && same_place) return;
  if (show) {
    window_->present(view_of(model), model.files, model.board, *rect);
    window_->publish(model.shown->bounds);
  } else {
    window_->hide();
    window_->unpublish();
  }
  confirmation_.shown = model.shown;
  if (show && confirmation_.pending) confirmation_.pending->ready = true;
  painted_rect_ = rect;
  was_shown_ = show;
  offers_ = std::move(offers);
  painted_ = std::move(model);
}

void WingLoop::handle(const WingEvent& e, std::atomic<bool>& stop) {
  switch (e.kind) {
    case WingEvent::Destroy:
      stop.store(true);
      break;
    case WingEvent::Expose:
      expose_ = true;
      break;
    case WingEvent::Button:
      if (stop.load() || !painted_) break;
      if (e.button == 1) click(e.x, e.y);
      if (e.button == 4 || e.button == 5) wheel(e.button, e.x, e.y);
      break;
    case WingEvent::Key:
      key(e);
      break;
    case WingEvent::Selection:
      paste(e);
      break;
  }
}

void WingLoop::click(float x, float y) {
  const PaintModel& m = *painted_;
  const WingView view = view_of(m);
  float shifted = y;
  if (!view.collapsed) {
    // The base layout knows the header, the participant rows and the footer; the tool sections
    // lie between the rows and the footer, the open ones as tall as their content. A click there
    // is the sections' own (the base layout would read their controls as its footer or rows);
    // only the painted footer below them is moved up onto the base layout's footer.
    const float rows = 24.0f * float(shown_rows(view));
    const float open =
        qz_stream::wing::file_section_height(m.files) + qz_stream::wing::board_section_height(m.board);
    const float sections_top = 63.0f + rows;
    const float footer_top = 152.0f + rows - 33.0f + open;
    const float uy = y / kLoopUnit;
    if (uy >= footer_top) {
      shifted -= open * kLoopUnit;
    } else if (uy >= sections_top) {
      tool_click(x, y);
      return;
    }
  }
  using qz_stream::wing::WingHit;
  const WingHit hit = qz_stream::wing::hit_test(view, 1.0f, x, shifted);
  const auto now = clock_.now();
  switch (hit.kind) {
    case WingHit::ToggleWing:
      // Expanding gives the board its editing back when its section is open.
      set_board_open(collapsed_ && board_expanded_);
      if (!collapsed_) close_inputs();
      collapsed_ = !collapsed_;
      confirmation_.pending.reset();
      break;
    case WingHit::ToggleParticipants:
      confirmation_.pending.reset();
      participants_expanded_ = !participants_expanded_;
      close_inputs();
      break;
    case WingHit::Stop: {
      const auto current = ask_for_click();
      if (m.pending) {
        if (auto target = confirmation_.confirm(current, now)) carry_out(std::move(*target), now);
      } else {
        confirmation_.ask_or_cancel(current, now);
      }
      close_inputs();
      break;
    }
    case WingHit::EndParticipant:
      confirmation_.ask_participant(hit.participant, ask_for_click(), now);
      close_inputs();
      break;
    case WingHit::Cancel:
      confirmation_.pending.reset();
      break;
    case WingHit::None:
      tool_click(x, y);
      break;
  }
}

void WingLoop::tool_click(float x, float y) {
  const PaintModel& m = *painted_;
  if (!was_shown_ || !m.shown) return;
  const auto now_snapshot = ask_for_click();
  if (!now_snapshot || !Snapshot::still_current(*m.shown, *now_snapshot)) return;
  const WingView view = view_of(m);
  switch (tool_section(view, m.files, x, y)) {
    case ToolSection::BoardHeader:
      board_expanded_ = !board_expanded_;
      set_board_open(board_expanded_);
      close_inputs();
      return;
    case ToolSection::FilesHeader:
      files_expanded_ = !files_expanded_;
      return;
    case ToolSection::None:
      break;
  }
  const BoardClick b = board_click(view, m.files, m.board, x, y);
  switch (b.kind) {
    case BoardClick::None:
      break;
    case BoardClick::FocusText:
      text_focused_ = true;
      return;
    case BoardClick::SendText:
      paste_pending_ = false;
      board_.set_text_draft(text_draft_);
      text_focused_ = false;
      return;
    case BoardClick::OpenMenu:
      menu_ = b.menu;
      menu_highlight_ = menu_value(board_, b.menu);
      text_focused_ = false;
      paste_pending_ = false;
      return;
    case BoardClick::Inside:
      menu_.reset();
      return;
    case BoardClick::MenuItem:
      apply_board_click(board_, b, b.index, menu_);
      menu_highlight_ = b.index;
      menu_.reset();
      return;
    default:
      apply_board_click(board_, b, b.index, menu_);
      close_inputs();
      return;
  }
  text_focused_ = false;
  paste_pending_ = false;
  const FileClick f = file_click(view, m.files, x, y);
  switch (f.kind) {
    case FileClick::Save:
      if (f.index < offers_.size()) files_.save(offers_[f.index]);
      break;
    case FileClick::Send:
      if (m.files.available) files_.share(*m.shown);
      break;
    case FileClick::ToggleChooser:
      files_.chooser_open = !files_.chooser_open;
      files_.highlight = files_.selection ? unsigned(*files_.selection) : 0;
      break;
    case FileClick::PickTarget:
      if (f.index < m.shown->count()) {
        files_.selection = f.index;
        files_.highlight = f.index;
      }
      files_.chooser_open = false;
      break;
    case FileClick::InsideChooser:
      files_.chooser_open = false;
      break;
    case FileClick::None:
      break;
  }
}

void WingLoop::wheel(std::uint8_t button, float x, float y) {
  const PaintModel& m = *painted_;
  const WingView view = view_of(m);
  if (view.collapsed || !m.files.expanded) return;
  const float ux = x / kLoopUnit, uy = y / kLoopUnit;
  const float top = 91 + 24 * float(shown_rows(view));
  const float bottom = top + qz_stream::wing::file_section_height(m.files) - (m.files.target_count >= 2 ? 69 : 37) -
                       ((m.files.busy || !m.files.status.empty()) ? 22 : 0) - 3;
  if (ux < 31 || ux >= 147 || uy < top || uy >= bottom) return;
  const unsigned rows = unsigned(m.files.rows.size());
  if (button == 4 && files_.scroll > 0) --files_.scroll;
  if (button == 5 && files_.scroll < (rows > 2 ? rows - 2 : 0)) ++files_.scroll;
}

void WingLoop::board_key(const WingEvent& e) {
  if (text_focused_) {
    if (e.keysym == kEscape) {
      text_focused_ = false;
    } else if (e.keysym == kBackSpace) {
      pop_character(text_draft_);
    } else if (e.control && (e.keysym == 'v' || e.keysym == 'V')) {
      window_->request_clipboard();
      paste_reset_ = board_.generation;
      paste_pending_ = true;
    } else if (e.keysym >= 0x20 && e.keysym <= 0x7E && !(e.control && (e.keysym == 'v' || e.keysym == 'V'))) {
      // Typed keys are ASCII only; other text comes by pasting.
      if (text_draft_.size() <= host_whiteboard_linux::kMaxDraft - 1) text_draft_.push_back(char(e.keysym));
    }
    return;
  }
  switch (e.keysym) {
    case kReturn:
    case kKpEnter:
      apply_board_click(board_, {BoardClick::MenuItem, menu_highlight_}, menu_highlight_, menu_);
      menu_.reset();
      break;
    case kEscape:
      menu_.reset();
      break;
    case kUp:
      if (menu_highlight_ > 0) --menu_highlight_;
      break;
    case kDown:
      menu_highlight_ = std::min(menu_highlight_ + 1, menu_last(*menu_));
      break;
    default:
      break;
  }
}

void WingLoop::paste(const WingEvent& e) {
  if (!e.board_property) {
    paste_pending_ = false;  // the owner refused
    return;
  }
  if (text_focused_ && board_expanded_ && paste_pending_ && board_.generation == paste_reset_) {
    if (auto text = window_->take_paste(); text && accept_paste(text_draft_, *text)) text_draft_ += *text;
  }
  paste_pending_ = false;
}

void WingLoop::key(const WingEvent& e) {
  if (board_expanded_ && (text_focused_ || menu_)) {
    board_key(e);
    return;
  }
  if (!files_.chooser_open) return;
  const unsigned painted = painted_ ? painted_->files.target_count : 0;
  switch (e.keysym) {
    case kReturn:
    case kKpEnter:
      if (files_.highlight < files_.targets.size()) files_.selection = files_.highlight;
      files_.chooser_open = false;
      break;
    case kEscape:
      files_.chooser_open = false;
      break;
    case kUp:
      if (files_.highlight > 0) --files_.highlight;
      break;
    case kDown:
      files_.highlight = std::min(files_.highlight + 1, painted > 0 ? painted - 1 : 0u);
      break;
    default:
      break;
  }
}

}  // namespace qz_stream::linux_host_wing
