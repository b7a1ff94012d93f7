/*
 * Picks the host card's texts and switches from the page state through ordered tests in which the
 * first match wins. The functions read State without changing it, except apply_account_mode, which
 * can stop viewers. Fixed texts come back as catalogue keys for the drawing to translate, while a
 * grouped ID, a usable password and a notice come back ready to show. password_for_next feeds the
 * label, the usable test and, through that, the row, so these agree with one another.
 */
#include "launcher/support/page_text.hpp"

#include <algorithm>

#include "launcher/shell/i18n.hpp"

namespace qz_launcher::support_view {

namespace {

constexpr std::string_view kCannotVerify = "Cannot verify this computer's ID";
constexpr std::string_view kChecking = "Checking this computer's ID…";
// Both diagnostic prefixes are matched byte for byte, trailing space included. A status worded
// differently falls through to the plain catalogue lookup.
constexpr std::string_view kStartPrefix = "Cannot start receiving connections. Diagnostic code: ";
constexpr std::string_view kStoppedPrefix = "Receiving connections stopped. Diagnostic code: ";

}  // namespace

std::string grouped_id(std::string_view id) {
  if (id.size() != 12 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(id);
  }
  std::string out;
  for (std::size_t i = 0; i < 12; i += 3) {
    if (i > 0) out += ' ';
    out += id.substr(i, 3);
  }
  return out;
}

std::string_view id_row_text(const State& s) {
  if (s.lookup_error) return kCannotVerify;
  if (s.no_existing_id) return "An ID will be issued when receiving connections is ready";
  if (s.lookup_started) {
    // Work still running counts as checking. With nothing running, receiving switched off, an
    // error notice or a tenth start attempt means the ID cannot be verified.
    if (s.identity_lookup || s.host || s.pending_start) return kChecking;
    if (!s.enabled || s.notice_is_error || s.start_attempts > 9) return kCannotVerify;
    return kChecking;
  }
  if (s.enabled) return kChecking;
  return "Enable receiving connections to show the ID";
}

bool password_for_next(const State& s) {
  return s.enabled && !s.notice_is_error && !s.blocked && s.connected && s.session_retained && !s.host_password.empty();
}

std::string_view password_label(const State& s) {
  return password_for_next(s) ? "Password for next connection" : "Temporary password";
}

bool password_usable(const State& s, std::uint64_t now_ms) {
  // A password for the next connection has no expiry test. The current window's password stops
  // being usable at the very millisecond expires_at_ms.
  if (password_for_next(s)) return true;
  return s.enabled && !s.notice_is_error && !s.blocked && !s.session_retained && !s.connected && s.ready &&
         now_ms < s.expires_at_ms && !s.host_password.empty();
}

std::string password_row_text(const State& s, std::uint64_t now_ms) {
  if (password_usable(s, now_ms)) {
    if (s.show_host_password) return s.host_password;
    std::string bullets;
    // Ten bullets whatever the password's length, so the mask does not give the length away.
    for (int i = 0; i < 10; ++i) bullets += "\u2022";
    return bullets;
  }
  if (s.connected) return "Connected";
  // Reached with a ready host whose password is not usable, for instance once it has expired.
  if (s.host && s.ready) return "Preparing to receive connections…";
  if (!s.enabled) return "Receiving connections is off";
  if (!s.host && s.blocked && !s.pending_start) return "Restricted by company policy";
  if (!s.host && !s.pending_start && (s.start_attempts > 9 || s.notice_is_error)) return "Could not receive connections";
  return "Preparing password…";
}

std::string_view refresh_hover(const State& s) {
  return s.connected ? "Generate next password · Current connection stays active"
                     : "Generate new password · Pending requests will be canceled";
}

bool refresh_enabled(const State& s) { return s.host && !s.notice_is_error && !s.blocked && !s.pending_start; }

std::string support_notice(std::string_view notice) {
  if (notice.starts_with(kStartPrefix)) {
    // Looked up by the catalogue's key (its Korean wording).
    return i18n::format_text("접속받기를 시작할 수 없습니다. 진단 코드: {code}",
                             {{"code", notice.substr(kStartPrefix.size())}});
  }
  if (notice.starts_with(kStoppedPrefix)) {
    // The phase's name never holds a "/", so the first one ends it.
    const std::string_view rest = notice.substr(kStoppedPrefix.size());
    // "net/5/7" gives phase "net" and code "5/7". Without a slash the whole rest is the phase and
    // the code is empty.
    const std::size_t slash = rest.find('/');
    const std::string_view phase = rest.substr(0, slash);
    const std::string_view code = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return i18n::format_text("접속받기가 중단되었습니다. 진단 코드: {phase}/{code}",
                             {{"phase", phase}, {"code", code}});
  }
  return i18n::text(notice);
}

void apply_account_mode(State& s, AccountMode mode) {
  // Busy changes nothing here, so viewers keep running while the mode is neither signed in nor
  // signed out.
  if (mode == AccountMode::SignedOut) s.stop_viewers_for(rt::ViewerStopReason::confirmed_credential_absent);
}

}  // namespace qz_launcher::support_view
