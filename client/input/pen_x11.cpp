/*
 * Reads tablet pens through XInput2 on a thread of its own and turns their events into pen
 * samples. The listener talks to that thread through two channels: commands go in, samples come
 * out, and a shared block of atomics carries the epoch, the count of pending clears and the
 * activity flags. The reader runs in rounds: rescan devices when due, take the commands, then
 * drain the X events into per-device state and send a sample for each accepted event. Samples
 * carry the dispatcher's and the reader's epoch, so those queued before a clear can be told apart
 * and refused. Closing the command channel ends the reader, and the owner then joins the thread.
 */
#include "client/input/pen_x11.hpp"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace qz_stream::pen_x11 {

namespace {

// The fraction is unsigned and adds to the signed integral part: -1 with a fraction of 2147483648
// is -0.5.
double fp3232(const xcb_input_fp3232_t& v) { return v.integral + v.frac / 4294967296.0; }
double fp1616(xcb_input_fp1616_t v) { return v / 65536.0; }

// xcb hands out replies and events from malloc, so they must go back through free; the deleter is
// a function pointer and has to be passed at each construction.
template <class R>
using Reply = std::unique_ptr<R, decltype(&std::free)>;

// Owns the connection from construction to destruction. Replies are waited for, while events are
// taken with poll() without waiting.
class XcbSource final : public XiSource {
 public:
  XcbSource() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (!conn_ || xcb_connection_has_error(conn_)) {
      // The destructor does not run when a constructor throws, so the failing paths disconnect by
      // hand.
      if (conn_) xcb_disconnect(conn_);
      conn_ = nullptr;
      throw qz_base::Error("connect to X server", qz_base::Error("cannot open the display"));
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_input_id);
    if (!ext || !ext->present) {
      xcb_disconnect(conn_);
      qz_base::fail("XInput2 version 2 or newer required");
    }
    // Extension events carry this opcode; poll() uses it to pick out those of XInput. The
    // extension data itself belongs to xcb and is not freed.
    opcode_ = ext->major_opcode;
  }
  ~XcbSource() override {
    if (conn_) xcb_disconnect(conn_);
  }

  // Announces version 2.2 to the server and returns the version it answers with. This has to come
  // before the other XInput2 requests, which is why Reader::start calls it first.
  std::pair<std::uint32_t, std::uint32_t> query_version() override {
    Reply<xcb_input_xi_query_version_reply_t> r(
        xcb_input_xi_query_version_reply(conn_, xcb_input_xi_query_version(conn_, 2, 2), nullptr), &std::free);
    if (!r) throw qz_base::Error("XInput2 query version", qz_base::Error("no reply"));
    return {r->major_version, r->minor_version};
  }

  // Costs a round trip to the server. A missing atom or a failed request gives an empty name,
  // which matches no axis label. The name in the reply has no terminating zero, so its length is
  // passed along.
  std::string atom_name(xcb_atom_t atom) {
    if (atom == XCB_ATOM_NONE) return {};
    Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atom), nullptr),
                                       &std::free);
    if (!r) return {};
    return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
  }

  xcb_atom_t intern(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr), &std::free);
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  std::vector<DeviceInfo> devices() override {
    // tool_type() compares against these two atoms, so devices() must have run before it;
    // Reader::scan keeps that order.
    tool_type_atom_ = intern("Wacom Tool Type");
    atom_atom_ = intern("ATOM");
    Reply<xcb_input_xi_query_device_reply_t> r(
        xcb_input_xi_query_device_reply(conn_, xcb_input_xi_query_device(conn_, XCB_INPUT_DEVICE_ALL), nullptr),
        &std::free);
    if (!r) throw qz_base::Error("query XInput2 devices", qz_base::Error("no reply"));
    std::vector<DeviceInfo> out;
    for (auto it = xcb_input_xi_query_device_infos_iterator(r.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
      DeviceInfo d;
      d.id = it.data->deviceid;
      d.enabled = it.data->enabled;
      d.slave_pointer = it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER;
      for (auto c = xcb_input_xi_device_info_classes_iterator(it.data); c.rem; xcb_input_device_class_next(&c)) {
        // A device lists classes of several kinds behind a common header; the type has to be
        // checked before the cast to a valuator.
        if (c.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_VALUATOR) continue;
        const auto* v = reinterpret_cast<const xcb_input_valuator_class_t*>(c.data);
        d.valuators.push_back(Valuator{v->number, atom_name(v->label), fp3232(v->min), fp3232(v->max)});
      }
      out.push_back(std::move(d));
    }
    return out;
  }

  std::optional<std::string> tool_type(std::uint16_t device) override {
    if (tool_type_atom_ == XCB_ATOM_NONE) return std::nullopt;
    Reply<xcb_input_xi_get_property_reply_t> r(
        xcb_input_xi_get_property_reply(
            conn_, xcb_input_xi_get_property(conn_, device, 0, tool_type_atom_, atom_atom_, 0, 1), nullptr),
        &std::free);
    // Accepts exactly one 32-bit atom and nothing after it. Any other shape of the property counts
    // as no tool type.
    if (!r || r->type != atom_atom_ || r->num_items != 1 || r->bytes_after != 0 || r->format != 32) return std::nullopt;
    const auto* items = static_cast<const xcb_atom_t*>(xcb_input_xi_get_property_items(r.get()));
    return atom_name(items[0]);
  }

  void select(std::uint32_t window) override {
    // The request reads the mask words directly behind the head, so the two must lie together; the
    // 1 in the head is the number of words. 0x1F0 sets bits 4 to 8, one for each event type named
    // here.
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } m{{XCB_INPUT_DEVICE_ALL, 1}, 0x1F0};  // button press and release, motion, enter, leave
    // The checked form waits for the server's verdict, so a window that cannot be selected on
    // fails here and not as a stray error later.
    xcb_generic_error_t* err = xcb_request_check(conn_, xcb_input_xi_select_events_checked(conn_, window, 1, &m.head));
    if (err) {
      const int code = err->error_code;
      std::free(err);
      throw qz_base::Error("subscribe to tablet events", qz_base::Error(fmt::format("X error {}", code)));
    }
    if (xcb_flush(conn_) <= 0) qz_base::fail("X connection failed");
  }

  // The focus itself is of no interest. The server answers in order, so once this reply is in,
  // events it sent earlier have arrived and poll() can hand them out.
  void sync() override {
    Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr),
                                         &std::free);
    if (!r) qz_base::fail("X connection failed");
  }

  // Returns nothing once no event is waiting. Events of other kinds are dropped on the way, and
  // the 0x7F mask removes the bit that marks events sent by another client.
  std::optional<XiEvent> poll() override {
    for (;;) {
      if (xcb_connection_has_error(conn_)) qz_base::fail("X connection failed");
      Reply<xcb_generic_event_t> ev(xcb_poll_for_event(conn_), &std::free);
      if (!ev) return std::nullopt;
      if ((ev->response_type & 0x7F) != XCB_GE_GENERIC) continue;
      const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev.get());
      if (ge->extension != opcode_) continue;
      XiEvent out;
      switch (ge->event_type) {
        case XCB_INPUT_BUTTON_PRESS:
        case XCB_INPUT_BUTTON_RELEASE:
        case XCB_INPUT_MOTION: {
          // Press, release and motion share one wire layout, so the press structure and its
          // accessors serve all three.
          auto* e = reinterpret_cast<xcb_input_button_press_event_t*>(ev.get());
          out.kind = ge->event_type == XCB_INPUT_MOTION          ? EventKind::Motion
                     : ge->event_type == XCB_INPUT_BUTTON_PRESS ? EventKind::ButtonPress
                                                                 : EventKind::ButtonRelease;
          out.window = e->event;
          out.source = e->sourceid;
          out.detail = e->detail;
          out.x = fp1616(e->event_x);
          out.y = fp1616(e->event_y);
          // Bit n stands for button n; the low byte of the first word covers buttons 0 to 7,
          // enough for the three that the reader looks at.
          if (e->buttons_len > 0) out.buttons = static_cast<std::uint8_t>(xcb_input_button_press_button_mask(e)[0]);
          const std::uint32_t* mask = xcb_input_button_press_valuator_mask(e);
          // The event's memory is freed on return, so mask and values are copied out. There is one
          // value per set mask bit, not one per axis.
          out.valuator_mask.assign(mask, mask + e->valuators_len);
          const xcb_input_fp3232_t* values = xcb_input_button_press_axisvalues(e);
          const int n = xcb_input_button_press_axisvalues_length(e);
          for (int i = 0; i < n; ++i) out.values.push_back(fp3232(values[i]));
          return out;
        }
        case XCB_INPUT_ENTER:
        case XCB_INPUT_LEAVE: {
          auto* e = reinterpret_cast<xcb_input_enter_event_t*>(ev.get());
          out.kind = ge->event_type == XCB_INPUT_ENTER ? EventKind::Enter : EventKind::Leave;
          out.window = e->event;
          out.source = e->sourceid;
          out.x = fp1616(e->event_x);
          out.y = fp1616(e->event_y);
          if (e->buttons_len > 0) out.buttons = static_cast<std::uint8_t>(xcb_input_enter_buttons(e)[0]);
          return out;
        }
        default:
          continue;
      }
    }
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  std::uint8_t opcode_ = 0;
  xcb_atom_t tool_type_atom_ = XCB_ATOM_NONE, atom_atom_ = XCB_ATOM_NONE;
};

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

double unit(double value, double minimum, double maximum) {
  // An empty or reversed range gives 0 and avoids a division by zero; the negated test also
  // catches NaN limits.
  if (!(maximum > minimum)) return 0.0;
  return std::clamp((value - minimum) / (maximum - minimum), 0.0, 1.0);
}

// Clamping comes before the cast because converting an out-of-range double to an integer is
// undefined.
std::int16_t i16(double v) { return static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0, 32767.0)); }

}  // namespace

std::unique_ptr<XiSource> connect_x11() { return std::make_unique<XcbSource>(); }

// -----------------------------------------------------------------------------------------------
// The reader

Reader::Reader(std::unique_ptr<XiSource> x, std::shared_ptr<SharedState> shared,
               qz_base::UnboundedSender<PenSample> samples, EpochFn dispatcher_epoch, qz_base::Clock& clock)
    : x_(std::move(x)),
      shared_(std::move(shared)),
      samples_(std::move(samples)),
      dispatcher_epoch_(std::move(dispatcher_epoch)),
      clock_(clock) {}

// Must run before the first round(). Unlike in rescan(), a failing device query is not caught here
// and ends the reader's start.
void Reader::start() {
  auto [major, minor] = x_->query_version();
  (void)minor;
  if (major < 2) qz_base::fail("XInput2 version 2 or newer required");
  pens_ = scan();
  last_scan_ = clock_.now();
  shared_->available.store(!pens_.empty());
}

// Keeps enabled slave pointers that have a pressure axis, which is what sets a pen apart from a
// mouse here. Axes are recognised by label in any letter case, and those without a known label are
// ignored.
std::map<std::uint16_t, Reader::Axes> Reader::scan() {
  std::map<std::uint16_t, Axes> found;
  for (const DeviceInfo& d : x_->devices()) {
    if (!d.enabled || !d.slave_pointer) continue;
    Axes axes;
    for (const Valuator& v : d.valuators) {
      const std::string label = lower(v.label);
      Axis a{v.number, v.minimum, v.maximum};
      if (label == "abs pressure") axes.pressure = a;
      else if (label == "abs tilt x") axes.tilt_x = a;
      else if (label == "abs tilt y") axes.tilt_y = a;
      else if (label == "abs rotation" || label == "abs z") axes.rotation = a;
    }
    if (!axes.pressure) continue;
    axes.eraser = x_->tool_type(d.id) == std::optional<std::string>("ERASER");
    found[d.id] = axes;
  }
  return found;
}

void Reader::update_active() {
  shared_->pen_active.store(std::any_of(states_.begin(), states_.end(), [](const auto& s) { return s.second.active; }));
}

void Reader::rescan() {
  // Set before the query, so a failed scan is tried again after a second and not in each round.
  last_scan_ = clock_.now();
  std::map<std::uint16_t, Axes> found;
  try {
    found = scan();
  } catch (const qz_base::Error&) {
    return;  // the previous devices stay
  }
  for (auto it = states_.begin(); it != states_.end();) {
    if (found.count(it->first)) {
      ++it;
      continue;
    }
    if (it->second.active) {
      // The eraser flag comes from the old device list, so pens_ may be replaced only after this
      // loop.
      bool eraser = pens_.count(it->first) ? pens_[it->first].eraser : false;
      // A pen that vanishes while in range sends no leave event of its own; this sample ends its
      // stroke before the state is erased.
      leave(it->first, it->second, eraser);
    }
    it = states_.erase(it);
  }
  pens_ = std::move(found);
  shared_->available.store(!pens_.empty());
  update_active();
}

// Stamps the state with both current epochs and queues it. While a clear is pending nothing goes
// out and pen_active is left alone, so it stays as clear_active() set it.
void Reader::send(const State& s, bool eraser, bool in_range, std::optional<ButtonChange> change) {
  if (shared_->pending_clears.load() > 0) return;
  PenSample p;
  p.dispatcher_epoch = dispatcher_epoch_();
  p.reader_epoch = shared_->epoch.load();
  p.window_id = s.window_id;
  p.x = s.x;
  p.y = s.y;
  p.change = change;
  p.pressure = s.pressure;
  p.tilt_x = s.tilt_x;
  p.tilt_y = s.tilt_y;
  p.rotation = s.rotation;
  p.tip = s.tip;
  p.barrel = s.barrel;
  p.barrel2 = s.barrel2;
  p.eraser = eraser;
  p.in_range = in_range;
  update_active();
  // A failed send means that the receiving end is gone; round() then reports the end.
  if (!samples_.send(std::move(p))) ended_ = true;
}

// Releases the pressure and all buttons but keeps position, tilt and rotation, so the last sample
// lies where the pen was. The state turns inactive first because send() recomputes pen_active from
// it.
void Reader::leave(std::uint16_t, State& s, bool eraser) {
  s.active = false;
  s.pressure = 0;
  s.tip = s.barrel = s.barrel2 = false;
  send(s, eraser, false, std::nullopt);
}

void Reader::handle(const Command& command) {
  if (const auto* r = std::get_if<Register>(&command)) {
    // Selecting comes first: when it throws, the window does not enter the map.
    x_->select(r->xid);
    windows_[r->xid] = r->window_id;
  } else if (const auto* u = std::get_if<Unregister>(&command)) {
    windows_.erase(u->xid);
    for (auto it = states_.begin(); it != states_.end();) {
      // The state of a pen over this window goes without a leaving sample; states that belong to
      // other windows stay.
      if (it->second.active && it->second.window_id == u->window_id) {
        it = states_.erase(it);
      } else {
        ++it;
      }
    }
    update_active();
  } else if (const auto* c = std::get_if<ClearActive>(&command)) {
    // Forgets the pens, then uses sync() to bring in events already on their way and throws them
    // away. Without that, old events would be read after the clear and pass as new input.
    states_.clear();
    shared_->pen_active.store(false);
    x_->sync();
    while (x_->poll()) {
    }
    // The epoch moves before the pending count falls, so a sample made after the clear always
    // carries the new epoch.
    shared_->epoch.fetch_add(1);
    shared_->pending_clears.fetch_sub(1);
    // Answered last, so a caller that was woken sees the new epoch and the lowered count.
    if (c->ack) c->ack->set_value();
  }
}

// Merges one event into the device's state and sends the result. Events for unregistered windows
// are ignored, and so are those from devices that the last scan did not accept as pens.
void Reader::handle(const XiEvent& e) {
  auto window = windows_.find(e.window);
  if (window == windows_.end()) return;
  if (e.kind == EventKind::Leave) {
    auto st = states_.find(e.source);
    // A pen that is not in range has nothing to end, so a second leave sends no second sample.
    if (st == states_.end() || !st->second.active) return;
    auto pen = pens_.find(e.source);
    leave(e.source, st->second, pen != pens_.end() && pen->second.eraser);
    return;
  }
  auto pen = pens_.find(e.source);
  if (pen == pens_.end()) return;
  const Axes& axes = pen->second;
  State& s = states_[e.source];
  // Enter events carry no axis values; the state keeps its earlier pressure and tilt until a
  // motion or button event brings new ones.
  if (e.kind != EventKind::Enter) {
    std::size_t value_at = 0;
    // The values are packed: the n-th set bit of the mask owns the n-th value. With bits 2 and 4
    // set and the values 300 and 12, axis 2 is 300 and axis 4 is 12. value_at must advance for
    // unknown axes too, or the later ones would read the wrong value.
    for (std::size_t word = 0; word < e.valuator_mask.size(); ++word) {
      for (int bit = 0; bit < 32; ++bit) {
        if (!(e.valuator_mask[word] >> bit & 1)) continue;
        if (value_at >= e.values.size()) break;
        const double v = e.values[value_at++];
        const auto number = static_cast<std::uint16_t>(word * 32 + bit);
        auto n_of = [&](const Axis& a) { return unit(v, a.minimum, a.maximum); };
        if (axes.pressure && axes.pressure->number == number) {
          s.pressure = static_cast<std::uint16_t>(std::clamp(std::round(n_of(*axes.pressure) * 65535.0), 0.0, 65535.0));
        } else if (axes.tilt_x && axes.tilt_x->number == number) {
          // The middle of the axis range becomes 0 and its ends -32767 and 32767; three quarters
          // of the way gives 16384 after rounding. Tilt y works the same way.
          s.tilt_x = i16((2 * n_of(*axes.tilt_x) - 1) * 32767.0);
        } else if (axes.tilt_y && axes.tilt_y->number == number) {
          s.tilt_y = i16((2 * n_of(*axes.tilt_y) - 1) * 32767.0);
        } else if (axes.rotation && axes.rotation->number == number) {
          // Rotation is in whole degrees from -180 to 180: three quarters of the range gives 90.
          s.rotation = i16(360.0 * n_of(*axes.rotation) - 180.0);
        }
      }
    }
  }
  s.tip = e.buttons & 0x02;
  s.barrel = e.buttons & 0x08;
  s.barrel2 = e.buttons & 0x04;
  std::optional<ButtonChange> change;
  // The button mask of an XInput2 event shows the state before the event, so the button that
  // changed is corrected from the detail: a press of button 1 arrives with bit 1 still clear.
  // Other buttons send a sample without a change.
  if (e.kind == EventKind::ButtonPress || e.kind == EventKind::ButtonRelease) {
    const bool pressed = e.kind == EventKind::ButtonPress;
    if (e.detail == 1) change = ButtonChange{Button::Tip, pressed}, s.tip = pressed;
    else if (e.detail == 3) change = ButtonChange{Button::Barrel, pressed}, s.barrel = pressed;
    else if (e.detail == 2) change = ButtonChange{Button::Barrel2, pressed}, s.barrel2 = pressed;
  }
  s.x = e.x;
  s.y = e.y;
  // Set before send(), which derives pen_active from the states.
  s.active = true;
  s.window_id = window->second;
  send(s, axes.eraser, true, change);
}

// One pass without waiting; false ends the thread. Commands come before events, so a window
// registered or a clear requested in the meantime already applies to the events read next. A
// closed command channel ends the reader at once, without reading further events.
bool Reader::round(qz_base::Receiver<Command>& commands) {
  if (clock_.now() - last_scan_ >= std::chrono::seconds(1)) rescan();
  for (;;) {
    auto c = commands.try_recv();
    if (c.status == qz_base::RecvStatus::Closed) return false;
    if (c.status != qz_base::RecvStatus::Value) break;
    handle(*c.value);
  }
  while (auto e = x_->poll()) handle(*e);
  return !ended_;
}

// -----------------------------------------------------------------------------------------------
// The listener

Listener Listener::spawn_with(std::unique_ptr<XiSource> source, Reader::EpochFn dispatcher_epoch,
                              qz_base::Clock& clock) {
  Listener l;
  l.shared_ = std::make_shared<SharedState>();
  auto [ctx, crx] = qz_base::unbounded_channel<Command>();
  auto [stx, srx] = qz_base::unbounded_channel<PenSample>();
  auto source_cell = std::make_shared<std::unique_ptr<XiSource>>(std::move(source));
  auto body = [source_cell, shared = l.shared_, crx = std::move(crx), stx = std::move(stx),
               dispatcher_epoch = std::move(dispatcher_epoch), &clock]() mutable {
    try {
      std::unique_ptr<XiSource> x = std::move(*source_cell);
      // Without a given source the connection is made on the reader thread. A missing display
      // therefore appears as a warning and a closed command channel, not as an exception from the
      // spawn.
      if (!x) x = connect_x11();
      Reader reader(std::move(x), shared, std::move(stx), std::move(dispatcher_epoch), clock);
      reader.start();
      while (reader.round(crx)) clock.block_until(clock.now() + std::chrono::milliseconds(5));
    } catch (const qz_base::Error& e) {
      qz_base::log::warn("enhanced pen unavailable on X11: {}", e.chain());
    }
    // The commands close with the reader: registering then says that it stopped.
    crx.close();
  };
  try {
    // Joined when the listener goes (after its commands close, which ends the reader within one
    // round): a reader left running would use the clock and the X connection past their owners.
    l.thread_ = qz_base::Thread("qz-pen-x11", std::move(body));
  } catch (const std::exception& e) {
    throw qz_base::Error("spawn XInput2 pen reader", qz_base::Error(e.what()));
  }
  l.commands_ = std::move(ctx);
  l.samples_ = std::move(srx);
  return l;
}

Listener Listener::spawn(Reader::EpochFn dispatcher_epoch) {
  return spawn_with(nullptr, std::move(dispatcher_epoch));
}

// A moved-from optional would still hold a value, so the other side is emptied explicitly; its
// destructor then has no channel to close.
Listener::Listener(Listener&& other) noexcept
    : commands_(std::exchange(other.commands_, std::nullopt)),
      samples_(std::exchange(other.samples_, std::nullopt)),
      shared_(std::move(other.shared_)),
      thread_(std::move(other.thread_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // Must precede the thread assignment: that joins the old reader, which keeps running as long
    // as its commands are open.
    if (commands_) commands_->close();
    thread_ = std::move(other.thread_);  // joins the reader this listener had
    commands_ = std::exchange(other.commands_, std::nullopt);
    samples_ = std::exchange(other.samples_, std::nullopt);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

// The reader finds its commands closed and ends; the thread member then joins it.
Listener::~Listener() {
  if (commands_) commands_->close();
}

// Xlib ids can be wider than the 32 bits of the protocol, so a larger one is refused and not cut
// down to some other window's id.
std::uint32_t Listener::xid_of(const NativeWindow& w) const {
  switch (w.kind) {
    case NativeWindow::Kind::Xlib:
      if (w.xid > 0xFFFFFFFFu) qz_base::fail("X11 window id out of range");
      return static_cast<std::uint32_t>(w.xid);
    case NativeWindow::Kind::Xcb:
      return static_cast<std::uint32_t>(w.xid);
    default:
      qz_base::fail("Wayland window: enhanced pen needs an X11 session");
  }
}

// Success means that the command is queued; the reader selects the window's events in a later
// round.
void Listener::register_window(const NativeWindow& w) {
  const std::uint32_t xid = xid_of(w);
  if (!commands_ || !commands_->send(Register{xid, w.window_id})) qz_base::fail("XInput2 pen reader stopped");
}

void Listener::unregister_window(const NativeWindow& w) {
  const std::uint32_t xid = xid_of(w);
  if (!commands_ || !commands_->send(Unregister{xid, w.window_id})) qz_base::fail("XInput2 pen reader stopped");
}

void Listener::clear_active() {
  shared_->pen_active.store(false);
  // Raised before the command is queued, so the reader holds back samples at once and not just
  // when it reaches the command. The reader lowers it again, even when the wait below has already
  // timed out.
  shared_->pending_clears.fetch_add(1);
  auto ack = std::make_shared<std::promise<void>>();
  auto acked = ack->get_future();
  if (!commands_ || !commands_->send(ClearActive{std::move(ack)})) {
    // No reader will take this command, so the count is restored here.
    shared_->pending_clears.fetch_sub(1);
    return;
  }
  // A reader that does not answer within 250 ms is not waited for longer.
  acked.wait_for(std::chrono::milliseconds(250));
}

// Takes what is queued now and does not wait; an empty result may also mean that the reader has
// ended. Samples still have to pass accepts().
std::vector<PenSample> Listener::drain() {
  std::vector<PenSample> out;
  if (!samples_) return out;
  for (;;) {
    auto r = samples_->try_recv();
    if (r.status != qz_base::RecvStatus::Value) break;
    out.push_back(std::move(*r.value));
  }
  return out;
}

// The first test is needed because two absent tokens compare equal: a sample made while input was
// inactive would otherwise pass whenever input is inactive now. The reader epoch refuses samples
// that were queued before the last clear.
bool Listener::accepts(const PenSample& s, std::optional<input_dispatch::Token> current) const {
  return s.dispatcher_epoch && s.reader_epoch == epoch() && s.dispatcher_epoch == current;
}

}  // namespace qz_stream::pen_x11
