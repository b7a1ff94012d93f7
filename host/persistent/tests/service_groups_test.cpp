// The service group registry with capture factories of the test's making: a backend that answers
// every group command the way the broker's task does (joins, leaves and the stop barrier), one
// that never acknowledges a stop, and factories that fail, hang or build the wrong kind of
// capture. A manual clock runs the time limits.
#include "host/persistent/service_groups.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "host/persistent/tests/answering_backend.hpp"
#include "host/persistent/tests/group_connection.hpp"
#include "host/persistent/tests/lease_fixtures.hpp"

#include "base/bounded_wait.hpp"

namespace {

namespace psg = qz_stream::persistent_service_groups;
namespace pg = qz_stream::persistent_group;
namespace pc = qz_stream::persistent_capture;
namespace wm = qz_stream::windows_media_ipc;
namespace hc = wm::host_command;
namespace se = wm::session_event;
namespace leases = qz_test::leases;
using namespace std::chrono_literals;
using qz_test::group::FakeConnection;
using qz_test::group::answering_backend;

struct Registry {
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-registry", .workers = 2});
  qz_base::ManualClock clock;
  // Every registry of the process draws its own generations: a pair is never used twice.
  static std::uint64_t next_base() {
    static std::atomic<std::uint64_t> base{500};
    return base.fetch_add(1000);
  }
  const std::uint64_t first_random = next_base();
  std::uint64_t next_random = first_random;
  psg::PersistentServiceGroups groups =
      psg::PersistentServiceGroups::create(rt.handle(), &clock, [this] { return next_random++; });
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> generations;  // every group the factory made
  // The revoked watches of the backends made, so a test can end one.
  std::vector<qz_base::WatchSender<bool>> backends;
  // How many stop_group commands the backends have seen.
  std::shared_ptr<qz_base::WatchSender<int>> stops =
      std::make_shared<qz_base::WatchSender<int>>(qz_base::watch_channel(0).first);
  void wait_for_stops(int n) {
    auto seen = stops->subscribe();
    while (seen.get() < n) (void)seen.changed_blocking();
  }

  ~Registry() { rt.shutdown(std::chrono::seconds(5)); }

  psg::CaptureFactory answering(bool acknowledges_stop = true) {
    return [this, acknowledges_stop](psg::OwnerLeaseSetView owners) -> boost::asio::awaitable<pc::PersistentCapture> {
      auto [ctx, crx] = qz_base::bounded_channel<wm::HostCommand>(wm::kNativeCommandQueue);
      auto [etx, erx] = qz_base::bounded_channel<wm::SessionEvent>(wm::kGroupEventQueue);
      auto [mtx, mrx] = qz_base::bounded_channel<wm::SharedMedia>(2);
      auto [rtx, rrx] = qz_base::watch_channel<bool>(false);
      {
        std::lock_guard lock(mutex);
        generations.push_back(owners.generations());
        backends.push_back(std::move(rtx));
      }
      auto task = rt.spawn("backend", answering_backend(std::move(crx), std::move(etx), std::move(mtx), acknowledges_stop, stops));
      co_return pc::PersistentCapture::from_group_parts(std::move(ctx), std::move(erx), std::move(mrx),
                                                        std::move(rrx), std::move(task));
    };
  }

  struct Viewer {
    std::shared_ptr<leases::Lease> lease;
    std::shared_ptr<FakeConnection> connection;
    pg::GroupRegistration registration;
  };
  Viewer viewer(int n) {
    auto lease = leases::lease(n);
    auto connection = std::make_shared<FakeConnection>();
    connection->binding = leases::binding_bytes(*lease);
    return {lease, connection, {lease->session, leases::owner(lease), connection, connection->binding}};
  }
  // The handle, or the refusal's text.
  std::variant<pc::PersistentCapture, std::string> attach(int n, psg::CaptureFactory factory) {
    auto v = viewer(n);
    return join(std::move(v.registration), std::move(factory));
  }
  std::variant<pc::PersistentCapture, std::string> join(pg::GroupRegistration registration,
                                                        psg::CaptureFactory factory) {
    try {
      return rt.block_on(groups.attach(std::move(registration), std::move(factory)));
    } catch (const qz_base::Error& e) {
      return std::string(e.what());
    }
  }
  std::string shutdown() {
    try {
      rt.block_on(groups.shutdown());
      return "";
    } catch (const qz_base::Error& e) {
      return e.what();
    }
  }
  psg::TerminalFailure failure() { return rt.block_on(groups.terminal_failure()); }
};

std::string refusal(const std::variant<pc::PersistentCapture, std::string>& got) {
  return std::holds_alternative<std::string>(got) ? std::get<std::string>(got) : "";
}

TEST(ServiceGroups, AGroupThatEndedGivesWayToTheNextGeneration) {
  Registry r;
  auto first = r.attach(1, r.answering());
  ASSERT_EQ(refusal(first), "");
  auto second = r.attach(2, r.answering());
  ASSERT_EQ(refusal(second), "");
  ASSERT_EQ(r.generations.size(), 1u) << "the second viewer joins the running group";
  // Both leave: the owner lease set closes, and the next viewer gets a new group.
  std::get<pc::PersistentCapture>(first).close();
  std::get<pc::PersistentCapture>(second).close();
  // The last leave stopped the group; its end reaches the viewer that was still in it.
  auto stopped = std::get<pc::PersistentCapture>(second).events.recv_blocking();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->index(), 5u);
  auto third = r.attach(3, r.answering());
  ASSERT_EQ(refusal(third), "");
  ASSERT_EQ(r.generations.size(), 2u);
  EXPECT_EQ(r.generations[1].first, r.generations[0].first);
  EXPECT_EQ(r.generations[1].second, r.generations[0].second + 1);
  EXPECT_EQ(r.shutdown(), "");
  EXPECT_EQ(refusal(r.attach(4, r.answering())), "persistent service stopping");
}

TEST(ServiceGroups, LifecycleFailuresPoisonTheRegistryWithTheirCategory) {
  struct Case {
    const char* name;
    std::function<std::string(Registry&)> run;
    std::string error;
    psg::TerminalFailure category;
  };
  const std::vector<Case> cases = {
      {"previous stop never acknowledged",
       [](Registry& r) {
         auto only = r.attach(1, r.answering(false));
         std::get<pc::PersistentCapture>(only).close();  // the last viewer leaves: the group stops
         r.wait_for_stops(1);
         auto next = std::async(std::launch::async, [&] { return refusal(r.attach(2, r.answering())); });
         return qz_base::or_end_program([&] {
           for (int s = 0; s < 15; ++s) {
             r.clock.wait_for_sleepers(2);
             r.clock.advance(1s);
           }
           return qz_base::get_bounded(next, "the second attach's refusal");
         });
       },
       "previous capture did not complete its stop barrier: capture group stop barrier timed out",
       psg::TerminalFailure::PreviousStop},
      {"owner lease set refused",
       [](Registry& r) {
         // The pair the registry's first group will use exists already.
         auto taken = psg::OwnerLeaseSetView::new_empty(r.first_random, r.first_random + 1);
         return refusal(r.attach(1, r.answering()));
       },
       "owner group generation reused", psg::TerminalFailure::OwnerSet},
      {"factory fails",
       [](Registry& r) {
         return refusal(r.attach(1, [](psg::OwnerLeaseSetView) -> boost::asio::awaitable<pc::PersistentCapture> {
           qz_base::fail("persistent capture already active");
         }));
       },
       "persistent native capture creation failed: persistent capture already active",
       psg::TerminalFailure::NativeCapture},
      {"factory hangs",
       [](Registry& r) {
         auto next = std::async(std::launch::async, [&] {
           return refusal(r.attach(1, [&r](psg::OwnerLeaseSetView) -> boost::asio::awaitable<pc::PersistentCapture> {
             co_await qz_base::sleep_for(r.clock, 1h);
             qz_base::fail("never");
           }));
         });
         return qz_base::or_end_program([&] {
           r.clock.wait_for_sleepers(2);
           r.clock.advance(9s);
           r.clock.wait_for_sleepers(2);
           r.clock.advance(1s);
           return qz_base::get_bounded(next, "the hanging factory's refusal");
         });
       },
       "persistent native capture creation timed out", psg::TerminalFailure::NativeCaptureTimeout},
      {"not a group capture",
       [](Registry& r) {
         return refusal(r.attach(1, [&r](psg::OwnerLeaseSetView) -> boost::asio::awaitable<pc::PersistentCapture> {
           auto [ctx, crx] = qz_base::bounded_channel<wm::HostCommand>(2);
           auto [etx, erx] = qz_base::bounded_channel<wm::SessionEvent>(2);
           auto [mtx, mrx] = qz_base::bounded_channel<wm::SharedMedia>(2);
           auto [rtx, rrx] = qz_base::watch_channel<bool>(false);
           auto task = r.rt.spawn("native", []() -> boost::asio::awaitable<void> { co_return; }());
           co_return pc::PersistentCapture::from_parts(std::move(ctx), std::move(erx), std::move(mrx), std::move(rrx),
                                                       std::move(task));
         }));
       },
       "persistent group actor creation failed: group backend must expose its completion outcome",
       psg::TerminalFailure::Actor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    EXPECT_EQ(c.run(r), c.error);
    EXPECT_EQ(r.failure(), c.category);
    EXPECT_EQ(refusal(r.attach(7, r.answering())), "persistent capture lifecycle failed");
    // Shutdown reports the poisoning, and keeps reporting it.
    EXPECT_EQ(r.shutdown(), "persistent capture lifecycle previously failed");
    EXPECT_EQ(r.shutdown(), "persistent capture lifecycle previously failed");
  }
}

TEST(ServiceGroups, AdmissionRefusalsLeaveTheRegistryHealthy) {
  Registry r;
  // A registration whose binding is not its connection's fails before any group is made.
  auto v = r.viewer(1);
  v.registration.binding[3] ^= 0x10;
  v.connection->binding = v.registration.binding;
  v.connection->binding[3] ^= 0x10;
  EXPECT_EQ(refusal(r.join(std::move(v.registration), r.answering())),
            "authenticated participant control binding required");
  auto w = r.viewer(2);
  w.connection->binding[0] ^= 1;
  EXPECT_EQ(refusal(r.join(std::move(w.registration), r.answering())), "registration connection binding mismatch");
  EXPECT_TRUE(r.generations.empty());

  // Eight attachments wait behind a factory that has not finished: a ninth is refused at once.
  auto release = std::make_shared<qz_base::WatchSender<bool>>(qz_base::watch_channel(false).first);
  auto waiting_factory = [&r, release](psg::OwnerLeaseSetView owners) -> boost::asio::awaitable<pc::PersistentCapture> {
    auto gate = release->subscribe();
    (void)co_await gate.wait_for([](bool open) { return open; });
    auto make = r.answering();
    co_return co_await make(std::move(owners));
  };
  // Ten at once: eight get a permit and wait, two are refused without waiting.
  std::mutex results_mutex;
  std::condition_variable results_changed;
  std::vector<std::string> results;
  std::vector<std::future<void>> pending;
  for (int n = 10; n < 20; ++n) {
    pending.push_back(std::async(std::launch::async, [&, n] {
      auto got = refusal(r.attach(n, waiting_factory));
      std::lock_guard lock(results_mutex);
      results.push_back(got);
      results_changed.notify_all();
    }));
  }
  {
    std::unique_lock lock(results_mutex);
    qz_base::wait_bounded(results_changed, lock, "2 attaches refused", [&] { return results.size() == 2; },
                          [&] { return fmt::format("{} answered", results.size()); });
    EXPECT_EQ(results, (std::vector<std::string>(2, "persistent admission tasks full")));
  }
  r.groups.begin_shutdown();
  (void)release->send(true);
  qz_base::or_end_program([&] {
    for (auto& p : pending) qz_base::get_bounded(p, "an attach's refusal");
  });
  // The first finished making its group, then saw the stop; the others never got in.
  EXPECT_EQ(std::count(results.begin(), results.end(), "persistent service stopping"), 8);
  EXPECT_EQ(r.shutdown(), "");
}

}  // namespace
