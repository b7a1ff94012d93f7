// The support viewer of the integration tests, on the shared support code: its mailbox messages
// handed to qz-host through the fake broker's poll answers, the host's answers read back from
// the broker's "respond" calls, and the session on a connection it dialled: the proof of
// admission on tag 8, the host's reply checked, then pictures decoded.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/support/admission.hpp"
#include "stream/support/crypto.hpp"
#include "stream/support/exchange.hpp"
#include "stream/support/tests/helpers.hpp"
#include "host/support/tests/viewer_side.hpp"
#include "tests/fakes/support_broker.hpp"
#include "tests/host/pictures.hpp"
#include "tests/host/viewer_client.hpp"

namespace qz_test {

inline constexpr std::string_view kSupportEvent = "QUENZEL_SUPPORT_EVENT ";

// The launch record line of a support host with the tests' password (`extra`: more keys).
inline std::string launch_line(const std::string& authority, const std::string& extra = "") {
  return R"({"authority":")" + authority + R"(","password":")" + std::string(kSupportPassword) + "\"" + extra + "}\n";
}

// A broker that enrolls the host and opens its window "epoch-1" under ID 123456789012, with an
// empty mailbox.
inline void script_window(FakeSupportBroker& broker) {
  broker.script("enroll", {{200, R"({"public_id":"123456789012","install_id":"inst-1","generation":1})"}});
  broker.script("window/open", {{200, R"({"epoch":"epoch-1","expires_at":1893456000000})"}});
  broker.script("heartbeat", {{200, "{}"}});
  broker.script("poll", {{200, R"({"events":[]})"}});
  broker.script("window/close", {{200, "{}"}});
  broker.script("respond", {{200, "{}"}});
}

// The next support event's JSON on a host's standard output (a HostProcess); none when it ended.
template <class Process>
std::optional<std::string> next_event(Process& host) {
  for (;;) {
    auto line = host.line_within("O ", std::chrono::seconds(60));
    if (!line) return std::nullopt;
    if (line->rfind(kSupportEvent, 0) == 0) return line->substr(kSupportEvent.size());
  }
}

// After a served session: "connected", then "stopped" and a clean exit. Empty when so, else
// what came instead.
template <class Process>
std::string session_end(Process& host) {
  const auto connected = next_event(host);
  if (!connected || connected->find(R"("type":"connected")") == std::string::npos) {
    return "no connected event: " + connected.value_or("none");
  }
  const auto stopped = next_event(host);
  if (stopped != R"({"type":"stopped"})") return "no stopped event: " + stopped.value_or("none");
  const int status = host.wait();
  return status == 0 ? "" : "exit status " + std::to_string(status);
}

// A poll answer holding one mailbox event of request "req-1".
inline std::string event_batch(std::uint64_t sequence, const std::string& message, const std::string& viewer_key,
                               const std::string& request_id = "req-1") {
  nlohmann::json event = {{"sequence", sequence}, {"request_id", request_id}, {"message", message},
                          {"viewer_public_key", viewer_key}};
  return nlohmann::json{{"events", nlohmann::json::array({event})}}.dump();
}

// The answer of the n-th "respond" (1-based), decoded; it must name the request and the
// window's epoch (else this throws, as it does when there is no such answer).
inline qz_stream::support_runtime::Exchange answer_of(const FakeSupportBroker& broker, std::size_t n,
                                                      const std::string& epoch = "epoch-1",
                                                      const std::string& request_id = "req-1") {
  std::size_t seen = 0;
  for (const auto& call : broker.calls()) {
    if (call.operation != "respond" || ++seen != n) continue;
    const auto payload = nlohmann::json::parse(call.payload);
    if (payload.at("request_id") != request_id || payload.at("epoch") != epoch) {
      throw std::runtime_error("a respond for another request or epoch: " + call.payload);
    }
    return qz_stream::support_runtime::decode_message(payload.at("message").get<std::string>());
  }
  throw std::runtime_error("no such respond");
}

inline std::string viewer_key_of(const SupportViewer& viewer) {
  return qz_stream::support_auth::crypto::base64_url(viewer.attempt().viewer_public_key);
}

// The password proof through the broker's mailbox, the viewer's routing candidates sealed in
// its finish: the host's descriptor (none when the host answered "rejected", or did not answer
// within `limit`). The broker's poll answers are scripted here; `responds` counts the answers
// the host has posted before this call; `epoch` is the window's (an attended window names its
// own).
inline std::optional<qz_stream::support_auth::DescriptorEnvelope> prove_through_mailbox(
    FakeSupportBroker& broker, SupportViewer& viewer, const std::vector<std::string>& candidates,
    std::size_t responds = 0, std::chrono::seconds limit = std::chrono::seconds(60),
    const std::string& epoch = "epoch-1") {
  namespace rt = qz_stream::support_runtime;
  const std::string key = viewer_key_of(viewer);
  broker.script("poll", {{200, event_batch(1, rt::message(rt::ExchangeStart{viewer.attempt(), viewer.start()}), key)},
                         {200, R"({"events":[]})"}});
  if (!broker.wait_for("respond", responds + 1, limit)) return std::nullopt;
  const auto challenge = answer_of(broker, responds + 1, epoch);
  if (!std::holds_alternative<rt::ExchangeChallenge>(challenge)) return std::nullopt;
  const auto& host_challenge = std::get<rt::ExchangeChallenge>(challenge).challenge;
  const auto ke3 = viewer.finish(host_challenge, host_challenge.context.window);
  const std::string routing = nlohmann::json{{"candidates", candidates}}.dump();
  const auto sealed = viewer.seal_payload(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(routing.data()), routing.size()));
  broker.script("poll", {{200, event_batch(2, rt::message(rt::ExchangeFinish{viewer.attempt().attempt_id, ke3, sealed}), key)},
                         {200, R"({"events":[]})"}});
  if (!broker.wait_for("respond", responds + 2, limit)) return std::nullopt;
  const auto finished = answer_of(broker, responds + 2, epoch);
  if (!std::holds_alternative<rt::ExchangeDescriptor>(finished)) return std::nullopt;
  return viewer.open(std::get<rt::ExchangeDescriptor>(finished).sealed);
}

// The descriptor's candidate lists.
inline qz_stream::support_runtime::Descriptor descriptor_of(const qz_stream::support_auth::DescriptorEnvelope& envelope) {
  return qz_base::json::decode<qz_stream::support_runtime::Descriptor>(std::span<const std::uint8_t>(envelope.descriptor));
}

// The viewer's side of a proven support session on `v`: the proof of admission on its first
// stream, the host's reply checked, then the control stream as the media stream and `frames`
// pictures.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// `during` (when given) runs once the control stream is open, before the pictures are read;
// `while_served` runs once the pictures came, before the viewer leaves.
inline boost::asio::awaitable<std::size_t> support_session(
    ViewerLink v, qz_net::Fingerprint fingerprint, const SupportViewer& viewer, std::size_t frames,
    std::function<boost::asio::awaitable<void>(qz_net::quic::Connection)> during = {},
    std::function<void()> while_served = {}) {
  namespace sa = qz_stream::support_auth;
  const sa::Key32 exporter = co_await sa::exporter(v.connection);
  const std::string json = qz_base::json::encode(viewer.proof(fingerprint, exporter));
  const auto n = static_cast<std::uint32_t>(json.size());
  // Sized once and filled in place: an insert after an initializer list trips g++ 12's bounds
  // warning at -O2 (the benchmarks' build).
  std::vector<std::uint8_t> bytes(5 + json.size());
  bytes[0] = sa::kAuthenticationTag;
  for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(json.begin(), json.end(), bytes.begin() + 5);
  auto first = co_await v.connection.open_bi();
  co_await first.first.write_all(std::move(bytes));
  co_await first.first.finish();
  const auto reply = co_await sa::read_frame(first.second);
  viewer.check_reply(fingerprint, exporter, qz_base::json::decode<sa::Key32>(std::span<const std::uint8_t>(reply)));
  auto control = co_await open_control(v);
  if (during) co_await during(v.connection);
  PictureReader reader;
  std::size_t decoded = 0;
  while (decoded < frames) {
    (void)co_await reader.next(v.connection);
    ++decoded;
  }
  if (while_served) while_served();
  v.connection.close(0, "done");
  // The close reaches the host before the endpoint goes, so its session ends now rather than
  // at its idle time-out.
  (void)co_await v.connection.closed();
  v.endpoint.close(0, "done");
  co_return decoded;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace qz_test
