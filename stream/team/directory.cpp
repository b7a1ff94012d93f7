/*
 * Looks up a Team host through the directory's HTTP interface with the viewer's bearer token, and
 * checks the answer before handing it on. In resolve, the ids are checked first, host_url builds
 * the address, get_json runs get_blocking off the coroutine and decodes the body, and
 * validate_target turns the raw text into typed addresses and fingerprint bytes. Failures travel
 * as error chains: a user message on top, with an HTTP status or a client error beneath it, which
 * directory_status and retryable_target_transport look for. The GET throws on a status other than
 * 200, while the POST returns the answer for its caller to judge. Both read the same credentials_,
 * which no method here changes.
 */
#include "stream/team/directory.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/reach.hpp"
#include "base/random.hpp"
#include "net/hostport.hpp"
#include "signal/http.hpp"
#include "signal/login.hpp"
#include "signal/web_origin.hpp"
#include "stream/enrollment/files.hpp"
#include "stream/managed/policy.hpp"

namespace qz_stream::team_directory {

namespace {

bool lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The caller must have passed c through lower_hex_digit: 'c' gives 12, but 'A' would give -22 and
// corrupt the byte built from it.
int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The status is attached as the cause rather than written into the text, so directory_status can
// still find it under a message that does not mention it, such as "the selected Team host is busy"
// over a 409.
qz_base::Error with_status(std::string message, std::uint16_t status) {
  return qz_base::Error(std::move(message), DirectoryHttpStatus(status));
}

qz_base::Error generic_failure(std::uint16_t status) {
  return with_status(fmt::format("Team directory request failed (HTTP {})", managed_session::status_text(status)),
                     status);
}

// The message a directory code stands for, under any status but the 409 rule.
std::optional<std::string_view> code_message(std::string_view code) {
  struct Row {
    std::string_view code;
    std::string_view message;
  };
  static constexpr Row kRows[] = {
      {"host_busy", "the selected Team host is busy"},
      {"host_full", "the selected Team host is full"},
      {"not_found", "the selected Team resource was not found"},
      {"host_offline", "the selected Team host is offline"},
      {"unauthorized", "Team viewer registration is no longer authorized"},
      {"rate_limited", "Team directory is temporarily rate limited"},
      {"update_required", "the selected Team host requires an update"},
  };
  // An unknown code yields none rather than an error, so a code added by the directory falls back
  // to the generic message in throw_refusal.
  for (const Row& row : kRows) {
    if (row.code == code) return row.message;
  }
  return std::nullopt;
}

// The answer of one exchange; when none arrived, `no_answer` over the client's error is thrown.
Response response_of(qz_signal::http::Exchange ex, std::string_view no_answer) {
  Response response;
  response.status = static_cast<std::uint16_t>(ex.status);
  response.overflow = ex.overflow;
  response.body = std::move(ex.body);
  // An overflow is left to check_bounded, which reports it as too large instead of as a client
  // error. For other failures, status 0 means no answer began, so it throws; with a status the
  // partial answer is kept, because throw_refusal can still classify a 503 whose body broke off.
  if (ex.code != CURLE_OK && !ex.overflow) {
    const qz_signal::http::HttpError cause(qz_signal::http::failure_kind(ex.code), ex.detail);
    if (ex.status == 0) throw qz_base::Error(std::string(no_answer), cause);
    response.read_failure = cause.clone();
  }
  return response;
}

}  // namespace

DirectoryHttpStatus::DirectoryHttpStatus(std::uint16_t status)
    : ErrorType(fmt::format("Team directory HTTP {}", managed_session::status_text(status))), status_(status) {}

std::optional<std::uint16_t> directory_status(const qz_base::Error& error) {
  if (const auto* s = qz_base::find<DirectoryHttpStatus>(error)) return s->status();
  return std::nullopt;
}

std::string ResolvedTarget::fingerprint_hex() const { return hex(fingerprint); }

std::string hex(std::span<const std::uint8_t> bytes) { return managed_session::hex(bytes.data(), bytes.size()); }

// The ids become path segments in host_url, and this alphabet has no '/', '.' or '%', so an id
// cannot alter the shape of the path. An empty value skips the loop and is refused by the size
// test alone.
void validate_id(std::string_view value, std::string_view label) {
  bool ok = !value.empty() && value.size() <= 128;
  for (char c : value) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  if (!ok) qz_base::fail("invalid Team {}", label);
}

SocketAddress validate_socket(std::string_view text) {
  // A scope such as "%eth0" names an interface of one machine and means nothing on another, so it
  // is refused before parsing.
  if (text.find('%') != std::string_view::npos) qz_base::fail("Team directory returned a scoped socket address");
  std::optional<SocketAddress> parsed = qz_net::hostport::endpoint(text);
  bool port_zero = false;
  if (!parsed) {
    // The shared reader refuses port 0 outright; here it is a parsable address that is no
    // unicast destination, and reported as such.
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos && text.substr(colon + 1) == "0") {
      parsed = qz_net::hostport::endpoint(std::string(text.substr(0, colon)) + ":1");
      port_zero = parsed.has_value();
    }
  }
  if (!parsed) qz_base::fail("Team directory returned an invalid socket address");
  const auto address = parsed->address();
  bool unicast = !port_zero;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    unicast = unicast && !address.is_unspecified() && bytes[0] < 224;
  } else {
    const auto v6 = address.to_v6();
    unicast = unicast && !v6.is_unspecified() && !v6.is_multicast() && !v6.is_v4_mapped();
  }
  if (!unicast) qz_base::fail("Team directory returned a non-unicast socket address");
  return *parsed;
}

// One bad field refuses the whole answer; a single invalid address is not skipped. The two id
// views must not point into response, whose strings are moved out at the end.
ResolvedTarget validate_target(TargetResponse response, std::string_view workspace_id, std::string_view host_id) {
  if (response.version != 1) qz_base::fail("unsupported Team directory response version");
  if (response.workspace_id != workspace_id || response.host_id != host_id) {
    qz_base::fail("Team directory returned a different target");
  }
  const std::string& fp = response.host_fingerprint;
  bool fp_ok = fp.size() == 64;
  for (char c : fp) fp_ok = fp_ok && lower_hex_digit(c);
  if (!fp_ok) qz_base::fail("Team directory returned an invalid host fingerprint");
  ResolvedTarget out;
  for (std::size_t i = 0; i < out.fingerprint.size(); ++i) {
    // The length and digit checks above must come first, since this reads fp up to index 63 and
    // nibble does not check its input. The pair "a3" becomes 10 << 4 | 3, which is 163.
    out.fingerprint[i] = static_cast<std::uint8_t>(nibble(fp[2 * i]) << 4 | nibble(fp[2 * i + 1]));
  }
  if (response.addresses.empty() || response.addresses.size() > 8) {
    qz_base::fail("Team directory returned an invalid address count");
  }
  for (const auto& a : response.addresses) out.addresses.push_back(validate_socket(a));
  if (response.relay_addrs.size() > 2) qz_base::fail("Team directory returned too many relay addresses");
  for (const auto& a : response.relay_addrs) out.relay_addrs.push_back(validate_socket(a));
  out.workspace_id = std::move(response.workspace_id);
  out.host_id = std::move(response.host_id);
  return out;
}

bool retryable_target_transport(const qz_base::Error& error) {
  using qz_signal::http::FailureKind;
  // The walk is needed because response_of puts the client's error beneath a message such as
  // "contact Team directory", so the outermost error is not an HttpError itself.
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    const auto* h = dynamic_cast<const qz_signal::http::HttpError*>(e);
    if (h != nullptr && (h->kind() == FailureKind::Timeout || h->kind() == FailureKind::Connect)) return true;
  }
  return false;
}

void check_bounded(const Response& response, std::size_t limit) {
  // The size is compared again although the client has its own cap, because get_blocking may let
  // it read more than limit. Size comes before the read failure, so an oversized body is reported
  // as such.
  if (response.overflow || response.body.size() > limit) qz_base::fail("Team directory response was too large");
  if (response.read_failure) throw qz_base::Error("read Team directory response", *response.read_failure);
}

void throw_refusal(const Response& response) {
  const std::uint16_t status = response.status;
  // Rate limiting and server errors are settled from the status alone, before the body is decoded,
  // so a 503 carrying an HTML page still keeps its status and callers can treat it as transient.
  if (status == 429) throw with_status("Team directory is temporarily rate limited", status);
  if (status >= 500 && status <= 599) throw generic_failure(status);
  const auto body = read_bounded_json<ErrorResponse>(response, kErrorMaxBytes);
  // Both the status and the code must match; the same code under another status has no row in the
  // table and ends in the generic failure.
  if (status == 409 && body.code == "desktop_unavailable") throw qz_net::reach::HostDesktopUnavailable();
  if (body.code) {
    if (auto message = code_message(*body.code)) throw with_status(std::string(*message), status);
  }
  throw generic_failure(status);
}

std::string host_url(std::string_view authority, std::string_view workspace_id, std::string_view host_id,
                     std::string_view last) {
  auto parsed = boost::urls::parse_absolute_uri(authority);
  if (!parsed) qz_base::fail("invalid Team directory authority");
  boost::urls::url url(*parsed);
  auto segments = url.segments();
  for (std::string_view s : {std::string_view("v2"), std::string_view("viewer"), std::string_view("workspaces"),
                             workspace_id, std::string_view("hosts"), host_id, last}) {
    // Appending by segment lets the URL library place the slashes and escape what needs it. With
    // path "/" and the ids w1 and h1, last "target" gives
    // /v2/viewer/workspaces/w1/hosts/h1/target.
    segments.push_back(s);
  }
  return std::string(url.buffer());
}

std::optional<TeamDirectory> TeamDirectory::load() {
  auto credentials = managed_session::load_viewer_credentials();
  if (!credentials) return std::nullopt;
  return TeamDirectory(std::move(*credentials));
}

Response TeamDirectory::get_blocking(const std::string& url, std::chrono::milliseconds timeout,
                                     std::size_t limit) const {
  qz_signal::http::Request request;
  request.add_bearer(credentials_.viewer_token);
  const std::string capabilities = fmt::format("X-Quenzel-Capabilities: {}", kGetCapabilities);
  request.add_header(capabilities.c_str());
  curl_easy_setopt(request.handle(), CURLOPT_HTTPGET, 1L);
  // With redirects off, a 302 comes back as a status other than 200 and is refused, and the bearer
  // token is not carried on to another location.
  curl_easy_setopt(request.handle(), CURLOPT_FOLLOWLOCATION, 0L);
  qz_signal::http::Limits limits;
  limits.total = timeout;
  limits.connect = credentials_.client ? credentials_.client->connect : std::chrono::milliseconds(5000);
  // An error body is bounded by its own 8192 bytes whatever the caller's bound.
  limits.max_body = std::max(limit, kErrorMaxBytes);
  Response response = response_of(request.exchange(url, limits), "contact Team directory");
  // A 200 whose body overflowed or broke off is still returned here; the caller must pass it
  // through check_bounded or read_bounded_json before using the body.
  if (response.status != 200) throw_refusal(response);
  return response;
}

std::string punch_token() {
  std::array<std::uint8_t, 16> raw{};
  qz_base::fill_random(std::span<unsigned char>(raw.data(), raw.size()));
  return hex(raw);
}

Response TeamDirectory::post_blocking(const std::string& url, const std::string& json,
                                      std::optional<std::string> local_ip) const {
  qz_signal::http::Request request;
  request.add_bearer(credentials_.viewer_token);
  const std::string capabilities = fmt::format("X-Quenzel-Capabilities: {}", kPostCapabilities);
  request.add_header(capabilities.c_str());
  request.add_header("Content-Type: application/json");
  curl_easy_setopt(request.handle(), CURLOPT_POST, 1L);
  // curl keeps this pointer without copying the text, so json must stay unchanged until the
  // exchange has finished.
  curl_easy_setopt(request.handle(), CURLOPT_POSTFIELDS, json.c_str());
  curl_easy_setopt(request.handle(), CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
  curl_easy_setopt(request.handle(), CURLOPT_FOLLOWLOCATION, 0L);
  // The directory sees the request arrive over the media sockets' route.
  const std::string interface = local_ip ? "host!" + *local_ip : std::string();
  if (local_ip) curl_easy_setopt(request.handle(), CURLOPT_INTERFACE, interface.c_str());
  qz_signal::http::Limits limits;
  limits.total = kPostTimeout;
  limits.connect = credentials_.client ? credentials_.client->connect : std::chrono::milliseconds(5000);
  limits.max_body = kTargetMaxBytes;
  return response_of(request.exchange(url, limits), "request failed");
}

// The ids are taken by value so that they live in the coroutine frame and can be compared with the
// answer after the suspension. The TeamDirectory itself is only referenced and must outlive the
// wait.
boost::asio::awaitable<ResolvedTarget> TeamDirectory::resolve(std::string workspace_id, std::string host_id) const {
  validate_id(workspace_id, "workspace id");
  validate_id(host_id, "host id");
  std::string url = host_url(credentials_.authority, workspace_id, host_id, "target");
  TargetResponse answer = co_await get_json<TargetResponse>(std::move(url), kTargetMaxBytes);
  co_return validate_target(std::move(answer), workspace_id, host_id);
}

bool TeamDirectory::logout() { return team_enrollment::remove_viewer_registration(); }

namespace {

// The normalised text of an absolute address, or none when it is not one.
std::optional<std::string> normalised(std::string_view text) {
  try {
    return qz_signal::web_origin::parse(text).text();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> TeamDirectory::support_token_for(std::string_view web_origin) const {
  // The token stands for a company registration; only the hosted website, reached for a
  // registration with the hosted Team service, may act on it. A self-hosted directory's token
  // never leaves for another service.
  const auto hosted = qz_signal::login::hosted_origins();
  const auto asked = normalised(web_origin);
  // The test for none comes first because two empty optionals compare equal: without it,
  // unreadable text on both sides would count as a match and release the token.
  if (!asked || asked != normalised(hosted.web + "/")) return std::nullopt;
  const auto authority = normalised(credentials_.authority);
  if (!authority || authority != normalised(hosted.team_api + "/")) return std::nullopt;
  return credentials_.viewer_token;
}

boost::asio::awaitable<qz_signal::inventory::Opened> TeamDirectory::inventory_events(qz_base::Clock& clock) const {
  co_return co_await qz_signal::inventory::hosted(credentials_.authority, "/v2/viewer/events",
                                                  credentials_.viewer_token, clock);
}

// The ids and the fingerprint come from one checked answer; mixing two lookups could pair a host
// id with another host's fingerprint.
managed_session::ViewerPolicyRef TeamDirectory::policy_for(const ResolvedTarget& target) const {
  return managed_session::ManagedViewerPolicy::selected(credentials_, target.workspace_id, target.host_id,
                                                        target.fingerprint);
}

}  // namespace qz_stream::team_directory
