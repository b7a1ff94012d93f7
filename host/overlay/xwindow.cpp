// The panel's loop on the X11 window: XWing draws and places it; this file turns the X events
// into the loop's own and moves the keyboard focus.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/error.hpp"
#include "host/overlay/loop.hpp"

namespace qz_stream::linux_host_wing {

namespace {

// Replies and events from xcb are allocated with malloc and belong to the caller, so they need
// `std::free` and not `delete`. A null pointer is fine: the deleter is not run for it, and callers
// test the result.
template <class T>
std::unique_ptr<T, decltype(&std::free)> take(T* p) {
  return {p, &std::free};
}

// Events flow one way, through `drain`, which copies what the loop needs out of each X event. A
// paste takes several steps: `request_clipboard` asks, a later `drain` reports the answer as a
// Selection event, and `take_paste` then reads the text from the window's property.
class XWindow final : public WingWindow {
 public:
  XWindow() : wing_("Quenzel host controls") {}

  void present(const WingView& view, const LinuxFilesWing& files, const LinuxBoardWing& board,
               const WingRect& rect) override {
    wing_.present_with_files(view, files, board, rect);
  }
  void publish(const Bounds& area) override { wing_.publish(area.x, area.y, area.width, area.height); }
  void hide() override { wing_.hide(); }
  void unpublish() override { wing_.unpublish(); }
  void raise() override {
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_connection_t* c = wing_.connection();
    // The checked request waits for the server's verdict, so a failure surfaces here. The code is
    // copied out before the error is freed, because the throw needs it afterwards.
    if (auto* e = xcb_request_check(c, xcb_configure_window_checked(c, wing_.window(), XCB_CONFIG_WINDOW_STACK_MODE, above))) {
      const int code = e->error_code;
      std::free(e);
      throw qz_base::Error(fmt::format("X11 raise wing failed with error {}", code));
    }
    xcb_flush(c);
  }
  bool mapped() const override { return wing_.mapped(); }
  std::pair<std::uint32_t, std::uint32_t> screen() const override {
    return {wing_.screen_width(), wing_.screen_height()};
  }

  std::vector<WingEvent> drain() override {
    xcb_connection_t* c = wing_.connection();
    std::vector<WingEvent> out;
    // Polling does not block; the loop ends when nothing is queued, or when the connection has
    // failed.
    while (auto* raw = xcb_poll_for_event(c)) {
      auto event = take(raw);
      // The top bit marks an event sent by another client. A selection's owner answers that way,
      // so SelectionNotify, 31, arrives as 159; masking brings it back to 31 and the case matches.
      switch (raw->response_type & 0x7f) {
        case XCB_DESTROY_NOTIFY:
          if (reinterpret_cast<xcb_destroy_notify_event_t*>(raw)->window == wing_.window()) {
            out.push_back({WingEvent::Destroy});
          }
          break;
        case XCB_EXPOSE:
          out.push_back({WingEvent::Expose});
          break;
        case XCB_BUTTON_PRESS: {
          const auto* b = reinterpret_cast<xcb_button_press_event_t*>(raw);
          out.push_back({WingEvent::Button, b->detail, float(b->event_x), float(b->event_y)});
          break;
        }
        case XCB_KEY_PRESS: {
          const auto* kp = reinterpret_cast<xcb_key_press_event_t*>(raw);
          WingEvent e{WingEvent::Key};
          // Looks the key up with a round trip to the server, so each key press costs one.
          e.keysym = keysym(kp->detail, (kp->state & XCB_MOD_MASK_SHIFT) != 0);
          e.control = (kp->state & XCB_MOD_MASK_CONTROL) != 0;
          out.push_back(e);
          break;
        }
        case XCB_SELECTION_NOTIFY: {
          const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(raw);
          if (n->selection != wing_.clipboard_atom()) break;
          WingEvent e{WingEvent::Selection};
          // An owner that cannot supply the text answers with no property, which leaves this
          // false; the event is still passed on.
          e.board_property = n->property == wing_.board_text_atom();
          out.push_back(e);
          break;
        }
        default:
          break;
      }
    }
    // A null from the poll means either an empty queue or a broken connection, so only this check
    // tells them apart. Throwing drops the events gathered in this call.
    if (const int e = xcb_connection_has_error(c)) throw qz_base::Error(fmt::format("X11 connection error {}", e));
    return out;
  }

  void request_clipboard() override {
    xcb_connection_t* c = wing_.connection();
    // Only sends the request. The selection's owner writes the text into the board text property
    // later, so there is nothing to read yet on return.
    xcb_convert_selection(c, wing_.window(), wing_.clipboard_atom(), wing_.utf8_atom(), wing_.board_text_atom(),
                          XCB_CURRENT_TIME);
    xcb_flush(c);
  }

  std::optional<std::string> take_paste() override {
    xcb_connection_t* c = wing_.connection();
    // One 4-byte unit more than a full draft, so an over-long text shows as more to read.
    auto r = take(xcb_get_property_reply(
        c, xcb_get_property(c, 1, wing_.window(), wing_.board_text_atom(), XCB_GET_PROPERTY_TYPE_ANY, 0, 257), nullptr));
    // 257 units are 1028 bytes: a text of 1029 leaves one byte unread and is refused whole, not
    // cut. A missing property has format 0 and is refused too.
    if (!r || r->format != 8 || r->bytes_after != 0) return std::nullopt;
    // The length is passed explicitly because property data has no terminating zero to rely on.
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       std::size_t(xcb_get_property_value_length(r.get())));
  }

  void set_focus(bool take_focus) override {
    xcb_connection_t* c = wing_.connection();
    if (take_focus) {
      auto focus = take(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      // Must be read before the focus moves, or the panel would record itself as the window to
      // return to.
      previous_ = focus ? focus->focus : XCB_NONE;
      xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, wing_.window(), XCB_CURRENT_TIME);
    } else if (previous_ != wing_.window()) {
      // Giving the focus back may find that window gone; that is no error of the panel's.
      xcb_discard_reply(c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_POINTER_ROOT, previous_, XCB_CURRENT_TIME).sequence);
    }
    xcb_flush(c);
  }

 private:
  std::uint32_t keysym(xcb_keycode_t code, bool shift) {
    xcb_connection_t* c = wing_.connection();
    auto r = take(xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, code, 1), nullptr));
    if (!r) return 0;
    const int n = xcb_get_keyboard_mapping_keysyms_length(r.get());
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    if (n <= 0) return 0;
    // The first symbol is the plain one and the second the shifted one, so a key listed as a, A
    // gives A with Shift. Other modifiers do not change the choice, and 0 stands for no symbol.
    if (shift && r->keysyms_per_keycode >= 2 && n >= 2) return syms[1];
    return syms[0];
  }

  qz_stream::wing::XWing wing_;
  xcb_window_t previous_ = XCB_NONE;
};

}  // namespace

std::unique_ptr<WingWindow> open_x_window() { return std::make_unique<XWindow>(); }

}  // namespace qz_stream::linux_host_wing
