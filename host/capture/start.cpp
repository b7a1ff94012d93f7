#include "host/capture/start.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "host/capture/pipewire.hpp"
#include "host/capture/x11.hpp"

namespace qz_host::linux::capture {

namespace {

bool x11_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (!type) return false;
  std::string t(type);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t == "x11";
}

std::unique_ptr<Capture> start_portal(std::uint32_t fps, bool show_cursor) {
  qz_base::log::info("capture: asking the desktop portal (first run pops a consent dialog on the remote desktop)");
  return qz_stream::capture_pipewire::ScreenCapture::start_with_cursor(fps, kCaptureQueue, show_cursor);
}

std::unique_ptr<Capture> start_x11(std::optional<std::size_t> display, std::uint32_t fps, bool show_cursor) {
  return qz_stream::capture_x11::ScreenCapture::start_with_cursor(display, fps, kCaptureQueue, show_cursor);
}

// Nearest integer, halves away from zero, limited to 0..65535.
std::uint16_t clamp_u16(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  return r >= 65535.0 ? 65535 : static_cast<std::uint16_t>(r);
}

}  // namespace

std::unique_ptr<Capture> start_capture(Backend backend, std::optional<std::size_t> display, std::uint32_t fps,
                                       bool virtual_monitor, bool show_cursor) {
  if (virtual_monitor) {
    if (backend == Backend::X11) qz_base::fail("virtual displays require a Wayland ScreenCast portal, not X11");
    if (x11_session()) qz_base::fail("virtual displays require a Wayland session; this session is X11");
    qz_base::log::info("capture: asking the desktop portal for a virtual monitor");
    return qz_stream::capture_pipewire::ScreenCapture::start_virtual(fps, kCaptureQueue, show_cursor);
  }
  switch (backend) {
    case Backend::X11:
      return start_x11(display, fps, show_cursor);
    case Backend::Portal:
      return start_portal(fps, show_cursor);
    case Backend::Auto:
      break;
  }
  if (!std::getenv("DISPLAY")) return start_portal(fps, show_cursor);
  std::string x11_failure;
  try {
    return start_x11(display, fps, show_cursor);
  } catch (const qz_base::Error& e) {
    x11_failure = e.chain();
    qz_base::log::warn(fmt::format("X11 capture failed ({}); trying the portal", x11_failure));
  }
  try {
    return start_portal(fps, show_cursor);
  } catch (const qz_base::Error& e) {
    // The portal's reason alone would send whoever reads it (a viewer's notice, the host's own
    // retry line) to the portal, when on a desktop with DISPLAY set the X server is more often the
    // one at fault. The portal's error stays the cause, with its type.
    throw qz_base::Error(fmt::format("X11 capture failed ({}) and so did the portal", x11_failure), e);
  }
}

std::pair<std::vector<DisplayInfo>, std::size_t> choose_display(const std::vector<DisplayInfo>& displays,
                                                                std::size_t requested) {
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    qz_base::log::info(fmt::format("display {}: id {} {}x{} at ({}, {}){}", i, d.name, d.width, d.height, d.x, d.y,
                                   d.primary ? "  [main]" : ""));
  }
  std::size_t chosen = requested;
  if (requested == 0) {
    const auto primary = std::find_if(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.primary; });
    chosen = primary == displays.end() ? 0 : static_cast<std::size_t>(primary - displays.begin());
  }
  return {displays, chosen};
}

std::pair<std::vector<DisplayInfo>, std::size_t> enumerate_displays(std::size_t requested) {
  std::vector<DisplayInfo> displays;
  try {
    displays = qz_stream::capture_x11::list_displays();
  } catch (const qz_base::Error& e) {
    qz_base::log::warn(fmt::format("cannot list displays yet ({}); will enumerate again once capture starts", e.chain()));
    return {{}, requested};
  }
  return choose_display(displays, requested);
}

PreparedSessionCapture prepare_session_capture(std::size_t requested, std::uint32_t fps) {
  PreparedSessionCapture out;
  std::tie(out.displays, out.index) = enumerate_displays(requested);
  try {
    out.capture = start_capture(Backend::X11, out.index, fps, false, false);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("Linux session service cannot start assigned X11 capture", e);
  }
  if (out.displays.empty()) {
    try {
      out.displays = qz_stream::capture_x11::list_displays();
    } catch (const qz_base::Error&) {
      // Goes on with no records, as without a listing before the start.
    }
  }
  return out;
}

PendingSessionCapture start_session_capture(std::size_t requested, std::uint32_t fps) {
  auto [tx, rx] = qz_base::oneshot_channel<PendingSessionCapture::Result>();
  PendingSessionCapture pending;
  pending.result = std::move(rx);
  pending.thread = qz_base::Thread("qz-session-capture", [tx = std::make_shared<decltype(tx)>(std::move(tx)), requested, fps] {
    PendingSessionCapture::Result result;
    try {
      result = prepare_session_capture(requested, fps);
    } catch (const qz_base::Error& e) {
      result = e.clone();
    }
    (void)tx->send(std::move(result));
  });
  return pending;
}

std::vector<DisplayChoice> display_choices(const std::vector<DisplayInfo>& displays) {
  std::vector<DisplayChoice> out;
  if (displays.empty()) return out;
  double minx = displays[0].x, miny = displays[0].y;
  double maxr = displays[0].x + displays[0].width, maxb = displays[0].y + displays[0].height;
  for (const auto& d : displays) {
    minx = std::min(minx, d.x);
    miny = std::min(miny, d.y);
    maxr = std::max(maxr, d.x + d.width);
    maxb = std::max(maxb, d.y + d.height);
  }
  out.push_back({0, 0, clamp_u16(maxr - minx), clamp_u16(maxb - miny)});
  // A single display is the whole desktop: offering both would give the viewer a second choice
  // that names a display the host does not have (choice numbers index the displays directly
  // when there is only one).
  if (displays.size() == 1) return out;
  for (const auto& d : displays) {
    out.push_back({clamp_u16(std::max(d.x - minx, 0.0)), clamp_u16(std::max(d.y - miny, 0.0)), clamp_u16(d.width),
                   clamp_u16(d.height)});
  }
  return out;
}

InputRect input_rect(const std::vector<DisplayInfo>& displays, std::optional<std::size_t> target, double width,
                     double height) {
  InputRect r{0, 0, width, height};
  if (target && *target < displays.size()) {
    r.x = displays[*target].x;
    r.y = displays[*target].y;
    return r;
  }
  for (const auto& d : displays) {
    r.x = std::min(r.x, d.x);
    r.y = std::min(r.y, d.y);
  }
  return r;
}

std::uint8_t choice_for(std::optional<std::size_t> index, std::size_t display_count) {
  if (!index) return 0;
  const std::size_t c = display_count > 1 ? *index + 1 : *index;
  return static_cast<std::uint8_t>(std::min<std::size_t>(c, 255));
}

std::optional<std::size_t> target_of(std::uint8_t choice, std::size_t display_count) {
  if (display_count < 2) return choice;
  if (choice == 0) return std::nullopt;
  return std::size_t{choice} - 1;
}

std::unique_ptr<Capture> ParkedCaptures::take(std::optional<std::size_t> key) {
  std::lock_guard lock(mutex);
  auto it = captures.find(key);
  if (it == captures.end()) return nullptr;
  auto c = std::move(it->second);
  captures.erase(it);
  return c;
}

void ParkedCaptures::park(std::optional<std::size_t> key, std::unique_ptr<Capture> capture) {
  if (!capture) return;
  capture->set_paused(true);
  std::unique_ptr<Capture> dropped;
  std::lock_guard lock(mutex);
  auto it = captures.find(key);
  if (it != captures.end()) {
    dropped = std::move(it->second);
    it->second = std::move(capture);
  } else if (captures.size() < kMaxParked) {
    captures.emplace(key, std::move(capture));
  } else {
    dropped = std::move(capture);
  }
}

}  // namespace qz_host::linux::capture
