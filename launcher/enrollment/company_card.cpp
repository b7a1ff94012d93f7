/*
 * Draws one frame of the company computer card and reports what the user asked for. A short-lived
 * Card reads the inputs, goes through the saved registration, the host controls and the name area
 * in that order, and lets each control that fires set the one pending action. The name area shows
 * either the registration form or the progress of a running attempt, depending on the attempt's
 * phase. Nothing is carried out here: the caller gets the action and must act on it. Typed values
 * and the chosen company live in the enrollment state, so they last from frame to frame, while the
 * optional trace only records what was drawn.
 */
#include "launcher/enrollment/company_card.hpp"

#include <algorithm>
#include <limits>

#include "base/secret.hpp"
#include "launcher/settings/company_name.hpp"
#include "launcher/settings/page.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"
#include "launcher/support/reference_card.hpp"

namespace qz_launcher::enrollment {

namespace {

using settings_view::tr;
using Reg = CompanyHostRegistration;
using qz_stream::team_host::RegistrationVerdict;

constexpr ImU32 kHeading = theme::rgb(0x171717);
constexpr ImU32 kGrey = theme::rgb(0x72726F);
constexpr ImU32 kRefusal = theme::rgb(0xAD2D45);
constexpr ImU32 kPositive = theme::rgb(0x02693E);
constexpr ImU32 kNotice = theme::rgb(0x85580D);
constexpr ImU32 kFingerprint = theme::rgb(0x555553);
constexpr ImU32 kLink = theme::rgb(0x3859F9);

// One frame of the card: the inputs, the chosen action and what was drawn.
class Card {
 public:
  // Keeps references to the caller's objects, so they must outlive the card, which here lasts for
  // a single call.
  Card(CompanyHostEnrollmentState& e, settings_view::SettingsState& s, const CompanyCardInputs& in, CardTrace* t)
      : e_(e), settings_(s), in_(in), trace_(t) {}

  std::optional<Action> draw();

 private:
  // A translated text wrapped to the body, recorded for the trace.
  void say(std::string_view english, float size, ImU32 colour, fonts::Family family = fonts::Family::Proportional) {
    shown(tr(english), size, colour, family);
  }
  // Takes text that is already final, such as a fingerprint, a code or a formatted line; say()
  // translates first and then comes here. Text drawn without this call is missing from the trace's
  // list unless the caller adds it.
  void shown(const std::string& text, float size, ImU32 colour, fonts::Family family = fonts::Family::Proportional) {
    if (trace_) trace_->texts.push_back(text);
    wrapped_text(text, size, colour, family);
  }
  void notice(std::string_view english) { say(english, 11.5f, kNotice); }
  // A button greyed unless `enabled`; true when it was used.
  bool button(std::string_view english, bool enabled, bool primary = false) {
    ui_icons::ActionButton b(tr(english));
    b.primary = primary;
    if (primary) b.radius = 10.0f;
    // BeginDisabled and EndDisabled must stay paired, so both depend on the same unchanged flag.
    if (!enabled) ImGui::BeginDisabled();
    const auto r = b.ui();
    if (!enabled) ImGui::EndDisabled();
    record(english, r.min, r.max, enabled);
    // Only an enabled button can report a click, so callers may act on the result without testing
    // their condition again.
    return r.clicked && enabled;
  }
  bool refresh() {
    // The pushed ID keeps the refresh control apart from other widgets, and the pop must follow
    // before anything else is drawn.
    ImGui::PushID("registration-refresh");
    const auto r = ui_icons::refresh_button(tr("Check registration again"));
    ImGui::PopID();
    record("Check registration again", r.min, r.max, true);
    return r.clicked;
  }
  void record(std::string_view english, ImVec2 min, ImVec2 max, bool enabled, bool ticked = false) {
    // The English label is the key, so a second control with the same label in one frame replaces
    // the first. The two sign-in checkboxes share a label but are drawn for different
    // registrations, never together.
    if (trace_) trace_->controls[std::string(english)] = {min, max, enabled, ticked};
  }
  // A collapsible section, closed until opened; true while open.
  bool section(std::string_view english, const char* id) {
    // ImGui builds the widget's ID only from the part starting at "###". The section therefore
    // stays open when the translated label changes.
    const std::string label = tr(english) + "###" + id;
    fonts::note_text(tr(english));
    // The corner is taken before the header moves the cursor. The recorded area is the header
    // alone, since the section's content is drawn only after this returns.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool open = ImGui::CollapsingHeader(label.c_str());
    record(english, at, ImGui::GetItemRectMax(), true);
    if (trace_) trace_->texts.push_back(tr(english));
    return open;
  }
  // A later call replaces an earlier one, so drawing order decides which action wins if several
  // controls fire in a frame.
  void choose(Action::Kind kind) { action_ = Action(kind); }

  void saved_registration();
  void accepted();
  void sign_in_section();
  void sign_in_warning();
  void host_controls();
  void computer_name_area();
  void form(const std::variant<std::string, settings_view::RegistrationRefused>& name);
  void progress();
  void start(const std::string& authority, const std::string& name,
             std::optional<std::pair<std::string, std::string>> signed_in,
             std::optional<std::pair<std::string, std::string>> key);

  CompanyHostEnrollmentState& e_;
  settings_view::SettingsState& settings_;
  const CompanyCardInputs& in_;
  CardTrace* trace_;
  std::optional<Action> action_;
};

// A registration that was not looked at yet is shown as one being checked, so the rest of the card
// has one case fewer to tell apart.
Reg shown_registration(Reg r) { return r == Reg::None ? Reg::Checking : r; }

std::optional<Action> Card::draw() {
  ImGui::PushID("company-host-card");
  support_view::support_reference_card("Company computer registration", support_view::kBlueAccent, {}, [&] {
    // Tighter vertical spacing holds for the whole body; the pop at the end of this lambda must
    // balance it on every path, so do not return early from here.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 5));
    say("COMPANY COMPUTER REGISTRATION", 13, kHeading, fonts::Family::Semibold);
    say("Register this computer as a company asset. Signed-in company members can register without another "
        "administrator approval. Access is assigned separately. To change its company, an administrator must "
        "unregister it, then you must register it with the new company and assign access again. A computer in your "
        "personal space is not moved or converted.",
        12.5f, kGrey);
    const Reg reg = shown_registration(in_.registration);
    saved_registration();
    // An accepted registration has its own sign-in section, so this warning covers the other cases
    // in which the service is still enabled.
    if (reg != Reg::Accepted && in_.service_state == 1) sign_in_warning();
    if (reg != Reg::NotRegistered) say("Company computers use the name saved during registration.", 12, kGrey);
    host_controls();
    // The line appears while the host is starting, running or stopping (1, 2, 5), and when it is
    // off (0) only for an accepted registration. It stays away for a host that is not this
    // launcher's own (3, 4).
    if (in_.host_state != 3 && in_.host_state != 4 && (in_.host_state != 0 || reg == Reg::Accepted)) {
      say("Quitting Quenzel requests a safe stop for this Host. Start it here again after reopening.", 11.5f, kGrey);
    }
    computer_name_area();
    if (e_.message) notice(*e_.message);
    if (in_.setup_message) notice(*in_.setup_message);
    // With another host running, the host message is held back; host_controls has already
    // explained that state.
    if (in_.host_message && in_.host_state != 3) notice(*in_.host_message);
    ImGui::PopStyleVar();
  });
  ImGui::PopID();
  return std::move(action_);
}

void Card::saved_registration() {
  switch (shown_registration(in_.registration)) {
    // shown_registration never yields None, so this label only completes the switch.
    case Reg::None:
    case Reg::Checking: say("Checking the saved company Host registration…", 12, kGrey); break;
    case Reg::NotRegistered: break;
    case Reg::Accepted: accepted(); break;
    case Reg::Unknown:
      say("The company Host registration could not be verified. The saved registration is unchanged. Check your "
          "connection or contact your administrator, then try again.",
          12, kRefusal);
      if (refresh()) choose(Action::Kind::RefreshCompanyHostRegistration);
      break;
    case Reg::Rejected:
      say(in_.rejected_verdict == RegistrationVerdict::Revoked
              ? "Company registration was revoked. Re-register this computer to request new company access."
              : "The server no longer accepts this computer's saved Host credential. Re-register to request new "
                "company access.",
          12, kRefusal);
      say("Re-register clears only the rejected Host registration. Computer identity, settings and employee access "
          "are preserved.",
          12, kGrey);
      if (in_.host_state != 0) say("Stop the Host using the controls below before re-registering.", 12, kGrey);
      // Resetting is possible only with the host off. While it is starting, running or stopping
      // the button stays visible but greyed, and the line above tells the user to stop it first.
      if (button("Re-register", in_.host_state == 0)) choose(Action::Kind::ResetCompanyHostRegistration);
      if (refresh()) choose(Action::Kind::RefreshCompanyHostRegistration);
      break;
  }
}

void Card::accepted() {
  say("Registered with company", 14, kPositive, fonts::Family::Semibold);
  ImGui::SameLine();
  if (refresh()) choose(Action::Kind::RefreshCompanyHostRegistration);
  say("Registration is complete. Assign members or member groups in company computers. Registration alone does not "
      "start the Host or confirm that it is online.",
      12, kGrey);
  field_label(tr("PUBLIC HOST FINGERPRINT"));
  shown(in_.accepted_fingerprint, 11, kFingerprint, fonts::Family::Monospace);
  sign_in_section();
  // A manual start is offered only where the session service will not host instead: it is not set
  // up, or it is disabled and the user has turned the preference off too. With service state 2 and
  // preference 1 the box below stays ticked and no start button is drawn; with preference 2 it is.
  const bool may_start = in_.host_state == 0 &&
                         (in_.service_state == 0 || (in_.service_state == 2 && in_.preference == 2));
  // The button is drawn only when may_start holds, because the second operand is not evaluated
  // otherwise.
  if (may_start && button("Start company host", true, true)) choose(Action::Kind::StartManagedHost);
}

void Card::sign_in_section() {
  say("REMOTE ACCESS AT SIGN-IN", 13, kHeading, fonts::Family::Semibold);
  say("For this registered company computer, keep hosting through Linux logout and the GDM X11 sign-in screen. "
      "Administrator approval is required once.",
      12, kGrey);
  const std::uint8_t s = in_.service_state;
  // The box shows what the user wants, not just what runs. State 0 with preference 0 is ticked, so
  // remote access counts as wanted until it is turned off; state 2 with preference 2 is not.
  // States 3 and 4 are unticked and cannot be changed.
  const bool ticked = s == 1 || ((s == 0 || s == 2) && in_.preference != 2);
  const bool usable = s <= 2 && !in_.setup_running;
  // ImGui flips this copy on a click. The next frame starts again from the inputs, so the tick
  // only stays changed once the application has changed its state.
  bool box = ticked;
  const std::string label = tr("Enable remote access at sign-in");
  fonts::note_text(label);
  if (!usable) ImGui::BeginDisabled();
  const bool changed = ImGui::Checkbox(label.c_str(), &box);
  if (!usable) ImGui::EndDisabled();
  record("Enable remote access at sign-in", ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), usable, ticked);
  if (changed && usable) {
    if (box) {
      choose(Action::Kind::EnableLinuxSessionService);
    } else {
      // An enabled service has to be disabled itself. In states 0 and 2 there is none running to
      // disable, so only the wish for it is withdrawn.
      choose(s == 1 ? Action::Kind::DisableLinuxSessionService : Action::Kind::TurnOffLinuxSessionPreference);
    }
  }
  switch (s) {
    case 1:
      say("Linux system service is enabled. Online availability is not confirmed.", 11.5f, kGrey);
      // The update is greyed while a setup is running, so a second one cannot be requested from
      // here.
      if (button("Update protected sign-in service from this installation", !in_.setup_running)) {
        choose(Action::Kind::UpdateLinuxSessionService);
      }
      break;
    case 2: say("Linux sign-in access is disabled. You can enable it again here.", 11.5f, kGrey); break;
    case 3: say("Another enrolled user owns the Linux session service. No setup was requested.", 11.5f, kGrey); break;
    case 4: say("Linux session service status is uncertain. No competing Host will start.", 11.5f, kGrey); break;
    // Reached for a service that is not set up. The order matters: a setup under way hides the
    // retry, and a setup tried in this run offers a retry in place of the plain reminder that
    // approval is needed.
    default:
      if (in_.setup_running) {
        say("Waiting for Linux administrator approval and service setup…", 11.5f, kGrey);
      } else if (in_.setup_attempted) {
        if (button("Try again", true)) choose(Action::Kind::RetryLinuxSessionSetup);
      } else if (in_.selected_not_active) {
        say("Remote access is selected but not active yet. Linux administrator approval is required.", 11.5f, kGrey);
      }
      break;
  }
}

// The service is on although the registration is not verified: it can be turned off here, never on.
void Card::sign_in_warning() {
  say("Linux remote access at sign-in is still enabled for this user, even though company registration is not "
      "currently verified.",
      11.5f, kNotice);
  // Starts ticked in each frame, so the only change a click can make is to untick it.
  bool box = true;
  const std::string label = tr("Enable remote access at sign-in");
  fonts::note_text(label);
  if (in_.setup_running) ImGui::BeginDisabled();
  const bool changed = ImGui::Checkbox(label.c_str(), &box);
  if (in_.setup_running) ImGui::EndDisabled();
  record("Enable remote access at sign-in", ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), !in_.setup_running,
         true);
  if (changed && !box && !in_.setup_running) choose(Action::Kind::DisableLinuxSessionService);
}

void Card::host_controls() {
  switch (in_.host_state) {
    // Drawn disabled as a status label, so its result is always false and can be ignored. The
    // stopping state does the same.
    case 1: button("Starting host…", false); break;
    case 2:
      say("The company Host process is running on this computer. Online availability has not been confirmed.", 11.5f,
          kPositive);
      if (button("Stop company host", true)) choose(Action::Kind::StopManagedHost);
      break;
    case 3:
      say("Host already running", 13, kPositive, fonts::Family::Semibold);
      say("Started by another Quenzel window or outside Quenzel.", 11.5f, kGrey);
      break;
    case 4:
      say("Managed by Linux system service", 13, kPositive, fonts::Family::Semibold);
      say("Online availability is not confirmed. Use the remote access at sign-in setting above to disable it.", 11.5f,
          kGrey);
      break;
    case 5: button("Stopping host…", false); break;
    default: break;
  }
}

const qz_stream::settings::SettingField& computer_name_field() {
  const auto& fields = qz_stream::settings::host_fields();
  const auto it = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.key == "name"; });
  return it != fields.end() ? *it : fields.front();  // the host catalogue always defines `name`
}

void Card::computer_name_area() {
  const Reg reg = shown_registration(in_.registration);
  // A running attempt takes precedence over the registration state. It shows the name saved when
  // it began, so later edits to the setting do not alter what is displayed.
  if (e_.phase() != AttemptPhase::Idle) {
    shown(i18n::format_text("Computer: {name}", {{"name", e_.registering_name}}), 12, kGrey);
    progress();
  } else if (reg == Reg::NotRegistered) {
    // The row is drawn before the name is read for the form, so the form works from the settings
    // as the row leaves them.
    settings_view::setting_row(settings_, computer_name_field(), {settings_view::SettingsTarget::Host},
                               "Also used when registering this computer with a company.");
    form(settings_view::company_host_registration_name(settings_, e_.default_computer_name));
  }
}

// The two optional pairs tell the ways to register apart: a signed-in company, a company ID with
// its key, or neither for manual approval. It sets action_ directly because choose() carries only
// a kind. The form's callers pass at most one pair.
void Card::start(const std::string& authority, const std::string& name,
                 std::optional<std::pair<std::string, std::string>> signed_in,
                 std::optional<std::pair<std::string, std::string>> key) {
  Action a(Action::Kind::StartCompanyHostEnrollment);
  a.url = authority;
  a.name = name;
  a.signed_in = std::move(signed_in);
  a.key_registration = std::move(key);
  action_ = std::move(a);
}

void Card::form(const std::variant<std::string, settings_view::RegistrationRefused>& name_result) {
  const auto* address = std::get_if<std::string>(&in_.authority);
  // Without an enrollment address there is nothing to register with, so the reason replaces the
  // whole form, including the advanced and administrator sections.
  if (address == nullptr) {
    notice(std::get<Refusal>(in_.authority).text);
    return;
  }
  const std::string* name = std::get_if<std::string>(&name_result);
  // All three registration buttons require this, which is what makes dereferencing name after a
  // click valid.
  const bool ready = name != nullptr && in_.hosting_allows_registration;
  std::vector<std::string> listed;
  for (const auto& w : in_.offered) listed.push_back(w.id);
  // The saved choice is checked against the current list before it is looked up, as the
  // memberships may have changed since the last frame.
  settings_view::reconcile_company_workspace(e_.selected_workspace, listed);
  // Companies already loaded stay usable during a refresh. The loading text shows only when there
  // is nothing to offer yet, and an empty list is reported as final only when no refresh is
  // running.
  if (in_.memberships_loaded && !in_.offered.empty()) {
    field_label(tr("COMPANY"));
    // Points into in_.offered, which does not change during the frame. It stays null when no
    // offered company has the chosen ID, and that keeps the register button greyed.
    const account_effects::TeamWorkspace* selected = nullptr;
    for (const auto& w : in_.offered) {
      if (e_.selected_workspace == w.id) selected = &w;
    }
    if (in_.offered.size() == 1) {
      shown(in_.offered.front().name, 12.5f, kHeading);
    } else {
      std::vector<settings_view::SelectOption> options;
      for (const auto& w : in_.offered) options.push_back({w.id, w.name});
      const ImVec2 at = ImGui::GetCursorScreenPos();
      // The width follows the space available but stays between 1 and 320: 500 gives 320, 200
      // gives 200, and 0 gives 1.
      const float width = std::min(320.0f, std::max(1.0f, ImGui::GetContentRegionAvail().x));
      const std::string closed = selected ? selected->name : tr("Select a company");
      const auto picked = settings_view::select("company-host-team", at, ImVec2(at.x + width, at.y + 38),
                                                e_.selected_workspace.value_or(""), options, closed);
      record("company-host-team", at, ImVec2(at.x + width, at.y + 38), true);
      if (trace_) trace_->texts.push_back(closed);
      // The picker is placed by explicit corners, so the cursor is moved by hand: 38 for its
      // height and 5 for the gap. The empty item after it makes ImGui count the moved position in
      // the layout.
      ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 43));
      ImGui::Dummy(ImVec2(0, 0));
      if (picked) {
        e_.selected_workspace = *picked;
        for (const auto& w : in_.offered) {
          // Updates the pointer at once, so the button below already works with the new company in
          // this frame rather than the old one.
          if (w.id == *picked) selected = &w;
        }
      }
    }
    if (button("Register with company", selected != nullptr && ready)) {
      std::string authority;
      try {
        // Read only on a click. A missing function, an unregistered viewer and a failed read all
        // lead to an empty authority, and the action is still sent.
        authority = in_.employee_authority ? in_.employee_authority().value_or("") : "";
      } catch (const std::exception&) {
        // Unreadable: the start refuses it with its own message.
      }
      start(authority, *name, std::pair{selected->id, selected->name}, std::nullopt);
    }
    say("Your verified company sign-in registers this computer immediately. No additional approval is required.", 12,
        kGrey);
  } else if (in_.memberships_loading) {
    say("Loading your active company memberships…", 12, kGrey);
  } else if (in_.memberships_loaded) {
    say("No active company membership is available for computer registration.", 12, kGrey);
  } else {
    say("Log in to Quenzel and select a company to register this computer, or use advanced registration below.", 12,
        kGrey);
  }
  if (section("Advanced registration: company ID and key", "company-key")) {
    say("Use a company ID and administrator-provided registration key when this computer cannot use a company login.",
        12, kGrey);
    field_label(tr("COMPANY ID"));
    const ImVec2 id_at = ImGui::GetCursorScreenPos();
    large_text_input("##company-id", e_.company_id_input, "Company ID");
    record("company-id", id_at, ImVec2(id_at.x + ImGui::GetContentRegionAvail().x, id_at.y + 38), true);
    field_label(tr("REGISTRATION KEY"));
    const ImVec2 key_at = ImGui::GetCursorScreenPos();
    // The key is masked; the toolkit's buffer is as long as the key may be.
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    // Room for 64 characters and the terminating zero, which zero-filling provides even when the
    // copied key is full length.
    char buffer[65] = {};
    const std::size_t n = std::min<std::size_t>(e_.registration_key_input.size(), 64);
    std::copy_n(e_.registration_key_input.data(), n, buffer);
    const std::string hint = tr("64-character registration key");
    // True only in a frame in which the text was edited; otherwise the stored key is left alone.
    if (ImGui::InputTextWithHint("##registration-key", hint.c_str(), buffer, sizeof buffer,
                                 ImGuiInputTextFlags_Password)) {
      // The old key is wiped before the new text goes in, since assigning a shorter string could
      // leave old characters behind in the same storage.
      qz_base::wipe(e_.registration_key_input);
      e_.registration_key_input.assign(buffer);
    }
    std::fill(std::begin(buffer), std::end(buffer), '\0');
    record("registration-key", key_at, ImGui::GetItemRectMax(), true);
    // Both inputs are tested exactly as typed, without trimming, so a trailing space in the
    // company ID keeps the button greyed.
    const bool valid = company_id_valid(e_.company_id_input) && registration_key_valid(e_.registration_key_input);
    if (button("Register with key", valid && ready)) {
      // The key is moved out before clear_key runs, so the action receives it and the input does
      // not keep it for the next frame.
      std::string key = std::move(e_.registration_key_input);
      e_.clear_key();
      // Only this way maps the address first, as key registrations for the hosted site go to a
      // different service. Manual approval uses the enrollment address as it is.
      start(key_registration_authority(*address), *name, std::nullopt, std::pair{e_.company_id_input, std::move(key)});
    }
  }
  // At most one of the two reasons is shown, and a refused name comes first because the user can
  // correct it in the row above.
  if (const auto* refused = std::get_if<settings_view::RegistrationRefused>(&name_result)) {
    notice(refused->message);
  } else if (!in_.hosting_allows_registration) {
    // Shown in English in every language: it has no catalogue row of its own.
    shown("Hosting is active or its owner could not be verified. Finish the current session and check Host status "
          "before registering.",
          11.5f, kNotice);
  }
  if (section("Administrator setup", "company-admin")) {
    say("Use the manual approval page when employee sign-in is not available on this computer.", 12, kGrey);
    // Neither pair is given, which marks the manual way.
    if (button("Open manual approval", ready)) start(*address, *name, std::nullopt, std::nullopt);
  }
}

// A negative clock reading becomes the latest possible time, so no expiry can appear to lie in the
// future when the time is not known.
std::int64_t now_or_max(std::int64_t now_ms) {
  return now_ms < 0 ? std::numeric_limits<std::int64_t>::max() : now_ms;
}

void Card::progress() {
  switch (e_.phase()) {
    case AttemptPhase::Starting:
      say("Preparing secure company registration…", 12, kGrey);
      if (button("Cancel", true)) choose(Action::Kind::CancelCompanyHostEnrollment);
      break;
    case AttemptPhase::AwaitingApproval: {
      say("Finish registration on the approval page opened in your browser. The approval page creates a new company "
          "Host asset.",
          12, kGrey);
      // Falls back to empty instructions if the attempt holds none, so the lines below draw blank
      // values instead of reading a missing object.
      const CompanyHostInstructions shown_instructions = e_.attempt.instructions.value_or(CompanyHostInstructions{});
      shown(settings_view::company_request_expiry_label(shown_instructions.expires_at, now_or_max(in_.now_ms)), 12,
            kGrey);
      if (section("Approve on another device", "company-approve-elsewhere")) {
        shown(shown_instructions.code, 18, kHeading, fonts::Family::Monospace);
        // The button comes first in the condition so that it is drawn even when no copy function
        // is set; a click then does nothing.
        if (button("Copy code", true) && in_.copy) in_.copy(shown_instructions.code);
        shown(shown_instructions.verification_url, 11.5f, kLink);
        if (button("Copy address", true) && in_.copy) in_.copy(shown_instructions.verification_url);
      }
      say("Before approving, compare the public Host fingerprint shown in the browser with this value:", 12, kGrey);
      // Drawn outside the collapsible section, so the value to compare is visible even if the user
      // never opens it.
      shown(shown_instructions.host_fingerprint, 11, kHeading, fonts::Family::Monospace);
      if (button("Copy fingerprint", true) && in_.copy) in_.copy(shown_instructions.host_fingerprint);
      if (button("Cancel", true)) choose(Action::Kind::CancelCompanyHostEnrollment);
      break;
    }
    // Neither this phase nor the finishing one offers a button, so no second cancel can be chosen
    // from here.
    case AttemptPhase::Cancelling: say("Cancelling company Host registration…", 12, kGrey); break;
    case AttemptPhase::Finishing: say("Finishing company Host registration…", 12, kGrey); break;
    case AttemptPhase::Idle: break;
  }
}

}  // namespace

// Matches a whole recorded text, not a part of one, and expects it in the language that was drawn.
bool CardTrace::shows(std::string_view text) const {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

ImVec2 CardTrace::centre(const std::string& control) const {
  const auto it = controls.find(control);
  // A control that was not drawn gives a point outside the window area, so a click sent there
  // should hit nothing. One drawn from (10, 20) to (50, 60) gives (30, 40).
  if (it == controls.end()) return ImVec2(-100, -100);
  return ImVec2((it->second.min.x + it->second.max.x) / 2, (it->second.min.y + it->second.max.y) / 2);
}

bool company_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Explicit ranges keep the result independent of the locale and refuse bytes outside ASCII.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool registration_key_valid(std::string_view key) {
  // The length is tested first because all_of alone would accept an empty key. Uppercase digits
  // are refused, not converted.
  return key.size() == 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<Action> draw_company_host_card(CompanyHostEnrollmentState& enrollment,
                                             settings_view::SettingsState& settings, const CompanyCardInputs& in,
                                             CardTrace* trace) {
  // The card is a temporary, so nothing it holds survives the call except the returned action and
  // the changes made to the caller's state.
  return Card(enrollment, settings, in, trace).draw();
}

}  // namespace qz_launcher::enrollment
