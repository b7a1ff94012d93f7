/*
 * Turns XFixes cursor notifications into messages of three kinds: a full shape, the identifier of
 * a shape already produced, or hidden. connect() sets up a subscribed connection; poll(),
 * poll_full() and snapshot_full() go through run(), which drains the pending events, reads the
 * image if needed and passes it to ShapeTracker::report(). They share one tracker, so a change
 * that one of them returned is no longer news to the next poll. A lost connection or failed read
 * ends reporting for good.
 */
#include "host/capture/cursor_x11.hpp"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/core.h>

#include "base/log.hpp"

namespace qz_stream::cursor_x11 {

namespace {

template <class Table, class Value>
void insert_bounded(Table& table, Value&& value) {
  // The size is tested before inserting, so a table can reach 65 entries, and the next insertion
  // then leaves just the new one. Forgetting costs only repeated work: an identifier is computed
  // again, or a shape is sent in full again.
  if (table.size() > ShapeTracker::kTableLimit) table.clear();
  table.insert(std::forward<Value>(value));
}

}  // namespace

std::vector<std::uint8_t> argb_to_rgba(std::span<const std::uint32_t> argb) {
  std::vector<std::uint8_t> out(argb.size() * 4);
  for (std::size_t i = 0; i < argb.size(); ++i) {
    // Shifting the value keeps the result independent of the host's byte order: 0x80402010 gives
    // the bytes 40 20 10 80.
    const std::uint32_t v = argb[i];
    out[i * 4 + 0] = static_cast<std::uint8_t>(v >> 16);
    out[i * 4 + 1] = static_cast<std::uint8_t>(v >> 8);
    out[i * 4 + 2] = static_cast<std::uint8_t>(v);
    out[i * 4 + 3] = static_cast<std::uint8_t>(v >> 24);
  }
  return out;
}

std::optional<CursorMsg> ShapeTracker::report(const CursorImage& image, bool refer_known, bool force) {
  if (image.width < 1 || image.width > 256 || image.height < 1 || image.height > 256) return std::nullopt;
  if (image.xhot >= image.width || image.yhot >= image.height) return std::nullopt;
  if (image.argb.size() != static_cast<std::size_t>(image.width) * image.height) return std::nullopt;

  std::vector<std::uint8_t> rgba = argb_to_rgba(image.argb);
  const auto w = static_cast<std::uint16_t>(image.width), h = static_cast<std::uint16_t>(image.height);
  const auto hx = static_cast<std::uint16_t>(image.xhot), hy = static_cast<std::uint16_t>(image.yhot);
  std::uint64_t id;
  if (auto it = by_serial_.find(image.serial); it != by_serial_.end()) {
    id = it->second;
  } else {
    id = qz_proto::cursor::shape_id(w, h, hx, hy, rgba);
    insert_bounded(by_serial_, std::pair{image.serial, id});
  }

  // A single pixel with nonzero alpha makes the cursor visible; a fully transparent image counts
  // as hidden.
  const bool visible = std::any_of(image.argb.begin(), image.argb.end(), [](std::uint32_t v) { return (v >> 24) != 0; });
  if (visible) {
    hidden_ = false;
    // Compares identifiers, not serials, so a new serial that maps to the same identifier sends
    // nothing unless forced.
    if (last_ && !force && *last_ == id) return std::nullopt;
    last_ = id;
    if (refer_known && produced_.contains(id)) return qz_proto::cursor::KnownShape{id};
    insert_bounded(produced_, id);
    qz_proto::cursor::Shape shape;
    shape.id = id;
    shape.width = w;
    shape.height = h;
    shape.hot_x = hx;
    shape.hot_y = hy;
    shape.pixels = std::move(rgba);
    return shape;
  }
  if (force || !hidden_) {
    hidden_ = true;
    // Forgetting the last shape lets the same cursor be reported when it reappears. produced_ is
    // kept, so poll() can then answer with the identifier alone.
    last_.reset();
    return qz_proto::cursor::Hidden{};
  }
  return std::nullopt;
}

CursorWatcher CursorWatcher::connect() {
  CursorWatcher w;
  w.display_ = x11::connect_display();
  xcb_connection_t* c = w.display_.get();
  xcb_xfixes_query_version_cookie_t cookie = xcb_xfixes_query_version(c, 5, 0);
  // xcb returns sequence 0 when the request could not be sent, for a broken connection as well as
  // a missing extension, so the connection is checked before XFixes is blamed.
  if (cookie.sequence == 0) {
    qz_base::with_context("XFixes QueryVersion request", [&] {
      x11::check_connection(c);
      throw qz_base::Error("the X server has no XFixes");
    });
  }
  auto reply = qz_base::with_context("XFixes QueryVersion reply", [&] {
    xcb_generic_error_t* error = nullptr;
    auto* r = xcb_xfixes_query_version_reply(c, cookie, &error);
    return x11::take_reply(c, r, error);
  });
  if (reply->major_version == 0) {
    qz_base::fail("XFixes {}.{} has no cursor images (need 1.0)", reply->major_version, reply->minor_version);
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  // The server assigns extension event numbers at run time; run() recognises cursor events
  // relative to this base.
  w.event_base_ = ext != nullptr ? ext->first_event : 0;
  xcb_void_cookie_t select =
      xcb_xfixes_select_cursor_input(c, w.display_.root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  if (select.sequence == 0) {
    qz_base::with_context("XFixes SelectCursorInput request", [&] {
      x11::check_connection(c);
      throw qz_base::Error("request not sent");
    });
  }
  // xcb buffers requests and polling for events does not flush them, so without this the
  // subscription could stay unsent and no change would arrive.
  if (xcb_flush(c) <= 0) {
    qz_base::with_context("flush XFixes subscription", [&] {
      x11::check_connection(c);
      throw qz_base::Error("flush failed");
    });
  }
  return w;
}

std::optional<CursorMsg> CursorWatcher::poll() { return run(true, false); }
std::optional<CursorMsg> CursorWatcher::poll_full() { return run(false, false); }
std::optional<CursorMsg> CursorWatcher::snapshot_full() { return run(false, true); }

std::optional<CursorMsg> CursorWatcher::run(bool refer_known, bool force) {
  if (dead_) return std::nullopt;
  xcb_connection_t* c = display_.get();
  bool changed = false;
  // Draining before the read folds a burst of changes into one image request, while a change after
  // the read leaves its event for the next call.
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    if ((event->response_type & 0x7F) == event_base_ + XCB_XFIXES_CURSOR_NOTIFY) changed = true;
    std::free(event);
  }
  // A null event means either an empty queue or a lost connection; only this check tells them
  // apart.
  if (int code = xcb_connection_has_error(c); code != 0) {
    qz_base::log::warn("cursor: X connection lost ({}); shapes no longer sent", x11::connection_error_text(code));
    dead_ = true;
    return std::nullopt;
  }
  // XFixes announces changes only, so the first call reads the cursor without waiting for an
  // event.
  if (!force && !changed && seen_) return std::nullopt;

  std::unique_ptr<xcb_xfixes_get_cursor_image_reply_t, decltype(&std::free)> reply(nullptr, &std::free);
  try {
    xcb_xfixes_get_cursor_image_cookie_t cookie = xcb_xfixes_get_cursor_image(c);
    if (cookie.sequence == 0) {
      x11::check_connection(c);
      throw qz_base::Error("GetCursorImage request");
    }
    xcb_generic_error_t* error = nullptr;
    auto* r = xcb_xfixes_get_cursor_image_reply(c, cookie, &error);
    reply = x11::take_reply(c, r, error);
  } catch (const std::exception&) {
    auto error = qz_base::to_error(std::current_exception());
    qz_base::log::warn("cursor: GetCursorImage failed ({}); shapes no longer sent", error->chain(": "));
    dead_ = true;
    return std::nullopt;
  }
  seen_ = true;
  CursorImage image;
  image.serial = reply->cursor_serial;
  image.width = reply->width;
  image.height = reply->height;
  image.xhot = reply->xhot;
  image.yhot = reply->yhot;
  // The span points into the reply, which lives until report() has returned. A negative length
  // becomes 0, which report() rejects as a wrong pixel count.
  image.argb = {xcb_xfixes_get_cursor_image_cursor_image(reply.get()),
                static_cast<std::size_t>(std::max(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()), 0))};
  return tracker_.report(image, refer_known, force);
}

}  // namespace qz_stream::cursor_x11
