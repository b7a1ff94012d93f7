// Texts the overlay and the tray show about the host's displays and the connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace qz_client::client_overlay {

// A display's menu label: "전체 (모든 디스플레이)" for choice 0 of several, the entry's size when
// known, else "디스플레이 {}" with the index + 1. `entries` are the host geometry's display list
// (x, y, width, height).
std::string display_label(std::uint32_t index, std::uint8_t count,
                          std::span<const std::array<std::uint16_t, 4>> entries);

}  // namespace qz_client::client_overlay

namespace qz_client::viewer_connection_info {

struct AudioFailed {
  std::string reason;
};
struct AudioConfirmed {};
struct AudioWaiting {};

struct ConnectionInfo {
  std::variant<AudioFailed, AudioConfirmed, AudioWaiting> audio = AudioWaiting{};
  std::string target;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> display;  // current, count
  bool input_enabled = false;
  bool clipboard_connected = false;
  std::uint8_t state = 0;  // 0 failed, 1 reconnecting, 2 waiting for the picture, 3 connected

  std::string text() const;
};

}  // namespace qz_client::viewer_connection_info
