#include "client/overlay/mode_menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace qz_stream::display_mode_menu {

namespace {

using session_tools::DisplayMode;

bool refresh_ok(double hz) { return std::isfinite(hz) && hz >= 0; }

bool valid(const DisplayMode& m) {
  auto in = [](std::uint32_t v, std::uint32_t lo) { return v >= lo && v <= 16384; };
  return m.display != 0 && in(m.width, 320) && in(m.height, 200) && in(m.pixel_w, 320) && in(m.pixel_h, 200) &&
         refresh_ok(m.hz);
}

// round(hz x 100), half away from zero; a refresh rate past what 64 bits hold (a host may send
// anything finite) stops at the largest value instead of being undefined.
std::int64_t centi_hz(double hz) {
  const double v = hz * 100.0;
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return std::llround(v);
}

std::uint64_t distance(std::optional<std::int64_t> reference, double hz) {
  if (!reference) return 0;
  const std::int64_t c = centi_hz(hz);
  // Both are non-negative, so the difference fits.
  return *reference > c ? static_cast<std::uint64_t>(*reference - c) : static_cast<std::uint64_t>(c - *reference);
}

// Whether mode `n` replaces the kept mode `k` of the same monitor and size.
bool replaces(const DisplayMode& n, const DisplayMode& k, std::optional<std::int64_t> reference) {
  if (n.current != k.current) return n.current;
  const std::uint64_t dn = distance(reference, n.hz), dk = distance(reference, k.hz);
  if (dn != dk) return dn < dk;
  const std::uint64_t an = std::uint64_t{n.pixel_w} * n.pixel_h, ak = std::uint64_t{k.pixel_w} * k.pixel_h;
  if (an != ak) return an > ak;
  return centi_hz(n.hz) > centi_hz(k.hz);
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::uint64_t absdiff(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Closeness of a w x h mode to the W x H window: the size differences plus four times the
// difference of the aspect ratios in millionths.
std::uint64_t fit_score(std::uint64_t w, std::uint64_t h, std::uint64_t W, std::uint64_t H) {
  const std::uint64_t a = mul_sat(absdiff(w * H, h * W), 1'000'000);
  const std::uint64_t aspect = a / std::max<std::uint64_t>(1, h * H);
  return add_sat(add_sat(absdiff(w, W), absdiff(h, H)), mul_sat(4, aspect));
}

// Position (in `sorted`) of the monitor's best fit for W x H.
std::size_t best_fit(const std::vector<DisplayMode>& modes, const std::vector<std::size_t>& sorted, std::uint64_t W,
                     std::uint64_t H) {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& m = modes[sorted[i]];
    if (m.width <= W && m.height <= H) candidates.push_back(i);
  }
  if (candidates.empty()) {
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (modes[sorted[i]].current) candidates.push_back(i);
    }
  }
  if (candidates.empty()) {
    for (std::size_t i = 0; i < sorted.size(); ++i) candidates.push_back(i);
  }
  std::size_t best = candidates.front();
  std::uint64_t best_score = std::numeric_limits<std::uint64_t>::max(), best_area = 0;
  bool first = true;
  for (std::size_t i : candidates) {
    const auto& m = modes[sorted[i]];
    const std::uint64_t score = fit_score(m.width, m.height, W, H);
    const std::uint64_t area = std::uint64_t{m.width} * m.height;
    if (first || score < best_score || (score == best_score && area > best_area)) {
      best = i;
      best_score = score;
      best_area = area;
      first = false;
    }
  }
  return best;
}

}  // namespace

std::vector<ModeChoice> menu_mode_choices(const std::vector<DisplayMode>& modes, std::uint32_t max_width,
                                          std::uint32_t max_height) {
  std::map<std::uint32_t, std::int64_t> reference;
  for (const auto& m : modes) {
    if (m.current && refresh_ok(m.hz)) reference[m.display] = centi_hz(m.hz);
  }
  auto reference_of = [&](std::uint32_t display) -> std::optional<std::int64_t> {
    auto it = reference.find(display);
    if (it == reference.end()) return std::nullopt;
    return it->second;
  };

  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::size_t> kept;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const auto& m = modes[i];
    if (!valid(m)) continue;
    auto [it, inserted] = kept.try_emplace({m.display, m.width, m.height}, i);
    if (!inserted && replaces(m, modes[it->second], reference_of(m.display))) it->second = i;
  }

  std::map<std::uint32_t, std::vector<std::size_t>> per_monitor;
  for (const auto& [key, index] : kept) per_monitor[std::get<0>(key)].push_back(index);

  const std::uint64_t W = std::max<std::uint32_t>(1, max_width), H = std::max<std::uint32_t>(1, max_height);
  std::vector<ModeChoice> out;
  for (auto& [display, indices] : per_monitor) {
    std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
      const auto &x = modes[a], &y = modes[b];
      if (x.width != y.width) return x.width > y.width;
      if (x.height != y.height) return x.height > y.height;
      return x.id < y.id;
    });
    const std::size_t best = best_fit(modes, indices, W, H);
    for (std::size_t i = 0; i < indices.size(); ++i) {
      const auto& m = modes[indices[i]];
      out.push_back({fmt::format("{} × {}", m.width, m.height), indices[i], display, m.width, m.height, m.current,
                     i == best});
    }
  }
  return out;
}

std::vector<MenuRow> menu_rows(const std::vector<ModeChoice>& choices) {
  std::set<std::uint32_t> monitors;
  for (const auto& c : choices) monitors.insert(c.display);
  const bool several = monitors.size() > 1;
  std::vector<MenuRow> rows;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const ModeChoice& c = choices[i];
    if (i == 0 || choices[i - 1].display != c.display) {
      if (i != 0) rows.emplace_back(row::Separator{});
      if (several) rows.emplace_back(row::Header{fmt::format("디스플레이 {}", c.display)});
      auto best = std::find_if(choices.begin(), choices.end(),
                               [&](const ModeChoice& o) { return o.display == c.display && o.recommended; });
      if (best != choices.end()) {
        rows.emplace_back(row::Mode{fmt::format("최적 해상도 ({} × {})", best->width, best->height), &*best, true});
        rows.emplace_back(row::Separator{});
      }
    }
    rows.emplace_back(row::Mode{c.label, &c, false});
  }
  return rows;
}

}  // namespace qz_stream::display_mode_menu
