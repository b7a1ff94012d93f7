/*
 * Runs an HTTP and WebSocket server on a loopback port that plays the team controller for tests.
 * accept_loop starts one session coroutine per connection: an upgrade becomes a recorded WebSocket
 * that plays the scripted messages, while a plain request goes to serve_http, which combines a
 * scripted reply with an answer computed from the grants, sessions and targets. The test's threads
 * and the runtime's workers share Impl under its mutex, and changes made through update wake the
 * wait functions. A grant, issued by the test or requested by a viewer, is consumed once into a
 * session, which is then renewed and ended by its id.
 */
#include "tests/fakes/team_controller.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <deque>
#include <map>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/managed/authorize.hpp"
#include "host/managed/lease.hpp"
#include "stream/managed/records.hpp"

namespace qz_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

// The coroutines and WebSocket callbacks hold this through a shared_ptr as the fake itself does,
// so it lives until the last of them lets go.
struct FakeTeamController::Impl {
  Impl() : rt(qz_base::Runtime::multi_thread({.name = "qz-fake-team", .workers = 2})) {}
  qz_base::Runtime rt;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Mode mode = Mode::Accept;
  std::vector<std::string> messages;
  bool close_after = false;
  std::size_t attempts = 0;
  // records and open grow together under one lock, so an index names the same connection in both.
  // Entries stay in place while the fake serves, which keeps the indices held by sessions and by
  // waiting tests valid.
  std::vector<TeamConnection> records;
  // The stream is held weakly so that it goes away with its session. The executor beside it lets
  // other threads hand work to the session's own strand.
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<Ws>>> open;
  // Sockets parked here stay open with nobody reading or writing, so the client meets silence and
  // not a close. The destructor releases them.
  std::vector<std::shared_ptr<tcp::socket>> hung;

  // key is the viewer's raw Ed25519 public key: consuming the grant takes a signature that
  // verifies against it as well as the token.
  struct Grant {
    std::string token;
    std::array<std::uint8_t, 32> key{};
    LeaseTerms terms;
    bool consumed = false;
  };
  // binding is the channel binding presented when the grant was consumed; renewing and ending must
  // present the same one.
  struct Session {
    LeaseTerms terms;
    std::string binding;
    bool ended = false;
  };
  std::string host_token;
  const qz_base::Clock* clock = nullptr;
  std::map<std::string, Grant> grants;
  std::map<std::string, Session> sessions;
  // Runs with mu held and edits the session's stored terms, so its changes add up from one renewal
  // to the next. It must not call a method of the fake that takes the lock, as the mutex is not
  // recursive.
  std::function<void(LeaseTerms&)> renew_change;
  // Searched in the order of insertion, passing over queues that have run out, so two scripts for
  // the same prefix play one after the other.
  std::vector<std::pair<std::string, std::deque<ControllerReply>>> scripts;
  std::vector<ControllerRequest> http_log;
  // Numbers grants and sessions alike: the first grant is grant-1, and consuming it next gives
  // session-2.
  std::uint64_t serial = 0;
  std::uint64_t support_span_ms = 30'000;
  // A support window's admission deadline, fixed by its first authorisation: renewals change
  // the span, never the deadline.
  std::map<std::string, std::uint64_t> support_deadlines;
  std::optional<std::string> relay;  // the credentials answer
  struct Target {
    std::string fingerprint;
    std::vector<std::string> addresses, relay_addrs;
  };
  std::string viewer_token;
  std::map<std::pair<std::string, std::string>, Target> targets;
  LeaseTerms grant_terms;
  // Viewer introductions passed on to the host's rendezvous connections, and the viewer address
  // the notices name (none: the request's peer).
  bool forward_introductions = false;
  std::optional<std::string> forward_viewer_ip;

  template <class F>
  void update(F f) {
    {
      // f must neither take mu nor call update again. The lock is released before the waiters are
      // woken, so they need not queue behind this thread.
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
};

namespace {

using Impl = FakeTeamController::Impl;

// Writes two digits per byte, so 32 bytes make a token of 64 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  for (auto b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Takes the signature as 128 hex digits and gives false for a wrong length, an unreadable digit
// pair or a failure in OpenSSL, so callers have one refusal to handle. Ed25519 does its own
// hashing, hence the null digest and the single EVP_DigestVerify call over the whole message.
bool verify_ed25519(const std::array<std::uint8_t, 32>& key, const std::string& message, const std::string& sig_hex) {
  std::array<std::uint8_t, 64> sig{};
  if (sig_hex.size() != 128) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned v = 0;
    if (std::sscanf(sig_hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
    sig[i] = static_cast<std::uint8_t>(v);
  }
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  // Both functions accept null, so a context that could not be created needs no branch of its own.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::int64_t now_ms(const Impl& impl) {
  return impl.clock != nullptr ? impl.clock->unix_ms() : qz_base::default_clock().unix_ms();
}

// Stamps the lease from the clock on each call, so a renewal grants the whole lifetime again: with
// lifetime_ms 60000, a lease made at 1000 expires at 61000 and one renewed at 31000 expires at
// 91000.
qz_stream::managed_session::ManagedLease lease_of(const Impl& impl, const std::string& session_id,
                                                  const LeaseTerms& t) {
  qz_stream::managed_session::ManagedLease lease;
  lease.session_id = session_id;
  lease.workspace_id = t.workspace_id;
  lease.host_id = t.host_id;
  lease.viewer_id = t.viewer_id;
  lease.user_id = t.user_id;
  lease.permission = t.permission;
  lease.clipboard = t.clipboard;
  lease.team_owner = t.team_owner;
  lease.revision = t.revision;
  lease.server_time = now_ms(impl);
  lease.expires_at = lease.server_time + t.lifetime_ms;
  lease.renew_after_ms = t.renew_after_ms;
  return lease;
}

// Maps the URL alphabet back to the standard one and restores the padding, because EVP_DecodeBlock
// wants whole groups of four characters.
std::optional<std::vector<std::uint8_t>> unbase64url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as decoded bytes, so one is taken off per '='. A 32-byte
  // key arrives as 43 characters, is padded to 44, decodes to 33 bytes and is cut back to 32.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

// The attended-support authorisation: the proof rebuilt and checked with the installation key
// the request names, the grant echoing the request's scope.
std::pair<unsigned, std::string> authorize_support(Impl& impl, const std::string& body) {
  namespace ms = qz_stream::managed_session;
  const auto req = qz_base::json::decode<ms::AttendedSupportRequest>(body);
  // The order of the fields and the newlines are part of what was signed. An absent optional field
  // leaves an empty line, so the fields after it keep their places.
  const std::string proof =
      fmt::format("{}\npassword\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", ms::kSupportAuthorizationLabel, req.operation,
                  req.public_id, req.window_id, req.request_id.value_or(""), req.viewer_public_key.value_or(""),
                  req.host_fingerprint, req.proof_timestamp, req.proof_nonce);
  const auto key = unbase64url(req.installation_public_key);
  const auto sig = unbase64url(req.installation_signature);
  // A key or signature that cannot be decoded or has the wrong size is a malformed request and
  // gets 400; a well-formed signature that does not verify gets 403 below.
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return {400, "{}"};
  std::array<std::uint8_t, 32> k{};
  std::copy(key->begin(), key->end(), k.begin());
  std::string sig_hex;
  for (auto b : *sig) sig_hex += fmt::format("{:02x}", b);
  if (!verify_ed25519(k, proof, sig_hex)) return {403, "{}"};
  const auto now = static_cast<std::uint64_t>(now_ms(impl));
  // try_emplace keeps the value from the window's first call. With the default span, a call at
  // 1000000 fixes the deadline at 1090000; another at 1020000 moves authorized_until to 1050000
  // and reports the same deadline.
  const std::uint64_t deadline = impl.support_deadlines.try_emplace(req.window_id, now + impl.support_span_ms + 60'000).first->second;
  // A present value is encoded with its quotes, an absent one becomes a bare JSON null, which is
  // why the placeholders it fills have no quotes around them.
  auto nullable = [](const std::optional<std::string>& v) {
    return v ? qz_base::json::encode(*v) : std::string("null");
  };
  return {200, fmt::format(R"({{"version":3,"auth_mode":"password","viewer_public_key":{},"workspace_id":"ws-1",)"
                           R"("host_id":"host-1","host_fingerprint":"{}","public_id":"{}","window_id":"{}",)"
                           R"("installation_public_key":"{}","issued_at":{},"authorized_until":{},"expires_at":{},)"
                           R"("request_id":{}}})",
                           nullable(req.viewer_public_key), req.host_fingerprint, req.public_id, req.window_id,
                           req.installation_public_key, now, now + impl.support_span_ms, deadline,
                           nullable(req.request_id))};
}

// The controller's own answer to a host request (under the lock): status and body.
std::pair<unsigned, std::string> answer(Impl& impl, const std::string& target, const std::string& body) {
  namespace ms = qz_stream::managed_session;
  using qz_base::json::decode;
  using qz_base::json::encode;
  // A standard exception thrown while answering, for example by decoding the body, becomes a 400
  // here and does not reach the connection's coroutine.
  try {
    if (target == "/v2/host/session-grants/consume") {
      const auto req = decode<ms::ConsumeRequest>(body);
      auto it = impl.grants.find(req.grant_id);
      if (it == impl.grants.end() || it->second.token != req.grant_token) return {403, "{}"};
      Impl::Grant& grant = it->second;
      // The host id comes from the stored grant and the channel binding from the request, so a
      // signature made for another host or another channel does not verify.
      const std::string message = fmt::format("{}\n{}\n{}\n{}", ms::kTeamSignatureLabel, req.grant_id,
                                              grant.terms.host_id, req.channel_binding);
      if (grant.consumed || !verify_ed25519(grant.key, message, req.viewer_signature)) return {403, "{}"};
      // Set only once the signature has passed, so a refused attempt leaves the grant usable while
      // a second successful one is turned away.
      grant.consumed = true;
      const std::string session_id = fmt::format("session-{}", ++impl.serial);
      impl.sessions[session_id] = Impl::Session{grant.terms, req.channel_binding, false};
      return {200, encode(lease_of(impl, session_id, grant.terms))};
    }
    if (target == "/v2/host/attended-support/authorize") return authorize_support(impl, body);
    if (target == "/v2/host/presence") {
      return {200, fmt::format(R"({{"version":1,"expires_at":{},"refresh_after_ms":20000}})", now_ms(impl) + 60'000)};
    }
    // Until set_relay has been called there are no credentials to give, and the answer is 503.
    if (target == "/v2/host/turn/credentials") return impl.relay ? std::pair(200u, *impl.relay) : std::pair(503u, std::string("{}"));
    const std::string prefix = "/v2/host/sessions/";
    if (target.starts_with(prefix)) {
      // For /v2/host/sessions/session-2/renew the rest is session-2/renew, which splits into the
      // id session-2 and the operation renew.
      const std::string rest = target.substr(prefix.size());
      const auto slash = rest.find('/');
      if (slash == std::string::npos) return {404, "{}"};
      const std::string id = rest.substr(0, slash);
      const std::string op = rest.substr(slash + 1);
      auto it = impl.sessions.find(id);
      if (it == impl.sessions.end()) return {404, "{}"};
      if (op == "renew") {
        const auto req = decode<ms::RenewRequest>(body);
        if (req.channel_binding != it->second.binding || it->second.ended) return {403, "{}"};
        // Applied before the lease is built, so the reply to this renewal already carries the
        // changed terms.
        if (impl.renew_change) impl.renew_change(it->second.terms);
        return {200, encode(lease_of(impl, id, it->second.terms))};
      }
      // Ending checks the binding but not the ended flag, so a repeated end is acknowledged again,
      // whereas a renewal after the end gets 403.
      if (op == "end") {
        const auto req = decode<ms::BindingRequest>(body);
        if (req.channel_binding != it->second.binding) return {403, "{}"};
        it->second.ended = true;
        return {200, encode(ms::EndAck{true, id, now_ms(impl)})};
      }
    }
    // Reached by unknown targets and also by an unknown operation on a session that exists.
    return {404, "{}"};
  } catch (const std::exception&) {
    return {400, "{}"};
  }
}

// What a viewer's grant request holds (the fake reads it on its own, as the controller would).
struct GrantRequest {
  std::string workspace_id;
  std::string host_id;
  std::string viewer_public_key;
  std::vector<std::string> capabilities;
};
QZ_JSON_RECORD_DENY_UNKNOWN(GrantRequest, workspace_id, host_id, viewer_public_key, capabilities)

// A viewer's introduction or relay permission request, read as the controller would.
struct IntroductionRequest {
  std::vector<std::string> peer_addrs;
  std::string punch_token;
  std::uint8_t version = 0;
};
QZ_JSON_RECORD_DENY_UNKNOWN(IntroductionRequest, peer_addrs, punch_token, version)

// The `incoming` notice a host's rendezvous channel gets for an introduction: the viewer's first
// candidate and punch token when it sent some, else only its address (relay permission). None
// for a body that is no introduction.
std::optional<std::string> incoming_notice(const std::string& body, const std::string& viewer_ip) {
  try {
    const auto req = qz_base::json::decode<IntroductionRequest>(body);
    if (req.peer_addrs.empty()) return fmt::format(R"({{"type":"incoming","viewer_ip":{}}})", qz_base::json::encode(viewer_ip));
    const std::string& addr = req.peer_addrs.front();
    // The last colon is the one before the port, which matters for IPv6: [::1]:5000 gives [::1],
    // and the next step strips the brackets to leave ::1. The notice still carries the full
    // candidate in viewer_addr.
    const auto colon = addr.rfind(':');
    std::string ip = colon == std::string::npos ? addr : addr.substr(0, colon);
    if (ip.size() > 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    return fmt::format(R"({{"type":"incoming","viewer_ip":{},"viewer_addr":{},"punch_token":{},"punch_ttl_ms":5000}})",
                       qz_base::json::encode(ip), qz_base::json::encode(addr), qz_base::json::encode(req.punch_token));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes the stream and the text by value so that the coroutine owns them, since it is spawned
// detached and its caller moves on. A failed write is dropped here because the session's own read
// loop records the end of the connection.
asio::awaitable<void> send_text(std::shared_ptr<Ws> ws, std::string text) {
  boost::system::error_code ec;
  ws->text(true);
  co_await ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + qz_base::json::encode(i);
  return "[" + out + "]";
}

// The answer to a request carrying the viewer token (under the lock).
std::pair<unsigned, std::string> answer_viewer(Impl& impl, const std::string& method, const std::string& target,
                                               const std::string& body) {
  try {
    if (method == "POST" && target == "/v2/session-grants") {
      const auto req = qz_base::json::decode<GrantRequest>(body);
      auto it = impl.targets.find({req.workspace_id, req.host_id});
      // Only a pair registered through set_target can be granted. The key must be 64 hex digits,
      // that is 32 raw bytes; another length gets 403, an unreadable digit pair 400.
      if (it == impl.targets.end() || req.viewer_public_key.size() != 64) return {403, "{}"};
      std::array<std::uint8_t, 32> key{};
      for (std::size_t i = 0; i < key.size(); ++i) {
        unsigned v = 0;
        if (std::sscanf(req.viewer_public_key.c_str() + 2 * i, "%2x", &v) != 1) return {400, "{}"};
        key[i] = static_cast<std::uint8_t>(v);
      }
      // Starts from the terms of set_grant_terms and puts in the ids of this request, so the later
      // lease and the signed message name the host that was asked for.
      LeaseTerms terms = impl.grant_terms;
      terms.workspace_id = req.workspace_id;
      terms.host_id = req.host_id;
      const std::string id = fmt::format("grant-{}", ++impl.serial);
      const std::string token = random_hex(32);
      // Goes into the same map as the grants of issue_grant, so the host consumes both kinds in
      // the same way.
      impl.grants[id] = Impl::Grant{token, key, terms, false};
      const auto now = now_ms(impl);
      return {200, fmt::format(R"({{"version":1,"grant_id":"{}","grant_token":"{}","workspace_id":{},"host_id":{},)"
                               R"("host_fingerprint":"{}","expires_at":{},"server_time":{}}})",
                               id, token, qz_base::json::encode(req.workspace_id), qz_base::json::encode(req.host_id),
                               it->second.fingerprint, now + 60'000, now)};
    }
    const std::string prefix = "/v2/viewer/workspaces/";
    // The target lookup (GET .../target), and the introduction and relay permission (POST
    // .../rendezvous), which the fake answers with the host's current target.
    const bool lookup = method == "GET" && target.ends_with("/target");
    const bool rendezvous = method == "POST" && target.ends_with("/rendezvous");
    if (target.starts_with(prefix) && (lookup || rendezvous)) {
      // The length of the matched ending, 7 for /target and 11 for /rendezvous, so that it can be
      // cut off.
      const std::size_t last = lookup ? 7 : 11;
      // For /v2/viewer/workspaces/ws-1/hosts/host-1/target this leaves ws-1/hosts/host-1, which is
      // then split around the 7 characters of /hosts/ into ws-1 and host-1.
      const std::string rest = target.substr(prefix.size(), target.size() - prefix.size() - last);
      const auto hosts = rest.find("/hosts/");
      if (hosts == std::string::npos) return {404, R"({"code":"not_found"})"};
      const std::string ws = rest.substr(0, hosts);
      const std::string host = rest.substr(hosts + 7);
      auto it = impl.targets.find({ws, host});
      if (it == impl.targets.end()) return {404, R"({"code":"not_found"})"};
      return {200, fmt::format(R"({{"version":1,"workspace_id":{},"host_id":{},"host_fingerprint":"{}",)"
                               R"("addresses":{},"relay_addrs":{}}})",
                               qz_base::json::encode(ws), qz_base::json::encode(host), it->second.fingerprint,
                               json_list(it->second.addresses), json_list(it->second.relay_addrs))};
    }
    return {404, R"({"code":"not_found"})"};
  } catch (const std::exception&) {
    return {400, "{}"};
  }
}

// Logs the request and settles the computed answer under the lock, then plays the scripted effects
// without it. The socket is borrowed from the session's stream, and the hanging and stalling
// replies move it out, so the caller must not use it afterwards.
asio::awaitable<void> serve_http(std::shared_ptr<Impl> impl, tcp::socket& socket,
                                 const http::request<http::string_body>& req) {
  const std::string target(req.target());
  ControllerRequest seen{target, "", req.body(), std::string(req.method_string()), ""};
  if (auto it = req.find(http::field::authorization); it != req.end()) seen.authorization = std::string(it->value());
  if (auto it = req.find("X-Quenzel-Capabilities"); it != req.end()) seen.capabilities = std::string(it->value());
  std::optional<ControllerReply> scripted;
  unsigned status = 401;
  std::string body = "{}";
  {
    // Held over logging, choosing the script and computing the answer, so concurrent requests take
    // scripted replies in the order they are logged. The block has no co_await, so the mutex is
    // not held across a suspension.
    std::lock_guard lock(impl->mu);
    impl->http_log.push_back(seen);
    for (auto& [prefix, queue] : impl->scripts) {
      // One request uses up one reply. The first script with a matching prefix and replies left
      // wins, even if a later one has a longer prefix.
      if (target.starts_with(prefix) && !queue.empty()) {
        scripted = queue.front();
        queue.pop_front();
        break;
      }
    }
    // An unset token matches nobody, so host requests get the default 401 until set_host_token is
    // called.
    const bool authorised = !impl->host_token.empty() && seen.authorization == "Bearer " + impl->host_token;
    // A scripted body stands in for the whole computation, so a scripted consume leaves its grant
    // unconsumed. With an empty scripted body the request takes its normal effect, and the script
    // changes only how the reply is delivered.
    if (authorised && (!scripted || scripted->body.empty())) std::tie(status, body) = answer(*impl, target, req.body());
    const bool viewer = !impl->viewer_token.empty() && seen.authorization == "Bearer " + impl->viewer_token;
    if (viewer && (!scripted || scripted->body.empty())) {
      std::tie(status, body) = answer_viewer(*impl, seen.method, target, req.body());
      // Only an introduction that was answered with 200 is passed on, so one for an unknown host
      // produces no notice.
      if (status == 200 && impl->forward_introductions && target.ends_with("/rendezvous")) {
        boost::system::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        const std::string ip = impl->forward_viewer_ip.value_or(peer_ec ? std::string() : peer.address().to_string());
        if (auto notice = incoming_notice(req.body(), ip)) {
          // On each rendezvous connection's own strand, beside its read.
          for (std::size_t i = 0; i < impl->open.size() && i < impl->records.size(); ++i) {
            // A finished session shows up as an expired pointer or an ended record and is passed
            // over, as are WebSockets opened on other targets.
            auto ws = impl->open[i].second.lock();
            if (!ws || impl->records[i].ended || impl->records[i].target != "/v2/host/rendezvous") continue;
            asio::co_spawn(impl->open[i].first, send_text(ws, *notice), asio::detached);
          }
        }
      }
    }
  }
  // The log grew under a plain lock and not through update, so wait_requests has to be woken here.
  impl->cv.notify_all();
  if (scripted) {
    if (scripted->hang) {
      impl->update([&] { impl->hung.push_back(std::make_shared<tcp::socket>(std::move(socket))); });
      co_return;
    }
    if (scripted->cut == ControllerReply::Cut::Close || scripted->cut == ControllerReply::Cut::Reset) {
      boost::system::error_code ec;
      // A zero linger turns the close into a reset.
      if (scripted->cut == ControllerReply::Cut::Reset) socket.set_option(asio::socket_base::linger(true, 0), ec);
      socket.close(ec);
      co_return;
    }
    // Replaces the status even when the body was computed, so a request can take effect and still
    // report failure: an end scripted as 503 with no body has already ended the session.
    status = scripted->status;
    if (!scripted->body.empty()) body = scripted->body;
    // Trailing spaces leave the JSON valid while bringing it up to size: {} with pad_to 10 gets 8
    // of them.
    if (body.size() < scripted->pad_to) body.append(scripted->pad_to - body.size(), ' ');
    // Called with the lock released and the request already applied, so the callback can use the
    // fake's methods and see the new state.
    if (scripted->before_answer) scripted->before_answer();
    // Waits on a timer, which leaves the worker thread free to serve other connections meanwhile.
    if (scripted->delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, scripted->delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::connection, "close");
  res.set(http::field::content_type, "application/json");
  if (scripted && scripted->retry_after) res.set(http::field::retry_after, std::to_string(*scripted->retry_after));
  res.body() = std::move(body);
  // Derives Content-Length from the body, so the body must be final by now. Turning on chunked
  // afterwards replaces that length with chunked encoding.
  res.prepare_payload();
  if (scripted && scripted->chunked) res.chunked(true);
  boost::system::error_code ec;
  if (scripted && (scripted->cut == ControllerReply::Cut::InBody || scripted->cut == ControllerReply::Cut::StallInBody)) {
    // The headers declare the whole body; half of it goes out before the close (or the stall,
    // which keeps the connection open until the fake stops).
    http::response_serializer<http::string_body> head(res);
    co_await http::async_write_header(socket, head, asio::redirect_error(asio::use_awaitable, ec));
    // Integer division rounds down, so a body of 11 bytes sends 5 and still declares 11.
    const std::string_view part(res.body().data(), res.body().size() / 2);
    co_await asio::async_write(socket, asio::buffer(part), asio::redirect_error(asio::use_awaitable, ec));
    if (scripted->cut == ControllerReply::Cut::StallInBody) {
      impl->update([&] { impl->hung.push_back(std::make_shared<tcp::socket>(std::move(socket))); });
      co_return;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }
  co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

// Serves one accepted connection to its end. The settings are copied at the start, so set_mode and
// script affect connections that begin later and leave running ones alone.
asio::awaitable<void> session(std::shared_ptr<Impl> impl, tcp::socket socket) {
  FakeTeamController::Mode mode;
  std::vector<std::string> messages;
  bool close_after;
  {
    std::lock_guard lock(impl->mu);
    // Counts TCP connections before anything is read, so plain HTTP requests and hanging
    // connections are included.
    ++impl->attempts;
    mode = impl->mode;
    messages = impl->messages;
    close_after = impl->close_after;
  }
  impl->cv.notify_all();
  // The request is never read: the client's TCP connect succeeds, but nothing answers what it
  // sends.
  if (mode == FakeTeamController::Mode::Hang) {
    impl->update([&] { impl->hung.push_back(std::make_shared<tcp::socket>(std::move(socket))); });
    co_return;
  }
  // Made before the kind of request is known, because an upgrade has to continue on the same
  // stream. A plain request just borrows the socket underneath.
  auto ws = std::make_shared<Ws>(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  co_await http::async_read(ws->next_layer(), buffer, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (!websocket::is_upgrade(req)) {
    co_await serve_http(impl, ws->next_layer().socket(), req);
    co_return;
  }
  // Comes after the plain HTTP branch, so Refuse turns away WebSocket upgrades while ordinary
  // requests are still answered.
  if (mode == FakeTeamController::Mode::Refuse) {
    http::response<http::string_body> res{http::status::service_unavailable, 11};
    res.set(http::field::connection, "close");
    res.prepare_payload();
    co_await http::async_write(ws->next_layer(), res, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  std::size_t index = 0;
  const auto self_executor = co_await asio::this_coro::executor;
  // Recorded before the handshake is answered, so a client that sees its upgrade succeed already
  // has an entry in connections().
  impl->update([&] {
    TeamConnection rec;
    rec.target = std::string(req.target());
    if (auto it = req.find(http::field::authorization); it != req.end()) rec.authorization = std::string(it->value());
    impl->records.push_back(rec);
    index = impl->records.size() - 1;
    impl->open.emplace_back(self_executor, ws);
  });
  // Keeps the index and not a reference, because records may reallocate as connections arrive.
  // Holding impl here makes no cycle, as open refers to the stream weakly.
  ws->control_callback([impl, index](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) impl->update([&] { ++impl->records[index].pings; });
  });
  // The upgrade request has already been read from the socket, so it is handed over for the
  // handshake and not read again.
  co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    impl->update([&] { impl->records[index].ended = true; });
    co_return;
  }
  for (const auto& m : messages) {
    ws->text(true);
    co_await ws->async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
    // Nothing is recorded here: the read loop below fails on the same connection and marks the end
    // in one place.
    if (ec) break;
  }
  if (close_after && !ec) {
    co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }
  // What the client sends is thrown away, but the reads are needed: Beast handles pings and close
  // frames while a read is in progress.
  for (;;) {
    beast::flat_buffer in;
    co_await ws->async_read(in, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      const bool by_client = ec == websocket::error::closed;
      impl->update([&] {
        // Beast reports error::closed for a completed closing handshake whichever side began it,
        // so a close scripted by the fake is ruled out. A connection that just drops gives a
        // different error and leaves this false.
        impl->records[index].closed_by_client = by_client && !close_after;
        impl->records[index].ended = true;
      });
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> impl) {
  for (;;) {
    tcp::socket s = co_await impl->acceptor->async_accept(asio::use_awaitable);
    // Each connection runs as its own detached task, so a slow or hanging one does not hold up the
    // next accept.
    impl->rt.spawn("qz-fake-team-conn", session(impl, std::move(s))).detach();
  }
}

}  // namespace

FakeTeamController::FakeTeamController() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system choose a free port, so several fakes can run side by side. The chosen
  // port is read back before the loop starts and does not change later, which is why the address
  // methods read it without the lock.
  impl_->acceptor.emplace(impl_->rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->port = impl_->acceptor->local_endpoint().port();
  impl_->rt.spawn("qz-fake-team", accept_loop(impl_)).detach();
}

FakeTeamController::~FakeTeamController() {
  // The runtime is shut down first, with a limit of five seconds, because its coroutines use the
  // acceptor and the sockets that are released below.
  impl_->rt.shutdown(std::chrono::seconds(5));
  std::lock_guard lock(impl_->mu);
  impl_->hung.clear();
  impl_->open.clear();
  impl_->acceptor.reset();
}

std::string FakeTeamController::address() const { return fmt::format("http://127.0.0.1:{}/team/api?org=1", impl_->port); }

void FakeTeamController::set_mode(Mode mode) {
  impl_->update([&] { impl_->mode = mode; });
}

void FakeTeamController::script(std::vector<std::string> messages, bool close_after) {
  impl_->update([&] {
    impl_->messages = std::move(messages);
    impl_->close_after = close_after;
  });
}

std::size_t FakeTeamController::attempts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->attempts;
}

// Returns a copy, so pings and endings that come later do not show in it; call again for the
// current state.
std::vector<TeamConnection> FakeTeamController::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

// The condition is also tested before waiting, so earlier attempts count and the call may return
// at once. False means the limit passed first.
bool FakeTeamController::wait_attempts(std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->attempts >= n; });
}

// The index may name a connection that has not arrived yet: the size check comes before the
// access, so the wait covers both its arrival and its end.
bool FakeTeamController::wait_ended(std::size_t index, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->records.size() > index && impl_->records[index].ended; });
}

bool FakeTeamController::wait_pings(std::size_t index, int n, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit,
                            [&] { return impl_->records.size() > index && impl_->records[index].pings >= n; });
}

// Forwarding stays on once enabled. A further call replaces the address, and nullopt returns to
// the peer address of the request.
void FakeTeamController::forward_introductions(std::optional<std::string> viewer_ip) {
  impl_->update([&] {
    impl_->forward_introductions = true;
    impl_->forward_viewer_ip = std::move(viewer_ip);
  });
}

// Collects strong references under the lock and posts after releasing it. Each posted handler
// keeps its stream alive until it has run, even if the session ends first.
void FakeTeamController::close_all() {
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<Ws>>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [ex, w] : impl_->open) {
      if (auto p = w.lock()) all.emplace_back(ex, p);
    }
  }
  for (auto& [ex, ws] : all) {
    // On the session's own strand, so the shutdown never races its read.
    asio::post(ex, [ws = ws] {
      boost::system::error_code ec;
      // Cuts the TCP connection without a WebSocket close frame, so the session's pending read
      // fails and marks the record as ended.
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    });
  }
}

void FakeTeamController::set_host_token(std::string token) {
  impl_->update([&] { impl_->host_token = std::move(token); });
}

// The clock is not owned and must stay alive while the fake may use it. Null goes back to the
// default clock; leases, grants and support windows all take their time from here.
void FakeTeamController::set_clock(const qz_base::Clock* clock) {
  impl_->update([&] { impl_->clock = clock; });
}

// Creates a grant directly, with no viewer request and no registered target. The id and token are
// filled in under the lock, because the serial is drawn there and the grant must be stored with
// it.
IssuedGrant FakeTeamController::issue_grant(const std::array<std::uint8_t, 32>& viewer_key, LeaseTerms terms) {
  IssuedGrant out;
  impl_->update([&] {
    out.grant_id = fmt::format("grant-{}", ++impl_->serial);
    out.grant_token = random_hex(32);
    impl_->grants[out.grant_id] = Impl::Grant{out.grant_token, viewer_key, std::move(terms), false};
  });
  return out;
}

// An empty function turns the changes off again, but terms already altered in a session stay
// altered.
void FakeTeamController::set_renew_terms(std::function<void(LeaseTerms&)> change) {
  impl_->update([&] { impl_->renew_change = std::move(change); });
}

// Adds behind the scripts already there. Once its replies are used up, matching requests get the
// computed answer again.
void FakeTeamController::script_http(std::string path_prefix, std::vector<ControllerReply> replies) {
  impl_->update([&] {
    impl_->scripts.emplace_back(std::move(path_prefix),
                                std::deque<ControllerReply>(replies.begin(), replies.end()));
  });
}

std::vector<ControllerRequest> FakeTeamController::requests(const std::string& path_prefix) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ControllerRequest> out;
  for (const auto& r : impl_->http_log) {
    if (r.target.starts_with(path_prefix)) out.push_back(r);
  }
  return out;
}

// Counts over the whole log, so requests made before the call are included: with two already
// logged, n = 3 waits for just one more.
bool FakeTeamController::wait_requests(const std::string& path_prefix, std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    std::size_t count = 0;
    for (const auto& r : impl_->http_log) count += r.target.starts_with(path_prefix) ? 1 : 0;
    return count >= n;
  });
}

std::string FakeTeamController::http_address() const { return fmt::format("http://127.0.0.1:{}/", impl_->port); }

// Applies to authorisations from now on. A window already authorised gets a different
// authorized_until but keeps its deadline.
void FakeTeamController::set_support_span_ms(std::uint64_t span) {
  impl_->update([&] { impl_->support_span_ms = span; });
}

// Builds the whole reply once, and the credentials requests that follow return it as it stands
// until the next call replaces it.
void FakeTeamController::set_relay(std::vector<std::string> urls, std::string username, std::string credential) {
  std::string list;
  for (const auto& u : urls) list += (list.empty() ? "" : ",") + qz_base::json::encode(u);
  impl_->update([&] {
    impl_->relay = fmt::format(R"({{"urls":[{}],"username":{},"credential":{}}})", list, qz_base::json::encode(username),
                               qz_base::json::encode(credential));
  });
}

void FakeTeamController::set_viewer_token(std::string token) {
  impl_->update([&] { impl_->viewer_token = std::move(token); });
}

// A second call for the same workspace and host replaces the target. Grants issued earlier are
// unaffected, as they carry their own terms.
void FakeTeamController::set_target(const std::string& workspace_id, const std::string& host_id,
                                    std::string fingerprint_hex, std::vector<std::string> addresses,
                                    std::vector<std::string> relay_addrs) {
  impl_->update([&] {
    impl_->targets[{workspace_id, host_id}] =
        Impl::Target{std::move(fingerprint_hex), std::move(addresses), std::move(relay_addrs)};
  });
}

// Serves as the template for grants that viewers request afterwards. Its workspace and host ids
// are overwritten by those of the request; the other terms pass through to the lease.
void FakeTeamController::set_grant_terms(LeaseTerms terms) {
  impl_->update([&] { impl_->grant_terms = std::move(terms); });
}

}  // namespace qz_test
