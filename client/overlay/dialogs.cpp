#include "client/overlay/dialogs.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <variant>

#include "client/overlay/mode_menu.hpp"

namespace qz_client::session_ui {

void NoticeState::publish(std::string_view title, std::string_view detail, std::uint8_t k) {
  publish_text(fmt::format("{}\n{}", title, detail), k);
}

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
  static std::atomic<std::uint64_t> next{1};
  std::uint64_t v = next.load();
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

bool offered(const std::optional<st::Snapshot>& host, SessionAction action) {
  if (!host) return false;
  return session_menu::action_enabled(session_menu::HostOffer{host->capabilities, std::nullopt}, action);
}

std::optional<DialogCommand> State::request_mode_menu(const std::optional<st::Snapshot>& host) {
  if (!offered(host, SessionAction::DisplayModes) || mode_pending) return std::nullopt;
  const auto revision = next_mode_revision();
  if (!revision) return std::nullopt;
  mode_requested = mode_pending = true;
  mode_loaded = false;
  mode_revision = *revision;
  mode_status.reset();
  mode_list.clear();
  return DialogCommand{SessionAction::DisplayModes, st::Request(st::action::DisplayModes{})};
}

std::vector<ModeMenuRow> State::mode_menu_rows(std::uint32_t width, std::uint32_t height) const {
  std::vector<ModeMenuRow> out;
  if (!mode_loaded || mode_pending || mode_revision == 0) return out;
  const auto choices = mm::menu_mode_choices(mode_list, width, height);
  for (const auto& row : mm::menu_rows(choices)) {
    if (std::holds_alternative<mm::row::Separator>(row)) {
      out.push_back({std::nullopt, {}, false, true});
    } else if (const auto* h = std::get_if<mm::row::Header>(&row)) {
      out.push_back({std::nullopt, h->text, false, false});
    } else {
      const auto& m = std::get<mm::row::Mode>(row);
      out.push_back({std::pair{mode_revision, m.choice->index}, m.label, m.choice->current, false});
    }
  }
  return out;
}

std::optional<DialogCommand> State::select_mode_menu(std::uint64_t revision, std::size_t index,
                                                     const std::optional<st::Snapshot>& host) {
  if (!offered(host, SessionAction::DisplayModes)) {
    mode_revision = 0;
    mode_pending = false;
    mode_list.clear();
    return std::nullopt;
  }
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
  mode_revision = 0;
  mode_pending = true;
  mode_list.clear();
  return DialogCommand{SessionAction::DisplayModes, std::move(request)};
}

void State::receive(SessionAction action, const st::Reply& reply) {
  using K = st::ReplyKind;
  const K kind = reply.kind();
  if (action == SessionAction::DisplayModes && mode_requested) {
    mode_pending = false;
    if (kind == K::error) {
      mode_loaded = true;
      mode_revision = 0;
      mode_status = *reply.as_text();
    } else if (kind == K::ack) {
      mode_loaded = false;
      mode_revision = 0;
    } else if (kind == K::display_modes) {
      mode_loaded = true;
      mode_status.reset();
    }
  }
  if (kind == K::error) {
    notice.publish_text(*reply.as_text(), 1);
    if (critical(action)) critical_failure = *reply.as_text();
    return;
  }
  bool expected = true;
  switch (action) {
    case SessionAction::GetClipboard:
      if (kind == K::text) {
        text = *reply.as_text();
        open_dialog = SessionAction::GetClipboard;
        local_clipboard = text;
      } else {
        expected = false;
      }
      break;
    case SessionAction::CheckUpdate:
      if (kind == K::text) {
        text = *reply.as_text();
        open_dialog = SessionAction::CheckUpdate;
      } else if (kind == K::ack) {
        acknowledged(reply);
      } else {
        expected = false;
      }
      break;
    case SessionAction::DisplayModes:
      if (const auto* modes = std::get_if<2>(&reply)) {
        mode_list = *modes;
      } else if (kind == K::ack) {
        acknowledged(reply);
      } else {
        expected = false;
      }
      break;
    case SessionAction::SelectWindow:
      if (const auto* windows = std::get_if<3>(&reply)) {
        window_list = *windows;
      } else if (kind == K::ack) {
        acknowledged(reply);
      } else {
        expected = false;
      }
      break;
    case SessionAction::Participants:
      if (const auto* people = reply.as_participants()) {
        participant_list = *people;
      } else {
        expected = false;
      }
      break;
    case SessionAction::Dashboard:
      // The session-tools client keeps the snapshot itself.
      expected = kind == K::snapshot;
      break;
    default:
      if (kind == K::ack) {
        acknowledged(reply);
      } else {
        expected = false;
      }
      break;
  }
  if (!expected) failed_action(action, kUnexpectedReply);
}

void State::acknowledged(const st::Reply& reply) { notice.publish_text(*reply.as_text(), 0); }

void State::failed_action(SessionAction action, std::string_view message) {
  if (action == SessionAction::DisplayModes && mode_requested) {
    mode_pending = false;
    mode_loaded = true;
    mode_revision = 0;
    mode_status = std::string(message);
  }
  notice.publish_text(std::string(message), 1);
  if (critical(action)) critical_failure = std::string(message);
}

void State::reset() {
  const std::uint64_t revision = notice.revision;
  *this = State{};
  notice.revision = revision;
}

}  // namespace qz_client::session_dialogs
