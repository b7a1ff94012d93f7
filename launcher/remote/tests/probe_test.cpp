/*
 * Follows a typed address from parsing, through the probe, to the saved connection. A probe ends
 * in one of two updates: the certificate fingerprint the host presented, or a text saying why it
 * could not be reached. FakeHost answers on loopback from a thread of its own, so real connections
 * are made without an outside network. Some tests call the probe directly with a chosen resolver
 * and a manual clock, while others go through App and look at its notice, its dialog and the
 * connections file.
 */
#include "launcher/remote/probe.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "base/parse.hpp"
#include "base/thread.hpp"
#include "launcher/shell/app.hpp"
#include "net/identity.hpp"
#include "tests/harness/process.hpp"

namespace qz_launcher::address_probe {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using U = viewer_launch::Update;

// A text without a port gets 7000. Surrounding space is refused here, not trimmed, and 70000 is
// refused because a port ends at 65535.
TEST(AddressProbe, TypedTexts) {
  struct Case {
    const char* text;
    // Unset means that the text has to be refused; the other expectations are then skipped.
    std::optional<std::string> host;
    unsigned port = 0;
    // True for an IPv6 address whether or not it was typed with brackets.
    bool bracketed = false;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5", 7000},
      {"10.0.0.5:7001", "10.0.0.5", 7001},
      {" 10.0.0.5:7000", std::nullopt},
      {"[fe80::1]:7000", "fe80::1", 7000, true},
      {"fe80::1", "fe80::1", 7000, true},
      {"desk", "desk", 7000},
      {"desk:7000", "desk", 7000},
      {"10.0.0.5:70000", std::nullopt},
      {"--connect", "--connect", 7000},  // a name; it only ever reaches the resolver
  };
  for (const auto& c : cases) {
    const auto t = parse_target(c.text);
    ASSERT_EQ(t.has_value(), c.host.has_value()) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->host, *c.host) << c.text;
    EXPECT_EQ(t->port, c.port) << c.text;
    EXPECT_EQ(t->bracketed, c.bracketed) << c.text;
    EXPECT_EQ(t->text, c.text);
  }
  // A text that is no address is refused on the spot: no thread, no outcome.
  App app;
  app.probe("10.0.0.5:70000");
  EXPECT_EQ(app.notice, "'10.0.0.5:70000' is not ip:port");
  EXPECT_NE(app.launcher.rx.try_recv().status, qz_base::RecvStatus::Value);
}

// A loopback host that presents a known certificate to every probe.
class FakeHost {
 public:
  // Returns only after the thread has bound the endpoint. Port 0 lets the system choose a free
  // port, and the promise brings the result back, so address() is valid as soon as the constructor
  // ends.
  explicit FakeHost(const qz_net::Identity& id) {
    std::promise<udp::endpoint> bound;
    auto at = bound.get_future();
    thread_ = qz_base::Thread("qz-test-host", [this, &id, &bound] {
      asio::co_spawn(
          io_, [&]() -> asio::awaitable<void> {
            auto ep = qz_net::quic::Endpoint::bind(io_.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0),
                                                   id.server_config(qz_net::control_transport_config()));
            // Kept as a member so that the destructor can close the endpoint while the coroutine
            // is still waiting in accept.
            endpoint_ = ep;
            bound.set_value(ep.local_address());
            // accept gives nothing once the endpoint is closed, which ends the loop. Each
            // connection moves into its own coroutine that holds it until it closes, so one probe
            // does not hold up the next.
            while (auto c = co_await ep.accept()) {
              asio::co_spawn(io_, [c = std::move(*c)]() -> asio::awaitable<void> { co_await c.closed(); }, asio::detached);
            }
            // Closed: nothing of the endpoint may be left for the loop's end to drop unrun.
            endpoint_ = {};
            // A pending timer counts as work and would keep run() going for the full five seconds.
            // Cancelling it lets the loop end as soon as the tasks are done.
            if (last_resort_) last_resort_->cancel();
          },
          asio::detached);
      io_.run();
    });
    address_ = at.get();
  }
  ~FakeHost() {
    // The loop runs until the endpoint's tasks have ended on the close: stopped at once, their
    // frames would hold the endpoint past the test (a leak). A task that never ends still
    // cannot keep the test waiting.
    asio::post(io_, [this] {
      last_resort_.emplace(io_, std::chrono::seconds(5));
      last_resort_->async_wait([this](boost::system::error_code ec) {
        // Cancelling also calls this handler, but with an error; only a timer that really ran out
        // stops the loop.
        if (!ec) io_.stop();
      });
      endpoint_.close(0, "done");
    });
    thread_.join();
  }
  udp::endpoint address() const { return address_; }

 private:
  // Declared before the timer and the endpoint so that it is destroyed after them; an asio timer
  // needs its context alive when it is destroyed.
  asio::io_context io_;
  std::optional<asio::steady_timer> last_resort_;
  qz_net::quic::Endpoint endpoint_;
  udp::endpoint address_;
  qz_base::Thread thread_;
};

// Answers any name with the host's address but keeps the port it is asked for, so the port in the
// typed text still has to be the right one.
Resolver to(udp::endpoint ep) {
  return [ep](const std::string&, std::uint16_t port) { return std::vector<udp::endpoint>{udp::endpoint(ep.address(), port)}; };
}

TEST(AddressProbe, LearnsTheCertificateAndComparesItWithTheSavedPin) {
  const auto id = qz_net::Identity::generate();
  FakeHost host(id);
  const std::string address = format_address(host.address());
  const std::string fp = qz_base::to_hex(id.fingerprint());
  const std::string port = std::to_string(host.address().port());
  const auto with_pin = [](std::string key, std::optional<std::string> pin) {
    qz_stream::connections::Connection c{"Desk"};
    c.address = std::move(key);
    c.fingerprint = std::move(pin);
    return std::vector<qz_stream::connections::Connection>{c};
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<qz_stream::connections::Connection> saved;
    bool changed;
  };
  // `changed` needs a saved pin that differs. No entry, or an entry without a pin, is a first
  // meeting and not a change. In the last case "desk" is typed, but the pin is looked up under the
  // address it resolved to.
  const Case cases[] = {
      {"never seen", address, {}, false},
      {"saved without a pin", address, with_pin(address, std::nullopt), false},
      {"saved with the same pin", address, with_pin(address, fp), false},
      {"saved with another pin", address, with_pin(address, std::string(64, '0')), true},
      {"a name; the pin is found at the probed address", "desk:" + port, with_pin(address, std::string(64, '0')), true},
  };
  qz_base::ManualClock clock;  // nothing here waits for the limit
  for (const auto& c : cases) {
    const auto outcome = run(*parse_target(c.text), to(host.address()), c.saved, 7, clock);
    const auto* found = std::get_if<U::Untrusted>(&outcome.update);
    // The streamed std::get runs only when the assertion fails; on success it would throw, because
    // the variant then holds Untrusted.
    ASSERT_TRUE(found) << c.what << ": " << std::get<U::ProbeFailed>(outcome.update).text;
    EXPECT_EQ(found->generation, 7u);
    EXPECT_EQ(found->target.address, address) << c.what;
    EXPECT_EQ(found->target.fingerprint, fp) << c.what;
    EXPECT_EQ(found->target.changed, c.changed) << c.what;
  }
}

// A typed address probed through the launcher against a loopback host and saved by the real
// approval: with "no-trust-prompt" a certificate never pinned is saved at once and the line says
// so with the fingerprint's first 16 characters; without it the dialog asks and nothing is saved.
TEST(AddressProbe, NoTrustPromptSavesAFirstSeenCertificateAndSaysSo) {
  const auto id = qz_net::Identity::generate();
  FakeHost host(id);
  const std::string address = format_address(host.address());
  const std::string fp = qz_base::to_hex(id.fingerprint());
  struct Case {
    const char* what;
    bool no_prompt;
    std::string saved;  // the connections file before
    bool dialog;
  } cases[] = {
      {"never seen", true, "", false},
      {"saved under a name without a pin", true, "[Office]\naddress = " + address + "\nscale = fit\n", false},
      {"asked", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qz_test::TempDir dir;
    App app;
    app.first_run.complete = true;  // consent given: the background pass takes the probe's answer
    app.client_settings_path = dir.path() / "config";
    std::ofstream(app.client_settings_path) << (c.no_prompt ? "no-trust-prompt = true\n" : "\n");
    app.connections_file = qz_stream::connections::File(dir.path() / "connections");
    if (!c.saved.empty()) std::ofstream(dir.path() / "connections") << c.saved;
    // Read back through the same loader, so the comparisons below are between parsed entries and
    // not file text.
    const auto before = app.connections_file->load();
    app.add_host_text = address;
    Action probe;
    probe.kind = Action::Kind::Probe;
    probe.name = address;
    app.apply(probe);
    const std::string connecting = "Connecting to " + address + "…";
    EXPECT_EQ(app.notice, connecting);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The probe works in the background and its answer is taken in by process_background on this
    // thread. Either a new notice or an opened dialog ends the wait, so both are checked.
    while (app.notice == connecting && !app.unapproved) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the probe of " << address << " never answered";
      std::this_thread::yield();
      app.process_background();
    }
    ASSERT_EQ(app.unapproved.has_value(), c.dialog) << app.notice;
    const auto list = app.connections_file->load();
    if (c.dialog) {
      EXPECT_EQ(app.unapproved->fingerprint, fp);
      EXPECT_EQ(list, before) << "nothing is saved before the answer";
      continue;
    }
    EXPECT_EQ(app.notice, "Trusted " + address + " without asking — " + fp.substr(0, 16) + "…");
    EXPECT_EQ(app.add_host_text, "");
    // Still one entry when "Office" was saved before: it is renamed to the address and pinned, not
    // joined by a second entry for the same host.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, address);
    EXPECT_EQ(list[0].address, address);
    EXPECT_EQ(list[0].fingerprint, fp);
    // The viewing setting survives the renaming: "Office" had `scale = fit` and keeps it, while a
    // first-seen host has none.
    EXPECT_EQ(list[0].scale, before.empty() ? std::nullopt : before[0].scale);
  }
}

TEST(AddressProbe, FailuresSayWhatCouldNotBeReached) {
  // Throws as a failing name lookup would. run has to turn the exception into a ProbeFailed update
  // that carries its text, not let it escape.
  const auto refused = [](const std::string&, std::uint16_t) -> std::vector<udp::endpoint> {
    throw qz_base::Error("Host not found (authoritative)");
  };
  qz_base::ManualClock clock;
  auto outcome = run(*parse_target("desk"), refused, {}, 3, clock);
  ASSERT_TRUE(std::holds_alternative<U::ProbeFailed>(outcome.update));
  EXPECT_EQ(std::get<U::ProbeFailed>(outcome.update).text, "Could not reach desk.\n\nHost not found (authoritative)");
  EXPECT_EQ(std::get<U::ProbeFailed>(outcome.update).generation, 3u);

  // A silent address: the probe gives up at its 5 s limit on the clock it is given.
  asio::io_context io;
  // The socket is bound but never read, so the probe's packets arrive and get no answer. An
  // unbound port could be reported as unreachable at once and would not exercise the time limit.
  udp::socket silent(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // run blocks the test's thread, so a second one has to move the clock. It first waits until
  // something sleeps on the clock: if time moved earlier, the limit would be counted from the
  // later time and never be reached.
  qz_base::Thread mover("qz-test-clock", [&] {
    clock.wait_for_sleepers(1);
    clock.advance(std::chrono::seconds(5));
  });
  const std::string text = format_address(silent.local_endpoint());
  // The resolver passed here still throws, yet the expected text is the time limit's: a numeric
  // address is not sent to the resolver.
  outcome = run(*parse_target(text), refused, {}, 3, clock);
  mover.join();
  ASSERT_TRUE(std::holds_alternative<U::ProbeFailed>(outcome.update));
  EXPECT_EQ(std::get<U::ProbeFailed>(outcome.update).text, "Could not reach " + text + ".\n\n5초 안에 응답이 없습니다");
}

TEST(AddressProbe, ApprovalSavesUnderTheAddressAndKeepsTheViewingSettings) {
  qz_test::TempDir dir;
  App app;
  app.connections_file = qz_stream::connections::File(dir.path() / "connections");
  // "Office" dials 10.0.0.5:7000 by address: approving that address renames it.
  std::ofstream(dir.path() / "connections") << "[Office]\naddress = 10.0.0.5:7000\nscale = fit\n[Other]\naddress = 10.0.0.9:7000\n";
  app.add_host_text = "10.0.0.5";
  const std::string fp(64, 'e');
  app.approve(viewer_launch::Unapproved{"10.0.0.5:7000", fp, false});
  EXPECT_EQ(app.notice, "Added 10.0.0.5:7000");
  EXPECT_EQ(app.add_host_text, "");
  const auto list = app.connections_file->load();
  // The approval reuses the "Office" entry: the count and the order stay, the name becomes the
  // address, and the pin is added beside the kept scale.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "10.0.0.5:7000");
  EXPECT_FALSE(list[0].host);
  EXPECT_EQ(list[0].address, "10.0.0.5:7000");
  EXPECT_EQ(list[0].fingerprint, fp);
  EXPECT_EQ(list[0].scale, qz_stream::connections::Scale::Fit);
  EXPECT_EQ(list[1].name, "Other");
  // A new address is appended.
  app.approve(viewer_launch::Unapproved{"[::1]:7000", fp, false});
  EXPECT_EQ(app.connections_file->load().back().name, "[::1]:7000");
}

}  // namespace
}  // namespace qz_launcher::address_probe
