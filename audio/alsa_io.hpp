// The audio input and output layer over ALSA: devices by name, and streams whose callback runs
// on a thread of the stream's own ("qz-audio-out", "qz-audio-in"). On a desktop with PipeWire
// the ALSA "default" device is PipeWire's (pipewire-alsa).
//
// A stream is built (device opened and configured) and then started; it stops and joins its
// thread when destroyed. A device failure while running calls the error callback once and ends
// the thread; the stream is not restarted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/thread.hpp"

typedef struct _snd_pcm snd_pcm_t;

namespace qz_audio::alsa {

enum class SampleFormat : std::uint8_t { I16, U16, F32 };

struct StreamConfig {
  std::uint32_t channels = 2;
  std::uint32_t rate = 48000;
  SampleFormat format = SampleFormat::F32;
};

struct Device {
  std::string name;  // the ALSA PCM name ("default", "pipewire", "hw:CARD=...,DEV=0")
  bool output = true;
  bool input = true;
};

// The default device when it opens in that direction, else nullopt.
std::optional<Device> default_output();
std::optional<Device> default_input();
// Every PCM the ALSA configuration names, with its directions. Throws qz_base::Error.
std::vector<Device> devices();
// The configuration a capture device offers by default: the rate nearest 48 kHz, two channels
// when it can (else its minimum), and the first of signed 16-bit, 32-bit float, unsigned 16-bit
// it takes. Throws qz_base::Error with ALSA's text.
// The device takes none of the sample formats a stream can carry (16-bit signed or unsigned,
// 32-bit float); found by its type in a chain.
class NoSampleFormat : public qz_base::ErrorType<NoSampleFormat> {
 public:
  NoSampleFormat() : ErrorType("the input device offers no 16-bit or float format") {}
};

StreamConfig default_input_config(const Device& device);

using InputData = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;

// A playing output as its owner holds it: started with play(), stopped by releasing it. The ALSA
// stream is one; a test may hand in its own where a caller takes an output opener.
class Output {
 public:
  virtual ~Output() = default;
  virtual void play() = 0;
};

class Stream final : public Output {
 public:
  using OutputCallback = std::function<void(std::span<float>)>;
  using InputCallback = std::function<void(const InputData&)>;
  using ErrorCallback = std::function<void(const std::string&)>;

  // Opens and configures the device (output streams are 32-bit float). Throws qz_base::Error.
  static std::unique_ptr<Stream> build_output(const Device& device, std::uint32_t channels, std::uint32_t rate,
                                              OutputCallback data, ErrorCallback error);
  static std::unique_ptr<Stream> build_input(const Device& device, const StreamConfig& config, InputCallback data,
                                             ErrorCallback error);
  // Starts the stream thread. Throws qz_base::Error.
  void play() override;

  // What the device holds, for the stage trace: read before each call once `track` is set, the
  // frames ahead of the ones the callback is about to fill (queued: until they are heard, the
  // sound server's share included; ring: still in this stream's buffer), and the underruns so far.
  struct Queue {
    std::atomic<bool> track{false};
    std::atomic<long> queued{0};
    std::atomic<long> ring{0};
    std::atomic<std::uint64_t> underruns{0};
  };
  std::shared_ptr<Queue> queue() const { return queue_; }
  // Frames per call of the callback.
  std::size_t period() const { return period_; }
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

 private:
  Stream() = default;
  void run_output();
  void run_input();

  snd_pcm_t* pcm_ = nullptr;
  StreamConfig config_;
  std::size_t period_ = 0;
  std::size_t buffer_ = 0;
  bool output_ = true;
  OutputCallback out_cb_;
  InputCallback in_cb_;
  ErrorCallback error_cb_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  qz_base::Thread thread_;
};

}  // namespace qz_audio::alsa
