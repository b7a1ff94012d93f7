// What the session dialogs show and what they send: the host's lists (display modes, windows,
// participants), the texts received for the clipboard and update dialogs, the one-line notice of
// the last outcome, and the display-mode submenu's request cycle. The session-tools client owns
// one State on the window thread; it sends the requests the operations return and hands the
// host's replies (or the failure of a send) back.
//
// The display-mode list carries a revision: rows drawn from an older list (the list was asked
// for again in between) can never select a mode, so a stale click never changes the host's
// resolution.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/overlay/session_menu.hpp"
#include "client/tools/quality_preferences.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_client::session_ui {

// The notice toast's text; the revision grows by one on every publication and is never reset,
// so a notice after a reconnect is still newer than any before it.
struct NoticeState {
  std::optional<std::string> text;
  std::uint64_t revision = 0;
  std::uint8_t kind = 0;  // 0 information, 1 failure

  void publish(std::string_view title, std::string_view detail, std::uint8_t kind);
  void publish_text(std::string text, std::uint8_t kind);
};

}  // namespace qz_client::session_ui

namespace qz_client::session_dialogs {

using session_menu::SessionAction;
namespace st = qz_stream::session_tools;

inline constexpr const char* kUnexpectedReply = "예상과 다른 호스트 응답입니다.";
inline constexpr const char* kUnsupported = "이 호스트에서 지원하지 않는 작업입니다.";

// A request to send for an action; the reply comes back to receive() with the same action.
struct DialogCommand {
  SessionAction action;
  st::Request request;
};

// One row of the display-mode submenu: a heading (no mode, not a separator), a separator, or a
// mode of list revision `mode->first` at index `mode->second`.
struct ModeMenuRow {
  std::optional<std::pair<std::uint64_t, std::size_t>> mode;
  std::string label;
  bool checked = false;
  bool separator = false;
  friend bool operator==(const ModeMenuRow&, const ModeMenuRow&) = default;
};

// The confirmation of an action that needs one: (message, title, confirm label); none for the
// others. `characters` is the length of the text to paste, in characters.
struct Confirmation {
  std::string message, title, confirm;
};
std::optional<Confirmation> action_confirmation(SessionAction action, std::size_t characters);

// The display-mode list's entry for `mode`: its display, its size and its refresh rate to the
// nearest whole hertz, checked when it is the current mode.
std::string display_mode_label(const st::DisplayMode& mode);

// The number of characters (not bytes) of UTF-8 `text`.
std::size_t character_count(std::string_view text);

inline constexpr const char* kQualityResetDone = "저장 설정을 지웠습니다. 현재 세션 화질은 변경하지 않았습니다.";
inline constexpr const char* kQualityUnconfirmed = "화질 요청 수락을 확인하지 못했습니다. 원격 상태를 확인하세요.";
inline constexpr const char* kQualityAccepted = "호스트가 화질 요청을 수락했습니다. 실제 영상 적용은 별도 확인이 필요합니다.";
inline constexpr const char* kQualityReadFailed = "저장 설정 읽기 실패: {}";
inline constexpr const char* kQualitySaveFailed = "화질 설정 저장 실패: {}";

class State {
 public:
  // The user picked `action` in the menu: opens its dialog and/or returns the request to send.
  std::optional<DialogCommand> open(SessionAction action, const std::optional<st::Snapshot>& host);
  // What the open dialog's send or confirm button sends now; none while it is disabled (the
  // action unavailable or busy, an empty text, an unticked paste check, an invalid request).
  std::optional<DialogCommand> dialog_command(const std::optional<st::Snapshot>& host, bool busy) const;
  // The text being typed changed: the paste check must be ticked again.
  void edit_text(std::string next);
  // The chrome's paste action hands over the local clipboard; dropped unless the paste dialog is
  // open.
  void set_paste_text(const std::optional<std::string>& next);
  void show_connection_info(std::string next) {
    open_dialog.reset();
    connection_info = std::move(next);
  }
  void close_dialog() {
    open_dialog.reset();
    quality_editor.reset();
  }
  // The request for quality preset 0 (automatic) to 3 (custom, with the stored custom settings),
  // remembered for the host once it is taken when a quality is saved for it already; none when
  // the host offers no fitting request.
  std::optional<DialogCommand> quality_command(std::uint8_t preset, const std::optional<st::Snapshot>& host);
  // The custom quality editor's "적용": the custom preset with the editor's settings, remembered
  // for this computer when asked and the host's identity is known; none when the host does not
  // take custom settings ("set_quality_v2"), the editor is closed or the settings are unusable.
  std::optional<DialogCommand> custom_quality_command(const std::optional<st::Snapshot>& host);

  // The display-mode submenu: asks for the list when the host offers the modes and nothing is
  // outstanding.
  std::optional<DialogCommand> request_mode_menu(const std::optional<st::Snapshot>& host);
  // The rows for a viewer of `width` x `height` physical pixels; empty unless a list is loaded.
  std::vector<ModeMenuRow> mode_menu_rows(std::uint32_t width, std::uint32_t height) const;
  // The request for the mode at `index` of list `revision`; none for a stale or unknown row.
  std::optional<DialogCommand> select_mode_menu(std::uint64_t revision, std::size_t index,
                                                const std::optional<st::Snapshot>& host);

  void receive(SessionAction action, const st::Reply& reply);
  void failed_action(SessionAction action, std::string_view message);
  void reset();
  // Binds the authenticated host's key (none: this session only). Another key than the bound
  // one forgets the quality message, the saved preference, the request in flight and the
  // editor's copy, then loads the host's saved quality; a file that cannot be read leaves none
  // saved and says so in the notice.
  void bind_quality_identity(std::optional<std::string> key);
  // Saves the preference for `key`, or forgets the host's entry with none. On success the saved
  // preference is the given one; a failure is shown in the notice and answers false.
  bool save_quality(const std::string& key, const std::optional<qz_stream::quality_preferences::Preference>& preference);
  void show_message(std::string_view title, std::string_view detail) { notice.publish(title, detail, 0); }

  std::optional<SessionAction> open_dialog;
  std::string text;
  std::vector<st::DisplayMode> mode_list;
  std::vector<st::WindowInfo> window_list;
  std::vector<st::Participant> participant_list;
  std::optional<std::string> connection_info;
  std::optional<std::string> mode_status;
  qz_stream::quality_state::State quality;
  // The custom quality editor's working copy while it is open.
  std::optional<qz_stream::quality_state::QualityDraft> quality_editor;
  // The authenticated host's key for saved preferences; none: the editor applies to this
  // session only.
  std::optional<std::string> quality_identity;
  // Where the saved qualities are kept (the profile's, unless a test says otherwise); kept
  // across a reset.
  std::function<qz_stream::quality_preferences::Store()> quality_store = &qz_stream::quality_preferences::Store::local;
  session_ui::NoticeState notice;
  std::optional<std::string> critical_failure;
  std::optional<std::string> local_clipboard;
  std::uint64_t mode_revision = 0;
  bool mode_requested = false, mode_pending = false, mode_loaded = false;
  bool paste_confirmed = false;

 private:
  void acknowledged(SessionAction action, const st::Reply& reply);
};

// Whether the host's snapshot offers `action`; false without one.
bool offered(const std::optional<st::Snapshot>& host, SessionAction action);

}  // namespace qz_client::session_dialogs
