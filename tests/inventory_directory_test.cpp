// The host list question and the QUIC watch against the fake directory on loopback: a host that
// registers shows in `list` and wakes the watch with Changed.
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "signal/inventory.hpp"
#include "signal/transport.hpp"
#include "stream/signal_client.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/harness/inventory_names.hpp"

namespace {

namespace inv = qz_signal::inventory;

std::string text(const inv::Received& r) {
  return qz_test::received_text(r);
}

TEST(InventoryDirectory, QuicWatchAndList) {
  qz_test::FakeDirectory fake(qz_test::DirectoryCarrier::Quic);
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-inv-dir", .workers = 2});

  EXPECT_TRUE(rt.block_on(qz_stream::signal_client::list(fake.address(), fake.fingerprint())).empty());

  inv::Opened opened = rt.block_on(inv::quic(fake.address(), fake.fingerprint()));
  ASSERT_TRUE(std::holds_alternative<inv::Halves>(opened));
  auto& watch = std::get<inv::Halves>(opened);
  EXPECT_EQ(text(rt.block_on(watch.rx.recv())), "Ready");
  // Over QUIC the keep-alives send nothing.
  rt.block_on(watch.tx.ping());

  // A host registers on a connection of its own.
  auto host = rt.block_on(qz_signal::transport::connect(fake.address(), fake.fingerprint(), std::nullopt));
  qz_signal::HostAnnounce announce;
  announce.name = "desk";
  announce.fingerprint = std::string(64, 'a');
  announce.media_port = 9000;
  rt.block_on(host.first.send(qz_signal::Request{announce}));
  EXPECT_EQ(text(rt.block_on(watch.rx.recv())), "Changed");

  const auto hosts = rt.block_on(qz_stream::signal_client::list(fake.address(), fake.fingerprint()));
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].name, "desk");
  rt.block_on(host.first.close());
}

TEST(InventoryDirectory, ListRefusesOtherAnswers) {
  qz_test::FakeDirectory fake(qz_test::DirectoryCarrier::Quic);
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-inv-dir2", .workers = 2});
  fake.script({qz_test::DirectoryStep::text(R"({"type":"not_found","name":"x"})")});
  try {
    rt.block_on(qz_stream::signal_client::list(fake.address(), fake.fingerprint()));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("unexpected signaling response: ")) << e.what();
  }
}

}  // namespace
