/*
 * Replays pen records as events of one virtual stylus, created at the first pen record. report
 * maps the position through the target rectangle to root pixels and then to the device's axes, and
 * writes the full pen state. in_range_, touching_ and eraser_ remember the last state written,
 * which tells report when the tool changes and release whether there is anything to lift. A
 * creation or write failure sets failed_, after which report does nothing.
 */
#include "host/input/pen.hpp"

#include <linux/input.h>

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "base/log.hpp"

namespace qz_stream::inject_pen_linux {

namespace {

using uinput::Event;

// A position in root pixels as 0..65535 over the root's first to last pixel.
std::int32_t axis_of(double p, std::uint32_t root) {
  // A root of one pixel would divide by zero, and a non-finite value has no defined integer
  // conversion. With a root of 1920, position 960 gives 960 / 1919 * 65535, rounded to 32785.
  if (root < 2 || !std::isfinite(p)) return 0;
  double v = std::round(p / static_cast<double>(root - 1) * 65535.0);  // halves away from zero
  return static_cast<std::int32_t>(std::clamp(v, 0.0, 65535.0));
}

std::int32_t tilt_of(std::int16_t t) {
  // 32767 gives 64 and 16384 gives 32; -32768 lands just beyond -64 and is rounded back to it.
  return static_cast<std::int32_t>(std::clamp(std::round(t / 32767.0 * 64.0), -64.0, 64.0));
}

// Any angle folded into -180..179.
std::int32_t rotation_of(std::int16_t rotation) {
  // The remainder keeps the sign of the dividend, hence the two cases: 190 gives 370 % 360 = 10
  // and then -170, while -190 gives -10 and then 170. Both 180 and -180 come out as -180.
  std::int32_t r = (static_cast<std::int32_t>(rotation) + 180) % 360;
  return r >= 0 ? r - 180 : r + 180;
}

}  // namespace

uinput::DeviceSpec pen_spec() {
  uinput::DeviceSpec s;
  s.name = "Quenzel Virtual Pen";
  s.bus = BUS_USB;
  s.vendor = 0x1D6B;
  s.product = 0x515A;
  s.version = 1;
  s.properties = {INPUT_PROP_POINTER, INPUT_PROP_DIRECT};
  s.keys = {BTN_TOOL_PEN, BTN_TOUCH, BTN_TOOL_RUBBER, BTN_STYLUS, BTN_STYLUS2};
  s.axes = {{ABS_X, 0, 65535}, {ABS_Y, 0, 65535}, {ABS_PRESSURE, 0, 65535},
            {ABS_TILT_X, -64, 64}, {ABS_TILT_Y, -64, 64}, {ABS_Z, -180, 180}};
  return s;
}

// The body runs before the members are destroyed, so device_ can still carry the lift.
Pen::~Pen() { release(); }

// Clearing the state along with the device leaves release nothing to lift, and failed_ stops
// report from opening another device.
void Pen::disable() {
  device_.reset();
  failed_ = true;
  in_range_ = touching_ = eraser_ = false;
}

void Pen::report(const qz_proto::input::InputMsg& msg, std::uint32_t root_w, std::uint32_t root_h, double x0,
                 double y0, double width, double height) {
  const auto* p = std::get_if<qz_proto::input::Pen>(&msg);
  if (!p || (!device_ && failed_)) return;
  if (!device_) {
    try {
      device_ = factory_->create(pen_spec());
    } catch (const qz_base::Error& e) {
      qz_base::log::warn(
          "pen: cannot open a virtual stylus ({}). Give the host user write access to /dev/uinput, as for "
          "virtual gamepads",
          e.chain());
      failed_ = true;
      return;
    }
    qz_base::log::info("pen: virtual stylus active (uinput)");
  }
  // The record's 65535 maps to the far edge, one pixel past the last: x0 = 1920 with width 1920
  // gives 3840. axis_of clamps that when the root ends there.
  double px = x0 + width * p->x / 65535.0;
  double py = y0 + height * p->y / 65535.0;
  // Tip and eraser count only while in range, so a record that leaves range clears both tools and
  // the touch.
  bool eraser = p->eraser && p->in_range;
  bool touching = p->tip && p->in_range;

  // Needed only when the tool flips without leaving range. The lift has its own SYN_REPORT, so
  // readers see the old tool go before the next batch brings the new one.
  if (p->in_range && in_range_ && eraser != eraser_) {
    // The old tool leaves before the other one comes, as a real stylus turned round does.
    const Event lift[] = {{EV_ABS, ABS_PRESSURE, 0},
                          {EV_KEY, BTN_TOUCH, 0},
                          {EV_KEY, BTN_STYLUS, 0},
                          {EV_KEY, BTN_STYLUS2, 0},
                          {EV_KEY, static_cast<std::uint16_t>(eraser_ ? BTN_TOOL_RUBBER : BTN_TOOL_PEN), 0},
                          {EV_SYN, SYN_REPORT, 0}};
    try {
      device_->emit(lift);
    } catch (const qz_base::Error& e) {
      qz_base::log::warn("pen: uinput tool switch failed: {}", e.chain());
      disable();
      return;
    }
  }
  const Event events[] = {{EV_ABS, ABS_X, axis_of(px, root_w)},
                          {EV_ABS, ABS_Y, axis_of(py, root_h)},
                          {EV_ABS, ABS_PRESSURE, touching ? p->pressure : 0},
                          {EV_ABS, ABS_TILT_X, tilt_of(p->tilt_x)},
                          {EV_ABS, ABS_TILT_Y, tilt_of(p->tilt_y)},
                          {EV_ABS, ABS_Z, rotation_of(p->rotation)},
                          {EV_KEY, BTN_TOOL_PEN, p->in_range && !eraser ? 1 : 0},
                          {EV_KEY, BTN_TOOL_RUBBER, eraser ? 1 : 0},
                          {EV_KEY, BTN_TOUCH, touching ? 1 : 0},
                          {EV_KEY, BTN_STYLUS, p->in_range && p->barrel ? 1 : 0},
                          {EV_KEY, BTN_STYLUS2, p->in_range && p->barrel2 ? 1 : 0},
                          {EV_SYN, SYN_REPORT, 0}};
  try {
    device_->emit(events);
  } catch (const qz_base::Error& e) {
    qz_base::log::warn("pen: uinput emit failed: {}", e.chain());
    disable();
    return;
  }
  // Stored only after a successful write, so these fields match what the device was last told.
  in_range_ = p->in_range;
  touching_ = touching;
  eraser_ = eraser;
}

// May be called repeatedly, since the cleared state makes a second call do nothing. Both tool keys
// are released, whichever was active. Device errors are swallowed because the destructor calls
// this and must not throw.
void Pen::release() {
  if ((in_range_ || touching_) && device_) {
    const Event lift[] = {{EV_ABS, ABS_PRESSURE, 0},  {EV_KEY, BTN_TOUCH, 0},   {EV_KEY, BTN_TOOL_PEN, 0},
                          {EV_KEY, BTN_TOOL_RUBBER, 0}, {EV_KEY, BTN_STYLUS, 0}, {EV_KEY, BTN_STYLUS2, 0},
                          {EV_SYN, SYN_REPORT, 0}};
    try {
      device_->emit(lift);
    } catch (const qz_base::Error&) {
      // Lifting at the end is best effort.
    }
  }
  in_range_ = touching_ = eraser_ = false;
}

}  // namespace qz_stream::inject_pen_linux
