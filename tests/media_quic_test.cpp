// The host's media sender over a real QUIC connection on loopback, with a viewer peer that reads
// what arrives: paced shard datagrams repaired after loss, and reliable frame streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <numeric>
#include <set>

#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/tests/quic_harness.hpp"
#include "proto/assembler.hpp"
#include "proto/fec.hpp"
#include "proto/lossless.hpp"
#include "proto/packet.hpp"
#include "host/send/pipeline.hpp"
#include "host/send/quic.hpp"

namespace {

namespace asio = boost::asio;
namespace vs = qz_stream::viewer_send;
using namespace std::chrono_literals;
using qz_net::quic::Connection;
using qz_net::quic::Endpoint;
using qz_net::testing::loopback;
using qz_net::testing::test_identity;

// Time stands still until the sender waits; a wait moves it to its deadline. The pacing plan is
// then followed exactly and at once, and the send thread runs ahead of the QUIC layer, so the
// datagram send queue fills and the waiting path of the link is taken.
class SteppingClock final : public qz_base::Clock {
 public:
  qz_base::Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  qz_base::BootInstant boot_now() const override { return qz_base::BootInstant(now().time_since_epoch()); }
  qz_base::UnixTime unix_now() const override {
    return qz_base::UnixTime(std::chrono::duration_cast<qz_base::UnixTime::duration>(now().time_since_epoch()));
  }
  asio::awaitable<void> sleep_until(qz_base::Instant deadline) override {
    block_until(deadline);
    co_return;
  }
  void block_until(qz_base::Instant deadline) override {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, deadline);
  }

 private:
  mutable std::mutex mutex_;
  qz_base::Instant now_ = qz_base::Instant(std::chrono::hours(1));
};

// Notes the clock reading at which each datagram was handed on.
class StampingLink final : public vs::MediaLink {
 public:
  StampingLink(std::shared_ptr<vs::MediaLink> inner, const SteppingClock& clock) : inner_(std::move(inner)), clock_(clock) {}
  void send_datagram(std::span<const std::uint8_t> d) override {
    inner_->send_datagram(d);
    stamps.push_back(clock_.now());
  }
  std::size_t datagram_free_space() override { return inner_->datagram_free_space(); }
  vs::Duration rtt() override { return inner_->rtt(); }
  std::optional<std::string> close_reason() override { return inner_->close_reason(); }
  void start_reliable(vs::FrameToSend f, std::shared_ptr<std::atomic<std::uint64_t>> failures) override {
    inner_->start_reliable(std::move(f), std::move(failures));
  }
  std::vector<qz_base::Instant> stamps;

 private:
  std::shared_ptr<vs::MediaLink> inner_;
  const SteppingClock& clock_;
};

struct Session {
  Endpoint host_ep;
  Endpoint viewer_ep;
  Connection host;    // the host's side: it serves, the viewer connects
  Connection viewer;
};

asio::awaitable<Session> open_session(asio::any_io_executor ex) {
  const auto transport = qz_net::transport_config();
  Session s;
  s.host_ep = Endpoint::bind(ex, loopback(), test_identity().server_config(transport));
  s.viewer_ep = Endpoint::bind(ex, loopback());
  s.viewer_ep.set_default_client_config(qz_net::client_config(test_identity().fingerprint(), transport));
  auto incoming = s.host_ep.accept();
  s.viewer = co_await s.viewer_ep.connect(s.host_ep.local_address());
  auto accepted = co_await std::move(incoming);
  if (!accepted) throw std::runtime_error("host accepted nothing");
  s.host = *accepted;
  co_await s.host.handshake();
  co_return s;
}

asio::awaitable<void> close_session(Session s) {
  s.viewer.close(0, "done");
  s.host.close(0, "done");
  co_await s.viewer_ep.wait_idle();
  co_await s.host_ep.wait_idle();
}

vs::Payload payload_of(std::size_t n, std::uint8_t seed) {
  auto p = std::make_shared<std::vector<std::uint8_t>>(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : *p) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return p;
}

struct Received {
  std::vector<qz_proto::assembler::Frame> frames;
  std::vector<std::size_t> sizes;  // of every datagram that arrived
  std::size_t dropped = 0;
};

// The viewer: reads datagrams until a frame comes out of the assembler, dropping those that
// `drop` picks (by arrival order and header).
asio::awaitable<Received> receive_frame(Connection viewer,
                                        std::function<bool(std::size_t, const qz_proto::packet::ShardHeader&)> drop) {
  qz_proto::assembler::Assembler assembler(8);
  Received out;
  for (std::size_t i = 0;; ++i) {
    std::vector<std::uint8_t> d = co_await viewer.read_datagram();
    out.sizes.push_back(d.size());
    auto h = qz_proto::packet::ShardHeader::parse(d);
    if (!h) throw std::runtime_error("a datagram that is not a shard arrived");
    if (drop(i, *h)) {
      ++out.dropped;
      continue;
    }
    auto r = assembler.ingest(d);
    if (auto* frames = std::get_if<std::vector<qz_proto::assembler::Frame>>(&r); frames && !frames->empty()) {
      out.frames = std::move(*frames);
      co_return out;
    }
  }
}

// The host paces one 300 KB frame at 5 % parity onto the connection; the viewer loses the first
// data shard of every block and still rebuilds the frame.
TEST(MediaQuic, PacedFrameArrivesAsShardDatagramsAndIsRepairedAfterLoss) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  Session s = rt.block_on(open_session(rt.executor()));

  const vs::Payload payload = payload_of(300'000, 3);
  auto drop_first_of_block = [](std::size_t, const qz_proto::packet::ShardHeader& h) { return h.shard_index == 0; };
  auto receiver = rt.spawn("viewer", receive_frame(s.viewer, drop_first_of_block));

  SteppingClock clock;
  auto quic = std::make_shared<vs::QuicMediaLink>(s.host, rt.handle());
  auto link = std::make_shared<StampingLink>(quic, clock);
  const qz_proto::fec::FecEncoder encoder(qz_proto::fec::kShardLen);
  vs::FrameToSend frame{payload, 1, false, false, 0};
  vs::PreparedFrame prepared{frame, encoder.encode_frame(1, *payload, 5, 0)};
  const std::size_t count = prepared.shards->size();

  auto [tx, rx] = qz_base::bounded_channel<vs::PreparedFrame>(1);
  ASSERT_TRUE(tx.try_send(std::move(prepared)).sent());
  tx = {};
  auto in_flight = std::make_shared<std::atomic<std::size_t>>(1);
  vs::Cells cells = vs::Cells::make(12, in_flight);
  vs::SendSettings settings;
  settings.fec = qz_stream::linkpolicy::Fec::Fixed;
  settings.max_mbps = 60;
  settings.clock = &clock;
  settings.bounded_frame_pacing = false;
  vs::run(std::move(rx), link, cells, {}, settings);

  Received got = rt.block_on(receiver.join());
  EXPECT_EQ(cells.failures->load(), 0u);
  EXPECT_EQ(in_flight->load(), 0u);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0].id, 1u);
  EXPECT_TRUE(got.frames[0].repaired);
  EXPECT_EQ(got.frames[0].data, *payload);
  EXPECT_GT(got.dropped, 0u);
  std::set<std::size_t> sizes(got.sizes.begin(), got.sizes.end());
  EXPECT_EQ(sizes, std::set<std::size_t>{1045});

  // Every datagram went out, one gap after the other: a 1045-byte datagram's wire time at the
  // 12 Mbit/s start estimate (times the pacing gain) is longer than the frame budget's share.
  ASSERT_EQ(link->stamps.size(), count);
  const auto span = link->stamps.back() - link->stamps.front();
  const auto gap = link->stamps[1] - link->stamps[0];
  EXPECT_GT(gap, 0ns);
  for (std::size_t i = 1; i < count; ++i) EXPECT_EQ(link->stamps[i] - link->stamps[i - 1], gap) << "datagram " << i;
  EXPECT_EQ(span, gap * static_cast<long>(count - 1));
  EXPECT_GT(span, 15ms) << "the frame was not paced over its span";

  rt.block_on(close_session(std::move(s)));
}

struct StreamRead {
  std::vector<std::uint8_t> bytes;
};

asio::awaitable<StreamRead> read_reliable_stream(Connection viewer, std::optional<std::uint64_t> stop_after_header) {
  qz_net::quic::RecvStream stream = co_await viewer.accept_uni();
  StreamRead out;
  if (stop_after_header) {
    out.bytes.resize(1 + qz_proto::lossless::kHeaderLen);
    co_await stream.read_exact(out.bytes);
    stream.stop(*stop_after_header);
    co_return out;
  }
  out.bytes = co_await stream.read_to_end(16 << 20);
  co_return out;
}

asio::awaitable<std::string> reliable_outcome(Connection host, vs::FrameToSend frame) {
  try {
    co_await vs::send_reliable(host, std::move(frame));
  } catch (const qz_base::Error& e) {
    co_return std::string(e.what());
  }
  co_return std::string();
}

TEST(MediaQuic, ReliableFrameTravelsOnAStreamOfItsOwn) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  Session s = rt.block_on(open_session(rt.executor()));
  // Larger than the stream windows' first credit, so flow control is part of the delivery.
  const vs::Payload payload = payload_of(5 << 20, 9);
  auto reader = rt.spawn("viewer", read_reliable_stream(s.viewer, std::nullopt));
  std::string failure = rt.block_on(reliable_outcome(s.host, vs::FrameToSend{payload, 0x0102030405060708, true, true, 2}));
  EXPECT_EQ(failure, "");
  StreamRead got = rt.block_on(reader.join());
  ASSERT_EQ(got.bytes.size(), 14 + payload->size());
  const std::vector<std::uint8_t> head(got.bytes.begin(), got.bytes.begin() + 14);
  const std::vector<std::uint8_t> want_head{4, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0x00, 0x50, 0x00, 0x00};
  EXPECT_EQ(head, want_head);
  EXPECT_TRUE(std::equal(payload->begin(), payload->end(), got.bytes.begin() + 14));
  rt.block_on(close_session(std::move(s)));
}

TEST(MediaQuic, ReliableFailuresCarryTheirReasonAndAreCounted) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  Session s = rt.block_on(open_session(rt.executor()));

  // A viewer that stops the stream after the header. The payload is larger than the stream's
  // receive window, so it cannot all be acknowledged before the stop arrives.
  auto reader = rt.spawn("viewer", read_reliable_stream(s.viewer, 7));
  std::string stopped = rt.block_on(reliable_outcome(s.host, vs::FrameToSend{payload_of(12 << 20, 1), 5, true, true, 2}));
  EXPECT_EQ(stopped, "receiver stopped stream with code 7");
  rt.block_on(reader.join());

  // One byte over the header's limit: refused before a stream is opened.
  auto huge = std::make_shared<std::vector<std::uint8_t>>(qz_proto::lossless::kMaxPayload + 1);
  std::string too_large = rt.block_on(reliable_outcome(s.host, vs::FrameToSend{huge, 6, true, true, 2}));
  EXPECT_EQ(too_large, "payload is too large: 268435457 bytes");
  huge.reset();

  // A lost connection: the delivery task counts the failure and the next one starts on its own.
  s.viewer.close(9, "viewer gone");
  rt.block_on(s.host.closed());
  auto failures = std::make_shared<std::atomic<std::uint64_t>>(0);
  vs::QuicMediaLink link(s.host, rt.handle());
  EXPECT_TRUE(link.close_reason().has_value());
  link.start_reliable(vs::FrameToSend{payload_of(10, 2), 7, true, true, 2}, failures);
  std::string lost = rt.block_on(reliable_outcome(s.host, vs::FrameToSend{payload_of(10, 2), 8, true, true, 2}));
  EXPECT_NE(lost, "");
  EXPECT_NE(lost.find("viewer gone"), std::string::npos) << lost;
  rt.block_on(close_session(std::move(s)));
  // Shutting down waits for the delivery task, which has failed by then.
  rt.shutdown(5s);
  EXPECT_EQ(failures->load(), 1u);
}

}  // namespace
