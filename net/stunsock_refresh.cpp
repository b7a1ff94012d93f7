// The refresher: one background task per bound media socket that keeps its public address, its
// relay allocation and the relay's permissions fresh for as long as anybody holds the socket's
// handles. Every wait goes through the socket's clock, so a test drives the schedule by hand.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "base/log.hpp"
#include "net/hostport.hpp"
#include "net/stunsock.hpp"

namespace qz_net::stunsock {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Where a transaction's replies come from: the shared socket's reply channel, or a socket of
// the transaction's own that nobody else reads yet.
class ReplyPath {
 public:
  virtual ~ReplyPath() = default;
  virtual boost::system::error_code send(ByteView bytes) = 0;
  // The next reply from the server before `deadline`, or none (deadline, closed channel).
  virtual asio::awaitable<std::optional<StunReply>> next(qz_base::Instant deadline) = 0;
};

class SharedPath final : public ReplyPath {
 public:
  SharedPath(StunSocket& socket, qz_base::Receiver<StunReply>& replies, Endpoint server)
      : socket_(socket), replies_(replies), server_(server) {}
  boost::system::error_code send(ByteView bytes) override { return socket_.send_to_relay_server(bytes); }
  asio::awaitable<std::optional<StunReply>> next(qz_base::Instant deadline) override {
    for (;;) {
      std::optional<StunReply> reply;
      try {
        reply = co_await qz_base::timeout_at(socket_.clock(), deadline, replies_.recv());
      } catch (const qz_base::TimedOut&) {
        co_return std::nullopt;
      }
      if (!reply) co_return std::nullopt;
      if (reply->source == server_) co_return reply;
    }
  }

 private:
  StunSocket& socket_;
  qz_base::Receiver<StunReply>& replies_;
  Endpoint server_;
};

class OwnSocketPath final : public ReplyPath {
 public:
  OwnSocketPath(udp::socket& socket, qz_base::Clock& clock, Endpoint server)
      : socket_(socket), clock_(clock), server_(server) {}
  boost::system::error_code send(ByteView bytes) override {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()), server_, 0, ec);
    return ec;
  }
  asio::awaitable<std::optional<StunReply>> next(qz_base::Instant deadline) override {
    Bytes buffer(1500);
    for (;;) {
      Endpoint from;
      std::size_t n = 0;
      try {
        n = co_await qz_base::timeout_at(
            clock_, deadline, socket_.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable));
      } catch (const qz_base::TimedOut&) {
        co_return std::nullopt;
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        continue;  // an ICMP error of an earlier send
      }
      if (from != server_) continue;
      co_return StunReply{from, std::nullopt, Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n))};
    }
  }

 private:
  udp::socket& socket_;
  qz_base::Clock& clock_;
  Endpoint server_;
};

enum class AllocateOutcome { Granted, Mismatch, Failed };

bool has_error_code(ByteView datagram, const stun::TransactionId& id, int code) {
  return turn::error_code_from(datagram, id) == code;
}

// A "host:port" text whose host is an IP literal needs no resolver.
std::optional<Endpoint> literal_endpoint(std::string_view text) { return hostport::endpoint(text); }

// Resolves `name` on the blocking pool and hands the result over, if anybody still waits.
asio::awaitable<void> resolve_into(std::string name, qz_base::OneshotSender<std::vector<Endpoint>> tx) {
  try {
    std::vector<Endpoint> found = co_await qz_base::spawn_blocking([&name] { return stun::resolve(name); });
    tx.send(std::move(found));
  } catch (const std::exception&) {
    // Nothing resolved: the waiter sees the sender go and skips the text.
  }
}

class Refresher : public std::enable_shared_from_this<Refresher> {
 public:
  explicit Refresher(RefresherInputs in) : in_(std::move(in)), clock_(in_.socket->clock()) {}

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    // The loop ends only when nobody holds a handle; the second branch sees that at once and
    // aborts the loop wherever it is.
    co_await (loop() || holders_gone());
  }

 private:
  bool nobody_watches() const { return in_.observations.is_closed() && in_.relayed.is_closed(); }

  asio::awaitable<void> holders_gone() {
    std::optional<int> nothing = co_await in_.holders_gone.recv();
    (void)nothing;
  }

  asio::awaitable<void> loop() {
    bool first = true;
    for (;;) {
      if (!first) {
        co_await qz_base::sleep_for(clock_, kRefreshPeriod);
        if (nobody_watches()) co_return;
      }
      first = false;
      if (in_.turn) co_await turn_refresh();
      in_.socket->refresh_permissions();
      if (in_.stun_server) co_await stun_recheck();
    }
  }

  // --- TURN -----------------------------------------------------------------------------------

  asio::awaitable<void> turn_refresh() {
    TurnState& turn = *in_.turn;
    bool confirmed = false;
    std::optional<stun::TransactionId> id;
    try {
      id = stun::new_transaction_id();
    } catch (const qz_base::Error&) {
      // No random bytes: no request; the cycle counts as failed.
    }
    if (id) {
      const auto& r = turn.refresh;
      (void)in_.socket->send_to_relay_server(
          turn::refresh_request(*id, r.username, r.credential, r.realm, r.nonce, std::nullopt));
      SharedPath path(*in_.socket, in_.replies, turn.server);
      const auto deadline = clock_.now() + kRefreshAnswerWait;
      for (;;) {
        std::optional<StunReply> reply = co_await path.next(deadline);
        if (!reply) break;
        if (auto challenge = turn::unauthorized_from(reply->bytes, *id)) {
          turn.refresh.realm = challenge->realm;
          turn.refresh.nonce = challenge->nonce;
          in_.socket->update_challenge(challenge->realm, challenge->nonce);
          break;
        }
        const auto key = turn::integrity_key(turn.refresh.username, turn.refresh.realm, turn.refresh.credential);
        if (auto lifetime = turn::refresh_success_from(reply->bytes, *id, key)) {
          confirmed = true;
          if (!refresh_told_) {
            qz_base::log::info("TURN allocation refresh confirmed; lifetime {}s", lifetime->count());
            refresh_told_ = true;
          }
          break;
        }
      }
    }
    if (confirmed) {
      failed_refreshes_ = 0;
      co_return;
    }
    if (++failed_refreshes_ >= kFailedRefreshesBeforeReallocation) {
      qz_base::log::warn(
          "TURN refresh has been failing; the credentials look expired. Minting a new set and re-allocating.");
      co_await reallocate();
      failed_refreshes_ = 0;
    }
  }

  // The Allocate exchange over `path`: unauthenticated Allocate, 401 challenge, authenticated
  // Allocate. Mismatch when the server says the 5-tuple still holds an allocation (437).
  asio::awaitable<AllocateOutcome> allocate(ReplyPath& path, const turn::TurnConfig& config,
                                            std::optional<turn::Allocation>& out) {
    stun::TransactionId id;
    try {
      id = stun::new_transaction_id();
    } catch (const qz_base::Error&) {
      co_return AllocateOutcome::Failed;
    }
    if (path.send(turn::allocate_unauth(id))) co_return AllocateOutcome::Failed;
    std::optional<turn::Challenge> challenge;
    auto deadline = clock_.now() + kReallocateWait;
    for (;;) {
      std::optional<StunReply> reply = co_await path.next(deadline);
      if (!reply) break;
      if ((challenge = turn::unauthorized_from(reply->bytes, id))) break;
      if (has_error_code(reply->bytes, id, 437)) co_return AllocateOutcome::Mismatch;
    }
    if (!challenge) co_return AllocateOutcome::Failed;

    try {
      id = stun::new_transaction_id();
    } catch (const qz_base::Error&) {
      co_return AllocateOutcome::Failed;
    }
    if (path.send(turn::allocate_request(id, config.username, config.credential, challenge->realm, challenge->nonce))) {
      co_return AllocateOutcome::Failed;
    }
    auto key = turn::integrity_key(config.username, challenge->realm, config.credential);
    deadline = clock_.now() + kReallocateWait;
    for (;;) {
      std::optional<StunReply> reply = co_await path.next(deadline);
      if (!reply) break;
      if (auto allocation = turn::allocation_from(reply->bytes, id, challenge->realm, challenge->nonce, key)) {
        out = std::move(allocation);
        co_return AllocateOutcome::Granted;
      }
      if (turn::unauthorized_from(reply->bytes, id)) co_return AllocateOutcome::Failed;
      if (has_error_code(reply->bytes, id, 437)) co_return AllocateOutcome::Mismatch;
    }
    co_return AllocateOutcome::Failed;
  }

  // One Refresh of the held allocation with `creds` (retried once under a new nonce); the
  // credentials with the nonce that worked, or none.
  asio::awaitable<std::optional<TurnRefresh>> refresh_with(TurnRefresh creds) {
    SharedPath path(*in_.socket, in_.replies, in_.turn->server);
    for (int attempt = 0; attempt < 2; ++attempt) {
      stun::TransactionId id;
      try {
        id = stun::new_transaction_id();
      } catch (const qz_base::Error&) {
        co_return std::nullopt;
      }
      if (path.send(turn::refresh_request(id, creds.username, creds.credential, creds.realm, creds.nonce,
                                          std::nullopt))) {
        co_return std::nullopt;
      }
      const auto key = turn::integrity_key(creds.username, creds.realm, creds.credential);
      const auto deadline = clock_.now() + kReallocateWait;
      bool retry = false;
      for (;;) {
        std::optional<StunReply> reply = co_await path.next(deadline);
        if (!reply) break;
        if (turn::refresh_success_from(reply->bytes, id, key)) co_return creds;
        if (turn::error_code_from(reply->bytes, id) == 438) {
          if (auto challenge = turn::unauthorized_from(reply->bytes, id)) {
            creds.realm = challenge->realm;
            creds.nonce = challenge->nonce;
            retry = true;
          }
          break;
        }
        if (turn::error_code_from(reply->bytes, id)) break;  // refused (401, 441, 437)
      }
      if (!retry) co_return std::nullopt;
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> reallocate() {
    TurnState& turn = *in_.turn;
    CredentialSource source = in_.socket->credential_source();
    if (!source) co_return;
    std::optional<turn::TurnConfig> config;
    try {
      // `source` stays alive here until the call has returned (the wait cannot be cancelled),
      // so the job needs no reference of its own.
      const auto* fn = source.get();
      config = co_await qz_base::spawn_blocking([fn] { return (*fn)(); });
    } catch (const std::exception&) {
      co_return;
    }
    if (!config) co_return;
    while (in_.replies.try_recv().status == qz_base::RecvStatus::Value) {
    }

    std::optional<turn::Allocation> allocation;
    SharedPath shared(*in_.socket, in_.replies, turn.server);
    AllocateOutcome outcome = co_await allocate(shared, *config, allocation);
    if (outcome == AllocateOutcome::Mismatch) {
      // The server still holds an allocation on this 5-tuple and refuses a second one until it
      // expires, which takes its whole lifetime when the old credentials no longer work: the
      // relay would be down all that time. First see whether the allocation still takes a
      // Refresh, with the old credentials (the refreshes were lost, not refused) or with the
      // fresh ones (same user, new password); else allocate from a fresh local port and move
      // the relay traffic there.
      if (auto kept = co_await refresh_with(turn.refresh)) {
        turn.refresh = std::move(*kept);
        in_.socket->set_turn_refresh(turn.refresh);
        co_return;
      }
      if (auto kept = co_await refresh_with(TurnRefresh(config->username, config->credential, turn.refresh.realm,
                                                        turn.refresh.nonce))) {
        turn.refresh = std::move(*kept);
        in_.socket->set_turn_refresh(turn.refresh);
        co_return;
      }
      outcome = co_await allocate_on_fresh_port(*config, allocation);
    }
    if (outcome != AllocateOutcome::Granted) co_return;

    turn.refresh = TurnRefresh(config->username, config->credential, allocation->realm, allocation->nonce);
    in_.socket->set_turn_refresh(turn.refresh);
    std::vector<IpAddress> peers;
    for (const auto& peer : in_.socket->relayed_peers()) peers.push_back(peer.address());
    for (const auto& ip : in_.socket->take_permissions()) peers.push_back(ip);
    for (const auto& ip : peers) {
      try {
        in_.socket->create_permission(ip);
      } catch (const qz_base::Error&) {
      }
    }
    in_.relayed.send(allocation->relayed);
    qz_base::log::info("TURN re-allocated as {} on fresh credentials", stun::to_text(allocation->relayed));
    refresh_told_ = false;
  }

  asio::awaitable<AllocateOutcome> allocate_on_fresh_port(const turn::TurnConfig& config,
                                                          std::optional<turn::Allocation>& out) {
    TurnState& turn = *in_.turn;
    auto fresh = std::make_shared<udp::socket>(in_.socket->get_executor());
    boost::system::error_code ec;
    const Endpoint local = in_.socket->local_endpoint();
    fresh->open(local.protocol(), ec);
    if (!ec && local.address().is_v6()) fresh->set_option(asio::ip::v6_only(true), ec);
    if (!ec) fresh->bind(Endpoint(local.address(), 0), ec);
    if (!ec) fresh->non_blocking(true, ec);
    if (ec) co_return AllocateOutcome::Failed;
    OwnSocketPath path(*fresh, clock_, turn.server);
    AllocateOutcome outcome = co_await allocate(path, config, out);
    if (outcome == AllocateOutcome::Granted) in_.socket->use_relay_socket(std::move(fresh));
    co_return outcome == AllocateOutcome::Granted ? outcome : AllocateOutcome::Failed;
  }

  // --- STUN -----------------------------------------------------------------------------------

  asio::awaitable<std::vector<Endpoint>> resolve_limited(std::string_view text) {
    if (auto literal = literal_endpoint(text)) co_return std::vector<Endpoint>{*literal};
    // The resolver cannot be interrupted: it runs on its own and is abandoned past the limit.
    auto [tx, rx] = qz_base::oneshot_channel<std::vector<Endpoint>>();
    auto runtime = co_await qz_base::current_runtime();
    runtime.spawn("qz-stun-resolve", resolve_into(std::string(text), std::move(tx)));
    try {
      auto found = co_await qz_base::timeout(clock_, kResolveLimit, rx.recv());
      co_return found.value_or(std::vector<Endpoint>{});
    } catch (const qz_base::TimedOut&) {
      co_return std::vector<Endpoint>{};
    }
  }

  // Sends the Binding request, waiting up to 2 s for the socket to take it.
  asio::awaitable<bool> send_binding(const Endpoint& target, const stun::TransactionId& id) {
    const auto request = stun::binding_request(id);
    auto ec = in_.socket->send_to(target, request);
    if (ec && (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK)) {
      try {
        co_await qz_base::timeout(clock_, kStunWait, in_.socket->wait_writable());
      } catch (const qz_base::TimedOut&) {
        co_return false;
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return false;
      }
      ec = in_.socket->send_to(target, request);
    }
    co_return !ec;
  }

  asio::awaitable<void> stun_recheck() {
    const bool want_v6 = in_.socket->local_endpoint().address().is_v6();
    std::vector<Endpoint> targets;
    for (std::string_view text : stun::servers(*in_.stun_server)) {
      const std::vector<Endpoint> resolved = co_await resolve_limited(text);
      for (const auto& ep : resolved) {
        if (ep.address().is_v6() != want_v6) continue;
        if (std::find(targets.begin(), targets.end(), ep) == targets.end()) targets.push_back(ep);
      }
    }
    if (preferred_) {
      auto it = std::find(targets.begin(), targets.end(), *preferred_);
      if (it != targets.end()) std::iter_swap(targets.begin(), it);
    }

    std::optional<ReflexiveObservation> answer;
    std::optional<Endpoint> answered_by;
    for (std::size_t i = 0; i < targets.size() && i < kStunTargetsPerCycle && !answer; ++i) {
      const Endpoint target = targets[i];
      in_.socket->set_stun_server(target);
      stun::TransactionId id;
      try {
        id = stun::new_transaction_id();
      } catch (const qz_base::Error&) {
        continue;
      }
      const bool sent = co_await send_binding(target, id);
      if (!sent) continue;
      const auto deadline = clock_.now() + kStunWait;
      for (;;) {
        std::optional<StunReply> reply;
        try {
          reply = co_await qz_base::timeout_at(clock_, deadline, in_.replies.recv());
        } catch (const qz_base::TimedOut&) {
          break;
        }
        if (!reply) break;
        if (reply->source != target) continue;
        auto mapped = stun::binding_success_address(reply->bytes, id);
        if (!mapped || mapped->address().is_v6() != target.address().is_v6() || mapped->port() == 0) continue;
        answer = ReflexiveObservation{*mapped, reply->local_ip};
        answered_by = target;
        break;
      }
    }

    if (!answer) {
      in_.socket->set_stun_server(std::nullopt);
      ++failed_stun_cycles_;
      preferred_.reset();
      if (failed_stun_cycles_ >= kFailedStunCyclesBeforeWithdrawal && in_.observations.get()) {
        // Published before the line is printed, so whoever reads the line sees the new value.
        in_.observations.send(std::nullopt);
        qz_base::log::warn("STUN unreachable after fallback; withdrawing stale public address");
        address_told_ = false;
      }
      co_return;
    }
    failed_stun_cycles_ = 0;
    preferred_ = answered_by;
    if (in_.observations.get() == answer) {
      if (!address_told_) {
        qz_base::log::info("public address {} confirmed; refreshing every {}s", stun::to_text(answer->addr),
                           kRefreshPeriod.count());
        address_told_ = true;
      }
    } else {
      in_.observations.send(answer);
      qz_base::log::info("public address is now {} (STUN {})", stun::to_text(answer->addr),
                         stun::to_text(*answered_by));
      address_told_ = true;
    }
  }

  RefresherInputs in_;
  qz_base::Clock& clock_;
  std::optional<Endpoint> preferred_;
  std::uint32_t failed_stun_cycles_ = 0;
  std::uint32_t failed_refreshes_ = 0;
  bool address_told_ = false;
  bool refresh_told_ = false;
};

}  // namespace

void spawn_refresher(const qz_base::RuntimeHandle& runtime, RefresherInputs inputs) {
  auto refresher = std::make_shared<Refresher>(std::move(inputs));
  runtime.spawn("qz-refresher", [](std::shared_ptr<Refresher> r) -> asio::awaitable<void> {
    co_await r->run();
  }(std::move(refresher)));
}

}  // namespace qz_net::stunsock
