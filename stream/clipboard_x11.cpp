#include "stream/clipboard_x11.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace qz_stream::clipboard_x11 {

namespace {

constexpr std::size_t kLimit = 1'048'576;
constexpr std::uint32_t kReadUnits = 262'145;  // 1,048,580 bytes: a byte over the limit shows

std::string conn_text(int code) { return fmt::format("X connection error {}", code); }

class Selection {
 public:
  explicit Selection(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  ~Selection() {
    if (c_) xcb_disconnect(c_);
  }

  void run() {
    int screen_no = 0;
    c_ = xcb_connect(nullptr, &screen_no);
    if (const int err = xcb_connection_has_error(c_)) {
      qz_base::log::warn(fmt::format(
          "clipboard: no X display ({}); clipboard sharing is off for this session, the stream is not affected",
          conn_text(err)));
      return;
    }
    if (auto why = setup(screen_no)) {
      qz_base::log::warn(fmt::format("clipboard: cannot own the X selection ({}); not sharing", *why));
      return;
    }
    for (;;) {
      if (shared_->stop.load()) break;
      std::optional<std::string> offer;
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->owner_gone) break;
        if (!shared_->to_offer.empty()) offer = std::move(shared_->to_offer.back());
        shared_->to_offer.clear();
      }
      if (offer) {
        offered_ = std::move(*offer);
        auto ck = xcb_set_selection_owner_checked(c_, window_, atoms_[kClipboard], XCB_CURRENT_TIME);
        if (auto* e = xcb_request_check(c_, ck)) {
          qz_base::log::warn(fmt::format("clipboard: could not take the X selection (X error {})", e->error_code));
          std::free(e);
        }
      }
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        handle(ev);
        std::free(ev);
      }
      if (const int err = xcb_connection_has_error(c_)) {
        qz_base::log::warn(fmt::format("clipboard: X connection lost ({}); no longer sharing", conn_text(err)));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    xcb_destroy_window(c_, window_);
    xcb_flush(c_);
  }

 private:
  enum { kClipboard, kUtf8, kString, kText, kTargets, kIncr, kTransfer, kAtoms };

  std::optional<std::string> setup(int screen_no) {
    static constexpr std::array<const char*, kAtoms> names = {"CLIPBOARD", "UTF8_STRING", "STRING", "TEXT",
                                                              "TARGETS",   "INCR",        "QZ_CLIPBOARD_TRANSFER"};
    std::array<xcb_intern_atom_cookie_t, kAtoms> cookies{};
    for (std::size_t i = 0; i < kAtoms; ++i) {
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    }
    for (std::size_t i = 0; i < kAtoms; ++i) {
      auto* r = xcb_intern_atom_reply(c_, cookies[i], nullptr);
      if (!r) return fmt::format("intern {}", names[i]);
      atoms_[i] = r->atom;
      std::free(r);
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    window_ = xcb_generate_id(c_);
    // Property changes on our window carry a copy offered piecemeal (INCR).
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    auto ck = xcb_create_window_checked(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                                        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    if (auto* e = xcb_request_check(c_, ck)) {
      std::free(e);
      return "create window";
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (!ext || !ext->present) return "XFixes missing";
    xfixes_event_ = ext->first_event;
    auto* v = xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr);
    if (!v) return "XFixes QueryVersion";
    std::free(v);
    xcb_xfixes_select_selection_input(c_, window_, atoms_[kClipboard],
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    xcb_flush(c_);
    return std::nullopt;
  }

  bool write_property(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
                      const void* data, std::size_t bytes) {
    const std::size_t max = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4;
    if (max <= 1027) return false;
    const std::size_t chunk = (max - 1024) / 4 * 4;
    const std::size_t unit = format / 8;
    auto ck = xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, requestor, property, type, format, 0, nullptr);
    bool ok = true;
    if (auto* e = xcb_request_check(c_, ck)) {
      std::free(e);
      ok = false;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t at = 0; ok && at < bytes; at += chunk) {
      const std::size_t n = std::min(chunk, bytes - at);
      auto c2 = xcb_change_property_checked(c_, XCB_PROP_MODE_APPEND, requestor, property, type, format,
                                            static_cast<std::uint32_t>(n / unit), p + at);
      if (auto* e = xcb_request_check(c_, c2)) {
        std::free(e);
        ok = false;
      }
    }
    return ok;
  }

  void answer(const xcb_selection_request_event_t& req) {
    xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;
    bool ok = false;
    if (req.selection == atoms_[kClipboard]) {
      if (req.target == atoms_[kTargets]) {
        const std::array<xcb_atom_t, 4> targets = {atoms_[kTargets], atoms_[kUtf8], atoms_[kText], atoms_[kString]};
        ok = write_property(req.requestor, property, XCB_ATOM_ATOM, 32, targets.data(), sizeof(targets));
      } else if ((req.target == atoms_[kUtf8] || req.target == atoms_[kText]) && offered_) {
        ok = write_property(req.requestor, property, atoms_[kUtf8], 8, offered_->data(), offered_->size());
      } else if (req.target == atoms_[kString] && offered_) {
        const std::string latin = to_latin1(*offered_);
        ok = write_property(req.requestor, property, atoms_[kString], 8, latin.data(), latin.size());
      }
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = ok ? property : XCB_NONE;
    xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c_);
  }

  void read_copy() {
    auto* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window_, atoms_[kTransfer], XCB_GET_PROPERTY_TYPE_ANY, 0, kReadUnits), nullptr);
    if (!r) return;
    // Deleting the property starts (or goes on with) the owner's transfer.
    xcb_delete_property(c_, window_, atoms_[kTransfer]);
    xcb_flush(c_);
    if (r->type == atoms_[kIncr]) {
      // Programs offer large copies piecemeal: the pieces come as new values of the property.
      incr_.emplace();
      incr_over_ = false;
    } else if (r->bytes_after > 0) {
      refuse_oversized();
    } else if (r->format == 8) {
      const auto* p = static_cast<const char*>(xcb_get_property_value(r));
      deliver(std::string(p, static_cast<std::size_t>(xcb_get_property_value_length(r))));
    }
    std::free(r);
  }

  void refuse_oversized() {
    qz_base::log::warn(fmt::format(
        "clipboard: not sharing a local copy over the {}-byte limit. It is left alone rather than sent short.", kLimit));
  }

  void deliver(const std::string& bytes) {
    std::string text = lossy_utf8(bytes);
    std::lock_guard lock(shared_->mutex);
    shared_->copied.push_back(std::move(text));
  }

  // One piece of a copy offered piecemeal; the empty piece ends it. A copy that grows past the
  // limit is read to its end (so the owner finishes) and then refused whole.
  void read_piece() {
    auto* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 1, window_, atoms_[kTransfer], XCB_GET_PROPERTY_TYPE_ANY, 0, kReadUnits), nullptr);
    xcb_flush(c_);
    if (!r) return;
    const auto n = static_cast<std::size_t>(xcb_get_property_value_length(r));
    if (n == 0) {
      if (incr_over_) {
        refuse_oversized();
      } else if (r->format == 8 || r->format == 0) {
        deliver(*incr_);
      }
      incr_.reset();
    } else if (!incr_over_) {
      if (incr_->size() + n > kLimit) {
        incr_over_ = true;
        incr_->clear();
      } else {
        incr_->append(static_cast<const char*>(xcb_get_property_value(r)), n);
      }
    }
    std::free(r);
  }

  void handle(xcb_generic_event_t* ev) {
    const std::uint8_t type = ev->response_type & 0x7F;
    if (type == XCB_SELECTION_CLEAR) {
      auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
      if (e->selection == atoms_[kClipboard]) offered_.reset();
    } else if (type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
      // Our own ownership is never read back: what the peer sent is not echoed to it.
      if (e->selection == atoms_[kClipboard] && e->owner != XCB_NONE && e->owner != window_) {
        xcb_convert_selection(c_, window_, atoms_[kClipboard], atoms_[kUtf8], atoms_[kTransfer], e->selection_timestamp);
        xcb_flush(c_);
      }
    } else if (type == XCB_SELECTION_NOTIFY) {
      auto* e = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
      if (e->selection == atoms_[kClipboard] && e->property == atoms_[kTransfer]) read_copy();
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      if (incr_ && e->window == window_ && e->atom == atoms_[kTransfer] && e->state == XCB_PROPERTY_NEW_VALUE) {
        read_piece();
      }
    } else if (type == XCB_SELECTION_REQUEST) {
      answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
    }
  }

  std::shared_ptr<detail::Shared> shared_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  std::array<xcb_atom_t, kAtoms> atoms_{};
  std::uint8_t xfixes_event_ = 0;
  std::optional<std::string> offered_;
  std::optional<std::string> incr_;  // a piecemeal copy being read
  bool incr_over_ = false;
};

}  // namespace

std::string to_latin1(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(s, i, cp);
    if (n == 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    out.push_back(cp < 256 ? static_cast<char>(cp) : '?');
    i += n;
  }
  return out;
}

std::string lossy_utf8(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

Clipboard::Clipboard() : shared_(std::make_shared<detail::Shared>()) {
  try {
    thread_ = qz_base::Thread("qz-clipboard-x11", [shared = shared_] { Selection(shared).run(); });
  } catch (const std::exception& e) {
    qz_base::log::warn(fmt::format("clipboard: could not start the X11 selection thread ({}); not sharing", e.what()));
  }
}

Clipboard::~Clipboard() {
  shared_->stop.store(true);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->owner_gone = true;
  }
  if (thread_.joinable()) thread_.join();
}

void Clipboard::set(std::string text) {
  std::lock_guard lock(shared_->mutex);
  // Only the newest text is ever offered; without a selection thread (no X display) nothing
  // takes them, and older ones would pile up.
  shared_->to_offer.clear();
  shared_->to_offer.push_back(std::move(text));
}

std::optional<std::string> Clipboard::poll() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->copied.empty()) return std::nullopt;
  std::string newest = std::move(shared_->copied.back());
  shared_->copied.clear();
  return newest;
}

}  // namespace qz_stream::clipboard_x11
