#include <cstdlib>
#include <condition_variable>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "base/bounded_wait.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "signal/login.hpp"
#include "signal/quic.hpp"
#include "signal/tls_trust.hpp"
#include "signal/transport.hpp"
#include "signal/wss.hpp"

namespace qz_signal {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

tcp::endpoint ep(const char* ip, unsigned short port = 443) { return tcp::endpoint(asio::ip::make_address(ip), port); }

TEST(HostedUrl, Table) {
  const std::string hosted(transport::kHostedDirectoryHost);
  struct Case {
    std::string address;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"wss://dir.example", "wss://dir.example/v1/registry"},
      {"https://dir.example:8443", "wss://dir.example:8443/v1/registry"},
      {"ws://127.0.0.1:9000///", "ws://127.0.0.1:9000/v1/registry"},
      {"http://dir.example/api", "ws://dir.example/api/v1/registry"},
      {"wss://dir.example/v1/custom", "wss://dir.example/v1/custom"},
      {"wss://dir.example/v1", "wss://dir.example/v1/v1/registry"},
      {"wss://" + hosted + "/v1/signal", "wss://" + hosted + "/v1/registry"},
      {"ws://" + hosted + "/v1/signal//", "ws://" + hosted + "/v1/registry"},
      {"WSS://dir.example", std::nullopt},
      {"127.0.0.1:9000", std::nullopt},
      {"ftp://dir.example", std::nullopt},
      {"dir.example", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport::hosted_url(c.address), c.url) << c.address;
    EXPECT_EQ(transport::is_hosted(c.address), c.url.has_value()) << c.address;
  }
}

TEST(ParseUrl, Parts) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    unsigned port;
    std::string target;
  };
  const Case cases[] = {
      {"wss://dir.example/v1/registry", true, "dir.example", 443, "/v1/registry"},
      {"ws://dir.example/v1/registry", false, "dir.example", 80, "/v1/registry"},
      {"ws://127.0.0.1:9000/v1/registry?x=1#frag", false, "127.0.0.1", 9000, "/v1/registry?x=1"},
      {"wss://[::1]:8443/v1/registry", true, "::1", 8443, "/v1/registry"},
      {"wss://[2001:db8::1]/v1/registry", true, "2001:db8::1", 443, "/v1/registry"},
  };
  for (const auto& c : cases) {
    const auto u = wss::parse_url(c.url);
    EXPECT_EQ(u.tls, c.tls) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
  }
  EXPECT_EQ(error_of([] { wss::parse_url("wss:///v1/registry"); }), "directory URL has no host");
  EXPECT_EQ(error_of([] { wss::parse_url("ws://:80/v1/registry"); }), "directory URL has no host");
  // A URL that would put white space or a line break into the request line builds no request.
  EXPECT_NE(error_of([] { wss::parse_url("ws://dir.example/v1/registry\r\nX: y"); }), "<no error>");
  EXPECT_NE(error_of([] { wss::parse_url("ws://dir.example:99999/"); }), "<no error>");
}

TEST(Fingerprint, Parse) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  EXPECT_EQ(quic::parse_fingerprint(lower), quic::parse_fingerprint(upper));
  EXPECT_EQ(quic::parse_fingerprint("00ff" + std::string(60, '0'))[1], 0xff);
  EXPECT_EQ(error_of([] { quic::parse_fingerprint(std::string(63, 'a')); }),
            "server fingerprint must be 64 hex chars, got 63");
  EXPECT_EQ(error_of([] { quic::parse_fingerprint(std::string(65, 'a')); }),
            "server fingerprint must be 64 hex chars, got 65");
  // 64 bytes of which two form one non-ASCII character.
  EXPECT_EQ(error_of([] { quic::parse_fingerprint(std::string(62, 'a') + "\xc3\xa9"); }),
            "invalid digit found in string");
  EXPECT_EQ(error_of([] { quic::parse_fingerprint(std::string(63, 'a') + "g"); }), "invalid digit found in string");
}

TEST(QuicAddress, Parse) {
  EXPECT_EQ(quic::parse_socket_address("127.0.0.1:9000").port(), 9000);
  EXPECT_TRUE(quic::parse_socket_address("[::1]:9000").address().is_v6());
  for (const char* bad : {"localhost:9000", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "::1:9000", "[::1]9000",
                          "dir.example:443"}) {
    EXPECT_EQ(error_of([&] { quic::parse_socket_address(bad); }), "invalid socket address syntax") << bad;
  }
}

TEST(Transport, RefusalsBeforeAnyNetworkActivity) {
  auto rt = qz_base::Runtime::current_thread({.name = "qz-test"});
  auto attempt = [&](std::string address, std::optional<std::string> fp, std::optional<std::string> token,
                     std::optional<wss::IpFamily> family = std::nullopt,
                     std::optional<asio::ip::address> source = std::nullopt) {
    return error_of([&] {
      (void)rt.block_on(transport::connect_family_from(address, fp, token, family, source));
    });
  };
  const std::string fp(64, 'a');
  EXPECT_EQ(attempt("WSS://dir.example", std::nullopt, std::nullopt),
            "a self-hosted directory needs its certificate fingerprint (signal-fp)");
  EXPECT_EQ(attempt("127.0.0.1:9", std::nullopt, std::nullopt),
            "a self-hosted directory needs its certificate fingerprint (signal-fp)");
  EXPECT_EQ(attempt("localhost:9000", fp, std::nullopt), "invalid socket address syntax");
  EXPECT_EQ(attempt("127.0.0.1:9000", std::string(63, 'a'), std::nullopt),
            "server fingerprint must be 64 hex chars, got 63");
  // The name below is never resolved: each of these fails first.
  EXPECT_EQ(attempt("wss://dir.invalid", std::nullopt, std::string("a\nb")),
            "the saved device token has characters that cannot go in a header");
  EXPECT_EQ(attempt("wss://dir.invalid", std::nullopt, std::string("a\x7f")),
            "the saved device token has characters that cannot go in a header");
  EXPECT_EQ(attempt("wss://dir.invalid", std::nullopt, std::nullopt, wss::IpFamily::V6,
                    asio::ip::make_address("127.0.0.1")),
            "directory source address does not match requested IP family");
  EXPECT_EQ(attempt("wss://:443", std::nullopt, std::nullopt), "directory URL has no host");
}

TEST(InterleavedTargets, Order) {
  using V = std::vector<tcp::endpoint>;
  struct Case {
    const char* what;
    V resolved;
    V expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"four v4 of five, then v6",
       {ep("10.0.0.1"), ep("10.0.0.2"), ep("10.0.0.3"), ep("10.0.0.4"), ep("10.0.0.5"), ep("::1"), ep("::2")},
       {ep("10.0.0.1"), ep("::1"), ep("10.0.0.2"), ep("::2"), ep("10.0.0.3"), ep("10.0.0.4")}},
      {"six v4 and two v6",
       {ep("10.0.0.1"), ep("10.0.0.2"), ep("10.0.0.3"), ep("10.0.0.4"), ep("10.0.0.5"), ep("10.0.0.6"), ep("::1"),
        ep("::2")},
       {ep("10.0.0.1"), ep("::1"), ep("10.0.0.2"), ep("::2"), ep("10.0.0.3"), ep("10.0.0.4")}},
      {"v6 leads", {ep("::1"), ep("10.0.0.1"), ep("::2")}, {ep("::1"), ep("10.0.0.1"), ep("::2")}},
      {"duplicates once", {ep("10.0.0.1"), ep("10.0.0.1"), ep("10.0.0.1", 80)}, {ep("10.0.0.1"), ep("10.0.0.1", 80)}},
  };
  for (const auto& c : cases) EXPECT_EQ(wss::interleaved_targets(c.resolved), c.expected) << c.what;
}

// The race on a manual clock: every attempt's start time is recorded, and the test decides which
// attempts connect (to a local listener) and which are refused or never answer.
class RaceTest : public ::testing::Test {
 protected:
  struct Attempt {
    tcp::endpoint target;
    qz_base::Instant at;
  };

  void SetUp() override {
    listener_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }

  wss::OpenTcp opener(std::function<int(const tcp::endpoint&)> fate) {
    // fate: 0 connects to the listener, 1 is refused at once, 2 never answers.
    return [this, fate](tcp::endpoint target) -> asio::awaitable<std::unique_ptr<tcp::socket>> {
      {
        std::lock_guard lock(mu_);
        attempts_.push_back({target, clock_.now()});
      }
      cv_.notify_all();
      auto ex = co_await asio::this_coro::executor;
      const int f = fate(target);
      if (f == 1) throw qz_base::IoError(qz_base::IoKind::ConnectionRefused, "connection refused");
      if (f == 2) {
        co_await clock_.sleep_until(qz_base::Instant::max());
      }
      auto s = std::make_unique<tcp::socket>(ex);
      co_await s->async_connect(listener_->local_endpoint(), asio::use_awaitable);
      co_return s;
    };
  }

  void wait_attempts(std::size_t n) {
    std::unique_lock lock(mu_);
    qz_base::wait_bounded(cv_, lock, fmt::format("{} connection attempts", n), [&] { return attempts_.size() >= n; },
                          [&] { return fmt::format("{} made", attempts_.size()); });
  }

  std::vector<Attempt> attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

  asio::io_context io_;
  std::optional<tcp::acceptor> listener_;
  qz_base::ManualClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Attempt> attempts_;
};

TEST_F(RaceTest, RefusedAttemptsDoNotHurryTheNextOne) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-race", .workers = 1});
  const std::vector<tcp::endpoint> targets = {ep("10.0.0.1"), ep("10.0.0.2"), ep("10.0.0.3")};
  auto handle = rt.spawn("race", wss::race_tcp(clock_, targets, opener([](const tcp::endpoint&) { return 1; })));
  const auto start = clock_.now();
  // Attempt 0 is refused at once; attempts 1 and 2 sleep until 200 and 400 ms, and the refusal
  // does not wake them.
  wait_attempts(1);
  clock_.wait_for_sleepers(2);
  EXPECT_EQ(attempts().size(), 1u);
  clock_.advance(std::chrono::milliseconds(200));
  wait_attempts(2);
  clock_.advance(std::chrono::milliseconds(200));
  const std::string err = error_of([&] { (void)rt.block_on(handle.join()); });
  EXPECT_EQ(err, "directory TCP candidates unavailable");
  const auto got = attempts();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].target, targets[k]);
    EXPECT_EQ(got[k].at - start, k * wss::kRaceStagger);
  }
}

TEST_F(RaceTest, FirstConnectionWinsAndSilentAttemptsTimeOut) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-race", .workers = 1});
  qz_base::Thread io_thread("qz-race-io", [this] {
    auto guard = asio::make_work_guard(io_);
    listener_->async_accept([](boost::system::error_code, tcp::socket) {});
    io_.run();
  });
  // Attempt 0 never answers; attempt 1 connects once it starts at 200 ms.
  auto fate = [](const tcp::endpoint& t) { return t == ep("10.0.0.1") ? 2 : 0; };
  const std::vector<tcp::endpoint> targets = {ep("10.0.0.1"), ep("10.0.0.2"), ep("10.0.0.3")};
  auto handle = rt.spawn("race", wss::race_tcp(clock_, targets, opener(fate)));
  clock_.wait_for_sleepers(4);  // attempt 0: its limit and its endless wait; attempts 1 and 2
  clock_.advance(std::chrono::milliseconds(200));
  auto socket = rt.block_on(handle.join());
  ASSERT_TRUE(socket);
  EXPECT_TRUE(socket->is_open());
  // The third attempt never started.
  EXPECT_EQ(attempts().size(), 2u);
  io_.stop();
}

TEST(RaceEmpty, FailsAtOnce) {
  auto rt = qz_base::Runtime::current_thread({.name = "qz-test"});
  qz_base::ManualClock clock;
  EXPECT_EQ(error_of([&] { (void)rt.block_on(wss::race_tcp(clock, {}, wss::OpenTcp(&wss::open_tcp))); }),
            "directory TCP candidates unavailable");
}

TEST(StartupTrace, OnlyTheExactValueOne) {
  qz_base::ManualClock clock;
  const auto start = clock.now();
  clock.advance(std::chrono::microseconds(12'999));
  struct Case {
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {"1", "startup trace: wss dns 12ms\n"}, {"true", ""}, {"01", ""}, {"", ""}, {nullptr, ""}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("QZ_STARTUP_TRACE", c.value, 1);
    } else {
      ::unsetenv("QZ_STARTUP_TRACE");
    }
    testing::internal::CaptureStderr();
    wss::startup_trace("dns", start, clock);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << (c.value ? c.value : "unset");
  }
  ::unsetenv("QZ_STARTUP_TRACE");
}

TEST(Origins, ApiBaseAndTrustedWebOrigin) {
  struct Case {
    std::string url;
    std::string base;    // or the start of the error
    std::string origin;  // or the start of the error
  };
  const std::string self_hosted = " is a self-hosted directory; signing in applies to the hosted one";
  const Case cases[] = {
      {"wss://Dir.Example:8443/v1/registry", "https://Dir.Example:8443", "https://dir.example:8443"},
      {"wss://dir.example:443/v1/registry", "https://dir.example:443", "https://dir.example"},
      {"ws://dir.example:80", "http://dir.example:80", "http://dir.example"},
      {"https://dir.example///", "https://dir.example", "https://dir.example"},
      {"ws://", "http://", "the directory URL has no host"},
      {"WSS://dir.example", "WSS://dir.example" + self_hosted, "https://dir.example"},
      {"wss://user:pw@dir.example", "https://user:pw@dir.example", "the directory URL must not contain user information"},
      {"wss://[::1]:8443/x", "https://[::1]:8443", "https://[::1]:8443"},
      {"wss://[0:0::1]", "https://[0:0::1]", "https://[::1]"},
      {"ftp://dir.example", "ftp://dir.example" + self_hosted, "the directory URL does not use HTTP or WebSocket transport"},
      {"wss://dir.example/?", "https://dir.example", "the directory URL must not contain a query or fragment"},
      {"wss://dir.example#", "https://dir.example#", "the directory URL must not contain a query or fragment"},
      {"wss://127.1/", "https://127.1", "invalid directory URL: invalid IPv4 address"},
      {"wss://d%69r.example/", "https://d%69r.example", "invalid directory URL: the host has characters"},
  };
  for (const auto& c : cases) {
    std::string base;
    const std::string base_err = error_of([&] { base = login::api_base(c.url); });
    EXPECT_EQ(base_err == "<no error>" ? base : base_err.substr(0, c.base.size()), c.base) << c.url;
    std::string origin;
    const std::string origin_err = error_of([&] { origin = login::trusted_web_origin(c.url); });
    EXPECT_EQ(origin_err == "<no error>" ? origin : origin_err.substr(0, c.origin.size()), c.origin) << c.url;
  }
}

TEST(Login, RefusalsBeforeAnyRequest) {
  EXPECT_EQ(error_of([] { login::fetch_device_identity_blocking("wss://dir.invalid", "  \t "); }),
            "the device credential is empty");
  // A credential over plain http only to a loopback literal.
  EXPECT_EQ(error_of([] { login::fetch_device_identity_blocking("ws://192.0.2.1/v1/registry", "c"); }),
            tls_trust::CleartextCredentialRefused().message());
  EXPECT_EQ(error_of([] { login::fetch_device_identity_blocking("ws://localhost:1/v1/registry", "c"); }),
            tls_trust::CleartextCredentialRefused().message());
}

TEST(Login, RejectedIsKnownByTypeNotText) {
  const qz_base::Error plain("this device sign-in is no longer valid");
  EXPECT_FALSE(login::account_authentication_rejected(plain));
  const login::AccountAuthenticationRejected rejected;
  EXPECT_TRUE(login::account_authentication_rejected(rejected));
  EXPECT_TRUE(login::account_authentication_rejected(qz_base::Error("refresh", rejected)));
}

TEST(TlsTrust, Loopback) {
  for (const char* yes : {"127.0.0.1", "127.5.6.7", "::1", "[::1]"}) EXPECT_TRUE(tls_trust::is_loopback_literal(yes)) << yes;
  for (const char* no : {"localhost", "10.0.0.1", "::ffff:127.0.0.1", "", "127.1"}) {
    EXPECT_FALSE(tls_trust::is_loopback_literal(no)) << no;
  }
}

}  // namespace
}  // namespace qz_signal
