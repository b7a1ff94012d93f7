/*
 * Answers one mailbox message per call: host_poll decodes it, a start goes to answer_start, a
 * finish to answer_finish, and every refusal is a thrown error. The two phases are linked by the
 * mailbox entry that the start stores under its request ID and by the window, which carries the
 * password proof from one to the other. A finish moves from proof to organisation's consent to
 * network paths to sealed descriptor, and that order keeps paths closed to a viewer who has not
 * passed the first two.
 */
#include "host/support/conversation.hpp"

#include <algorithm>

#include "stream/support/crypto.hpp"
#include "net/hostport.hpp"
#include "net/stunsock.hpp"

namespace qz_stream::support_runtime {

namespace {

namespace ip = boost::asio::ip;

Exchange answer_start(ExchangeContext& c, const ExchangeStart& start) {
  if (support_auth::crypto::base64_url(start.attempt.viewer_public_key) != c.event.viewer_public_key) {
    qz_base::fail("support viewer identity mismatch");
  }
  // Both tests run before the window begins an attempt, so a ninth entry or a repeated request ID
  // is refused without touching the window.
  if (c.mailbox.size() >= kMaxMailboxEntries || c.mailbox.count(c.event.request_id)) {
    qz_base::fail("support mailbox busy");
  }
  // The clock is read before the window works on the attempt, so that work counts towards the
  // entry's age. The entry is stored only after begin returns; if begin throws, the mailbox is
  // unchanged.
  const lease_clock::ClockSample seen = lease_clock::ClockSample::now(c.clock);
  support_auth::HostChallenge challenge = c.window.begin(start.attempt, start.ke1);
  c.mailbox[c.event.request_id] = MailboxEntry{start.attempt.attempt_id, c.event.viewer_public_key, seen};
  return ExchangeChallenge{std::move(challenge)};
}

std::vector<ip::udp::endpoint> viewer_candidates(const qz_base::SecretBytes& payload) {
  const auto routing = qz_base::json::decode<RoutingPayload>(payload.span(), {.max_bytes = 4096});
  if (routing.candidates.size() > kMaxViewerCandidates) qz_base::fail("too many viewer candidates");
  std::vector<ip::udp::endpoint> out;
  // One bad candidate refuses the whole list; none is skipped.
  for (const std::string& text : routing.candidates) {
    const auto address = qz_net::hostport::endpoint(text);
    if (!address) qz_base::fail("invalid socket address syntax");
    if (!is_support_direct_candidate(*address)) qz_base::fail("unsafe viewer candidate");
    out.push_back(*address);
  }
  return out;
}

Exchange answer_finish(ExchangeContext& c, const ExchangeFinish& finish) {
  bind_mailbox_finish(c.mailbox, c.event.request_id, c.event.viewer_public_key, finish.attempt_id, c.clock);
  std::vector<std::string> direct;
  for (const auto& address : c.paths.direct_addresses()) {
    // Only addresses a viewer may be sent to: never loopback, link-local or a low port.
    if (is_support_direct_candidate(address)) direct.push_back(candidate_text(address));
  }
  const support_auth::FinishResult finished =
      c.window.finish_with_viewer_payload(finish.attempt_id, finish.ke3, finish.viewer_payload, {});
  // A throw here ends the exchange before any permission, punch or dedicated relay is requested.
  if (c.organization_admit) c.organization_admit(finish.attempt_id);
  // The list is checked in full before the loop below acts, so a bad last entry cannot leave
  // earlier ones already punched.
  const std::vector<ip::udp::endpoint> candidates =
      viewer_candidates(finished.viewer_payload ? *finished.viewer_payload : qz_base::SecretBytes());
  std::vector<ip::udp::endpoint> public_candidates;
  for (const auto& candidate : candidates) {
    if (!qz_net::stunsock::is_punch_ip(candidate.address())) continue;  // private: accepted, nothing to open
    public_candidates.push_back(candidate);
    c.paths.open_permission(candidate.address());
    c.paths.punch(candidate);
  }
  std::vector<std::string> relay;
  if (const auto relay_address = c.paths.dedicated_relay(c.event.request_id, public_candidates)) {
    relay.push_back(candidate_text(*relay_address));
  }
  const Descriptor descriptor = build_descriptor(std::move(direct), std::move(relay));
  validate_descriptor(descriptor);
  const std::string json = qz_base::json::encode(descriptor);
  return ExchangeDescriptor{c.window.seal_descriptor_for_permit(finish.attempt_id, support_auth::crypto::text_bytes(json))};
}

}  // namespace

std::string candidate_text(const ip::udp::endpoint& e) {
  return e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                             : e.address().to_string() + ":" + std::to_string(e.port());
}

Descriptor build_descriptor(std::vector<std::string> direct, std::vector<std::string> relay) {
  for (auto* list : {&direct, &relay}) {
    // std::unique drops only neighbouring repeats, so the sort must come first.
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  // Relays take their places first: with 3 relays and 20 direct addresses, 13 direct ones remain.
  // Cutting the relays before the subtraction also keeps it from wrapping below zero.
  if (relay.size() > kMaxCandidates) relay.resize(kMaxCandidates);
  if (direct.size() > kMaxCandidates - relay.size()) direct.resize(kMaxCandidates - relay.size());
  if (direct.empty() && relay.empty()) qz_base::fail("support network unavailable");
  return Descriptor{2, std::move(direct), std::move(relay)};
}

Exchange host_poll(ExchangeContext& context) {
  const Exchange message = decode_message(context.event.message);
  if (const auto* start = std::get_if<ExchangeStart>(&message)) return answer_start(context, *start);
  if (const auto* finish = std::get_if<ExchangeFinish>(&message)) return answer_finish(context, *finish);
  qz_base::fail("invalid support exchange phase");
}

}  // namespace qz_stream::support_runtime
