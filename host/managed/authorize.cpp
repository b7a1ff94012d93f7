/*
 * Asks the organisation's controller to authorise an attended password support session. The scope
 * is checked, a text naming it is signed with the installation's key, and the request is posted
 * from a blocking thread. A grant is accepted only if it repeats the scope that was asked for, and
 * its remaining time is reduced by the whole round trip. Transport errors, refusing statuses and
 * undecodable bodies become OrganizationFailure kinds that callers can tell apart; other faults
 * are plain errors.
 */
#include "host/managed/authorize.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "base/runtime.hpp"
#include "signal/http.hpp"
#include "signal/login.hpp"

namespace qz_stream::managed_session {

namespace {

// The position of a character is its 6-bit value, for encoding and decoding alike, so the order
// must not change.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view kind_name(OrganizationFailure::Kind kind) {
  switch (kind) {
    case OrganizationFailure::Kind::Transport: return "OrganizationTransport";
    case OrganizationFailure::Kind::Denied: return "OrganizationDenied";
    case OrganizationFailure::Kind::Response: return "OrganizationResponse";
  }
  return "Organization";
}

// The text of a nullable wire string, or "!" for a value that is neither null nor a string.
std::optional<std::string> nullable_text(const qz_base::json::Value& v, bool& bad) {
  // `bad` is only ever set, never cleared, so one flag can collect the result of several calls.
  if (v.is_null()) return std::nullopt;
  if (const auto* s = v.if_string()) return *s;
  bad = true;
  return std::nullopt;
}

}  // namespace

// With a cause the text is the kind's name alone and the cause is chained; without one the status
// is put in the text, as in "OrganizationDenied (403)". Both keep the status as a number too.
OrganizationFailure::OrganizationFailure(Kind kind, std::uint16_t status, const qz_base::Error& cause)
    : ErrorType(std::string(kind_name(kind)), cause), kind_(kind), status_(status) {}
OrganizationFailure::OrganizationFailure(Kind kind, std::uint16_t status)
    : ErrorType(fmt::format("{} ({})", kind_name(kind), status)), kind_(kind), status_(status) {}

// The same word goes into the request and into the signed text, so the two can't disagree.
std::string_view operation_text(SupportOperation operation) {
  switch (operation) {
    case SupportOperation::Open: return "open";
    case SupportOperation::Renew: return "renew";
    case SupportOperation::Admit: return "admit";
  }
  return "open";
}

std::string base64url(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Rounds size * 4 / 3 up, the exact length without padding: 24 bytes give 32 characters, 32 give
  // 43 and 64 give 86.
  out.reserve((size * 4 + 2) / 3);
  for (std::size_t i = 0; i < size; i += 3) {
    // Missing bytes of the last group count as zero, and their characters are left out. The single
    // byte 255 gives n = 0xFF0000, so the values 63 and 48, written "_w".
    const std::uint32_t n = std::uint32_t{data[i]} << 16 | (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                            (i + 2 < size ? std::uint32_t{data[i + 2]} : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (i + 1 < size) out += kAlphabet[(n >> 6) & 63];
    if (i + 2 < size) out += kAlphabet[n & 63];
  }
  return out;
}

std::vector<std::uint8_t> from_base64url(std::string_view text) {
  // A lone last character carries 6 bits and can't make a byte. Empty text is valid and gives no
  // bytes.
  if (text.size() % 4 == 1) qz_base::fail("invalid base64 length");
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* at = std::strchr(kAlphabet, c);
    // strchr also finds the terminating zero of the alphabet, so a zero character has to be
    // refused separately. Padding with '=' is refused as well, as it is not in the alphabet.
    if (c == '\0' || at == nullptr) qz_base::fail("invalid base64 character");
    // Bits already written out stay in `acc` and are shifted off its top in time; this does no
    // harm, because only the lowest `bits` are still pending and the cast keeps just one byte.
    acc = acc << 6 | static_cast<std::uint32_t>(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // The unused low bits of the last character must be zero, so that each text has one form.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) qz_base::fail("invalid base64 trailing bits");
  return out;
}

void validate_password_support_scope(SupportOperation operation, const std::optional<std::string>& request_id,
                                     const std::optional<std::string>& viewer_key) {
  // Request id and viewer key come together or not at all. Open must have neither, Admit must have
  // both, and Renew may go either way.
  if (request_id.has_value() != viewer_key.has_value()) qz_base::fail("incomplete support controller scope");
  if ((operation == SupportOperation::Open && request_id) || (operation == SupportOperation::Admit && !request_id)) {
    qz_base::fail("invalid attended support request scope");
  }
  if (request_id) validate_id("support request", *request_id);
  if (viewer_key && from_base64url(*viewer_key).size() != 32) qz_base::fail("invalid support controller key");
}

qz_base::Duration attended_grant_remaining(std::uint64_t issued_at, std::uint64_t authorized_until,
                                           qz_base::Duration elapsed) {
  // Checked before subtracting, because the unsigned difference would otherwise wrap to a huge
  // span.
  if (authorized_until < issued_at) qz_base::fail("invalid organization authorization lease");
  const std::uint64_t span = authorized_until - issued_at;
  if (span < 1 || span > kMaxGrantSpanMs) qz_base::fail("invalid organization authorization lease");
  const qz_base::Duration whole = std::chrono::milliseconds(span);
  // The result is always above zero. Issued at 1000 and authorised until 6000 is a span of 5 s:
  // after 2 s there are 3 s left, and after exactly 5 s the grant is expired.
  if (whole <= elapsed) qz_base::fail("organization authorization expired");
  return whole - elapsed;
}

void validate_attended_directory(std::string_view authority) {
  const char* test = std::getenv(std::string(kTeamDirectoryVar).c_str());
  // A non-empty environment variable replaces the built-in directory. Both sides go through
  // validate_authority, so they are compared in the same form.
  const std::string builtin = validate_authority(test != nullptr && *test != '\0' ? test : kTeamDirectory);
  if (validate_authority(authority) != builtin) qz_base::fail("unsupported Team attended support directory");
}

std::string proof_text(SupportOperation operation, std::string_view public_id, std::string_view window_id,
                       const std::optional<std::string>& request_id, const std::optional<std::string>& viewer_key,
                       std::string_view fingerprint_hex, std::uint64_t timestamp, std::string_view nonce) {
  // Always ten lines in a fixed order: a missing request id or viewer key leaves its line empty
  // instead of moving the later ones up. The values must be the ones sent in the request, or the
  // signature covers something else.
  return fmt::format("{}\npassword\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", kSupportAuthorizationLabel,
                     operation_text(operation), public_id, window_id, request_id.value_or(""),
                     viewer_key.value_or(""), fingerprint_hex, timestamp, nonce);
}

namespace {

// Steps 7 to 11: the POST and the decoded grant, or the organisation failures.
GrantWire post_authorization(const ManagedHostPolicy& policy, std::string json) {
  qz_base::WipeOnExit wipe(json);
  using qz_signal::login::PostFailure;
  // The path is appended without a slash, so the authority has to end in one. This call blocks,
  // which is why it is run through spawn_blocking.
  const auto out = qz_signal::login::post_json_bounded(policy.authority + "v2/host/attended-support/authorize", json,
                                                       policy.host_token,
                                                       {.connect_ms = 5000, .total_ms = 8000, .body_limit = 4096});
  const auto status = static_cast<std::uint16_t>(out.status);
  if (out.failure == PostFailure::BodyTooLarge) qz_base::fail("organization authorization response too large");
  if (out.status == 0 || out.failure == PostFailure::Connect || out.failure == PostFailure::Timeout ||
      out.failure == PostFailure::Send) {
    // The cause keeps the time-out apart from the failed connection for those who retry both
    // but report them apart.
    using qz_signal::http::FailureKind;
    // Only a time-out keeps its own kind; a failed send or a missing status is reported as a
    // failed connection.
    const FailureKind kind = out.failure == PostFailure::Timeout ? FailureKind::Timeout : FailureKind::Connect;
    throw OrganizationFailure(OrganizationFailure::Kind::Transport, 0, qz_signal::http::HttpError(kind, out.detail));
  }
  // The status is judged before a failed body read, so a refusal still counts as Denied when its
  // body broke off. Only a 2xx answer gets as far as the read error and the decoding.
  if (status < 200 || status > 299) throw OrganizationFailure(OrganizationFailure::Kind::Denied, status);
  if (out.failure != PostFailure::None) qz_base::fail("read organization authorization: {}", out.detail);
  try {
    return qz_base::json::decode<GrantWire>(out.body, {.max_bytes = 4096});
  } catch (const qz_base::Error& e) {
    throw OrganizationFailure(OrganizationFailure::Kind::Response, status, e);
  }
}

}  // namespace

boost::asio::awaitable<AttendedSupportGrant> authorize_attended_support(PolicyRef policy, AuthorizeArgs args) {
  qz_base::Clock& clock = args.clock != nullptr ? *args.clock : qz_base::default_clock();
  // Exactly 12 ASCII digits; the length is tested first and each character can only turn the
  // result to false.
  bool digits = args.public_id.size() == 12;
  for (char c : args.public_id) digits = digits && c >= '0' && c <= '9';
  if (!digits) qz_base::fail("invalid attended support public ID");
  const std::string installation_key = base64url(args.installation_public_key.data(), 32);
  validate_password_support_scope(args.operation, args.request_id, args.viewer_public_key);

  AttendedSupportRequest request;
  request.operation = std::string(operation_text(args.operation));
  request.viewer_public_key = args.viewer_public_key;
  request.host_fingerprint = policy->fingerprint_hex();
  request.public_id = args.public_id;
  request.window_id = args.window_id;
  request.installation_public_key = installation_key;
  // A clock before 1970 is clamped to 0, since a negative value would become an enormous unsigned
  // one.
  request.proof_timestamp = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.unix_ms()));
  std::array<std::uint8_t, 24> nonce{};
  // RAND_bytes returns 1 only on success; going on otherwise would sign a predictable nonce.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) qz_base::fail("support proof randomness unavailable");
  request.proof_nonce = base64url(nonce.data(), nonce.size());
  request.request_id = args.request_id;
  // Signed only after the request's fields are filled in, and from those same fields, so that text
  // and request agree.
  const std::vector<std::uint8_t> signature =
      args.sign(proof_text(args.operation, request.public_id, request.window_id, request.request_id,
                           request.viewer_public_key, request.host_fingerprint, request.proof_timestamp,
                           request.proof_nonce));
  if (signature.size() != 64) qz_base::fail("invalid attended support proof signature");
  request.installation_signature = base64url(signature.data(), signature.size());

  // Sampled before encoding and sending, so that the whole exchange counts as elapsed. The
  // remaining time may come out a little short, but not too long.
  const auto sent = lease_clock::ClockSample::now(clock);
  std::string json = qz_base::json::encode(request);
  // Borrows `policy` and `json` from this coroutine's frame, which has to stay alive until the
  // work is done.
  auto work = [&policy, &json] { return post_authorization(*policy, std::move(json)); };
  const GrantWire wire = co_await qz_base::spawn_blocking(std::move(work));

  bool bad = false;
  AttendedSupportGrant grant;
  grant.version = wire.version;
  grant.auth_mode = wire.auth_mode;
  grant.viewer_public_key = nullable_text(wire.viewer_public_key, bad);
  grant.workspace_id = wire.workspace_id;
  grant.host_id = wire.host_id;
  grant.host_fingerprint = wire.host_fingerprint;
  grant.public_id = wire.public_id;
  grant.window_id = wire.window_id;
  grant.installation_public_key = wire.installation_public_key;
  grant.issued_at = wire.issued_at;
  grant.authorized_until = wire.authorized_until;
  grant.expires_at = wire.expires_at;
  grant.request_id = nullable_text(wire.request_id, bad);
  // `bad` is needed beside the comparisons: a number sent as viewer key reads as absent, which
  // would equal the absent key of an Open request. Absent matches only absent in the two optional
  // fields.
  if (bad || grant.version != 3 || grant.auth_mode != "password" || grant.viewer_public_key != request.viewer_public_key ||
      grant.workspace_id != policy->workspace_id || grant.host_id != policy->host_id ||
      grant.host_fingerprint != request.host_fingerprint || grant.public_id != request.public_id ||
      grant.window_id != request.window_id || grant.installation_public_key != installation_key ||
      grant.request_id != request.request_id) {
    qz_base::fail("organization authorization scope mismatch");
  }
  grant.received_at = lease_clock::ClockSample::now(clock);
  const auto elapsed = grant.received_at.duration_since(sent).to_duration();
  // `remaining` counts from `received_at`. The controller's two times are compared only with each
  // other and the elapsed time is measured on the host, so their clocks need not agree.
  grant.remaining = attended_grant_remaining(grant.issued_at, grant.authorized_until, elapsed);
  co_return grant;
}

}  // namespace qz_stream::managed_session
