// The persistent viewer's stream readers and the two connection tasks against real QUIC streams
// on loopback.
#include "host/persistent/streams.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "host/persistent/control.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace asio = boost::asio;
namespace pp = qz_host::linux_persistent::persistent;
namespace control = qz_proto::control;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

qz_base::Runtime test_runtime() { return qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2}); }

Bytes framed(std::size_t length, const Bytes& body) {
  Bytes out = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes batch(const std::vector<control::ControlMsg>& items) {
  Bytes out;
  control::encode_batch(items, out);
  return framed(out.size(), out);
}

// The viewer writes `bytes` on a new stream and finishes it; the host end runs `read` on it.
template <class T>
T on_host_stream(qz_base::Runtime& rt, Bytes bytes,
                 std::function<asio::awaitable<T>(qz_net::quic::RecvStream&)> read) {
  qz_test::QuicPair pair;
  pair.open(rt);
  T out = rt.block_on([](qz_test::QuicPair& pair, Bytes bytes, auto read) -> asio::awaitable<T> {
    auto viewer = co_await pair.viewer.open_bi();
    co_await viewer.first.write_all(std::span<const std::uint8_t>(bytes));
    co_await viewer.first.finish();
    auto host = co_await pair.host.accept_bi();
    co_return co_await read(host.second);
  }(pair, std::move(bytes), read));
  pair.close();
  return out;
}

TEST(PersistentControlStream, ReadsTheFirstBatchWithinItsBounds) {
  auto rt = test_runtime();
  const control::Capabilities transitions{0x80 | 0x04};
  struct Row {
    const char* what;
    Bytes bytes;
    std::string result;  // the format count, or the error
  };
  const std::vector<Row> rows = {
      {"formats and transitions", batch({control::VideoFormats{{{0, 0}, {1, 0}}}, transitions}), "2 formats"},
      {"the last list wins", batch({control::VideoFormats{{{0, 0}, {1, 0}}}, transitions, control::VideoFormats{{{0, 0}}}}),
       "1 formats"},
      {"no list", batch({transitions}), "no list"},
      {"no bit 7", batch({control::Capabilities{0x04}}), "viewer does not support persistent desktop transitions"},
      {"the last word lacks bit 7", batch({transitions, control::Capabilities{0x04}}),
       "viewer does not support persistent desktop transitions"},
      {"no capability word", batch({control::KeyframeRequest{}}), "viewer does not support persistent desktop transitions"},
      {"size 3", framed(3, {1, 2, 3}), "invalid persistent control size"},
      {"size 8193", framed(8193, Bytes(8193, 0)), "invalid persistent control size"},
      {"size 4, not a batch", framed(4, {1, 2, 3, 4}), "invalid persistent control batch"},
  };
  for (const auto& r : rows) {
    auto got = on_host_stream<std::string>(rt, r.bytes, [](qz_net::quic::RecvStream& recv) -> asio::awaitable<std::string> {
      try {
        auto items = co_await pp::read_controls(recv);
        auto formats = pp::first_batch_formats(items);
        co_return formats ? std::to_string(formats->size()) + " formats" : "no list";
      } catch (const qz_base::Error& e) {
        co_return e.what();
      }
    });
    EXPECT_EQ(got, r.result) << r.what;
  }
}

TEST(PersistentControlStream, TheFirstBatchMustComeWithin3Seconds) {
  auto rt = test_runtime();
  qz_base::ManualClock clock;
  qz_test::QuicPair pair;
  pair.open(rt);
  auto viewer = rt.block_on(pair.viewer.open_bi());
  const Bytes half = {0, 20, 0x5A};  // a batch announced, not sent
  rt.block_on(viewer.first.write_all(std::span<const std::uint8_t>(half)));
  auto host = rt.block_on(pair.host.accept_bi());
  auto reading = rt.spawn("first", [](qz_net::quic::RecvStream& recv, qz_base::Clock& c) -> asio::awaitable<std::string> {
    try {
      (void)co_await pp::read_first_batch(recv, c);
    } catch (const qz_base::Error& e) {
      co_return e.what();
    }
    co_return "read";
  }(host.second, clock));
  clock.wait_for_sleepers(1);
  clock.advance(pp::kFirstBatchLimit);
  EXPECT_EQ(rt.block_on(reading.join()), "timed out");
  pair.close();
}

TEST(PersistentEpochInputStream, RefusesAFrameOverTheRecordBoundBeforeReadingIt) {
  auto rt = test_runtime();
  struct Row {
    const char* what;
    Bytes bytes;
    std::vector<std::size_t> frames;  // sizes handed to the body before it ended
  };
  const std::vector<Row> rows = {
      {"an empty frame, then the largest", [] {
         Bytes b = framed(0, {});
         auto big = framed(8213, Bytes(8213, 7));
         b.insert(b.end(), big.begin(), big.end());
         return b;
       }(),
       {0, 8213}},
      {"8214 bytes announced", framed(8214, Bytes(8214, 7)), {}},
      {"a frame cut short", framed(10, {1, 2, 3}), {}},
  };
  for (const auto& r : rows) {
    auto got = on_host_stream<std::vector<std::size_t>>(
        rt, r.bytes, [](qz_net::quic::RecvStream& recv) -> asio::awaitable<std::vector<std::size_t>> {
          auto [input_tx, input_rx] = qz_base::bounded_channel<Bytes>(4);
          auto [events_tx, events_rx] = qz_base::bounded_channel<pp::NetworkEvent>(4);
          co_await pp::run_epoch_input_reader(std::move(recv), std::move(input_tx), std::move(events_tx));
          std::vector<std::size_t> sizes;
          for (auto f = input_rx.try_recv(); f.value; f = input_rx.try_recv()) sizes.push_back(f.value->size());
          auto event = events_rx.try_recv();
          EXPECT_TRUE(event.value && event.value->failed()) << "every end of the stream is a failure for the body";
          co_return sizes;
        });
    EXPECT_EQ(got, r.frames) << r.what;
  }
  // The limit is named before any body is read.
  auto message = on_host_stream<std::string>(rt, framed(8214, {}), [](qz_net::quic::RecvStream& recv) -> asio::awaitable<std::string> {
    try {
      co_await pp::read_epoch_input_frame(recv);
    } catch (const qz_base::Error& e) {
      co_return e.what();
    }
    co_return "";
  });
  EXPECT_EQ(message, "epoch input frame of 8214 bytes is over the 8213-byte limit");
}

Bytes clip(std::uint8_t kind, std::size_t length, const std::string& body) {
  Bytes out = {kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PersistentClipboardStream, ForwardsOnlyUnderTheEpochItsMessageBeganIn) {
  auto rt = test_runtime();
  const std::string full(1'048'576, 'x');
  struct Row {
    const char* what;
    std::uint64_t epoch;
    Bytes bytes;
    std::vector<std::string> forwarded;
  };
  const std::vector<Row> rows = {
      {"text, bad UTF-8, unknown kind, text", 4,
       concat({clip(1, 2, "hi"), clip(1, 2, "\xff\xfe"), clip(9, 1, "z"), clip(1, 3, "end")}), {"hi", "end"}},
      {"no permission", 0, clip(1, 2, "hi"), {}},
      {"exactly 1 MiB", 4, clip(1, full.size(), full), {full}},
      {"one byte over ends the task", 4, concat({clip(1, 1'048'577, ""), clip(1, 2, "hi")}), {}},
  };
  for (const auto& r : rows) {
    auto got = on_host_stream<std::vector<std::string>>(
        rt, r.bytes, [epoch = r.epoch](qz_net::quic::RecvStream& recv) -> asio::awaitable<std::vector<std::string>> {
          auto [epoch_tx, epoch_rx] = qz_base::watch_channel<std::uint64_t>(epoch);
          auto [tx, rx] = qz_base::bounded_channel<pp::ClipboardCommand>(8);
          co_await pp::serve_clip_stream(std::move(recv), std::move(epoch_rx), std::move(tx));
          std::vector<std::string> out;
          for (auto c = rx.try_recv(); c.value; c = rx.try_recv()) {
            EXPECT_EQ(c.value->epoch, epoch);
            out.push_back(c.value->text);
          }
          co_return out;
        });
    EXPECT_EQ(got, r.forwarded) << r.what;
  }
}

TEST(PersistentControlWriter, WritesQueuedPacketsBeforeStatisticsAndEachSampleOnce) {
  auto rt = test_runtime();
  qz_base::ManualClock clock;
  qz_test::QuicPair pair;
  pair.open(rt);
  auto [packets_tx, packets_rx] = qz_base::bounded_channel<pp::EssentialControlPacket>(4);
  pp::CaptureStatistics sample;
  sample.end = clock.now() - 1s;
  sample.epoch = 2;
  sample.encode_us = 900;
  sample.frames = 60;
  auto [stats_tx, stats_rx] = qz_base::watch_channel<pp::OptionalControlStats>({2, sample});
  // Three packets are queued before the writer starts: the statistics wait until they are out.
  auto [reply, answer] = qz_base::oneshot_channel<pp::WriteOutcome>();
  ASSERT_TRUE(packets_tx.try_send(pp::EssentialControlPacket{{1, 1}, std::move(reply)}).sent());
  ASSERT_TRUE(packets_tx.try_send(pp::EssentialControlPacket{{2, 2}, std::nullopt}).sent());
  ASSERT_TRUE(packets_tx.try_send(pp::EssentialControlPacket{{3, 3}, std::nullopt}).sent());

  auto [viewer_send, viewer_recv] = rt.block_on([](qz_test::QuicPair& pair) -> asio::awaitable<qz_net::quic::BiStream> {
    auto viewer = co_await pair.viewer.open_bi();
    Bytes hello = {0};
    co_await viewer.first.write_all(std::span<const std::uint8_t>(hello));
    co_return viewer;
  }(pair));
  auto host = rt.block_on(pair.host.accept_bi());
  auto writer = rt.spawn("writer", pp::run_control_writer(std::move(host.first), std::move(packets_rx), stats_rx, clock));

  const auto stats_record = pp::link_stats_of(sample).encode();
  Bytes expected = {1, 1, 2, 2, 3, 3};
  expected.insert(expected.end(), stats_record.begin(), stats_record.end());
  Bytes head(expected.size());
  rt.block_on(viewer_recv.read_exact(std::span<std::uint8_t>(head)));
  EXPECT_EQ(head, expected);
  auto outcome = answer.recv_blocking();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->has_value()) << "the packet's reply says it was written";

  // The same sample again, one of another epoch, and one 2.5 s old are never written; the
  // essential packet after them is the next thing on the stream.
  stats_tx.send({2, sample});
  auto other = sample;
  other.epoch = 3;
  stats_tx.send({2, other});
  auto stale = sample;
  stale.end = clock.now() - 2500ms;
  stats_tx.send({2, stale});
  rt.block_on(pp::send_essential_control({9, 9}, packets_tx, clock));
  auto fresh = sample;
  fresh.end = clock.now();
  fresh.frames = 30;
  stats_tx.send({2, fresh});
  packets_tx = {};
  stats_tx = {};
  Bytes rest = rt.block_on(viewer_recv.read_to_end(1024));
  Bytes expected_rest = {9, 9};
  const auto fresh_record = pp::link_stats_of(fresh).encode();
  expected_rest.insert(expected_rest.end(), fresh_record.begin(), fresh_record.end());
  // The fresh sample may or may not beat the end of the inputs; nothing else may appear.
  if (rest.size() == 2) expected_rest.resize(2);
  EXPECT_EQ(rest, expected_rest);
  rt.block_on(writer.join());

  // A writer that is gone answers at once.
  auto [gone_tx, gone_rx] = qz_base::bounded_channel<pp::EssentialControlPacket>(1);
  gone_rx = {};
  try {
    rt.block_on(pp::send_essential_control({1}, gone_tx, clock));
    ADD_FAILURE() << "sent to nobody";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "persistent control writer ended");
  }
  pair.close();
}

}  // namespace
