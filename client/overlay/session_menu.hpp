// Which remote session actions and video-format choices the connected host can be asked for.
// The host advertises its abilities as capability names in its session-tools snapshot; these
// answers read only those names (matched byte for byte) and the list of formats the host can
// switch to. Every other condition (a live connection, no request outstanding) is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qz_client::session_menu {

// The 24 session actions of the viewer's menus and tools; 499 stands for "no action" wherever an
// optional action is kept as a number.
enum class SessionAction : std::uint16_t {
  Note = 500,
  Lock,
  LogOut,
  Restart,
  SafeRestart,
  ForceQuitDialog,
  GetClipboard,
  PasteText,
  HideWallpaper,
  LockOnDisconnect,
  LockAndEnd,
  DisplayModes,
  SelectWindow,
  ShowDesktop,
  QualityAuto,
  QualitySpeed,
  QualityBest,
  QualityCustom,
  Dashboard,
  Participants,
  CheckUpdate,
  FileSharing,
  Whiteboard,
  EditCustomQuality,
};
inline constexpr std::uint16_t kNoAction = 499;

// The session action numbered `code`, none outside 500..523.
std::optional<SessionAction> action_from_code(std::uint16_t code);

// What the host's snapshot says of itself, as far as these answers read it. The tools' snapshot
// record fills it; `video_formats` is none when the snapshot carries no video-format state.
struct HostOffer {
  std::span<const std::string> capabilities;
  std::optional<std::span<const std::uint8_t>> video_formats;
};

bool action_enabled(const HostOffer& host, SessionAction action);
// Whether the host can be asked to switch to video-format choice `code` (0 automatic, 1 4:2:0
// 8-bit, 2 4:2:2 10-bit); false without a snapshot.
bool video_format_enabled(const std::optional<HostOffer>& host, std::uint8_t code);

}  // namespace qz_client::session_menu
