// The messages hosts, viewers and the launcher exchange with the directory, and the frame they
// travel in on the QUIC stream carrier.
//
// Every message is one JSON object whose "type" member names the variant; a variant that carries
// a whole record (register, telemetry, host) has that record's keys beside "type", not nested.
// Requests are written compactly in a fixed member order; responses are read strictly (repeated
// known keys, wrong types and out-of-range integers refused) but tolerantly of what a newer
// directory may add: unknown keys are skipped and an unknown "type" reads as UnknownReply, which
// the caller judges.
//
//   std::string text = qz_signal::to_json(qz_signal::Request{qz_signal::List{}});  // {"type":"list"}
//   std::vector<std::uint8_t> frame = qz_signal::encode(request);                   // length + JSON
//   qz_signal::Response r = qz_signal::read_response(text);
//   fmt::print("directory said: {}\n", qz_signal::debug(r));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace qz_signal {

// The most JSON bytes one frame carries; the frame adds the 4 length bytes.
inline constexpr std::size_t kMaxFrameBody = 65536;
// The frame's length prefix.
inline constexpr std::size_t kFrameHeader = 4;
// A WebSocket message is not bound by the frame limit; this bounds what one may make us parse.
inline constexpr std::size_t kMaxWebSocketMessage = std::size_t{1} << 20;

// ---- requests (client to directory) -----------------------------------------------------------

// A host's announcement, the body of request "register".
struct HostAnnounce {
  std::string name;
  std::string fingerprint;  // 64 hex characters
  std::uint16_t media_port = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t logical_width = 0;
  std::uint32_t logical_height = 0;
  std::uint32_t fps = 0;
  std::string source;
  std::vector<std::string> local_addrs;
  std::vector<std::string> relay_addrs;
  std::optional<std::string> operating_system;

  friend bool operator==(const HostAnnounce&, const HostAnnounce&) = default;
};

// A host's load report: the body of request "telemetry" and the "telemetry" of a host record.
// Every key reads as 0 when missing; all six are always written.
struct HostTelemetry {
  float cpu = 0;     // percent
  float memory = 0;  // percent
  double rx_bps = 0;
  double tx_bps = 0;
  std::uint64_t uptime_secs = 0;
  std::uint32_t sessions = 0;

  friend bool operator==(const HostTelemetry&, const HostTelemetry&) = default;
};

// Request "lookup": a viewer asks for one host.
struct Lookup {
  std::string name;
  std::vector<std::string> peer_ips;    // left out when empty
  std::vector<std::string> peer_addrs;  // left out when empty
  std::optional<std::string> punch_token;

  friend bool operator==(const Lookup&, const Lookup&) = default;
};

// Request "list": the launcher's host list.
struct List {
  friend bool operator==(const List&, const List&) = default;
};
// Request "watch": the launcher's inventory events.
struct Watch {
  friend bool operator==(const Watch&, const Watch&) = default;
};

// Tags "register", "telemetry", "lookup", "list", "watch", in this order.
using Request = std::variant<HostAnnounce, HostTelemetry, Lookup, List, Watch>;

// ---- responses (directory to client) ----------------------------------------------------------

// The host record of responses "host" and "hosts".
struct HostInfo {
  std::string name;
  std::string fingerprint;
  std::string media_addr;
  std::vector<std::string> candidates;
  std::vector<std::string> relay_addrs;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t logical_width = 0;
  std::uint32_t logical_height = 0;
  std::uint32_t fps = 0;
  std::string source;
  HostTelemetry telemetry;
  std::uint64_t telemetry_age_secs = 0;

  // The addresses a viewer may try directly: "candidates" (or, when it is empty, "media_addr")
  // without the entries that are also relay addresses. Equal texts match, and so do texts that
  // parse to the same socket address ("[::1]:5" and "[0:0:0:0:0:0:0:1]:5"). Order and repeats kept.
  std::vector<std::string> direct_candidates() const;

  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

struct Registered {
  std::string observed_addr;
  bool accepts_telemetry = false;
  friend bool operator==(const Registered&, const Registered&) = default;
};
struct Hosts {
  std::vector<HostInfo> hosts;
  friend bool operator==(const Hosts&, const Hosts&) = default;
};
struct InventoryReady {
  friend bool operator==(const InventoryReady&, const InventoryReady&) = default;
};
struct InventoryChanged {
  friend bool operator==(const InventoryChanged&, const InventoryChanged&) = default;
};
struct TelemetryEvery {
  std::uint32_t seconds = 0;
  friend bool operator==(const TelemetryEvery&, const TelemetryEvery&) = default;
};
struct NotFound {
  std::string name;
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
// Response "error": the directory's own error text (shown as "Error { message: ... }").
struct DirectoryError {
  std::string message;
  friend bool operator==(const DirectoryError&, const DirectoryError&) = default;
};
// Response "incoming": a viewer is about to contact the host.
struct Incoming {
  std::string viewer_ip;
  std::optional<std::string> viewer_addr;
  std::optional<std::string> punch_token;  // never shown in diagnostics
  std::optional<std::uint64_t> punch_expires_at_ms;
  std::optional<std::uint64_t> punch_ttl_ms;
  friend bool operator==(const Incoming&, const Incoming&) = default;
};
// A "type" this reader does not know; its other members are ignored.
struct UnknownReply {
  friend bool operator==(const UnknownReply&, const UnknownReply&) = default;
};

using Response = std::variant<Registered, HostInfo, Hosts, InventoryReady, InventoryChanged, TelemetryEvery,
                              NotFound, DirectoryError, Incoming, UnknownReply>;

// A directive is a reply that answers no question: telemetry_every, incoming, or an unknown type.
bool is_directive(const Response& response);

// ---- writing, framing, reading ----------------------------------------------------------------

// The compact JSON of a request, members in their fixed order, without prefix.
std::string to_json(const Request& request);

// The frame of a request: N as 4 big-endian bytes, then the N JSON bytes. Fails with
// "message too large: {N} bytes" when N exceeds 65536.
std::vector<std::uint8_t> encode(const Request& request);

// Reads one response from one complete JSON text (a WebSocket text message) or from bytes (a
// binary message or a frame body). Throws qz_base::json::Error, with the position.
Response read_response(std::string_view text);
Response read_response(std::span<const std::uint8_t> bytes);

// Reads one request (what the directory side of the conversation does; used by test peers).
Request read_request(std::string_view text);

// The compact JSON of a response (what a directory writes; used by test peers).
std::string to_json(const Response& response);

// The body length a frame header declares; fails with "declared length {N} exceeds limit" above
// 65536, before anyone allocates the body.
std::size_t frame_body_length(std::span<const std::uint8_t, kFrameHeader> header);

// One-line diagnostic text ("Host(HostInfo { name: \"a\", ... })", "InventoryReady", ...). The
// punch token shows only whether it is present.
std::string debug(const Response& response);
std::string debug(const HostInfo& host);
std::string debug(const HostTelemetry& telemetry);
std::string debug(const Request& request);

// ---- declarations for the JSON layer ----------------------------------------------------------

constexpr auto qz_json_describe(const HostAnnounce*) {
  using namespace qz_base::json;
  return record<HostAnnounce>(
      "HostAnnounce", ignore_unknown, field("name", &HostAnnounce::name),
      field("fingerprint", &HostAnnounce::fingerprint), field("media_port", &HostAnnounce::media_port),
      field("width", &HostAnnounce::width), field("height", &HostAnnounce::height),
      field("logical_width", &HostAnnounce::logical_width), field("logical_height", &HostAnnounce::logical_height),
      field("fps", &HostAnnounce::fps), field("source", &HostAnnounce::source),
      field("local_addrs", &HostAnnounce::local_addrs), field("relay_addrs", &HostAnnounce::relay_addrs),
      field("operating_system", &HostAnnounce::operating_system));
}

constexpr auto qz_json_describe(const HostTelemetry*) {
  using namespace qz_base::json;
  return record<HostTelemetry>(
      "HostTelemetry", ignore_unknown, field("cpu", &HostTelemetry::cpu).defaulted(),
      field("memory", &HostTelemetry::memory).defaulted(), field("rx_bps", &HostTelemetry::rx_bps).defaulted(),
      field("tx_bps", &HostTelemetry::tx_bps).defaulted(),
      field("uptime_secs", &HostTelemetry::uptime_secs).defaulted(),
      field("sessions", &HostTelemetry::sessions).defaulted());
}

constexpr auto qz_json_describe(const Lookup*) {
  using namespace qz_base::json;
  return record<Lookup>("Lookup", ignore_unknown, field("name", &Lookup::name),
                        field("peer_ips", &Lookup::peer_ips).defaulted(),
                        field("peer_addrs", &Lookup::peer_addrs).defaulted(),
                        field("punch_token", &Lookup::punch_token).secret());
}

constexpr auto qz_json_describe(const List*) { return qz_base::json::record<List>("List", qz_base::json::ignore_unknown); }
constexpr auto qz_json_describe(const Watch*) {
  return qz_base::json::record<Watch>("Watch", qz_base::json::ignore_unknown);
}

constexpr auto qz_json_describe(const Request*) {
  using namespace qz_base::json;
  return internally_tagged<Request>("Request", "type", alt<HostAnnounce>("register").named("Register"),
                                    alt<HostTelemetry>("telemetry").named("Telemetry"),
                                    alt<Lookup>("lookup"), alt<List>("list"), alt<Watch>("watch"));
}

constexpr auto qz_json_describe(const HostInfo*) {
  using namespace qz_base::json;
  return record<HostInfo>(
      "HostInfo", ignore_unknown, field("name", &HostInfo::name), field("fingerprint", &HostInfo::fingerprint),
      field("media_addr", &HostInfo::media_addr), field("candidates", &HostInfo::candidates).defaulted(),
      field("relay_addrs", &HostInfo::relay_addrs).defaulted(), field("width", &HostInfo::width),
      field("height", &HostInfo::height), field("logical_width", &HostInfo::logical_width).defaulted(),
      field("logical_height", &HostInfo::logical_height).defaulted(), field("fps", &HostInfo::fps),
      field("source", &HostInfo::source), field("telemetry", &HostInfo::telemetry).defaulted(),
      field("telemetry_age_secs", &HostInfo::telemetry_age_secs).defaulted());
}

constexpr auto qz_json_describe(const Registered*) {
  using namespace qz_base::json;
  return record<Registered>("Registered", ignore_unknown, field("observed_addr", &Registered::observed_addr),
                            field("accepts_telemetry", &Registered::accepts_telemetry).defaulted());
}
constexpr auto qz_json_describe(const Hosts*) {
  using namespace qz_base::json;
  return record<Hosts>("Hosts", ignore_unknown, field("hosts", &Hosts::hosts));
}
constexpr auto qz_json_describe(const InventoryReady*) {
  return qz_base::json::record<InventoryReady>("InventoryReady", qz_base::json::ignore_unknown);
}
constexpr auto qz_json_describe(const InventoryChanged*) {
  return qz_base::json::record<InventoryChanged>("InventoryChanged", qz_base::json::ignore_unknown);
}
constexpr auto qz_json_describe(const TelemetryEvery*) {
  using namespace qz_base::json;
  return record<TelemetryEvery>("TelemetryEvery", ignore_unknown, field("seconds", &TelemetryEvery::seconds));
}
constexpr auto qz_json_describe(const NotFound*) {
  using namespace qz_base::json;
  return record<NotFound>("NotFound", ignore_unknown, field("name", &NotFound::name));
}
constexpr auto qz_json_describe(const DirectoryError*) {
  using namespace qz_base::json;
  return record<DirectoryError>("Error", ignore_unknown, field("message", &DirectoryError::message));
}
constexpr auto qz_json_describe(const Incoming*) {
  using namespace qz_base::json;
  return record<Incoming>("Incoming", ignore_unknown, field("viewer_ip", &Incoming::viewer_ip),
                          field("viewer_addr", &Incoming::viewer_addr),
                          field("punch_token", &Incoming::punch_token).secret(),
                          field("punch_expires_at_ms", &Incoming::punch_expires_at_ms),
                          field("punch_ttl_ms", &Incoming::punch_ttl_ms));
}
constexpr auto qz_json_describe(const UnknownReply*) {
  return qz_base::json::record<UnknownReply>("Unknown", qz_base::json::ignore_unknown);
}

constexpr auto qz_json_describe(const Response*) {
  using namespace qz_base::json;
  return internally_tagged<Response>(
      "Response", "type", alt<Registered>("registered"), alt<HostInfo>("host").named("Host"), alt<Hosts>("hosts"),
      alt<InventoryReady>("inventory_ready"), alt<InventoryChanged>("inventory_changed"),
      alt<TelemetryEvery>("telemetry_every"), alt<NotFound>("not_found"), alt<DirectoryError>("error"),
      alt<Incoming>("incoming"), alt<UnknownReply>("unknown").catch_all());
}

}  // namespace qz_signal
