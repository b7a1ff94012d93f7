// A small drag source of the X11 drag-and-drop protocol (version 5) on a connection of its own:
// it offers one text/uri-list, moves over a target window, then drops or leaves, and hands the
// list over when the target asks for the selection. Between its steps the test runs the
// receiver's event loop (`pump`), which the receiver needs to answer.
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

namespace qz_test {

class XdndSource {
 public:
  XdndSource() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_) != 0) throw std::runtime_error("drag source cannot connect to X");
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, 0, nullptr);
    enter_ = atom("XdndEnter");
    position_ = atom("XdndPosition");
    status_ = atom("XdndStatus");
    leave_ = atom("XdndLeave");
    drop_ = atom("XdndDrop");
    finished_ = atom("XdndFinished");
    selection_ = atom("XdndSelection");
    uri_list_ = atom("text/uri-list");
    copy_ = atom("XdndActionCopy");
    xcb_flush(c_);
  }
  ~XdndSource() {
    xcb_destroy_window(c_, window_);
    xcb_disconnect(c_);
  }
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  // Drags `uris` (CRLF-ended lines) to the root position (x, y) over `target`, then drops them
  // there (or leaves, when `drop` is false). True once the target finished the drop (or, when
  // leaving, answered the position; the leave itself has no answer to wait for); `pump` runs
  // between the steps, at most `turns` times a step.
  bool drag(xcb_window_t target, int x, int y, const std::string& uris, const std::function<void()>& pump,
            bool drop = true, int turns = 400) {
    uris_ = uris;
    xcb_set_selection_owner(c_, window_, selection_, XCB_CURRENT_TIME);
    send(target, enter_, {window_, 5u << 24, uri_list_, 0, 0});
    send(target, position_, {window_, 0, (static_cast<std::uint32_t>(x) << 16) | static_cast<std::uint32_t>(y),
                             XCB_CURRENT_TIME, copy_});
    if (!wait_for(status_, pump, turns)) return false;
    if (!drop) {
      send(target, leave_, {window_, 0, 0, 0, 0});  // nothing answers a leave
      return true;
    }
    send(target, drop_, {window_, 0, XCB_CURRENT_TIME, 0, 0});
    return wait_for(finished_, pump, turns);
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::string(name).size()), name),
                                    nullptr);
    if (!r) throw std::runtime_error(std::string("intern ") + name);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  void send(xcb_window_t target, xcb_atom_t type, std::initializer_list<std::uint32_t> words) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = target;
    ev.type = type;
    int i = 0;
    for (std::uint32_t w : words) ev.data.data32[i++] = w;
    xcb_send_event(c_, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
  }
  // Answers selection requests while waiting for a client message of `type`.
  bool wait_for(xcb_atom_t type, const std::function<void()>& pump, int turns) {
    for (int i = 0; i < turns; ++i) {
      pump();
      // The answer comes once the receiver's loop has seen the message: wait a little for it
      // (the receiver runs only in `pump`, so this never waits for long).
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, 25);
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        const std::uint8_t kind = e->response_type & 0x7F;
        bool done = false;
        if (kind == XCB_CLIENT_MESSAGE) {
          done = reinterpret_cast<xcb_client_message_event_t*>(e)->type == type;
        } else if (kind == XCB_SELECTION_REQUEST) {
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(e));
        }
        std::free(e);
        if (done) return true;
      }
    }
    return false;
  }
  void answer(const xcb_selection_request_event_t& req) {
    const xcb_atom_t property = req.property ? req.property : req.target;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, req.target, 8,
                        static_cast<std::uint32_t>(uris_.size()), uris_.data());
    xcb_selection_notify_event_t ev{};
    ev.response_type = XCB_SELECTION_NOTIFY;
    ev.time = req.time;
    ev.requestor = req.requestor;
    ev.selection = req.selection;
    ev.target = req.target;
    ev.property = property;
    xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_atom_t enter_ = 0, position_ = 0, status_ = 0, leave_ = 0, drop_ = 0, finished_ = 0, selection_ = 0,
             uri_list_ = 0, copy_ = 0;
  std::string uris_;
};

}  // namespace qz_test
