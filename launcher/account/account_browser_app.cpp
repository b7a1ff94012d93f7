// The application's account-browser requests: the start and its checks, the worker, and what
// the background pass does with the answers and with the browser's outcome.
#include <utility>

#include "base/runtime.hpp"
#include "launcher/account/account_browser_effects.hpp"
#include "launcher/shell/app.hpp"

namespace qz_launcher {

namespace ab = account_browser;
namespace abe = account_browser_effects;

namespace {

// Turns a refusal found at the start and one sent back by the worker into the same fixed texts.
// The return after the switch covers a value outside the enumeration.
const char* failure_message(ab::BrowserFailure failure) {
  switch (failure) {
    case ab::BrowserFailure::SignInRequired:
      return "Sign in to your Quenzel account again before opening account management.";
    case ab::BrowserFailure::OfficialServiceRequired:
      return "Account management is available only with the official Quenzel service.";
    case ab::BrowserFailure::CompanySignInRequired:
      return "Refresh your company sign-in before opening company management.";
    case ab::BrowserFailure::Unreachable: return "Account management could not be reached. Try again.";
    case ab::BrowserFailure::AccessNotVerified:
      return "Your account or company access could not be verified. Refresh your account and try again.";
    case ab::BrowserFailure::InvalidResponse: return "The account management response could not be verified. Try again.";
    case ab::BrowserFailure::CompanyNotSelected:
      return "Select a verified company before opening company management.";
  }
  return "Account management could not be reached. Try again.";
}

}  // namespace

// None when no company is selected, the profile has not loaded, or the profile lists no team with
// the selected id. Callers compare the optional directly, so none equals neither "owner" nor
// "admin".
std::optional<std::string> App::selected_workspace_role() const {
  if (!selected_workspace || !account_profile) return std::nullopt;
  for (const auto& team : account_profile->teams) {
    if (team.id == *selected_workspace) return team.role;
  }
  return std::nullopt;
}

// The generation goes up before the first check, so even a start that is refused makes the answer
// of an earlier request stale. A refusal leaves a message with no context and nothing pending; the
// settings and saved proofs are read here, before the worker exists.
void App::start_account_browser(std::uint8_t destination, const std::optional<std::string>& workspace) {
  auto& s = account_browser;
  ++s.generation;
  s.pending = false;
  s.context.reset();
  const auto fail = [&](ab::BrowserFailure failure) { s.message = failure_message(failure); };
  if (sign_out_notice) return fail(ab::BrowserFailure::SignInRequired);
  const auto configured = account_effects::signal_config(client_settings_path);
  if (!configured) return fail(ab::BrowserFailure::OfficialServiceRequired);
  auto loaded = ab::BrowserProofs::load(configured->address);
  if (auto* failure = std::get_if<ab::BrowserFailure>(&loaded)) return fail(*failure);
  // A request without a company passes. One that names a company while none is selected fails,
  // since an empty optional differs from a filled one.
  if (workspace && workspace != selected_workspace) return fail(ab::BrowserFailure::CompanyNotSelected);
  const auto page = ab::ManagementPage(destination);
  const auto role = selected_workspace_role();
  // Destination 2 becomes Members and needs this check: a role of "member", or no known role, ends
  // in AccessNotVerified here, before a worker is started.
  if ((page == ab::ManagementPage::Members || page == ab::ManagementPage::Computers) &&
      !(role == "owner" || role == "admin")) {
    return fail(ab::BrowserFailure::AccessNotVerified);
  }
  // ProfileFetches::run takes a std::function, which must be copyable, while BrowserProofs can
  // only be moved; the shared pointer lets the lambda hold it.
  auto proofs = std::make_shared<ab::BrowserProofs>(std::move(std::get<ab::BrowserProofs>(loaded)));
  abe::Context context{configured->address, selected_workspace, role, profile_generation, team_refresh_blocked,
                       proofs->context()};
  s.pending = true;
  s.message = abe::kVerifying;
  s.context = context;
  // The proofs were read just now, so the first repeated check in apply_account_browser waits a
  // full second.
  account_browser_checked_at = clock->now();
  // The worker owns its copies only; a newer start or an invalidation leaves it running and
  // drops its answer by the generation.
  profile_fetches.run(
      [proofs, context, page, workspace, generation = s.generation, tx = account_browser_completions.tx] {
        abe::Completion completion;
        completion.context = context;
        completion.generation = generation;
        // An exception leaving the thread's body would end the process. Caught here it becomes
        // Unreachable, and the completion is still sent, which lets the pending state end.
        try {
          auto rt = qz_base::Runtime::multi_thread({.name = "qz-acct-browser", .workers = 1});
          completion.result = rt.block_on(proofs->start(page, workspace));
        } catch (const std::exception&) {
          completion.result = ab::BrowserFailure::Unreachable;
        }
        (void)tx.send(std::move(completion));
      });
}

// Compares the values in memory first and reads the settings file and saved proofs only when those
// agree. Proofs that cannot be loaded count as a change. For example, a request started as "admin"
// stops being current once the profile says "member".
bool App::account_browser_context_is_current(const abe::Context& context) const {
  if (sign_out_notice) return false;
  if (context.workspace != selected_workspace) return false;
  if (context.account_generation != profile_generation || context.team_refresh_blocked != team_refresh_blocked) {
    return false;
  }
  if (context.workspace_role != selected_workspace_role()) return false;
  const auto configured = account_effects::signal_config(client_settings_path);
  if (!configured || configured->address != context.directory) return false;
  const auto loaded = ab::BrowserProofs::load(configured->address);
  const auto* proofs = std::get_if<ab::BrowserProofs>(&loaded);
  return proofs && proofs->context() == context.digests;
}

bool App::apply_account_browser() {
  auto& s = account_browser;
  bool changed = false;
  // The saved proofs are read under the credential lock: at most once a second.
  const Instant now = clock->now();
  // With a check at 10.0 s, a pass at 10.4 s skips this and one at 11.0 s runs it. It stands
  // before the queue is read because invalidate() raises the generation, so an answer already
  // waiting is dropped in this same pass.
  if (s.pending && s.context && (!account_browser_checked_at || now - *account_browser_checked_at >= std::chrono::seconds(1))) {
    account_browser_checked_at = now;
    if (!account_browser_context_is_current(*s.context)) {
      s.invalidate();
      changed = true;
    }
  }
  for (auto got = account_browser_completions.rx.try_recv(); got.status == qz_base::RecvStatus::Value;
       got = account_browser_completions.rx.try_recv()) {
    auto& completion = *got.value;
    // After a second start raises the generation from 4 to 5, an answer tagged 4 is skipped here,
    // and its destructor wipes the address.
    if (completion.generation != s.generation) continue;
    changed = true;
    // Checked again without the one-second limit, because the address is about to be handed to the
    // browser.
    if (!account_browser_context_is_current(completion.context)) {
      s.pending = false;
      s.context.reset();
      s.message = abe::kChanged;
    } else if (auto* failure = std::get_if<ab::BrowserFailure>(&completion.result)) {
      s.pending = false;
      s.message = failure_message(*failure);
    } else {
      account_effects::BrowserTag tag;
      tag.purpose = account_effects::BrowserTag::Purpose::AccountBrowser;
      tag.generation = s.generation;
      // A result that tests true means the browser could not be started. Otherwise pending stays
      // set, so the repeated checks go on until apply_account_browser_opened gets the outcome.
      if (account_effects::open_browser(std::get<std::string>(completion.result), tag, browser_open.tx)) {
        s.pending = false;
        s.message = abe::kBrowserFailed;
      } else {
        s.message = abe::kOpening;
      }
    }
  }
  return changed;
}

// Returns false for an update with another purpose or an older generation and leaves the state
// alone. Otherwise the context is checked once more, so a change made while the browser was
// opening shows as kChanged instead of the review text.
bool App::apply_account_browser_opened(const account_effects::BrowserOpenUpdate& update) {
  auto& s = account_browser;
  if (update.tag.purpose != account_effects::BrowserTag::Purpose::AccountBrowser) return false;
  if (update.tag.generation != s.generation) return false;
  if (!s.context || !account_browser_context_is_current(*s.context)) {
    s.invalidate();
    return true;
  }
  s.pending = false;
  s.message = update.failed ? abe::kBrowserFailed : abe::kReview;
  return true;
}

}  // namespace qz_launcher
