// The programs of a Team session on loopback: a real qz-host --require-managed-host on an
// enrolled profile, the fake Team controller as its directory and controller, and the viewer's
// registration; the viewer program itself is started by each test.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fakes/team_controller.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/managed/enrollment.hpp"

namespace qz_test::team {

inline const std::string kHostToken(64, 'd');
inline const std::string kViewerToken = std::string(32, 'c') + std::string(32, 'E');

class ManagedViewerProgram : public ::testing::Test {
 protected:
  ManagedViewerProgram() : host_profile_(fake_.http_address(), kHostToken), viewer_profile_(fake_.http_address()) {
    fake_.set_host_token(kHostToken);
    fake_.set_viewer_token(kViewerToken);
    host_profile_.enroll_host();
  }

  // The host of a `width` x `height` synthetic picture, listed in the directory as ws-1/host-1.
  void start_host(std::vector<std::string> extra = {}, std::uint32_t width = 320, std::uint32_t height = 240) {
    std::vector<std::string> args{"--require-managed-host", "--width", std::to_string(width), "--height",
                                  std::to_string(height), "--port", std::to_string(host_port_choice_), "--encoder", "sw"};
    args.insert(args.end(), extra.begin(), extra.end());
    host_.emplace(args, std::map<std::string, std::string>{{"QUENZEL_PROFILE_DIR", host_profile_.root().string()}});
    auto banner = qz_test::read_banner(*host_);
    ASSERT_TRUE(banner) << host_->all();
    host_port_ = banner->port;
    fake_.set_target("ws-1", "host-1", host_profile_.identity().fingerprint_hex(),
                     {fmt::format("127.0.0.1:{}", banner->port)});
  }

  // A directory viewer's registration (version 2) on the viewer's profile.
  void register_viewer() {
    Enrollment::write_private(
        viewer_profile_.config() / "managed-viewer.json",
        fmt::format(R"({{"version":2,"authority":"{}","viewer_token":"{}"}})", fake_.http_address(), kViewerToken));
  }

  // The viewer program choosing ws-1/host-1, started with `extra` after the Team target.
  std::unique_ptr<HostProcess> start_viewer(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--team-workspace", "ws-1", "--team-host", "host-1", "--no-audio"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<HostProcess>(
        args, std::map<std::string, std::string>{{"QUENZEL_PROFILE_DIR", viewer_profile_.root().string()}},
        QZ_CLIENT_BIN);
  }

  // The viewer program to its end: exit status and everything it printed.
  std::pair<int, std::string> run_viewer(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--seconds", "3"});
    auto viewer = start_viewer(extra);
    const int status = viewer->wait();
    return {status, viewer->all()};
  }

  // A viewer whose first attempt meets a passing trouble (`path` answered with `reply`) is served
  // on its second, with a fresh grant: the number of consumes the host made.
  std::size_t served_on_a_second_grant(const std::string& path, ControllerReply reply, const char* seconds) {
    start_host();
    register_viewer();
    fake_.script_http(path, {reply});
    const auto [status, output] = run_viewer({"--seconds", seconds});
    EXPECT_EQ(status, 0) << output << host_->all();
    EXPECT_NE(output.find("initial Team controller transport unavailable; retrying with a fresh grant"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("remote display: 320x240 pixels"), std::string::npos) << output;
    EXPECT_EQ(fake_.requests("/v2/session-grants").size(), 2u);
    return fake_.requests("/v2/host/session-grants/consume").size();
  }

  FakeTeamController fake_;
  Enrollment host_profile_;
  Enrollment viewer_profile_;
  std::optional<HostProcess> host_;
  std::uint16_t host_port_ = 0;
  std::uint16_t host_port_choice_ = 0;  // the port the next host is started on; 0: any free one
};

}  // namespace qz_test::team
