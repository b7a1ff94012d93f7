#include "launcher/account/account_view.hpp"

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "launcher/account/account_browser.hpp"
#include "launcher/remote/page_controls.hpp"
#include "launcher/remote/remote_view.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/kit_context.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"
#include "launcher/support/account_cards.hpp"
#include "launcher/support/reference_card.hpp"
#include "signal/login.hpp"
#include "signal/native_signin.hpp"

namespace qz_launcher::account_view {

namespace {

void text(std::string_view source, fonts::Family family, float size, ImU32 colour) {
  wrapped_text(i18n::text(source), size, colour, family);
}

Action of(Action::Kind kind) {
  Action a;
  a.kind = kind;
  return a;
}

// Plain texts of the page: the secondary grey unless told otherwise. Keys are the catalogue's:
// some rows are keyed by their Korean text.
void line(std::string_view source, float size = 13, ImU32 colour = theme::kSecondary) {
  text(source, fonts::Family::Proportional, size, colour);
}

void space(float height) { ImGui::Dummy(ImVec2(0, height)); }

// The e-mail fields hold at most this many bytes: every address the check accepts can be typed.
constexpr std::size_t kEmailFieldBytes = 320;
constexpr std::size_t kCodeFieldBytes = 6;

// Keeps the typed text within its field's limit, never inside a multi-byte character.
void cut(std::string& input, std::size_t limit) {
  if (input.size() > limit) input = std::string(qz_base::utf8::truncate(input, limit));
}

bool sign_out_incomplete(const std::optional<std::string>& notice) {
  return notice && notice->size() >= 20 && notice->starts_with("Sign-out incomplete.");
}

// Only failures the user must act on show on the idle card; the rest belong to a running sign-in.
bool idle_notice_shown(std::string_view notice) {
  return notice.starts_with("Sign in failed:") || notice.starts_with("Team access remains saved") ||
         notice.starts_with("Company sign-in expired");
}

// Where a control other than a kit button was drawn, for the tests and window runs that aim at it.
void note_centre(const std::string& name) {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  kit::current().button_centres[name] = ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2);
}

ui_icons::Response email_field(const char* id, std::string& input, std::string_view hint, std::size_t limit) {
  const auto r = large_text_input(id, input, hint);
  kit::current().button_centres[id] = ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
  cut(input, limit);
  return r;
}

// The body when no sign-in runs: Google, the e-mail code, and guest access.
std::optional<Action> idle_body(account_effects::EmailLogin& login, const std::optional<std::string>& notice) {
  std::optional<Action> out;
  line("Sign in to the same Quenzel account by email or Google. Company membership and computer access are verified by "
       "the server.");
  space(18);
  if (google_login_button().clicked) out = of(Action::Kind::SignInWithGoogle);
  space(12);
  field_label("Email");
  const auto field = email_field("##login-email", login.input, "name@example.com", kEmailFieldBytes);
  const bool valid = email_input_valid(qz_base::utf8::trim(login.input));
  const bool enter = field.submitted || (ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)));
  space(8);
  const bool send = primary_button("Send verification code").clicked;
  if (valid && (send || enter)) out = of(Action::Kind::SignInWithEmail);
  space(14);
  line("Accept the original company invitation in your browser first. Then sign in as a guest with the invited email "
       "address.");
  ui_icons::ActionButton guest(i18n::text("게스트로 로그인"));
  if (guest.ui().clicked) out = of(Action::Kind::CompanySignInWithEmail);
  if (notice && idle_notice_shown(*notice)) {
    space(12);
    wrapped_text(*notice, 12, theme::kSecondary);
  }
  return out;
}

std::optional<Action> google_body(bool page_pending) {
  std::optional<Action> out;
  if (page_pending) {
    text("Complete Google sign-in", fonts::Family::Semibold, 17, theme::kText);
    space(10);
    line("Quenzel is waiting for the secure sign-in page to finish.", 12);
    space(18);
    if (primary_button("Open sign-in page again", 230).clicked) out = of(Action::Kind::OpenSignInPage);
  } else {
    busy_spinner(i18n::text("Preparing Google sign-in…"));
  }
  return out;
}

// The step's filled button, inert while its condition does not hold.
bool step_button(std::string_view label, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = primary_button(label).clicked;
  ImGui::EndDisabled();
  return clicked && enabled;
}

std::optional<Action> consent_links(const account_effects::EmailStep::Consent& consent) {
  std::optional<Action> out;
  const std::string dashboard = qz_signal::login::hosted_origins().dashboard;
  ui_icons::ActionButton terms(i18n::format_text("Terms of Service ({terms})", {{"terms", consent.terms}}));
  if (terms.ui().clicked) {
    out = of(Action::Kind::OpenUrl);
    out->url = dashboard + "/ko/terms";
  }
  ImGui::SameLine();
  ui_icons::ActionButton privacy(i18n::format_text("Privacy Policy ({privacy})", {{"privacy", consent.privacy}}));
  if (privacy.ui().clicked) {
    out = of(Action::Kind::OpenUrl);
    out->url = dashboard + "/ko/privacy";
  }
  return out;
}

// The form of the e-mail code sign-in's current step.
std::optional<Action> step_form(account_effects::EmailLogin& login) {
  using Step = account_effects::EmailStep;
  std::optional<Action> out;
  const auto submit = [&](bool clicked) {
    if (clicked) out = of(Action::Kind::SubmitEmailStep);
  };
  if (std::holds_alternative<Step::Preparing>(login.step.value)) {
    line("Preparing email sign-in…");
  } else if (std::holds_alternative<Step::Address>(login.step.value)) {
    line("Enter your email address");
    email_field("##step-email", login.input, "you@company.example", kEmailFieldBytes);
    submit(step_button("코드 보내기", email_input_valid(qz_base::utf8::trim(login.input))));
  } else if (std::holds_alternative<Step::Code>(login.step.value)) {
    line("Enter the six-digit code sent to your email");
    email_field("##step-code", login.input, "000000", kCodeFieldBytes);
    submit(step_button("코드 확인", qz_signal::login::native_email_code_valid(qz_base::utf8::trim(login.input))));
  } else if (const auto* consent = std::get_if<Step::Consent>(&login.step.value)) {
    line("Create your Quenzel account");
    if (auto link = consent_links(*consent)) out = link;
    const std::string agree = i18n::text("I agree to the Terms of Service and Privacy Policy.");
    fonts::note_text(agree);
    ImGui::Checkbox(agree.c_str(), &login.terms_accepted);
    note_centre(agree);
    submit(step_button("계정 만들고 로그인", login.terms_accepted));
  } else {
    line("Completing sign-in…");
    submit(step_button("다시 시도", true));
  }
  return out;
}

std::optional<Action> email_body(account_effects::EmailLogin& login) {
  if (login.guest) {
    line("게스트로 로그인", 13, theme::kText);
    line("Accept the original company invitation in your browser first. Then sign in as a guest with the invited "
         "email address.");
    space(8);
  }
  ImGui::BeginDisabled(login.busy);
  auto out = step_form(login);
  ImGui::EndDisabled();
  if (login.busy) {
    busy_spinner({});
    out.reset();
  }
  return out;
}

Action browser(account_browser::ManagementPage page) {
  Action a = of(Action::Kind::StartAccountBrowser);
  a.page = std::uint8_t(page);
  return a;
}

void centre_of(const std::string& name, const ui_icons::Response& r) {
  kit::current().button_centres[i18n::text(name)] = ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
}

// What the cards read of the page: the memberships are the account's Teams, a guest one where
// the directory lists that workspace as a guest's; the selected workspace counts as verified by
// the server when the directory's own list holds it.
// The memberships the page goes by: the fetched profile's while the hosted account is signed
// in, else the ones the launcher keeps.
const std::vector<qz_signal::login::AccountTeam>& teams_of(const AccountPageInputs& in) {
  return in.profile && in.hosted_account ? in.profile->teams : in.account_teams;
}

support_view::AccountCardInputs card_inputs(const AccountPageInputs& in) {
  support_view::AccountCardInputs card;
  card.signed_in = in.hosted_account;
  if (in.hosted_account && in.profile) card.profile_email = in.profile->email;
  card.verified_email = in.verified_account;
  card.guest_email = in.company_account;
  card.guest_access = in.company_credential && !in.hosted_account;
  const auto listed = [&](const std::string& id) -> const account_effects::TeamWorkspace* {
    for (const auto& w : in.workspaces) {
      if (w.id == id) return &w;
    }
    return nullptr;
  };
  for (const auto& team : teams_of(in)) {
    const auto* w = listed(team.id);
    card.memberships.push_back({team.id, team.role, w != nullptr && w->guest});
  }
  card.workspaces_listed = !in.workspaces.empty();
  if (in.selected_workspace) {
    const auto* w = listed(*in.selected_workspace);
    card.workspace_selected = w != nullptr;
    card.workspace_guest = w != nullptr && w->guest;
    card.server_verified = w != nullptr;
    for (const auto& m : card.memberships) {
      if (m.workspace_id == *in.selected_workspace) card.membership = m;
    }
  }
  card.directory_configured = in.directory.has_value();
  card.creation_offered = !management_links(in).empty() && !owns_a_team(in);
  return card;
}

// When the guest access to the selected workspace ends, as UTC text; none for a member, or a
// guest whose list gave no end.
std::optional<std::string> guest_expiry(const AccountPageInputs& in) {
  if (!in.selected_workspace) return std::nullopt;
  for (const auto& w : in.workspaces) {
    if (w.id == *in.selected_workspace && w.guest && w.access_expires_at) return format_expiry_utc(*w.access_expires_at);
  }
  return std::nullopt;
}

std::optional<Action> account_card(const AccountPageInputs& in) {
  std::optional<Action> out;
  support_view::support_reference_card(i18n::text("Quenzel 계정"), support_view::kBlueAccent, nullptr, [&] {
    const support_view::AccountCardInputs card = card_inputs(in);
    const auto headline = support_view::account_headline(card);
    text(headline.text, fonts::Family::Semibold, 17, theme::kText);
    if (headline.previously_verified) {
      line("이 기기에서 이전에 확인한 계정 · 새로고침하여 현재 정보를 확인하세요.", 12);
    }
    if (const auto guest = support_view::guest_email_line(card)) wrapped_text(*guest, 12, theme::kSecondary);
    line("하나의 Quenzel 계정으로 내 공간과 소속 회사를 선택합니다.", 12);
    if (card.signed_in && !card.guest_access) {
      space(8);
      line("회사에서 보낸 원래 초대를 브라우저에서 먼저 수락하세요. 이후 초대받은 이메일로 게스트 로그인하세요.", 12);
      ui_icons::ActionButton guest(i18n::text("게스트로 로그인"));
      if (guest.ui().clicked) out = of(Action::Kind::CompanySignInWithEmail);
    }
    space(8);
    field_label(i18n::text("내 공간 / 회사"));  // "My space / Company"
    if (auto pick = remote_view::remote_scope_switch(in.selected_workspace, in.workspaces)) out = std::move(pick);
    line("공간을 전환해도 현재 원격 연결은 계속됩니다.", 12);
    for (const std::string_view note : support_view::no_company_lines(card)) line(note, 12);
    for (const auto page : management_links(in)) {
      using P = account_browser::ManagementPage;
      const char* label = page == P::Account    ? "계정·프로필·초대"
                          : page == P::Security ? "Security"
                                                : "새 회사 만들기";
      const char* detail = page == P::Account    ? "계정 정보와 회사 초대 확인"
                           : page == P::Security ? "로그인과 계정 보안 관리"
                                                 : "회사 시작 안내 확인";
      const auto icon = page == P::Account    ? ui_icons::ActionIcon::Users
                        : page == P::Security ? ui_icons::ActionIcon::Key
                                              : ui_icons::ActionIcon::Link;
      if (remote_view::account_link_row(!in.management_pending, label, detail, icon).clicked) out = browser(page);
    }
  });
  return out;
}

// The "Company membership" card's body and the action of the row clicked in it.
std::optional<Action> company_row_action(const AccountPageInputs& in) {
  const support_view::AccountCardInputs card = card_inputs(in);
  const std::string label = remote_view::scope_label(in.selected_workspace, in.workspaces);
  const auto row = support_view::draw_company_membership(card, label, guest_expiry(in), in.management_pending);
  if (!row) return std::nullopt;
  using Row = support_view::CompanyRow;
  const std::string workspace = in.selected_workspace.value_or("");
  const std::string directory = in.directory.value_or("");
  switch (*row) {
    case Row::AssignedComputers: return of(Action::Kind::ShowComputers);
    case Row::ManageAccess:
      return company_management_action(directory, "resources?view=members", workspace, teams_of(in));
    case Row::ManageComputers:
      return company_management_action(directory, "resources?view=computers", workspace, teams_of(in));
    case Row::CompanyHome:
      if (!in.directory || account_browser::validate_directory(directory) ||
          !account_browser::valid_workspace(workspace)) {
        return std::nullopt;
      }
      Action a = browser(account_browser::ManagementPage::Company);
      a.name = workspace;
      return a;
  }
  return std::nullopt;
}

// The card of the selected scope, which ends the page (the company scope with its refresh button).
std::optional<Action> scope_card_of(const AccountPageInputs& in) {
  std::optional<Action> out;
  switch (scope_card(in)) {
    case ScopeCard::None: break;
    case ScopeCard::LocalConnections:
      support_view::support_reference_card(i18n::text("로컬 연결"), support_view::kBlueAccent, nullptr,
                                           [] { line("Local connections do not use a Quenzel account.", 12); });
      break;
    case ScopeCard::VerifyCompany:
      support_view::support_reference_card(i18n::text("회사 소속 확인"), support_view::kBlueAccent,
                                           nullptr, [&] {
                                             line("회사 소속과 접근 권한을 확인한 뒤 새로고침하세요.", 12);
                                             const auto r = ui_icons::refresh_button("회사 새로고침");
                                             centre_of("회사 새로고침", r);
                                             if (r.clicked) out = of(Action::Kind::RefreshAccount);
                                           });
      break;
    case ScopeCard::AccountSignIn:
      support_view::support_reference_card(i18n::text("계정 로그인"), support_view::kBlueAccent, nullptr, [&] {
        line("하나의 Quenzel 계정으로 로그인한 뒤 내 공간 또는 소속 회사를 선택하세요.", 12);
        if (primary_button("Log in").clicked) out = of(Action::Kind::ShowSignIn);
      });
      break;
    case ScopeCard::CompanyMembership: {
      support_view::support_reference_card(i18n::text("회사 소속"), support_view::kBlueAccent, nullptr, [&] {
        if (auto picked = company_row_action(in)) out = std::move(picked);
      });
      const auto r = ui_icons::refresh_button("계정·회사 새로고침");
      centre_of("계정·회사 새로고침", r);
      if (r.clicked) out = of(Action::Kind::RefreshAccount);
      break;
    }
  }
  return out;
}

Action choose(bool register_computer) {
  Action a;
  a.kind = Action::Kind::ChooseSetup;
  a.register_computer = register_computer;
  return a;
}

}  // namespace

bool email_input_valid(std::string_view text) {
  if (text.size() > 320 || qz_base::utf8::has_control(text)) return false;
  const auto at = text.find('@');
  return at != std::string_view::npos && at != 0 && at + 1 != text.size() &&
         text.find('@', at + 1) == std::string_view::npos;
}

std::string trusted_site_url(std::string_view directory, std::string_view path) {
  const bool allowed = std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '/';
  });
  if (path.empty() || path.front() != '/' || path.starts_with("//") || !allowed) {
    throw qz_base::Error("Invalid Quenzel website path");
  }
  return qz_signal::login::trusted_web_origin(directory) + std::string(path);
}

std::string format_expiry_utc(std::int64_t unix_ms) {
  // Division that rounds towards minus infinity, for times before 1970.
  const auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  const std::int64_t seconds = floor_div(unix_ms, 1000);
  const std::int64_t day = floor_div(seconds, 86400);
  const std::int64_t second_of_day = seconds - day * 86400;
  // Civil date from a day count (proleptic Gregorian calendar).
  const std::int64_t z = day + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", y, m, d, second_of_day / 3600, second_of_day % 3600 / 60);
}

std::optional<Action> company_management_action(std::string_view directory, std::string_view view,
                                                std::string_view workspace,
                                                const std::vector<qz_signal::login::AccountTeam>& teams) {
  const auto team = std::find_if(teams.begin(), teams.end(), [&](const auto& t) {
    return t.id == workspace && (t.role == "owner" || t.role == "admin");
  });
  if (team == teams.end()) return std::nullopt;
  account_browser::ManagementPage page;
  if (view == "resources?view=computers") {
    page = account_browser::ManagementPage::Computers;
  } else if (view == "resources?view=members") {
    page = account_browser::ManagementPage::Members;
  } else {
    return std::nullopt;
  }
  if (account_browser::validate_directory(directory) || !account_browser::valid_workspace(workspace)) {
    return std::nullopt;
  }
  Action a;
  a.kind = Action::Kind::StartAccountBrowser;
  a.page = std::uint8_t(page);
  a.name = std::string(workspace);
  return a;
}

std::optional<Action> draw_setup_chooser() {
  std::optional<Action> out;
  const float width = std::min(500.0f, ImGui::GetContentRegionAvail().x);
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  text("How will you use Quenzel?", fonts::Family::Bold, 25, theme::kText);
  ImGui::Dummy(ImVec2(0, 8));
  text("Choose where to start. You can use both features and change this choice during setup.",
       fonts::Family::Proportional, 13, theme::kSecondary);
  ImGui::Dummy(ImVec2(0, 22));
  ImGui::PushItemWidth(width);
  ui_icons::ActionButton connect(i18n::text("Connect to another computer"));
  connect.primary = true;
  connect.full_width = true;
  if (connect.ui().clicked) out = choose(false);
  text("Sign in to access your computers.", fonts::Family::Proportional, 11.5f, theme::kSecondary);
  ImGui::Dummy(ImVec2(0, 10));
  ui_icons::ActionButton company(i18n::text("회사 컴퓨터로 설정"));
  company.radius = 10;
  company.full_width = true;
  if (company.ui().clicked) out = choose(true);
  ImGui::PopItemWidth();
  text("Register this computer first. An administrator assigns employee access afterward.",
       fonts::Family::Proportional, 11.5f, theme::kSecondary);
  ImGui::Dummy(ImVec2(0, 14));
  text("You can change this later.", fonts::Family::Proportional, 11.5f, theme::kSecondary);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  return out;
}

ScopeCard scope_card(const AccountPageInputs& in) {
  if (in.selected_workspace) return ScopeCard::CompanyMembership;
  if (!in.hosted_directory) return ScopeCard::LocalConnections;
  if (in.hosted_account) return ScopeCard::None;
  if (in.company_credential) return ScopeCard::VerifyCompany;
  return ScopeCard::AccountSignIn;
}

bool owns_a_team(const AccountPageInputs& in) {
  const auto owner = [](const std::vector<qz_signal::login::AccountTeam>& teams) {
    return std::any_of(teams.begin(), teams.end(), [](const auto& t) { return t.role == "owner"; });
  };
  return (in.hosted_account && in.profile && owner(in.profile->teams)) || owner(in.account_teams);
}

std::vector<account_browser::ManagementPage> management_links(const AccountPageInputs& in) {
  using P = account_browser::ManagementPage;
  if (!in.directory || account_browser::validate_directory(*in.directory)) return {};
  std::vector<P> pages{P::Account, P::Security};
  if (!owns_a_team(in)) pages.push_back(P::TeamStart);
  return pages;
}

std::optional<Action> draw_account(const AccountPageInputs& in) {
  std::optional<Action> out;
  const auto take = [&](std::optional<Action> a) {
    if (a) out = std::move(a);
  };
  ImGui::BeginGroup();
  text("계정", fonts::Family::Bold, 26, theme::kText);  // "Account"
  space(6);
  line("계정 정보와 소속 공간을 확인하고 관리하세요.");
  space(12);
  if (in.management_message) {
    if (in.management_pending) {
      busy_spinner(*in.management_message);
    } else {
      wrapped_text(*in.management_message, 13, theme::kSecondary);
    }
    space(8);
  }
  if (!in.hosted_account && !in.company_credential && in.notice) {
    // With no account card, what the last company action did (its access removed, its saved
    // sign-in refused) is still told, above the card that offers what comes next. Retrying a
    // sign-out belongs to the account card alone.
    wrapped_text(i18n::text(*in.notice), 12, theme::kSecondary);
    space(8);
  }
  if (in.hosted_account || in.company_credential) {
    take(account_card(in));
    if (in.notice) {
      space(8);
      wrapped_text(i18n::text(*in.notice), 12, theme::kSecondary);
      if (sign_out_incomplete(in.notice)) {
        ui_icons::ActionButton retry(i18n::text("로그아웃 재시도"));  // "Retry sign-out"
        if (retry.ui().clicked) out = of(Action::Kind::SignOut);
      }
    }
    if (!sign_out_incomplete(in.notice) && (in.team_refresh_blocked || in.company_credential)) {
      space(8);
      if (in.team_refresh_blocked) {
        ui_icons::ActionButton retry(i18n::text("Try again"));
        if (retry.ui().clicked) out = of(Action::Kind::RetryTeamWorkspaces);
        if (in.company_credential) ImGui::SameLine();
      }
      if (in.company_credential) {
        ui_icons::ActionButton remove(i18n::text("Remove company access"));
        if (remove.ui().clicked) out = of(Action::Kind::RemoveCompanyAccess);
      }
    }
  }
  space(20);
  take(scope_card_of(in));
  ImGui::EndGroup();
  return out;
}

float login_page_width(float available) { return std::clamp(available - 32, 220.0f, 460.0f); }

std::optional<Action> draw_login(bool login_running, bool login_google, account_effects::EmailLogin& email_login,
                                 bool sign_in_page_pending, const std::optional<std::string>& notice) {
  std::optional<Action> out;
  const float width = login_page_width(ImGui::GetContentRegionAvail().x);
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::PushItemWidth(width);
  text("계정", fonts::Family::Bold, 26, theme::kText);
  space(10);
  line("Quenzel 계정으로 로그인하세요. 로그인 후 내 공간 또는 소속 회사를 선택할 수 있습니다.");
  space(24);
  if (sign_out_incomplete(notice)) {
    // No sign-in is offered until the sign-out has removed everything.
    wrapped_text(i18n::text(*notice), 13, support_view::im_colour(ui_icons::palette::kDanger));
    ui_icons::ActionButton retry(i18n::text("로그아웃 재시도"));
    if (retry.ui().clicked) out = of(Action::Kind::SignOut);
  } else {
    ImGui::BeginChild("##login-card", ImVec2(width, 0), false, ImGuiWindowFlags_NoBackground);
    support_view::support_reference_card(i18n::text("Sign in"), support_view::kBlueAccent, nullptr, [&] {
      if (!login_running) {
        out = idle_body(email_login, notice);
        return;
      }
      out = login_google ? google_body(sign_in_page_pending) : email_body(email_login);
      space(12);
      ui_icons::ActionButton cancel(i18n::text("취소"));
      if (cancel.ui().clicked) out = of(Action::Kind::CancelSignIn);
      if (notice && !notice->empty()) {
        space(12);
        wrapped_text(*notice, 12, theme::kSecondary);
      }
    });
    ImGui::EndChild();
  }
  ImGui::PopItemWidth();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  return out;
}

}  // namespace qz_launcher::account_view
