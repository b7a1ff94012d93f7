/*
 * Holds what the session dialogs show and turns the user's choices into requests for the host.
 * open() shows a dialog, builds a request or does both, and dialog_command() builds the request
 * behind an open dialog's button. The outcome comes back through receive() or failed_action()
 * under the same action, and these update the lists, the notice and the pending quality choice. A
 * quality picked in the menu or the editor is saved only once acknowledged() sees the host accept
 * it. The display-mode submenu has its own cycle of request, rows and selection, tied together by
 * mode_revision, where 0 matches no row.
 */
#include "client/overlay/dialogs.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <variant>

#include "client/overlay/mode_menu.hpp"

namespace qz_client::session_ui {

void NoticeState::publish(std::string_view title, std::string_view detail, std::uint8_t k) {
  publish_text(fmt::format("{}\n{}", title, detail), k);
}

// Publishing the same text twice still raises the revision, so a repeated failure counts as a new
// notice.
void NoticeState::publish_text(std::string t, std::uint8_t k) {
  text = std::move(t);
  ++revision;
  kind = k;
}

}  // namespace qz_client::session_ui

namespace qz_client::session_dialogs {

namespace {

namespace mm = qz_stream::display_mode_menu;

// Revisions of display-mode lists, shared by every State of the process so that a row can never
// match a list of another connection; 0 once they are used up.
std::optional<std::uint64_t> next_mode_revision() {
  // Starts at 1 because 0 means "no list" in mode_revision. The highest value is handed out once;
  // adding one to it wraps the counter to 0, where it stays.
  static std::atomic<std::uint64_t> next{1};
  std::uint64_t v = next.load();
  // A failed exchange reloads v with the current counter, so the test for 0 has to be inside the
  // loop.
  do {
    if (v == 0) return std::nullopt;
  } while (!next.compare_exchange_weak(v, v + 1));
  return v;
}

// Actions that end the session or change the host for everyone: their failures get a window of
// their own, not only the notice.
bool critical(SessionAction a) {
  switch (a) {
    case SessionAction::Lock:
    case SessionAction::LogOut:
    case SessionAction::Restart:
    case SessionAction::SafeRestart:
    case SessionAction::HideWallpaper:
    case SessionAction::LockOnDisconnect:
    case SessionAction::LockAndEnd: return true;
    default: return false;
  }
}

}  // namespace

std::string display_mode_label(const st::DisplayMode& mode) {
  // The rate comes from the host: one that is no rate at all reads as 0 rather than overflowing.
  const double hz = mode.hz;
  // 59.94 reads as 60, while NaN, -1 and 1000000 all read as 0. The bounds are tested before
  // llround because its result is unspecified for a value that does not fit.
  const long long rate = std::isfinite(hz) && hz >= 0 && hz < 1e6 ? std::llround(hz) : 0;
  return fmt::format("모니터 {} · {} × {} · {} Hz{}", mode.display, mode.width, mode.height, rate,
                     mode.current ? " ✓" : "");
}

std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  // A UTF-8 continuation byte has the form 10xxxxxx, so counting the other bytes counts code
  // points. "é" is C3 A9: C3 counts, A9 does not, giving 1. A letter followed by a combining mark
  // counts as 2.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<Confirmation> action_confirmation(SessionAction action, std::size_t characters) {
  switch (action) {
    case SessionAction::LogOut:
      return Confirmation{"저장하지 않은 작업이 손실되고 연결이 끊길 수 있습니다.", "원격 컴퓨터에서 로그아웃", "로그아웃"};
    case SessionAction::Restart:
      return Confirmation{"열린 작업이 종료되고 연결이 끊깁니다.", "원격 컴퓨터 재부팅", "재부팅"};
    case SessionAction::PasteText:
      return Confirmation{fmt::format("{}자의 텍스트를 원격 컴퓨터에서 현재 선택한 입력 위치에 보냅니다. 줄바꿈은 명령을 "
                                      "실행할 수 있습니다.",
                                      characters),
                          "클립보드를 원격 키 입력으로 붙여넣기", "붙여넣기"};
    case SessionAction::LockAndEnd:
      return Confirmation{"호스트가 지금 잠금 요청을 수락했다고 응답한 뒤 연결을 종료합니다.", "세션 종료 및 원격 컴퓨터 잠금",
                          "잠금 후 종료"};
    default: return std::nullopt;
  }
}

// Returns a request only when one can go out at once. Dialogs that need text or a confirmation
// just open here, and their request comes later from dialog_command().
std::optional<DialogCommand> State::open(SessionAction action, const std::optional<st::Snapshot>& host) {
  namespace act = st::action;
  using A = SessionAction;
  // Each pick hides the previous notice, even a pick that is then refused. The revision stays as
  // it is, so the next publication is still newer.
  notice.text.reset();
  // Handled before the host check because the inspection can be asked for while there is no
  // snapshot yet.
  if (action == A::Dashboard) {
    open_dialog = A::Dashboard;
    return DialogCommand{action, st::Request(act::Inspect{})};
  }
  // The editor opens on any host; only its "적용" needs one that takes custom settings.
  if (action == A::EditCustomQuality) {
    open_dialog = action;
    // Picking the editor again while its draft exists keeps the edits made so far; close_dialog()
    // is what discards them.
    if (!quality_editor) quality_editor = quality.draft(host);
    return std::nullopt;
  }
  // Without a snapshot the pick is dropped silently. With one, an action the host does not offer
  // is reported as a failure.
  if (!host) return std::nullopt;
  if (!offered(host, action)) {
    failed_action(action, kUnsupported);
    return std::nullopt;
  }
  const auto send = [action](st::Request r) { return std::optional<DialogCommand>(DialogCommand{action, std::move(r)}); };
  switch (action) {
    case A::Note:
    case A::PasteText:
      open_dialog = action;
      // text is shared by the note, paste, clipboard and update dialogs, so what another one left
      // there must go before typing starts.
      text.clear();
      paste_confirmed = false;
      return std::nullopt;
    case A::LogOut:
    case A::Restart:
    case A::LockAndEnd: open_dialog = action; return std::nullopt;
    case A::Lock: return send(act::Lock{});
    case A::ForceQuitDialog: return send(act::ForceQuitDialog{});
    case A::GetClipboard: return send(act::GetClipboard{});
    // The two toggles send the opposite of the snapshot's value: with wallpaper_hidden true the
    // request carries false. Until a newer snapshot is passed in, a second pick therefore repeats
    // the same request instead of undoing it.
    case A::HideWallpaper: return send(act::SetWallpaper{!host->wallpaper_hidden});
    case A::LockOnDisconnect: return send(act::SetLockOnDisconnect{!host->lock_on_disconnect});
    case A::DisplayModes:
      open_dialog = action;
      // The lists are emptied before their request goes out, so the dialog does not show old
      // entries while the reply is on its way.
      mode_list.clear();
      return send(act::DisplayModes{});
    case A::SelectWindow:
      open_dialog = action;
      window_list.clear();
      return send(act::Windows{});
    case A::ShowDesktop: return send(act::ShowDesktop{});
    case A::Participants:
      open_dialog = action;
      participant_list.clear();
      return send(act::Participants{});
    case A::CheckUpdate: open_dialog = action; return send(act::CheckUpdate{});
    case A::QualityAuto:
    case A::QualitySpeed:
    case A::QualityBest:
    case A::QualityCustom:
      // The offset from QualityAuto is the preset number, so the four quality actions must stay
      // consecutive and in preset order. quality_command() does the reverse sum and acknowledged()
      // tests the same range.
      return quality_command(static_cast<std::uint8_t>(static_cast<int>(action) - static_cast<int>(A::QualityAuto)), host);
    default: return std::nullopt;
  }
}

std::optional<DialogCommand> State::quality_command(std::uint8_t preset, const std::optional<st::Snapshot>& host) {
  using st::ColorQuality;
  using st::VideoStreaming;
  // Besides refusing unknown presets, this bounds the index into kPresets below: 0 to 2 read the
  // table and 3 takes the custom settings.
  if (!host || preset > 3) return std::nullopt;
  static const st::QualitySettings kPresets[3] = {{ColorQuality::true_color, 70, VideoStreaming::adaptive},
                                                   {ColorQuality::high, 12, VideoStreaming::adaptive},
                                                   {ColorQuality::true_color, 100, VideoStreaming::enabled}};
  const qz_stream::quality_preferences::Preference preference{static_cast<st::Quality>(preset),
                                                              preset == 3 ? quality.custom : kPresets[preset]};
  auto request = preference.request(host->capabilities);
  // Leaving before quality.requested() matters: a choice that produces no request must not be
  // noted as pending, or a later acknowledgement would be taken for it.
  if (!request) return std::nullopt;
  // A person who keeps a quality for this host keeps the new choice too, once the host took it;
  // without a saved one the choice is for this session only.
  quality.requested(*request, quality.saved.has_value() && quality_identity.has_value());
  // The reply comes back under this action, and only one between QualityAuto and QualityCustom
  // makes acknowledged() settle the pending choice.
  const auto action = static_cast<SessionAction>(static_cast<int>(SessionAction::QualityAuto) + preset);
  return DialogCommand{action, std::move(*request)};
}

// Works on the editor's draft and leaves quality.custom alone; the draft's settings replace it
// only when the host acknowledges the request.
std::optional<DialogCommand> State::custom_quality_command(const std::optional<st::Snapshot>& host) {
  if (!quality_editor || !host) return std::nullopt;
  const auto& caps = host->capabilities;
  if (std::find(caps.begin(), caps.end(), "set_quality_v2") == caps.end()) return std::nullopt;
  const qz_stream::quality_preferences::Preference preference{st::Quality::custom, quality_editor->settings};
  auto request = preference.request(caps);
  if (!request) return std::nullopt;
  // Ticking the box is not enough: without a bound identity there is no key to save under, so the
  // choice then lasts for this session only.
  const bool remember = quality_editor->remember && quality_identity.has_value();
  // Applying without remembering forgets what was saved for this host first; when that cannot
  // be done nothing is sent, so the saved default never silently outlives the choice.
  if (!remember && quality.saved && quality_identity && !save_quality(*quality_identity, std::nullopt)) {
    // save_quality() has already published the reason, and no choice has been noted as pending
    // yet.
    return std::nullopt;
  }
  quality.requested(*request, remember);
  return DialogCommand{SessionAction::QualityCustom, std::move(*request)};
}

// Serves both to tell whether the button is enabled and to build what it sends, hence const:
// asking repeatedly changes nothing. The offer is tested again here because the snapshot may have
// changed since the dialog was opened.
std::optional<DialogCommand> State::dialog_command(const std::optional<st::Snapshot>& host, bool busy) const {
  namespace act = st::action;
  using A = SessionAction;
  if (!open_dialog || busy || !offered(host, *open_dialog)) return std::nullopt;
  std::optional<st::Request> request;
  switch (*open_dialog) {
    case A::Note:
      if (!text.empty()) request = st::Request(act::Note{text});
      break;
    case A::PasteText:
      if (!text.empty() && paste_confirmed) request = st::Request(act::PasteText{text});
      break;
    case A::LogOut: request = st::Request(act::LogOut{}); break;
    case A::Restart: request = st::Request(act::Restart{}); break;
    // The host gets a plain lock request, but the command keeps the LockAndEnd action, so the
    // reply can be told from that of an ordinary Lock.
    case A::LockAndEnd: request = st::Request(act::Lock{}); break;
    default: break;
  }
  if (!request) return std::nullopt;
  // validate() reports an unusable request by throwing; caught here, it just leaves the button
  // disabled.
  try {
    request->validate();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return DialogCommand{*open_dialog, std::move(*request)};
}

void State::edit_text(std::string next) {
  // An edit that leaves the text unchanged keeps the tick, as the person has already confirmed
  // exactly this text.
  if (next == text) return;
  text = std::move(next);
  paste_confirmed = false;
}

void State::set_paste_text(const std::optional<std::string>& next) {
  if (open_dialog != SessionAction::PasteText) return;
  // An absent clipboard text becomes an empty one, for which dialog_command() has nothing to send.
  // Unlike edit_text(), handing over the same text again still clears the tick.
  text = next.value_or(std::string());
  paste_confirmed = false;
}

bool offered(const std::optional<st::Snapshot>& host, SessionAction action) {
  if (!host) return false;
  return session_menu::action_enabled(session_menu::HostOffer{host->capabilities, std::nullopt}, action);
}

std::optional<DialogCommand> State::request_mode_menu(const std::optional<st::Snapshot>& host) {
  if (!offered(host, SessionAction::DisplayModes) || mode_pending) return std::nullopt;
  // The revision is drawn before any member changes, so running out of revisions leaves the
  // submenu as it was.
  const auto revision = next_mode_revision();
  if (!revision) return std::nullopt;
  // mode_pending lasts until the reply or failure and blocks a second request. mode_requested
  // stays set until reset() and tells receive() and failed_action() that the submenu has to follow
  // display-mode outcomes.
  mode_requested = mode_pending = true;
  mode_loaded = false;
  mode_revision = *revision;
  mode_status.reset();
  mode_list.clear();
  return DialogCommand{SessionAction::DisplayModes, st::Request(st::action::DisplayModes{})};
}

std::vector<ModeMenuRow> State::mode_menu_rows(std::uint32_t width, std::uint32_t height) const {
  std::vector<ModeMenuRow> out;
  // A loaded list with revision 0 is the state after an error: there are no rows, and mode_status
  // holds the reason.
  if (!mode_loaded || mode_pending || mode_revision == 0) return out;
  const auto choices = mm::menu_mode_choices(mode_list, width, height);
  for (const auto& row : mm::menu_rows(choices)) {
    if (std::holds_alternative<mm::row::Separator>(row)) {
      out.push_back({std::nullopt, {}, false, true});
    } else if (const auto* h = std::get_if<mm::row::Header>(&row)) {
      out.push_back({std::nullopt, h->text, false, false});
    } else {
      const auto& m = std::get<mm::row::Mode>(row);
      // The row carries the choice's own index, not its position among the rows, since headings
      // and separators take up positions too. select_mode_menu() applies that index to mode_list.
      out.push_back({std::pair{mode_revision, m.choice->index}, m.label, m.choice->current, false});
    }
  }
  return out;
}

std::optional<DialogCommand> State::select_mode_menu(std::uint64_t revision, std::size_t index,
                                                     const std::optional<st::Snapshot>& host) {
  if (!offered(host, SessionAction::DisplayModes)) {
    // The host no longer offers the modes, so the list is dropped along with the wait for a reply.
    // With revision 0 the rows already drawn cannot select anything.
    mode_revision = 0;
    mode_pending = false;
    mode_list.clear();
    return std::nullopt;
  }
  // Suppose rows were drawn from list 7 and the list was then asked for again as 8: a click still
  // carries 7, differs from mode_revision and is ignored. The index is tested as well because
  // mode_list can be emptied without a change of revision.
  if (revision == 0 || revision != mode_revision || !mode_loaded || mode_pending || index >= mode_list.size()) {
    return std::nullopt;
  }
  const auto& m = mode_list[index];
  st::Request request(st::action::SetDisplayMode{m.display, m.id, m.pixel_w, m.pixel_h});
  try {
    request.validate();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // One list allows one selection: a second click finds revision 0 and sends nothing. The clear
  // has to come after the request is built, because m refers to an element of mode_list.
  mode_revision = 0;
  mode_pending = true;
  mode_list.clear();
  return DialogCommand{SessionAction::DisplayModes, std::move(request)};
}

void State::receive(SessionAction action, const st::Reply& reply) {
  using K = st::ReplyKind;
  const K kind = reply.kind();
  // The submenu's flags are settled before the general handling below, which returns early on an
  // error. The list itself is stored further down, in the switch.
  if (action == SessionAction::DisplayModes && mode_requested) {
    mode_pending = false;
    if (kind == K::error) {
      mode_loaded = true;
      mode_revision = 0;
      mode_status = *reply.as_text();
    } else if (kind == K::ack) {
      // An acknowledgement means the host accepted a mode change, so the old list, with its mark
      // on the current mode, no longer counts and must be asked for again.
      mode_loaded = false;
      mode_revision = 0;
    } else if (kind == K::display_modes) {
      mode_loaded = true;
      mode_status.reset();
    }
  }
  if (kind == K::error) {
    quality.reject_pending(kQualityUnconfirmed);
    notice.publish_text(*reply.as_text(), 1);
    if (critical(action)) critical_failure = *reply.as_text();
    return;
  }
  // A reply the action takes, else an acknowledgement where the action accepts one.
  const auto or_ack = [&](bool taken, bool ack_allowed = true) {
    if (taken) return true;
    if (ack_allowed && kind == K::ack) {
      acknowledged(action, reply);
      return true;
    }
    return false;
  };
  bool expected = true;
  switch (action) {
    case SessionAction::GetClipboard:
    case SessionAction::CheckUpdate:
      if (kind == K::text) {
        text = *reply.as_text();
        open_dialog = action;
        // Only text fetched from the host's clipboard is passed on to local_clipboard; an update
        // message is merely shown.
        if (action == SessionAction::GetClipboard) local_clipboard = text;
      }
      // A clipboard request must bring text, so a bare acknowledgement of it is reported as
      // unexpected. An update check may be answered either way.
      expected = or_ack(kind == K::text, action == SessionAction::CheckUpdate);
      break;
    case SessionAction::DisplayModes:
      // The modes and windows are fetched by their position in the reply variant, 2 and 3, so
      // reordering its alternatives would break these cases.
      if (const auto* modes = std::get_if<2>(&reply)) mode_list = *modes;
      expected = or_ack(kind == K::display_modes);
      break;
    case SessionAction::SelectWindow:
      if (const auto* windows = std::get_if<3>(&reply)) window_list = *windows;
      expected = or_ack(kind == K::windows);
      break;
    case SessionAction::Participants:
      if (const auto* people = reply.as_participants()) participant_list = *people;
      expected = or_ack(kind == K::participants, false);
      break;
    case SessionAction::Dashboard:
      // The session-tools client keeps the snapshot itself.
      expected = or_ack(kind == K::snapshot, false);
      break;
    // The remaining actions bring no data back, so an acknowledgement is the one reply that fits
    // them.
    default: expected = or_ack(false); break;
  }
  if (!expected) failed_action(action, kUnexpectedReply);
}

void State::acknowledged(SessionAction action, const st::Reply& reply) {
  notice.publish_text(*reply.as_text(), 0);
  if (action < SessionAction::QualityAuto || action > SessionAction::QualityCustom) return;
  quality.message = kQualityAccepted;
  // Taking the pending choice out first means a second acknowledgement cannot apply or save it
  // again. The outer optional says whether a choice is in flight, the value inside whether it is
  // to be saved.
  const auto pending = std::exchange(quality.pending, std::nullopt);
  if (!pending) return;
  if (quality.pending_preference.preset == st::Quality::custom) quality.custom = quality.pending_preference.settings;
  if (*pending && quality_identity && !save_quality(*quality_identity, quality.pending_preference)) {
    // The host took the quality but it could not be remembered: the editor opens again so the
    // person sees the failure beside the choice.
    open_dialog = SessionAction::EditCustomQuality;
    quality_editor = qz_stream::quality_state::QualityDraft{quality.saved.has_value(), quality.custom};
  }
}

void State::bind_quality_identity(std::optional<std::string> key) {
  // Binding the same key again must change nothing, or it would throw away an open draft and a
  // choice still awaiting its reply.
  if (key == quality_identity) return;
  quality.message.clear();
  quality.saved.reset();
  quality.pending.reset();
  quality_editor.reset();
  quality_identity = std::move(key);
  if (!quality_identity) return;
  try {
    quality.saved = quality_store().get(*quality_identity);
    if (quality.saved && quality.saved->preset == st::Quality::custom) quality.custom = quality.saved->settings;
  } catch (const std::exception& e) {
    quality.saved.reset();
    notice.publish_text(fmt::format(kQualityReadFailed, e.what()), 1);
  }
}

bool State::save_quality(const std::string& key,
                         const std::optional<qz_stream::quality_preferences::Preference>& preference) {
  try {
    quality_store().set(key, preference);
  } catch (const std::exception& e) {
    notice.publish_text(fmt::format(kQualitySaveFailed, e.what()), 1);
    return false;
  }
  // Updated only after the store has succeeded, so a failed write leaves quality.saved showing the
  // earlier preference.
  quality.saved = preference;
  return true;
}

// Covers outcomes without a usable reply: a failed send, an action the host does not offer, or a
// reply of the wrong kind. It settles the submenu and the pending quality the way an error reply
// does.
void State::failed_action(SessionAction action, std::string_view message) {
  if (action == SessionAction::DisplayModes && mode_requested) {
    mode_pending = false;
    mode_loaded = true;
    mode_revision = 0;
    mode_status = std::string(message);
  }
  quality.reject_pending(kQualityUnconfirmed);
  notice.publish_text(std::string(message), 1);
  if (critical(action)) critical_failure = std::string(message);
}

// Replaces the whole object, so a member added later is cleared without a change here. Whatever
// must survive has to be taken out before the assignment and put back after it, like the notice
// revision and the store.
void State::reset() {
  const std::uint64_t revision = notice.revision;
  auto store = std::move(quality_store);
  *this = State{};
  notice.revision = revision;
  quality_store = std::move(store);
}

}  // namespace qz_client::session_dialogs
