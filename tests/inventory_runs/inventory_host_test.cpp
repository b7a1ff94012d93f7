// The account's inventory against a real qz-host: it signs in with --login against the fake
// account service, then registers with the fake directory over WebSocket and over QUIC. The
// directory's list returns it; the hosted event stream (with the viewer credential) and, on the
// QUIC directory, a watch each say Ready, then Changed when that host registers and again when
// it stops, and the list is empty again.
#include <gtest/gtest.h>

#include <signal.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "signal/inventory.hpp"
#include "stream/signal_client.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/fakes/inventory_events.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/harness/inventory_names.hpp"

namespace {

namespace inv = qz_signal::inventory;
using qz_test::DirectoryCarrier;

const std::string kViewerCredential = "viewer-cred";

std::string text(const inv::Received& r) {
  return qz_test::received_text(r);
}

std::string hex(const qz_net::Fingerprint& fp) {
  std::string s;
  for (auto b : fp) s += fmt::format("{:02x}", b);
  return s;
}

TEST(InventoryOfARealHost, TheListAndTheStreamsFollowTheHost) {
  qz_test::FakeAccountApi api(false);
  api.script("POST", "/v1/device/code",
             {{200, R"({"device_code":"dc-1","user_code":"ABCD-1234","verification_uri":"https://example.test/device","expires_in":600,"interval":1})"}});
  api.script("POST", "/v1/device/token",
             {{200, R"({"token":"h-new","device":{"id":"d1","org_id":"o1","name":"desk","kind":"host"}})"}});
  qz_test::TempDir profile("qz-inventory-host");
  const std::map<std::string, std::string> env{{"QUENZEL_PROFILE_DIR", profile.path().string()}};
  {
    qz_test::HostProcess login({"--login", "--name", "desk", "--signal", api.directory_url()}, env);
    ASSERT_EQ(login.wait(), 0) << login.all();
  }
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-inventory-runs", .workers = 2});
  for (const auto carrier : {DirectoryCarrier::Ws, DirectoryCarrier::Quic}) {
    const bool quic = carrier == DirectoryCarrier::Quic;
    SCOPED_TRACE(quic ? "quic" : "ws");
    qz_test::FakeDirectory directory(carrier);
    qz_test::FakeInventoryEvents events(false);
    events.accept_credential(kViewerCredential);
    directory.on_registry_change([&events] { events.change(); });
    const std::optional<std::string> pin = quic ? std::optional(directory.fingerprint()) : std::nullopt;

    inv::Opened opened = rt.block_on(inv::hosted(events.base(), "/v1/inventory/events", kViewerCredential));
    ASSERT_TRUE(std::holds_alternative<inv::Halves>(opened));
    auto& stream = std::get<inv::Halves>(opened);
    EXPECT_EQ(text(rt.block_on(stream.rx.recv())), "Ready");
    std::optional<inv::Halves> watch;
    if (quic) {
      inv::Opened w = rt.block_on(inv::quic(directory.address(), directory.fingerprint()));
      ASSERT_TRUE(std::holds_alternative<inv::Halves>(w));
      watch.emplace(std::move(std::get<inv::Halves>(w)));
      EXPECT_EQ(text(rt.block_on(watch->rx.recv())), "Ready");
    }
    EXPECT_TRUE(rt.block_on(qz_stream::signal_client::list(directory.address(), pin)).empty());

    std::vector<std::string> args{"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw",
                                  "--name", "desk", "--signal", directory.address()};
    if (quic) args.insert(args.end(), {"--signal-fp", directory.fingerprint()});
    qz_test::HostProcess host(args, env);
    const auto banner = qz_test::read_banner(host);
    ASSERT_TRUE(banner) << host.all();
    ASSERT_TRUE(host.line("O registered with signaling server as 'desk'")) << host.all();
    EXPECT_EQ(text(rt.block_on(stream.rx.recv())), "Changed");
    if (watch) {
      EXPECT_EQ(text(rt.block_on(watch->rx.recv())), "Changed");
    }
    const auto hosts = rt.block_on(qz_stream::signal_client::list(directory.address(), pin));
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].name, "desk");
    EXPECT_EQ(hosts[0].fingerprint, hex(banner->fingerprint));

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.all();
    // The stopping host closes its directory link before it exits, so the directory drops it
    // at once: the change comes far sooner than the link's idle time-out (about 35 s).
    const auto soon = std::chrono::seconds(10);
    EXPECT_EQ(text(rt.block_on(qz_base::timeout(qz_base::default_clock(), soon, stream.rx.recv()))), "Changed");
    if (watch) {
      EXPECT_EQ(text(rt.block_on(qz_base::timeout(qz_base::default_clock(), soon, watch->rx.recv()))), "Changed");
    }
    EXPECT_TRUE(rt.block_on(qz_stream::signal_client::list(directory.address(), pin)).empty());
  }
}

}  // namespace
