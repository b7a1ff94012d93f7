// One persistent viewer connection from its first stream to its end, against a real QUIC viewer
// on loopback and the real capture-group registry over a backend that answers like the broker's
// task. The Team and attended authentications are played by the test; what is checked is what
// admission does around them.
#include "host/persistent/connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "host/persistent/control.hpp"
#include "host/persistent/exit.hpp"
#include "host/persistent/tests/exit_names.hpp"
#include "host/persistent/tests/answering_backend.hpp"
#include "host/persistent/tests/lease_fixtures.hpp"
#include "host/support/protected.hpp"
#include "proto/control.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace asio = boost::asio;
namespace qph = qz_host::linux_persistent;
namespace pp = qph::persistent;
namespace pc = qz_stream::persistent_capture;
namespace psg = qz_stream::persistent_service_groups;
namespace wm = qz_stream::windows_media_ipc;
namespace ms = qz_stream::managed_session;
namespace ctl = qz_proto::control;
namespace leases = qz_test::leases;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes control_start(std::uint8_t byte) {
  Bytes body;
  const std::vector<ctl::ControlMsg> items = {ctl::VideoFormats{{{0, 0}}}, ctl::Capabilities{pp::kDesktopTransitions}};
  ctl::encode_batch(items, body);
  Bytes out = {byte, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The viewer sender's threads are detached and let go of their connection some time after their
// queue closes; the connection's last handle must find its runtime still there, so one runtime
// stays for the whole program.
qz_base::Runtime& shared_runtime() {
  static qz_base::Runtime& rt = *new qz_base::Runtime(qz_base::Runtime::multi_thread({.name = "qz-conn-test", .workers = 2}));
  return rt;
}

// A support window that admits every viewer with its own lease, ending on the viewer's next
// stream as the real one does.
struct WindowDouble final : qph::AttendedSupport {
  std::shared_ptr<leases::Lease> lease;
  explicit WindowDouble(std::shared_ptr<leases::Lease> l) : lease(std::move(l)) {}
  asio::awaitable<qph::SupportAdmitted> admit(qz_net::quic::BiStream& first,
                                             const qz_net::quic::Connection& connection) override {
    std::array<std::uint8_t, 1> proof{};
    co_await first.second.read_exact(std::span<std::uint8_t>(proof));
    qph::SupportAdmitted out;
    out.control = co_await connection.accept_bi();
    out.identifier = lease->session;
    out.view = qz_stream::support_session::AuthenticatedSupportView(std::make_shared<leases::AttendedSource>(lease));
    co_return out;
  }
};

// The host's attended runtime before the launcher asked for any window.
std::shared_ptr<qz_stream::support_runtime::ProtectedAttendedRuntime> no_window_runtime() {
  auto [tx, rx] = qz_base::unbounded_channel<qz_stream::support_runtime::ProtectedAttendedEvent>();
  (void)rx;
  return qz_stream::support_runtime::ProtectedAttendedRuntime::create({}, nullptr, std::move(tx), 1000);
}

struct Rig {
  qz_base::Runtime& rt = shared_runtime();
  qz_test::QuicPair pair;
  std::shared_ptr<leases::Lease> lease = leases::lease(1);
  psg::PersistentServiceGroups groups = psg::PersistentServiceGroups::create(rt.handle());
  std::shared_ptr<qz_base::WatchSender<int>> stops =
      std::make_shared<qz_base::WatchSender<int>>(qz_base::watch_channel(0).first);
  std::shared_ptr<qz_base::WatchSender<int>> starts =
      std::make_shared<qz_base::WatchSender<int>>(qz_base::watch_channel(0).first);
  std::shared_ptr<qph::ConnectionServices> services = std::make_shared<qph::ConnectionServices>();

  explicit Rig(std::string permission = "control") {
    pair.open(rt);
    services->runtime = rt.handle();
    services->groups = groups;
    services->capture_factory = [this](psg::OwnerLeaseSetView) -> asio::awaitable<pc::PersistentCapture> {
      auto [ctx, crx] = qz_base::bounded_channel<wm::HostCommand>(wm::kNativeCommandQueue);
      auto [etx, erx] = qz_base::bounded_channel<wm::SessionEvent>(wm::kGroupEventQueue);
      auto [mtx, mrx] = qz_base::bounded_channel<wm::SharedMedia>(2);
      auto [rtx, rrx] = qz_base::watch_channel<bool>(false);
      revoked.push_back(std::move(rtx));
      auto task = rt.spawn("backend", qz_test::group::answering_backend(std::move(crx), std::move(etx), std::move(mtx),
                                                                        true, stops, starts));
      co_return pc::PersistentCapture::from_group_parts(std::move(ctx), std::move(erx), std::move(mrx), std::move(rrx),
                                                        std::move(task));
    };
    lease->permission = permission;
    // The Team authentication reads its one-byte frame and ends on the viewer's next stream.
    services->team = [this](qz_net::quic::BiStream first,
                            qz_net::quic::Connection connection) -> asio::awaitable<ms::HostAuthenticated> {
      std::array<std::uint8_t, 1> frame{};
      co_await first.second.read_exact(std::span<std::uint8_t>(frame));
      ms::ManagedLease granted;
      granted.session_id = lease->session;
      granted.permission = lease->permission;
      granted.team_owner = true;
      auto [stop_tx, stop_rx] = qz_base::oneshot_channel<std::monostate>();
      stop_guard = std::move(stop_rx);
      ms::ManagedLeaseGuard guard(std::move(stop_tx), lease->managed_view(), lease->active);
      auto next = co_await connection.accept_bi();
      co_return ms::HostAuthenticated{std::move(next), std::move(granted), std::move(guard)};
    };
    services->binding = [this](const qz_net::quic::Connection&) -> asio::awaitable<std::array<std::uint8_t, 32>> {
      co_return leases::binding_bytes(*lease);
    };
    services->machine_model = [] { return std::string("Test Machine"); };
    services->line = [](const std::string&) {};
  }
  ~Rig() {
    pair.close();
  }

  std::vector<qz_base::WatchSender<bool>> revoked;
  std::optional<qz_base::OneshotReceiver<std::monostate>> stop_guard;

  // The viewer's first stream with `first`, then its next stream with `next`; both stay open as
  // long as the rig, as a viewer's do while it is served.
  void viewer_sends(const Bytes& first, const Bytes& next) {
    rt.block_on([](Rig& rig, Bytes a, Bytes b) -> asio::awaitable<void> {
      rig.streams.push_back(co_await rig.pair.viewer.open_bi());
      co_await rig.streams.back().first.write_all(std::span<const std::uint8_t>(a));
      if (b.empty()) co_return;
      rig.streams.push_back(co_await rig.pair.viewer.open_bi());
      co_await rig.streams.back().first.write_all(std::span<const std::uint8_t>(b));
    }(*this, first, next));
  }
  std::vector<qz_net::quic::BiStream> streams;

  qz_base::JoinHandle<std::string> serve(bool relay) {
    auto run = [](Rig& rig, bool relay) -> asio::awaitable<std::string> {
      try {
        co_await qph::serve_group_connection(rig.pair.host, relay, rig.services);
        co_return "";
      } catch (const qz_base::Error& e) {
        const auto* exit = qz_base::find<pp::PersistentExit>(e);
        co_return exit ? std::string(pp::exit_name(exit->kind())) + ": " + e.chain() : std::string(e.what());
      }
    };
    return rt.spawn("connection", run(*this, relay));
  }
};

TEST(PersistentConnection, AdmissionRefusalsEachWithItsError) {
  struct Row {
    const char* what;
    Bytes first, next;
    bool relay = false;
    std::string permission = "control";
    bool stopping = false;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"Team lease without control", {6, 0}, control_start(1), false, "view", false, "control required"},
      {"Team viewer through the relay", {6, 0}, {}, true, "control", false,
       "attended relay accepts support authentication only"},
      {"control byte 2", {6, 0}, control_start(2), false, "control", false, "persistent control stream required"},
      {"support viewer while no attended window is open", {8, 0}, {}, false, "control", false,
       "attended window unavailable"},
      {"unknown tag", {9}, {}, false, "control", false, "authenticated stream required"},
      {"service stopping", {6, 0}, control_start(1), false, "control", true, "persistent service stopping"},
  };
  for (const auto& r : rows) {
    Rig rig(r.permission);
    rig.services->attended = qph::attended_support(no_window_runtime());
    if (r.stopping) rig.groups.begin_shutdown();
    auto serving = rig.serve(r.relay);
    rig.viewer_sends(r.first, r.next);
    EXPECT_EQ(rig.rt.block_on(serving.join()), r.error) << r.what;
  }
}

// A Team owner and a support viewer admitted through the window each reach their serving, which
// starts the capture and ends successfully when the viewer hangs up.
TEST(PersistentConnection, AdmittedViewersAreServedUntilTheyLeave) {
  for (const std::uint8_t tag : {6, 8}) {
    Rig rig;
    rig.services->attended = std::make_shared<WindowDouble>(rig.lease);
    auto serving = rig.serve(tag == 8);
    rig.viewer_sends({tag, 0}, control_start(1));
    // Serving sent "start", which the group passed on to its backend.
    auto started = rig.starts->subscribe();
    while (started.get() < 1) (void)started.changed_blocking();
    rig.pair.viewer.close(0, "bye");
    EXPECT_EQ(rig.rt.block_on(serving.join()), "") << int(tag);
    EXPECT_EQ(rig.revoked.size(), 1u) << int(tag);
  }
}

}  // namespace
