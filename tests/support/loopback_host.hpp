// A small host on loopback for the viewer's tests: it accepts one viewer over QUIC, reads its
// control stream (tag 0x01, the first batch, then every batch), writes the geometry and identity
// records (or, in epoch mode, capture epoch records), and sends an OpenH264 picture as parity
// protected shard datagrams at a steady frame rate. A bandwidth estimate is fed from the
// viewer's frame timing reports and lost-frame reports, so a test sees whether it backs off and
// recovers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/control.hpp"

namespace qz_test {

struct LoopbackHostOptions {
  std::uint32_t width = 320;
  std::uint32_t height = 240;
  std::uint32_t fps = 30;
  // Frames to send before closing; 0: until the viewer closes.
  std::uint64_t frames = 0;
  // The close after the last frame.
  std::uint64_t close_code = 0;
  std::string close_reason = "host done";
  std::uint32_t parity_pct = 20;
  // Announce capture epoch 1 and wrap every frame in it instead of sending a geometry record.
  bool epoch_mode = false;
  // False: the records, then no picture at all until the viewer closes.
  bool pictures = true;
  // The first picture goes before the records, which follow it this much later: a host whose
  // datagrams overtake its control stream. None: the records first.
  std::optional<std::chrono::milliseconds> records_late;
  // A still desktop: after the first picture, another only when the viewer asks for a key frame.
  bool still = false;
  // The folder its file-transfer streams (tag 10) are served from, by the host's own server;
  // none: every such stream is answered "file transfer access denied".
  std::optional<std::string> file_root;
  // The answer (version byte and frame) to each session-tools request (streams of tag 0x0B),
  // given the request's JSON; empty: such streams are dropped.
  std::function<std::vector<std::uint8_t>(const std::string& request_json)> tools;
  // Link-statistics records written on the control stream, each after the frame it names.
  std::vector<std::pair<std::uint64_t, qz_proto::control::HostLinkStats>> link_stats;
  // The host's displays in union pixels (x, y, width, height). With two or more the first
  // geometry shows display 1, and a display choice of 0 is answered with the union geometry (its
  // size is the picture's); empty: one display of the picture's size.
  std::vector<std::array<std::uint16_t, 4>> displays;
};

struct LoopbackHostReport {
  std::uint64_t frames_sent = 0;
  std::uint64_t batches = 0;
  std::uint64_t timing_reports = 0;
  std::uint64_t frame_acks = 0;
  std::uint64_t frame_reports = 0;
  std::uint64_t lost_reports = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint64_t epoch_acks = 0;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> formats;
  std::string viewer_name;
  std::uint32_t capabilities = 0;
  // Bandwidth estimate: at the start, lowest seen, at the end (bits per second), and back-offs.
  double start_bps = 0;
  double lowest_bps = 0;
  double final_bps = 0;
  std::uint64_t backoffs = 0;
  // The estimate rose above its value right after the first back-off.
  bool recovered_after_backoff = false;
  std::string close_seen;  // how the connection ended, as seen by the host
  // The display choices and the viewports (width, height) the viewer asked for, in order.
  std::vector<std::uint8_t> display_choices;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> viewports;
  // The keys of the viewer's input stream (usage, pressed), in order.
  std::vector<std::pair<std::uint16_t, bool>> keys;
};

class LoopbackHost;
// Blocks until the host has seen what `done` looks for in its report (false after `timeout`).
bool wait_report(LoopbackHost& host, const std::function<bool(const LoopbackHostReport&)>& done,
                 std::chrono::milliseconds timeout);

class LoopbackHost {
 public:
  explicit LoopbackHost(LoopbackHostOptions options);
  ~LoopbackHost();
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  std::uint16_t port() const;
  std::string fingerprint_hex() const;
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  // The guard of the file-transfer streams (on at the start): off, every later step of a
  // transfer fails with "file sharing grant revoked".
  void set_file_sharing(bool on);
  // Blocks until the served session has ended (or the host failed); the report.
  LoopbackHostReport wait();
  // The report so far, while the session runs.
  LoopbackHostReport snapshot();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz_test
