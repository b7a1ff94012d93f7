// The "Remote connection" tab: the support page drawn with the application's account and the
// direct connection card's buffers, its results turned into the frame's requests.
#include "launcher/account/account_effects.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/support/page_view.hpp"
#include "base/secret.hpp"
#include "signal/login.hpp"
#include "stream/private_files.hpp"
#include "stream/team/directory.hpp"

namespace qz_launcher {

namespace {

// The saved company registration's token for support sessions: released only for a
// registration with the hosted Team service (never for a self-hosted directory). A registration
// that cannot be read gives none.
std::optional<std::string> team_support_token() {
  try {
    const auto directory = qz_stream::team_directory::TeamDirectory::load();
    if (!directory) return std::nullopt;
    return directory->support_token_for(qz_signal::login::hosted_origins().web);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void App::draw_support_page(FrameRequests& out) {
  support_view::PageInputs in;
  // A computer with only a company registration connects with the registration's token, while
  // the company access holds and no sign-out left saved access behind. That small file is read
  // in each frame this tab shows (twice a second while nothing else happens).
  const bool company_connected = !team_refresh_blocked && (company_access == 1 || team_identity.has_value());
  bool team_credential = false;
  if (!account_key && company_connected && !sign_out_notice) {
    auto token = team_support_token();
    team_credential = token.has_value();
    qz_base::wipe(token);
  }
  // The background pass follows the personal credential at a low rate; the page does not read it
  // once a frame, only when a connect request needs the token.
  in.mode = account_key || team_credential ? support_view::AccountMode::SignedIn : support_view::AccountMode::SignedOut;
  in.viewer_token = [path = client_settings_path, team_credential]() -> std::optional<std::string> {
    auto credentials = account_effects::strict_account_credentials(path);
    if (!credentials) return team_credential ? team_support_token() : std::nullopt;
    return credentials->credential;
  };
  in.now_ms = qz_stream::host_actions::now_ms();
  in.direct_host = &direct_host;
  in.direct_port = &direct_port;
  const support_view::PageResult result = support_view::draw(*support_page, in);
  if (result.sign_in) out.sidebar = false;  // the Account tab
  if (result.probe_address) out.probe = result.probe_address;
  if (result.redraw_soon) redraw_within(std::chrono::milliseconds(500));
  if (result.redraw_now && window) window->request_redraw();
}

}  // namespace qz_launcher
