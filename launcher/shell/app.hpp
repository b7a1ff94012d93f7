// qz-launcher's application object and its window event loop.
//
// Start-up makes sure one launcher runs per profile, settles the display language, builds the
// `App` with its twelve result channels and hands it to the event loop, which owns it until the
// program ends. Everything the launcher shows or does afterwards runs on the main thread as a
// method of `App`; blocking work runs on effect threads that answer through the channels.
#pragma once

#include <SDL2/SDL.h>

#include <array>
#include <chrono>
#include <imgui.h>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"
#include "gpu/corner_mask.hpp"
#include "gpu/imgui_renderer.hpp"
#include "gpu/shape.hpp"
#include "gpu/vulkan.hpp"
#include "gpu/window.hpp"
#include "launcher/account/account_browser_effects.hpp"
#include "launcher/account/account_effects.hpp"
#include "launcher/account/email_login.hpp"
#include "launcher/account/sign_in.hpp"
#include "launcher/enrollment/company_card.hpp"
#include "launcher/enrollment/company_host.hpp"
#include "launcher/settings/audio_view.hpp"
#include "launcher/settings/security_view.hpp"
#include "launcher/settings/state.hpp"
#include "launcher/remote/computers_view.hpp"
#include "launcher/remote/directory_sync.hpp"
#include "launcher/remote/probe.hpp"
#include "launcher/remote/remote_view.hpp"
#include "launcher/remote/viewer_launch.hpp"
#include "launcher/settings/connections.hpp"
#include "gpu/pointer_queue.hpp"
#include "launcher/shell/auto_host.hpp"
#include "launcher/shell/first_run.hpp"
#include "launcher/shell/frame_echo.hpp"
#include "launcher/shell/frame.hpp"
#include "launcher/shell/kit_context.hpp"
#include "launcher/shell/launcher_menu.hpp"
#include "launcher/shell/refresh_source.hpp"
#include "launcher/shell/results.hpp"
#include "launcher/shell/support_tab.hpp"
#include "launcher/shell/tray_linux.hpp"
#include "launcher/support/handoff.hpp"
#include "stream/enrollment/driver.hpp"
#include "stream/settings.hpp"

struct ImGuiContext;

namespace qz_launcher::support_view {
class State;
class Services;
}

namespace qz_launcher {

namespace account_effects {
// The sign-out clean-up worker's body: each viewer still running is killed and reaped, then the
// host `host` is asked to stop through `stop_host` (false: it did not stop in time). The texts
// of what failed, in order.
std::vector<std::string> run_session_cleanup(const std::vector<viewer_launch::ViewerChild>& viewers,
                                             std::optional<std::int32_t> host,
                                             const std::function<bool(std::int32_t)>& stop_host);
}  // namespace account_effects

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using MenuAction = qz_stream::launcher_menu::Action;

// One receiving and sending side of an unbounded result channel.
template <class T>
struct ResultChannel {
  qz_base::UnboundedSender<T> tx;
  qz_base::Receiver<T> rx;
  static ResultChannel make() {
    auto [tx, rx] = qz_base::unbounded_channel<T>();
    return {std::move(tx), std::move(rx)};
  }
};

// The GPU presenter of the window: device, surface and its configuration, the window shape and
// (on surfaces with alpha) the corner mask.
struct Gpu {
  std::unique_ptr<qz_gpu::Instance> instance;
  std::unique_ptr<qz_gpu::Surface> surface;
  std::unique_ptr<qz_gpu::Device> device;
  std::unique_ptr<qz_gpu::Swapchain> swapchain;
  qz_gpu::SurfaceConfig config;
  std::optional<qz_gpu::linux_window_shape::WindowShape> window_shape;
  std::unique_ptr<qz_gpu::linux_corner_mask::CornerMask> corner_mask;
  bool has_corner_mask() const { return corner_mask != nullptr; }

  // The asynchronous set-up of the toolkit's own kind, driven to completion: instance, surface
  // ("create surface"), adapter ("no suitable GPU adapter"), device ("request device"), format,
  // shape, alpha mode and configuration.
  static std::unique_ptr<Gpu> create(qz_gpu::shell::Shell& shell, const qz_gpu::shell::Window& window);
  void reconfigure();
};

// The GUI toolkit's state for the window: its context, the kit's textures and the renderer.
struct GuiState {
  ImGuiContext* context = nullptr;
  std::unique_ptr<qz_gpu::imgui::Renderer> renderer;
  std::unique_ptr<kit::Textures> textures;
  kit::Context kit;
  bool sdl_ready = false;
  float pixels_per_point = 1.0f;
  ~GuiState();
};

// The surface's alpha modes in the launcher's order: premultiplied, postmultiplied, opaque,
// else the first offered.
VkCompositeAlphaFlagBitsKHR choose_alpha(VkCompositeAlphaFlagsKHR offered);

// The work of neighbouring parts of the launcher that the shell starts or asks. The system's own
// are the defaults or are installed by App::App; tests put doubles in their place.
struct Effects {
  std::function<void()> refresh_profile;
  // Answers whether an enrollment attempt began.
  std::function<bool(const std::string& authority, const std::string& computer, const std::string& workspace_id,
                     const std::string& workspace_name)>
      start_company_host_enrollment;
  std::function<void()> abandon_company_host_enrollment;
  std::function<std::optional<std::string>()> employee_authority;  // throws when it cannot be read
  std::function<std::string()> default_device_name;
  // The system session service: 0 not set up, 1 active for this user, 2 disabled, else unsure.
  std::function<std::uint8_t()> service_status;
  std::function<std::optional<std::string>()> setup_helper_unavailable;
  std::function<std::optional<std::string>()> unsupported_desktop;
  // The saved company host registration asked about anew (blocking; on a worker thread), and the
  // removal of a rejected one; both throw why they could not.
  std::function<std::optional<qz_stream::team_host::CheckedRegistration>()> check_registration;
  std::function<void(const qz_stream::team_host::CheckedRegistration&)> reset_registration;
  // The company host program started (policy, capture lock and program checks first); throws
  // why it could not.
  std::function<qz_stream::team_host::ManagedHostChild()> launch_managed_host;
  // The Personal Host's account requests and its program started with the host arguments.
  qz_stream::personal_host::Directory personal_directory;
  std::function<qz_stream::team_host::ManagedHostChild(const std::vector<std::string>& args)> launch_personal_host;
  // Saves the sign-in setup choice (1 attempted, 2 disabled); why it could not.
  std::function<std::optional<std::string>(std::uint8_t preference)> save_setup_preference;
  // The privileged setup program, started; or why it was not.
  std::function<std::variant<qz_stream::team_host::ManagedHostChild, std::string>(bool enable, bool update)>
      start_setup_program;
  // Trusts and saves a host certificate that the user (or no-trust-prompt) accepted; why not.
  std::function<std::optional<std::string>(const viewer_launch::Unapproved&)> approve;
  // Whether the chord under a host settings key was pressed in this frame (and consumes it).
  std::function<bool(std::string_view key)> host_hotkey;
  // The local host's waiting approvals: read now, and the copy re-read at most every 500 ms.
  std::function<std::optional<host_approval::Snapshot>()> read_pending;
  std::function<std::optional<host_approval::Snapshot>()> cached_host_pending;
  // The local host's decisions: end every session; accept or reject the requests. Why not.
  std::function<std::optional<std::string>()> request_kick_all;
  std::function<std::optional<std::string>(const host_approval::Snapshot&, bool accept)> decide_all;
  // The directory refreshes: the personal list, the company workspaces, one workspace's hosts.
  std::function<void()> refresh;
  std::function<void()> refresh_team_workspaces;
  std::function<void(const std::string& workspace)> refresh_team_hosts;
  // Shows the personal space (an empty id) or a company workspace in the remote list.
  std::function<void(const std::string& workspace)> select_remote_scope;
  // Collects the viewer children that have exited (never waits).
  std::function<viewer_launch::ReapedViewers()> reap_viewer_children;
  // Ends a running sign-in (nothing when none runs).
  std::function<void()> cancel_login;
  Effects();
};

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- window (filled when the loop starts) ---
  std::unique_ptr<qz_gpu::shell::Shell> shell;
  std::shared_ptr<qz_gpu::shell::Window> window;
  std::unique_ptr<GuiState> gui_state;
  std::unique_ptr<Gpu> gpu;
  std::optional<resident_tray::platform::Tray> tray;

  // --- navigation ---
  std::uint8_t tab = 0;
  std::uint8_t previous_tab = 5;
  std::uint8_t setup_prompt = 2;
  std::string notice;
  bool show_sign_in = false;  // the sign-in page was asked for (it shows while nothing is signed in)
  // What the directory's list last said in the notice: a list answer replaces that, and an
  // empty notice, but never what a launch, a probe or the account said since.
  std::string list_notice;
  // The outcome of the last check of an address typed on the Remote connection tab's direct
  // card, which that card shows under its fields (the notice stays above the page).
  std::string direct_status;
  // The sign-in page's state: whether a sign-in runs (and is the Google one), the e-mail code
  // sign-in's step and field, and whether the Google page was reported.
  bool login_running = false;
  bool login_google = false;
  account_effects::EmailLogin email_login;
  bool sign_in_page_pending = false;
  // The running sign-in: its generation (every cancel advances it), the worker's cancel, the
  // directory it started with, and where its one answer comes back.
  std::uint64_t login_generation = 0;
  std::optional<qz_base::OneshotSender<bool>> login_cancel;
  std::optional<std::string> login_directory;
  ResultChannel<account_effects::SignInUpdate> sign_in_results = ResultChannel<account_effects::SignInUpdate>::make();
  // Starts a sign-in (personal e-mail code, Google in the browser, or company guest) after its
  // checks; ends the running one; the page's e-mail steps. An e-mail sign-in's `address` is the
  // flow's first command, waiting before the worker starts.
  void sign_in(bool google, bool guest, std::optional<std::string> address = std::nullopt);
  void cancel_login();
  void start_email_sign_in(bool guest);
  void submit_email_step();
  bool apply_sign_in();
  // Google: the launch page the worker reported, opened (again) in the browser, and the
  // browser's outcome.
  std::optional<std::string> pending_sign_in_page;
  void open_sign_in_page(bool again);
  bool apply_sign_in_page_opened(const account_effects::BrowserOpenUpdate& update);
  // Whether the viewer settings name the hosted directory, re-read at most once a second.
  std::optional<Instant> hosted_checked_at;
  bool hosted_directory = false;
  bool read_hosted_directory();
  // Company access holds (verified, or its list named an identity) and its refreshes run.
  bool company_connected() const;
  // Neither a personal sign-in nor company access (verified, or named by its last list): the
  // Account tab shows the sign-in page when it was asked for.
  bool nothing_signed_in() const;
  std::string port_text = "7000";
  std::uint8_t settings_section = 0;
  bool company_card_shown = false;  // the last frame drew the company computer card
  bool hosting_touched = false;
  std::optional<EditConnection> edit_connection;
  // Present while a sign-out left saved access behind: new work is refused with it.
  std::optional<std::string> sign_out_notice;
  // The saved connections the frame edits (App::App binds the profile's `connections` file).
  std::unique_ptr<Connections> connections;
  // The "Remote connection" page (made at start-up; absent, the tab stays empty; the background
  // pass polls it, drawn or not) and the direct connection card's typed host and port.
  std::unique_ptr<support_view::State> support_page;
  std::string direct_host, direct_port;
  // Whether the last reading of the saved personal credential found the credential store held
  // by another program: the page's Connect does nothing until a reading succeeds again.
  bool credential_store_locked = false;
  // The company registration as the page last saw it (read again only when the file changes).
  TeamSupportWatch team_support;

  // Where the last frame drew each tab's button (centres, in points), for tests that click them.
  std::array<ImVec2, 5> tab_centres{};
  // ... and the trust dialog's Approve and Cancel buttons.
  std::array<ImVec2, 2> certificate_buttons{};
  // Where the sidebar's account card text area and its account button were drawn.
  ImVec2 account_card_centre{}, account_button_centre{};
  // What the sidebar's account card last said (its title, subtitle and tooltip).
  remote_view::SidebarCard sidebar_card;

  // --- generations: results carrying an older one are dropped ---
  std::uint64_t profile_generation = 0;
  std::uint64_t directory_generation = 0;
  // A typed address's probe answers for the account and directory it started under: raised
  // only when one of them changes (a stream that drops and comes back changes neither).
  std::uint64_t probe_generation = 0;
  std::uint64_t personal_host_attempt = 0;
  std::uint64_t team_generation = 0;
  std::optional<account_effects::AccountKey> account_key;  // the signed-in account's
  std::optional<std::string> selected_workspace;
  std::optional<std::string> company_message;

  // --- hosts on this computer ---
  std::optional<qz_stream::team_host::ManagedHostChild> personal_host_child;
  std::optional<qz_stream::team_host::ManagedHostChild> managed_host_child;
  bool personal_host_busy = false;
  bool personal_host_stopping = false;
  bool personal_host_registering = false;
  std::string personal_host_status;
  std::optional<std::string> personal_host_id;
  // Whether the account's profile lists this computer's Personal Host online; none when unknown.
  std::optional<bool> personal_host_inventory() const;
  host_effects::ManagedHostState managed_host_state;
  // The process id of a live host that holds this desktop's capture (start-up points it at the
  // capture lock; until then, and in tests, nothing is found).
  std::function<std::optional<std::uint32_t>()> live_host_pid = [] { return std::optional<std::uint32_t>(); };
  // Saves a personal host registration made for an account (the caller has checked that the
  // account is still the signed-in one); throws why it could not.
  std::function<void(const host_effects::Registration&, const account_effects::AccountKey&)> commit_registration =
      [](const host_effects::Registration& r, const account_effects::AccountKey&) {
        if (!r.saved) qz_base::fail("the Personal Host response has no device");
        qz_stream::personal_host::commit_registration(*r.saved, r.saved->binding);
      };

  // --- company registration, Team and account state the decisions read ---
  enrollment::CompanyHostRegistration company_host_registration = enrollment::CompanyHostRegistration::None;
  bool company_host_enrollment_pending = false;
  std::uint64_t registration_generation = 0;  // of the registration check running now
  // The check behind the state: the fingerprint of an accepted registration, or the rejected
  // registration that "Re-register" may remove.
  std::optional<qz_stream::team_host::CheckedRegistration> checked_registration;
  std::uint8_t company_access = 2;  // 0 none, 1 verified, 2 not verified
  bool team_refreshing = false;
  bool team_refresh_blocked = false;
  std::vector<account_effects::TeamWorkspace> team_workspaces;
  std::vector<qz_signal::login::AccountTeam> account_teams;  // the account's teams, with the user's role
  std::optional<std::string> team_identity;
  std::vector<account_effects::TeamHost> team_hosts;
  bool team_hosts_loaded = false;
  bool team_rows_stale = false;
  bool select_first_workspace = false;
  bool no_company_workspace = false;
  bool team_refresh_requested = false;
  RefreshSource personal_source;
  RefreshSource team_source;
  // The live directory streams (made by the first reconcile, at start-up) and what their
  // workers call to wake the loop (tests count the calls).
  std::unique_ptr<directory_sync::State> directory_streams;
  std::function<void()> sync_wake;
  std::optional<Instant> personal_refresh_started;
  directory_sync::State& sync_state();
  // Starts, replaces or stops the two streams to match the account, the scope and the
  // directory settings.
  void reconcile_directory_sync();
  // Starts the personal list refresh (one at a time; one asked for meanwhile follows it).
  void refresh();
  // The remote list's refresh; without `say_why_not` a list that cannot be fetched (no
  // directory, signed out of the hosted one) leaves the notice as it is.
  void refresh_list(bool say_why_not);
  // The streams' and the personal list's news since the last pass.
  bool take_directory_mailboxes();
  std::vector<viewer_launch::DirectoryHost> hosts;
  enrollment::TeamEnrollment team_enrollment_state;
  // The company host registration of this computer (the card's state), its cancellation shared
  // with the worker, and the launcher's own support host that must let go of the capture first.
  enrollment::CompanyHostEnrollmentState company_host;
  std::optional<qz_stream::team_enrollment::EnrollmentCancellation> company_host_cancel;
  std::unique_ptr<enrollment::SupportHandoff> support_handoff = support_view::enrollment_handoff(support_page);
  // The running Team enrollment's cancellation, shared with its worker; let go of (not
  // cancelled) once it has finished.
  std::optional<qz_stream::team_enrollment::EnrollmentCancellation> team_enrollment_cancel;
  // What enrollment workers wait on (tests give them a manual clock).
  qz_stream::team_enrollment::EnrollmentEnvironment enrollment_environment;
  bool profile_present = false;
  bool profile_refreshing = false;
  // The last profile the directory gave for `account_key`, its e-mail, and why there is none.
  std::optional<qz_signal::login::AccountProfile> account_profile;
  std::optional<std::string> display_email;
  std::string profile_message;
  std::optional<Instant> profile_refresh_started;
  std::optional<Instant> profile_context_read_at;  // the background pass's last credential read
  bool account_link_required = false;
  // The one re-check of company access through the personal account after an expired company
  // sign-in was already tried (until the account page's refresh or a new sign-in).
  bool company_recheck_tried = false;
  // Removes the saved company viewer registration; throws why it could not.
  std::function<void()> forget_team_registration;
  // A removal of the saved company registration that met the enrollment lock of a run this
  // launcher had just abandoned: it is finished on an effect thread once that run has let go
  // (within a bound), and its outcome comes back here. Only the latest removal's outcome counts.
  struct CompanyRemoval {
    enum class Origin : std::uint8_t { SignOut, RemoveCompanyAccess };
    Origin origin = Origin::SignOut;
    std::uint64_t generation = 0;
    std::optional<std::string> failure;  // the error chain, when the removal failed
  };
  ResultChannel<CompanyRemoval> company_removals = ResultChannel<CompanyRemoval>::make();
  std::uint64_t company_removal_generation = 0;
  bool company_removal_pending = false;
  // The personal part of a sign-out whose company part is still being removed.
  std::optional<std::string> pending_personal_failure;
  // Enrollment runs abandoned whose workers had not yet wound down, and how long what needs
  // their lock waits for them: a cancelled run lets go once the request it is in ends, and every
  // request has a time-out well below this.
  std::vector<qz_stream::team_enrollment::EnrollmentCancellation> abandoned_enrollments;
  static constexpr std::chrono::seconds kAbandonedRunBound{30};
  void keep_abandoned(qz_stream::team_enrollment::EnrollmentCancellation run);
  // Removes the saved company registration now; when an abandoned run still holds the lock,
  // hands the removal to an effect thread and answers true. Otherwise throws why it failed.
  bool forget_company_registration(CompanyRemoval::Origin origin);
  bool apply_company_removal(CompanyRemoval&& removal);
  // What "Remove company access" shows and clears once the removal is over.
  void finish_company_access_removal(const std::optional<std::string>& failure);
  // Account management in the browser: the request in flight, its message for the Account
  // page, the workers' answers, and when the saved proofs were last compared.
  account_browser_effects::State account_browser;
  ResultChannel<account_browser_effects::Completion> account_browser_completions =
      ResultChannel<account_browser_effects::Completion>::make();
  std::optional<Instant> account_browser_checked_at;
  // Checks the request and starts its worker (`destination` a management page; `workspace` the
  // company it is for); a refusal is told in the message.
  void start_account_browser(std::uint8_t destination, const std::optional<std::string>& workspace);
  // Whether a request's context still fits the account, the company shown and the saved proofs.
  bool account_browser_context_is_current(const account_browser_effects::Context& context) const;
  // The role the account's profile gives the selected company, if it lists it.
  std::optional<std::string> selected_workspace_role() const;
  bool apply_account_browser();
  bool apply_account_browser_opened(const account_effects::BrowserOpenUpdate& update);
  bool apply_browser_opened(const account_effects::BrowserOpenUpdate& update);
  // The host settings (the Computer Name the registration uses) and where they live.
  qz_stream::settings::Conf host_settings;
  std::filesystem::path host_settings_path;
  // The viewer settings ("config") as the Settings page last saved or read them, where it keeps
  // the automatic host keys ("auto-host", "auto-personal-host", "automatic-team-host-disabled"):
  // every pass works the mode out from them anew.
  const qz_stream::settings::Conf& automatic_host_settings() const;
  std::optional<auto_host::Armed> auto_host;
  Effects effects;

  // --- sign-in access setup ---
  std::uint8_t session_status = 0;
  std::uint8_t session_preference = 0;
  std::optional<std::string> session_setup_unavailable;
  Instant session_setup_checked_at{};
  std::optional<Instant> session_status_checked_at;
  std::optional<qz_stream::team_host::ManagedHostChild> session_setup_child;
  bool session_setup_disabling = false;
  bool session_setup_updating = false;
  bool session_setup_offered = false;
  bool session_setup_retry_requested = false;
  bool service_update_requested = false;
  std::string session_setup_status;
  bool consented_this_run = false;
  // A test without a display counts as having its window shown.
  bool assume_window = false;

  // --- viewers started from here, and the saved connections they use ---
  std::vector<viewer_launch::ViewerChild> viewer_children;
  std::optional<qz_stream::connections::File> connections_file;
  std::function<std::optional<std::filesystem::path>()> viewer_program = viewer_launch::viewer_program;
  std::function<viewer_launch::LiveHost()> live_host = viewer_launch::running_host;
  // The hosted directory is configured and no viewer credential is saved.
  std::function<bool()> hosted_signed_out;
  address_probe::Resolver resolve = address_probe::resolve_with_system;
  computers_view::State computers;
  // The personal rows of the Computers page: the saved connections with the directory's hosts.
  std::vector<qz_stream::launcher::Row> personal_rows() const;
  // The add-address form's texts (kept while the form is closed and opened again).
  std::string add_host_text;
  std::string add_port_text;
  // Starts a viewer for a row of the computer list, or says in the notice why not.
  void launch(const std::string& name, const std::optional<qz_stream::launcher::Dial>& dial);
  // Learns the certificate of a typed address on a thread of its own (the answer comes back on
  // the launcher channel).
  // `direct_card`: typed on the direct connection card, whose own line takes the outcome.
  void probe(const std::string& text, bool direct_card = false);
  // The list's own word in the notice: `list_says` always, `list_answers` only over an empty
  // notice or the list's last word.
  void list_says(std::string text);
  void list_answers(std::string text);
  // The account or the directory changed: the probes still running answer for nobody.
  void forget_probes();

  // --- certificates ---
  std::optional<viewer_launch::Unapproved> unapproved;
  // The viewer settings file (no-trust-prompt).
  std::filesystem::path client_settings_path;

  // --- start-up flags ---
  // Start-up's steps on the application object, as `main` runs them once the instance lock is
  // held and the profile override checked: the profile's places, the fresh-profile test, the
  // consent receipt, the support page on `support`, whether the window starts hidden, then
  // begin_run.
  void start_up(bool background, bool profile_override, std::shared_ptr<support_view::Services> support);
  // What a run begins with once the profile's places are set (`client_settings_path`,
  // `host_settings_path`): the host settings read, the sign-in access setup's availability and
  // the saved sign-in access choice; with the consent complete, begin_background_work.
  void begin_run();
  // The work that talks to the directory, the account and the company, which waits for the
  // consent: the saved account read, the directory streams, its profile, the company workspaces
  // (when a company registration or an account is saved) and the company host registration
  // check; at start-up (`at_start`) the automatic host start is armed for the account read.
  // Once a run: at start-up, or at the first pass after the consent was given.
  void begin_background_work(bool at_start);
  bool background_work_started = false;
  // Start-up's company workspace refresh: when a company registration or an account is saved
  // (a company-only computer shows its first workspace); after the first reading of the account
  // when the credential store was busy at start-up.
  void refresh_company_at_start();
  bool company_refresh_waits_for_account = false;
  // Started with --background and not shown since (show_window ends it).
  bool start_hidden = false;
  bool hidden_to_tray = false;
  bool host_token_present = false;
  Instant started_at = Clock::now();
  first_run::State first_run;
  // The Settings tab's files, drafts and errors, and its audio card's jobs.
  settings_view::SettingsState settings = settings_view::SettingsState::load();
  // The Security tab, and where it reads the running host's requests and viewers.
  security_view::State security;
  security_view::Channels security_channels;
  audio_view::State audio;

  // --- loop state ---
  // Every deadline, retry and poll of the background pass is measured on this clock.
  qz_base::Clock* clock = &qz_base::default_clock();
  std::optional<Instant> next_redraw_at;
  // Asks for the next frame at the latest `delay` from now (an earlier request stands).
  void redraw_within(std::chrono::milliseconds delay);
  // How soon a frame that drew a spinner is followed by the next one (about 30 a second).
  static constexpr std::chrono::milliseconds kAnimationFrame{33};
  // Frames still drawn after the last input without waiting for another event.
  static constexpr int kSettleFrames = 3;
  int settle_frames = 0;
  // Tells a program driving the window from outside when what its input caused is drawn.
  std::unique_ptr<FrameEcho> frame_echo;
  // The pointer's events, keys and text, handed to the toolkit in the order they came: one press
  // or release a frame, each key changed at most once a frame.
  qz_gpu::PointerQueue pointer{true};
  bool session_setup_after_frame = false;
  std::optional<Instant> session_setup_at;
  std::optional<Instant> wait_until;  // when the loop wakes next; none: at the next event
  bool exit_requested = false;
  std::uint32_t wake_event = 0;  // the SDL user event type of `Wake`
  // Pushes a `Wake` (any thread).
  std::function<void()> waker() const;
  // How the loop waits once the redraws asked for are drawn: not at all while a redraw is still
  // pending (`poll`), else for the next event until `until` (for good without it).
  struct LoopWait {
    bool poll = false;
    std::optional<Instant> until;
  };
  LoopWait loop_wait() const;

  // --- result channels, in the order they are made ---
  qz_base::Receiver<MenuAction> activation_rx;
  ResultChannel<viewer_launch::Update> launcher;
  ResultChannel<account_effects::SessionCleanup> session_cleanup;
  ResultChannel<account_effects::ProfileUpdate> profile;
  // Joined when the launcher goes, so no fetch outlives it.
  account_effects::ProfileFetches profile_fetches;
  ResultChannel<account_effects::TeamUpdate> team;
  ResultChannel<enrollment::TeamEnrollmentUpdate> team_enrollment;
  ResultChannel<enrollment::CompanyHostRegistrationUpdate> company_host_registration_updates;
  ResultChannel<enrollment::CompanyHostEnrollmentUpdate> company_host_enrollment;
  ResultChannel<host_effects::ManagedHostUpdate> managed_host;
  ResultChannel<host_effects::PersonalHostUpdate> personal_host;
  ResultChannel<MenuAction> menu;
  ResultChannel<account_effects::BrowserOpenUpdate> browser_open;
  // The periodic service probe's worker (joined when its answer is taken) and its answer.
  ResultChannel<std::uint8_t> service_probe = ResultChannel<std::uint8_t>::make();
  std::optional<qz_base::Thread> service_probe_thread;

  // --- the loop handler ---
  void resumed();
  void window_event(const SDL_Event& event);
  // Draws a frame when the window and its GPU and toolkit state exist; the action it chose.
  std::optional<Action> draw();
  void apply(const Action& action);
  bool apply_page_action(const Action& action);
  bool apply_host_action(const Action& action);
  bool apply_account_action(const Action& action);
  // The frame's content inside the root area (after the background), its requests in `out`.
  void draw_frame(FrameRequests& out);
  // The write-back after the UI pass and the frame's one action.
  std::optional<Action> finish_frame(FrameRequests requests);
  void process_background();
  // Follows the saved credential: answers whether the account changed (and resets what belonged
  // to the old one). A busy credential store changes nothing; the next call reads again.
  bool sync_profile_context();
  void finish_start_reading();
  // Fetches the signed-in account's profile (one fetch at a time).
  void refresh_profile();
  // The company refreshes on effect threads: the saved registration's workspaces (after the
  // account link when none is saved), and one workspace's hosts. Their results come back on
  // `team` and wake the loop.
  void refresh_team_workspaces();
  void refresh_team_hosts(const std::string& workspace);
  // Shows the personal space (an empty id) or a company workspace, and loads its hosts.
  void select_remote_scope(const std::string& workspace);
  // Throws away the company rows shown and whatever was still loading them.
  void clear_team_rows();
  // Removes the saved company viewer registration from this device, with everything that runs
  // under it; the outcome is told in `company_message`.
  void remove_company_access();
  // What a failed company refresh does to the company state, by its kind.
  void team_refresh_failed(const account_effects::TeamRefreshFailure& failure);
  void approve(const viewer_launch::Unapproved& target);
  // The drawn frame's instant: a prepared automatic setup is requested 350 ms after it.
  void frame_drawn_at(Instant at);
  // Starts the privileged setup program (one at a time); a refusal is told in the status.
  void request_linux_session_setup(bool enable, bool update);
  // What a stored registration check result means for the sign-in access setup.
  void registration_setup_decisions();
  // Re-arms the automatic host start after a company workspace list.
  void rearm_auto_host();
  bool host_activity() const;
  bool window_visible() const;
  bool window_present() const { return window != nullptr || assume_window; }
  bool registration_confirmed() const;
  // The Team viewer enrollment by e-mail confirmation: start (after its checks), cancel, and
  // abandon (the account changed or the launcher quits; later updates of the attempt are dropped).
  // Asks the directory again about the saved company host registration (not while a company host
  // enrollment runs); removes a rejected one (only while nothing hosts or enrols).
  void refresh_company_host_registration();
  void reset_company_host_registration();
  // The company host registration: start (after its checks and the support host hand-off),
  // cancel, abandon, and the resumption once the hand-off released the computer.
  void start_company_host_enrollment(const std::string& reviewed_authority, const std::string& computer_name,
                                     std::optional<enrollment::SignedInRegistration> signed_in,
                                     std::optional<enrollment::KeyRegistration> key);
  void cancel_company_host_enrollment();
  void abandon_company_host_enrollment();
  bool resume_company_host_enrollment();
  bool apply_company_host_enrollment(enrollment::CompanyHostEnrollmentUpdate&& update);
  void start_team_enrollment(const std::string& reviewed_authority, const std::string& email,
                             const std::string& device_name);
  void cancel_team_enrollment();
  void abandon_team_enrollment();
  // The Personal Host: start, stop, and registration for the signed-in account (each on a worker
  // that answers on `personal_host`).
  void start_personal_host();
  void stop_personal_host();
  void register_personal_host();
  // The viewers started under the account, and after a personal sign-out the host serving the
  // hosted directory, stopped on a worker that reports a SessionCleanup.
  void cleanup_sessions(bool personal_sign_out);
  bool apply_session_cleanup(const account_effects::SessionCleanup& cleanup);
  void start_managed_host();
  void stop_managed_host();
  // Saves "disabled" as the sign-in access choice while the service is not set up or is off.
  void turn_off_session_preference();
  void quit();
  // Show, focus and redraw the window (when it exists); clears hidden_to_tray.
  void show_window(bool focus = true);
  bool tray_usable() const;

  // The Settings page's company computer card, from what the application holds now (tests read
  // what it drew from `trace`).
  std::optional<Action> draw_company_card(enrollment::CardTrace* trace = nullptr);

  // Tests and benchmarks watch frames through this (after each presented frame).
  std::function<void(App&)> on_frame;
  // A page drawn in place of the launcher's own (the kit gallery of the tests).
  std::function<void()> page;
  // Registers the fonts for the display language again and uploads the new atlas.
  void reinstall_fonts();

 private:
  std::optional<Action> draw_page();
  std::optional<bool> draw_sidebar();
  void draw_edit_dialog(FrameRequests& out);
  void draw_approval_banner(std::size_t count);
  void draw_certificate_dialog(FrameRequests& out);
  void draw_tab_page(FrameRequests& out);
  void draw_support_page(FrameRequests& out);
  // The Account tab while the first company workspace list is awaited on the hosted directory.
  bool checking_spaces();
  void draw_checking_spaces(FrameRequests& out);
  // Binds the saved connections, the viewer children and the certificate approval.
  void install_remote();
  void draw_computers(FrameRequests& out);
  void draw_account_tab(FrameRequests& out);
  // What the sidebar's account card reads, from the account state.
  remote_view::SidebarAccount sidebar_account();
  void sign_out();
  void choose_setup(bool register_computer);
  bool apply_profile(const account_effects::ProfileUpdate& update);
  bool apply_team(account_effects::TeamUpdate&& update);
  bool apply_workspaces(account_effects::TeamUpdate::Workspaces& update);
  void team_failed(const account_effects::TeamRefreshFailure& failure);
  void drop_team_selection();
  bool run_refresh_timers();
  // The background pass's steps, in their order.
  bool serve_window_requests(bool consented, bool& changed);
  bool apply_account_results();
  bool follow_saved_credential();
  bool apply_host_results();
  void schedule_next_pass(bool changed);
  bool apply_reaped_viewers(const viewer_launch::ReapedViewers& reaped);
  bool apply_registration_check(const enrollment::CompanyHostRegistrationUpdate& update);
  bool apply_team_enrollment(const enrollment::TeamEnrollmentUpdate& update);
  bool supervise_session_setup();
  bool setup_program_result();
  bool poll_service_status(Instant now);
  bool apply_service_status(std::uint8_t status);
  std::optional<std::string> setup_unavailable_reason();
  bool run_auto_host();
  bool auto_register_company(bool& changed);
  bool apply_launcher(viewer_launch::Update&& update);
  bool signed_in_as(const account_effects::AccountKey& account) const;
  bool watch_personal_host();
  bool apply_personal_host(host_effects::PersonalHostUpdate&& update);
  bool apply_managed_host(host_effects::ManagedHostUpdate&& update);
  bool watch_managed_host();
  // The host that another program runs: appears (Idle, or OtherHost with another process) or,
  // unless `only_arrival`, goes (OtherHost with none live).
  bool note_external_host(std::optional<std::uint32_t> live, bool only_arrival);
  float ppp() const;
  void present();
  void handle_resize(std::uint32_t w, std::uint32_t h);
  void setup_gui();
};

// Runs the event loop with `app` until it quits; throws the loop's errors.
void run_event_loop(App& app);

// The entry point: exit status 0, or 1 after "Error: {chain}".
int main(int argc, char** argv);

// Whether the profile holds none of the ten files a used profile has (queried without following
// links; any failure other than "not found" counts as used).
bool profile_is_fresh(const std::optional<std::filesystem::path>& profile_dir,
                      const std::filesystem::path& client_settings, const std::filesystem::path& host_settings);

// The directory a fresh viewer settings file names: the hosted service.
inline constexpr const char* kDefaultDirectory = "wss://directory.quenzel.net/v1/registry";

// A fresh viewer settings file names the default directory: true when it was created; an
// existing one is only read (its read error is thrown), and so is any other failure to look.
bool initialize_fresh_client_directory(const std::filesystem::path& client_settings);

// "Quenzel — Test profile" when QUENZEL_PROFILE_DIR is set (any value), else "Quenzel".
std::string window_title(bool profile_override_set);

}  // namespace qz_launcher
