#include "launcher/account/account_browser.hpp"

#include <openssl/sha.h>

#include "base/secret.hpp"
#include "net/identity.hpp"
#include "signal/account_http.hpp"
#include "signal/login.hpp"
#include "signal/web_origin.hpp"
#include "stream/account_store.hpp"
#include "stream/managed/viewer.hpp"

namespace qz_launcher::account_browser {

namespace {

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// No control character: nothing below U+0020, nothing from U+007F to U+009F (C1 in UTF-8 is
// 0xC2 0x80..0x9F).
bool clean_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// The normalised text of an absolute address, or none when it is not one.
std::optional<std::string> normalised(std::string_view text) {
  try {
    return qz_signal::web_origin::parse(text).text();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The saved company registration, read (and checked) by the viewer's own loader: no file means
// no Team proof; one that cannot be read asks for a new company sign-in; one registered with
// another Team service than the hosted one is refused, for every page.
std::variant<std::optional<std::string>, BrowserFailure> load_team_proof() {
  std::optional<qz_stream::managed_session::ViewerCredentials> saved;
  try {
    saved = qz_stream::managed_session::load_viewer_credentials();
  } catch (const std::exception&) {
    return BrowserFailure::CompanySignInRequired;
  }
  if (!saved) return std::optional<std::string>();
  const auto hosted = qz_signal::login::hosted_origins();
  const auto authority = normalised(saved->authority);
  if (!authority || (authority != normalised(hosted.web + "/") && authority != normalised(hosted.team_api + "/"))) {
    return BrowserFailure::OfficialServiceRequired;
  }
  return std::optional<std::string>(saved->viewer_token);
}

}  // namespace

std::string_view failure_text(BrowserFailure failure) {
  switch (failure) {
    case BrowserFailure::SignInRequired: return "SignInRequired";
    case BrowserFailure::OfficialServiceRequired: return "OfficialServiceRequired";
    case BrowserFailure::CompanySignInRequired: return "CompanySignInRequired";
    case BrowserFailure::Unreachable: return "Unreachable";
    case BrowserFailure::AccessNotVerified: return "AccessNotVerified";
    case BrowserFailure::InvalidResponse: return "InvalidResponse";
    case BrowserFailure::CompanyNotSelected: return "CompanyNotSelected";
  }
  return "?";
}

bool valid_workspace(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<BrowserFailure> validate_directory(std::string_view directory) {
  try {
    qz_signal::login::validate_native_google_directory(directory);
    return std::nullopt;
  } catch (const std::exception&) {
    return BrowserFailure::OfficialServiceRequired;
  }
}

std::optional<BrowserFailure> validate_destination(ManagementPage page, const std::optional<std::string>& workspace) {
  const bool company = page == ManagementPage::Members || page == ManagementPage::Computers ||
                       page == ManagementPage::Company;
  if (company != workspace.has_value()) return BrowserFailure::CompanyNotSelected;
  if (workspace && !valid_workspace(*workspace)) return BrowserFailure::CompanyNotSelected;
  return std::nullopt;
}

std::variant<std::string, BrowserFailure> validate_response(const StartResponse& response) {
  const std::string prefix = qz_signal::login::hosted_origins().dashboard + "/ko/launcher-browser?ticket=";
  const std::string_view url = response.authorization_url;
  if (!url.starts_with(prefix) || !hex64(url.substr(prefix.size())) || response.version != 1 ||
      response.expires_in < 1 || response.expires_in > 120) {
    return BrowserFailure::InvalidResponse;
  }
  return response.authorization_url;
}

std::variant<std::string, BrowserFailure> read_start_response(std::string_view body, bool too_large) {
  if (too_large || body.size() > kMaxStartResponse) return BrowserFailure::InvalidResponse;
  try {
    return validate_response(qz_base::json::decode<StartResponse>(body, {.max_bytes = kMaxStartResponse}));
  } catch (const std::exception&) {
    return BrowserFailure::InvalidResponse;
  }
}

BrowserProofs::~BrowserProofs() {
  qz_base::wipe(account_);
  qz_base::wipe(team_);
}

std::variant<BrowserProofs, BrowserFailure> BrowserProofs::load(std::string_view directory) {
  if (auto refused = validate_directory(directory)) return *refused;
  qz_net::ensure_crypto_provider();
  std::optional<std::string> account;
  try {
    account = qz_stream::account::strict_token_for(qz_stream::account::Role::Viewer);
  } catch (const std::exception&) {
    return BrowserFailure::SignInRequired;
  }
  const qz_base::WipeOnExit wipe_account(account);
  if (!account || account->empty() || account->size() > kMaxAccountProof || !clean_text(*account)) {
    return BrowserFailure::SignInRequired;
  }
  auto team = load_team_proof();
  if (auto* failure = std::get_if<BrowserFailure>(&team)) return *failure;
  return BrowserProofs(std::string(*account), std::move(std::get<std::optional<std::string>>(team)));
}

ProofDigests BrowserProofs::context() const {
  ProofDigests out{sha256(account_), std::nullopt};
  if (team_) out.team = sha256(*team_);
  return out;
}

std::variant<std::string, BrowserFailure> BrowserProofs::start_blocking(
    ManagementPage page, const std::optional<std::string>& workspace) const {
  if (auto refused = validate_destination(page, workspace)) return *refused;
  if (workspace && !team_) return BrowserFailure::CompanySignInRequired;
  qz_net::ensure_crypto_provider();
  StartRequest request{1, page, workspace, team_};
  const qz_base::WipeOnExit wipe_team(request.team_token);
  std::string body = qz_base::json::encode(request);
  const qz_base::WipeOnExit wipe_body(body);
  qz_signal::login::BoundedReply reply;
  try {
    reply = qz_signal::login::post_json_bounded_blocking(
        qz_signal::login::hosted_origins().dashboard + "/v1/launcher/browser/start", body,
        {.bearer = account_, .max_body = kMaxStartResponse, .timeout_ms = 12000});
  } catch (const std::exception&) {
    return BrowserFailure::Unreachable;
  }
  const qz_base::WipeOnExit wipe_reply(reply.body);
  if (reply.status == 401 || reply.status == 403 || reply.status == 409) return BrowserFailure::AccessNotVerified;
  if (reply.status != 200 && reply.status != 201) return BrowserFailure::Unreachable;
  return read_start_response(reply.body, reply.too_large);
}

boost::asio::awaitable<std::variant<std::string, BrowserFailure>> BrowserProofs::start(
    ManagementPage page, std::optional<std::string> workspace) const {
  // The exchange owns copies of the proofs, so it may outlive this object; they are wiped with it.
  auto work = [proofs = std::make_shared<BrowserProofs>(std::string(account_), team_), page,
               workspace = std::move(workspace)] { return proofs->start_blocking(page, workspace); };
  co_return co_await qz_signal::account_http::run_blocking("qz-account-browser", "account browser join",
                                                           std::move(work));
}

}  // namespace qz_launcher::account_browser
