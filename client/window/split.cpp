#include "client/window/split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qz_client::linux {

SplitPlan split_plan(const qz_proto::control::HostGeometry& g, bool requested, bool waiting,
                     const std::vector<SplitRecord>& shown) {
  SplitPlan plan;
  if (!requested || g.display_count < 2) {
    plan.kind = SplitPlan::Kind::Leave;
    return plan;
  }
  if (g.display_index != 0) {
    // A single display is shown: the windows of an earlier union go, otherwise the union is
    // asked for once.
    plan.kind = !shown.empty() ? SplitPlan::Kind::Leave : waiting ? SplitPlan::Kind::Wait : SplitPlan::Kind::AskUnion;
    return plan;
  }
  const auto& entries = g.display_sizes;
  if (g.width_pt == 0 || g.height_pt == 0 || entries.size() < 3 || entries.size() < g.display_count) {
    plan.line = "split: waiting for complete union display geometry";
    return plan;
  }
  const double uw = g.width_pt, uh = g.height_pt;
  std::vector<SplitRecord> records;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e[2] == 0 || e[3] == 0) {
      plan.line = "split: host announced a zero-sized display";
      return plan;
    }
    records.push_back({{float(e[0] / uw), float(e[1] / uh), float(e[2] / uw), float(e[3] / uh)}, e});
  }
  if (records.size() > kMaxSplitWindows) {
    plan.dropped = records.size() - kMaxSplitWindows;
    plan.line = "split: showing the first 8 of " + std::to_string(records.size()) + " displays";
    records.resize(kMaxSplitWindows);
  }
  plan.kind = records == shown ? SplitPlan::Kind::Same : SplitPlan::Kind::Rebuild;
  plan.records = std::move(records);
  return plan;
}

ShareCrop share_crop(const SplitRecord& r) { return {r.share[2], r.share[3], r.share[0], r.share[1]}; }

std::pair<std::uint16_t, std::uint16_t> to_union(std::pair<std::uint16_t, std::uint16_t> at,
                                                  const std::array<float, 4>& share) {
  auto one = [](std::uint16_t v, float origin, float extent) {
    const double u = (double(origin) + double(extent) * (v / 65535.0)) * 65535.0;
    return static_cast<std::uint16_t>(std::clamp(std::round(std::isfinite(u) ? u : 0.0), 0.0, 65535.0));
  };
  return {one(at.first, share[0], share[2]), one(at.second, share[1], share[3])};
}

double side_panel_logical(double l, std::uint8_t panel) {
  if (!std::isfinite(l)) return 0;
  switch (panel) {
    case 0: return std::clamp(l - 240, 0.0, 252.0);
    case 2: return std::clamp(std::max(l - 240, l * 0.5), 0.0, 252.0);
    default: return 0;
  }
}

std::uint32_t side_panel_px(double scale, std::uint32_t window_w, std::uint8_t panel) {
  if (!std::isfinite(scale) || scale <= 0 || window_w == 0) return 0;
  const double px = std::ceil(scale * side_panel_logical(window_w / scale, panel));
  return static_cast<std::uint32_t>(std::clamp(px, 0.0, double(window_w - 1)));
}

double bar_logical(bool expanded, bool status_row) { return (expanded ? 52.0 : 22.0) + (status_row ? 34.0 : 0.0); }

std::uint32_t bar_px(double scale, bool expanded, bool status_row, std::uint32_t window_h) {
  if (!std::isfinite(scale) || scale <= 0 || window_h == 0) return 0;
  const double px = std::round(scale * bar_logical(expanded, status_row));
  return static_cast<std::uint32_t>(std::clamp(px, 0.0, double(window_h - 1)));
}

ViewportSize viewport_candidate(double w, double h, double share_w, double share_h) {
  auto side = [](double v) -> std::uint32_t {
    if (std::isnan(v) || v <= 0) return 0;
    constexpr double top = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(std::min(std::round(v), top));
  };
  const std::uint32_t cw = side(w / share_w), ch = side(h / share_h);
  if (cw == 0 || ch == 0) return {0, 0};
  return {cw, ch};
}

std::optional<ViewportSize> largest_viewport(const std::vector<ViewportSize>& candidates) {
  std::optional<ViewportSize> best;
  std::uint64_t best_area = 0;
  for (const auto& c : candidates) {
    // Two 32-bit sides cannot overflow 64 bits.
    const std::uint64_t area = std::uint64_t(c.first) * c.second;
    if (!best || area > best_area) {
      best = c;
      best_area = area;
    }
  }
  if (!best || best->first == 0 || best->second == 0) return std::nullopt;
  return best;
}

void ViewportRequest::note(ViewportSize size, Instant now) {
  if (sent_ && *sent_ == size) {
    pending_.reset();
    return;
  }
  // The same size noted again (every frame draws) keeps its instant: the request goes once the
  // size has stood still, not once the drawing stops.
  if (pending_ && pending_->size == size) return;
  pending_ = Pending{size, now};
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> ViewportRequest::due(Instant now) {
  if (!pending_ || now - pending_->since < kSettle) return std::nullopt;
  const ViewportSize size = pending_->size;
  pending_.reset();
  sent_ = size;
  auto wire = [](std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); };
  return std::pair{wire(size.first), wire(size.second)};
}

std::optional<std::pair<double, double>> chrome_window_size(const ChromeSizeInput& in, bool fit_monitor, double factor) {
  const double bar = bar_logical(in.expanded, in.status_row);
  const double scale = std::isfinite(in.scale) && in.scale > 0 ? in.scale : 1.0;
  double vw = 0, vh = 0;
  if (!fit_monitor) {
    const double panel = side_panel_px(scale, in.inner_px_w, in.panel);
    vw = (double(in.inner_px_w) - panel) / scale * factor;
    vh = (in.inner_px_h / scale - bar) * factor;
  } else {
    if (!in.monitor) return std::nullopt;
    double aw = 0.85 * in.monitor->first / scale;
    const double ah = 0.85 * in.monitor->second / scale - bar;
    aw -= side_panel_logical(aw, in.panel);
    const auto [pw, ph] = in.picture.value_or(std::pair{1280.0, 720.0});
    const double rx = aw / pw, ry = ah / ph;
    const double ratio = std::isnan(rx) ? ry : std::isnan(ry) ? rx : std::min(rx, ry);
    vw = pw * ratio;
    vh = ph * ratio;
  }
  vw = std::max(vw, 320.0);
  vh = std::max(vh, 180.0);
  return std::pair{window_width_for_video(vw, in.panel), vh + bar};
}

double window_width_for_video(double video_w, std::uint8_t panel) {
  const double v = std::isinf(video_w) || std::isnan(video_w) ? 1.0 : std::max(video_w, 1.0);
  switch (panel) {
    case 0: return v <= 240 ? 380 : v + 252;
    case 2: return v < 240 ? std::max(2 * v, 380.0) : v + 252;
    default: return v;
  }
}

}  // namespace qz_client::linux
