// qz-host with its synthetic picture and qz-client's window connected to it over loopback, for
// the tests that read the viewer's window back from a private Xvfb.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/parse.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"

namespace qz_test {

// Takes client output lines until a "displayed N frames/s" line with N > 0 (the window has
// presented pictures during that second). False when the client ended first, or when `limit`
// went by without such a line (a viewer that runs on without ever presenting).
inline bool wait_presented(HostProcess& client, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto line = client.line_within("O displayed ", left);
    if (!line) return false;
    if (qz_base::parse_int<std::uint64_t>(line->substr(0, line->find(' '))) > 0) return true;
  }
}

// The synthetic host of `width` x `height` and a viewer started with `viewer_args` (after its
// address and fingerprint), once the viewer presented pictures for a whole second. `why` says
// what went wrong otherwise; a machine without Vulkan presentation is a skip, not a failure.
struct WindowSession {
  enum Outcome { Ready, NoVulkan, Failed } outcome = Failed;
  std::string why;
  std::unique_ptr<HostProcess> host, client;
};
inline WindowSession start_window_session(std::uint32_t width, std::uint32_t height,
                                          const std::vector<std::string>& viewer_args,
                                          std::map<std::string, std::string> viewer_env = {}) {
  WindowSession s;
  s.host = std::make_unique<HostProcess>(std::vector<std::string>{"--width", std::to_string(width), "--height",
                                                                  std::to_string(height), "--port", "0", "--encoder", "sw"});
  const auto listening = s.host->line("O qz-host listening on ");
  const auto fp = s.host->line("O fingerprint: ");
  if (!listening || !fp) {
    s.why = "qz-host did not start\n" + s.host->all();
    return s;
  }
  const auto banner = parse_banner("qz-host listening on " + *listening, *fp);
  // The status row stays hidden unless the test asks for it: the picture starts below the bar.
  std::vector<std::string> args{"--connect", "127.0.0.1:" + std::to_string(banner.port), "--fp", *fp, "--no-overlay"};
  args.insert(args.end(), viewer_args.begin(), viewer_args.end());
  s.client = std::make_unique<HostProcess>(args, std::move(viewer_env), QZ_CLIENT_BIN);
  if (wait_presented(*s.client)) {
    s.outcome = WindowSession::Ready;
    return s;
  }
  const std::string out = s.client->all();
  if (out.find("could not start") != std::string::npos || out.find("window system unavailable") != std::string::npos) {
    s.outcome = WindowSession::NoVulkan;
    s.why = "no Vulkan presentation here (install mesa-vulkan-drivers)\n" + out;
  } else {
    s.why = "the viewer presented nothing (within 60 s, or it ended)\n" + out + s.host->all();
  }
  return s;
}

}  // namespace qz_test
