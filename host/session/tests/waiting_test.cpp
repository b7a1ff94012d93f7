#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "host/session/approval.hpp"
#include "stream/private_files.hpp"
#include "host/session/tests/test_peer.hpp"
#include "host/session/waiting.hpp"
#include "tests/fakes/approval_launcher.hpp"

namespace {

namespace ha = qz_stream::host_approval;
namespace fl = qz_test::approval;
using qz_host::linux::WaitingRoom;
using qz_test::TestPeer;
using namespace std::chrono_literals;

using Closed = std::optional<std::pair<std::uint64_t, std::string>>;

// A waiting room over a gate in a private temporary directory, both on one manual clock; the
// launcher's side is the fake of the approval tests.
class WaitingRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qz-waiting-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ha::GateOptions o;
    o.dir = root_ / "approval-actions";
    o.clock = &clock_;
    o.on_pass = [this] {
      {
        std::lock_guard lock(mutex_);
        ++passes_;
      }
      cv_.notify_all();
    };
    gate_ = ha::Gate::start(std::move(o));
    room_ = WaitingRoom::make(rt_.handle(), gate_, &clock_);
  }
  void TearDown() override {
    room_.reset();
    gate_.reset();
    // A waiting task may still hold the gate, which writes its status file until it goes: end
    // the tasks first, and let a status file written meanwhile not fail the removal.
    rt_.shutdown(std::chrono::seconds(5));
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A viewer from `source` asks; its peer, and a flag raised when it is approved.
  struct Asking {
    std::shared_ptr<TestPeer> peer = std::make_shared<TestPeer>();
    std::shared_ptr<std::atomic<bool>> approved = std::make_shared<std::atomic<bool>>(false);
  };
  Asking ask(const std::string& source, int port = 4000) {
    Asking a;
    room_->enter({a.peer, source, fmt::format("{}:{}", source, port), "control", false},
                 [flag = a.approved] { flag->store(true); });
    return a;
  }
  void wait_pending(std::size_t n) {
    qz_base::poll_bounded(
        fmt::format("{} approvals pending", n), [&] { return gate_->pending_count() == n; },
        [&] { return fmt::format("{} pending", gate_->pending_count()); });
  }
  // The status file once the watcher has refreshed it.
  fl::Snapshot refreshed() {
    clock_.advance(500ms);
    std::unique_lock lock(mutex_);
    const int target = passes_ + 2;
    qz_base::wait_bounded(cv_, lock, fmt::format("watcher pass {}", target), [&] { return passes_ >= target; },
                          [&] { return fmt::format("{} passes", passes_); });
    lock.unlock();
    auto s = fl::read_status(gate_->dir(), gate_->pid());
    EXPECT_TRUE(s.has_value());
    return s.value_or(fl::Snapshot{});
  }
  void decide(bool approve) {
    const auto snap = refreshed();
    ASSERT_EQ(snap.pending.size(), 1u);
    fl::write_decision(gate_->dir(), snap,
                       {.approve = approve, .ids = {snap.pending[0].id},
                        .issued_ms = static_cast<std::uint64_t>(clock_.unix_ms())});
  }
  static Closed closed_when_done(const std::shared_ptr<TestPeer>& peer) {
    qz_base::poll_bounded("the peer's close", [&] { return peer->is_closed(); }, [] { return std::string("it open"); });
    return peer->closed_with();
  }

  std::filesystem::path root_;
  qz_base::ManualClock clock_;
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-room-test", .workers = 2});
  std::shared_ptr<ha::Gate> gate_;
  std::shared_ptr<WaitingRoom> room_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int passes_ = 0;
};

// Two wait from one address, the third is closed at once; the gate's eight places hold every
// waiting viewer, whatever its address; one that leaves frees its place at once.
TEST_F(WaitingRoomTest, BoundsPerAddressAndInAll) {
  std::vector<Asking> waiting = {ask("10.0.0.1", 1), ask("10.0.0.1", 2)};
  wait_pending(2);
  auto third = ask("10.0.0.1", 3);
  EXPECT_EQ(third.peer->closed_with(), Closed({2, "too many connections waiting"}));
  EXPECT_EQ(room_->waiting_from("10.0.0.1"), 2u);
  for (int i = 2; i < 8; ++i) waiting.push_back(ask(fmt::format("10.0.1.{}", i)));
  wait_pending(8);
  EXPECT_EQ(room_->waiting(), 8u);
  auto ninth = ask("10.0.2.1");
  EXPECT_EQ(ninth.peer->closed_with(), Closed({3, "local approval queue is full"}));
  EXPECT_EQ(gate_->pending_count(), 8u);

  // A stranger that gives up: its place, and its address's, are free again.
  waiting[0].peer->hang_up();
  qz_base::poll_bounded("1 waiting from 10.0.0.1", [&] { return room_->waiting_from("10.0.0.1") == 1; },
                        [&] { return fmt::format("{} waiting", room_->waiting_from("10.0.0.1")); });
  wait_pending(7);
  auto again = ask("10.0.0.1", 4);
  wait_pending(8);
  EXPECT_FALSE(again.peer->is_closed());
  for (const auto& a : waiting) EXPECT_FALSE(a.approved->load());
}

// After the person refuses an address, it is not asked about again for 30 s: a new viewer from
// there is closed at once with the refusal and no prompt; other addresses are asked as usual.
TEST_F(WaitingRoomTest, ARefusedAddressIsNotAskedAgainFor30s) {
  auto first = ask("10.0.0.1");
  wait_pending(1);
  decide(false);
  EXPECT_EQ(closed_when_done(first.peer), Closed({3, "host denied local approval"}));
  qz_base::poll_bounded("none waiting", [&] { return room_->waiting() == 0; },
                        [&] { return fmt::format("{} waiting", room_->waiting()); });

  struct C {
    const char* when;
    std::chrono::milliseconds advance;  // the clock moves on by this before the case
    bool asked;
  };
  const std::vector<C> cases = {
      {"at once", 0ms, false},
      {"29.9 s after the refusal", 29'900ms, false},
      {"30 s after the refusal", 100ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    clock_.advance(c.advance);
    auto other = ask("10.0.0.2");  // another address is asked meanwhile
    auto back = ask("10.0.0.1");
    if (c.asked) {
      wait_pending(2);
      EXPECT_FALSE(back.peer->is_closed());
    } else {
      EXPECT_EQ(back.peer->closed_with(), Closed({3, "host denied local approval"}));
      wait_pending(1);
    }
    EXPECT_FALSE(other.peer->is_closed());
    other.peer->hang_up();
    back.peer->hang_up();
    wait_pending(0);
    qz_base::poll_bounded("none waiting", [&] { return room_->waiting() == 0; },
                          [&] { return fmt::format("{} waiting", room_->waiting()); });
  }
}

// An approved viewer is handed on; an answer that is no refusal (the 60 s limit) leaves no
// memory behind.
TEST_F(WaitingRoomTest, ApprovalHandsTheViewerOnAndATimeOutIsNoRefusal) {
  auto first = ask("10.0.0.1");
  wait_pending(1);
  decide(true);
  qz_base::poll_bounded("the first viewer's approval", [&] { return first.approved->load(); },
                        [] { return std::string("none"); });
  EXPECT_FALSE(first.peer->is_closed());

  auto slow = ask("10.0.0.3");
  wait_pending(1);
  clock_.wait_for_sleepers(1);  // the request's 60 s limit
  clock_.advance(60s);
  EXPECT_EQ(closed_when_done(slow.peer), Closed({3, "local approval timed out"}));
  auto back = ask("10.0.0.3");
  wait_pending(1);
  EXPECT_FALSE(back.peer->is_closed());
  back.peer->hang_up();
  wait_pending(0);
}

}  // namespace
