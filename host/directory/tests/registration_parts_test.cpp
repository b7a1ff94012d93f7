// The parts of host registration that need no peer: the announced address list, the relay
// renewal callback's warning rule, terminal-safe texts, the Team channel URL and the sign-in's
// polling schedule.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "host/directory/login.hpp"
#include "host/directory/registration.hpp"
#include "host/directory/team_rendezvous.hpp"
#include "host/directory/turn_renewal.hpp"

namespace {

namespace sc = qz_stream::signal_client;
using sc::Endpoint;

// Dereferences the parse result unchecked, so it is for literals known to be valid addresses.
Endpoint ep(const char* text) { return *sc::parse_socket_addr(text); }

// A socket with fixed answers; no local address stands for one that cannot be read. These tests
// never arm a rendezvous, so a call to it throws.
class StaticSocket final : public sc::MediaSocket {
 public:
  StaticSocket(std::optional<Endpoint> local, std::optional<Endpoint> pub) : local_(local), public_(pub) {}
  std::optional<Endpoint> local_addr() const override { return local_; }
  std::optional<Endpoint> public_addr() const override { return public_; }
  std::unique_ptr<sc::ArmedRendezvous> rendezvous(const std::string&, std::vector<sc::IpAddress>, std::vector<Endpoint>,
                                                  qz_base::Duration) override {
    qz_base::fail("not here");
  }

 private:
  std::optional<Endpoint> local_, public_;
};

// A port mapping that never changes, with nullopt for one that has no address; wait() finishes at
// once.
class StaticMapping final : public sc::PortMapping {
 public:
  explicit StaticMapping(std::optional<Endpoint> e) : e_(e) {}
  std::optional<Endpoint> current() const override { return e_; }
  boost::asio::awaitable<void> wait() override { co_return; }

 private:
  std::optional<Endpoint> e_;
};

TEST(AnnouncedDirect, OrderAndFirstOccurrence) {
  const sc::MediaSockets sockets = {
      std::make_shared<StaticSocket>(ep("0.0.0.0:9000"), ep("203.0.113.1:9000")),
      std::make_shared<StaticSocket>(ep("[::]:9000"), ep("[2001:db8::1]:9000")),
      std::make_shared<StaticSocket>(std::nullopt, std::nullopt),
  };
  const std::vector<std::shared_ptr<sc::PortMapping>> mappings = {
      std::make_shared<StaticMapping>(std::nullopt),
      std::make_shared<StaticMapping>(ep("198.51.100.7:40000")),
      std::make_shared<StaticMapping>(ep("203.0.113.1:9000")),
  };
  const auto list = sc::announced_direct(mappings, sockets, {"192.168.1.5:9000", "198.51.100.7:40000"});
  EXPECT_EQ(list, (std::vector<std::string>{"198.51.100.7:40000", "203.0.113.1:9000", "[2001:db8::1]:9000",
                                             "192.168.1.5:9000"}));
  EXPECT_EQ(sc::quoted_list(list), R"(["198.51.100.7:40000", "203.0.113.1:9000", "[2001:db8::1]:9000", "192.168.1.5:9000"])");
  EXPECT_EQ(sc::quoted_list({}), "[]");
}

// The family is judged by a socket's local address, so the unreadable first socket is passed over.
// With no IPv6 socket in the list the result is null, which callers have to check.
TEST(SocketForFamily, FirstReadableOfTheFamily) {
  auto unreadable = std::make_shared<StaticSocket>(std::nullopt, std::nullopt);
  auto v4 = std::make_shared<StaticSocket>(ep("0.0.0.0:9000"), std::nullopt);
  auto v6 = std::make_shared<StaticSocket>(ep("[::]:9000"), std::nullopt);
  const sc::MediaSockets sockets = {unreadable, v4, v6};
  EXPECT_EQ(sc::socket_for_family(sockets, ep("1.2.3.4:5000")), v4);
  EXPECT_EQ(sc::socket_for_family(sockets, ep("[2001:db8::9]:5000")), v6);
  EXPECT_EQ(sc::socket_for_family({unreadable, v4}, ep("[2001:db8::9]:5000")), nullptr);
}

TEST(TurnRenewal, OneWarningPerRunOfFailures) {
  EXPECT_FALSE(sc::turn_renewal(std::nullopt, qz_stream::account::Role::Host));
  EXPECT_FALSE(sc::turn_renewal("127.0.0.1:4433", qz_stream::account::Role::Host));

  std::vector<std::string> lines;
  bool fail = true;
  std::optional<std::string> saved = "cred";
  std::vector<std::string> asked_with;
  sc::TurnRenewalHooks hooks;
  // The hooks capture by reference, so changing `fail` and `saved` later steers a callback that
  // already exists.
  hooks.credential = [&](qz_stream::account::Role role) {
    EXPECT_EQ(role, qz_stream::account::Role::Host);
    return saved;
  };
  hooks.fetch = [&](const std::string& dir, const std::string& cred) {
    EXPECT_EQ(dir, "wss://directory.example");
    asked_with.push_back(cred);
    if (fail) qz_base::fail("relay unavailable or disabled (HTTP 503 Service Unavailable)");
    return qz_net::turn::TurnConfig("r:3478", "u", "p");
  };
  hooks.err = [&](const std::string& l) { lines.push_back(l); };
  auto renew = sc::turn_renewal("wss://directory.example", qz_stream::account::Role::Host, hooks);
  ASSERT_TRUE(renew);
  // Three failures in a row give a single line. The success below ends the run, so the next
  // failure is reported again and makes the second line.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*renew)());
  EXPECT_EQ(lines, std::vector<std::string>{
                       "TURN credentials could not be renewed: relay unavailable or disabled (HTTP 503 Service Unavailable)"});
  fail = false;
  auto got = (*renew)();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->server, "r:3478");
  fail = true;
  EXPECT_FALSE((*renew)());
  EXPECT_EQ(lines.size(), 2u);
  // Without a saved credential nothing is asked and nothing printed.
  saved.reset();
  EXPECT_FALSE((*renew)());
  // Three failed fetches, one success and one more failure make five; the call without a
  // credential never reached fetch.
  EXPECT_EQ(asked_with.size(), 5u);
  EXPECT_EQ(lines.size(), 2u);
  // A credential that cannot be read is silent too.
  hooks.credential = [](qz_stream::account::Role) -> std::optional<std::string> { qz_base::fail("credential store is busy"); };
  // The fetch hook expects the wss address, so reaching it from this https callback would fail the
  // test. The error from the credential hook must not escape from the call either.
  auto renew2 = sc::turn_renewal("https://directory.example", qz_stream::account::Role::Host, hooks);
  ASSERT_TRUE(renew2);
  EXPECT_FALSE((*renew2)());
  EXPECT_EQ(lines.size(), 2u);
}

TEST(Printable, ControlCharactersGo) {
  EXPECT_EQ(qz_stream::account::printable("https://example.com/device"), "https://example.com/device");
  // Only the escape byte goes, and the "[2J" after it remains as plain text that a terminal no
  // longer obeys.
  EXPECT_EQ(qz_stream::account::printable("AB\x1b[2J-CD\r\n\x07"), "AB[2J-CD");
  // The bytes C2 9B are the UTF-8 form of U+009B, a control character beyond ASCII, so filtering
  // single bytes below 0x20 would miss it.
  EXPECT_EQ(qz_stream::account::printable("x\x7fy\xc2\x9bz"), "xyz");
  // Other multi-byte characters have to pass through whole.
  EXPECT_EQ(qz_stream::account::printable("caf\xc3\xa9 \xe2\x80\x94"), "caf\xc3\xa9 \xe2\x80\x94");
}

// The cases cover scheme mapping in either letter case, bracketed IPv6 hosts, the dropping of path
// and query, and the message for each kind of bad address.
TEST(TeamRendezvousUrl, Forms) {
  struct Case {
    const char* controller;
    std::string url;  // empty: error below
    std::string error;
  };
  const Case cases[] = {
      {"https://team.example:8443/api/v1?x=1#f", "wss://team.example:8443/v2/host/rendezvous", ""},
      {"http://127.0.0.1:9000", "ws://127.0.0.1:9000/v2/host/rendezvous", ""},
      {"HTTPS://team.example", "wss://team.example/v2/host/rendezvous", ""},
      {"https://[2001:db8::1]:443/", "wss://[2001:db8::1]:443/v2/host/rendezvous", ""},
      {"ftp://team.example", "", "invalid Team controller scheme"},
      {"https:team.example", "", "invalid Team rendezvous URL"},
      {"https://", "", "invalid Team rendezvous URL"},
      {"team.example", "", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller);
    std::string got, error;
    try {
      got = qz_stream::team_rendezvous::rendezvous_url(c.controller);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Both texts are compared in every case: a failure must leave `got` empty, and a success must
    // leave `error` empty.
    EXPECT_EQ(got, c.url);
    EXPECT_EQ(error, c.error);
  }
}

// The sign-in's wait: first poll at once, then one per interval on the clock, and the local
// expiry without a further poll.
TEST(WaitForToken, Schedule) {
  using qz_signal::login::DeviceCode;
  using qz_signal::login::TokenPoll;
  struct Case {
    const char* what;
    std::uint64_t expires_in, interval;
    int pending_polls;  // polls answered "pending" before the credential comes (-1: never)
    int polls;          // polls made
    std::string error;
  };
  // With an expiry of 10 s and an interval of 3 s, polls fall at 0, 3, 6 and 9 s; the next would
  // be at 12 s, past the deadline, so four are made. An interval of 0 is taken as 1 s, giving
  // polls at 0, 1, 2 and 3 s. An expiry of 0 still allows the immediate first poll.
  const Case cases[] = {
      {"issued on the third poll", 600, 5, 2, 3, ""},
      {"interval 0 polls every second", 600, 0, 3, 4, ""},
      {"expires_in 0 allows one poll", 0, 0, -1, 1, "the code expired before anyone entered it; run this again"},
      {"pending until the deadline", 10, 3, -1, 4, "the code expired before anyone entered it; run this again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qz_base::ManualClock clock;
    auto rt = qz_base::Runtime::multi_thread({.name = "qz-login-test", .workers = 2});
    // The poll callback runs on the runtime's threads while the test's thread reads the list, so
    // both take this lock.
    std::mutex mu;
    std::vector<qz_base::Instant> polled;
    auto poll = [&](const std::string& url, const std::string& code) -> TokenPoll {
      EXPECT_EQ(url, "wss://d.example");
      EXPECT_EQ(code, "dc");
      std::lock_guard lock(mu);
      polled.push_back(clock.now());
      // The current poll is already in the list. With two pending polls, the third makes the size
      // 3 > 2 and gets the credential.
      if (c.pending_polls >= 0 && static_cast<int>(polled.size()) > c.pending_polls) {
        return qz_signal::login::IssuedDevice{"tok", std::nullopt};
      }
      return qz_signal::login::TokenPending{};
    };
    const DeviceCode code{"dc", "ABCD", "https://d.example/device", c.expires_in, c.interval};
    auto task = rt.spawn("wait", qz_signal::login::wait_for_token("wss://d.example", code, clock, poll));
    // Reading the start after the spawn is exact, because the manual clock does not move until it
    // is advanced below.
    const auto start = clock.now();
    // Move time on whenever the wait sleeps, until it ends.
    qz_base::advance_until(clock, std::chrono::seconds(1), "the token wait to end", [&] { return task.is_finished(); });
    std::string error;
    try {
      (void)rt.block_on(task.join());
    } catch (const std::exception& e) {
      error = e.what();
    }
    // An issued credential leaves this empty, as does the expected text in those cases.
    EXPECT_EQ(error, c.error);
    std::lock_guard lock(mu);
    // Must be fatal: with a wrong number of polls the times compared below would mean little.
    ASSERT_EQ(static_cast<int>(polled.size()), c.polls);
    const auto gap = std::chrono::seconds(c.interval == 0 ? 1 : c.interval);
    // Poll i belongs at i intervals after the start, so an interval of 5 s puts three polls at 0,
    // 5 and 10 s.
    for (std::size_t i = 0; i < polled.size(); ++i) EXPECT_EQ(polled[i] - start, gap * static_cast<int>(i)) << i;
  }
}

}  // namespace
