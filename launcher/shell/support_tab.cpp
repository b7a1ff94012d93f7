// The "Remote connection" tab: the support page drawn with the application's account and the
// direct connection card's buffers, its results turned into the frame's requests.
#include "launcher/account/account_effects.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/support/page_view.hpp"
#include "stream/private_files.hpp"

namespace qz_launcher {

void App::draw_support_page(FrameRequests& out) {
  support_view::PageInputs in;
  // The background pass follows the saved credential at a low rate; the page does not read it
  // once a frame, only when a connect request needs the token.
  in.mode = account_key ? support_view::AccountMode::SignedIn : support_view::AccountMode::SignedOut;
  in.viewer_token = [path = client_settings_path]() -> std::optional<std::string> {
    auto credentials = account_effects::strict_account_credentials(path);
    if (!credentials) return std::nullopt;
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
