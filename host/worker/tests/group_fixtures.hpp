// Small helpers of the capture-group tests: error texts, the worker's frames and picking one
// kind out of what was written or sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "host/worker/frame.hpp"
#include "proto/frame_payload.hpp"

namespace qz_test::capture_group {

inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const qz_base::Error& e) {
    return e.what();
  }
}

inline qz_stream::windows_media_ipc::CaptureGeometry hd() { return {1920, 1080, 1920, 1080, 1920, 1080}; }

// A frame payload: a key frame or not, with a configuration of `codec` and `chroma` or none.
inline std::vector<std::uint8_t> payload(bool key, std::optional<std::uint8_t> codec, std::uint8_t chroma = 0) {
  std::optional<qz_proto::frame_payload::ConfigBytes> config;
  if (codec) config = qz_proto::frame_payload::ConfigBytes{{}, {0x67, 1}, {0x68, 2}, *codec, chroma, 4};
  const std::vector<std::uint8_t> unit{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
  return qz_proto::frame_payload::encode(key ? 1 : 0, config, unit);
}
inline std::vector<std::uint8_t> key_payload() { return payload(true, 0); }
inline std::vector<std::uint8_t> delta_payload() { return payload(false, std::nullopt); }

// The items of kind T among `items`, in order.
template <class T, class Variant>
std::vector<T> only(const std::vector<Variant>& items) {
  std::vector<T> out;
  for (const auto& item : items) {
    if (auto* v = std::get_if<T>(&item)) out.push_back(*v);
  }
  return out;
}

}  // namespace qz_test::capture_group
