// Two viewers of one session type on the host's desktop: qz-host shares an Xvfb on which a
// recording client of the tests holds the focus; two loopback viewers send key records on their
// input streams. A key stays down while any viewer holds it.
#include <gtest/gtest.h>

#include <signal.h>

#include "base/runtime.hpp"
#include "proto/input.hpp"
#include "tests/harness/x11_recorder.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"

namespace {

namespace asio = boost::asio;
namespace pi = qz_proto::input;
using R = qz_test::XEventRecord;

constexpr std::uint16_t kShift = 0xE1, kA = 0x04, kZ = 0x1D;

// A viewer with its control and input streams open.
struct Typist {
  qz_test::ViewerLink link;
  qz_net::quic::BiStream control;
  qz_net::quic::BiStream input;
};

asio::awaitable<Typist> typist(qz_test::Banner banner) {
  Typist t;
  t.link = co_await qz_test::connect_viewer(banner);
  t.control = co_await t.link.connection.open_bi();
  const std::vector<std::uint8_t> control_tag(1, 1);
  co_await t.control.first.write_all(control_tag);
  t.input = co_await t.link.connection.open_bi();
  const std::vector<std::uint8_t> input_tag(1, 2);
  co_await t.input.first.write_all(input_tag);
  co_return t;
}

asio::awaitable<void> key(Typist& t, std::uint16_t usage, bool pressed) {
  const std::vector<pi::InputMsg> msgs = {pi::Key{usage, pressed, 0}};
  std::vector<std::uint8_t> body;
  pi::encode_batch(msgs, body);
  std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  co_await t.input.first.write_all(frame);
}

TEST(ViewersInput, TwoViewersTypeAndAKeyStaysDownWhileEitherHoldsIt) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x480x24");
  qz_test::XRecorder rec(x.display());
  qz_test::HostProcess host({"--capture", "--encoder", "sw", "--port", "0", "--fps", "30"}, {{"DISPLAY", x.display()}});
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-typists", .workers = 2});
  Typist a = rt.block_on(typist(*banner));
  ASSERT_TRUE(host.line("O input enabled: injecting into ")) << host.all();
  Typist b = rt.block_on(typist(*banner));
  auto joined = host.line("O viewer + 127.0.0.1:");
  ASSERT_TRUE(joined) << host.all();
  EXPECT_NE(joined->find("(now 2 connections)"), std::string::npos);

  auto typed_count = [&](std::size_t n) {
    return rec.wait_for([&](const auto&) { return rec.count(R::KeyUp) >= n; });
  };
  // A holds Shift; B's "a" comes out as "A".
  rt.block_on(key(a, kShift, true));
  ASSERT_TRUE(rec.wait_for([&](const auto&) { return rec.count(R::KeyDown) >= 1; })) << host.all();
  rt.block_on(key(b, kA, true));
  rt.block_on(key(b, kA, false));
  ASSERT_TRUE(typed_count(1)) << host.all();
  // B holds Shift too (its own "a" after it shows that it arrived), A lets go: Shift stays
  // down, so A's "z" is "Z". Each viewer's records keep their order; the two streams need not.
  rt.block_on(key(b, kShift, true));
  rt.block_on(key(b, kA, true));
  rt.block_on(key(b, kA, false));
  ASSERT_TRUE(typed_count(2)) << host.all();
  rt.block_on(key(a, kShift, false));
  rt.block_on(key(a, kZ, true));
  rt.block_on(key(a, kZ, false));
  ASSERT_TRUE(typed_count(3)) << host.all();
  // B lets go: nothing stays down.
  rt.block_on(key(b, kShift, false));
  ASSERT_TRUE(rec.wait_for([&](const auto&) { return rec.keys_down().empty(); })) << host.all();
  // The letters show the merged Shift; how often the desktop saw Shift pressed is the arbiter's.
  std::vector<std::uint32_t> letters;
  for (auto sym : rec.typed()) {
    if (sym != 0xFFE1) letters.push_back(sym);
  }
  EXPECT_EQ(letters, (std::vector<std::uint32_t>{'A', 'A', 'Z'}));
  EXPECT_EQ(rec.count(R::KeyUp), 4u) << "Shift came up once, when the last viewer let go";
  EXPECT_TRUE(rec.keys_down().empty());

  a.link.connection.close(0, "done");
  b.link.connection.close(0, "done");
  a.link.endpoint.close(0, "done");
  b.link.endpoint.close(0, "done");
  rt.shutdown(std::chrono::seconds(5));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace
