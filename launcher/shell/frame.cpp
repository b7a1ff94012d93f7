// The frame's pure parts (action choice, search, the edit of a saved connection) and its drawing.
#include "launcher/shell/frame.hpp"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/secret.hpp"
#include "launcher/account/account_view.hpp"
#include "launcher/account/team_enrollment_view.hpp"
#include "launcher/remote/trust_dialog.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/settings/page.hpp"
#include "launcher/shell/brand.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/support/page_state.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/tab_icons.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"
#include "launcher/remote/remote_view.hpp"
#include "launcher/support/account_cards.hpp"
#include "signal/transport.hpp"
#include "stream/configdir.hpp"
#include "stream/managed/viewer.hpp"

namespace qz_launcher {

namespace {

std::string trim(std::string_view s) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Whether this computer keeps a company viewer registration: the file itself, whatever a refresh
// made of it. A list that could not be verified forgets who signed in, not the registration,
// which still signs in and may still be removed. An entry that cannot be used is shown too, so
// that it can be removed.
bool company_registration_saved() {
  const auto path = qz_stream::configdir::file(qz_stream::managed_session::kViewerFile);
  std::error_code ec;
  return path && std::filesystem::exists(std::filesystem::symlink_status(*path, ec));
}

Action make(Action::Kind kind, std::string name = {}, std::string dial = {}) {
  Action a;
  a.kind = kind;
  a.name = std::move(name);
  a.dial = std::move(dial);
  return a;
}

}  // namespace

Action::~Action() {
  if (key_registration) qz_base::wipe(key_registration->second);
}

bool starts_new_work(Action::Kind kind) {
  using K = Action::Kind;
  switch (kind) {
    case K::StartTeamEnrollment:
    case K::StartCompanyHostEnrollment:
    case K::StartManagedHost:
    case K::RegisterPersonalHost:
    case K::Launch:
    case K::Probe: return true;
    default: return false;
  }
}

std::optional<Action> choose_action(FrameRequests r) {
  using K = Action::Kind;
  if (r.chooser) return std::move(r.chooser);
  if (r.sidebar && *r.sidebar) return make(K::SignOut);
  if (r.main) return std::move(r.main);
  if (r.sidebar) return make(K::ShowAccount);
  if (r.remove) return make(K::RemoveConnection, std::move(*r.remove));
  if (r.approve) return make(K::ApproveCertificate);
  if (r.reject) return make(K::RejectCertificate);
  if (r.probe) {
    auto a = make(K::Probe, std::move(*r.probe));
    a.direct_card = r.probe_from_card;
    return a;
  }
  if (r.refresh) return make(K::RefreshAll);
  if (r.launch) {
    auto a = make(K::Launch, std::move(r.launch->first), std::move(r.launch->second));
    a.target = std::move(r.launch_target);
    return a;
  }
  return std::nullopt;
}

std::optional<Action> host_hotkey_action(bool accept_all, bool kick_all,
                                         const std::function<std::optional<host_approval::Snapshot>()>& read_pending) {
  if (accept_all == kick_all) return std::nullopt;
  if (kick_all) return make(Action::Kind::KickAll);
  std::optional<host_approval::Snapshot> pending;
  try {
    pending = read_pending();
  } catch (const std::exception&) {
    // A status file that cannot be read now: the key press does nothing.
    return std::nullopt;
  }
  if (!pending || pending->request_ids.empty()) return std::nullopt;
  Action a = make(Action::Kind::DecideAll);
  a.approvals = std::move(pending);
  a.accept = true;
  return a;
}

EditConnection open_edit(Connections& connections, const std::string& name) {
  EditConnection edit{name, {}};
  if (auto c = connections.find(name)) {
    if (c->address) {
      edit.address = *c->address;
    } else if (c->seen_address) {
      edit.address = *c->seen_address;
    }
  }
  return edit;
}

std::optional<std::string> save_edit(Connections& connections, const EditConnection& edit) {
  auto c = connections.find(edit.name);
  // Removed meanwhile: the edit is not allowed to bring it back.
  if (!c) return std::nullopt;
  const std::string address = trim(edit.address);
  if (address.empty()) {
    c->address.reset();
  } else {
    c->address = address;
  }
  if (auto error = connections.upsert(*c)) {
    return i18n::format_text("Could not save {}: {}", {{"0", c->name}, {"1", *error}});
  }
  return i18n::format_text("Saved {}", {{"0", c->name}});
}

// --- drawing ---

namespace {

constexpr float kSidebarWidth = 208;

// One line of secondary text, wrapped to the area.
void stand_in_line(const std::string& line) {
  fonts::note_text(line);
  ImGui::PushStyleColor(ImGuiCol_Text, theme::kSecondary);
  ImGui::TextWrapped("%s", line.c_str());
  ImGui::PopStyleColor();
}

}  // namespace

std::optional<bool> App::draw_sidebar() {
  std::optional<bool> choice;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("sidebar", ImVec2(kSidebarWidth, 0), false, ImGuiWindowFlags_NoScrollbar);
  Tab shown = Tab(std::min<std::uint8_t>(tab, 4));
  remote_view::SidebarLayout layout;
  const auto outcome = remote_view::draw_sidebar(shown, sidebar_account(), ppp(), &layout);
  tab = std::uint8_t(shown);
  for (std::size_t i = 0; i < tab_centres.size(); ++i) {
    tab_centres[i] = ImVec2((layout.tab_min[i].x + layout.tab_max[i].x) / 2, (layout.tab_min[i].y + layout.tab_max[i].y) / 2);
  }
  account_card_centre = ImVec2((layout.text_min.x + layout.text_max.x) / 2, (layout.text_min.y + layout.text_max.y) / 2);
  account_button_centre = layout.button_centre;
  sidebar_card = layout.card;
  using O = remote_view::SidebarOutcome;
  if (outcome == O::SignOut) choice = true;
  if (outcome == O::ShowAccount) choice = false;
  if (outcome == O::SignIn) {
    // The sign-in page of the Account tab, like the Account page's "Log in".
    show_sign_in = true;
    choice = false;
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  return choice;
}

std::optional<bool> App::personal_host_inventory() const {
  if (!personal_host_id || !account_profile || !account_profile->registered_hosts) return std::nullopt;
  for (const auto& host : *account_profile->registered_hosts) {
    if (host.id == *personal_host_id) return host.online;
  }
  return std::nullopt;
}

bool App::read_hosted_directory() {
  const Instant now = Clock::now();
  if (!hosted_checked_at || now - *hosted_checked_at >= std::chrono::seconds(1)) {
    hosted_checked_at = now;
    const auto directory = account_effects::signal_config(client_settings_path);
    hosted_directory = directory && qz_signal::transport::is_hosted(directory->address);
  }
  return hosted_directory;
}

bool App::company_connected() const {
  return !team_refresh_blocked && (company_access == 1 || team_identity.has_value());
}

bool App::nothing_signed_in() const {
  // Company access counts while it holds, and also while its refreshes are stopped with the
  // registration still named (a removal that failed keeps it): its page offers to try again.
  const bool company = company_access == 1 || team_identity.has_value();
  return !account_key && !company;
}

remote_view::SidebarAccount App::sidebar_account() {
  remote_view::SidebarAccount in;
  in.profile_present = account_profile.has_value();
  if (account_profile) {
    in.profile_email = account_profile->email;
    if (!account_profile->teams.empty()) {
      const auto& team = account_profile->teams.front();
      in.first_profile_team = team.name + " · " + std::string(support_view::role_text(team.role));
    }
  }
  in.display_email = display_email;
  in.personal_credential = account_key.has_value();
  in.company_access = company_access == 1;
  // The personal space of a personal sign-in is described by that account, not the company's.
  if (selected_workspace || !account_key) in.company_label = team_identity;
  // The role in a workspace: the company list's own teams know it for a company-only sign-in,
  // which has no personal profile; the profile's teams answer for one the list does not name.
  const auto role_in = [&](const std::string& id) -> std::string {
    for (const auto& t : account_teams) {
      if (t.id == id) return t.role;
    }
    if (account_profile) {
      for (const auto& t : account_profile->teams) {
        if (t.id == id) return t.role;
      }
    }
    return {};
  };
  for (const auto& w : team_workspaces) in.memberships.push_back({w.name, role_in(w.id)});
  in.hosted_directory = read_hosted_directory();
  in.sign_in_running = login_running;
  in.profile_refreshing = profile_refreshing;
  in.refresh_error = !profile_message.empty();
  return in;
}

void App::draw_edit_dialog(FrameRequests& out) {
  ImGui::PushItemWidth(std::min(430.0f, ImGui::GetContentRegionAvail().x));
  ImGui::BeginGroup();
  const std::string title = i18n::text("Edit connection");
  fonts::note_text(title);
  ImGui::PushFont(fonts::font(fonts::Family::Semibold, 17));
  ImGui::TextUnformatted(title.c_str());
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0, 4));
  fonts::note_text(edit_connection->name);
  ImGui::PushStyleColor(ImGuiCol_Text, theme::kSecondary);
  ImGui::TextUnformatted(edit_connection->name.c_str());
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 14));
  field_label(i18n::text("ADDRESS (IP:PORT)"));
  const auto field = text_field("edit-address", edit_connection->address, "10.10.11.56:7000",
                                std::min(430.0f, ImGui::GetContentRegionAvail().x));
  ImGui::Dummy(ImVec2(0, 8));
  stand_in_line(i18n::text("The address this connection dials. Blank asks the directory for it by name."));
  ImGui::Dummy(ImVec2(0, 14));
  bool closed = false;
  ui_icons::ActionButton save(i18n::text("Save"));
  save.primary = true;
  if (save.ui().clicked || field.submitted) out.save_edit = closed = true;
  ImGui::SameLine();
  if (ui_icons::ActionButton(i18n::text("취소")).ui().clicked) closed = true;
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  if (closed && !out.save_edit) edit_connection.reset();
}

void App::draw_approval_banner(std::size_t count) {
  const std::string line = i18n::format_text("{count} connection(s) awaiting approval", {{"count", std::to_string(count)}});
  fonts::note_text(line);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(line.c_str());
  ImGui::SameLine();
  if (ui_icons::ActionButton(i18n::text("검토")).ui().clicked) {
    tab = std::uint8_t(Tab::Security);
    security.refreshed_at.reset();
  }
  ImGui::Dummy(ImVec2(0, 16));
}

void App::draw_certificate_dialog(FrameRequests& out) {
  if (!ImGui::IsPopupOpen("approve")) ImGui::OpenPopup("approve");
  ImGui::SetNextWindowSize(ImVec2(430 + 2 * kDialogPadding, 0));
  if (!begin_dialog("approve")) return;
  const auto clicks = trust_dialog::body(*unapproved, certificate_buttons);
  out.approve |= clicks.approve;
  out.reject |= clicks.cancel;
  ImGui::EndPopup();
}

void App::draw_account_tab(FrameRequests& out) {
  std::optional<Action> action;
  // The sign-in page, once asked for, shows only while nothing is signed in: company access
  // that its list verifies meanwhile shows its account page, whatever button opened the tab.
  if (login_running || (show_sign_in && nothing_signed_in())) {
    const std::optional<std::string> shown =
        sign_out_notice ? sign_out_notice : notice.empty() ? std::nullopt : std::optional<std::string>(notice);
    action = account_view::draw_login(login_running, login_google, email_login, sign_in_page_pending, shown);
  } else {
    // A scroll area whose content keeps 32 points free on the right for the scroll bar.
    ImGui::BeginChild("account");
    std::optional<kit::ContentRight> frame;
    frame.emplace(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x - 32);
    account_view::AccountPageInputs in;
    // The settings file is small; it is read only while this tab shows.
    const auto directory = account_effects::signal_config(client_settings_path);
    in.directory = directory ? std::optional<std::string>(directory->address) : std::nullopt;
    in.hosted_directory = directory && qz_signal::transport::is_hosted(directory->address);
    in.hosted_account = account_key.has_value();
    in.profile = account_profile;
    in.verified_account = display_email;
    in.management_message = account_browser.message;
    in.management_pending = account_browser.pending;
    in.notice = sign_out_notice ? sign_out_notice : company_message;
    in.company_credential = company_registration_saved();
    in.team_refresh_blocked = team_refresh_blocked;
    in.company_account = team_identity;
    in.account_teams = account_teams;
    in.selected_workspace = selected_workspace;
    in.workspaces = team_workspaces;
    action = account_view::draw_account(in);
    if (account_view::team_enrollment_form_shown(in.directory.has_value(), in.company_credential,
                                                 team_enrollment_state)) {
      ImGui::Dummy(ImVec2(0, 12));
      if (auto a = account_view::draw_team_enrollment(team_enrollment_state, in.directory)) action = std::move(a);
    }
    frame.reset();
    ImGui::EndChild();
  }
  if (action) out.main = std::move(action);
}

void App::draw_tab_page(FrameRequests& out) {
  const bool card_was_shown = std::exchange(company_card_shown, false);
  switch (Tab(tab)) {
    case Tab::RemoteConnection:
      if (support_page) draw_support_page(out);
      break;
    case Tab::Computers: draw_computers(out); break;
    case Tab::Account: draw_account_tab(out); break;
    case Tab::Security: {
      security_view::refresh(security, security_channels, *clock);
      security_view::Inputs in;
      in.email = display_email;
      in.settings = &settings;
      if (const auto ms = clock->unix_ms(); ms >= 0) in.now_ms = std::uint64_t(ms);
      // The settings file is small; it is read only while this tab shows.
      if (const auto directory = account_effects::signal_config(client_settings_path)) in.directory = directory->address;
      in.workspace = selected_workspace;
      if (account_profile) in.teams = account_profile->teams;
      // A request for an account page runs: its rows wait for it, and its line says how it went.
      in.browser_pending = account_browser.pending;
      in.browser_message = account_browser.message;
      // The computers list of the Computers page: the company's while a workspace is chosen.
      in.rows = selected_workspace ? remote_view::team_rows_for_refresh(*selected_workspace, team_hosts, team_refreshing)
                                   : personal_rows();
      if (auto a = security_view::draw(security, in, security_channels, *clock, &settings)) out.main = std::move(a);
      break;
    }
    case Tab::Settings:
      card(ppp(), [&] { first_run.draw_settings_card(); });
      first_run.draw_document();
      ImGui::Dummy(ImVec2(0, 12));
      settings.section = settings_view::SettingsSection(std::min<std::uint8_t>(settings_section, 3));
      // What other programs (or the chooser) saved shows while nothing is being edited here.
      settings.reload_if_clean();
      {
        settings_view::PageInputs inputs;
        // The next frame draws in the new language; its new glyphs make the fonts reinstall.
        inputs.language_changed = [this] {
          if (window) window->request_redraw();
        };
        inputs.company_card = [this] {
          company_card_shown = true;
          return draw_company_card();
        };
        inputs.show_initial_setup = true;
        // The account's personal space: while a personal account is signed in, and while this
        // launcher's Personal Host runs or is being started or stopped (so it can always be stopped).
        inputs.show_personal_hosting = account_key.has_value() || personal_host_child.has_value() || personal_host_busy;
        inputs.personal_busy = personal_host_busy;
        inputs.personal_running = personal_host_child.has_value();
        inputs.personal_registered = host_token_present;
        if (!personal_host_status.empty()) inputs.personal_status = personal_host_status;
        inputs.personal_inventory = personal_host_inventory();
        if (auto a = settings_view::draw_settings(settings, audio, inputs)) out.main = std::move(a);
        // Coming into view, the card asks the directory again about the saved registration.
        if (company_card_shown && !card_was_shown && company_host_registration != enrollment::CompanyHostRegistration::Checking) {
          refresh_company_host_registration();
        }
      }
      settings_section = std::uint8_t(settings.section);
      break;
  }
  (void)out;
}

bool App::checking_spaces() {
  return tab == std::uint8_t(Tab::Account) && select_first_workspace && !team_refresh_blocked && read_hosted_directory();
}

void App::draw_checking_spaces(FrameRequests& out) {
  const std::string label = i18n::text("Checking your spaces…");
  fonts::note_text(label);
  ImGui::PushFont(fonts::font(fonts::Family::Semibold, 17));
  ImGui::TextUnformatted(label.c_str());
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0, 8));
  if (!company_message) {
    busy_spinner({});
    return;
  }
  stand_in_line(i18n::text(*company_message));
  ImGui::Dummy(ImVec2(0, 8));
  if (ui_icons::ActionButton(i18n::text("다시 시도")).ui().clicked) out.main = make(Action::Kind::RefreshAll);
}

void App::draw_frame(FrameRequests& out) {
  // What this frame's pages ask for (the support page, the approval banner, a spinner) is kept:
  // the frame is due again at the earliest of them.
  next_redraw_at.reset();
  kit::current().animating = false;
  if (!first_run.complete) {
    out.first_run_finished = first_run.draw(ppp());
    return;
  }
  // Host hot keys, unless a dialog or the chooser owns the keyboard. Both are always asked, so
  // each consumes its own chord.
  if (setup_prompt != 3 && !edit_connection && !unapproved) {
    const bool accept_all = effects.host_hotkey("hotkey-accept-all");
    const bool kick_all = effects.host_hotkey("hotkey-kick-all");
    // Accept All decides the requests the window shows (the Security page's list there, else the
    // banner's), never a list read after the key press: a request that came since stays waiting.
    const auto shown = [this]() -> std::optional<host_approval::Snapshot> {
      if (tab != std::uint8_t(Tab::Security)) return effects.cached_host_pending();
      if (!security.approvals) return std::nullopt;
      host_approval::Snapshot s{security.approvals->pid, security.approvals->nonce, {}};
      for (const auto& p : security.approvals->pending) s.request_ids.push_back(p.id);
      return s;
    };
    if (auto a = host_hotkey_action(accept_all, kick_all, shown)) out.main = std::move(a);
  }
  if (auto choice = draw_sidebar()) out.sidebar = choice;
  ImGui::SameLine(kSidebarWidth + 28);
  ImGui::SetCursorPosY(58);
  ImGui::BeginChild("content", ImVec2(0, ImGui::GetContentRegionAvail().y - 24), false);
  // The approval banner, except where the host's own approvals are shown.
  if (tab != std::uint8_t(Tab::Security)) {
    if (auto pending = effects.cached_host_pending(); pending && !pending->request_ids.empty()) {
      draw_approval_banner(pending->request_ids.size());
    }
    // The cache reads again every 500 ms: a request that arrives while nothing else happens is
    // shown by the next of these frames.
    redraw_within(std::chrono::milliseconds(500));
  }
  // The Computers page shows the notice in its own place. Every other page has it here, above
  // the page, in view and whole: the Remote connection page's direct card shows only the
  // outcome of its own check, at the page's end.
  if (!notice.empty() && tab != std::uint8_t(Tab::Computers)) {
    stand_in_line(i18n::text(notice));
    ImGui::Dummy(ImVec2(0, 8));
  }
  if (edit_connection) {
    ImGui::BeginChild("edit-connection");
    draw_edit_dialog(out);
    ImGui::EndChild();
  } else if (setup_prompt == 3 && tab != std::uint8_t(Tab::RemoteConnection)) {
    ImGui::BeginChild("first-run-purpose");
    if (auto a = account_view::draw_setup_chooser()) out.chooser = std::move(a);
    ImGui::EndChild();
  } else if (checking_spaces()) {
    draw_checking_spaces(out);
  } else {
    draw_tab_page(out);
  }
  ImGui::EndChild();
  if (unapproved) draw_certificate_dialog(out);
  // A spinner turns with the frames drawn: while one shows the next frame follows at a steady
  // rate without input; without one the loop sleeps until its own wake.
  if (kit::current().animating) redraw_within(kAnimationFrame);
}

std::optional<Action> App::finish_frame(FrameRequests requests) {
  if (requests.first_run_finished) {
    tab = 0;
    hosting_touched = true;
    consented_this_run = true;
  }
  if (requests.edit) edit_connection = open_edit(*connections, *requests.edit);
  if (requests.save_edit && edit_connection) {
    const EditConnection edit = std::move(*edit_connection);
    edit_connection.reset();
    if (auto n = save_edit(*connections, edit)) notice = *n;
  }
  return choose_action(std::move(requests));
}

float App::ppp() const { return gui_state ? gui_state->pixels_per_point : 1.0f; }

}  // namespace qz_launcher
