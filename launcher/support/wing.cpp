#include "launcher/support/wing.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "stream/wing/style.hpp"
#include "stream/wing/window.hpp"

namespace qz_stream::linux_support_wing {

namespace {

namespace hw = linux_host_wing;
namespace style = host_wing_style;

// This title selects the panel's support form (its class and its controls).
constexpr const char* kTitle = "Quenzel support controls";
constexpr auto kRound = std::chrono::milliseconds(80);
constexpr auto kStartWait = std::chrono::seconds(3);

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> take(T* reply) {
  return Reply<T>(reply, &std::free);
}

// A reply or the X error it produced; a request the server never answered throws.
template <class T>
struct Answer {
  Reply<T> reply{nullptr, &std::free};
  bool error = false;
};

template <class T, class Cookie, class Fn>
Answer<T> ask(xcb_connection_t* c, Cookie cookie, Fn reply_of, const char* what) {
  xcb_generic_error_t* e = nullptr;
  Answer<T> a;
  a.reply = take(reply_of(c, cookie, &e));
  if (e) {
    std::free(e);
    a.error = true;
    return a;
  }
  if (!a.reply) throw qz_base::Error(fmt::format("X11 {} failed", what));
  return a;
}

wing::WingView view_of(const style::PanelStyle& s) {
  wing::WingView v;
  v.participant_count = static_cast<unsigned>(std::min<std::uint64_t>(s.entry_count, 5));
  v.collapsed = s.collapsed;
  v.participants_expanded = s.expanded;
  v.kind = 2;
  return v;
}

wing::WingRect rect_of(const hw::Placement& p) { return {p.x, p.y, p.width, p.height}; }

// The press of button 1 at (x, y) of the panel, with the panel as last shown.
void press(style::PanelStyle& s, float x, float y, std::atomic<bool>& stop_request, std::atomic<bool>& shutdown) {
  switch (wing::hit_test(view_of(s), 1.0f, x, y).kind) {
    case wing::WingHit::ToggleWing: s.collapsed = !s.collapsed; break;
    case wing::WingHit::ToggleParticipants: s.expanded = !s.expanded; break;
    case wing::WingHit::Stop:
      stop_request.store(true);
      shutdown.store(true);
      break;
    default: break;
  }
}

void loop(wing::XWing& w, std::atomic<bool>& shutdown, std::atomic<bool>& stop_request) {
  xcb_connection_t* c = w.connection();
  style::PanelStyle s;
  std::optional<hw::Placement> last_placement;
  bool last_collapsed = false, last_expanded = true, shown_once = false;
  while (!shutdown.load()) {
    bool redraw = false;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      Reply<xcb_generic_event_t> event = take(raw);
      switch (event->response_type & 0x7f) {
        case XCB_DESTROY_NOTIFY:
          if (reinterpret_cast<xcb_destroy_notify_event_t*>(event.get())->window == w.window()) shutdown.store(true);
          break;
        case XCB_EXPOSE: redraw = true; break;
        case XCB_BUTTON_PRESS: {
          const auto* b = reinterpret_cast<xcb_button_press_event_t*>(event.get());
          if (b->detail == 1 && !shutdown.load() && shown_once && last_placement) {
            press(s, b->event_x, b->event_y, stop_request, shutdown);
          }
          break;
        }
        default: break;
      }
    }
    if (xcb_connection_has_error(c)) throw qz_base::Error("the X11 connection broke");
    if (shutdown.load()) break;

    const std::optional<Anchor> anchor = read_anchor(c, w.root(), w.rect_atom(), w.screen_width(), w.screen_height());
    const std::optional<hw::Placement> placement = place(s, anchor, w.screen_width(), w.screen_height());
    const bool style_changed = s.collapsed != last_collapsed || s.expanded != last_expanded;
    if (!shown_once || redraw || style_changed) {
      if (placement) w.present_with_files(view_of(s), {}, {}, rect_of(*placement));
      else w.hide();
    } else if (placement && placement != last_placement) {
      w.present_with_files(view_of(s), {}, {}, rect_of(*placement));
    } else if (!placement && last_placement) {
      w.hide();
    }
    shown_once = true;
    last_placement = placement;
    last_collapsed = s.collapsed;
    last_expanded = s.expanded;
    std::this_thread::sleep_for(kRound);
  }
}

}  // namespace

std::optional<Anchor> read_anchor(xcb_connection_t* c, xcb_window_t root, xcb_atom_t rect_atom,
                                  std::uint16_t screen_width, std::uint16_t screen_height) {
  auto prop = ask<xcb_get_property_reply_t>(c, xcb_get_property(c, 0, root, rect_atom, XCB_ATOM_CARDINAL, 0, 9),
                                            xcb_get_property_reply, "read the panel anchor");
  if (prop.error || prop.reply->format != 32) return std::nullopt;
  // Exactly nine values: a longer property is not the host panel's, even if it starts alike.
  const int bytes = xcb_get_property_value_length(prop.reply.get());
  if (bytes != 9 * 4 || prop.reply->bytes_after != 0) return std::nullopt;
  std::vector<std::uint32_t> values(9);
  std::memcpy(values.data(), xcb_get_property_value(prop.reply.get()), 9 * 4);
  const xcb_window_t window = values[0];

  auto attrs = ask<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes(c, window),
                                                      xcb_get_window_attributes_reply, "query the anchor window");
  if (attrs.error) return std::nullopt;  // the window is gone: no anchor, not a failure
  hw::AnchorWindow found;
  found.viewable = attrs.reply->map_state == XCB_MAP_STATE_VIEWABLE;
  if (!found.viewable) return std::nullopt;

  auto cls = ask<xcb_get_property_reply_t>(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 8),
                                           xcb_get_property_reply, "read the anchor window's class");
  if (cls.error) throw qz_base::Error("X11 read of the anchor window's class failed");
  const auto* text = static_cast<const char*>(xcb_get_property_value(cls.reply.get()));
  found.wm_class = std::string_view(text, static_cast<std::size_t>(xcb_get_property_value_length(cls.reply.get())));
  if (cls.reply->format != 8) found.wm_class = {};

  auto geo = ask<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c, window), xcb_get_geometry_reply,
                                           "query the anchor window's geometry");
  if (geo.error) throw qz_base::Error("X11 query of the anchor window's geometry failed");
  found.same_root = geo.reply->root == root;
  found.x = geo.reply->x;
  found.y = geo.reply->y;
  found.width = geo.reply->width;
  found.height = geo.reply->height;

  const auto rect = hw::trusted_anchor(32, values, found, screen_width, screen_height);
  if (!rect) return std::nullopt;
  return Anchor{*rect, geo.reply->y};
}

std::optional<hw::Placement> place(const style::PanelStyle& s, const std::optional<Anchor>& anchor,
                                   std::uint16_t screen_width, std::uint16_t screen_height) {
  style::PanelStyle full = s;
  full.collapsed = false;
  const std::uint32_t full_height = style::dimensions(full, 1.0f).second;
  const auto [width, height] = style::dimensions(s, 1.0f);
  if (width == 0 || height == 0) return std::nullopt;
  if (anchor) {
    return hw::placement_size_with_anchor(anchor->rect, screen_width, screen_height, width, height, full_height,
                                          anchor->top);
  }
  return hw::corner_placement(screen_width, screen_height, width, height, full_height);
}

void run(const std::shared_ptr<std::atomic<bool>>& shutdown, const std::shared_ptr<std::atomic<bool>>& stop_request,
         const std::function<void(std::string)>& started) {
  std::optional<wing::XWing> w;
  try {
    w.emplace(kTitle);
  } catch (const std::exception& e) {
    started(fmt::format("Could not show support controls: {}", e.what()));
    return;
  }
  started("");
  try {
    loop(*w, *shutdown, *stop_request);
  } catch (const std::exception& e) {
    // Nobody waits for the start any more: the panel goes, and the page carries on.
    qz_base::log::warn("support controls closed: {}", e.what());
  }
  shutdown->store(true);
}

std::unique_ptr<SupportWing> SupportWing::show() {
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto stop_request = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> first = result->get_future();
  qz_base::Thread thread("quenzel-support-wing", [shutdown, stop_request, result]() mutable {
    bool sent = false;
    run(shutdown, stop_request, [&](std::string text) {
      if (sent) return;
      sent = true;
      result->set_value(std::move(text));
    });
  });
  thread.detach();
  auto fail = [&](std::string text) -> std::unique_ptr<SupportWing> {
    // A window that comes up late closes itself.
    shutdown->store(true);
    throw qz_base::Error(std::move(text));
  };
  if (first.wait_for(kStartWait) != std::future_status::ready) return fail("Support controls did not start");
  std::string text;
  try {
    text = first.get();
  } catch (const std::future_error&) {
    return fail("Support controls did not start");
  }
  if (!text.empty()) return fail(std::move(text));
  return std::unique_ptr<SupportWing>(new SupportWing(std::move(shutdown), std::move(stop_request)));
}

SupportWing::~SupportWing() { shutdown_->store(true); }

}  // namespace qz_stream::linux_support_wing
