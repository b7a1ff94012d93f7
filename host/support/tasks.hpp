// What runs for a published support window until it ends: the heartbeat that tells the broker
// the window is still offered, and the mailbox poll loop that hands each viewer message to the
// exchange, posts the answer back, and closes the window at the end with a "stopped" event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "net/quic/endpoint.hpp"
#include "stream/support/broker.hpp"
#include "host/support/conversation.hpp"
#include "host/support/organization.hpp"

namespace qz_stream::support_runtime {

inline constexpr std::size_t kMaxBatchEvents = 64;
inline constexpr unsigned kFailedCycleLimit = 3;
inline constexpr qz_base::Duration kPollPause = std::chrono::milliseconds(800);
inline constexpr qz_base::Duration kSessionCheck = std::chrono::milliseconds(250);
inline constexpr qz_base::Duration kHeartbeatPeriod = std::chrono::seconds(30);
inline constexpr std::uint64_t kMailboxEntryAge = 30;  // seconds

struct Event {
  std::uint64_t sequence = 0;
  std::string request_id;
  std::string message;
  std::string viewer_public_key;
};
constexpr auto qz_json_describe(const Event*) {
  using namespace qz_base::json;
  return record<Event>("Event", ignore_unknown, field("sequence", &Event::sequence),
                       field("request_id", &Event::request_id), field("message", &Event::message),
                       field("viewer_public_key", &Event::viewer_public_key));
}

struct Events {
  std::vector<Event> events;
  std::optional<std::uint64_t> scanned_through;
};
constexpr auto qz_json_describe(const Events*) {
  using namespace qz_base::json;
  return record<Events>("Events", ignore_unknown, field("events", &Events::events),
                        field("scanned_through", &Events::scanned_through));
}

// What the tasks of one window share.
struct WindowTaskContext {
  std::shared_ptr<support_auth::HostWindow> window;
  std::shared_ptr<Api> api;
  std::string public_id;
  std::string epoch;
  std::shared_ptr<ExchangePaths> paths;
  // The standalone host's stop request, read at the top of each poll cycle (none: never).
  std::function<bool()> stop_requested;
  qz_base::Clock* clock = &qz_base::default_clock();
  // Where the window's events go: an attended window's control; standard output when none.
  std::function<void(const SupportEvent&)> emit;
  // An attended window's organisation authorisation: once a controller is selected, only its
  // messages are answered, and a failed exchange of its own ends the window.
  std::shared_ptr<ManagedWindowAuthorization> authorization;
};

// The poll loop's own state.
struct PollState {
  Mailbox mailbox;
  std::uint64_t cursor = 0;
  unsigned failures = 0;
  // The window ended inside a batch (its selected controller's exchange failed).
  bool ended = false;
};

// The batch of one "poll" answer; "support event batch too large" over 64 events.
Events read_batch(const qz_base::json::Value& answer);

// Drops the mailbox entries 30 seconds old or older.
void prune_mailbox(Mailbox& mailbox, const qz_base::Clock& clock);

// One cycle after its poll: each event above the cursor handed to the exchange (an error is
// answered "rejected") and answered through `respond`. Throws when the cycle failed; the cursor
// then stays before the message whose answer could not be posted.
using Respond = std::function<boost::asio::awaitable<void>(const std::string& request_id, const std::string& message)>;
boost::asio::awaitable<void> handle_batch(WindowTaskContext& context, PollState& state, const Events& batch,
                                          const Respond& respond);

// Runs until the window ends (stop request, window stopped, session finished, unused lifetime
// over, three failed cycles in a row); then stops the window, posts "window/close" and emits
// "stopped". `ended` is called last.
boost::asio::awaitable<void> poll_loop(WindowTaskContext context, std::function<void()> ended);

// "heartbeat" every 30 s, the first at once, while the window lives.
boost::asio::awaitable<void> heartbeat(std::weak_ptr<support_auth::HostWindow> window, std::shared_ptr<Api> api,
                                       std::string public_id, qz_base::Clock* clock);

// {"public_id","session_id","event"} with "event" "disconnected" or "connected".
qz_base::json::Value connection_report_payload(const std::string& public_id, const std::string& session_id,
                                               bool disconnected);

// The window's connection observer: the broker hears "session/report" "connected" for each
// connection of a newer admission than any before, and "disconnected" under the same fresh
// session ID once it has closed, one connection at a time (at most 4 waiting; more are dropped,
// as are failed reports). The reporting task ends when every copy of the observer is gone.
std::function<void(std::uint64_t generation, const qz_net::quic::Connection&)> connection_reporter(
    const qz_base::RuntimeHandle& runtime, std::shared_ptr<Api> api, std::string public_id);

// A broker proof: the nine values in the order they are signed, and the signature.
struct BrokerProof {
  std::string first_identity;           // the window's organisation context, as captured
  std::string second_identity;
  std::string installation_public_key;  // unpadded URL-safe base64 of the 32 bytes
  std::string a;
  std::string host_fingerprint;         // the host certificate's, lowercase hex
  std::string b;
  std::string c;
  std::int64_t time_ms = 0;             // Unix milliseconds when it was signed
  std::string nonce;                    // 24 random bytes, unpadded URL-safe base64
  std::string signature;                // Ed25519 over broker_proof_text, unpadded URL-safe base64
};

// The signed text: the attended-broker label, then the nine values, each after one space.
std::string broker_proof_text(const BrokerProof& proof);

// The signer an attended window stores: statements for the support broker signed with the
// installation key, bound to the window's organisation context (its two identity strings and
// the host certificate's fingerprint, captured when the signer is made). The window holds the
// signer, never the bare key.
class BrokerProofSigner {
 public:
  // Fills its span with random bytes or throws.
  using Random = std::function<void(std::span<std::uint8_t>)>;

  BrokerProofSigner(std::string first_identity, std::string second_identity, std::string host_fingerprint_hex,
                    std::shared_ptr<const support_auth::crypto::SigningKey> key,
                    qz_base::Clock* clock = &qz_base::default_clock(), Random random = {});

  // "broker proof randomness unavailable" when the nonce cannot be drawn.
  BrokerProof sign(std::string_view a, std::string_view b, std::string_view c) const;

 private:
  std::string first_identity_;
  std::string second_identity_;
  std::string host_fingerprint_;
  std::shared_ptr<const support_auth::crypto::SigningKey> key_;
  qz_base::Clock* clock_;
  Random random_;
};

}  // namespace qz_stream::support_runtime
