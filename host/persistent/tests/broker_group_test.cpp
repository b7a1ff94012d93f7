// A capture group over the broker's own group capture: the test is the root supervisor (it feeds
// the route state and its serial) and the session worker (the fake on socket pairs); one viewer
// acts through its virtual capture handle. Real time: every wait is for an event.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/runtime.hpp"
#include "tests/harness/error_of.hpp"
#include "host/persistent/group.hpp"
#include "host/persistent/tests/group_connection.hpp"
#include "host/persistent/tests/lease_fixtures.hpp"
#include "host/worker/route.hpp"
#include "host/worker/tests/group_fixtures.hpp"
#include "host/worker/tests/route_fixture.hpp"
#include "proto/cursor.hpp"
#include "tests/fakes/group_worker.hpp"

namespace {

namespace pg = qz_stream::persistent_group;
namespace pc = qz_stream::persistent_capture;
namespace wm = qz_stream::windows_media_ipc;
namespace hc = wm::host_command;
namespace leases = qz_test::leases;
using qz_stream::linux_session_ipc::Broker;
using qz_test::capture_group::hd;
using qz_test::capture_group::key_payload;

struct BrokerRun {
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-broker-group", .workers = 2});
  qz_test::routes::RouteFixture route;
  qz_test::FakeGroupWorker worker;
  std::optional<qz_base::WatchSender<std::uint64_t>> serial;
  std::shared_ptr<Broker> broker;
  qz_stream::persistent_authorization::OwnerLeaseSetView owners = leases::fresh_set(17);

  BrokerRun() {
    route.pending(3);
    route.apply("worker", 3, 40, worker.broker_ends());
    route.apply("lease", 3, 40);
    auto [tx, rx] = qz_base::watch_channel<std::uint64_t>(0);
    serial.emplace(std::move(tx));
    broker = Broker::over_routes(route.routes.mutex, route.routes.state, std::move(rx),
                                 static_cast<int>(::getppid()), qz_test::routes::kUid);
    // A lease lasts one second; the supervisor renews it for as long as the run takes.
    route.keep_leased([this] { route_changed(); });
  }
  ~BrokerRun() {
    route.stop_leasing();
    rt.shutdown(std::chrono::seconds(5));
  }
  void route_changed() { (void)serial->send(serial->get() + 1); }
};

using qz_test::error_of;

TEST(BrokerCaptureGroup, AViewerStreamsFromTheRoutesWorkerAndTheStopEndsOnTheReap) {
  BrokerRun r;
  auto capture = r.broker->capture_group(r.owners, false, r.rt.handle());
  EXPECT_EQ(error_of([&] { (void)r.broker->capture_group(r.owners, false, r.rt.handle()); }),
            "persistent capture already active");
  auto group = pg::PersistentGroup::create(std::move(capture), r.owners, r.rt.handle());

  auto lease = leases::lease(1);
  auto connection = std::make_shared<qz_test::group::FakeConnection>();
  connection->binding = leases::binding_bytes(*lease);
  auto viewer = r.rt.block_on(group.attach({lease->session, leases::owner(lease), connection, connection->binding}));
  wm::WorkerConfig config;
  config.viewport_width = 1920;
  config.viewport_height = 1080;
  config.frame_rate = 60;
  config.bitrate = 8'000'000;
  viewer.command(hc::Start{{config, {lease->session, leases::binding_bytes(*lease)}}});
  EXPECT_EQ(viewer.events.recv_blocking()->index(), 1u);  // Epoch 1

  // The next tick attaches the route's worker; its Ready opens the epoch to the viewer.
  ASSERT_TRUE(r.worker.wait_for([](const auto& c) { return std::holds_alternative<wm::ConfigureGroup>(c); }));
  wm::Ready ready;
  ready.epoch = 1;
  ready.route = 3;
  ready.geometry = hd();
  r.worker.event(ready);
  EXPECT_EQ(viewer.events.recv_blocking()->index(), 2u);
  r.worker.media(wm::ConfiguredKeyframe{1, 1, hd(), key_payload()});
  auto first = viewer.media.recv_blocking();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<wm::ConfiguredKeyframe>(**first).frame_id, 1u);
  viewer.note_frame_retired(1, 1);
  // The largest cursor shape there is reaches the viewer whole.
  qz_proto::cursor::Shape shape{0, 256, 256, 0, 0, std::vector<std::uint8_t>(256 * 256 * 4, 0x7f)};
  shape.id = qz_proto::cursor::shape_id(256, 256, 0, 0, shape.pixels);
  std::vector<std::uint8_t> record;
  qz_proto::cursor::encode(shape, record);
  ASSERT_EQ(record.size(), pg::kMaxGroupCursor);
  r.worker.media(wm::CursorPacket{1, record});
  auto cursor = viewer.media.recv_blocking();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(std::get<wm::CursorPacket>(**cursor).record, record);

  // Stop: the viewer is retired by its worker and the worker is told to stop; the stop is proved
  // when the supervisor reports the worker reaped on its next route. When the group's tick comes
  // between the last owner leaving and the queued stop, it finds no owner authority left and
  // fences the worker (hangs up) before either command: the worker ends all the same.
  auto stopping = r.rt.spawn("stop", pg::PersistentGroup::shutdown(std::move(group)));
  if (auto revoke = r.worker.wait_for([](const auto& c) { return std::holds_alternative<wm::RevokeParticipant>(c); })) {
    const auto& retire = std::get<wm::RevokeParticipant>(*revoke);
    try {
      r.worker.event(wm::RevokeReceipt{retire.key, retire.epoch, 0});
    } catch (const std::exception&) {
      // fenced meanwhile
    }
    if (!r.worker.wait_for([](const auto& c) { return std::holds_alternative<wm::Stop>(c); })) {
      ASSERT_TRUE(r.worker.wait_hung_up()) << "neither Stop nor a hang-up came after the retirement";
    }
  } else {
    ASSERT_TRUE(r.worker.wait_hung_up()) << "neither the retirement nor a hang-up came";
  }
  r.route.pending(4);
  r.route_changed();
  r.route.reaped(4, 40);
  r.route_changed();
  r.rt.block_on(stopping.join());
  // A fenced worker's group may first open the next epoch, which no worker will serve.
  auto event = viewer.events.recv_blocking();
  while (event && event->index() == 1u) event = viewer.events.recv_blocking();
  ASSERT_TRUE(event) << "the viewer's events ended before Stopped";
  EXPECT_EQ(event->index(), 5u);  // Stopped
  EXPECT_FALSE(r.broker->capture_active->load());
  EXPECT_TRUE(r.owners.is_closed());
}

}  // namespace
