#include "client/window/displays.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qz_client::linux {

void HostDisplays::apply(const qz_proto::control::HostGeometry& g) {
  known_ = true;
  current_ = g.display_index;
  count_ = g.display_count;
  if (!(g.display_sizes.empty() && g.display_count >= 2)) entries_ = g.display_sizes;
  if (pending_ && pending_->choice == current_) pending_.reset();
}

void HostDisplays::asked(std::uint8_t choice, Instant at) {
  if (known_ && choice == current_) return;
  pending_ = Pending{choice, at + kSwitchAnswer};
}

std::optional<std::string> HostDisplays::unanswered(Instant now) {
  if (!pending_ || now < pending_->deadline) return std::nullopt;
  const std::uint8_t choice = pending_->choice;
  pending_.reset();
  return fmt::format("the host did not switch to display {}/{}; it still shows display {}/{}", unsigned{choice} + 1,
                     unsigned{count_}, unsigned{current_} + 1, unsigned{count_});
}

std::optional<std::uint8_t> HostDisplays::next() const {
  if (!known_ || count_ < 2) return std::nullopt;
  return static_cast<std::uint8_t>((unsigned{current_} + 1) % count_);
}

std::optional<std::uint8_t> HostDisplays::select(std::uint8_t index) const {
  if (!known_ || index >= count_) return std::nullopt;
  return index;
}

HostDisplays::KeyStep HostDisplays::next_by_key() const {
  if (!known_) return {};
  if (count_ < 2) return {"the host has one display", std::nullopt};
  const std::uint8_t n = *next();
  return {fmt::format("asking for display {}/{}", unsigned{n} + 1, unsigned{count_}), n};
}

LogicalSize auto_window_size(double host_w, double host_h, double monitor_w, double monitor_h, double chrome_height,
                             std::uint8_t panel) {
  // Single precision, as the panel allowance is computed elsewhere in the window.
  const float hw = static_cast<float>(host_w), hh = static_cast<float>(host_h);
  const float mw = static_cast<float>(monitor_w), mh = static_cast<float>(monitor_h);
  auto fit = [&](float across) { return std::min(std::min(across / hw, mh / hh) * 0.92f, 1.0f); };
  float k = 0, width = 0;
  if (panel == 0 || panel == 2) {
    const float room = panel == 0 ? mw - 240.0f : std::max(mw / 2.0f, mw - 240.0f);
    const float p = std::clamp(room, 0.0f, 252.0f);
    k = fit(mw - p);
    width = std::max(hw * k, 320.0f) + 252.0f;
  } else {
    k = fit(mw);
    width = std::max(hw * k, 320.0f);
  }
  const float height = std::max(hh * k, 240.0f) + static_cast<float>(chrome_height);
  return {width, height};
}

}  // namespace qz_client::linux
