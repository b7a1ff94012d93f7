#include "host/session/tools.hpp"

#include <nlohmann/json.hpp>

namespace qz_stream::session_tools {

std::string_view json_value(VideoFormat f) {
  switch (f) {
    case VideoFormat::Yuv4208: return "yuv4208";
    case VideoFormat::Yuv42210: return "yuv42210";
    default: return "auto";
  }
}

std::optional<VideoFormat> parse_video_format(std::string_view s) {
  if (s == "auto") return VideoFormat::Auto;
  if (s == "yuv4208") return VideoFormat::Yuv4208;
  if (s == "yuv42210") return VideoFormat::Yuv42210;
  return std::nullopt;
}

std::string VideoFormatState::to_json() const {
  nlohmann::ordered_json j;
  j["requested"] = std::string(json_value(requested));
  j["codec"] = codec;
  j["chroma"] = chroma;
  j["supported"] = supported;
  if (reason) j["reason"] = *reason;
  return j.dump();
}

}  // namespace qz_stream::session_tools
