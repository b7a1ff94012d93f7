/*
 * Chooses the addresses an enrollment may use and checks what the user or a server supplied before
 * it becomes part of one. Two functions build or map an authority from a configured address. A
 * third joins a verification address and a code into the page to open, and a name check stands
 * apart from them. Nothing is stored here, and bad input ends in a Refusal, a failure through
 * qz_base::fail or false.
 */
#include "launcher/enrollment/address.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "launcher/account/account_view.hpp"
#include "signal/login.hpp"
#include "signal/transport.hpp"

namespace qz_launcher::enrollment {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::variant<std::string, Refusal> team_enrollment_authority(const std::optional<std::string>& directory) {
  if (!directory) return Refusal{"Configure the Quenzel hosted directory to connect this device."};
  if (!qz_signal::transport::is_hosted(*directory)) {
    return Refusal{"Team enrollment is available through the hosted directory only."};
  }
  std::string site;
  try {
    site = account_view::trusted_site_url(*directory, "/");
  } catch (const std::exception&) {
    return Refusal{"The configured hosted directory is not a safe enrollment address."};
  }
  if (site.rfind("https://", 0) != 0) return Refusal{"Team enrollment requires a secure HTTPS hosted directory."};
  return site;
}

std::string key_registration_authority(std::string_view authority) {
  std::string_view bare = authority;
  while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
  const auto origins = qz_signal::login::hosted_origins();
  if (bare == origins.web || bare == origins.dashboard) return origins.team_api + "/";
  return std::string(authority);
}

std::string approval_url(std::string_view directory, std::string_view verification_url, std::string_view code) {
  bool code_ok = !code.empty();
  // One bad character turns the flag off for good, so "AB-12" passes and "AB 12" fails.
  for (char c : code) code_ok = code_ok && (ascii_alnum(c) || c == '-');
  if (!code_ok) qz_base::fail("Invalid approval code");
  const std::string origin = qz_signal::login::trusted_web_origin(directory);
  // Only a secure page opens: the code must not travel in clear, nor the page be swapped on the way.
  if (origin.rfind("https://", 0) != 0 || verification_url.substr(0, origin.size()) != origin) {
    qz_base::fail("Approval page is not on the configured Quenzel website");
  }
  const std::string_view path = verification_url.substr(origin.size());
  if (path.empty() || path.front() != '/' || path.substr(0, 2) == "//" ||
      path.find_first_of("?#") != std::string_view::npos) {
    qz_base::fail("Invalid approval page");
  }
  return fmt::format("{}{}#code={}", origin, path, code);
}

bool enrollment_name_valid(std::string_view name) {
  if (name.empty() || qz_base::utf8::trim(name) != name || qz_base::utf8::has_control(name)) return false;
  // No length at all counts as invalid, just like a length over the limit.
  const auto units = qz_base::utf8::utf16_length(name);
  return units && *units <= 128;
}

}  // namespace qz_launcher::enrollment
