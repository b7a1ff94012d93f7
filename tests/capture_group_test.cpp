// Several viewers of one desktop share one real session worker: the persistent host's service
// group registry makes the group over the broker's group capture, the worker runs under a private
// Xvfb, and the test is the root supervisor (it hands the worker's sockets to the route state,
// leases the route and reports the reap) and the viewers (they act only through their capture
// handles, decode what they receive and report every frame retired).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/runtime.hpp"
#include "client/decode/decoder.hpp"
#include "host/persistent/service_groups.hpp"
#include "host/persistent/tests/group_connection.hpp"
#include "host/persistent/tests/lease_fixtures.hpp"
#include "host/worker/route.hpp"
#include "proto/frame_payload.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/test_pattern.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/supervisor/broker.hpp"

namespace {

namespace psg = qz_stream::persistent_service_groups;
namespace pc = qz_stream::persistent_capture;
namespace wm = qz_stream::windows_media_ipc;
namespace hc = wm::host_command;
namespace ipc = qz_stream::linux_session_ipc;
namespace leases = qz_test::leases;
using namespace std::chrono_literals;

constexpr int kW = 320, kH = 240;
constexpr std::uint64_t kRoute = 7;

// The supervisor's side: the route state, its serial, and a lease renewed every 200 ms while
// the route's worker runs (a lease lasts one second).
class Supervisor {
 public:
  explicit Supervisor(std::uint32_t uid) : uid_(uid) {
    auto [tx, rx] = qz_base::watch_channel<std::uint64_t>(0);
    serial_.emplace(std::move(tx));
    serial_rx_.emplace(std::move(rx));
  }
  ~Supervisor() { stop_renewing(); }

  qz_base::WatchReceiver<std::uint64_t> serial() const { return *serial_rx_; }
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<ipc::RouteState> state = std::make_shared<ipc::RouteState>();

  void apply(const char* op, std::uint64_t route, std::uint32_t pid, std::vector<ipc::OwnedFd> fds = {}) {
    const std::uint64_t now = ipc::boot_ms();
    {
      std::lock_guard lock(*mutex);
      state->apply({1, op, route, now, now + 1000, pid, uid_, "user"}, std::move(fds), now, uid_);
    }
    (void)serial_->send(serial_->get() + 1);
  }
  // Hands the worker's broker ends over (duplicates: the process object keeps its own).
  void attach(const qz_test::WorkerProcess& worker) {
    std::vector<ipc::OwnedFd> fds;
    fds.emplace_back(::fcntl(worker.control(), F_DUPFD_CLOEXEC, 3));
    fds.emplace_back(::fcntl(worker.media(), F_DUPFD_CLOEXEC, 3));
    apply("pending", kRoute, 0);
    apply("worker", kRoute, static_cast<std::uint32_t>(worker.pid()), std::move(fds));
    apply("lease", kRoute, static_cast<std::uint32_t>(worker.pid()));
    const auto pid = static_cast<std::uint32_t>(worker.pid());
    renewer_ = std::thread([this, pid] {
      std::unique_lock lock(renew_mutex_);
      while (!stop_) {
        renew_changed_.wait_for(lock, 200ms, [&] { return stop_; });
        if (stop_) return;
        try {
          apply("lease", kRoute, pid);
        } catch (const std::exception&) {
          return;
        }
      }
    });
  }
  void stop_renewing() {
    {
      std::lock_guard lock(renew_mutex_);
      stop_ = true;
    }
    renew_changed_.notify_all();
    if (renewer_.joinable()) renewer_.join();
  }

 private:
  std::uint32_t uid_;
  std::optional<qz_base::WatchSender<std::uint64_t>> serial_;
  std::optional<qz_base::WatchReceiver<std::uint64_t>> serial_rx_;
  std::thread renewer_;
  std::mutex renew_mutex_;
  std::condition_variable renew_changed_;
  bool stop_ = false;
};

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Viewer {
  std::shared_ptr<leases::Lease> lease;
  std::shared_ptr<qz_test::group::FakeConnection> connection;
  pc::PersistentCapture capture;

  std::size_t next_event() {
    auto e = capture.events.recv_blocking();
    return e ? e->index() : 99;
  }
};

TEST(CaptureGroup, ThreeViewersShareOneRealWorkerFromFirstKeyFrameToTheReap) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("320x240x24");
  qz_test::XClient painter;
  const auto painted = painter.paint([](int px, int py) { return qz_test::bands(px, py, kW, kH); });
  qz_test::TempDir dir{"qz-capture-group"};
  ::chmod(dir.path().c_str(), 0777);  // a worker dropped to another uid writes its log here
  const std::string log = (dir.path() / "worker.log").string();
  qz_test::WorkerOptions options;
  options.program = QZ_HOST_BIN;
  options.route = kRoute;
  options.log = log;
  qz_test::WorkerProcess worker(options);

  auto rt = qz_base::Runtime::multi_thread({.name = "qz-capture-group", .workers = 2});
  Supervisor supervisor(worker.uid());
  supervisor.attach(worker);
  // The broker checks that its parent is still the supervisor it started under: here that is
  // the test's own parent.
  auto broker = ipc::Broker::over_routes(supervisor.mutex, supervisor.state, supervisor.serial(),
                                         static_cast<int>(::getppid()), worker.uid());
  auto groups = psg::PersistentServiceGroups::create(rt.handle());
  psg::CaptureFactory factory = [broker, handle = rt.handle()](
                                    psg::OwnerLeaseSetView owners) -> boost::asio::awaitable<pc::PersistentCapture> {
    co_return broker->capture_group(owners, false, handle);
  };

  // An owner, a non-owner with control and an attended viewer, each admitted by the registry.
  std::vector<Viewer> viewers;
  for (int n = 1; n <= 3; ++n) {
    auto lease = leases::lease(n);
    auto view = n == 1 ? leases::owner(lease) : n == 2 ? leases::control(lease) : leases::attended(lease);
    auto connection = std::make_shared<qz_test::group::FakeConnection>();
    connection->binding = leases::binding_bytes(*lease);
    auto capture = rt.block_on(groups.attach({lease->session, view, connection, connection->binding}, factory));
    viewers.push_back({lease, connection, std::move(capture)});
  }
  for (auto& v : viewers) {
    v.capture.command(hc::Start{{qz_test::default_config(kW, kH), {v.lease->session, leases::binding_bytes(*v.lease)}}});
  }
  for (auto& v : viewers) {
    ASSERT_EQ(v.next_event(), 1u) << "Epoch 1";
    ASSERT_EQ(v.next_event(), 2u) << "Ready";
  }

  // Every viewer gets the same packets, a key frame first, and they decode to the screen.
  std::optional<qz_client::linux::Decode> decoder;
  std::optional<qz_codec_core::DecodedFrame> picture;
  for (int i = 0; i < 60 && !picture; ++i) {
    auto got = viewers[0].capture.media.recv_blocking();
    ASSERT_TRUE(got);
    for (std::size_t k = 1; k < viewers.size(); ++k) {
      EXPECT_EQ(viewers[k].capture.media.recv_blocking().value_or(nullptr).get(), got->get());
    }
    std::uint64_t id = 0;
    std::span<const std::uint8_t> payload;
    if (auto* key = std::get_if<wm::ConfiguredKeyframe>(&**got)) {
      id = key->frame_id;
      payload = key->payload;
    } else if (auto* frame = std::get_if<wm::VideoFrame>(&**got)) {
      ASSERT_TRUE(decoder) << "a delta frame before the key frame";
      id = frame->frame_id;
      payload = frame->payload;
    }
    if (id == 0) continue;  // a cursor
    auto parsed = qz_proto::frame_payload::parse(payload);
    ASSERT_TRUE(parsed);
    if (!decoder) {
      ASSERT_TRUE(parsed->config) << "the first frame is the configured key frame";
      decoder.emplace(qz_client::linux::Decode::open(qz_client::linux::build_config(*parsed->config), "software"));
    }
    picture = decoder->decode(parsed->access_unit);
    for (auto& v : viewers) v.capture.note_frame_retired(1, id);
  }
  ASSERT_TRUE(picture) << read_file(log);
  EXPECT_LT(qz_test::luma_error(*picture, painted, kW, kH), 6.0);

  // The viewers leave; the last departure stops the group, which ends once the worker is reaped.
  const auto pid = static_cast<std::uint32_t>(worker.pid());
  for (auto& v : viewers) v.capture.close();
  EXPECT_EQ(worker.wait(20s), std::optional<int>(0)) << read_file(log);
  supervisor.stop_renewing();
  supervisor.apply("pending", kRoute + 1, 0);
  supervisor.apply("reaped", kRoute + 1, pid);
  EXPECT_NO_THROW(rt.block_on(groups.shutdown()));
  EXPECT_FALSE(broker->capture_active->load());
  rt.shutdown(5s);
}

}  // namespace
