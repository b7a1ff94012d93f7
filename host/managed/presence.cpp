#include "host/managed/presence.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "host/directory/punch.hpp"
#include "host/directory/team_rendezvous.hpp"
#include "net/stunsock.hpp"
#include "signal/login.hpp"

namespace qz_stream::managed_session {

namespace {

using namespace std::chrono_literals;
using qz_base::Duration;
using qz_base::Instant;

void say(const std::string& line) { diagnostic_output::stderr_line(line); }

std::vector<std::string> relay_addresses(const PresenceInputs& in) {
  std::vector<std::string> out;
  if (!in.relay) return out;
  const auto current = in.relay->current();
  if (current && qz_net::stunsock::is_punch_ip(current->address()) && current->port() >= 1024) {
    out.push_back(signal_client::socket_addr_text(*current));
  }
  return out;
}

std::optional<bool> readiness_of(const PresenceInputs& in) {
  if (!in.readiness) return std::nullopt;
  if (in.readiness->is_closed()) return false;
  return in.readiness->get();
}

void milestone(std::optional<bool> ready, const qz_base::Clock& clock) {
  say(fmt::format("managed presence event=1 utc_ms={} ready={}", std::max<std::int64_t>(0, clock.unix_ms()),
                       ready.value_or(true) ? 1 : 0));
}

PresenceRequest request_for(const PresenceInputs& in, const PresenceSnapshot& s) {
  PresenceRequest r;
  r.host_fingerprint = in.fingerprint_hex;
  r.addresses = s.addresses;
  r.relay_addrs = s.relay_addrs;
  r.desktop_ready = s.desktop_ready;
  r.capabilities = capabilities_for(in.multi_client, in.attended);
  return r;
}

PresenceSnapshot snapshot_of(const PresenceInputs& in) {
  return PresenceSnapshot{presence_addresses(in), relay_addresses(in), readiness_of(in)};
}

// One publication on the blocking pool.
boost::asio::awaitable<void> publish(const PresenceInputs& in, const PresenceSnapshot& s) {
  const PresenceRequest request = request_for(in, s);
  const std::int64_t now = in.clock->unix_ms();
  auto work = [&in, &request, now] { publish_presence_blocking(*in.policy, request, now); };
  co_await qz_base::spawn_blocking(std::move(work));
}

struct Shared {
  std::mutex mutex;
  PresenceRateBudget budget;
};

// Waits for a free slot of the budget and takes it.
boost::asio::awaitable<void> reserve(Shared& shared, qz_base::Clock& clock) {
  for (;;) {
    Duration wait{};
    {
      std::lock_guard lock(shared.mutex);
      wait = shared.budget.delay(clock.now());
      if (wait == Duration::zero()) {
        shared.budget.record(clock.now());
        co_return;
      }
    }
    co_await qz_base::sleep_for(clock, wait);
  }
}

boost::asio::awaitable<PresenceSnapshot> startup_attempt(const PresenceInputs& in, Shared& shared) {
  co_await reserve(shared, *in.clock);
  PresenceSnapshot s = snapshot_of(in);
  try {
    co_await publish(in, s);
  } catch (const qz_base::Error& e) {
    std::lock_guard lock(shared.mutex);
    shared.budget.note_error(in.clock->now(), e);
    throw;
  }
  co_return s;
}

// The start-up loop: retried every 5 s (or the controller's wait) within 60 s.
boost::asio::awaitable<PresenceSnapshot> retry_presence_startup(const PresenceInputs& in, Shared& shared) {
  qz_base::Clock& clock = *in.clock;
  const Instant deadline = clock.now() + 60s;
  bool told_clock = false, told_transport = false;
  for (;;) {
    Duration wait = 5s;
    // Handled outside the catch: a coroutine cannot wait inside a handler.
    std::exception_ptr failure;
    std::shared_ptr<const qz_base::Error> failed;
    try {
      co_return co_await qz_base::timeout_at(clock, deadline, startup_attempt(in, shared));
    } catch (const qz_base::TimedOut&) {
      throw qz_base::Error("managed Team presence startup exceeded its retry budget");
    } catch (const qz_base::Error& e) {
      failure = std::current_exception();
      failed = e.clone();
    }
    {
      const qz_base::Error& e = *failed;
      if (qz_base::has<PresenceExpirationClockMismatch>(e)) {
        if (!std::exchange(told_clock, true)) {
          say("managed Team presence expiration disagrees with the local clock; waiting briefly for clock "
                   "synchronization");
        }
      } else if (retryable_presence_transport(e)) {
        if (!std::exchange(told_transport, true)) {
          say("managed Team presence transport unavailable; retrying within startup budget");
        }
      } else if (const auto* limited = qz_base::find<PresenceRateLimited>(e)) {
        wait = std::max(wait, limited->wait());
      } else {
        std::rethrow_exception(failure);
      }
      const Instant next = std::min(clock.now() + wait, deadline);
      if (next >= deadline) throw qz_base::Error("managed Team presence startup retry budget expired", e);
      co_await qz_base::sleep_until(clock, next);
      if (clock.now() >= deadline) throw qz_base::Error("managed Team presence startup retry budget expired", e);
    }
  }
}

boost::asio::awaitable<void> refresh_loop(PresenceInputs in, std::shared_ptr<Shared> shared, PresenceSnapshot accepted,
                                          qz_base::WatchSender<bool> published) {
  qz_base::Clock& clock = *in.clock;
  std::optional<team_rendezvous::Guard> rendezvous;
  if (in.rendezvous) {
    const auto runtime = co_await qz_base::current_runtime();
    rendezvous.emplace(team_rendezvous::start(runtime, in.policy->authority, in.policy->host_token, in.sockets,
                                              in.relay, published.subscribe()));
  }
  PresenceSnapshot attempted = accepted;
  Instant accepted_at = clock.now(), attempted_at = clock.now();
  std::optional<Instant> gathering_told;
  bool republish = false;
  qz_base::Ticker ticker(clock, 250ms);
  for (;;) {
    (void)co_await ticker.tick();
    PresenceSnapshot candidate;
    try {
      candidate = snapshot_of(in);
    } catch (const qz_base::Error& e) {
      if (!gathering_told || clock.now() - *gathering_told >= 5s) {
        say(fmt::format("managed Team presence refresh failed: {}", e.chain()));
        gathering_told = clock.now();
      }
      continue;
    }
    const Instant now = clock.now();
    const bool due = candidate != accepted || republish || now - accepted_at >= kPresenceRefresh;
    if (!due) continue;
    const bool readiness_news =
        candidate.desktop_ready != accepted.desktop_ready && candidate.desktop_ready != attempted.desktop_ready;
    if (!readiness_news && now - attempted_at < 5s) continue;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->budget.delay(now) != Duration::zero()) continue;
      shared->budget.record(now);
    }
    attempted_at = now;
    attempted = candidate;
    try {
      co_await publish(in, candidate);
    } catch (const qz_base::Error& e) {
      {
        std::lock_guard lock(shared->mutex);
        shared->budget.note_error(clock.now(), e);
      }
      republish = true;
      say(fmt::format("managed Team presence refresh failed: {}", e.chain()));
      continue;
    }
    if (candidate.desktop_ready != accepted.desktop_ready) milestone(candidate.desktop_ready, clock);
    const bool ready = candidate.desktop_ready.value_or(true);
    if (published.get() != ready) (void)published.send(ready);
    accepted = std::move(candidate);
    accepted_at = clock.now();
    republish = false;
  }
}

}  // namespace

Duration PresenceRateBudget::delay(Instant now) {
  while (!sent_.empty() && sent_.front() + kPresenceWindow <= now) sent_.pop_front();
  Duration wait{};
  if (sent_.size() >= kPresenceBudget) wait = sent_.front() + kPresenceWindow - now;
  if (retry_not_before_ && *retry_not_before_ > now) wait = std::max(wait, *retry_not_before_ - now);
  return wait;
}

void PresenceRateBudget::note_error(Instant now, const qz_base::Error& error) {
  if (const auto* limited = qz_base::find<PresenceRateLimited>(error)) retry_not_before_ = now + limited->wait();
}

bool valid_presence_socket(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return false;
  const auto ep = signal_client::parse_socket_addr(text);
  if (!ep || ep->port() == 0) return false;
  const auto ip = ep->address();
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return !ip.is_unspecified() && b[0] < 224;
  }
  const auto v6 = ip.to_v6();
  return !v6.is_unspecified() && !v6.is_multicast() && !v6.is_v4_mapped() && v6.scope_id() == 0;
}

Duration retry_after_wait(const std::optional<std::string>& header) {
  if (!header || header->empty()) return 60s;
  for (char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return 60s;
  }
  std::string_view t = *header;
  if (t.front() == '+') t.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 60s;
  if (n == 0) return 1s;
  return std::chrono::seconds(std::min<std::uint64_t>(n, 60));
}

void validate_presence_response(const PresenceResponse& r, std::int64_t now_ms) {
  if (r.version != 1 || r.refresh_after_ms != 20'000) qz_base::fail("managed controller returned invalid presence metadata");
  if (now_ms < 0) throw qz_base::Error("system clock is before the Unix epoch");
  if (r.expires_at < 0) qz_base::fail("managed controller returned an expired presence");
  if (now_ms < r.expires_at && r.expires_at <= now_ms + 300'000) return;
  const std::int64_t gap = r.expires_at > now_ms ? r.expires_at - now_ms : now_ms - r.expires_at;
  if (r.expires_at >= 1'000'000'000'000 && r.expires_at < 10'000'000'000'000 && gap <= 43'200'000) {
    throw PresenceExpirationClockMismatch();
  }
  qz_base::fail("managed controller returned an invalid presence expiration");
}

bool retryable_presence_transport(const qz_base::Error& error) {
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    if (const auto* t = dynamic_cast<const TransportFailure*>(e); t != nullptr && t->retryable()) return true;
  }
  return false;
}

std::vector<std::string> capabilities_for(bool multi_client, bool attended) {
  if (!multi_client) return {};
  std::vector<std::string> out{"managed-multi-client-v1", "managed-multi-client-20-v1"};
  if (attended) out.push_back("managed-attended-multi-client-v1");
  return out;
}

std::vector<std::string> presence_addresses(const PresenceInputs& in) {
  if (in.port == 0) qz_base::fail("managed presence has no bound media port");
  std::vector<std::string> candidates;
  for (const auto& m : in.mappings) {
    if (const auto external = m->current()) candidates.push_back(signal_client::socket_addr_text(*external));
  }
  for (const auto& s : in.sockets) {
    if (const auto pub = s->public_addr()) candidates.push_back(signal_client::socket_addr_text(*pub));
  }
  const auto own = in.own_addresses ? in.own_addresses(in.port, in.sockets) : signal_client::host_addresses(in.port, in.sockets);
  candidates.insert(candidates.end(), own.begin(), own.end());
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (out.size() >= kMaxPresenceAddresses) break;
    if (valid_presence_socket(c) && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  if (out.empty()) qz_base::fail("managed presence found no publishable host address");
  return out;
}

void publish_presence_blocking(const ManagedHostPolicy& policy, const PresenceRequest& request, std::int64_t now_ms) {
  using qz_signal::login::PostFailure;
  const auto out = qz_signal::login::post_json_bounded(policy.authority + "v2/host/presence",
                                                       qz_base::json::encode(request), policy.host_token,
                                                       {.connect_ms = 5000, .total_ms = 5000, .body_limit = 8192});
  if (out.status == 0) {
    const bool retryable = out.failure == PostFailure::Connect || out.failure == PostFailure::Timeout;
    throw qz_base::Error("publish managed Team presence", TransportFailure(out.detail, retryable));
  }
  if (out.status == 429) throw PresenceRateLimited(retry_after_wait(out.retry_after));
  if (out.status != 200) {
    qz_base::fail("managed Team presence was rejected (HTTP {})", status_text(static_cast<unsigned>(out.status)));
  }
  if (out.failure == PostFailure::BodyTooLarge) qz_base::fail("managed controller response is too large");
  if (out.failure != PostFailure::None) {
    throw qz_base::Error("read managed controller response", qz_base::Error(out.detail));
  }
  PresenceResponse response;
  try {
    response = qz_base::json::decode<PresenceResponse>(out.body, {.max_bytes = 8192});
  } catch (const qz_base::Error&) {
    qz_base::fail("managed controller response was malformed");
  }
  validate_presence_response(response, now_ms);
}

bool startup_mapping_wait_required(bool reflexive_shortcut, const signal_client::MediaSockets& sockets) {
  if (!reflexive_shortcut) return true;
  return std::none_of(sockets.begin(), sockets.end(), [](const auto& s) {
    const auto pub = s->public_addr();
    return pub && pub->address().is_v4() && qz_net::stunsock::is_punch_ip(pub->address()) &&
           valid_presence_socket(signal_client::socket_addr_text(*pub));
  });
}

boost::asio::awaitable<qz_base::JoinHandle<void>> start_presence(PresenceInputs in) {
  if (!in.clock) in.clock = &qz_base::default_clock();
  const auto fingerprint = parse_fingerprint(in.fingerprint_hex);
  if (fingerprint != in.policy->host_fingerprint) qz_base::fail("managed presence fingerprint does not match host policy");
  in.mappings.clear();
  (void)presence_addresses(in);
  if (in.port_mapping) {
    const auto runtime = co_await qz_base::current_runtime();
    for (const auto& s : in.sockets) {
      const auto local = s->local_addr();
      if (!local) continue;
      auto m = in.start_mapping ? in.start_mapping(*local) : signal_client::router_mapping(runtime, *local);
      if (m) in.mappings.push_back(std::move(m));
    }
    if (startup_mapping_wait_required(in.reflexive_shortcut, in.sockets)) {
      auto waiting = signal_client::wait_for_a_mapping(in.mappings, *in.clock, kPresenceMappingWait);
      co_await std::move(waiting);
    }
  }
  auto shared = std::make_shared<Shared>();
  PresenceSnapshot accepted = co_await retry_presence_startup(in, *shared);
  auto [published_tx, published_rx] = qz_base::watch_channel<bool>(accepted.desktop_ready.value_or(true));
  (void)published_rx;
  milestone(accepted.desktop_ready, *in.clock);
  const auto runtime = co_await qz_base::current_runtime();
  co_return runtime.spawn("qz-presence", refresh_loop(std::move(in), std::move(shared), std::move(accepted),
                                                      std::move(published_tx)));
}

boost::asio::awaitable<qz_base::JoinHandle<void>> start_linux_session_service_presence(PresenceInputs in) {
  in.readiness.reset();
  in.reflexive_shortcut = true;
  in.multi_client = true;
  in.attended = false;
  co_return co_await start_presence(std::move(in));
}

boost::asio::awaitable<qz_base::JoinHandle<void>> start_single_client_service_presence(PresenceInputs in) {
  in.readiness.reset();
  in.reflexive_shortcut = false;
  in.multi_client = true;
  in.attended = true;
  co_return co_await start_presence(std::move(in));
}

}  // namespace qz_stream::managed_session
