#include "signal/message.hpp"

#include <cstring>

#include "net/hostport.hpp"

namespace qz_signal {

namespace json = qz_base::json;

namespace {

// Repeated unknown keys are skipped like any unknown key; a repeated key that a record reads is
// refused by the record.
constexpr json::Limits kFrameLimits{.max_bytes = kMaxFrameBody, .max_depth = 127,
                                    .duplicates = json::DuplicateKeys::refuse_known};
constexpr json::Limits kMessageLimits{.max_bytes = kMaxWebSocketMessage, .max_depth = 127,
                                      .duplicates = json::DuplicateKeys::refuse_known};

template <class T>
void write_tagged(json::Writer& w, std::string_view tag, const T& body) {
  w.begin_object();
  w.key("type");
  w.string(tag);
  json::Codec<T>::encode_fields(w, body);
  w.end_object();
}

void write_strings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void write_request(std::string& out, const Request& request) {
  json::Writer w(out);
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, HostAnnounce>) {
          write_tagged(w, "register", body);
        } else if constexpr (std::is_same_v<T, HostTelemetry>) {
          write_tagged(w, "telemetry", body);
        } else if constexpr (std::is_same_v<T, Lookup>) {
          // The lists are left out when empty, which the record layer cannot express.
          w.begin_object();
          w.key("type");
          w.string("lookup");
          w.key("name");
          w.string(body.name);
          if (!body.peer_ips.empty()) write_strings(w, "peer_ips", body.peer_ips);
          if (!body.peer_addrs.empty()) write_strings(w, "peer_addrs", body.peer_addrs);
          if (body.punch_token) {
            w.key("punch_token");
            w.string(*body.punch_token);
          }
          w.end_object();
        } else if constexpr (std::is_same_v<T, List>) {
          write_tagged(w, "list", body);
        } else {
          write_tagged(w, "watch", body);
        }
      },
      request);
}

bool same_address(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const auto pa = qz_net::hostport::endpoint(a);
  if (!pa) return false;
  const auto pb = qz_net::hostport::endpoint(b);
  return pb && *pa == *pb;
}

}  // namespace

std::vector<std::string> HostInfo::direct_candidates() const {
  std::vector<std::string> start = candidates.empty() ? std::vector<std::string>{media_addr} : candidates;
  std::vector<std::string> out;
  out.reserve(start.size());
  for (auto& c : start) {
    bool relayed = false;
    for (const auto& r : relay_addrs) {
      if (same_address(c, r)) {
        relayed = true;
        break;
      }
    }
    if (!relayed) out.push_back(std::move(c));
  }
  return out;
}

bool is_directive(const Response& response) {
  return std::holds_alternative<TelemetryEvery>(response) || std::holds_alternative<Incoming>(response) ||
         std::holds_alternative<UnknownReply>(response);
}

std::string to_json(const Request& request) {
  std::string out;
  out.reserve(128);
  write_request(out, request);
  return out;
}

std::vector<std::uint8_t> encode(const Request& request) {
  const std::string body = to_json(request);
  const std::size_t n = body.size();
  if (n > kMaxFrameBody) qz_base::fail("message too large: {} bytes", n);
  std::vector<std::uint8_t> frame(n + kFrameHeader);
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::memcpy(frame.data() + kFrameHeader, body.data(), n);
  return frame;
}

std::size_t frame_body_length(std::span<const std::uint8_t, kFrameHeader> header) {
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n > kMaxFrameBody) qz_base::fail("declared length {} exceeds limit", n);
  return n;
}

Response read_response(std::string_view text) { return json::decode<Response>(text, kMessageLimits); }

Response read_response(std::span<const std::uint8_t> bytes) {
  // Frame bodies are at most 65536 bytes already; binary WebSocket messages share the text bound.
  return json::decode<Response>(bytes, bytes.size() <= kMaxFrameBody ? kFrameLimits : kMessageLimits);
}

Request read_request(std::string_view text) { return json::decode<Request>(text, kMessageLimits); }

std::string to_json(const Response& response) { return json::encode(response); }

std::string debug(const Response& response) { return json::debug(response); }
std::string debug(const HostInfo& host) { return json::debug(host); }
std::string debug(const HostTelemetry& telemetry) { return json::debug(telemetry); }
std::string debug(const Request& request) { return json::debug(request); }

}  // namespace qz_signal
