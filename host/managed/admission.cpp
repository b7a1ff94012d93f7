/*
 * Admits a managed viewer on the host: it reads the auth frame, turns away grants it can refuse by
 * itself, spends the grant at the controller, acknowledges the lease, asks the local user when
 * there is a gate, and waits for the media stream. Consuming runs in its own task, which hands
 * back lease, monitor guard and shared state together. Two mutex-guarded stores outlive a single
 * admission: the list of admitted connections and the process-wide record of answered and refused
 * grants. That record is asked before a grant is consumed and told the answer before the viewer is
 * acknowledged.
 */
#include "host/managed/admission.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>

#include "host/session/approval.hpp"
#include "host/session/peer.hpp"

namespace qz_stream::managed_session {

namespace {

using qz_base::Duration;
using std::chrono::seconds;

// Owned through one shared_ptr that is moved into consume_task, so the destructor wipes this copy
// of the token and signature on each way out of the task, a throw included.
struct ConsumeProof {
  std::string grant_id;
  std::string grant_token;
  std::string viewer_signature;
  std::string channel_binding;
  ~ConsumeProof() {
    qz_base::wipe(grant_token);
    qz_base::wipe(viewer_signature);
  }
};

// What consume_task hands to the admission. The guard is optional because the struct is built
// empty and filled only once the monitor runs; `state` is the same object the monitor was given,
// so later changes to it are seen here.
struct Consumed {
  ManagedLease lease;
  std::optional<ManagedLeaseGuard> guard;
  SharedLeaseState state;
};

// Runs `op` under `limit`; its expiry fails with `message`.
template <class T>
boost::asio::awaitable<T> within(qz_base::Clock& clock, Duration limit, boost::asio::awaitable<T> op,
                                 std::string_view message) {
  // Only the expiry is reworded; other errors of `op` pass through unchanged, so callers can still
  // tell a failed stream from a slow one.
  try {
    co_return co_await qz_base::timeout(clock, limit, std::move(op));
  } catch (const qz_base::TimedOut&) {
    throw qz_base::Error(std::string(message));
  }
}

boost::asio::awaitable<std::shared_ptr<Consumed>> consume_task(std::shared_ptr<ConsumeProof> proof,
                                                               std::string binding, PolicyRef policy,
                                                               qz_net::quic::Connection connection,
                                                               qz_base::Clock* clock) {
  ClockSample anchor;
  try {
    // Taken before the request goes out, so the time the controller takes to answer counts against
    // the lease. Sampling it after the reply would let the host hold the lease longer than
    // granted.
    anchor = ClockSample::now(*clock);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("read sleep-inclusive managed lease clock", e);
  }
  // The monitor's deadline is counted from this instant, also before the request. The steady clock
  // below serves only the startup trace.
  const qz_base::Instant started = clock->now();
  const auto trace_start = std::chrono::steady_clock::now();
  // The form is checked before anything is sent. The hex fields are decoded only to make a
  // malformed one throw; the decoded bytes are dropped and the text itself is sent.
  validate_id("grant_id", proof->grant_id);
  validate_token("grant_token", proof->grant_token);
  (void)decode_hex<64>(proof->viewer_signature);
  (void)decode_hex<32>(proof->channel_binding);
  ConsumeRequest request;
  request.grant_id = proof->grant_id;
  request.grant_token = proof->grant_token;
  request.viewer_signature = proof->viewer_signature;
  request.channel_binding = proof->channel_binding;

  ManagedLease lease;
  try {
    auto reply = co_await post_json_typed_with_status<ManagedLease>(policy, "/v2/host/session-grants/consume",
                                                                    std::move(request));
    lease = std::move(reply.second);
    startup_trace("host-consume-post", trace_start);
  } catch (const qz_base::Error& e) {
    startup_trace("host-consume-post", trace_start);
    // Closed here as well as by the admission's caller, since this task may outlive an abandoned
    // admission and then nobody else would act on the error. It is rethrown so that the waiting
    // side can tell a retryable failure from an answer.
    if (retryable_host_controller_error(e)) connection.close(76, "managed controller unavailable");
    throw;
  }
  // Tests whether the field is present, not its value: even an explicit false from the controller
  // is refused. The field is set only by this host, in the acknowledgement.
  if (lease.local_approval_required) qz_base::fail("controller cannot set local host approval policy");
  validate_lease(lease, policy->workspace_id, policy->host_id);
  // The lifetime comes from the controller's own two times, so a difference between its clock and
  // the host's does not stretch it; the host then measures it from `anchor`.
  const Duration lifetime = lease_ttl(lease.server_time, lease.expires_at);
  if (lease_expired(*clock, anchor, lifetime, lease.expires_at)) {
    qz_base::fail("managed lease elapsed before admission completed");
  }
  // Filled in completely before the monitor gets it, because from then on it is shared and has to
  // be read under its mutex.
  auto state = std::make_shared<LeaseState>();
  state->anchor = anchor;
  state->lifetime = lifetime;
  state->expires_at = lease.expires_at;
  const auto runtime = co_await qz_base::current_runtime();
  auto guard = start_lease_monitor(
      MonitorStart{.peer = std::make_shared<session_peer::QuicPeer>(connection),
                   .policy = policy,
                   .channel_binding = binding,
                   .lease = lease,
                   .anchor = anchor,
                   .lifetime = lifetime,
                   .deadline = started + lifetime,
                   .state = state,
                   .clock = clock},
      runtime);
  auto out = std::make_shared<Consumed>();
  out->lease = std::move(lease);
  out->guard.emplace(std::move(guard));
  out->state = std::move(state);
  co_return out;
}

// Gives the write as an awaitable that `within` can put a limit on. The array is held by reference
// across the await, so it has to outlive the write.
boost::asio::awaitable<void> write_two(qz_net::quic::SendStream& send, const std::array<std::uint8_t, 2>& bytes) {
  co_await send.write_all(std::span<const std::uint8_t>(bytes));
}

// The host's side of the local approval exchange; returns once the local user approved.
boost::asio::awaitable<void> local_approval(qz_net::quic::Connection& connection, const ManagedLease& lease,
                                            host_approval::Gate& gate, const AdmissionEnv& env,
                                            qz_base::Clock& clock) {
  auto stream = co_await within(clock, seconds(2), connection.accept_bi(), "viewer opened no local approval stream");
  std::array<std::uint8_t, 2> hello{};
  co_await within(clock, seconds(2), stream.second.read_exact(hello), "viewer local approval hello timed out");
  // The hello must match exactly. Another value is taken as a viewer that can't do this exchange,
  // and the connection is closed with a text asking for an update.
  if (hello != kApprovalHello) {
    connection.close(3, "viewer update required for host approval");
    qz_base::fail("viewer does not support local host approval");
  }
  // Sent before the gate is asked, so the viewer has its answer to the hello while the user may
  // still take up to `approval_limit` to decide.
  co_await within(clock, seconds(2), write_two(stream.first, kApprovalPending), "send local approval pending timed out");
  auto peer = std::make_shared<session_peer::QuicPeer>(connection);
  bool approved = false;
  try {
    // Uses timeout directly instead of `within`, because an expiry must also close the connection
    // with its own text before the error is thrown.
    approved = co_await qz_base::timeout(clock, env.approval_limit,
                                         gate.request(peer, lease.user_id, lease.permission, lease.clipboard));
  } catch (const qz_base::TimedOut&) {
    connection.close(3, "host approval timed out");
    qz_base::fail("local host approval timed out");
  } catch (const qz_base::Error& e) {
    // A connection that already has a close reason keeps it. Otherwise the error chain is searched
    // for "timed out" to choose the close text, so rewording such errors in the gate changes what
    // the viewer is told.
    if (!connection.close_reason()) {
      const bool timed_out = e.chain().find("timed out") != std::string::npos;
      connection.close(3, timed_out ? "host approval timed out" : "host approval unavailable");
    }
    throw qz_base::Error("local host approval unavailable", e);
  }
  // A denial is written and the stream finished just like an approval; only then does a denial
  // close the connection and throw. An approval simply returns, and the admission goes on to the
  // media stream.
  co_await within(clock, seconds(2), write_two(stream.first, approved ? kApprovalApproved : kApprovalDenied),
                  "send local approval decision timed out");
  try {
    co_await stream.first.finish();
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("finish local approval decision", e);
  }
  if (!approved) {
    connection.close(3, "host denied local approval");
    qz_base::fail("host denied local approval");
  }
}

// One limit of 8 s covers the whole frame, with `tag_read` telling the reader whether the tag byte
// has already been taken off the stream.
boost::asio::awaitable<AuthFrame> read_frame_limited(qz_base::Clock& clock, qz_net::quic::RecvStream& recv,
                                                     bool tag_read) {
  co_return co_await within(clock, seconds(8), read_frame_tagged(recv, tag_read),
                            "managed viewer authentication timed out");
}

}  // namespace

boost::asio::awaitable<HostAuthenticated> authenticate_host_with_mode(qz_net::quic::BiStream auth,
                                                                      qz_net::quic::Connection connection,
                                                                      PolicyRef policy, TagMode mode,
                                                                      AdmissionEnv env) {
  // A pointer to this clock goes into the consume task and its monitor, so a clock passed in `env`
  // has to outlive both, not just this call.
  qz_base::Clock& clock = env.clock != nullptr ? *env.clock : qz_base::default_clock();
  AuthFrame frame = co_await read_frame_limited(clock, auth.second, mode == TagMode::AlreadyRead);
  // Wipes the frame's own token on return or throw; the copy in the proof is wiped by
  // ConsumeProof.
  qz_base::WipeOnExit wipe_token(frame.grant_token);
  validate_auth_frame(frame);
  // What can be refused without the controller is refused first. Grant ids and denials are
  // the controller's own: they are remembered under its address.
  const std::string source = policy->authority + " " + connection.remote_address().address().to_string();
  const std::string grant_key = policy->authority + " " + frame.grant_id;
  // Asked before the channel binding is computed and before a task is spawned, so a replayed grant
  // or a blocked address costs no controller request. The refusal text becomes the error.
  if (std::string refusal = grant_refusals().refuse_locally(source, grant_key); !refusal.empty()) {
    throw qz_base::Error(std::move(refusal));
  }
  const std::string binding = co_await channel_binding(connection);
  // Copied once, so that the acknowledgement and the approval step below decide by the same gate,
  // and the gate stays alive while the user is asked.
  std::shared_ptr<host_approval::Gate> gate = policy->approval_gate;

  auto proof = std::make_shared<ConsumeProof>();
  proof->grant_id = frame.grant_id;
  proof->grant_token = frame.grant_token;
  proof->viewer_signature = frame.viewer_signature;
  proof->channel_binding = binding;
  const auto runtime = co_await qz_base::current_runtime();
  // Its own task, so that it runs to its end (and its guard ends the lease) even when this
  // admission is abandoned.
  auto task = runtime.spawn("qz-consume", consume_task(std::move(proof), binding, policy, connection, &clock));
  std::shared_ptr<Consumed> consumed;
  try {
    // A cancelled task records nothing about the grant, since it is not known whether the
    // controller answered.
    consumed = co_await task.join();
  } catch (const qz_base::Cancelled& e) {
    throw qz_base::Error("managed consume completion task failed", e);
  } catch (const qz_base::Error& e) {
    // Answered by the controller (refused, or a lease this host refuses): the grant is spent,
    // and a refusal counts against its address. A controller that could not be reached has
    // spent nothing.
    if (!retryable_host_controller_error(e)) {
      // The grant id is remembered for each non-retryable error, but the address is charged only
      // when broker_denial_status finds a denial in it. A lease that this host rejects therefore
      // blocks the grant without counting towards kRefusedPerSource by itself.
      grant_refusals().answered(source, grant_key, broker_denial_status(e).has_value());
    }
    throw;
  }
  // Recorded before the acknowledgement, so the grant stays spent even if a later step of this
  // admission fails.
  grant_refusals().answered(source, grant_key, false);
  // From here the guard belongs to this coroutine: an error in any step below destroys it and so
  // ends the lease. It passes to the caller only in the result.
  ManagedLeaseGuard guard = std::move(*consumed->guard);
  ManagedLease lease = consumed->lease;

  // A copy is changed for the viewer, so the lease returned to the caller keeps `team_owner`.
  ManagedLease ack = lease;
  ack.team_owner.reset();
  ack.local_approval_required = gate ? std::optional<bool>(true) : std::nullopt;
  co_await within(clock, seconds(5), write_frame(auth.first, ack), "write managed authentication acknowledgement timed out");
  try {
    co_await auth.first.finish();
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("finish managed authentication acknowledgement", e);
  }
  if (gate) co_await local_approval(connection, lease, *gate, env, clock);

  // Streams are accepted in order: the approval stream, if there is a gate, has been taken above,
  // so the next one is the media stream.
  auto media = co_await within(clock, seconds(2), connection.accept_bi(), "managed viewer opened no media stream");
  ClockSample anchor;
  Duration lifetime{};
  std::int64_t expires_at = 0;
  {
    // The three values are copied under one lock, so that they belong to the same lease even if
    // the monitor updates the state meanwhile. The lock is released before the check.
    std::lock_guard lock(consumed->state->mutex);
    anchor = consumed->state->anchor;
    lifetime = consumed->state->lifetime;
    expires_at = consumed->state->expires_at;
  }
  // Checked again because the local decision alone may take 61 s by default, long enough for a
  // lease to run out or the viewer to leave.
  if (connection.close_reason() || lease_expired(clock, anchor, lifetime, expires_at)) {
    qz_base::fail("managed lease elapsed before media admission");
  }
  HostAuthenticated out{std::move(media), std::move(lease), std::move(guard)};
  co_return out;
}

boost::asio::awaitable<HostAuthenticated> authenticate_host(qz_net::quic::BiStream auth,
                                                            qz_net::quic::Connection connection, PolicyRef policy,
                                                            AdmissionEnv env) {
  co_return co_await authenticate_host_with_mode(std::move(auth), std::move(connection), std::move(policy),
                                                 TagMode::ToRead, env);
}

namespace {
std::mutex g_admitted_mutex;
// Searched by connection from front to back, always under the mutex. Entries of closed connections
// are swept out when the next one is remembered, not at the moment of closing.
std::vector<std::pair<qz_net::quic::Connection, AdmittedLease>> g_admitted;
}  // namespace

void remember_admitted(const qz_net::quic::Connection& connection, const ManagedLease& lease, ManagedLeaseView view) {
  std::lock_guard lock(g_admitted_mutex);
  std::erase_if(g_admitted, [](const auto& e) { return e.first.close_reason().has_value(); });
  g_admitted.emplace_back(connection, AdmittedLease{lease, std::move(view)});
}

std::optional<AdmittedLease> admitted_lease(const qz_net::quic::Connection& connection) {
  std::lock_guard lock(g_admitted_mutex);
  for (const auto& [c, admitted] : g_admitted) {
    // Returns a copy, so the caller can use it after the lock is released and the vector has moved
    // its entries.
    if (c == connection) return admitted;
  }
  return std::nullopt;
}

std::optional<std::string> admitted_user(const qz_net::quic::Connection& connection) {
  // Takes no lock itself: admitted_lease locks the same non-recursive mutex, and holding it here
  // would deadlock.
  auto admitted = admitted_lease(connection);
  if (!admitted) return std::nullopt;
  return admitted->lease.user_id;
}

namespace {

// `source` with the address at its end (after its last blank, or the whole text) replaced by
// its refusal source; a text that ends in no address stays as it is.
std::string source_key(const std::string& source) {
  const auto blank = source.rfind(' ');
  const std::size_t at = blank == std::string::npos ? 0 : blank + 1;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(source.substr(at), ec);
  if (ec) return source;
  return source.substr(0, at) + session_peer::refusal_source(address);
}

// Forgets the entry of `entries` that was heard from longest ago (`last` of its value).
template <class Map, class Last>
void forget_longest_silent(Map& entries, Last last) {
  auto oldest = entries.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // The strict comparison lets the first entry in map order win a tie. In an empty map `oldest`
    // is the end and nothing is erased.
    if (last(it->second) < last(oldest->second)) oldest = it;
  }
  if (oldest != entries.end()) entries.erase(oldest);
}

}  // namespace

GrantRefusals::GrantRefusals(qz_base::Clock* clock) : clock_(clock ? clock : &qz_base::default_clock()) {}

// The caller holds the mutex. Times are appended in order under that lock, so the front of each
// deque is its oldest and trimming can stop at the first one young enough. An age of exactly
// kGrantMemory is already forgotten.
void GrantRefusals::forget_old(qz_base::Instant now) {
  while (!grants_.empty() && (now - grants_.front().first >= kGrantMemory || grants_.size() > kRememberedGrants)) {
    grants_.pop_front();
  }
  for (auto it = refused_.begin(); it != refused_.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= kGrantMemory) times.pop_front();
    // Sources without times are dropped, so each deque left in the map has at least one entry,
    // which the `back()` in `answered` relies on.
    it = times.empty() ? refused_.erase(it) : std::next(it);
  }
  for (auto it = said_.begin(); it != said_.end();) {
    // An entry with unsaid refusals is kept past its minute, otherwise the next line said would
    // lose their number.
    it = now - it->second.first >= kGrantMemory && it->second.second == 0 ? said_.erase(it) : std::next(it);
  }
}

std::string GrantRefusals::refuse_locally(const std::string& address, const std::string& grant_id) {
  const std::string source = source_key(address);
  std::lock_guard lock(mutex_);
  forget_old(clock_->now());
  for (const auto& [at, id] : grants_) {
    if (id == grant_id) return "managed grant already presented";
  }
  // The window slides: with denials at 0, 10, 20 and 30 s an address is refused at 40 s, but at 60
  // s the first is forgotten, three remain and its grants may go out again. Refusals made here are
  // not recorded and don't prolong the block.
  if (auto it = refused_.find(source); it != refused_.end() && it->second.size() >= kRefusedPerSource) {
    return "too many refused managed grants from this address";
  }
  return {};
}

void GrantRefusals::answered(const std::string& address, const std::string& grant_id, bool refused) {
  const std::string source = source_key(address);
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  forget_old(now);
  grants_.emplace_back(now, grant_id);
  // forget_old has already brought the deque within its limit, so one removal is enough after the
  // append.
  if (grants_.size() > kRememberedGrants) grants_.pop_front();
  if (!refused) return;
  // A flood of addresses each forgets the one refused longest ago first, never this one.
  if (refused_.size() >= kRememberedSources && refused_.find(source) == refused_.end()) {
    forget_longest_silent(refused_, [](const std::deque<qz_base::Instant>& times) { return times.back(); });
  }
  refused_[source].push_back(now);
}

std::optional<std::size_t> GrantRefusals::say_refusal(const std::string& address) {
  const std::string source = source_key(address);
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  forget_old(now);
  auto it = said_.find(source);
  // With refusals at 0, 10 and 20 s, the first returns 0 and the next two return nothing and are
  // counted; one at 61 s returns 2 and starts the count afresh.
  if (it != said_.end() && now - it->second.first < kGrantMemory) {
    ++it->second.second;
    return std::nullopt;
  }
  const std::size_t unsaid = it == said_.end() ? 0 : it->second.second;
  // The count has been read above, and an entry is evicted only when this source has none, so its
  // own number is never lost here.
  if (said_.size() >= kRememberedSources && it == said_.end()) {
    forget_longest_silent(said_, [](const std::pair<qz_base::Instant, std::size_t>& said) { return said.first; });
  }
  said_[source] = {now, 0};
  return unsaid;
}

GrantRefusals& grant_refusals() {
  static GrantRefusals refusals;
  return refusals;
}

void close_failed_admission(const qz_net::quic::Connection& connection, const qz_base::Error& error) {
  // Uses the same code and text as consume_task for a retryable error, so the viewer sees the same
  // reason whichever of the two closes first.
  if (retryable_host_controller_error(error)) {
    connection.close(76, "managed controller unavailable");
  } else {
    connection.close(3, "managed authorization required");
  }
}

}  // namespace qz_stream::managed_session
