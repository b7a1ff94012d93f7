/*
 * Loads the host's private policy file into an immutable, shared policy, and sends JSON requests
 * to the controller that the policy names. Loading runs from the path through the ownership and
 * size checks to decoding and field validation; an absent file gives a null policy, while a bad
 * one throws. A request turns each outcome other than a 2xx reply into a ControllerError whose
 * source chain records the stage reached. The two classifiers near the end walk that chain to tell
 * a refusal from a failure worth retrying. Buffers that carry the token are wiped by scope guards,
 * so an exception clears them too.
 */
#include "stream/managed/policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/crypto.h>

#include "stream/configdir.hpp"

namespace qz_stream::managed_session {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have passed c through is_hex_digit first: any character outside the first two
// ranges is treated as 'A' to 'F'. For example, 'F' gives 5 + 10 = 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

// A status without a known reason phrase is printed as the bare number, with no trailing space.
std::string status_text(unsigned status) {
  const std::string_view reason = qz_signal::login::reason_phrase(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

// The value -1 means nothing is owned, either because open failed or because release() handed the
// descriptor on, so a released descriptor is not closed here a second time.
UniqueFd::~UniqueFd() {
  if (fd >= 0) ::close(fd);
}

// A HostFile starts with version 0, so a record whose version was not set to 1 is refused.
void validate_version(std::uint8_t version) {
  if (version != 1) qz_base::fail("unsupported managed configuration version {}", version);
}

// The explicit ASCII ranges keep the result independent of the locale. The message names the field
// but not the rejected value.
void validate_id(std::string_view field, std::string_view value) {
  bool ok = !value.empty() && value.size() <= 128;
  for (char c : value) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    ok = ok && allowed;
  }
  if (!ok) qz_base::fail("invalid managed {}", field);
}

// Used for secrets, so the error carries the field name alone and the token stays out of messages.
// 64 digits stand for 32 bytes.
void validate_token(std::string_view field, std::string_view value) {
  bool ok = value.size() == 64;
  for (char c : value) ok = ok && is_hex_digit(c);
  if (!ok) qz_base::fail("invalid managed {}", field);
}

// The length is checked before the loop, which keeps text[2 * i + 1] in range. For each byte the
// first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
template <std::size_t N>
std::array<std::uint8_t, N> decode_hex(std::string_view text) {
  if (text.size() != 2 * N) qz_base::fail("invalid hexadecimal value");
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const char hi = text[2 * i];
    const char lo = text[2 * i + 1];
    if (!is_hex_digit(hi) || !is_hex_digit(lo)) qz_base::fail("invalid hexadecimal value");
    out[i] = static_cast<std::uint8_t>(hex_value(hi) << 4 | hex_value(lo));
  }
  return out;
}
// The template body lives in this source file, so other files can link only against the sizes
// instantiated here. A new size needs its own line.
template std::array<std::uint8_t, 32> decode_hex<32>(std::string_view);
template std::array<std::uint8_t, 64> decode_hex<64>(std::string_view);

// The inverse of decode_hex, always in lower case: byte 167 is 0xa7, so indexes 10 and 7 give
// "a7". Size 0 gives an empty string.
std::string hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

// The generic hex error is kept as the source, and the new outer message tells the reader which
// setting is wrong.
std::array<std::uint8_t, 32> parse_fingerprint(std::string_view text) {
  try {
    return decode_hex<32>(text);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("host_fingerprint must be 64 hexadecimal characters", e);
  }
}

std::string validate_authority(std::string_view text) {
  // A URI with a scheme; its fragment, when present, is refused below with its own message.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    throw qz_base::Error("invalid managed authority", qz_base::Error(parsed.error().message()));
  }
  boost::urls::url url(*parsed);
  const std::string scheme = url.scheme();
  bool allowed = scheme == "https";
  // Plain HTTP passes only for a literal loopback address: an IPv4 address whose first byte is
  // 127, or the IPv6 loopback. A host name, even "localhost", is neither address type and stays
  // refused.
  if (scheme == "http") {
    if (url.host_type() == boost::urls::host_type::ipv4) {
      allowed = url.host_ipv4_address().to_bytes()[0] == 127;
    } else if (url.host_type() == boost::urls::host_type::ipv6) {
      allowed = url.host_ipv6_address().is_loopback();
    }
  }
  if (!allowed) qz_base::fail("managed authority must use HTTPS (HTTP is only allowed for explicit localhost tests)");
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) {
    qz_base::fail("managed authority may not contain credentials, query, or fragment");
  }
  if (!url.encoded_path().empty() && url.encoded_path() != "/") qz_base::fail("managed authority must not contain a path");
  // Appending at the end of the buffer is correct only because a query and a fragment were refused
  // above, so an empty path is the last part of the URL. The trailing "/" is what the request code
  // relies on when it joins a path.
  std::string out(url.buffer());
  if (url.encoded_path().empty()) out += '/';
  return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. Both arrays are 32 bytes
// by type, so one size serves for both.
void ManagedHostPolicy::verify_local_identity(const std::array<std::uint8_t, 32>& fingerprint) const {
  if (CRYPTO_memcmp(fingerprint.data(), host_fingerprint.data(), fingerprint.size()) != 0) {
    qz_base::fail("managed host fingerprint does not match the loaded host identity");
  }
}

// The copy holds its own host_token, which its destructor wipes separately from the original's.
std::shared_ptr<const ManagedHostPolicy> ManagedHostPolicy::with_gate(std::shared_ptr<host_approval::Gate> gate) const {
  auto copy = std::make_shared<ManagedHostPolicy>(*this);
  copy->approval_gate = std::move(gate);
  return copy;
}

// Only a path that is missing at the first lstat counts as absent. A dangling link, or a file that
// disappears before it is opened, is an error instead.
std::optional<std::string> read_optional_private(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw qz_base::Error(fmt::format("inspect {}", path.string()), qz_base::IoError::last());
  }
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
      throw qz_base::Error(fmt::format("open managed configuration directory {}", parent.string()),
                           qz_base::IoError::last());
    }
    struct stat ds {};
    if (::fstat(dir.fd, &ds) != 0) {
      throw qz_base::Error(fmt::format("inspect managed configuration directory {}", parent.string()),
                           qz_base::IoError::last());
    }
    // The mask 022 selects the write bits of group and others: mode 0755 passes, 0775 does not.
    // Anyone able to write to the directory could replace the file whatever the file's own mode.
    if (!S_ISDIR(ds.st_mode) || ds.st_uid != ::geteuid() || (ds.st_mode & 022) != 0) {
      qz_base::fail("managed configuration directory {} must be owned by this user and not group/other writable",
                    parent.string());
    }
  }
  // O_NOFOLLOW refuses a symbolic link as the last component. O_NONBLOCK keeps the open from
  // waiting for a writer if the path is a FIFO, which the regular-file check below then rejects.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) throw qz_base::Error(fmt::format("open {}", path.string()), qz_base::IoError::last());
  // Refills st from the open descriptor, so the checks below describe the very file that will be
  // read and not whatever the path named at the lstat.
  if (::fstat(file.fd, &st) != 0) throw qz_base::Error(fmt::format("inspect {}", path.string()), qz_base::IoError::last());
  if (!S_ISREG(st.st_mode)) qz_base::fail("managed configuration {} must be a regular file", path.string());
  if (st.st_size > static_cast<off_t>(kPolicyMaxBytes)) qz_base::fail("managed configuration {} is too large", path.string());
  // The mask 077 covers every group and other bit: 0600 and 0400 pass, 0640 fails.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    qz_base::fail("managed configuration {} must be owned by this user and mode 0600 or stricter", path.string());
  }
  // One byte more than the limit lets the loop notice a file that grew after fstat: 16384 bytes
  // read is accepted, 16385 is too large.
  std::string bytes(kPolicyMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    // A signal that interrupts the read before any data arrives is not a failure, so the same read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw qz_base::Error(fmt::format("read managed configuration {}", path.string()), qz_base::IoError::last());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kPolicyMaxBytes) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    qz_base::fail("managed configuration {} is too large", path.string());
  }
  bytes.resize(got);
  return bytes;
}

// Validation runs on the decoded HostFile before the policy takes its id and token fields, so a
// caller gets a fully checked policy or an exception. approval_gate stays null until with_gate
// makes a copy that has one.
PolicyRef policy_from_text(std::string_view text) {
  HostFile file;
  try {
    file = qz_base::json::decode<HostFile>(text, {.max_bytes = kPolicyMaxBytes});
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("invalid managed host configuration", e);
  }
  // Clears the decoded token on return and on a throw from any check below. The policy keeps its
  // own copy, which its destructor wipes.
  qz_base::WipeOnExit wipe_token(file.host_token);
  validate_version(file.version);
  validate_id("workspace_id", file.workspace_id);
  validate_id("host_id", file.host_id);
  validate_token("host_token", file.host_token);
  auto policy = std::make_shared<ManagedHostPolicy>();
  policy->authority = validate_authority(file.authority);
  policy->host_fingerprint = parse_fingerprint(file.host_fingerprint);
  policy->workspace_id = file.workspace_id;
  policy->host_id = file.host_id;
  policy->host_token = file.host_token;
  return policy;
}

// Null means the host has no policy file; an unreadable or invalid file throws, so callers can
// tell the two apart.
PolicyRef load_host_policy_at(const std::filesystem::path& path) {
  std::optional<std::string> bytes = read_optional_private(path);
  if (!bytes) return nullptr;
  // The raw text contains the host token, so it is wiped once parsing has succeeded or failed.
  qz_base::WipeOnExit wipe(*bytes);
  return policy_from_text(*bytes);
}

PolicyRef load_host_policy() {
  const auto path = configdir::file(kPolicyFile);
  if (!path) return nullptr;
  return load_host_policy_at(*path);
}

ControllerError ControllerError::denied(std::uint16_t status) {
  return ControllerError(fmt::format("controller denied managed session ({})", status_text(status)), true, status);
}

// The result has status() 0 and is_denied() false. An HTTP status, if one was received, is in the
// ControllerRequestFailure passed as the cause.
ControllerError ControllerError::other(const qz_base::Error& cause) {
  return ControllerError("managed controller request failed", cause);
}

// The outermost ControllerError in the chain decides alone. A denial is final; otherwise its
// sources are searched for a retryable TransportFailure. A 503 reply has a plain Error as its
// cause, so it gives false.
bool retryable_host_controller_error(const qz_base::Error& error) {
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    const auto* controller = dynamic_cast<const ControllerError*>(e);
    if (controller == nullptr) continue;
    if (controller->is_denied()) return false;
    for (const qz_base::Error* c = controller->source(); c != nullptr; c = c->source()) {
      if (const auto* t = dynamic_cast<const TransportFailure*>(c); t != nullptr && t->retryable()) return true;
    }
    return false;
  }
  return false;
}

// Unlike the retry check, this walks past a ControllerError that is not a denial and keeps looking
// deeper in the chain.
std::optional<std::uint16_t> broker_denial_status(const qz_base::Error& error) {
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    if (const auto* c = dynamic_cast<const ControllerError*>(e); c != nullptr && c->is_denied()) return c->status();
  }
  return std::nullopt;
}

// The cast to milliseconds drops the fraction, so 1.9 ms prints as 1ms. Values such as "true" or
// "01" leave the trace off.
std::optional<std::string> startup_trace_line(const char* env_value, std::string_view label,
                                              std::chrono::nanoseconds elapsed) {
  if (env_value == nullptr || std::string_view(env_value) != "1") return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return fmt::format("startup trace: managed {} {}ms\n", label, ms);
}

void startup_trace(std::string_view label, std::chrono::steady_clock::time_point start) {
  const auto line =
      startup_trace_line(std::getenv("QZ_STARTUP_TRACE"), label, std::chrono::steady_clock::now() - start);
  if (line) std::fputs(line->c_str(), stderr);
}

// Moving json on leaves the wiping of the body to the overload that does the work.
RawReply post_controller_blocking(const ManagedHostPolicy& policy, std::string_view path, std::string json) {
  return post_controller_blocking(policy.authority, policy.host_token, path, std::move(json));
}

namespace {

// A 4xx answer other than 408 and 429 is the controller's refusal: final, whatever its body.
bool is_denial(long status) { return status >= 400 && status <= 499 && status != 408 && status != 429; }

}  // namespace

RawReply post_controller_blocking(std::string_view authority, std::string_view bearer, std::string_view path,
                                  std::string json) {
  qz_base::WipeOnExit wipe(json);
  // The authority ends in "/"; the paths begin with one.
  const std::string url = std::string(authority) + std::string(path.substr(path.starts_with('/') ? 1 : 0));
  using qz_signal::login::PostFailure;
  // The connect limit and the total limit are both 5000 ms, so a slow connect uses up the time
  // left for the reply. body_wanted limits body reading to 2xx answers.
  const auto out = qz_signal::login::post_json_bounded(url, json, bearer,
                                                       {.connect_ms = 5000,
                                                        .total_ms = 5000,
                                                        .body_limit = kControllerReplyMaxBytes,
                                                        .body_wanted = [](long s) { return s >= 200 && s <= 299; }});
  const auto status = static_cast<std::uint16_t>(out.status);
  // Only an accepted request's body is read. Any other answer is classed by its status alone: a
  // body that breaks off or stalls after a refusal or an error status must neither turn it into
  // a failure to reach the controller nor hold the caller for the read bound.
  if (is_denial(out.status)) throw ControllerError::denied(status);
  // Always throws; the RawReply return type only lets the switch below write "return
  // fail_at(...)". Stages below 6 end before a usable status, so they report 0.
  auto fail_at = [&](std::uint32_t stage, const qz_base::Error& cause) -> RawReply {
    throw ControllerError::other(ControllerRequestFailure(stage, stage >= 6 ? status : 0, cause));
  };
  // The second TransportFailure argument is what the retry check reads: time-outs and connect
  // failures are retryable, a broken send or body read is not.
  switch (out.failure) {
    case PostFailure::Timeout: return fail_at(5, TransportFailure(out.detail, true));
    case PostFailure::Connect: return fail_at(3, TransportFailure(out.detail, true));
    case PostFailure::Send: return fail_at(4, TransportFailure(out.detail, false));
    case PostFailure::BodyTimeout: return fail_at(8, TransportFailure(out.detail, true));
    case PostFailure::BodyRead: return fail_at(7, TransportFailure(out.detail, false));
    case PostFailure::BodyTooLarge: return fail_at(9, qz_base::Error("controller response is too large"));
    case PostFailure::None: break;
  }
  if (status >= 200 && status <= 299) return RawReply{status, out.body};
  // What arrives here is a completed exchange with a status that is neither 2xx nor a denial, such
  // as 408, 429 or 503.
  return fail_at(6, qz_base::Error(fmt::format("controller returned {}", status_text(status))));
}

}  // namespace qz_stream::managed_session

namespace qz_stream::diagnostic_output {

// The stdio lock can be taken again by its holder, so fwrite and fputc work inside it. Without it,
// another thread's output could land between the text and its newline.
void stderr_line(std::string_view line) {
  ::flockfile(stderr);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fputc('\n', stderr);
  ::funlockfile(stderr);
}

}  // namespace qz_stream::diagnostic_output
