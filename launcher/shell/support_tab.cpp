// The "Remote connection" tab: the support page drawn with the application's account and the
// direct connection card's buffers, its results turned into the frame's requests.
#include "launcher/shell/support_tab.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "base/secret.hpp"
#include "launcher/account/account_effects.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/support/page_view.hpp"
#include "signal/login.hpp"
#include "signal/web_origin.hpp"
#include "stream/account.hpp"
#include "stream/configdir.hpp"
#include "stream/managed/viewer.hpp"
#include "stream/private_files.hpp"
#include "stream/team/directory.hpp"

namespace qz_launcher {

namespace {

namespace web = qz_signal::web_origin;

std::uint16_t port_or_default(const web::WebUrl& url) {
  if (url.port) return *url.port;
  return url.scheme == "http" ? 80 : 443;
}

std::optional<web::WebUrl> parse_origin(std::string_view text) {
  try {
    return web::parse(text, {.dotted_ipv4_only = true});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool support_personal_directory_matches(std::string_view address) {
  const auto colon = address.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(address.substr(0, colon));
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && scheme != "wss") return false;
  // Read as https: the browser's rules for the host and the default port apply to wss alike.
  const auto url = parse_origin("https" + std::string(address.substr(colon)));
  if (!url || !url->username.empty() || !url->password.empty() || url->query || url->fragment) return false;
  const auto hosted = qz_signal::login::hosted_origins();
  const auto site = parse_origin(hosted.web);
  const auto dashboard = parse_origin(hosted.dashboard);
  if (!site) return false;
  const bool host = url->host == site->host || (dashboard && url->host == dashboard->host);
  return host && port_or_default(*url) == port_or_default(*site);
}

std::optional<std::string> team_support_token() {
  try {
    const auto directory = qz_stream::team_directory::TeamDirectory::load();
    if (!directory) return std::nullopt;
    return directory->support_token_for(qz_signal::login::hosted_origins().web);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TeamSupportWatch::Stamp TeamSupportWatch::stamp_now() {
  Stamp s;
  const auto origins = qz_signal::login::hosted_origins();
  s.web = origins.web;
  s.team_api = origins.team_api;
  const auto path = qz_stream::configdir::file(qz_stream::managed_session::kViewerFile);
  if (!path) return s;
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    s.error = errno;
    return s;
  }
  s.exists = true;
  s.device = std::uint64_t(st.st_dev);
  s.inode = std::uint64_t(st.st_ino);
  s.size = std::uint64_t(st.st_size);
  s.modified_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.changed_ns = std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

bool TeamSupportWatch::available() {
  Stamp now = stamp_now();
  if (seen_ && *seen_ == now) return available_;
  auto token = now.exists ? read() : std::nullopt;
  available_ = token.has_value();
  qz_base::wipe(token);
  seen_ = std::move(now);
  return available_;
}

void App::draw_support_page(FrameRequests& out) {
  support_view::PageInputs in;
  // Nothing of the saved access reaches the page while a sign-out left some behind.
  const bool access = !sign_out_notice.has_value();
  // The personal credential goes to the support service only when it was saved for the
  // service's own directory; the background pass follows it (once a second), so the frame
  // reads no credential.
  const bool personal = access && account_key && support_personal_directory_matches(account_key->directory);
  // A computer with only a company registration connects with the registration's token, while
  // the company access holds.
  const bool team = access && !account_key && company_connected() && team_support.available();
  if (access && credential_store_locked) {
    // Another program holds the credential store: nothing on the page starts until it is free.
    in.mode = support_view::AccountMode::Busy;
  } else {
    in.mode = personal || team ? support_view::AccountMode::SignedIn : support_view::AccountMode::SignedOut;
  }
  // The token is read only when a connect request needs it; a busy store throws, and the page
  // drops that request.
  in.viewer_token = [this, team]() -> std::optional<std::string> {
    std::optional<account_effects::AccountCredentials> credentials;
    try {
      credentials = account_effects::strict_account_credentials(client_settings_path);
    } catch (const std::exception& e) {
      if (qz_stream::account::credential_store_busy(e)) credential_store_locked = true;
      throw;
    }
    if (credentials) {
      if (!support_personal_directory_matches(credentials->directory)) return std::nullopt;
      return credentials->credential;
    }
    return team ? team_support_token() : std::nullopt;
  };
  in.now_ms = qz_stream::host_actions::now_ms();
  in.direct_host = &direct_host;
  in.direct_port = &direct_port;
  // The card's line is the outcome of its own check, under its fields, where the user who
  // scrolled down to type the address looks; the launcher's notice stays above the page.
  in.direct_status = i18n::text(direct_status);
  const support_view::PageResult result = support_view::draw(*support_page, in);
  if (result.sign_in) out.sidebar = false;  // the Account tab
  if (result.probe_address) {
    out.probe = result.probe_address;
    out.probe_from_card = true;
  }
  if (result.redraw_soon) redraw_within(std::chrono::milliseconds(500));
  if (result.redraw_now && window) window->request_redraw();
}

}  // namespace qz_launcher
