#include "stream/support/exchange.hpp"

#include <algorithm>
#include <set>

#include "stream/support/crypto.hpp"
#include "net/hostport.hpp"
#include "net/stunsock.hpp"

namespace qz_stream::support_runtime {

namespace {

namespace ip = boost::asio::ip;

bool is_private(const ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return false;
  return (v6.to_bytes()[0] & 0xFE) == 0xFC;
}

ip::udp::endpoint parse_candidate(const std::string& text) {
  const auto address = qz_net::hostport::endpoint(text);
  if (!address) qz_base::fail("invalid socket address syntax");
  return *address;
}

}  // namespace

std::string message(const Exchange& exchange) {
  const std::string json = qz_base::json::encode(exchange);
  if (json.size() > kMaxMessageJson) qz_base::fail("support message too large");
  return support_auth::crypto::base64_url(support_auth::crypto::text_bytes(json));
}

Exchange decode_message(std::string_view text) {
  if (text.size() > kMaxMessageText) qz_base::fail("support message too large");
  const std::vector<std::uint8_t> json = support_auth::crypto::base64_url_decode(text);
  if (json.size() > kMaxMessageJson) qz_base::fail("support message too large");
  const qz_base::json::Limits limits{.max_bytes = kMaxMessageJson};
  Exchange out = qz_base::json::decode<Exchange>(std::span<const std::uint8_t>(json), limits);
  if (std::holds_alternative<ExchangeRejected>(out)) {
    // The strict reader lets a variant without fields carry others; this one has none.
    const auto document = qz_base::json::Document::parse(
        std::string_view(reinterpret_cast<const char*>(json.data()), json.size()), limits);
    const auto root = document.root();
    if (!root.is_object() || root.size() != 1) qz_base::fail("unknown field in a support rejected message");
  }
  return out;
}

bool is_support_direct_candidate(const ip::udp::endpoint& address) {
  if (address.port() < 1024) return false;
  const ip::address ip = address.address();
  if (ip.is_v6() && ip.to_v6().scope_id() != 0) return false;
  return qz_net::stunsock::is_punch_ip(ip) || is_private(ip);
}

void validate_descriptor(const Descriptor& descriptor) {
  if (descriptor.version != 2) qz_base::fail("invalid support descriptor version");
  const std::size_t total = descriptor.candidates.size() + descriptor.relay_candidates.size();
  if (total == 0 || total > kMaxCandidates) qz_base::fail("invalid support candidates");
  std::set<ip::udp::endpoint> seen;
  for (const std::string& text : descriptor.candidates) {
    const ip::udp::endpoint address = parse_candidate(text);
    if (!is_support_direct_candidate(address) || !seen.insert(address).second) {
      qz_base::fail("invalid support candidate");
    }
  }
  for (const std::string& text : descriptor.relay_candidates) {
    const ip::udp::endpoint address = parse_candidate(text);
    if (!is_support_direct_candidate(address) || !qz_net::stunsock::is_punch_ip(address.address()) ||
        !seen.insert(address).second) {
      qz_base::fail("invalid support relay candidate");
    }
  }
}

void bind_mailbox_finish(Mailbox& mailbox, const std::string& request_id, std::string_view viewer_public_key,
                         std::string_view attempt_id, const qz_base::Clock& clock) {
  const auto it = mailbox.find(request_id);
  if (it == mailbox.end()) qz_base::fail("unknown support mailbox");
  if (it->second.attempt_id == attempt_id && it->second.viewer_public_key == viewer_public_key) {
    const lease_clock::Span age = lease_clock::ClockSample::now(clock).duration_since(it->second.seen);
    if (age.secs <= 29) {
      mailbox.erase(it);
      return;
    }
  }
  qz_base::fail("support mailbox identity mismatch");
}

}  // namespace qz_stream::support_runtime
