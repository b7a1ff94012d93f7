// The proof of admission on a real QUIC connection: the viewer proves, the host replies and
// takes the media stream; a wrong tag, an oversized frame, silence or a proof from another
// connection close the connection with "support admission cancelled".
#include <thread>

#include <gtest/gtest.h>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "host/support/admission.hpp"
#include "stream/support/tests/helpers.hpp"
#include "host/support/tests/viewer_side.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace sa = qz_stream::support_auth;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using qz_test::message_of;

constexpr std::string_view kPassword = qz_test::kSupportPassword;

sa::WindowBinding binding() { return qz_test::support_binding(); }

sa::Key32 fingerprint() { return qz_test::support_fingerprint(); }

std::vector<std::uint8_t> frame(const std::string& json, std::optional<std::uint32_t> declared = std::nullopt) {
  const std::uint32_t n = declared.value_or(static_cast<std::uint32_t>(json.size()));
  std::vector<std::uint8_t> out = {sa::kAuthenticationTag, std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                                   std::uint8_t(n >> 8), std::uint8_t(n)};
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

struct AdmissionTest : ::testing::Test {
  qz_base::ManualClock clock;
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-admission-test", .workers = 1});
  std::shared_ptr<sa::HostWindow> window;
  qz_test::QuicPair pair;
  qz_test::SupportViewer viewer{std::string(kPassword), "a-1"};
  // The viewer's first stream when it is left unfinished.
  std::optional<qz_net::quic::BiStream> held;

  AdmissionTest() {
    sa::WindowOptions options;
    options.clock = &clock;
    options.runtime = runtime.handle();
    window = sa::HostWindow::create(binding(), qz_test::text_bytes(kPassword), fingerprint(), options);
    const auto challenge = window->begin(viewer.attempt(), viewer.start());
    window->finish_with_viewer_payload("a-1", viewer.finish(challenge, binding()), std::nullopt, {});
    pair.open(runtime);
  }
  ~AdmissionTest() override {
    held.reset();
    pair.close();
    runtime.shutdown(std::chrono::seconds(10));
  }

  // The host's side: the first stream, then the authentication; the error text or "".
  qz_base::JoinHandle<std::string> host_side() {
    auto task = [](qz_net::quic::Connection host, std::shared_ptr<sa::HostWindow> w,
                   qz_base::Clock* c) -> asio::awaitable<std::string> {
      try {
        auto first = co_await host.accept_bi();
        auto media = co_await sa::authenticate_host(std::move(first), host, w, *c);
        std::uint8_t byte = 0;
        co_await media.second.read_exact(std::span<std::uint8_t>(&byte, 1));
        co_return byte == 42 ? std::string() : std::string("wrong media byte");
      } catch (const std::exception& e) {
        co_return std::string(e.what());
      }
    };
    return runtime.spawn("host", task(pair.host, window, &clock));
  }

  // The viewer's side: sends `bytes` on its first stream, then (when `full`) finishes it and
  // gives back the host's reply frame.
  asio::awaitable<std::vector<std::uint8_t>> viewer_side(std::vector<std::uint8_t> bytes, bool full) {
    auto stream = co_await pair.viewer.open_bi();
    co_await stream.first.write_all(std::move(bytes));
    if (!full) {
      // Kept open: a stream let go here would end, and the host would read its end instead of
      // waiting for the rest.
      held = std::move(stream);
      co_return std::vector<std::uint8_t>();
    }
    co_await stream.first.finish();
    co_return co_await sa::read_frame(stream.second);
  }
  asio::awaitable<void> open_media() {
    auto media = co_await pair.viewer.open_bi();
    // A named local: g++ 12 cannot hold a braced list's array inside a co_await.
    std::vector<std::uint8_t> byte(1, 42);
    co_await media.first.write_all(std::move(byte));
  }

  std::string proof_json(const qz_net::quic::Connection& on) {
    return qz_base::json::encode(viewer.proof(fingerprint(), runtime.block_on(sa::exporter(on))));
  }
  std::string close_reason_seen_by_viewer() {
    auto wait = [](qz_net::quic::Connection c) -> asio::awaitable<std::string> { co_return (co_await c.closed()).reason(); };
    return runtime.block_on(wait(pair.viewer));
  }
};

TEST_F(AdmissionTest, ProofReplyAndMediaStream) {
  auto host = host_side();
  const auto reply = runtime.block_on(viewer_side(frame(proof_json(pair.viewer)), true));
  const auto mac = qz_base::json::decode<sa::Key32>(std::span<const std::uint8_t>(reply));
  EXPECT_NO_THROW(viewer.check_reply(fingerprint(), runtime.block_on(sa::exporter(pair.viewer)), mac));
  runtime.block_on(open_media());
  EXPECT_EQ(runtime.block_on(host.join()), "");
  EXPECT_FALSE(window->accepting_new_sessions());
}

TEST_F(AdmissionTest, WrongTagIsRefusedAndTheConnectionClosed) {
  auto host = host_side();
  auto bytes = frame(proof_json(pair.viewer));
  bytes[0] = 7;
  runtime.block_on(viewer_side(bytes, false));
  EXPECT_EQ(runtime.block_on(host.join()), "support authentication required");
  EXPECT_EQ(close_reason_seen_by_viewer(), "support admission cancelled");
}

TEST_F(AdmissionTest, OversizedFrameIsRefusedBeforeItsBody) {
  auto host = host_side();
  runtime.block_on(viewer_side(frame("", 32769), false));
  EXPECT_EQ(runtime.block_on(host.join()), "support frame too large");
}

TEST_F(AdmissionTest, SilenceTimesOutOnTheClock) {
  auto host = host_side();
  runtime.block_on(viewer_side({sa::kAuthenticationTag}, false));
  // The wait seen first may be the one for the tag, replaced by the frame's own once the tag is
  // read: move the clock on for whichever wait is there until the host gives up.
  qz_base::advance_until(clock, 8s, "the host's admission to end", [&] { return host.is_finished(); });
  EXPECT_EQ(runtime.block_on(host.join()), "support authentication timed out");
  EXPECT_EQ(close_reason_seen_by_viewer(), "support admission cancelled");
}

TEST_F(AdmissionTest, ProofFromAnotherConnectionFails) {
  qz_test::QuicPair other;
  other.open(runtime);
  auto host = host_side();
  runtime.block_on(viewer_side(frame(proof_json(other.viewer)), false));
  EXPECT_EQ(runtime.block_on(host.join()), "support channel authentication failed");
  other.close();
}

TEST(SupportApprovalUser, FirstSixKeyBytesInHex) {
  sa::Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  EXPECT_EQ(sa::approval_user_id(key), "Anonymous support viewer · a0a1a2a3a4a5");
}

}  // namespace
