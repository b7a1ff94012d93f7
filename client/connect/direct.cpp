/*
 * Finds a host through the directory and prepares the viewer's endpoints for UDP hole punching.
 * lookup_with_endpoints runs lookup_once at most twice; each run gathers candidates, makes a
 * token, asks over a new connection through ask_family, then arms the endpoints with that token
 * and the host's IPs. The candidate choice also sets the address family and source IP of the
 * directory connection. The shared ViewerEndpoints object supplies observations, router mappings
 * and the family counter, and stores the rediscovery callback, which runs lookup_once again. A
 * FinalLookupError ends a lookup; other failures except cancellation get one retry.
 */
#include "client/connect/direct.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "net/stun.hpp"

// g++ 12 at -O2 takes these coroutines' frames for ones made by the global operator new and warns
// that Asio's frame allocator frees them (a false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qz_signal::direct {

namespace asio = boost::asio;
using qz_net::stunsock::ReflexiveObservation;

namespace {

bool is_unspecified(const IpAddress& ip) { return ip.is_unspecified(); }

bool is_loopback_or_multicast(const IpAddress& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    // IPv4 loopback is the whole 127 block, and multicast is a first byte from 224 to 239.
    return b[0] == 127 || (b[0] >= 224 && b[0] <= 239);
  }
  return ip.to_v6().is_loopback() || ip.to_v6().is_multicast();
}

// Ports are ignored on purpose of matching: two candidates on one IP with different ports both
// match.
bool same_ip(const Endpoint& a, const IpAddress& b) { return a.address() == b; }

std::string text_of(const Endpoint& e) { return qz_net::stun::to_text(e); }

// Byte-wise order with IPv4 first.
bool ip_less(const IpAddress& a, const IpAddress& b) {
  // With mixed families the result is true only when a is the IPv4 one, which keeps this a strict
  // order that std::sort can use.
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

// Socket addresses compared as "the same socket address" needs them: IP, port, and for
// IPv6 flow information and scope.
bool same_socket(const Endpoint& a, const Endpoint& b) {
  if (!(a == b)) return false;
  if (a.address().is_v6()) {
    // data() points to a sockaddr_in6 only for an IPv6 endpoint, so the family check must come
    // before these casts. Flow information is not part of the endpoint's own comparison.
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
    return x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
  }
  return true;
}

// Takes a snapshot; sockets that have no observation yet are left out, so the result may be empty.
std::vector<ReflexiveObservation> observations(const qz_net::reach::ViewerEndpoints& endpoints) {
  std::vector<ReflexiveObservation> out;
  for (const auto& ep : endpoints.endpoints()) {
    if (auto o = ep.tracker.observation()) out.push_back(*o);
  }
  return out;
}

// Holds a copy of a secret text and wipes it when released.
struct SecretText {
  std::optional<std::string> value;
  explicit SecretText(std::optional<std::string> v) : value(std::move(v)) {}
  // Deleting the copy constructor also leaves the type without a move constructor, so the text
  // stays in one object and is shared through a pointer to it.
  SecretText(const SecretText&) = delete;
  ~SecretText() {
    // A plain memset on a buffer about to be freed may be optimised away; OPENSSL_cleanse is not.
    if (value && !value->empty()) OPENSSL_cleanse(value->data(), value->size());
  }
};

}  // namespace

bool punchable(const Endpoint& e) { return e.port() >= 1024 && qz_net::stunsock::is_punch_ip(e.address()); }

void startup_trace(std::string_view phase, qz_base::Instant start, qz_base::Clock& clock) {
  if (!qz_base::log::trace_on("QZ_STARTUP_TRACE")) return;
  qz_base::log::warn("startup trace: direct {} {}ms", phase, qz_net::reach::whole_ms(clock.now() - start));
}

// The first source whose public IP is among the candidates decides everything. With candidates
// A:4000, B:5000 and A:4001 and a source that maps local L to A, the result is A:4000 and A:4001,
// A's family, and L as source IP. Without a match the source IP stays empty and only a family is
// chosen; with no candidates the whole result is empty.
PunchCandidates candidates_for_source(std::vector<Endpoint> candidates, const std::vector<ReflexiveObservation>& sources) {
  PunchCandidates out;
  if (!candidates.empty()) {
    for (const auto& s : sources) {
      if (!s.local_ip) continue;
      const IpAddress& src = *s.local_ip;
      const IpAddress pub = s.addr.address();
      // The connection will be bound to src, so src must be a concrete address of the same family
      // as the public one.
      if (src.is_v4() != pub.is_v4() || is_unspecified(src)) continue;
      const bool matched = std::any_of(candidates.begin(), candidates.end(), [&](const Endpoint& c) { return same_ip(c, pub); });
      if (!matched) continue;
      for (const auto& c : candidates) {
        if (out.addrs.size() >= kMaxPunchAddrs) break;
        if (same_ip(c, pub)) out.addrs.push_back(text_of(c));
      }
      out.family = pub.is_v4() ? IpFamily::V4 : IpFamily::V6;
      out.source_ip = src;
      return out;
    }
  }
  // No source matched, so the directory connection will not be bound to an address. IPv4 wins when
  // both families are present, and the list is then cut to that one family.
  const bool any_v4 = std::any_of(candidates.begin(), candidates.end(), [](const Endpoint& c) { return c.address().is_v4(); });
  if (any_v4) {
    out.family = IpFamily::V4;
  } else if (!candidates.empty()) {
    out.family = IpFamily::V6;
  }
  for (const auto& c : candidates) {
    if (!out.family || out.addrs.size() >= kMaxPunchAddrs) break;
    if (c.address().is_v4() == (*out.family == IpFamily::V4)) out.addrs.push_back(text_of(c));
  }
  return out;
}

// Without ready_stun, or with nothing observed, the full wait applies. One observation that
// already ties a concrete local address to a punchable public one is enough to skip it.
qz_base::Duration mapping_wait_budget(const std::vector<ReflexiveObservation>& obs, bool ready_stun) {
  if (!ready_stun || obs.empty()) return kMappingWait;
  for (const auto& o : obs) {
    if (!o.local_ip || !punchable(o.addr)) continue;
    const IpAddress& src = *o.local_ip;
    if (is_unspecified(src) || is_loopback_or_multicast(src)) continue;
    // The observation is passed as both candidate and source, so this asks whether the real
    // selection would bind to src; a local and public address of different families fails here.
    const auto check = candidates_for_source({o.addr}, {o});
    if (check.source_ip && *check.source_ip == src) return qz_base::Duration::zero();
  }
  return kMappingWait;
}

asio::awaitable<PunchCandidates> punch_candidates_with_mapping_wait(
    std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints, bool upnp, bool ready_stun) {
  qz_base::Clock& clock = endpoints->clock();
  const auto first = observations(*endpoints);
  // The budget comes from the observations made before the wait. It has no effect when upnp is
  // off, since no mapping is then requested.
  const auto budget = mapping_wait_budget(first, ready_stun);
  const auto wait_start = clock.now();
  std::vector<Endpoint> mapped;
  if (upnp) {
    auto mapping = endpoints->mapped_candidates_with_budget(budget);
    mapped = co_await std::move(mapping);
  }
  startup_trace("mapping-wait", wait_start, clock);
  std::vector<ReflexiveObservation> mapped_sources;
  for (const auto& m : mapped) {
    // A mapped IPv6 address is used as its own local address, so it can serve as a source to bind
    // to. A mapped IPv4 address gets no such entry.
    if (m.address().is_v6()) mapped_sources.push_back({m, m.address()});
  }
  // Read again because observations may have arrived or changed while the coroutine was suspended
  // for the mapping.
  const auto second = observations(*endpoints);
  // Mapped addresses go first, and the later cut to kMaxPunchAddrs keeps list order, so they take
  // precedence over observed ones on the same IP.
  std::vector<Endpoint> list = mapped;
  for (const auto& o : second) {
    const bool dup = std::any_of(list.begin(), list.end(), [&](const Endpoint& e) { return same_socket(e, o.addr); });
    if (!dup) list.push_back(o.addr);
  }
  std::erase_if(list, [](const Endpoint& e) { return !punchable(e); });
  const bool has4 = std::any_of(list.begin(), list.end(), [](const Endpoint& e) { return e.address().is_v4(); });
  const bool has6 = std::any_of(list.begin(), list.end(), [](const Endpoint& e) { return e.address().is_v6(); });
  std::optional<IpFamily> family;
  if (has4 && has6) {
    // The counter belongs to the endpoints and moves only when both families are usable, so
    // successive calls alternate: 0 gives IPv4, 1 gives IPv6, 2 gives IPv4 again. A retried lookup
    // can therefore try the other family.
    family = endpoints->family_counter().fetch_add(1) % 2 == 0 ? IpFamily::V4 : IpFamily::V6;
  } else if (has4) {
    family = IpFamily::V4;
  } else if (has6) {
    family = IpFamily::V6;
  }
  std::vector<ReflexiveObservation> sources;
  if (family) {
    const bool v4 = *family == IpFamily::V4;
    std::erase_if(list, [&](const Endpoint& e) { return e.address().is_v4() != v4; });
    // Mapped sources are added before observed ones because candidates_for_source takes the first
    // match.
    for (const auto& s : mapped_sources) {
      if (s.addr.address().is_v4() == v4) sources.push_back(s);
    }
    for (const auto& o : second) {
      if (o.local_ip && o.addr.address().is_v4() == v4) sources.push_back(o);
    }
  } else {
    list.clear();
  }
  co_return candidates_for_source(std::move(list), sources);
}

// Passes ready_stun as false, so with upnp on the mapping gets the full budget even if an
// observation is already usable.
asio::awaitable<PunchCandidates> punch_candidates(std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints, bool upnp) {
  return punch_candidates_with_mapping_wait(std::move(endpoints), upnp, false);
}

asio::awaitable<PunchCandidates> punch_candidates_with_ready_stun(std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints,
                                                                  bool upnp) {
  return punch_candidates_with_mapping_wait(std::move(endpoints), upnp, true);
}

std::optional<Request> safe_lookup(const Request& request) {
  const auto* lookup = std::get_if<Lookup>(&request);
  if (!lookup) return std::nullopt;
  return Request{Lookup{lookup->name, {}, {}, std::nullopt}};
}

namespace {

// The pointer must not be null, as rethrowing a null one is undefined. Callers use this to tell
// cancellation from a real failure, so that a cancelled lookup neither falls back nor retries.
bool aborted(const std::exception_ptr& ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// request is held by reference across suspensions, so the caller must keep it alive until the
// coroutine ends. After a fallback from a source-bound connection it holds the reduced lookup that
// was sent.
asio::awaitable<Response> exchange(std::string address, std::optional<std::string> fingerprint,
                                   std::optional<std::string> credential, std::optional<IpFamily> family,
                                   std::optional<IpAddress> source, Request& request, qz_base::Clock& clock) {
  auto connect_start = clock.now();
  std::optional<std::pair<transport::Tx, transport::Rx>> conn;
  // co_await is not allowed inside a catch handler, so the error is stored and the second
  // connection is made after the block.
  std::exception_ptr first_error;
  try {
    auto connecting = transport::connect_family_from(address, fingerprint, credential, family, source);
    conn.emplace(co_await std::move(connecting));
  } catch (...) {
    first_error = std::current_exception();
  }
  if (!conn) {
    if (aborted(first_error)) std::rethrow_exception(first_error);
    // With neither family nor source given, the fallback would only repeat the same connection.
    if (!family && !source) std::rethrow_exception(first_error);
    const std::string cause = qz_base::to_error(first_error)->what();
    if (source) {
      // A lookup bound to a source address carries that address's punch grant, which is
      // worthless over another route: it goes out again without one; any other question fails.
      auto plain = safe_lookup(request);
      if (!plain) std::rethrow_exception(first_error);
      request = std::move(*plain);
      qz_base::log::warn("source-bound directory unavailable ({}); looking up advertised addresses without a punch grant",
                         cause);
    } else {
      // Only the family was fixed here, not the source address, so the request goes out unchanged
      // with its punch data.
      qz_base::log::warn("same-family directory unavailable ({}); direct lookup with default routing", cause);
    }
    first_error = nullptr;
    auto connecting = transport::connect(address, fingerprint, credential);
    conn.emplace(co_await std::move(connecting));
  }
  startup_trace("directory-connect", connect_start, clock);

  auto send_start = clock.now();
  // A copy is sent so that the caller's request stays intact.
  Request copy = request;
  auto sending = conn->first.send(std::move(copy));
  co_await std::move(sending);
  startup_trace("request-send", send_start, clock);

  auto recv_start = clock.now();
  std::optional<Response> answer;
  for (std::size_t read = 0;;) {
    // Directives count against the budget too: seven directives and then an answer succeed, while
    // eight directives fail before a ninth read.
    if (read >= kMessageBudget) qz_base::fail("directory sent only directives");
    ++read;
    auto receiving = conn->second.recv();
    std::optional<Response> got = co_await std::move(receiving);
    if (!got) qz_base::fail("directory closed before answering");
    if (is_directive(*got)) continue;
    answer = std::move(got);
    break;
  }
  startup_trace("response-receive", recv_start, clock);

  auto close_start = clock.now();
  // The answer is already in hand, so a failed close is ignored; cancellation still passes
  // through.
  try {
    auto closing = conn->first.close();
    co_await std::move(closing);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  startup_trace("close", close_start, clock);
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<Response> ask_family(std::string address, std::optional<std::string> fingerprint,
                                     std::optional<std::string> credential, std::optional<IpFamily> family,
                                     std::optional<IpAddress> source, Request& request, qz_base::Clock& clock) {
  try {
    // One limit covers both connection attempts, the send, the reads and the close, so a slow
    // first connection leaves less time for the fallback.
    auto limited = qz_base::timeout(clock, kAskLimit,
                                    exchange(std::move(address), std::move(fingerprint), std::move(credential), family,
                                             source, request, clock));
    co_return co_await std::move(limited);
  } catch (const qz_base::TimedOut&) {
    // The timeout becomes an ordinary error, not a FinalLookupError, so lookup_with_endpoints will
    // retry after it.
    qz_base::fail("directory lookup timed out");
  }
}

std::string make_punch_token() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes reports success as 1; on any other result the lookup fails instead of using a
  // predictable token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) qz_base::fail("secure randomness unavailable");
  std::string out;
  out.reserve(32);
  // The fixed width keeps leading zeros, so byte 0x0a becomes "0a" and the text has 32 digits for
  // any input.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

asio::awaitable<HostInfo> lookup_once(std::string address, std::optional<std::string> fingerprint,
                                      std::optional<std::string> credential, std::string name,
                                      std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints, bool upnp) {
  qz_base::Clock& clock = endpoints->clock();
  const auto start = clock.now();
  auto gathering = punch_candidates(endpoints, upnp);
  PunchCandidates pc = co_await std::move(gathering);
  // Made anew for each attempt. The request and arm_rendezvous below must get the same token.
  std::string token = make_punch_token();
  Request request = Lookup{name, {}, pc.addrs, token};
  const auto exchange_start = clock.now();
  auto asking = ask_family(address, fingerprint, credential, pc.family, pc.source_ip, request, clock);
  Response answer = co_await std::move(asking);
  startup_trace("directory-roundtrip", exchange_start, clock);
  startup_trace("lookup-total", start, clock);
  // An answer that is not a host record becomes a FinalLookupError, because asking again is not
  // expected to change it.
  if (const auto* nf = std::get_if<NotFound>(&answer)) throw FinalLookupError(fmt::format("host '{}' is not registered", nf->name));
  if (const auto* err = std::get_if<DirectoryError>(&answer)) throw FinalLookupError(fmt::format("direct lookup refused: {}", err->message));
  auto* host = std::get_if<HostInfo>(&answer);
  if (!host) throw FinalLookupError(fmt::format("unexpected signaling response: {}", debug(answer)));
  std::vector<IpAddress> ips;
  for (const auto& c : host->direct_candidates()) {
    // An advertised address that does not parse is skipped, so one bad entry does not lose the
    // others.
    try {
      ips.push_back(qz_net::reach::parse_socket_address(c).address());
    } catch (const qz_base::Error&) {
    }
  }
  // std::unique removes only neighbouring duplicates, so sorting comes first. Two candidates on
  // one IP with different ports leave a single IP.
  std::sort(ips.begin(), ips.end(), ip_less);
  ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
  // A failure to arm is only logged: the host record is still returned, and its advertised
  // addresses can be tried.
  try {
    endpoints->arm_rendezvous(token, ips);
  } catch (const std::exception&) {
    qz_base::log::warn("direct rendezvous unavailable; trying advertised addresses: " +
                       qz_base::to_error(std::current_exception())->chain());
  }
  OPENSSL_cleanse(token.data(), token.size());
  co_return std::move(*host);
}

bool retryable_lookup_error(const qz_base::Error& error) { return !qz_base::has<FinalLookupError>(error); }

// The waits can add up to about 50.5 seconds: twice 10 for the mapping and 15 for the question,
// plus the half-second pause.
asio::awaitable<HostInfo> lookup_with_endpoints(std::string address, std::optional<std::string> fingerprint,
                                                std::optional<std::string> credential, std::string name,
                                                std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints, bool upnp) {
  std::exception_ptr first;
  try {
    // The arguments are copied, not moved, because the second attempt needs them again.
    auto attempt = lookup_once(address, fingerprint, credential, name, endpoints, upnp);
    co_return co_await std::move(attempt);
  } catch (const FinalLookupError&) {
    throw;
  } catch (...) {
    first = std::current_exception();
  }
  if (aborted(first)) std::rethrow_exception(first);
  qz_base::log::warn("initial directory lookup failed; retrying once in 500ms: " + qz_base::to_error(first)->chain());
  co_await endpoints->clock().sleep_until(endpoints->clock().now() + kRetryPause);
  // The second attempt starts from gathering, with new candidates and a new token; its error
  // reaches the caller unchanged.
  auto second = lookup_once(address, fingerprint, credential, name, endpoints, upnp);
  co_return co_await std::move(second);
}

qz_net::Fingerprint parse_fingerprint(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // The size counts bytes, so 32 two-byte characters would also reach 64; the ASCII test gives
  // such text this message instead of the digit error.
  if (text.size() != 64 || std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    qz_base::fail("invalid host fingerprint");
  }
  qz_net::Fingerprint out{};
  qz_base::parse_hex_into(text, out);  // a pair that is not two hex digits: "invalid digit found in string"
  return out;
}

namespace {

// Parameters are taken by value because the coroutine may still be running after the callback that
// started it has returned.
asio::awaitable<qz_net::reach::Rediscovered> rediscovery_lookup(std::weak_ptr<qz_net::reach::ViewerEndpoints> weak,
                                                                std::string address,
                                                                std::optional<std::string> fingerprint,
                                                                std::shared_ptr<const SecretText> credential,
                                                                std::string name, bool upnp) {
  // The strong reference keeps the endpoints alive during the lookup; if they are already gone,
  // the lookup fails at once.
  auto endpoints = weak.lock();
  if (!endpoints) qz_base::fail("viewer closed");
  auto attempt = lookup_once(address, fingerprint, credential->value, name, endpoints, upnp);
  HostInfo host = co_await std::move(attempt);
  qz_net::reach::Rediscovered out;
  out.candidates = host.direct_candidates();
  // A malformed fingerprint throws here, so candidates are not returned without a valid one.
  out.fingerprint = parse_fingerprint(host.fingerprint);
  endpoints.reset();
  co_return out;
}

}  // namespace

void enable_rediscovery(const std::shared_ptr<qz_net::reach::ViewerEndpoints>& endpoints, std::string address,
                        std::optional<std::string> fingerprint, std::optional<std::string> credential,
                        std::string name, bool upnp) {
  // The endpoints store the callback, so a strong reference inside it would form a cycle and they
  // would not be released.
  std::weak_ptr<qz_net::reach::ViewerEndpoints> weak = endpoints;
  // std::function needs a copyable callable and SecretText cannot be copied, so the lambda holds
  // it through a shared pointer. The text is wiped when the last holder, the callback or a running
  // lookup, lets go.
  auto secret = std::make_shared<const SecretText>(std::move(credential));
  auto callback = std::make_shared<const std::function<asio::awaitable<qz_net::reach::Rediscovered>()>>(
      [weak, address = std::move(address), fingerprint = std::move(fingerprint), secret, name = std::move(name), upnp] {
        return rediscovery_lookup(weak, address, fingerprint, secret, name, upnp);
      });
  endpoints->set_rediscovery(std::move(callback));
}

}  // namespace qz_signal::direct

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
