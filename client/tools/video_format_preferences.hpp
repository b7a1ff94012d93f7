// The viewer's saved video format per host: one small file "video-format-{key}.json" per host in
// the profile directory, replaced by a rename, no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "client/tools/quality_preferences.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_stream::video_format_preferences {

using session_tools::VideoFormat;

inline constexpr std::size_t kMaxFile = 1024;

struct HostKey {
  std::string text;
  static HostKey authenticated(std::span<const std::string> parts, const quality_preferences::Fingerprint& fingerprint);
  friend bool operator==(const HostKey&, const HostKey&) = default;
};

struct Document {
  std::uint8_t version = 1;
  VideoFormat format = VideoFormat::Auto;
};
QZ_JSON_RECORD_DENY_UNKNOWN(Document, version, format)

class Store {
 public:
  explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}
  static Store local();
  std::optional<VideoFormat> get(const std::string& key) const;
  void set(const std::string& key, VideoFormat format) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace qz_stream::video_format_preferences
