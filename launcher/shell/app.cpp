#include "launcher/shell/app.hpp"

#include "launcher/host/program.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "launcher/account/account_effects.hpp"
#include "launcher/settings/host_shortcuts.hpp"
#include "launcher/enrollment/address.hpp"
#include "stream/account_store.hpp"
#include "stream/enrollment/files.hpp"
#include "launcher/host/unattended_setup_linux.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/single_instance.hpp"
#include "launcher/support/page_state.hpp"
#include "stream/configdir.hpp"
#include "stream/host_actions.hpp"
#include "stream/host_approval.hpp"
#include "stream/hostlock.hpp"
#include "stream/managed/viewer.hpp"
#include "stream/settings.hpp"
#include "stream/team/directory.hpp"

namespace qz_launcher {

namespace fs = std::filesystem;

namespace {

// The actions that start a sign-in, which may save a company registration of its own.
bool signs_in(Action::Kind kind) {
  using K = Action::Kind;
  switch (kind) {
    case K::SignInWithEmail:
    case K::CompanySignInWithEmail:
    case K::SubmitEmailStep:
    case K::SignInWithGoogle:
    case K::OpenSignInPage: return true;
    default: return false;
  }
}

// True when `path` exists in any form or cannot be queried.
bool present_or_unknown(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace

bool profile_is_fresh(const std::optional<fs::path>& dir, const fs::path& client_settings,
                      const fs::path& host_settings) {
  if (!dir) return false;
  if (present_or_unknown(client_settings) || present_or_unknown(host_settings)) return false;
  for (const char* name : {"connections", "viewer-token", "viewer-token-logged-out", "host-token",
                           "host-token-logged-out", "device-token", "managed-viewer.json", "managed-host.json"}) {
    if (present_or_unknown(*dir / name)) return false;
  }
  return true;
}

bool initialize_fresh_client_directory(const fs::path& client_settings) {
  struct stat st {};
  if (::lstat(client_settings.c_str(), &st) != 0) {
    if (errno != ENOENT) throw qz_base::IoError::from_errno(errno);
    qz_stream::settings::Conf fresh;
    fresh.set("signal", kDefaultDirectory);
    fresh.save_changes(client_settings, qz_stream::settings::Conf());
    return true;
  }
  // Already there: it only has to read.
  (void)qz_stream::settings::Conf::try_load(client_settings);
  return false;
}

std::string window_title(bool profile_override_set) {
  return profile_override_set ? "Quenzel \u2014 Test profile" : "Quenzel";
}

Effects::Effects() {
  // Replaced by the application's own operations once it exists (App::App).
  refresh_profile = [] {};
  start_company_host_enrollment = [](const std::string&, const std::string&, const std::string&, const std::string&) {
    return false;
  };
  abandon_company_host_enrollment = [] {};
  employee_authority = [] { return qz_stream::team_enrollment::employee_authority(); };
  default_device_name = [] { return qz_stream::account::default_device_name(""); };
  check_registration = [] { return qz_stream::team_host::check_host_registration(); };
  launch_managed_host = [] { return qz_stream::team_host::launch_managed_host(); };
  personal_directory = qz_stream::personal_host::Directory::real();
  launch_personal_host = [](const std::vector<std::string>& args) {
    return qz_stream::team_host::launch_personal_host_with_args(args);
  };
  reset_registration = [](const qz_stream::team_host::CheckedRegistration& rejected) {
    qz_stream::team_host::reset_rejected_host_registration(rejected);
  };
  // Remote access at the sign-in screen, through the system's own places and programs.
  namespace us = unattended_setup_linux;
  service_status = [] { return std::uint8_t(us::service_status(us::System::real())); };
  setup_helper_unavailable = []() -> std::optional<std::string> {
    try {
      us::helper_available(us::System::real());
      return std::nullopt;
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  unsupported_desktop = []() -> std::optional<std::string> {
    try {
      us::supported_desktop(us::System::real());
      return std::nullopt;
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  save_setup_preference = [](std::uint8_t value) -> std::optional<std::string> {
    try {
      us::save_preference(us::System::real(), us::Preference(value));
      return std::nullopt;
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  start_setup_program = [](bool enable, bool) -> std::variant<qz_stream::team_host::ManagedHostChild, std::string> {
    try {
      return us::launch(us::System::real(), enable);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  host_hotkey = [](std::string_view) { return false; };
  read_pending = []() -> std::optional<host_approval::Snapshot> {
    try {
      return settings_view::live_pending();
    } catch (const qz_base::Error&) {
      return std::nullopt;
    }
  };
  cached_host_pending = [] { return settings_view::cached_host_pending(); };
  request_kick_all = []() -> std::optional<std::string> {
    try {
      qz_stream::host_actions::request_kick_all();
      return std::nullopt;
    } catch (const qz_base::Error& e) {
      return std::string(e.what());
    }
  };
  decide_all = [](const host_approval::Snapshot& shown, bool accept) -> std::optional<std::string> {
    try {
      // The requests shown, as the same host run still lists them.
      const auto live = qz_stream::host_approval::read_pending();
      if (live.nonce != shown.nonce) throw qz_base::Error("approval host changed");
      qz_stream::host_approval::decide_selected(live, shown.request_ids, accept);
      return std::nullopt;
    } catch (const qz_base::Error& e) {
      return std::string(e.what());
    }
  };
  refresh = [] {};
  refresh_team_workspaces = [] {};
  refresh_team_hosts = [](const std::string&) {};
  select_remote_scope = [](const std::string&) {};
  cancel_login = [] {};
  reap_viewer_children = [] { return viewer_launch::ReapedViewers{}; };
}

App::App()
    : launcher(ResultChannel<viewer_launch::Update>::make()),
      session_cleanup(ResultChannel<account_effects::SessionCleanup>::make()),
      profile(ResultChannel<account_effects::ProfileUpdate>::make()),
      team(ResultChannel<account_effects::TeamUpdate>::make()),
      team_enrollment(ResultChannel<enrollment::TeamEnrollmentUpdate>::make()),
      company_host_registration_updates(ResultChannel<enrollment::CompanyHostRegistrationUpdate>::make()),
      company_host_enrollment(ResultChannel<enrollment::CompanyHostEnrollmentUpdate>::make()),
      managed_host(ResultChannel<host_effects::ManagedHostUpdate>::make()),
      personal_host(ResultChannel<host_effects::PersonalHostUpdate>::make()),
      menu(ResultChannel<MenuAction>::make()),
      browser_open(ResultChannel<account_effects::BrowserOpenUpdate>::make()) {
  // Start-up hands over the listener's channel; until then (and without one) nothing arrives.
  activation_rx = qz_base::unbounded_channel<MenuAction>().second;
  effects.refresh_profile = [this] { refresh_profile(); };
  // The launcher's own Accept All and Kick All chords, kept in the viewer settings: as the
  // Settings page last saved or read them, so a changed shortcut counts from its next press.
  effects.host_hotkey = [this](std::string_view key) {
    return settings_view::launcher_host_hotkey(settings.saved(settings_view::SettingsTarget::Client), key);
  };
  // The automatic registration with the account's only company, and every abandon.
  effects.start_company_host_enrollment = [this](const std::string& authority, const std::string& computer,
                                                 const std::string& workspace_id, const std::string& workspace_name) {
    start_company_host_enrollment(authority, computer, enrollment::SignedInRegistration{workspace_id, workspace_name},
                                  std::nullopt);
    return company_host.phase() != enrollment::AttemptPhase::Idle;
  };
  effects.abandon_company_host_enrollment = [this] { abandon_company_host_enrollment(); };
  install_remote();
  // The company registration goes under the enrollment lock; an unsafe file is kept and its
  // reason told.
  forget_team_registration = [] { (void)qz_stream::team_directory::TeamDirectory::logout(); };
  effects.refresh = [this] { refresh(); };
  effects.cancel_login = [this] { cancel_login(); };
  effects.refresh_team_workspaces = [this] { refresh_team_workspaces(); };
  effects.refresh_team_hosts = [this](const std::string& workspace) { refresh_team_hosts(workspace); };
  effects.select_remote_scope = [this](const std::string& workspace) { select_remote_scope(workspace); };
}

App::~App() {
  // A Team enrollment under way ends at its cancel; its thread (joined with the account's
  // others below) then waits only for a request already sent, within that request's limit.
  if (team_enrollment_cancel) team_enrollment_cancel->cancel();
  if (company_host_cancel) company_host_cancel->cancel();
  // A probe still running ends within its own limit.
  service_probe_thread.reset();
  // The streams stop at once; their threads are joined here, before the clock they wait on goes.
  directory_streams.reset();
  // Results still arriving from host threads go nowhere.
  managed_host.rx = ResultChannel<host_effects::ManagedHostUpdate>::make().rx;
  personal_host.rx = ResultChannel<host_effects::PersonalHostUpdate>::make().rx;
  // The tray goes before the window, the GUI before the GPU it draws with.
  tray.reset();
  gui_state.reset();
  gpu.reset();
  window.reset();
  shell.reset();
}

void App::quit() {
  effects.cancel_login();
  abandon_team_enrollment();
  abandon_company_host_enrollment();
  exit_requested = true;
}

namespace {
// The user event's number, known once the window shell has started; a wake before that is
// dropped (the first pass of the loop drains what came).
std::atomic<std::uint32_t> g_wake_event{0};

void push_wake() {
  const std::uint32_t type = g_wake_event.load();
  if (type == 0) return;
  SDL_Event e{};
  e.type = type;
  SDL_PushEvent(&e);
}
}  // namespace

std::function<void()> App::waker() const { return push_wake; }

bool App::tray_usable() const { return tray && tray->available(); }

void App::show_window(bool focus) {
  if (window) {
    SDL_ShowWindow(window->handle());
    SDL_RestoreWindow(window->handle());
    if (focus) {
      SDL_RaiseWindow(window->handle());
      // Without a window manager nobody else gives the focus.
      SDL_SetWindowInputFocus(window->handle());
    }
    window->request_redraw();
  }
  hidden_to_tray = false;
  // A launcher started in the background counts as shown from now on.
  start_hidden = false;
}

// The pages, the saved connections and the viewers started from them; whether it was one of them.
bool App::apply_page_action(const Action& action) {
  using K = Action::Kind;
  switch (action.kind) {
    case K::OpenThisComputerSettings:
    case K::ShowThisComputerSettings:
      // The Settings tab's section for this computer.
      tab = 4;
      settings_section = 2;
      settings.search.clear();
      settings.reload_if_clean();
      break;
    case K::ShowRemote: tab = 0; break;
    case K::ShowComputers: tab = 1; break;
    case K::ShowAccount:
      previous_tab = (tab == 0 || tab == 1) ? tab : 5;
      tab = 2;
      break;
    case K::ShowSecurity: tab = 3; break;
    case K::ShowSetupChooser: setup_prompt = 3; break;
    case K::SelectRemoteScope:
      select_first_workspace = false;
      effects.select_remote_scope(action.name);
      break;
    case K::ChooseSetup: choose_setup(action.register_computer); break;
    case K::OpenUrl:
      if (auto error = account_effects::open_browser(action.url, {}, browser_open.tx)) {
        notice = i18n::format_text("Could not open the browser: {}", {{"0", *error}});
      }
      break;
    case K::RejectCertificate:
      unapproved.reset();
      notice = "Certificate not approved; nothing was added";
      break;
    case K::ApproveCertificate:
      // Twice in a row approves once: the second finds nothing.
      if (auto target = std::exchange(unapproved, std::nullopt)) approve(*target);
      break;
    case K::RemoveConnection:
      if (auto error = connections->remove(action.name)) {
        notice = i18n::format_text("Could not remove {}: {}", {{"0", action.name}, {"1", *error}});
      } else {
        notice = i18n::format_text("Removed {}", {{"0", action.name}});
      }
      break;
    case K::Probe: probe(action.name, action.direct_card); break;
    case K::Launch: launch(action.name, action.target); break;
    case K::ShowSignIn:
      // The company host enrollment gives way to the sign-in it would need.
      abandon_company_host_enrollment();
      previous_tab = (tab == 0 || tab == 1) ? tab : 5;
      tab = 2;
      show_sign_in = true;
      break;
    default: return false;
  }
  return true;
}

// The hosts on this computer: approvals, company registration, the company and Personal Host, the sign-in screen service; whether it was one of them.
bool App::apply_host_action(const Action& action) {
  using K = Action::Kind;
  switch (action.kind) {
    case K::KickAll:
      if (auto error = effects.request_kick_all()) {
        notice = i18n::format_text("Kick All unavailable: {}", {{"0", *error}});
      } else {
        notice = "Kick All requested for the active local host.";
      }
      break;
    case K::DecideApproval:
      if (action.shown_requests) {
        security_view::decide(security, *action.shown_requests, action.name, action.accept, security_channels);
      }
      break;
    case K::DecideAll: {
      const char* what = action.accept ? "Accept All" : "Reject All";
      const auto snapshot = action.approvals.value_or(host_approval::Snapshot{});
      if (auto error = effects.decide_all(snapshot, action.accept)) {
        notice = i18n::format_text("{} unavailable: {}", {{"0", i18n::text(what)}, {"1", *error}});
      } else {
        notice = i18n::format_text("{} requested for {} waiting connection(s).",
                                   {{"0", i18n::text(what)}, {"1", std::to_string(snapshot.request_ids.size())}});
      }
      break;
    }
    case K::StartTeamEnrollment:
      // A sign-in under way would race the enrollment for the account.
      effects.cancel_login();
      start_team_enrollment(action.url, action.name, action.dial);
      break;
    case K::StartCompanyHostEnrollment:
      start_company_host_enrollment(action.url, action.name, action.signed_in, action.key_registration);
      break;
    case K::CancelCompanyHostEnrollment: cancel_company_host_enrollment(); break;
    case K::CancelTeamEnrollment: cancel_team_enrollment(); break;
    case K::RefreshCompanyHostRegistration: refresh_company_host_registration(); break;
    case K::ResetCompanyHostRegistration: reset_company_host_registration(); break;
    case K::StartManagedHost: start_managed_host(); break;
    case K::StopManagedHost: stop_managed_host(); break;
    case K::EnableLinuxSessionService: request_linux_session_setup(true, false); break;
    case K::DisableLinuxSessionService: request_linux_session_setup(false, false); break;
    case K::TurnOffLinuxSessionPreference: turn_off_session_preference(); break;
    case K::RetryLinuxSessionSetup:
    case K::UpdateLinuxSessionService:
      // The setup goes on only after a fresh look at the registration it depends on.
      if (session_setup_child) break;
      if (action.kind == K::RetryLinuxSessionSetup) {
        session_setup_retry_requested = true;
        session_setup_status = "Checking company computer registration before retrying remote sign-in setup…";
      } else {
        service_update_requested = true;
        session_setup_status = "Checking company computer registration before updating the protected service…";
      }
      refresh_company_host_registration();
      break;
    case K::RegisterPersonalHost: register_personal_host(); break;
    case K::StopPersonalHost: stop_personal_host(); break;
    default: return false;
  }
  return true;
}

// The account: sign-in, sign-out, refreshes and account management; whether it was one of them.
bool App::apply_account_action(const Action& action) {
  using K = Action::Kind;
  switch (action.kind) {
    case K::SignOut: sign_out(); break;
    case K::RefreshAll:
      // Everything again from scratch: the streams, both lists, the profile and the company.
      sync_state().stop();
      reconcile_directory_sync();
      effects.refresh();
      effects.refresh_profile();
      refresh_company_host_registration();
      if (!team_refresh_blocked) {
        no_company_workspace = false;
        company_recheck_tried = false;
        effects.refresh_team_workspaces();
      }
      break;
    case K::StartAccountBrowser:
      start_account_browser(action.page, action.name.empty() ? std::nullopt : std::optional<std::string>(action.name));
      break;
    case K::RefreshAccount:
      // A refresh the user asked for tries the account link and the company re-check again,
      // and restarts the streams from scratch.
      account_link_required = false;
      company_recheck_tried = false;
      if (directory_streams) {
        directory_streams->stop();
        reconcile_directory_sync();
      }
      effects.refresh_profile();
      if (!team_refresh_blocked) effects.refresh_team_workspaces();
      break;
    case K::RetryTeamWorkspaces:
      // The company list again when the user asks: its stopped refreshes start once more.
      if (sign_out_notice) break;
      team_refresh_blocked = false;
      effects.refresh_team_workspaces();
      break;
    case K::RemoveCompanyAccess: remove_company_access(); break;
    case K::CancelSignIn:
      account_browser.invalidate();
      effects.cancel_login();
      notice = "Sign in cancelled";
      break;
    case K::SignInWithEmail: start_email_sign_in(false); break;
    case K::CompanySignInWithEmail: start_email_sign_in(true); break;
    case K::SubmitEmailStep: submit_email_step(); break;
    case K::SignInWithGoogle: sign_in(true, false); break;
    case K::OpenSignInPage: open_sign_in_page(true); break;
    default: return false;
  }
  return true;
}

void App::apply(const Action& action) {
  // A sign-out that left saved access behind: nothing new starts until it is dealt with.
  if (sign_out_notice && starts_new_work(action.kind)) {
    notice = *sign_out_notice;
    if (window) window->request_redraw();
    return;
  }
  // Nor while the saved company access is still being removed: a new enrollment or sign-in
  // could save access that the removal would then take away, or meet its lock.
  if (company_removal_pending && (starts_new_work(action.kind) || signs_in(action.kind))) {
    notice = "Saved company access is still being removed. Try again in a moment.";
    if (window) window->request_redraw();
    return;
  }
  (void)(apply_page_action(action) || apply_host_action(action) || apply_account_action(action));
  if (window) window->request_redraw();
}

void App::choose_setup(bool register_computer) {
  try {
    // The Settings page shows the directory the chooser wrote, not the empty file it had read.
    if (initialize_fresh_client_directory(client_settings_path)) settings.reload_target(settings_view::SettingsTarget::Client);
  } catch (const std::exception& e) {
    notice = i18n::format_text("Could not initialize the Quenzel directory: {}", {{"0", e.what()}});
    return;
  }
  setup_prompt = register_computer ? 1 : 0;
  if (register_computer) {
    tab = 4;  // Settings
    settings_section = 2;
  } else {
    tab = 2;  // Account
  }
}

void App::sign_out() {
  // Support viewers started under the account end with it.
  if (support_page) support_page->stop_viewers_for(qz_stream::support_runtime::ViewerStopReason::explicit_sign_out);
  // Work started for the account ends before its saved access goes: its results must not be
  // applied after the sign-out, and a running enrollment holds the lock the removal takes.
  auto_host.reset();
  hosting_touched = true;
  abandon_team_enrollment();
  abandon_company_host_enrollment();
  ++personal_host_attempt;
  personal_host_busy = personal_host_stopping = personal_host_registering = false;
  personal_host_id.reset();
  personal_host_status.clear();
  // The Personal Host served the account signed out of: letting go of its child stops it. A
  // company host belongs to this computer's registration, not to the account, and keeps running.
  personal_host_child.reset();
  // What the saved access leaves behind blocks new sessions until a retry. A company removal
  // that waits for a run just abandoned tells its outcome when it is over.
  bool company_deferred = false;
  const auto removal = account_effects::forget_local_credentials(
      [&] { company_deferred = forget_company_registration(CompanyRemoval::Origin::SignOut); });
  pending_personal_failure = company_deferred ? removal.personal_failure : std::nullopt;
  sign_out_notice = account_effects::sign_out_removal_notice(removal);
  effects.cancel_login();
  ++profile_generation;
  account_key.reset();
  profile_present = profile_refreshing = false;
  account_profile.reset();
  display_email.reset();
  profile_message.clear();
  profile_refresh_started.reset();
  account_link_required = false;
  company_recheck_tried = false;
  ++directory_generation;
  forget_probes();
  hosts.clear();
  // The streams and an account management request stop with the account.
  if (directory_streams) directory_streams->stop();
  account_browser.invalidate();
  personal_source = RefreshSource{};
  team_source = RefreshSource{};
  unapproved.reset();
  edit_connection.reset();
  // The Computers page's search, which the next account's list must not start filtered by.
  computers.search.clear();
  // The company rows go with whatever was still loading them (a list answered after this
  // carries an older generation), and the remote scope is the personal space again.
  clear_team_rows();
  selected_workspace.reset();
  team_workspaces.clear();
  account_teams.clear();
  team_identity.reset();
  company_access = 2;
  team_refresh_blocked = true;
  select_first_workspace = no_company_workspace = false;
  cleanup_sessions(true);
  notice = sign_out_notice ? *sign_out_notice : i18n::text("Signed out — sign in to browse hosted devices");
  // A company sentence of the account signed out of says nothing any more.
  company_message = sign_out_notice;
  profile_message = sign_out_notice.value_or("");
}

void App::start_up(bool background, bool profile_override, std::shared_ptr<support_view::Services> support) {
  // 4. A fresh profile is offered the set-up chooser.
  setup_prompt = profile_is_fresh(qz_stream::configdir::dir(), qz_stream::settings::client_path(),
                                  qz_stream::settings::host_path())
                     ? 3
                     : 2;
  client_settings_path = qz_stream::settings::client_path();
  host_settings_path = qz_stream::settings::host_path();
  connections_file = qz_stream::connections::File::profile();
  // 6. The consent receipt, before anything that may talk to a service; without a valid one the
  // window always shows.
  first_run = first_run::State::load();
  support_page = std::make_unique<support_view::State>(support_view::State::load(std::move(support)));
  start_hidden = background && first_run.complete;
  // 7. A test profile opens on this computer's connection settings.
  if (profile_override) settings_section = 2;
  begin_run();
}

void App::begin_run() {
  // The Settings page's copies of both files, as they are now.
  settings.reload_if_clean();
  host_settings = qz_stream::settings::Conf::load(host_settings_path);
  // The sign-in access setup's availability is looked at now, and again at most every 5 s.
  session_setup_checked_at = clock->now();
  session_setup_unavailable = effects.setup_helper_unavailable();
  // A saved choice that cannot be read, or is unsafe, counts as tried: nothing automatic.
  try {
    session_preference = std::uint8_t(unattended_setup_linux::preference(unattended_setup_linux::System::real()));
  } catch (const std::exception&) {
    session_preference = 1;
  }
  // Nothing reaches a service before the consent; the pass after it is given starts the rest.
  if (first_run.complete) begin_background_work(true);
}

const qz_stream::settings::Conf& App::automatic_host_settings() const {
  return settings.saved(settings_view::SettingsTarget::Client);
}

void App::begin_background_work(bool at_start) {
  if (background_work_started) return;
  background_work_started = true;
  const Instant now = clock->now();
  // The saved account first: the automatic host start is armed for whoever it names.
  profile_context_read_at = now;
  if (sync_profile_context()) effects.refresh_profile();
  // The live directory streams follow the account from now on; the remote list is fetched
  // once now as well, so the Computers page has its hosts also while the streams cannot go live
  // (a start with no list to fetch says nothing about it).
  reconcile_directory_sync();
  if (at_start) refresh_list(false);
  // The automatic host start, armed for this run unless the settings turn it off. A credential
  // store another program held just now leaves the account to the pass's next reading.
  if (at_start) {
    if (const auto mode = auto_host::effective_mode(automatic_host_settings(), std::nullopt); mode != auto_host::Disabled) {
      auto_host = auto_host::arm(account_key, mode, now);
      auto_host->pending = credential_store_locked;
    }
  }
  if (credential_store_locked) {
    company_refresh_waits_for_account = true;
  } else {
    refresh_company_at_start();
  }
  // The saved company host registration is asked about once at start.
  refresh_company_host_registration();
}

void App::refresh_company_at_start() {
  // The company's workspaces, when there is a company registration or an account that may link
  // one: a computer with only a company registration shows its first workspace, as after its
  // sign-in.
  bool company_saved = false;
  if (const auto file = qz_stream::configdir::file(qz_stream::managed_session::kViewerFile)) {
    company_saved = present_or_unknown(*file);
  }
  if (!company_saved && !account_key) return;
  if (!account_key) select_first_workspace = true;
  effects.refresh_team_workspaces();
}

int main(int argc, char** argv) {
  return qz_base::run_main([&]() -> int {
    // 1. Only the exact word counts; nothing else is interpreted.
    bool background = false;
    for (int i = 0; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--background") background = true;
    }
    // 2. One launcher per profile.
    // Named halves rather than a structured binding: the lambda below captures one of them.
    auto activation = qz_base::unbounded_channel<MenuAction>();
    auto activation_tx = std::move(activation.first);
    auto activation_rx = std::move(activation.second);
    // The activation listener and the tray wake the loop, so a request is served at once even
    // while the loop has no wake instant of its own.
    auto outcome = qz_base::with_context("coordinate Quenzel launcher instance", [&] {
      return single_instance::platform::acquire(std::move(activation_tx), push_wake);
    });
    if (std::holds_alternative<single_instance::platform::AnotherInstanceSignalled>(outcome)) return 0;
    auto guard = std::move(std::get<single_instance::platform::Guard>(outcome));
    // 3. An unusable QUENZEL_PROFILE_DIR ends start-up before any window.
    const auto root = qz_stream::configdir::profile_root();
    if (const auto* error = root.error()) throw *error;
    const bool override_in_use = root.path() != nullptr;
    {
      auto app = std::make_unique<App>();
      app->activation_rx = std::move(activation_rx);
      // The same capture lock reading as the daisy-chain check; a lock that cannot be read names
      // no host started outside.
      app->live_host_pid = [] {
        const auto live = viewer_launch::running_host();
        const auto* pid = std::get_if<std::optional<std::uint32_t>>(&live);
        return pid ? *pid : std::nullopt;
      };
      // 5. The display language.
      i18n::set_language(i18n::load_language());
      // 4, 6, 7 and the probes; the first refreshes only with the consent complete.
      app->start_up(background, override_in_use, support_view::launcher_services());
      // 8. The window shell and its loop.
      qz_base::with_context("create event loop", [&] {
        app->shell = std::make_unique<qz_gpu::shell::Shell>();
        app->wake_event = SDL_RegisterEvents(1);
        if (app->wake_event == std::uint32_t(-1)) throw qz_base::Error("no user event left");
        g_wake_event.store(app->wake_event);
      });
      app->started_at = Clock::now();
      qz_base::with_context("event loop", [&] { run_event_loop(*app); });
    }
    return 0;
  });
}

}  // namespace qz_launcher
