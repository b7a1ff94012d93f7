/*
 * Draws the Security page from a `State` that `refresh` fills by polling the approval and action
 * channels. `draw` does not call `refresh` itself and returns at most one action for its caller to
 * carry out. An approval decision leaves as such an action, holding the snapshot that was shown
 * and the request's id, which are what `decide` takes. A disconnect stays inside: a button sets
 * `confirm`, the dialog calls `submit_disconnect`, which stores a `ticket`, and later `refresh`
 * calls turn that ticket into a notice. While a ticket is held, the viewers card starts no further
 * disconnect.
 */
#include "launcher/settings/security_view.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>

#include "launcher/account/account_browser.hpp"
#include "launcher/account/account_view.hpp"
#include "launcher/remote/page_controls.hpp"
#include "launcher/settings/security_identity.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/kit_context.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"
#include "launcher/support/reference_card.hpp"

namespace qz_launcher::security_view {

namespace {

constexpr ImU32 kNoticeGrey = IM_COL32(85, 85, 83, 255);
constexpr ImU32 kDifferRed = IM_COL32(173, 45, 69, 255);

void say(const std::string& text, float size = 12.5f, ImU32 colour = theme::kSecondary) {
  wrapped_text(text, size, colour);
}
// For catalogue keys only. Text that is already composed, or that a viewer or the host supplied,
// goes through `say` so that it is not looked up again.
void say_key(std::string_view key, float size = 12.5f, ImU32 colour = theme::kSecondary) {
  say(i18n::text(key), size, colour);
}

std::string decimal(std::uint64_t n) { return std::to_string(n); }

// A button that is greyed (and never clicks) unless `enabled`.
bool button(std::string_view key, bool enabled, bool danger = false) {
  ImGui::BeginDisabled(!enabled);
  ui_icons::ActionButton b(i18n::text(key));
  b.danger = danger;
  const bool clicked = b.ui().clicked;
  ImGui::EndDisabled();
  return clicked && enabled;
}

void separator() {
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::Separator();
}

std::optional<Action> requests_body(const State& state, std::optional<std::uint64_t> now_ms) {
  std::optional<Action> out;
  say_key(
      "Requests below have already authenticated with the company. Approval permits only the existing account grant and computer restrictions.");
  // No snapshot and an empty snapshot mean different things: the first says that no channel was
  // reported, the second that a channel exists and nothing is waiting.
  if (!state.approvals) {
    say_key(
        "No live local approval channel reported. This does not verify the unattended service's approval policy.");
    return out;
  }
  if (state.approvals->pending.empty()) {
    say_key("No requests waiting for approval.");
    return out;
  }
  for (const auto& request : state.approvals->pending) {
    // Each request draws buttons with the same labels; the request's id on the ImGui stack keeps
    // their widget ids apart.
    ImGui::PushID(request.id.c_str());
    separator();
    say(i18n::format_text("Authenticated account ID: {}", {{"0", request.user_id}}), 13, theme::kText);
    say(requested_access(request));
    // Computed once per request, so the line shown and the state of both buttons rest on the same
    // reading of the time.
    const auto e = expiry(request, now_ms);
    say(e.line, 11.5f);
    // Both decide on the snapshot as it is shown here, never on one read after the click.
    const auto decide_on = [&](bool approve) {
      out = Action(Action::Kind::DecideApproval);
      // A full copy, because `refresh` may replace or clear `state.approvals` before the action is
      // carried out.
      out->shown_requests = *state.approvals;
      out->name = request.id;
      out->accept = approve;
    };
    if (button("Approve connection", !e.expired)) decide_on(true);
    ImGui::SameLine();
    if (button("Reject", !e.expired)) decide_on(false);
    ImGui::PopID();
  }
  return out;
}

void viewers_body(State& state) {
  say_key("Names are supplied by viewers. Disconnect controls use a separate connection identifier.", 11.5f);
  if (!state.actions) {
    say_key(
        "No compatible ordinary-host control channel reported. Use the unattended host's local sharing controls for service sessions.");
  } else if (!state.actions->supports_viewer_list) {
    say_key("This host does not report individual connections. Update the host to use these controls.");
  } else {
    // A ticket means that an earlier disconnect is still unanswered. Every disconnect button stays
    // grey until `refresh` drops it, so one ticket slot is enough and no pending result is
    // overwritten from here.
    const bool idle = !state.ticket.has_value();
    for (const auto& viewer : state.actions->viewers) {
      ImGui::PushID(viewer.target_id.c_str());
      separator();
      say(viewer.display_name ? *viewer.display_name : i18n::text("Unnamed viewer"), 13, theme::kText);
      say(i18n::format_text("Authenticated account ID: {}",
                            {{"0", viewer.access.account_id ? *viewer.access.account_id
                                                            : i18n::text("No managed account identity")}}));
      say(i18n::format_text("Effective access — input: {}; clipboard: {}; files: {}",
                            {{"0", on_off(viewer.access.input)},
                             {"1", on_off(viewer.access.clipboard)},
                             {"2", on_off(viewer.access.files)}}),
          11.5f);
      say(i18n::format_text("Connection {}", {{"0", short_connection(viewer.target_id)}}), 11.5f);
      // Nothing is sent yet. The click stores the target together with a copy of the snapshot on
      // screen, and the dialog works from that copy even if the viewer list is refreshed while it
      // is open.
      if (button("Disconnect", idle, true)) state.confirm = State::Confirm{*state.actions, viewer.target_id};
      ImGui::PopID();
    }
    if (state.actions->viewers.empty()) say_key("No active viewers reported.");
    ImGui::Dummy(ImVec2(0, 4));
    if (button("Disconnect all viewers", idle && !state.actions->viewers.empty(), true)) {
      // No target means everybody in the stored snapshot, which is also the number the dialog
      // shows.
      state.confirm = State::Confirm{*state.actions, std::nullopt};
    }
  }
  say_key("Disconnecting does not revoke account access. Use Manage users and access to prevent future connections.",
          11.5f);
}

void policy_body(const State& state, const settings_view::SettingsState* settings, std::optional<std::uint64_t> now_ms) {
  say_key("Running ordinary-host policy", 13, theme::kText);
  // Without a report there is nothing to compare, so the card stops here and does not show saved
  // settings as if they were the running policy.
  if (!state.actions) {
    say_key("No fresh local host report. Saved preferences cannot establish the running policy.");
    return;
  }
  if (!state.actions->runtime_policy) {
    say_key("This host does not report its running policy. Update the host to enable readback.");
    return;
  }
  say(i18n::format_text("Reported by host process {} · {} seconds ago",
                        {{"0", decimal(state.actions->pid)},
                         {"1", decimal(report_age_seconds(state.actions->updated_ms, now_ms))}}),
      11.5f);
  // If the host settings failed to load, a missing key would prove nothing. Passing null makes the
  // saved column read "Unavailable" and keeps rows from being marked as different.
  const bool saved_known = settings && !settings->load_errors.count(settings_view::SettingsTarget::Host);
  for (const auto& row : policy_rows(*state.actions->runtime_policy, saved_known ? &settings->host : nullptr)) {
    std::string line = i18n::text(row.name) + "   " +
                       i18n::format_text("Host: {}", {{"0", on_off(row.reported)}}) + "   " +
                       i18n::format_text("Saved: {}", {{"0", row.saved ? on_off(row.saved) : i18n::text("Unavailable")}});
    say(line, 12.5f, theme::kText);
    if (row.differs) {
      ImGui::SameLine();
      say_key("Values differ", 12.5f, kDifferRed);
    }
  }
  say_key(
      "The host reports its active policy limits. Individual account grants may restrict them further. This does not verify audio/capture operation. Differences may come from startup arguments or settings saved after startup.",
      11.5f);
}

// Must run on every frame while `state.confirm` is set, since ImGui popups are drawn anew each
// frame. Both buttons end by clearing `confirm`, and that is what closes the dialog.
void confirm_dialog(State& state, const Channels& channels, qz_base::Clock& clock) {
  constexpr const char* kId = "confirm_local_disconnect";
  // Opened only when it is not open yet. If the popup closes while `confirm` is still set, the
  // next frame opens it again.
  if (!ImGui::IsPopupOpen(kId)) ImGui::OpenPopup(kId);
  ImGui::SetNextWindowSize(ImVec2(420 + 2 * kDialogPadding, 0));
  if (!begin_dialog(kId)) return;
  say_key("Disconnect remote access?", 17, theme::kText);
  // This reference dies as soon as `confirm` is reset, so it is used only for the texts above the
  // buttons.
  const auto& c = *state.confirm;
  say(c.target ? i18n::format_text("Only connection {} will be disconnected.", {{"0", short_connection(*c.target)}})
               : i18n::format_text("Disconnect the {} viewer(s) shown when you opened this dialog.",
                                   {{"0", decimal(c.shown.viewers.size())}}));
  say_key("Remote work may be interrupted. Account permissions remain unchanged.");
  ImGui::Dummy(ImVec2(0, 6));
  // On the frame of a cancel the Disconnect button is not drawn at all, so one frame can never
  // both cancel and send.
  if (button("취소", true)) {
    state.confirm.reset();
  } else {
    ImGui::SameLine();
    if (button("Disconnect", true, true)) submit_disconnect(state, channels, clock);
  }
  // Covers both ways out, cancelled or submitted. The call has to come before EndPopup, because it
  // closes the popup being drawn.
  if (!state.confirm) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

}  // namespace

// Meant to be called repeatedly: the two snapshots are read again at most every 500 ms, while the
// result of a pending disconnect is looked for on every call.
void refresh(State& state, const Channels& channels, qz_base::Clock& clock) {
  const auto now = clock.now();
  // An empty `refreshed_at` forces a read at once. Other code in this view clears it to ask for
  // fresh data instead of reading the channels itself.
  if (!state.refreshed_at || now - *state.refreshed_at >= std::chrono::milliseconds(500)) {
    try {
      state.approvals = approval::read_pending(channels.approval);
    } catch (const std::exception&) {
      // No live host, or its status cannot be trusted: the card says no channel was reported.
      state.approvals.reset();
    }
    // Has its own try block so that a failure of one channel does not discard what the other
    // delivered.
    try {
      state.actions = actions::read_latest(channels.actions);
    } catch (const std::exception&) {
      // The previous snapshot is dropped, not kept: the cards then say that nothing was reported
      // instead of showing old viewers with working buttons.
      state.actions.reset();
    }
    state.refreshed_at = now;
  }
  if (!state.ticket) return;
  std::optional<actions::ActionResult> result;
  try {
    result = actions::read_result(state.ticket->ticket, channels.actions);
  } catch (const std::exception& e) {
    // A failed read ends the wait. Dropping the ticket frees the disconnect buttons, and the
    // notice tells the user that the outcome is unknown.
    state.notice = i18n::format_text("Could not verify the disconnect result: {error}. Refresh connections.",
                                     {{"error", e.what()}});
    state.ticket.reset();
    return;
  }
  if (!result) {
    // No result yet is normal, so the ticket is kept until more than kDisconnectPatience has
    // passed since it was sent. Giving up says only that nothing was confirmed, as the host may
    // still have acted.
    if (now - state.ticket->sent > kDisconnectPatience) {
      state.notice =
          i18n::text("Disconnect result not confirmed. Check the refreshed connection list before trying again.");
      state.ticket.reset();
    }
    return;
  }
  // `target_gone` is checked first, so a connection that had already ended is reported as such and
  // not as a count of disconnected viewers.
  state.notice = result->target_gone
                     ? i18n::text("That connection already ended. No other connection was affected.")
                     : i18n::format_text("Host confirmed: {} connection(s) disconnected.",
                                         {{"0", decimal(result->disconnected)}});
  state.ticket.reset();
  // Makes the next call read both channels without waiting out the 500 ms, so the viewer list
  // catches up with the result.
  state.refreshed_at.reset();
}

// Only "control" and "view" are put into words. Any other permission text reads as not reported,
// so an unfamiliar value is never shown as a known right.
std::string requested_access(const approval::PendingEntry& request) {
  const char* permission = request.permission == "control" ? "Screen viewing and keyboard/mouse control"
                           : request.permission == "view"  ? "Screen viewing"
                                                           : "Permissions not reported by this host";
  const char* clipboard =
      request.clipboard ? "Clipboard allowed by account policy" : "Clipboard not allowed by account policy";
  return i18n::text(permission) + " · " + i18n::text(clipboard);
}

Expiry expiry(const approval::PendingEntry& request, std::optional<std::uint64_t> now_ms) {
  Expiry e;
  const std::uint64_t at = request.expires_at_ms;
  e.expired = now_ms && *now_ms >= at;
  // The comparison comes before the subtraction because the values are unsigned: a time past the
  // limit would otherwise wrap round to a huge remainder.
  const std::uint64_t left = !now_ms ? at : *now_ms >= at ? 0 : at - *now_ms;
  // Rounds up, so a request that is still open never reads 0 seconds. With 1500 ms left this gives
  // 1 + 1 = 2; with exactly 2000 ms it gives 2 + 0 = 2.
  e.line = i18n::format_text("Expires in {} seconds", {{"0", decimal(left / 1000 + (left % 1000 != 0))}});
  return e;
}

std::uint64_t report_age_seconds(std::uint64_t written_ms, std::optional<std::uint64_t> now_ms) {
  // A report stamped later than `now_ms` counts as 0 seconds old, which also keeps the unsigned
  // subtraction below from wrapping. Part seconds are cut off: 2999 ms gives 2.
  if (!now_ms || *now_ms < written_ms) return 0;
  return (*now_ms - written_ms) / 1000;
}

// For display only: requests use the full id, since two connections could share their first eight
// characters. A shorter id comes back whole.
std::string short_connection(std::string_view target_id) { return std::string(target_id.substr(0, 8)); }

std::string on_off(std::optional<bool> value) {
  if (!value) return i18n::text("Not reported");
  return i18n::text(*value ? "On" : "Off");
}

// Sets each reported value beside what the saved settings would mean. A null `saved` leaves that
// side empty in every row.
std::vector<PolicyRow> policy_rows(const actions::RuntimePolicy& policy, const qz_stream::settings::Conf* saved) {
  // Only whether a key is present counts, not its value.
  const auto saved_value = [&](const char* key, bool present_means_on) -> std::optional<bool> {
    if (!saved) return std::nullopt;
    // The comparison turns the "no-" keys round. With "no-input" present, true == false gives Off;
    // with it absent, false == false gives On. For "require-local-approval" presence itself means
    // On.
    return saved->has(key) == present_means_on;
  };
  std::vector<PolicyRow> rows{
      {"Local approval required", policy.local_approval_required, saved_value("require-local-approval", true)},
      {"Keyboard and mouse", policy.input_enabled, saved_value("no-input", false)},
      {"Clipboard", policy.clipboard_enabled, saved_value("no-clipboard", false)},
      {"Host audio", policy.audio_enabled, saved_value("no-audio", false)},
  };
  // An unknown value on either side is not a difference; both must be known and unequal.
  for (auto& row : rows) row.differs = row.reported && row.saved && *row.reported != *row.saved;
  return rows;
}

void submit_disconnect(State& state, const Channels& channels, qz_base::Clock& clock) {
  if (!state.confirm) return;
  // Moved out and cleared before anything is sent, so the dialog closes whether the request
  // succeeds or throws, and a second call finds nothing to send. The local copy keeps the snapshot
  // alive for the calls below.
  const State::Confirm c = std::move(*state.confirm);
  state.confirm.reset();
  try {
    // Both requests get the snapshot the user confirmed, not the current `state.actions`, which
    // may have changed since the dialog opened.
    auto ticket = c.target ? actions::request_kick_one(c.shown, *c.target, channels.actions)
                           : actions::request_kick_all_checked(c.shown, channels.actions);
    // The time stored here starts the wait that `refresh` measures. If the request throws, no
    // ticket is stored and the buttons stay usable.
    state.ticket = State::Ticket{std::move(ticket), clock.now()};
    state.notice = i18n::text("Disconnect requested; waiting for the host to confirm.");
  } catch (const std::exception& e) {
    state.notice = i18n::format_text("Disconnect was not sent: {error}", {{"error", e.what()}});
  }
}

// Sends one decision, judged against the snapshot the user saw. Failures end up in the notice and
// are not passed on to the caller.
void decide(State& state, const approval::Status& shown, const std::string& request_id, bool approve,
            const Channels& channels) {
  try {
    approval::decide_selected(shown, {request_id}, approve, channels.approval);
    state.notice = i18n::text("Decision sent for this request. Waiting for the host to refresh.");
  } catch (const std::exception& e) {
    state.notice = i18n::format_text("Decision was not sent: {}", {{"0", e.what()}});
  }
  // Done after a failure too, so the next `refresh` shows what is really pending.
  state.refreshed_at.reset();
}

std::optional<Action> draw(State& state, const Inputs& in, const Channels& channels, qz_base::Clock& clock,
                           settings_view::SettingsState* settings_to_reload) {
  // Several cards may write here, and a later one replaces an earlier one. In practice a single
  // click sets it once per frame.
  std::optional<Action> out;
  view_title("Security", "Review access and approval requests, and manage remote sharing.");
  ImGui::BeginChild("access_security", ImVec2(0, 0), false);
  const auto gap = [] { ImGui::Dummy(ImVec2(0, 12)); };
  support_view::support_reference_card("Account and computer access", support_view::kBlueAccent, {}, [&] {
    const ImVec2 row = ImGui::GetCursorScreenPos();
    say(in.email ? i18n::format_text("로그인 계정: {email}", {{"email", *in.email}})  // "Signed-in account: {email}"
                 : i18n::text("확인된 로그인 계정 없음"),  // "No verified signed-in account"
        13, theme::kText);
    const ImVec2 after = ImGui::GetCursorScreenPos();
    // Places the refresh button at the right end of the account line, which is already drawn.
    // `max` keeps it from moving left of the line's start when the card is narrower than 38 units.
    ImGui::SetCursorScreenPos(ImVec2(row.x + std::max(0.0f, ImGui::GetContentRegionAvail().x - 38), row.y - 8));
    if (ui_icons::refresh_button("접근 상태 다시 확인").clicked) {  // "Refresh access status"
      if (settings_to_reload) settings_to_reload->reload_if_clean();
      state.refreshed_at.reset();
    }
    // Puts the cursor back below the taller of the two: the account text, which may wrap, or the
    // 34 units kept for the button.
    ImGui::SetCursorScreenPos(ImVec2(after.x, std::max(after.y, row.y + 34)));
    // What became of the last account-management request (its texts are shown as they are).
    if (in.browser_message) say(*in.browser_message, 12, theme::kText);
    say_key("Your company manages member and group access. Signing in alone does not grant computer access.");
    ImGui::Dummy(ImVec2(0, 8));
    // Leaves only this card's body; the cards below are still drawn.
    if (!in.directory) return;
    // Members of the selected company, for its owners and administrators.
    if (in.workspace) {
      auto members = account_view::company_management_action(*in.directory, "resources?view=members", *in.workspace,
                                                             in.teams);
      // The row is drawn only when there is an action for it, because `&&` stops before the call
      // otherwise. The action is moved out only on a click.
      if (members && remote_view::account_link_row(!in.browser_pending, "사용자·권한 관리", "회사 멤버와 컴퓨터 접근 권한",
                                                   ui_icons::ActionIcon::Users)
                         .clicked) {
        out = std::move(members);
      }
    }
    if (!account_browser::validate_directory(*in.directory) &&
        remote_view::account_link_row(!in.browser_pending, "로그인 방법", "계정의 로그인·인증 수단",
                                      ui_icons::ActionIcon::Key)
            .clicked) {
      out = Action(Action::Kind::StartAccountBrowser);
      out->page = std::uint8_t(account_browser::ManagementPage::Security);
    }
  });
  gap();
  support_view::support_reference_card("Connection requests", support_view::kBlueAccent, {},
                                       [&] {
                                         // Assigned only when a button was clicked; a plain
                                         // assignment would wipe out an action the account card
                                         // had just set.
                                         if (auto a = requests_body(state, in.now_ms)) out = std::move(a);
                                       });
  gap();
  support_view::support_reference_card("Connected viewers", support_view::kBlueAccent, {},
                                       [&] { viewers_body(state); });
  if (state.notice) {
    ImGui::Dummy(ImVec2(0, 8));
    say(*state.notice, 12.5f, kNoticeGrey);
  }
  gap();
  support_view::support_reference_card("Running host policy", support_view::kBlueAccent, {},
                                       [&] { policy_body(state, in.settings, in.now_ms); });
  gap();
  bool export_asked = false;
  support_view::support_reference_card("Permissions and connection diagnostics", support_view::kBlueAccent, {},
                                       [&] { export_asked = diagnostics_view::draw(state.diagnostics); });
  if (export_asked) state.diagnostics.begin_export();
  // Runs on every frame, not just the one with the click, so an export begun earlier goes on being
  // drawn.
  state.diagnostics.draw_export();
  gap();
  support_view::support_reference_card("서비스 공유 상태", support_view::kBlueAccent, {}, [] {  // "Service sharing status"
    say_key("Unattended service sharing", 13, theme::kText);
    say_key("Local service pause and resume controls are available on macOS.");
  });
  gap();
  support_view::support_reference_card("Saved access settings", support_view::kBlueAccent, {}, [&] {
    say_key(
        "Change saved access defaults in Settings → This computer access (Host). Ordinary hosts load them after restart; the unattended service has separate setup controls.");
    if (ui_icons::action_row(i18n::text("이 컴퓨터 접속 설정"), "Manage hosting and access options",
                             ui_icons::ActionIcon::Settings, ui_icons::ActionTrailing::Chevron)
            .clicked) {
      out = Action(Action::Kind::OpenThisComputerSettings);
    }
  });
  gap();
  const bool identity_open = ImGui::CollapsingHeader(i18n::text("Advanced connection identity").c_str());
  {
    // Where the header is, for the tests and window runs that open it.
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    kit::current().button_centres["Advanced connection identity"] = ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2);
  }
  if (identity_open) {
    say_key("Certificate identity is separate from account permissions. Ask Before Trusting is in Settings → Advanced.");
    host_view::draw_security(in.rows);
  }
  ImGui::EndChild();
  // Comes after the cards, so a Disconnect click opens its dialog in the same frame, and after
  // EndChild, so the popup belongs to the page and not to its scroll area.
  if (state.confirm) confirm_dialog(state, channels, clock);
  return out;
}

}  // namespace qz_launcher::security_view
