#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/bounded_wait.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "host/session/guards.hpp"
#include "host/session/tests/test_peer.hpp"

namespace {

using namespace std::chrono_literals;
using qz_test::TestPeer;

class IdleKickTest : public ::testing::Test {
 protected:
  qz_base::ManualClock clock_;
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-kick-test", .workers = 1});
};

TEST_F(IdleKickTest, InputEveryFourMinutesKeepsTheViewerAndSilenceClosesIt) {
  auto peer = std::make_shared<TestPeer>();
  auto kick = qz_stream::idlekick::IdleKick::arm(peer, 5, true, rt_.handle(), clock_);
  ASSERT_TRUE(kick.armed());
  clock_.wait_for_sleepers(1);
  for (int i = 0; i < 6; ++i) {
    clock_.advance(4min);
    kick.touch();
    clock_.wait_for_sleepers(1);
    EXPECT_FALSE(peer->is_closed()) << "after " << (i + 1) * 4 << " minutes";
  }
  // The input stops: four minutes later it is still there, five minutes later it is closed.
  clock_.advance(4min);
  clock_.wait_for_sleepers(1);
  EXPECT_FALSE(peer->is_closed());
  clock_.advance(1min);
  qz_base::poll_bounded("the peer's close", [&] { return peer->is_closed(); }, [] { return std::string("it open"); });
  const auto why = peer->closed_with();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->first, 4u);
  EXPECT_EQ(why->second, "5분간 입력이 없어 연결을 끊었습니다");
}

TEST_F(IdleKickTest, ZeroMinutesOrNoInputArmsNothing) {
  auto peer = std::make_shared<TestPeer>();
  EXPECT_FALSE(qz_stream::idlekick::IdleKick::arm(peer, 0, true, rt_.handle(), clock_).armed());
  auto off = qz_stream::idlekick::IdleKick::arm(peer, 5, false, rt_.handle(), clock_);
  EXPECT_FALSE(off.armed());
  off.touch();  // a disarmed kick ignores input
  EXPECT_EQ(clock_.sleepers(), 0u);
}

TEST_F(IdleKickTest, AViewerThatLeavesEndsTheWatch) {
  auto peer = std::make_shared<TestPeer>();
  auto kick = qz_stream::idlekick::IdleKick::arm(peer, 1, true, rt_.handle(), clock_);
  clock_.wait_for_sleepers(1);
  peer->hang_up();
  qz_base::poll_bounded("no sleeper on the clock", [&] { return clock_.sleepers() == 0; },
                        [&] { return fmt::format("{} sleepers", clock_.sleepers()); });
  clock_.advance(10min);
  EXPECT_FALSE(peer->closed_with().has_value()) << "a gone viewer is not kicked";
}

TEST(OwnerDisconnect, LeaveTable) {
  using qz_stream::owner_disconnect::Membership;
  struct C {
    const char* what;
    std::vector<std::pair<std::uint64_t, bool>> members;
    std::uint64_t leaving;
    std::vector<std::uint64_t> closed;
  };
  const std::vector<C> cases = {
      {"one of two owners", {{1, true}, {2, true}, {3, false}}, 1, {}},
      {"the last owner", {{2, true}, {3, false}, {4, false}}, 2, {3, 4}},
      {"a guest", {{1, true}, {3, false}}, 3, {}},
      {"a guest with no owner left", {{3, false}, {4, false}}, 3, {}},
      {"not a member", {{1, true}}, 9, {}},
      {"the only member, an owner", {{1, true}}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Membership m;
    for (auto [g, owner] : c.members) m.join(g, owner);
    EXPECT_EQ(m.leave(c.leaving), c.closed);
  }
  // Owners A and B and a guest C: A leaving closes nothing, then B leaving closes C.
  Membership m;
  m.join(1, true);
  m.join(2, true);
  m.join(3, false);
  EXPECT_TRUE(m.leave(1).empty());
  EXPECT_EQ(m.leave(2), std::vector<std::uint64_t>{3});
}

TEST(OwnerDisconnect, TheLastOwnerLeavingClosesTheGuests) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-owner-test", .workers = 1});
  EXPECT_EQ(qz_stream::owner_disconnect::OwnerDisconnect::make(false), nullptr);
  auto state = qz_stream::owner_disconnect::OwnerDisconnect::make(true);
  auto a = std::make_shared<TestPeer>(), b = std::make_shared<TestPeer>(), c = std::make_shared<TestPeer>();
  qz_stream::owner_disconnect::OwnerDisconnect::admit(state, a, true, rt.handle());
  qz_stream::owner_disconnect::OwnerDisconnect::admit(state, b, true, rt.handle());
  qz_stream::owner_disconnect::OwnerDisconnect::admit(state, c, false, rt.handle());
  a->hang_up();
  b->hang_up();
  qz_base::poll_bounded("the connection's close", [&] { return c->is_closed(); }, [] { return std::string("it open"); });
  ASSERT_TRUE(c->closed_with().has_value());
  EXPECT_EQ(*c->closed_with(), std::make_pair(std::uint64_t{0}, std::string("last Team owner disconnected")));
  EXPECT_FALSE(a->closed_with().has_value());
  EXPECT_FALSE(b->closed_with().has_value());
}

// Locking runs a command and reports its failure by exit status. The tests give it small fake
// programs, never the real lock: where logind runs, that would lock the desktop of whoever runs
// the tests.
class LockDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qz-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A program that writes its arguments to `<name>.args` and then runs `then`.
  std::string fake(const std::string& name, const std::string& then) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > \"$0.args\"\n" << then << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  std::string args_of(const std::string& program) {
    std::ifstream in(program + ".args");
    std::string line;
    std::getline(in, line);
    return line;
  }
  std::filesystem::path dir_;
};

TEST_F(LockDesktop, FailureCarriesTheExitStatus) {
  struct C {
    const char* what;
    std::string then;
    std::optional<std::string> error;  // none: locked
  };
  const std::vector<C> cases = {
      {"locked", "exit 0", std::nullopt},
      {"refused", "exit 1", "the desktop session could not be locked (exit status 1)"},
      {"no session", "exit 7", "the desktop session could not be locked (exit status 7)"},
      {"killed", "kill -9 $$", "the desktop session could not be locked (signal 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto program = fake(std::string("lock-") + c.what, c.then);
    std::optional<std::string> error;
    try {
      qz_stream::lock_desktop::lock_with({program, "lock-session"});
    } catch (const qz_base::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(args_of(program), "lock-session") << "the program ran with its arguments";
  }
  EXPECT_THROW(qz_stream::lock_desktop::lock_with({(dir_ / "missing").string()}), qz_base::IoError);
  // A lock that hangs is cut by timeout(1), which exits with 124.
  const auto hangs = fake("hangs", "exec sleep 30");
  try {
    qz_stream::lock_desktop::lock_with({"/usr/bin/timeout", "0.05", hangs});
    ADD_FAILURE() << "a hanging lock succeeded";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "the desktop session could not be locked (exit status 124)");
  }
}

TEST(StayAwake, AMissingInhibitorStillKeepsServing) {
  std::vector<std::pair<bool, std::string>> lines;
  std::unique_ptr<qz_stream::stayawake::StayAwake> held;
  {
    qz_base::log::ScopedSink sink([&](bool error, const std::string& line) { lines.emplace_back(error, line); });
    held = qz_stream::stayawake::StayAwake::hold_with("/nonexistent/systemd-inhibit", "Quenzel is hosting this screen");
  }
  // The host is told why nothing stops a suspend, on standard error, and gets a holder to serve on.
  const std::vector<std::pair<bool, std::string>> expected = {
      {true, "stay-awake: could not take a logind inhibitor, so nothing is stopping a suspend; the screen is still "
             "kept from blanking"}};
  EXPECT_EQ(lines, expected);
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(held->inhibiting());
}

// The host's stay-awake lines: only asked for and sharing the real screen, and said either way.
using HostStayAwake = LockDesktop;

TEST_F(HostStayAwake, HeldOnlyWhileSharingTheScreenAndSaidEitherWay) {
  const std::string inhibitor = fake("inhibit", "exec cat");
  const std::string missing = (dir_ / "missing").string();
  const std::string no_inhibitor =
      "stay-awake: could not take a logind inhibitor, so nothing is stopping a suspend; the screen is still kept from "
      "blanking";
  struct Case {
    const char* what;
    bool stay_awake;
    bool capture;
    std::string program;
    bool held;
    std::vector<std::pair<bool, std::string>> lines;  // (standard error, text)
  };
  const Case cases[] = {
      {"not asked", false, true, inhibitor, false, {}},
      {"the synthetic picture", true, false, inhibitor, false, {}},
      {"held", true, true, inhibitor, true, {{false, "stay-awake: holding this machine awake while hosting"}}},
      {"no inhibitor", true, true, missing, true, {{true, no_inhibitor}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<bool, std::string>> lines;
    std::unique_ptr<qz_stream::stayawake::StayAwake> held;
    {
      qz_base::log::ScopedSink sink([&](bool error, const std::string& line) { lines.emplace_back(error, line); });
      held = qz_stream::stayawake::hold_while_hosting(c.stay_awake, c.capture, c.program);
    }
    EXPECT_EQ(held != nullptr, c.held);
    if (std::string(c.what) == "no inhibitor") {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], c.lines[0]);
      EXPECT_TRUE(lines[1].first);
      EXPECT_TRUE(lines[1].second.starts_with("stay-awake: could not hold this machine awake (")) << lines[1].second;
      EXPECT_TRUE(lines[1].second.ends_with("); hosting anyway")) << lines[1].second;
      EXPECT_FALSE(held->inhibiting());
    } else {
      EXPECT_EQ(lines, c.lines);
    }
    if (std::string(c.what) == "held") {
      EXPECT_TRUE(held->inhibiting());
      // The inhibitor writes its arguments once it runs, some time after it was started.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      std::string args;
      while ((args = args_of(inhibitor)).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(args, "--what=sleep:idle --who=Quenzel --why=Quenzel is hosting this screen --mode=block cat")
          << "waited 20 s for the inhibitor to record its arguments";
    }
  }
}

}  // namespace
