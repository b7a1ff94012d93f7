/*
 * Runs the device-code sign-in and saves the credential it yields. login asks the directory for a
 * code, prints it with the place to enter it, waits for the token, checks its kind and only then
 * stores it; a throw at one step leaves the later ones undone. Texts received from the directory
 * pass through printable before login shows them.
 */
#include "host/directory/login.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/secret.hpp"
#include "stream/account_store.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qz_stream::account {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls are U+0080-U+009F, two bytes in UTF-8: C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      // For the bytes 41 C2 9B 42 both middle bytes go and 41 42 remains; C2 followed by another
      // byte, as in C2 A9, is kept.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

boost::asio::awaitable<void> login(std::string directory_address, std::string device_name,
                                   qz_signal::login::CredentialKind kind, LoginHooks hooks) {
  namespace login = qz_signal::login;
  qz_base::Clock& clock = hooks.clock ? *hooks.clock : qz_base::default_clock();
  auto out = [&](const std::string& line) {
    if (hooks.out) {
      hooks.out(line);
    } else {
      qz_base::log::info(line);
    }
  };

  auto requesting = login::request_code(directory_address, device_name, kind);
  login::DeviceCode code = co_await std::move(requesting);
  // Placed right after the code arrives so that it covers the exits below, thrown ones included.
  const qz_base::WipeOnExit wipe_code(code.device_code);

  out("");
  out(fmt::format("  {} 에서 이 코드를 입력하세요:", printable(code.verification_uri)));
  out("");
  out(fmt::format("      {}", printable(code.user_code)));
  out("");
  out(fmt::format("  ({}분 안에 입력해야 합니다. 기다리는 중…)", code.expires_in / 60));

  auto waiting = login::wait_for_token(directory_address, code, clock);
  login::IssuedDevice issued = co_await std::move(waiting);
  const qz_base::WipeOnExit wipe_token(issued.token);

  // Must come before the save, so that a mismatch that throws here stores nothing.
  login::validate_issued_kind(issued, kind);
  const Role role = kind == login::CredentialKind::Host ? Role::Host : Role::Viewer;
  const auto path = save_token_for(role, issued.token);
  out("");
  out(fmt::format("연결됨: {} ({}) — 자격증명을 {} 에 저장했습니다", printable(issued.device->name),
                  login::kind_text(kind), path.string()));
}

}  // namespace qz_stream::account

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
