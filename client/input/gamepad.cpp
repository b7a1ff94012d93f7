#include "client/input/gamepad.hpp"

#include <linux/input.h>

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace qz_stream::gamepad_in {

namespace in = qz_proto::input;

bool RumbleHandle::try_send(std::uint8_t slot, std::uint8_t strong, std::uint8_t weak,
                            std::uint16_t duration_ms) const {
  if (slot >= 4 || duration_ms > 2000) return false;
  return tx_.try_send(RumbleCommand{slot, strong, weak, duration_ms}).sent();
}

std::optional<std::uint16_t> button_bit(std::uint16_t code) {
  switch (code) {
    case BTN_START: return 0x0010;
    case BTN_SELECT: return 0x0020;
    case BTN_THUMBL: return 0x0040;
    case BTN_THUMBR: return 0x0080;
    case BTN_TL: return 0x0100;
    case BTN_TR: return 0x0200;
    case BTN_MODE: return 0x0400;
    case BTN_SOUTH: return 0x0800;
    case BTN_EAST: return 0x1000;
    case BTN_WEST: return 0x2000;
    case BTN_NORTH: return 0x4000;
    default: return std::nullopt;
  }
}

namespace {

std::int16_t stick(double n, double sign) {
  double v = std::round(n * 32767.0 * sign);  // halves away from zero
  return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

}  // namespace

bool Pad::absolute(std::uint16_t code, std::int32_t value, float dead_zone) {
  auto range = [&]() -> std::pair<double, double> {
    auto it = ranges.find(code);
    if (it == ranges.end()) return {-32768.0, 32767.0};
    return {static_cast<double>(it->second.first), static_cast<double>(it->second.second)};
  };
  auto stick_of = [&](double sign) -> std::int16_t {
    auto [lo, hi] = range();
    if (hi <= lo) return 0;
    const double c = (lo + hi) / 2.0;
    const double v = static_cast<double>(value);
    double n = v < c ? (v - c) / (c - lo) : (v - c) / (hi - c);
    n = std::clamp(n, -1.0, 1.0);
    const double d = dead_zone;
    if (d > 0) {
      if (std::abs(n) < d) return 0;
      n = (n < 0 ? -1.0 : 1.0) * (std::abs(n) - d) / (1.0 - d);
    }
    return stick(n, sign);
  };
  auto trigger_of = [&]() -> std::uint8_t {
    auto [lo, hi] = range();
    if (hi <= lo) return 0;
    double t = std::clamp((static_cast<double>(value) - lo) / (hi - lo), 0.0, 1.0);
    return static_cast<std::uint8_t>(std::clamp(std::round(t * 255.0), 0.0, 255.0));
  };
  auto hat = [&](std::uint16_t negative, std::uint16_t positive) {
    buttons = static_cast<std::uint16_t>(buttons & ~(negative | positive));
    if (value < 0) buttons |= negative;
    if (value > 0) buttons |= positive;
  };
  switch (code) {
    case ABS_X: lx = stick_of(1.0); return true;
    case ABS_Y: ly = stick_of(-1.0); return true;
    case ABS_RX: rx = stick_of(1.0); return true;
    case ABS_RY: ry = stick_of(-1.0); return true;
    case ABS_Z: lt = trigger_of(); return true;
    case ABS_RZ: rt = trigger_of(); return true;
    case ABS_HAT0X: hat(0x0004, 0x0008); return true;
    case ABS_HAT0Y: hat(0x0001, 0x0002); return true;
    default: return false;
  }
}

in::GamepadReport Pad::report(std::uint64_t t_us) const {
  return in::GamepadReport{slot, buttons, lx, ly, rx, ry, lt, rt, t_us};
}

struct Reader::Open {
  std::unique_ptr<evdev::Device> device;
  Pad pad;
  std::optional<std::int16_t> effect;
  bool lost = false;
};

Reader::Reader(std::shared_ptr<InputSink> sink, std::shared_ptr<evdev::Layer> layer,
               qz_base::Receiver<RumbleCommand> rumble, ReaderOptions options, qz_base::Clock& clock)
    : sink_(std::move(sink)),
      layer_(std::move(layer)),
      rumble_(std::move(rumble)),
      options_(options),
      clock_(clock),
      start_(clock.now()) {
  options_.dead_zone = std::clamp(options_.dead_zone, 0.0f, 0.9f);
}

Reader::~Reader() {
  for (auto& [path, open] : pads_) stop_rumble(*open);
}

std::uint64_t Reader::t_us() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - start_).count());
}

void Reader::stop_rumble(Open& open) {
  if (!open.effect) return;
  // Errors of stopping and erasing are of no use to anyone.
  open.device->play(*open.effect, false);
  open.device->erase(*open.effect);
  open.effect.reset();
}

void Reader::announce(const Open& open) {
  sink_->send(in::GamepadConnect{open.pad.slot, t_us()});
  sink_->send(open.pad.report(t_us()));
}

void Reader::scan() {
  for (const std::string& path : layer_->list()) {
    if (pads_.count(path)) continue;
    auto device = layer_->open(path);
    if (!device || !device->has_key(BTN_SOUTH)) continue;
    std::optional<std::uint8_t> slot;
    for (std::uint8_t s = 0; s < 4 && !slot; ++s) {
      bool taken = std::any_of(pads_.begin(), pads_.end(), [&](const auto& p) { return p.second->pad.slot == s; });
      if (!taken) slot = s;
    }
    if (!slot) continue;  // all four are taken: tried again at the next scan
    const std::string name = device->name().value_or("pad");
    try {
      device->set_nonblocking();
    } catch (const qz_base::Error& e) {
      qz_base::log::warn("gamepad: cannot poll {}: {}", path, e.chain());
      continue;
    }
    auto open = std::make_unique<Open>();
    open->pad.slot = *slot;
    const auto axes = device->axes();
    for (const auto& [code, info] : axes) open->pad.ranges[code] = {info.minimum, info.maximum};
    for (const auto& [code, info] : axes) open->pad.absolute(code, info.value, options_.dead_zone);
    for (std::uint16_t key : device->keys_down()) {
      if (auto bit = button_bit(key)) open->pad.buttons |= *bit;
    }
    open->device = std::move(device);
    qz_base::log::info("gamepad: slot {} connected ({})", *slot, name);
    auto now = sink_->active_epoch();
    if (now && now == announced_) announce(*open);
    pads_.emplace(path, std::move(open));
  }
}

void Reader::pass() {
  const auto now = clock_.now();
  if (!last_scan_ || (options_.hotplug && now - *last_scan_ > std::chrono::seconds(2))) {
    last_scan_ = now;
    scan();
  }

  auto current = sink_->active_epoch();
  if (current != announced_) {
    for (auto& [path, open] : pads_) stop_rumble(*open);
    announced_ = current;
    if (active()) {
      for (auto& [path, open] : pads_) announce(*open);
    }
  }

  for (auto& [path, open] : pads_) {
    bool moved = false;
    for (;;) {
      evdev::ReadResult r = open->device->next();
      if (std::holds_alternative<evdev::Again>(r)) break;
      if (std::holds_alternative<evdev::ReadFailure>(r)) {
        open->lost = true;
        break;
      }
      const auto& ev = std::get<evdev::Event>(r);
      Pad& pad = open->pad;
      if (ev.type == EV_KEY) {
        auto bit = button_bit(ev.code);
        if (!bit) continue;
        pad.buttons = ev.value != 0 ? static_cast<std::uint16_t>(pad.buttons | *bit)
                                    : static_cast<std::uint16_t>(pad.buttons & ~*bit);
        if (active()) sink_->send(pad.report(t_us()));
      } else if (ev.type == EV_ABS) {
        if (!pad.absolute(ev.code, ev.value, options_.dead_zone)) continue;
        if (ev.code == ABS_Z || ev.code == ABS_RZ || ev.code == ABS_HAT0X || ev.code == ABS_HAT0Y) {
          if (active()) sink_->send(pad.report(t_us()));
        } else {
          moved = true;
        }
      }
    }
    if (moved && active()) sink_->send(open->pad.report(t_us()));
  }

  for (auto it = pads_.begin(); it != pads_.end();) {
    if (!it->second->lost) {
      ++it;
      continue;
    }
    stop_rumble(*it->second);
    const std::uint8_t slot = it->second->pad.slot;
    qz_base::log::info("gamepad: slot {} disconnected", slot);
    if (active()) sink_->send(in::GamepadDisconnect{slot, t_us()});
    it = pads_.erase(it);
  }

  for (;;) {
    auto next = rumble_.try_recv();
    if (next.status != qz_base::RecvStatus::Value) break;
    if (!active()) continue;
    const RumbleCommand& c = *next.value;
    auto it = std::find_if(pads_.begin(), pads_.end(), [&](const auto& p) { return p.second->pad.slot == c.slot; });
    if (it == pads_.end()) continue;
    Open& open = *it->second;
    stop_rumble(open);
    if (c.duration_ms == 0 || (c.strong == 0 && c.weak == 0)) continue;  // how the host stops rumble
    if (!open.device->has_rumble()) continue;
    auto id = open.device->upload_rumble(static_cast<std::uint16_t>(c.strong * 257),
                                         static_cast<std::uint16_t>(c.weak * 257), c.duration_ms);
    if (!id) continue;
    if (!open.device->play(*id, true)) {
      open.device->erase(*id);
      continue;
    }
    open.effect = id;
  }
}

namespace {

class DispatcherSink final : public InputSink {
 public:
  explicit DispatcherSink(input_dispatch::InputDispatcher d) : d_(std::move(d)) {}
  void send(in::InputMsg msg) override { (void)d_.send_checked(false, 0, msg); }
  std::optional<input_dispatch::Token> active_epoch() override { return d_.active_epoch(); }

 private:
  input_dispatch::InputDispatcher d_;
};

}  // namespace

RumbleHandle spawn_with_dispatcher_rumble(input_dispatch::InputDispatcher dispatcher, bool hotplug, float dead_zone) {
  return spawn_sink(std::make_shared<DispatcherSink>(std::move(dispatcher)), hotplug, dead_zone);
}

RumbleHandle spawn_sink(std::shared_ptr<InputSink> sink, bool hotplug, float dead_zone) {
  auto [tx, rx] = qz_base::bounded_channel<RumbleCommand>(kRumbleQueue);
  try {
    auto body = [sink = std::move(sink), rx = std::move(rx), hotplug, dead_zone]() mutable {
      qz_base::Clock& clock = qz_base::default_clock();
      Reader reader(std::move(sink), evdev::system_layer(), std::move(rx), ReaderOptions{hotplug, dead_zone}, clock);
      for (;;) {
        reader.pass();
        clock.block_until(clock.now() + std::chrono::milliseconds(4));
      }
    };
    qz_base::Thread thread("qz-gamepad", std::move(body));
    thread.detach();
  } catch (const std::exception& e) {
    throw qz_base::Error("spawn gamepad thread", qz_base::Error(e.what()));
  }
  return RumbleHandle(std::move(tx));
}

}  // namespace qz_stream::gamepad_in
