#include "stream/support/attended_frames.hpp"

#include <fmt/format.h>

#include "stream/support/crypto.hpp"

namespace qz_stream::support_runtime {

bool ends_window(const SupportEvent& event) {
  return std::holds_alternative<EventStopped>(event) || std::holds_alternative<EventFailed>(event) ||
         std::holds_alternative<EventStartupFailed>(event) || std::holds_alternative<EventRuntimeFailed>(event);
}

std::string attended_event_json(std::uint64_t generation, const std::string& event_json) {
  return fmt::format(R"({{"generation":{},"event":{}}})", generation, event_json);
}

qz_base::SecretBytes attended_frame(const std::string& json) {
  if (json.empty() || json.size() > kMaxAttendedFrame) qz_base::fail("invalid attended frame size");
  qz_base::SecretBytes out(4 + json.size());
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) out.data()[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(json.begin(), json.end(), out.data() + 4);
  return out;
}

std::size_t attended_frame_length(std::span<const std::uint8_t, 4> head) {
  const std::uint32_t n = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                          (std::uint32_t(head[2]) << 8) | head[3];
  if (n == 0 || n > kMaxAttendedFrame) qz_base::fail("invalid attended frame size");
  return n;
}

void valid_activation(const AttendedHello& hello, const AttendedActivate& activate, std::uint64_t now_ms) {
  if (!support_auth::crypto::equal_in_constant_time(support_auth::crypto::text_bytes(hello.challenge),
                                                    support_auth::crypto::text_bytes(activate.challenge))) {
    qz_base::fail("expired attended activation");
  }
  for (const std::uint64_t issued : {hello.issued_ms, activate.issued_ms}) {
    if (issued > now_ms || now_ms - issued > kActivationWindowMs) qz_base::fail("expired attended activation");
  }
  if (activate.config.public_id || activate.config.viewer_token) qz_base::fail("invalid attended activation");
}

}  // namespace qz_stream::support_runtime
