/*
 * Plays both sides of a conversation with the dialog state: the tests open actions or ask for
 * lists, check the command that comes back, then feed in hand-made replies or send failures. What
 * they watch is the notice, the open dialog, the critical failure and the pending marks, which
 * must settle however a request ends. Display-mode lists carry a revision, so that rows from an
 * older list select nothing. Dialog text and quality settings become requests only once the host
 * offers the action and the input is acceptable.
 */
#include "client/overlay/dialogs.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace sd = qz_client::session_dialogs;
namespace st = qz_stream::session_tools;
using sd::SessionAction;

// Returns an optional because that is what the state's calls take, where none means the host has
// sent no snapshot. Fields other than the capabilities keep their defaults.
std::optional<st::Snapshot> host(std::vector<std::string> capabilities) {
  st::Snapshot s;
  s.capabilities = std::move(capabilities);
  return s;
}

// Both names are needed: one to list the modes, the other to switch to one.
const std::optional<st::Snapshot> kModes = host({"display_modes", "set_display_mode"});

std::vector<st::DisplayMode> two_modes() {
  // The second mode has two different sizes, which shows where each is used: rows are labelled
  // 1280 × 720, but the request sent to the host carries 2560 × 1440. The first mode is the
  // current one.
  return {{1, 7, 1920, 1080, 1920, 1080, 60, true}, {1, 8, 1280, 720, 2560, 1440, 60, false}};
}

// The display-mode list names each mode by its size and its refresh rate to the nearest hertz;
// a rate that is no rate reads as 0.
TEST(SessionDialogsModeList, LabelsShowTheSizeAndARoundedRate) {
  struct Case {
    st::DisplayMode mode;
    const char* label;
  };
  // 59.94 rounds to 60 and 74.4 to 74. NaN and 1e300 have to be caught before the conversion,
  // since casting a double that does not fit an integer type is undefined behaviour. The first
  // case also shows that the label takes the first size, not 3840 × 2160, and that the current
  // mode gets the check mark.
  const Case cases[] = {
      {{1, 7, 1920, 1080, 3840, 2160, 60, true}, "모니터 1 · 1920 × 1080 · 60 Hz ✓"},
      {{2, 8, 1280, 720, 2560, 1440, 59.94, false}, "모니터 2 · 1280 × 720 · 60 Hz"},
      {{1, 9, 1024, 768, 1024, 768, 74.4, false}, "모니터 1 · 1024 × 768 · 74 Hz"},
      {{1, 9, 800, 600, 800, 600, std::numeric_limits<double>::quiet_NaN(), false}, "모니터 1 · 800 × 600 · 0 Hz"},
      {{1, 9, 800, 600, 800, 600, 1e300, false}, "모니터 1 · 800 × 600 · 0 Hz"},
  };
  for (const auto& c : cases) EXPECT_EQ(sd::display_mode_label(c.mode), c.label);
}

TEST(SessionDialogsModeMenu, RequestLoadSelectAndStaleRows) {
  sd::State s;
  // Not offered: nothing is asked.
  EXPECT_FALSE(s.request_mode_menu(std::nullopt));
  // Being able to list the modes is not enough: without set_display_mode no row could be applied,
  // so the list is not asked for either.
  EXPECT_FALSE(s.request_mode_menu(host({"display_modes"})));

  auto asked = s.request_mode_menu(kModes);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->action, SessionAction::DisplayModes);
  EXPECT_TRUE(asked->request.is<st::action::DisplayModes>());
  const std::uint64_t first = s.mode_revision;
  // Revision 0 is kept for "no list", so a real request has to move the number away from it.
  EXPECT_NE(first, 0u);
  EXPECT_FALSE(s.request_mode_menu(kModes)) << "one request at a time";
  EXPECT_TRUE(s.mode_menu_rows(1920, 1080).empty()) << "nothing to show while pending";

  s.receive(SessionAction::DisplayModes, st::Reply::display_modes(two_modes()));
  const auto rows = s.mode_menu_rows(1920, 1080);
  // The shortcut and the ordinary row of the best size share the key of revision and list index,
  // so either click selects the same mode. The separator has no key. One monitor means no heading
  // row.
  const std::vector<sd::ModeMenuRow> expected{
      {std::pair{first, std::size_t{0}}, "최적 해상도 (1920 × 1080)", true, false},
      {std::nullopt, "", false, true},
      {std::pair{first, std::size_t{0}}, "1920 × 1080", true, false},
      {std::pair{first, std::size_t{1}}, "1280 × 720", false, false},
  };
  EXPECT_EQ(rows, expected);

  // Asked again: rows of the first list select nothing, rows of the new one do.
  ASSERT_TRUE(s.request_mode_menu(kModes));
  const std::uint64_t second = s.mode_revision;
  EXPECT_GT(second, first);
  s.receive(SessionAction::DisplayModes, st::Reply::display_modes(two_modes()));
  // Index 1 exists in both lists, so the revision alone rejects this click. A menu still showing
  // the old list must not pick from the new one.
  EXPECT_FALSE(s.select_mode_menu(first, 1, kModes));
  EXPECT_FALSE(s.select_mode_menu(second, 2, kModes)) << "index past the list";
  // Refused selections leave the list usable: after these three, the valid one below still
  // succeeds.
  EXPECT_FALSE(s.select_mode_menu(0, 1, kModes));
  auto chosen = s.select_mode_menu(second, 1, kModes);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->action, SessionAction::DisplayModes);
  EXPECT_EQ(static_cast<const st::RequestVariant&>(chosen->request),
            st::RequestVariant(st::action::SetDisplayMode{1, 8, 2560, 1440}));
  // A selection uses up its list, so a second click on the same menu sends no second request, and
  // the menu has no rows until a new list arrives.
  EXPECT_FALSE(s.select_mode_menu(second, 1, kModes)) << "a list selects once";
  EXPECT_TRUE(s.mode_menu_rows(1920, 1080).empty());

  // The host's ack ends the cycle; a new list may be asked for.
  s.receive(SessionAction::DisplayModes, st::Reply::ack("해상도를 바꿨습니다"));
  EXPECT_FALSE(s.mode_pending);
  EXPECT_EQ(s.notice.text, "해상도를 바꿨습니다");
  EXPECT_TRUE(s.request_mode_menu(kModes));
}

TEST(SessionDialogsModeMenu, InvalidModesAndFailuresSelectNothing) {
  sd::State s;
  ASSERT_TRUE(s.request_mode_menu(kModes));
  auto modes = two_modes();
  modes.push_back({0, 9, 1024, 768, 1024, 768, 60, false});  // monitor 0: never a row
  s.receive(SessionAction::DisplayModes, st::Reply::display_modes(modes));
  // Index 2 is within the host's list and the revision is current; the mode itself is refused,
  // because its monitor number is 0. Row keys are host list positions, so an invalid mode still
  // occupies one.
  EXPECT_FALSE(s.select_mode_menu(s.mode_revision, 2, kModes)) << "a mode the host may not be asked for";
  // Index 0 is valid here, but the snapshot passed in no longer has set_display_mode. The offer is
  // checked again at selection time, not just when the list was requested.
  EXPECT_FALSE(s.select_mode_menu(s.mode_revision, 0, host({"display_modes"})));
  EXPECT_EQ(s.mode_revision, 0u) << "a host that stopped offering the modes ends the list";

  sd::State failed;
  ASSERT_TRUE(failed.request_mode_menu(kModes));
  failed.receive(SessionAction::DisplayModes, st::Reply::error("no RandR"));
  EXPECT_EQ(failed.mode_status, "no RandR");
  // Loaded means that an answer has arrived, even if it was an error; the empty rows and the
  // status text show that there is no list.
  EXPECT_TRUE(failed.mode_loaded);
  EXPECT_TRUE(failed.mode_menu_rows(1920, 1080).empty());

  sd::State unsent;
  ASSERT_TRUE(unsent.request_mode_menu(kModes));
  // A request that could not be sent will get no reply, so this call has to clear the pending
  // mark. Otherwise the one-at-a-time rule would block further requests.
  unsent.failed_action(SessionAction::DisplayModes, "작업 대기열이 가득 찼습니다.");
  EXPECT_EQ(unsent.mode_status, "작업 대기열이 가득 찼습니다.");
  EXPECT_FALSE(unsent.mode_pending);
  EXPECT_TRUE(unsent.request_mode_menu(kModes));
}

TEST(SessionDialogsReplies, NoticesDialogsAndCriticalFailures) {
  struct Case {
    SessionAction action;
    st::Reply reply;
    // None means that no notice text may appear, and the kind is then not compared. Kind 0 goes
    // with a success and 1 with a failure.
    std::optional<std::string> notice;
    std::uint8_t kind;
    std::optional<std::string> critical;
    std::optional<SessionAction> dialog;
  };
  const std::string unexpected = sd::kUnexpectedReply;
  // Each action accepts its own kinds of reply, and any other becomes the unexpected-reply
  // failure. Lock takes an ack, the clipboard only text, and the update check either: text opens
  // its dialog, an ack is just a notice. Errors on Lock are also critical, while the same error on
  // ShowDesktop stays a notice.
  const Case cases[] = {
      {SessionAction::Lock, st::Reply::ack("잠갔습니다"), "잠갔습니다", 0, std::nullopt, std::nullopt},
      {SessionAction::Lock, st::Reply::error("denied"), "denied", 1, "denied", std::nullopt},
      {SessionAction::Lock, st::Reply::text("?"), unexpected, 1, unexpected, std::nullopt},
      {SessionAction::ShowDesktop, st::Reply::error("no"), "no", 1, std::nullopt, std::nullopt},
      {SessionAction::ShowDesktop, st::Reply::windows({}), unexpected, 1, std::nullopt, std::nullopt},
      {SessionAction::GetClipboard, st::Reply::text("hi"), std::nullopt, 0, std::nullopt, SessionAction::GetClipboard},
      {SessionAction::GetClipboard, st::Reply::ack("ok"), unexpected, 1, std::nullopt, std::nullopt},
      {SessionAction::CheckUpdate, st::Reply::text("1.2"), std::nullopt, 0, std::nullopt, SessionAction::CheckUpdate},
      {SessionAction::CheckUpdate, st::Reply::ack("최신"), "최신", 0, std::nullopt, std::nullopt},
      {SessionAction::Participants, st::Reply::ack("ok"), unexpected, 1, std::nullopt, std::nullopt},
      {SessionAction::Participants, st::Reply::participants({}), std::nullopt, 0, std::nullopt, std::nullopt},
      {SessionAction::Dashboard, st::Reply::snapshot({}), std::nullopt, 0, std::nullopt, std::nullopt},
      {SessionAction::Dashboard, st::Reply::ack("ok"), unexpected, 1, std::nullopt, std::nullopt},
      {SessionAction::SelectWindow, st::Reply::display_modes({}), unexpected, 1, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh state shows that receive classifies a reply by action and kind alone, with no
    // request made beforehand.
    sd::State s;
    s.receive(c.action, c.reply);
    const std::string what = std::to_string(static_cast<int>(c.action)) + " " + std::string(c.reply.kind_name());
    EXPECT_EQ(s.notice.text, c.notice) << what;
    if (c.notice) {
      EXPECT_EQ(s.notice.kind, c.kind) << what;
    }
    EXPECT_EQ(s.critical_failure, c.critical) << what;
    EXPECT_EQ(s.open_dialog, c.dialog) << what;
  }
  sd::State s;
  s.receive(SessionAction::GetClipboard, st::Reply::text("복사"));
  // The received text goes to two places: the text meant for the local clipboard and the text of
  // the dialog.
  EXPECT_EQ(s.local_clipboard, "복사");
  EXPECT_EQ(s.text, "복사");
}

TEST(SessionDialogsReplies, ResetKeepsTheNoticeRevision) {
  sd::State s;
  s.show_message("연결 정보", "상태: 연결됨");
  EXPECT_EQ(s.notice.text, "연결 정보\n상태: 연결됨");
  s.failed_action(SessionAction::Restart, "timed out");
  // Both calls published a notice, so the count stands at 2.
  EXPECT_EQ(s.notice.revision, 2u);
  EXPECT_EQ(s.critical_failure, "timed out");
  s.reset();
  EXPECT_FALSE(s.notice.text);
  EXPECT_FALSE(s.critical_failure);
  // The revision survives the reset although the text is gone. If it restarted, a later notice
  // could repeat a number already seen and look like an old one; here the next is 3.
  EXPECT_EQ(s.notice.revision, 2u);
  s.show_message("a", "b");
  EXPECT_EQ(s.notice.revision, 3u);
}

}  // namespace

namespace {

// set_quality_v2 is absent, so with this host the presets go out as set_quality and custom
// settings are refused.
const std::optional<st::Snapshot> kAll = host({"note", "lock", "log_out", "restart", "force_quit_dialog", "get_clipboard",
                                               "paste_text", "set_wallpaper", "set_lock_on_disconnect", "display_modes",
                                               "set_display_mode", "windows", "select_window", "show_desktop",
                                               "participants", "check_update", "set_quality"});

TEST(SessionDialogsOpen, EachActionOpensItsDialogOrSendsAtOnce) {
  struct Case {
    SessionAction action;
    std::optional<SessionAction> dialog;
    std::optional<std::string> request;  // the request's action name
  };
  // There are three patterns. Actions that need text or a confirmation open a dialog and send
  // nothing yet; simple ones send at once without a dialog; those that show the host's answer do
  // both, opening the dialog while the request is on its way.
  const Case cases[] = {
      {SessionAction::Note, SessionAction::Note, std::nullopt},
      {SessionAction::PasteText, SessionAction::PasteText, std::nullopt},
      {SessionAction::LogOut, SessionAction::LogOut, std::nullopt},
      {SessionAction::Restart, SessionAction::Restart, std::nullopt},
      {SessionAction::LockAndEnd, SessionAction::LockAndEnd, std::nullopt},
      {SessionAction::Lock, std::nullopt, "lock"},
      {SessionAction::ForceQuitDialog, std::nullopt, "force_quit_dialog"},
      {SessionAction::GetClipboard, std::nullopt, "get_clipboard"},
      {SessionAction::HideWallpaper, std::nullopt, "set_wallpaper"},
      {SessionAction::LockOnDisconnect, std::nullopt, "set_lock_on_disconnect"},
      {SessionAction::DisplayModes, SessionAction::DisplayModes, "display_modes"},
      {SessionAction::SelectWindow, SessionAction::SelectWindow, "windows"},
      {SessionAction::ShowDesktop, std::nullopt, "show_desktop"},
      {SessionAction::Participants, SessionAction::Participants, "participants"},
      {SessionAction::CheckUpdate, SessionAction::CheckUpdate, "check_update"},
      {SessionAction::Dashboard, SessionAction::Dashboard, "inspect"},
  };
  for (const auto& c : cases) {
    sd::State s;
    // Without an earlier notice, the check that opening clears it would pass even if nothing were
    // cleared.
    s.notice.publish_text("old", 0);
    const auto command = s.open(c.action, kAll);
    const int code = static_cast<int>(c.action);
    EXPECT_EQ(s.open_dialog, c.dialog) << code;
    EXPECT_EQ(command ? std::optional<std::string>(command->request.action()) : std::nullopt, c.request) << code;
    if (command) {
      EXPECT_EQ(command->action, c.action) << code;
    }
    EXPECT_FALSE(s.notice.text) << code << ": opening clears the old notice";
  }
  // The toggles send the opposite of the host's state.
  auto snapshot = kAll;
  snapshot->wallpaper_hidden = true;
  sd::State s;
  auto toggle = s.open(SessionAction::HideWallpaper, snapshot);
  ASSERT_TRUE(toggle);
  EXPECT_EQ(static_cast<const st::RequestVariant&>(toggle->request), st::RequestVariant(st::action::SetWallpaper{false}));
}

TEST(SessionDialogsOpen, RefusedActions) {
  sd::State s;
  EXPECT_FALSE(s.open(SessionAction::Lock, std::nullopt)) << "nothing without the host's snapshot";
  // With no snapshot the refusal is silent. The unsupported notice below appears only when a
  // snapshot is there and lacks the action.
  EXPECT_FALSE(s.notice.text);
  EXPECT_TRUE(s.open(SessionAction::Dashboard, std::nullopt)) << "the dashboard asks even so";
  // The two are refused for different reasons: SafeRestart is disabled for any host, Note only
  // because this one offers nothing but lock.
  for (auto refused : {SessionAction::SafeRestart, SessionAction::Note}) {
    sd::State r;
    EXPECT_FALSE(r.open(refused, host({"lock"})));
    EXPECT_EQ(r.notice.text, sd::kUnsupported);
    EXPECT_EQ(r.notice.kind, 1);
  }
  sd::State q;
  EXPECT_FALSE(q.open(SessionAction::QualityCustom, kAll)) << "custom settings need set_quality_v2";
}

// The custom quality editor works on a copy of the custom settings, and only "적용" asks the host.
TEST(SessionDialogsQuality, TheCustomEditorAppliesItsCopyOnlyToAHostThatTakesCustomSettings) {
  const auto v2 = host({"set_quality_v2"});
  sd::State s;
  s.quality.custom = {st::ColorQuality::high, 55, st::VideoStreaming::enabled};
  // No command is returned, since opening the editor asks the host nothing; the dialog and its
  // working copy appear all the same.
  EXPECT_FALSE(s.open(SessionAction::EditCustomQuality, std::nullopt)) << "it opens even without a snapshot";
  EXPECT_EQ(s.open_dialog, SessionAction::EditCustomQuality);
  ASSERT_TRUE(s.quality_editor);
  EXPECT_EQ(s.quality_editor->settings, s.quality.custom);
  EXPECT_FALSE(s.quality_editor->remember) << "nothing is saved";
  s.quality_editor->settings = {st::ColorQuality::low, 30, st::VideoStreaming::disabled};
  s.quality_editor->remember = true;
  // 55 is the stored value and 30 the edited one, so this would fail if the editor shared the
  // settings instead of copying them.
  EXPECT_EQ(s.quality.custom.quality, 55) << "the working copy is the editor's";

  struct Case {
    const char* what;
    std::optional<st::Snapshot> host;
    std::uint8_t quality;
    bool command;
  };
  const Case cases[] = {
      {"no snapshot", std::nullopt, 30, false},
      {"only the old request", kAll, 30, false},
      {"custom settings", v2, 30, true},
      {"a quality above 100", v2, 101, false},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so a waiting request or an adopted setting does not reach
    // the next case, nor the close and reopen check at the end.
    sd::State e = s;
    e.quality_editor->settings.quality = c.quality;
    const auto command = e.custom_quality_command(c.host);
    EXPECT_EQ(command.has_value(), c.command) << c.what;
    // A refused command must leave nothing pending, as no reply would ever come to clear it.
    EXPECT_EQ(e.quality.pending.has_value(), c.command) << c.what << ": only a sent request waits";
    if (!command) continue;
    EXPECT_EQ(command->action, SessionAction::QualityCustom) << c.what;
    EXPECT_EQ(static_cast<const st::RequestVariant&>(command->request),
              st::RequestVariant(st::action::SetQualityV2{st::Quality::custom, e.quality_editor->settings}))
        << c.what;
    // Without the host's authenticated identity the choice is for this session only.
    EXPECT_EQ(e.quality.pending, false) << c.what;
    // Only the ack moves the sent settings into the stored custom ones, which held 55 until now.
    e.receive(SessionAction::QualityCustom, st::Reply::ack("ok"));
    EXPECT_EQ(e.quality.custom, (st::QualitySettings{st::ColorQuality::low, 30, st::VideoStreaming::disabled}));
  }

  // Closing drops the working copy: opened again, the editor starts from the custom settings.
  s.close_dialog();
  EXPECT_FALSE(s.quality_editor);
  s.open(SessionAction::EditCustomQuality, v2);
  ASSERT_TRUE(s.quality_editor);
  // The acks went to copies of this state, so its custom settings are still the original 55, and
  // the edited 30 left with the closed editor.
  EXPECT_EQ(s.quality_editor->settings.quality, 55);
}

TEST(SessionDialogsQuality, PresetsAskTheHostAndEveryOutcomeSettlesTheRequest) {
  const auto v2 = host({"set_quality", "set_quality_v2"});
  struct Case {
    SessionAction action;
    std::optional<st::Snapshot> host;
    std::string request;
  };
  // A host offering both names gets the newer request, as QualityBest shows; the older one is used
  // when it is all the host has.
  const Case cases[] = {{SessionAction::QualityAuto, kAll, "set_quality"},
                        {SessionAction::QualitySpeed, kAll, "set_quality"},
                        {SessionAction::QualityBest, v2, "set_quality_v2"},
                        {SessionAction::QualityCustom, v2, "set_quality_v2"}};
  for (const auto& c : cases) {
    sd::State s;
    auto command = s.open(c.action, c.host);
    ASSERT_TRUE(command) << static_cast<int>(c.action);
    EXPECT_EQ(command->action, c.action);
    EXPECT_EQ(command->request.action(), c.request) << static_cast<int>(c.action);
    // This tests that the optional holds a value, not that the value is true.
    EXPECT_TRUE(s.quality.pending) << "waiting for the host's answer";
  }

  // The host's ack settles it with the accepted text; a custom request keeps its settings.
  sd::State s;
  s.quality.custom = {st::ColorQuality::low, 40, st::VideoStreaming::disabled};
  auto custom = s.open(SessionAction::QualityCustom, v2);
  ASSERT_TRUE(custom);
  // Wiping the stored settings before the ack proves that the accepted ones come from the waiting
  // request and not from this field.
  s.quality.custom = {};
  s.receive(SessionAction::QualityCustom, st::Reply::ack("ok"));
  EXPECT_FALSE(s.quality.pending);
  EXPECT_EQ(s.quality.message, sd::kQualityAccepted);
  EXPECT_EQ(s.quality.custom, (st::QualitySettings{st::ColorQuality::low, 40, st::VideoStreaming::disabled}));

  // An error, an unexpected reply or a send that failed never leaves it hanging.
  for (int way = 0; way < 3; ++way) {
    sd::State f;
    ASSERT_TRUE(f.open(SessionAction::QualityAuto, kAll));
    if (way == 0) f.receive(SessionAction::QualityAuto, st::Reply::error("busy"));
    if (way == 1) f.receive(SessionAction::QualityAuto, st::Reply::text("?"));
    if (way == 2) f.failed_action(SessionAction::QualityAuto, "lane full");
    EXPECT_FALSE(f.quality.pending) << way;
    EXPECT_EQ(f.quality.message, sd::kQualityUnconfirmed) << way;
  }
}

TEST(SessionDialogsSend, TextsAndConfirmationsBecomeRequestsOnlyWhenReady) {
  sd::State s;
  s.open(SessionAction::PasteText, kAll);
  EXPECT_FALSE(s.dialog_command(kAll, false)) << "empty text";
  s.edit_text("가나다라마바사아자차");
  // The count is in characters, not bytes: these ten Hangul syllables take 30 bytes in UTF-8, and
  // the confirmation has to say 10.
  EXPECT_EQ(sd::character_count(s.text), 10u);
  EXPECT_EQ(sd::action_confirmation(SessionAction::PasteText, sd::character_count(s.text))->message,
            "10자의 텍스트를 원격 컴퓨터에서 현재 선택한 입력 위치에 보냅니다. 줄바꿈은 명령을 실행할 수 있습니다.");
  EXPECT_FALSE(s.dialog_command(kAll, false)) << "the check is not ticked";
  // From here the text and the tick are both in order, so the next two refusals come from the busy
  // flag and the missing capability alone.
  s.paste_confirmed = true;
  EXPECT_FALSE(s.dialog_command(kAll, true)) << "busy";
  EXPECT_FALSE(s.dialog_command(host({"note"}), false)) << "the host does not offer it";
  auto paste = s.dialog_command(kAll, false);
  ASSERT_TRUE(paste);
  EXPECT_EQ(static_cast<const st::RequestVariant&>(paste->request),
            st::RequestVariant(st::action::PasteText{"가나다라마바사아자차"}));
  s.edit_text("가나다라마바사아자차!");
  // The tick confirmed the earlier text, so changed text has to be confirmed again before it can
  // be sent.
  EXPECT_FALSE(s.paste_confirmed) << "an edit unticks the check";

  sd::State note;
  note.open(SessionAction::Note, kAll);
  // The explicit length keeps the NUL inside the string; built from the literal alone, it would
  // end after the first letter.
  note.edit_text(std::string("a\0b", 3));
  EXPECT_FALSE(note.dialog_command(kAll, false)) << "a NUL never leaves";
  // The limit counts bytes and is inclusive: 16385 is refused and 16384 passes. Unlike pasting, a
  // note needs no tick.
  note.edit_text(std::string(16385, 'x'));
  EXPECT_FALSE(note.dialog_command(kAll, false)) << "over 16384 bytes";
  note.edit_text(std::string(16384, 'x'));
  EXPECT_TRUE(note.dialog_command(kAll, false));

  sd::State lock;
  lock.open(SessionAction::LockAndEnd, kAll);
  auto locked = lock.dialog_command(kAll, false);
  ASSERT_TRUE(locked);
  // The host gets a plain lock request. Only the action kept with the command tells this apart
  // from Lock, which does not end the session.
  EXPECT_EQ(locked->action, SessionAction::LockAndEnd);
  EXPECT_EQ(locked->request.action(), "lock");

  sd::State closed;
  // Clipboard text that arrives when no paste dialog is open is dropped, so it cannot turn up in a
  // dialog opened later.
  closed.set_paste_text("dropped");
  EXPECT_TRUE(closed.text.empty()) << "no paste dialog open";
  closed.open(SessionAction::PasteText, kAll);
  closed.paste_confirmed = true;
  closed.set_paste_text("clip");
  EXPECT_EQ(closed.text, "clip");
  // Filling in clipboard text counts as an edit and takes back the confirmation, just as typing
  // does.
  EXPECT_FALSE(closed.paste_confirmed);
}

}  // namespace
