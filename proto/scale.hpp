// Encode sizes: a ladder of sizes that keep the capture's aspect ratio, the largest size that
// fits an encoder's limits, the sizes encoder selection tries, and the controller that the encode
// loop consults after every frame to move one rung at a time.
//
// The roundings are behaviour: encoders and viewers receive these sizes, so they come out
// exactly as written below. Nothing here reads a clock or uses threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qz_proto::scale {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct SizeLimits {
  std::optional<std::uint64_t> max_pixels;
  std::optional<std::uint64_t> max_aligned_pixels;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t align_width = 0;  // 0 makes every size fail
  std::uint32_t align_height = 0;
  std::uint32_t max_aligned_width = 0;
  std::uint32_t max_aligned_height = 0;
};

// 2 below 3, else x with its lowest bit cleared.
std::uint32_t even2(std::uint32_t x);
// width x h / height in f64, rounded half away from zero, clamped to u32.
std::uint32_t scaled_width_f(std::uint32_t width, std::uint32_t height, std::uint32_t h);

std::vector<Size> ladder_for(std::uint32_t width, std::uint32_t height);
std::vector<Size> candidate_sizes(std::uint32_t width, std::uint32_t height, const std::vector<SizeLimits>& limits);
std::optional<Size> largest_fitting_size(std::uint32_t width, std::uint32_t height, const SizeLimits& limits);

// "{}x{}" entries joined by " > ".
std::string ladder_text(const std::vector<Size>& ladder);

enum class EncoderCeilingError { InvalidSize, ConflictsWithFixedSize };
std::string_view to_string(EncoderCeilingError e);

class EncoderCeilingFailure : public qz_base::ErrorType<EncoderCeilingFailure> {
 public:
  explicit EncoderCeilingFailure(EncoderCeilingError e) : ErrorType(std::string(to_string(e))), error_(e) {}
  EncoderCeilingError error() const { return error_; }

 private:
  EncoderCeilingError error_;
};

class ScaleController {
 public:
  static constexpr std::size_t kWindow = 30;
  static constexpr std::uint32_t kCooldown = 60;

  ScaleController(std::uint32_t capture_width, std::uint32_t capture_height, std::optional<std::uint32_t> encode_height,
                  bool adaptive);

  bool set_viewport(std::uint32_t vw, std::uint32_t vh, std::uint32_t cw, std::uint32_t ch);
  // Throws EncoderCeilingFailure; nothing changes then.
  bool set_encoder_ceiling(std::optional<Size> ceiling);
  Size step_to(std::size_t index);
  std::optional<Size> on_frame(double bitrate, std::uint64_t frame_bytes, bool keyframe, std::uint32_t fps, bool hold);

  Size current_size() const { return ladder_.at(current_); }
  const std::vector<Size>& ladder() const { return ladder_; }
  std::size_t current() const { return current_; }
  std::optional<std::uint32_t> fixed_height() const { return fixed_height_; }
  bool adaptive() const { return adaptive_; }
  std::uint64_t steps() const { return steps_; }
  std::uint32_t cooldown() const { return cooldown_; }

 private:
  std::size_t closest_rung(std::uint32_t h) const;
  std::size_t supported_rung(double bits_per_frame, double threshold) const;
  void clear_window();

  std::vector<Size> ladder_;
  std::size_t current_ = 0;
  std::optional<std::uint32_t> fixed_height_;
  bool adaptive_ = false;
  std::uint32_t capture_width_ = 0;
  std::uint32_t capture_height_ = 0;
  std::optional<Size> viewport_;
  std::optional<Size> ceiling_;
  std::uint32_t cooldown_ = 0;
  bool window_[kWindow] = {};
  std::size_t window_pos_ = 0;
  std::size_t window_fill_ = 0;
  std::uint64_t steps_ = 0;
};

}  // namespace qz_proto::scale
