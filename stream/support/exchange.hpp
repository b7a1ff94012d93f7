// The messages a support host and a support viewer exchange through the broker's mailbox, their
// text form, the connection descriptor the host seals for an admitted viewer, the rule for the
// addresses a descriptor may offer, and the check that binds a viewer's "finish" to its "start".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lease_clock.hpp"
#include "stream/support/records.hpp"

namespace qz_stream::support_runtime {

using support_auth::ByteString;

inline constexpr std::size_t kMaxMessageJson = 8192;
inline constexpr std::size_t kMaxMessageText = 11000;
inline constexpr std::size_t kMaxCandidates = 16;

struct ExchangeStart {
  support_auth::ViewerAttempt attempt;
  ByteString ke1;
  friend bool operator==(const ExchangeStart&, const ExchangeStart&) = default;
};
struct ExchangeChallenge {
  support_auth::HostChallenge challenge;
  friend bool operator==(const ExchangeChallenge&, const ExchangeChallenge&) = default;
};
struct ExchangeFinish {
  std::string attempt_id;
  ByteString ke3;
  support_auth::SealedDescriptor viewer_payload;
  friend bool operator==(const ExchangeFinish&, const ExchangeFinish&) = default;
};
struct ExchangeDescriptor {
  support_auth::SealedDescriptor sealed;
  friend bool operator==(const ExchangeDescriptor&, const ExchangeDescriptor&) = default;
};
struct ExchangeRejected {
  friend bool operator==(const ExchangeRejected&, const ExchangeRejected&) = default;
};

constexpr auto qz_json_describe(const ExchangeStart*) {
  using namespace qz_base::json;
  return record<ExchangeStart>("ExchangeStart", deny_unknown, field("attempt", &ExchangeStart::attempt),
                               field("ke1", &ExchangeStart::ke1));
}
constexpr auto qz_json_describe(const ExchangeChallenge*) {
  using namespace qz_base::json;
  return record<ExchangeChallenge>("ExchangeChallenge", deny_unknown,
                                   field("challenge", &ExchangeChallenge::challenge));
}
constexpr auto qz_json_describe(const ExchangeFinish*) {
  using namespace qz_base::json;
  return record<ExchangeFinish>("ExchangeFinish", deny_unknown, field("attempt_id", &ExchangeFinish::attempt_id),
                                field("ke3", &ExchangeFinish::ke3),
                                field("viewer_payload", &ExchangeFinish::viewer_payload));
}
constexpr auto qz_json_describe(const ExchangeDescriptor*) {
  using namespace qz_base::json;
  return record<ExchangeDescriptor>("ExchangeDescriptor", deny_unknown, field("sealed", &ExchangeDescriptor::sealed));
}
constexpr auto qz_json_describe(const ExchangeRejected*) {
  using namespace qz_base::json;
  return record<ExchangeRejected>("ExchangeRejected", deny_unknown);
}

using Exchange = std::variant<ExchangeStart, ExchangeChallenge, ExchangeFinish, ExchangeDescriptor, ExchangeRejected>;
constexpr auto qz_json_describe(const Exchange*) {
  using namespace qz_base::json;
  return internally_tagged<Exchange>("Exchange", "kind", alt<ExchangeStart>("start"),
                                     alt<ExchangeChallenge>("challenge"), alt<ExchangeFinish>("finish"),
                                     alt<ExchangeDescriptor>("descriptor"), alt<ExchangeRejected>("rejected"));
}

// The text form: compact JSON of at most 8192 bytes, in unpadded URL-safe base64.
std::string message(const Exchange& exchange);
// Texts over 11,000 bytes, and decoded JSON over 8192, fail with "support message too large".
Exchange decode_message(std::string_view text);

struct Descriptor {
  std::uint8_t version = 2;
  std::vector<std::string> candidates;
  std::vector<std::string> relay_candidates;
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};
constexpr auto qz_json_describe(const Descriptor*) {
  using namespace qz_base::json;
  return record<Descriptor>("Descriptor", deny_unknown, field("version", &Descriptor::version),
                            field("candidates", &Descriptor::candidates),
                            field("relay_candidates", &Descriptor::relay_candidates));
}

bool is_support_direct_candidate(const boost::asio::ip::udp::endpoint& address);
void validate_descriptor(const Descriptor& descriptor);

// One "start" seen in the mailbox, kept until its "finish".
struct MailboxEntry {
  std::string attempt_id;
  std::string viewer_public_key;
  lease_clock::ClockSample seen;
};
using Mailbox = std::map<std::string, MailboxEntry>;

void bind_mailbox_finish(Mailbox& mailbox, const std::string& request_id, std::string_view viewer_public_key,
                         std::string_view attempt_id, const qz_base::Clock& clock = qz_base::default_clock());

}  // namespace qz_stream::support_runtime
