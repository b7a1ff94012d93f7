// The host's virtual stylus: the viewer's tablet pen replayed through a uinput device with
// pressure, tilt and rotation. The device is made at the first pen record; a failure to make or
// write it disables the pen for the session after one message, and the rest of the input goes on.
#pragma once

#include <memory>

#include "host/input/uinput.hpp"
#include "proto/input.hpp"

namespace qz_stream::inject_pen_linux {

// The identity and axes of the stylus.
uinput::DeviceSpec pen_spec();

class Pen {
 public:
  explicit Pen(std::shared_ptr<uinput::Factory> factory) : factory_(std::move(factory)) {}
  ~Pen();
  Pen(const Pen&) = delete;
  Pen& operator=(const Pen&) = delete;

  // Replays a Pen record onto the root window (`root_w` x `root_h`) through the target rectangle
  // the record's normalised position spans. Other records are ignored.
  void report(const qz_proto::input::InputMsg& msg, std::uint32_t root_w, std::uint32_t root_h, double x0, double y0,
              double width, double height);
  // Lifts the pen if it is in range or touching.
  void release();

  bool failed() const { return failed_; }
  bool live() const { return device_ != nullptr; }

 private:
  void disable();

  std::shared_ptr<uinput::Factory> factory_;
  std::unique_ptr<uinput::Device> device_;
  bool failed_ = false;
  bool in_range_ = false, touching_ = false, eraser_ = false;
};

}  // namespace qz_stream::inject_pen_linux
