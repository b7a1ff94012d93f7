/*
 * Picks the size a capture is encoded at. Free functions build lists of even sizes with the
 * capture's shape, by scaling to a set height or by searching for the largest size an encoder's
 * limits admit. ScaleController holds a ladder, largest first, and an index into it: on_frame
 * moves the index by bitrate and frame size, while set_viewport rebuilds the ladder and chooses
 * the index again. A ceiling change goes through set_viewport too, so viewport, fixed height and
 * ceiling are combined in one place.
 */
#include "proto/scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"

namespace qz_proto::scale {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// NaN and negative values give 0 because the test is written as !(r > 0). Large values stop at the
// u32 maximum before the cast, which would be undefined outside the range.
std::uint32_t round_clamp(double v) {
  double r = std::round(v);  // half away from zero
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(kU32Max)) return static_cast<std::uint32_t>(kU32Max);
  return static_cast<std::uint32_t>(r);
}

// (width x h + height / 2) / height in integers.
std::uint64_t int_scaled(std::uint32_t width, std::uint32_t height, std::uint32_t h) {
  // Height must not be zero. 1366x768 at 720 gives 983904 / 768 = 1281, which callers then clear
  // to 1280.
  return (static_cast<std::uint64_t>(width) * h + height / 2) / height;
}

std::optional<std::uint64_t> align_up(std::uint64_t v, std::uint32_t a) {
  if (a == 0) return std::nullopt;
  std::uint64_t r = (v + a - 1) / a * a;
  if (r > kU32Max) return std::nullopt;
  return r;
}

bool fits(std::uint64_t w, std::uint64_t h, const SizeLimits& l) {
  if (w > l.max_width || h > l.max_height) return false;
  // The side limits were checked first, so both factors fit in 32 bits and the 64-bit product
  // can't wrap; align_up puts the same bound on the aligned sides.
  if (l.max_pixels && w * h > *l.max_pixels) return false;
  auto aw = align_up(w, l.align_width);
  auto ah = align_up(h, l.align_height);
  if (!aw || !ah) return false;
  if (*aw > l.max_aligned_width || *ah > l.max_aligned_height) return false;
  if (l.max_aligned_pixels && *aw * *ah > *l.max_aligned_pixels) return false;
  return true;
}

// Lower rungs are scaled from the capture, not from top, so the rounding in top isn't carried
// down.
std::vector<Size> ladder_from_top(Size top, std::uint32_t cw, std::uint32_t ch) {
  std::vector<Size> ladder{top};
  if (top.height > 1440) ladder.push_back({even2(scaled_width_f(cw, ch, 1440)), 1440});
  if (top.height > 1080) ladder.push_back({even2(scaled_width_f(cw, ch, 1080)), 1080});
  return ladder;
}

}  // namespace

std::uint32_t even2(std::uint32_t x) { return x < 3 ? 2 : (x & ~1u); }

std::uint32_t scaled_width_f(std::uint32_t width, std::uint32_t height, std::uint32_t h) {
  return round_clamp(static_cast<double>(width) * h / static_cast<double>(height));
}

std::vector<Size> ladder_for(std::uint32_t width, std::uint32_t height) {
  std::vector<Size> ladder{{even2(width), even2(height)}};
  if (height > 1440) ladder.push_back({even2(scaled_width_f(width, height, 1440)), 1440});
  if (height > 1080) ladder.push_back({even2(scaled_width_f(width, height, 1080)), 1080});
  return ladder;
}

std::vector<Size> candidate_sizes(std::uint32_t width, std::uint32_t height, const std::vector<SizeLimits>& limits) {
  std::vector<Size> out;
  if (width >= 2 && height >= 2) {
    std::uint64_t sw = int_scaled(width, height, height);
    if (sw >= 2) out.push_back({static_cast<std::uint32_t>(sw & ~std::uint64_t{1}), height & ~1u});
  }
  if (width >= 2) {
    for (std::uint32_t h : {1440u, 1080u, 720u}) {
      if (height < h) continue;
      std::uint64_t sw = int_scaled(width, height, h) & ~std::uint64_t{1};
      if (sw >= 2 && sw <= kU32Max) out.push_back({static_cast<std::uint32_t>(sw), h});
    }
  }
  for (const auto& l : limits) {
    if (auto s = largest_fitting_size(width, height, l)) out.push_back(*s);
  }
  // Ordering by area, then width, then height puts equal sizes side by side, which std::unique
  // needs. Without limits, a 1920x1080 capture yields its own size twice and 1280x720 once,
  // leaving two.
  std::stable_sort(out.begin(), out.end(), [](const Size& a, const Size& b) {
    std::uint64_t pa = std::uint64_t{a.width} * a.height, pb = std::uint64_t{b.width} * b.height;
    if (pa != pb) return pa > pb;
    if (a.width != b.width) return a.width > b.width;
    return a.height > b.height;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Binary search over half heights, so h is even by construction. It relies on a greater height
// only making the limits harder to meet. For 1920x1080 within 1280x1280 at alignment 2, height 722
// needs width 1284 and fails, so 1280x720 is returned.
std::optional<Size> largest_fitting_size(std::uint32_t width, std::uint32_t height, const SizeLimits& limits) {
  if (width < 2 || height < 2) return std::nullopt;
  std::uint32_t lo = 1, hi = height / 2;
  std::optional<Size> best;
  while (lo <= hi) {
    std::uint32_t k = lo + (hi - lo) / 2;
    std::uint64_t h = std::uint64_t{k} * 2;
    std::uint64_t w = int_scaled(width, height, static_cast<std::uint32_t>(h));
    if (w < 2) {
      lo = k + 1;
      continue;
    }
    w &= ~std::uint64_t{1};
    if (w <= kU32Max && fits(w, h, limits)) {
      best = Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
      lo = k + 1;
    } else {
      if (k == 0) break;
      hi = k - 1;
    }
  }
  return best;
}

std::string ladder_text(const std::vector<Size>& ladder) {
  std::string out;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    if (i) out += " > ";
    out += fmt::format("{}x{}", ladder[i].width, ladder[i].height);
  }
  return out;
}

std::string_view to_string(EncoderCeilingError e) {
  return e == EncoderCeilingError::InvalidSize ? "InvalidSize" : "ConflictsWithFixedSize";
}

ScaleController::ScaleController(std::uint32_t cw, std::uint32_t ch, std::optional<std::uint32_t> encode_height,
                                 bool adaptive)
    : ladder_(ladder_for(cw, ch)), adaptive_(adaptive), capture_width_(cw), capture_height_(ch) {
  if (!adaptive) {
    if (!encode_height) {
      current_ = 0;
    } else {
      std::uint32_t e = *encode_height;
      if (e > 0 && e < ch) {
        bool present = std::any_of(ladder_.begin(), ladder_.end(), [&](const Size& s) { return s.height == e; });
        if (!present) {
          ladder_.push_back({even2(scaled_width_f(cw, ch, e)), even2(e)});
          std::stable_sort(ladder_.begin(), ladder_.end(),
                           [](const Size& a, const Size& b) { return a.height > b.height; });
        }
      }
      // The height kept as fixed is the rung's, after evening: 901 on a 1920x1080 capture adds a
      // 1602x900 rung and stores 900.
      current_ = closest_rung(e);
      fixed_height_ = ladder_[current_].height;
    }
  } else {
    current_ = encode_height ? closest_rung(*encode_height) : 0;
  }
}

// A tie stays with the earlier, larger rung: 1260 lies 180 from both 1440 and 1080 and gives 1440.
std::size_t ScaleController::closest_rung(std::uint32_t h) const {
  std::size_t best = 0;
  std::uint64_t best_d = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < ladder_.size(); ++i) {
    std::uint64_t d = ladder_[i].height > h ? ladder_[i].height - h : h - ladder_[i].height;
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

std::size_t ScaleController::supported_rung(double bits_per_frame, double threshold) const {
  for (std::size_t i = 0; i < ladder_.size(); ++i) {
    double px = std::max(static_cast<double>(ladder_[i].width) * ladder_[i].height, 1.0);
    if (bits_per_frame / px >= threshold) return i;
  }
  return ladder_.size() - 1;
}

void ScaleController::clear_window() {
  std::fill(std::begin(window_), std::end(window_), false);
  window_pos_ = 0;
  window_fill_ = 0;
}

Size ScaleController::step_to(std::size_t index) {
  if (index >= ladder_.size()) {
    qz_base::log::warn("scale: rung {} outside a ladder of {}", index, ladder_.size());
    std::abort();
  }
  current_ = index;
  // Frame sizes recorded at the old rung don't describe the new one, so the window restarts, and
  // the cooldown makes on_frame skip its next 60 calls.
  clear_window();
  cooldown_ = kCooldown;
  ++steps_;
  return ladder_[index];
}

std::optional<Size> ScaleController::on_frame(double bitrate, std::uint64_t frame_bytes, bool keyframe,
                                              std::uint32_t fps, bool hold) {
  if (!adaptive_) return std::nullopt;
  if (cooldown_ != 0) {
    --cooldown_;
    return std::nullopt;
  }
  double f = static_cast<double>(std::max<std::uint32_t>(fps, 1));
  double bpf = bitrate / f;
  std::size_t supported = supported_rung(bpf, 0.05);
  // Too few bits for the current rung acts at once, on key frames too, and may skip rungs. At 60
  // fps 1920x1080 needs 103680 bits per frame, about 6.2 Mbit/s.
  if (current_ < supported) return step_to(supported);
  if (keyframe) return std::nullopt;
  // Marks a frame above 80 percent of its even share of the bitrate: at 6 Mbit/s and 60 fps the
  // share is 12500 bytes and the limit 10000. Key frames have already returned, so their size
  // doesn't enter the window.
  window_[window_pos_] = static_cast<double>(frame_bytes) > 0.8 * bitrate * 0.125 / f;
  window_pos_ = (window_pos_ + 1) % kWindow;
  window_fill_ = std::min(window_fill_ + 1, kWindow);
  if (window_fill_ < kWindow) return std::nullopt;
  std::size_t over = static_cast<std::size_t>(std::count(std::begin(window_), std::end(window_), true));
  double share = static_cast<double>(over) / static_cast<double>(window_fill_);
  // hold blocks only the climb; sampling and stepping down go on. In doubles 1.0 - 0.9 falls just
  // below 0.1, so 3 marked frames of 30 already block and 2 pass.
  if (hold || current_ == 0 || share > 1.0 - 0.9) return std::nullopt;
  // Climbing asks for 1.5 times the bits per pixel that staying does, so a bitrate near the limit
  // doesn't bounce between two rungs.
  std::size_t margin = supported_rung(bpf, 0.05 * 1.5);
  if (current_ - 1 >= margin) return step_to(current_ - 1);
  return std::nullopt;
}

// True means the ladder changed. False covers both a refused request, which leaves the members as
// they were, and an accepted one whose ladder came out equal, which still stores the capture and
// viewport.
bool ScaleController::set_viewport(std::uint32_t vw, std::uint32_t vh, std::uint32_t cw, std::uint32_t ch) {
  if (vw < 2 || vh < 2 || cw < 2 || ch < 2) return false;
  if (ceiling_ && fixed_height_) {
    std::uint32_t f = *fixed_height_;
    if (f < 2 || f > ch) return false;
    std::uint64_t fw = int_scaled(cw, ch, f);
    if (fw < 2 || fw > kU32Max) return false;
    if ((f & ~1u) > ceiling_->height || (fw & ~std::uint64_t{1}) > ceiling_->width) return false;
  }
  Size top{cw, ch};
  // The smaller ratio wins so the picture fits both ways: 3840x2160 in a 1920x1200 viewport scales
  // by 0.5 to 1920x1080. A viewport smaller in one direction only leaves the capture size.
  if (vw < cw && vh < ch) {
    double s = std::min(static_cast<double>(vw) / cw, static_cast<double>(vh) / ch);
    top = {round_clamp(cw * s), round_clamp(ch * s)};
  }
  if (fixed_height_) {
    std::uint32_t f = *fixed_height_;
    // A fixed 1080 replaces a top of 900, since 1080 / 900 = 1.2, but leaves a top of 720, where
    // the ratio is 1.5.
    if (top.height > f || static_cast<double>(f) / std::max<double>(top.height, 1.0) <= 1.25) {
      top = {scaled_width_f(cw, ch, f), f};
    }
  }
  top = {even2(top.width), even2(top.height)};
  if (ceiling_ && (top.width > ceiling_->width || top.height > ceiling_->height)) {
    std::uint32_t mw = std::min(top.width, ceiling_->width), mh = std::min(top.height, ceiling_->height);
    SizeLimits l;
    l.max_width = l.max_aligned_width = mw;
    l.max_height = l.max_aligned_height = mh;
    l.align_width = l.align_height = 2;
    auto fit = largest_fitting_size(cw, ch, l);
    if (!fit) return false;
    top = *fit;
  }
  auto ladder = ladder_from_top(top, cw, ch);
  capture_width_ = cw;
  capture_height_ = ch;
  viewport_ = Size{vw, vh};
  if (ladder == ladder_) return false;
  std::uint32_t old_h = ladder_[current_].height;
  ladder_ = std::move(ladder);
  clear_window();
  if (adaptive_) {
    current_ = ladder_.size() == 1 ? 0 : closest_rung(std::min(top.height, old_h));
  } else {
    current_ = 0;
  }
  return true;
}

// The checks come before ceiling_ is assigned, so a throw leaves the state alone. The result is
// that of refit: false can also mean that a new ceiling was stored but the ladder stayed the same.
bool ScaleController::set_encoder_ceiling(std::optional<Size> ceiling) {
  auto refit = [&] {
    Size vp = viewport_.value_or(Size{capture_width_, capture_height_});
    return set_viewport(vp.width, vp.height, capture_width_, capture_height_);
  };
  if (!ceiling) {
    if (!ceiling_) return false;
    ceiling_.reset();
    return refit();
  }
  auto [w, h] = *ceiling;
  SizeLimits l;
  l.max_width = l.max_aligned_width = w;
  l.max_height = l.max_aligned_height = h;
  l.align_width = l.align_height = 2;
  if (w < 2 || h < 2 || !largest_fitting_size(capture_width_, capture_height_, l)) {
    throw EncoderCeilingFailure(EncoderCeilingError::InvalidSize);
  }
  if (fixed_height_) {
    std::uint32_t f = *fixed_height_;
    bool conflict = f > capture_height_ || capture_width_ < 2 || capture_height_ < 2 || f < 2;
    if (!conflict) {
      std::uint64_t fw = int_scaled(capture_width_, capture_height_, f);
      conflict = fw < 2 || fw > kU32Max || (f & ~1u) > h || (fw & ~std::uint64_t{1}) > w;
    }
    if (conflict) throw EncoderCeilingFailure(EncoderCeilingError::ConflictsWithFixedSize);
  }
  if (ceiling_ == ceiling) return false;
  ceiling_ = ceiling;
  return refit();
}

}  // namespace qz_proto::scale
