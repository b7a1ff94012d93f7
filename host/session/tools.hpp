// The session-tools records as far as the host's video-format control needs them: the viewer's
// format choice, the state shown in the tools panel, and the parts of a snapshot that the
// control fills (the video-format state, the capability list and the label/value facts).
//
// Stand-in: the full snapshot record of the session-tools server (texts, flags, quality and its
// settings, and their JSON form) belongs to the session-tools work and is not built here; a
// Snapshot made here has every other field at its first value by construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz_stream::session_tools {

enum class VideoFormat : std::uint8_t { Auto = 0, Yuv4208 = 1, Yuv42210 = 2 };

// "auto", "yuv4208", "yuv42210".
std::string_view json_value(VideoFormat f);
// The format for one of those three strings; nullopt for anything else.
std::optional<VideoFormat> parse_video_format(std::string_view s);

struct VideoFormatState {
  VideoFormat requested = VideoFormat::Auto;
  std::uint8_t codec = 0;
  std::uint8_t chroma = 0;
  std::vector<std::string> supported;
  std::optional<std::string> reason;

  // {"requested", "codec", "chroma", "supported", "reason"} in that order; "reason" left out
  // when absent.
  std::string to_json() const;
  friend bool operator==(const VideoFormatState&, const VideoFormatState&) = default;
};

struct Fact {
  std::string label;
  std::string value;
  friend bool operator==(const Fact&, const Fact&) = default;
};

struct Snapshot {
  std::optional<VideoFormatState> video_format;
  std::vector<std::string> capabilities;
  std::vector<Fact> facts;
};

}  // namespace qz_stream::session_tools
