#include "client/session/recovery.hpp"

#include <gtest/gtest.h>

#include "client/connect/reach.hpp"
#include "net/quic/error.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qz_client::recovery;
namespace quic = qz_net::quic;
namespace reach = qz_net::reach;

TEST(Recovery, GraceRemaining) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_EQ(recovery_grace_remaining(start, start + 59500ms), std::chrono::nanoseconds(500ms));
  EXPECT_EQ(recovery_grace_remaining(start, start + 60s - 1ns), 1ns);
  EXPECT_FALSE(recovery_grace_remaining(start, start + 60s));
  EXPECT_FALSE(recovery_grace_remaining(start, start + 61s));
  EXPECT_EQ(recovery_grace_remaining(start, start), std::chrono::nanoseconds(60s));
}

quic::ConnectionError closed(std::uint64_t code, quic::CloseKind kind = quic::CloseKind::ApplicationClosed) {
  return quic::ConnectionError(kind, code, "bye");
}

TEST(Recovery, Classification) {
  struct Case {
    const char* name;
    std::shared_ptr<const qz_base::Error> error;  // keeps the outermost level's type
    bool desktop_unavailable, retryable;
  };
  const qz_base::Error deep77 = qz_base::Error("read frame", qz_base::Error("stream read", quic::StreamError::closed().context("x")));
  const Case cases[] = {
      {"code 77", closed(77).clone(), true, false},
      {"code 75", closed(75).clone(), false, false},
      {"code 78", closed(78).clone(), false, false},
      {"77 closed by this side", closed(77, quic::CloseKind::LocallyClosed).clone(), false, false},
      {"77 under a stream read", qz_base::Error("stream read", closed(77)).clone(), true, false},
      {"77 several causes deep", qz_base::Error("session", qz_base::Error("write control", qz_base::Error("stream write", closed(77)))).clone(), true, false},
      {"a stream error without a close", deep77.clone(), false, false},
      {"the connection layer's own kind", qz_base::Error("reconnect", reach::HostDesktopUnavailable()).clone(), true, false},
      {"no candidate", qz_base::Error("reconnect", reach::ConnectUnavailable()).clone(), false, true},
      {"identity changed", qz_base::Error("reconnect", reach::HostIdentityChanged()).clone(), false, false},
      {"handshake rejected", reach::HandshakeRejected().clone(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_desktop_unavailable_error(*c.error), c.desktop_unavailable) << c.name;
    EXPECT_EQ(retryable_recovery_connect_error(*c.error), c.retryable) << c.name;
  }
}

}  // namespace
