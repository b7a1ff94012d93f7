#include "client/admission/admission.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/random.hpp"
#include "base/secret.hpp"
#include "net/identity.hpp"
#include "net/quic/error.hpp"
#include "stream/managed/policy.hpp"

namespace qz_stream::managed_session {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr milliseconds kStepLimit{5000};
constexpr milliseconds kAckLimit{8000};
constexpr milliseconds kCloseAfterEmptyAck{250};
constexpr milliseconds kDecisionLimit{65'000};
constexpr seconds kInitialRetryBudget{30};
constexpr std::string_view kHostClosedDuringAuthorization = "managed host closed during authorization";

// A close that the host sent (with its application's code, or its transport's), not one this
// side made or a connection lost on the way.
bool closed_by_host(const qz_net::quic::ConnectionError& e) {
  return e.kind() == qz_net::quic::CloseKind::ApplicationClosed || e.kind() == qz_net::quic::CloseKind::TransportClosed;
}

// `op` within `limit`, or StepTimedOut with `message`.
template <class T>
asio::awaitable<T> within(qz_base::Clock& clock, milliseconds limit, asio::awaitable<T> op, std::string message) {
  std::optional<T> out;
  bool expired = false;
  try {
    out.emplace(co_await qz_base::timeout(clock, limit, std::move(op)));
  } catch (const qz_base::TimedOut&) {
    expired = true;
  }
  if (expired) throw StepTimedOut(std::move(message));
  co_return std::move(*out);
}

asio::awaitable<void> within_void(qz_base::Clock& clock, milliseconds limit, asio::awaitable<void> op,
                                  std::string message) {
  bool expired = false;
  try {
    co_await qz_base::timeout(clock, limit, std::move(op));
  } catch (const qz_base::TimedOut&) {
    expired = true;
  }
  if (expired) throw StepTimedOut(std::move(message));
}

// A one-attempt Ed25519 key from 32 random bytes; the seed is wiped at once.
class SessionKey {
 public:
  SessionKey() {
    qz_base::SecretArray<32> seed;
    try {
      qz_base::fill_random(std::span<unsigned char>(seed.data(), seed.size()));
    } catch (const qz_base::Error& e) {
      throw qz_base::Error("generate managed session key", e);
    }
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (key_ == nullptr) qz_base::fail("create managed session key");
  }
  ~SessionKey() { EVP_PKEY_free(key_); }
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;

  std::string public_hex() const {
    std::array<std::uint8_t, 32> out{};
    std::size_t n = out.size();
    if (EVP_PKEY_get_raw_public_key(key_, out.data(), &n) != 1 || n != out.size()) {
      qz_base::fail("create managed session key");
    }
    return hex(out);
  }
  std::string sign_hex(std::string_view message) const {
    std::array<std::uint8_t, 64> sig{};
    std::size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                    EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || n != sig.size()) qz_base::fail("sign managed session grant");
    return hex(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// An application close by the host with one of `codes`, directly or beneath a stream error.
bool host_closed_with(const qz_base::Error& error, std::initializer_list<std::uint64_t> codes) {
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    const auto* c = dynamic_cast<const qz_net::quic::ConnectionError*>(e);
    if (c == nullptr || c->kind() != qz_net::quic::CloseKind::ApplicationClosed) continue;
    for (auto code : codes) {
      if (c->code() == code) return true;
    }
  }
  return false;
}

bool connection_lost(const qz_base::Error& error) {
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    const auto* c = dynamic_cast<const qz_net::quic::ConnectionError*>(e);
    if (c != nullptr && (c->kind() == qz_net::quic::CloseKind::Reset || c->kind() == qz_net::quic::CloseKind::TimedOut)) {
      return true;
    }
  }
  return false;
}

bool http_transport(const qz_base::Error& error) {
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    if (const auto* t = dynamic_cast<const TransportFailure*>(e); t != nullptr && t->retryable()) return true;
  }
  return false;
}

// A controller that answered with a status that asks to be tried later: 408, 429 or one outside
// 400-499 (every other 4xx is a denial, raised apart). The request's stage 6 is that answer.
bool transient_controller_status(const qz_base::Error& error) {
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    if (const auto* f = dynamic_cast<const ControllerRequestFailure*>(e); f != nullptr && f->stage() == 6) return true;
  }
  return false;
}

// Whether a request's status, when it had one, is a refusal: 400-499 but 408 and 429.
bool refusing_status(std::uint16_t status) { return status >= 400 && status <= 499 && status != 408 && status != 429; }

// A controller that gave no whole answer: it could not be reached, ran out of time, dropped or
// reset the connection after taking the request, or broke off inside the reply's body. A body cut
// short after a refusing status is still that refusal, and an oversized reply is an answer.
bool controller_gave_no_answer(const qz_base::Error& error) {
  const auto* request = qz_base::find<ControllerRequestFailure>(error);
  if (request == nullptr || refusing_status(request->status())) return false;
  for (const qz_base::Error* e = request->source(); e != nullptr; e = e->source()) {
    if (dynamic_cast<const TransportFailure*>(e) != nullptr) return true;
  }
  return false;
}

// What the viewer retries of a controller failure: no answer at all, or a passing one. (The
// host's own check, for its consume, stays with the transport failures it marks retryable.)
bool transient_controller_failure(const ControllerError& error) {
  return http_transport(error) || controller_gave_no_answer(error) || transient_controller_status(error);
}

const ControllerError* other_controller_error(const qz_base::Error& error) {
  const auto* c = qz_base::find<ControllerError>(error);
  return c != nullptr && !c->is_denied() ? c : nullptr;
}

}  // namespace

void verify_peer_fingerprint(const qz_net::quic::Connection& connection, const std::array<std::uint8_t, 32>& expected) {
  const auto chain = connection.peer_certificates();
  if (chain.empty()) qz_base::fail("managed connection peer sent no certificate");
  const qz_net::Fingerprint actual = qz_net::sha256(chain.front());
  if (!qz_net::fingerprint_equal(actual, expected)) qz_base::fail("managed connection certificate fingerprint mismatch");
}

void validate_grant(const GrantResponse& grant, const ManagedViewerPolicy& policy) {
  validate_version(grant.version);
  validate_id("grant_id", grant.grant_id);
  validate_token("grant_token", grant.grant_token);
  if (grant.workspace_id != policy.workspace_id || grant.host_id != policy.host_id) {
    qz_base::fail("controller grant target does not match managed viewer configuration");
  }
  const auto fingerprint = parse_fingerprint(grant.host_fingerprint);
  if (CRYPTO_memcmp(fingerprint.data(), policy.host_fingerprint.data(), fingerprint.size()) != 0) {
    qz_base::fail("controller grant host fingerprint does not match the authenticated peer");
  }
  if (grant.expires_at <= grant.server_time) qz_base::fail("controller returned an expired grant");
}

std::string signed_message(std::string_view grant_id, std::string_view host_id, std::string_view binding) {
  return fmt::format("{}\n{}\n{}\n{}", kTeamSignatureLabel, grant_id, host_id, binding);
}

GrantResponse request_grant_blocking(const ManagedViewerPolicy& policy, const IssueRequest& request) {
  const RawReply raw =
      post_controller_blocking(policy.authority, policy.viewer_token, kGrantPath, qz_base::json::encode(request));
  return decode_controller_reply<GrantResponse>(raw).second;
}

asio::awaitable<ManagedLease> read_viewer_ack(qz_net::quic::RecvStream& recv) {
  std::array<std::uint8_t, 5> header{};
  std::shared_ptr<const qz_base::Error> failure;
  bool empty = false;
  try {
    co_await recv.read_exact(header);
  } catch (const qz_net::quic::StreamError& e) {
    empty = e.kind() == qz_net::quic::StreamErrorKind::FinishedEarly && e.read() == 0;
    failure = e.clone();
  } catch (const qz_base::Error& e) {
    failure = e.clone();
  }
  if (empty) throw qz_base::Error("read managed authentication frame header", InterruptedViewerAckHeader());
  if (failure) throw qz_base::Error("read managed authentication frame header", failure);
  if (header[0] != kAuthStreamTag) qz_base::fail("managed authentication stream has the wrong tag");
  std::string body(frame_length(std::span<const std::uint8_t, 4>(header.data() + 1, 4)), '\0');
  qz_base::WipeOnExit wipe(body);
  try {
    co_await recv.read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("read managed authentication frame body", e);
  }
  try {
    co_return qz_base::json::decode<ManagedLease>(body, {.max_bytes = kFrameMaxBytes});
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("decode managed authentication frame", e);
  }
}

asio::awaitable<ManagedLease> authenticate_viewer(qz_net::quic::Connection connection, ViewerPolicyRef policy,
                                                  AdmissionClock clocks) {
  qz_base::Clock& clock = clocks.get();
  verify_peer_fingerprint(connection, policy->host_fingerprint);
  auto opening = connection.open_bi();
  qz_net::quic::BiStream stream =
      co_await within(clock, kStepLimit, std::move(opening), "open managed authentication stream timed out");
  const std::array<std::uint8_t, 1> tag{kAuthStreamTag};
  auto tagging = stream.first.write_all(tag);
  co_await within_void(clock, kStepLimit, std::move(tagging), "write managed authentication tag timed out");

  const SessionKey key;
  IssueRequest issue{policy->workspace_id, policy->host_id, key.public_hex()};
  const auto grant_start = std::chrono::steady_clock::now();
  auto work = [&policy, &issue] { return request_grant_blocking(*policy, issue); };
  std::optional<GrantResponse> grant;
  std::exception_ptr grant_failure;
  try {
    grant.emplace(co_await qz_base::spawn_blocking(std::move(work)));
  } catch (const qz_base::Error&) {
    grant_failure = std::current_exception();
  }
  startup_trace("viewer-grant-post", grant_start);
  if (grant_failure) std::rethrow_exception(grant_failure);
  validate_grant(*grant, *policy);

  const std::string binding = co_await channel_binding(connection);
  AuthFrame frame;
  frame.grant_id = grant->grant_id;
  frame.grant_token = grant->grant_token;
  frame.viewer_signature = key.sign_hex(signed_message(grant->grant_id, grant->host_id, binding));
  std::string json;
  try {
    json = qz_base::json::encode(frame);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("encode managed authentication frame", e);
  }
  qz_base::wipe(frame.grant_token);
  auto writing = write_frame_payload(stream.first, std::move(json));
  co_await within_void(clock, kStepLimit, std::move(writing), "write managed authentication request timed out");
  try {
    co_await stream.first.finish();
  } catch (const qz_net::quic::ConnectionError& e) {
    // The host reads the request as it arrives and may close before this side has finished it:
    // that close is its answer as much as one after an empty acknowledgement, and says the same.
    if (closed_by_host(e)) throw qz_base::Error(std::string(kHostClosedDuringAuthorization), e);
    throw qz_base::Error("finish managed authentication request", e);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("finish managed authentication request", e);
  }

  const auto ack_start = std::chrono::steady_clock::now();
  std::optional<ManagedLease> lease;
  std::exception_ptr ack_failure;
  bool interrupted = false;
  try {
    auto reading = read_viewer_ack(stream.second);
    lease.emplace(co_await within(clock, kAckLimit, std::move(reading), "managed host authentication timed out"));
  } catch (const qz_base::Error& e) {
    ack_failure = std::current_exception();
    interrupted = qz_base::has<InterruptedViewerAckHeader>(e);
  }
  startup_trace("viewer-lease-ack-await", ack_start);
  if (interrupted) {
    // An empty acknowledgement usually means the host is about to close and say why.
    std::optional<qz_net::quic::ConnectionError> closed;
    try {
      auto closing = connection.closed();
      closed.emplace(co_await qz_base::timeout(clock, kCloseAfterEmptyAck, std::move(closing)));
    } catch (const qz_base::Error&) {
    }
    if (closed) throw qz_base::Error(std::string(kHostClosedDuringAuthorization), *closed);
  }
  if (ack_failure) std::rethrow_exception(ack_failure);
  validate_lease(*lease, policy->workspace_id, policy->host_id);
  co_return std::move(*lease);
}

bool retryable_initial_viewer_error(const qz_base::Error& error) {
  if (const auto* c = other_controller_error(error); c != nullptr && transient_controller_failure(*c)) return true;
  return host_closed_with(error, {76});
}

bool retryable_viewer_ack_error(const qz_base::Error& error) {
  if (const auto* c = other_controller_error(error)) return transient_controller_failure(*c);
  if (qz_base::has<InterruptedViewerAckHeader>(error) || qz_base::has<StepTimedOut>(error)) return true;
  return http_transport(error) || host_closed_with(error, {75, 76}) || connection_lost(error);
}

std::optional<std::chrono::nanoseconds> initial_auth_retry_remaining(qz_base::Instant start, qz_base::Instant now) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(kInitialRetryBudget - (now - start));
  if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return left;
}

// ---- the local approval wait ----------------------------------------------------------------

asio::awaitable<void> await_local_approval(qz_net::quic::Connection connection, const ManagedLease& lease,
                                           ApprovalNotifier notify, AdmissionClock clocks) {
  if (!lease.local_approval_required) co_return;
  if (!*lease.local_approval_required) qz_base::fail("invalid local host approval requirement");
  qz_base::Clock& clock = clocks.get();
  auto opening = connection.open_bi();
  qz_net::quic::BiStream stream =
      co_await within(clock, kStepLimit, std::move(opening), "open local approval stream timed out");
  auto hello = stream.first.write_all(kApprovalHello);
  co_await within_void(clock, kStepLimit, std::move(hello), "write local approval hello timed out");
  try {
    co_await stream.first.finish();
  } catch (const qz_base::Error& e) {
    // A host whose gate decided before this side finished its hello closes the connection: that
    // close is its answer, and is passed on as the reads below pass it on.
    if (qz_base::has<qz_net::quic::ConnectionError>(e)) throw;
    throw qz_base::Error("finish local approval hello", e);
  }
  std::array<std::uint8_t, 2> answer{};
  auto pending = stream.second.read_exact(answer);
  co_await within_void(clock, kStepLimit, std::move(pending), "local approval pending response timed out");
  if (answer != kApprovalPending) qz_base::fail("host did not acknowledge local approval request");
  if (notify) notify(1);
  auto decision = stream.second.read_exact(answer);
  co_await within_void(clock, kDecisionLimit, std::move(decision), "local host approval timed out");
  if (answer == kApprovalApproved) {
    if (notify) notify(2);
    co_return;
  }
  if (answer == kApprovalDenied) throw ApprovalDenied();
  qz_base::fail("host sent invalid local approval result");
}

std::uint8_t approval_failure_state(const qz_base::Error& error) {
  // Read from the whole chain: a host that decides first (its own 60 s gate ran out, or its user
  // said no before the bytes went) closes the connection, and its reason is the read's cause.
  const std::string text = error.chain();
  if (qz_base::has<ApprovalDenied>(error) || text.find("denied") != std::string::npos) return 3;
  if (qz_base::has<StepTimedOut>(error) || text.find("timed out") != std::string::npos) return 4;
  return 5;
}

}  // namespace qz_stream::managed_session
