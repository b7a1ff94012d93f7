// Hearing both ends of the desktop-audio path in one PipeWire world: the host's sound goes to the
// default sink (whose monitor the host captures), the viewer plays into a second null sink, and
// one recorder takes the first sink's monitor as its left channel and the second's as its right,
// so that what the host played and what the viewer played share one clock.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

#include "tests/harness/pipewire_env.hpp"

namespace qz_test {

inline constexpr const char* kViewerSink = "qz-view-sink";

class AudioProbe {
 public:
  // Adds the viewer's sink to the world.
  explicit AudioProbe(PipeWireEnv& env) : env_(env) {
    const int made = env_.run({"pw-cli", "create-node", "adapter",
                               std::string("{ factory.name = support.null-audio-sink node.name = ") + kViewerSink +
                                   " media.class = Audio/Sink object.linger = true audio.position = [ FL FR ]"
                                   " audio.rate = 48000 }"});
    if (made != 0) throw std::runtime_error("pw-cli could not create the viewer's sink");
  }

  // What a viewer process needs to reach this world and play into its own sink.
  std::map<std::string, std::string> viewer_env() const {
    auto e = client_env();
    e["PIPEWIRE_NODE"] = kViewerSink;
    return e;
  }
  // What a host process needs to reach this world (its sound is the default sink's).
  std::map<std::string, std::string> client_env() const {
    std::map<std::string, std::string> e;
    for (const char* k : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
      e[k] = env_.env().at(k);
    }
    return e;
  }

  // Starts the recorder and links its two channels; false when the links could not be made.
  bool start_recording(const std::filesystem::path& out) {
    recorder_ = env_.spawn({"pw-record", "--target", "0", "-P", "node.name=qz-probe", "--rate", "48000", "--channels",
                            "2", "--format", "s16", out.string()});
    // The recorder's ports appear once it runs; PipeWire offers no event to wait on from here, so
    // the links are asked for again shortly, a bounded number of times.
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (link("qz-test-sink:monitor_FL", "qz-probe:input_FL") && link(std::string(kViewerSink) + ":monitor_FR",
                                                                        "qz-probe:input_FR")) {
        return true;
      }
      ::poll(nullptr, 0, 25);
    }
    return false;
  }
  void stop_recording() {
    if (recorder_) recorder_->stop();
  }

 private:
  bool link(const std::string& from, const std::string& to) {
    if (linked_.count(to)) return true;
    if (env_.run({"pw-link", from, to}) != 0) return false;
    linked_[to] = from;
    return true;
  }

  PipeWireEnv& env_;
  std::optional<Child> recorder_;
  std::map<std::string, std::string> linked_;
};

// The channel `ch` (0 left, 1 right) of interleaved stereo.
inline std::vector<double> channel(const std::vector<std::int16_t>& stereo, int ch) {
  std::vector<double> out(stereo.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i + static_cast<std::size_t>(ch)];
  return out;
}

// Power of `s` at `hz` over `frames` samples from `from` (a single-bin DFT).
inline double power_at(const std::vector<double>& s, std::size_t from, std::size_t frames, double hz) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double a = 2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0;
    re += s[from + i] * std::cos(a);
    im += s[from + i] * std::sin(a);
  }
  return (re * re + im * im) / (static_cast<double>(frames) * frames);
}

// The loudest frequency between lo and hi Hz and its power: the middle one of those of the
// tenths of a second that hold the sound (at least half the energy of the loudest), and that of
// those that hold it whole. A machine under load puts gaps into the sound (a
// player that missed its turn: silence, after which the tone goes on where it stopped; a jitter
// buffer that let old packets go: a jump), and a window that holds a gap peaks beside the tone,
// lower for a silence and higher for a jump. Such a window is told by its peak: a tone that runs
// through the window whole puts (nearly) all the window's energy there, one broken by a gap
// puts much of it elsewhere. On a machine loaded enough, most windows hold a gap, so the middle
// of all of them is no longer the tone's. The recorder, too, loses samples then, and moves the
// pitch of every channel it records alike.
struct Pitch {
  double hz = 0;
  double power = 0;
  // Of the window: the share of its energy at the peak (1 for a tone through the whole window).
  double whole = 0;
};

inline Pitch pitch_of_window(const std::vector<double>& s, std::size_t from, std::size_t frames, double lo, double hi) {
  Pitch p;
  for (double hz = lo; hz <= hi; hz += 2) {  // coarse, then 0.5 Hz steps around the peak
    const double pw = power_at(s, from, frames, hz);
    if (pw > p.power) p = Pitch{hz, pw};
  }
  const double coarse = p.hz;
  for (double hz = std::max(lo, coarse - 2); hz <= std::min(hi, coarse + 2); hz += 0.5) {
    const double pw = power_at(s, from, frames, hz);
    if (pw > p.power) p = Pitch{hz, pw};
  }
  // A sine of amplitude A has A^2/2 of energy a sample and a peak power of A^2/4.
  double energy = 0;
  for (std::size_t i = from; i < from + frames; ++i) energy += s[i] * s[i];
  p.whole = energy > 0 ? 2 * p.power * static_cast<double>(frames) / energy : 0;
  return p;
}

struct TonePitch {
  double hz = 0;     // the middle pitch of every window of sound
  double power = 0;  // and its power
  std::optional<double> whole_hz;  // the middle pitch of the windows that hold the tone whole, when 5 do
  std::size_t whole = 0;     // the tenths of a second of some sound that held the tone whole
  std::size_t sounding = 0;  // the tenths of a second of sound (half the loudest one's energy)
};

// None for less than half a second.
inline std::optional<TonePitch> dominant_pitch(const std::vector<double>& s, double lo, double hi) {
  constexpr std::size_t kWindow = 4800;
  constexpr double kWhole = 0.8;
  if (s.size() < 5 * kWindow) return std::nullopt;
  std::vector<std::pair<double, std::size_t>> windows;  // energy, start
  double loudest = 0;
  for (std::size_t at = 0; at + kWindow <= s.size(); at += kWindow) {
    double e = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) e += s[i] * s[i];
    windows.emplace_back(e, at);
    loudest = std::max(loudest, e);
  }
  // A quieter tenth that holds the tone whole tells its pitch as well (a player that made up for
  // late packets fades in and out): every tenth with a tenth of the loudest one's energy counts.
  std::vector<Pitch> all, whole;
  for (const auto& [energy, at] : windows) {
    if (energy < loudest / 10) continue;
    const Pitch p = pitch_of_window(s, at, kWindow, lo, hi);
    if (energy >= loudest / 2) all.push_back(p);
    if (p.whole >= kWhole) whole.push_back(p);
  }
  const auto by_pitch = [](const Pitch& a, const Pitch& b) { return a.hz < b.hz; };
  std::sort(all.begin(), all.end(), by_pitch);
  std::sort(whole.begin(), whole.end(), by_pitch);
  TonePitch out{all[all.size() / 2].hz, all[all.size() / 2].power, std::nullopt, whole.size(), all.size()};
  if (whole.size() >= 5) out.whole_hz = whole[whole.size() / 2].hz;
  return out;
}

// A stereo tone of `seconds` at `hz`.
inline std::vector<std::int16_t> stereo_tone(double hz, double seconds, double amplitude) {
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  std::vector<std::int16_t> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
    out[2 * i] = out[2 * i + 1] = v;
  }
  return out;
}

}  // namespace qz_test
