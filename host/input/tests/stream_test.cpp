// The input reader of one input stream against a real QUIC stream on loopback: every batch that
// arrives counts as the viewer's activity before it is decoded (an empty one and one that does
// not decode too), and the first pointer-button press of the stream is reported once.
#include "host/input/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/runtime.hpp"
#include "proto/input.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace asio = boost::asio;
namespace pi = qz_proto::input;
namespace hi = qz_stream::host_input;

// A batch as the viewer frames it: its length as a u16 big-endian, then the bytes.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> batch(const std::vector<pi::InputMsg>& msgs) {
  std::vector<std::uint8_t> body;
  pi::encode_batch(msgs, body);
  return framed(body);
}

TEST(InputReader, EveryBatchIsActivityAndTheFirstPressIsReportedOnce) {
  struct C {
    const char* what;
    std::vector<std::vector<std::uint8_t>> batches;
    int activity;        // batches counted
    int presses;         // first-press reports
    std::size_t inputs;  // records handed to the input thread
  };
  const pi::InputMsg press = pi::MouseButton{1, true, 10, 10, 0};
  const pi::InputMsg release = pi::MouseButton{1, false, 10, 10, 0};
  const pi::InputMsg key = pi::Key{0x04, true, 0};
  const std::vector<C> cases = {
      {"an empty batch", {framed({})}, 1, 0, 0},
      {"a batch that does not decode", {framed({0xde, 0xad, 0xbe, 0xef})}, 1, 0, 0},
      {"keys and a release only", {batch({key}), batch({release})}, 2, 0, 2},
      {"presses in one batch and in the next", {batch({key, press, release, press}), batch({press})}, 2, 1, 5},
      {"nothing decodable, then a press", {framed({}), framed({1}), batch({press})}, 3, 1, 1},
  };
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-input-test", .workers = 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qz_test::QuicPair pair;
    pair.open(rt);
    auto [commands, receiver] = hi::command_channel();
    std::atomic<int> activity{0}, presses{0};
    rt.block_on([](qz_test::QuicPair& pair, hi::CommandSender commands, const std::vector<std::vector<std::uint8_t>>& batches,
                   std::atomic<int>& activity, std::atomic<int>& presses) -> asio::awaitable<void> {
      auto viewer = co_await pair.viewer.open_bi();
      for (const auto& b : batches) co_await viewer.first.write_all(b);
      co_await viewer.first.finish();
      auto host = co_await pair.host.accept_bi();
      co_await qz_host::linux::read_input(std::move(host.second), hi::InputOwner::create(std::move(commands)),
                                          [&activity] { ++activity; }, [&presses] { ++presses; });
    }(pair, std::move(commands), c.batches, activity, presses));
    EXPECT_EQ(activity.load(), c.activity);
    EXPECT_EQ(presses.load(), c.presses);
    std::size_t inputs = 0;
    for (std::optional<hi::InputCommand> command;
         receiver.recv_for(std::chrono::seconds(0), command) == hi::CommandReceiver::Status::Command;) {
      if (std::holds_alternative<hi::Input>(*command)) ++inputs;
    }
    EXPECT_EQ(inputs, c.inputs);
    pair.close();
  }
}

}  // namespace
