// qz-host as a standalone support host: the launch record on standard input, the window
// prepared and published with the fake support broker, the mailbox polled, and the launcher's
// pipe stopping it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "stream/support/crypto.hpp"
#include "stream/support/exchange.hpp"
#include "net/gateway.hpp"
#include "stream/support/tests/helpers.hpp"
#include "host/support/tests/viewer_side.hpp"
#include "host/support/admission.hpp"
#include "host/support/standalone.hpp"
#include "tests/fakes/support_broker.hpp"
#include "tests/host/pictures.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/host/host_process.hpp"
#include "tests/fakes/approval_launcher.hpp"
#include "tests/harness/xvfb.hpp"
#include "stream/host_actions.hpp"
#include "stream/private_files.hpp"
#include "tests/support/support_viewer.hpp"

namespace {

using namespace std::chrono_literals;
using qz_test::answer_of;
using qz_test::event_batch;
using qz_test::launch_line;
using qz_test::next_event;
using qz_test::script_window;

bool saw(const qz_test::FakeSupportBroker& broker, const std::string& operation) {
  for (const auto& call : broker.calls()) {
    if (call.operation == operation && call.fault.empty()) return true;
  }
  return false;
}

TEST(HostSupport, LaunchRecordRefusals) {
  struct Case {
    std::string name;
    std::string input;
    std::string message;
  };
  // A broker that would answer: a refused record must reach it with nothing.
  qz_test::FakeSupportBroker broker;
  script_window(broker);
  const std::string authority = broker.authority();
  const auto with_password = [&](const std::string& password) {
    return R"({"authority":")" + authority + R"(","password":")" + password + "\"}\n";
  };
  const std::vector<Case> cases = {
      {"empty", "", "invalid support IPC frame"},
      {"no newline", launch_line(authority).substr(0, launch_line(authority).size() - 1), "invalid support IPC frame"},
      {"too long", std::string(4096, ' ') + launch_line(authority), "invalid support IPC frame"},
      {"relay only", launch_line(authority, R"(,"relay_only":true)"), "relay-only support is viewer-only"},
      {"viewer token", launch_line(authority, R"(,"viewer_token":")" + std::string(64, 'a') + "\""),
       "host cannot carry viewer sign-in"},
      {"long password", with_password(std::string(129, 'a')), "invalid support password"},
      // The window's password format, checked with the rest of the record.
      {"11 characters", with_password("Ab3dE5gH7k1"), "invalid support password format"},
      {"9 characters", with_password("Ab3dE5gH7"), "invalid support password format"},
      {"128 characters", with_password(std::string(128, 'a')), "invalid support password format"},
      {"a symbol", with_password("Ab3dE5-H7k"), "invalid support password format"},
      {"a NUL", with_password("Ab3dE5\\u0000H7k"), "invalid support password format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qz_test::HostProcess host({"--support-host-stdin"}, {}, QZ_HOST_BIN, true);
    host.write_stdin(c.input);
    host.close_stdin();
    EXPECT_NE(host.wait(), 0);
    EXPECT_NE(host.all().find(c.message), std::string::npos) << host.all();
    EXPECT_NE(host.all().find(R"("type":"startup_failed")"), std::string::npos) << host.all();
    EXPECT_EQ(host.all().find("Ab3dE5gH7k"), std::string::npos);
    EXPECT_TRUE(broker.calls().empty()) << broker.calls().front().operation;
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::symlink_status(host.data_dir() / "support-identity" / "authentication-required.json")));
  }
}

TEST(HostSupport, PublishesPollsAndStopsOnOneByte) {
  qz_test::FakeSupportBroker broker;
  script_window(broker);
  qz_test::HostProcess host({"--support-host-stdin"}, {}, QZ_HOST_BIN, true);
  host.write_stdin(launch_line(broker.authority()));
  const auto ready = next_event(host);
  ASSERT_TRUE(ready) << host.all();
  EXPECT_EQ(*ready, R"({"type":"ready","public_id":"123456789012","expires_at":1893456000000})");
  host.write_stdin("x");
  const auto stopped = next_event(host);
  ASSERT_TRUE(stopped) << host.all();
  EXPECT_EQ(*stopped, R"({"type":"stopped"})");
  EXPECT_EQ(host.wait(), 0) << host.all();
  for (const char* operation : {"enroll", "window/open", "window/close"}) {
    EXPECT_TRUE(saw(broker, operation)) << operation;
  }
  EXPECT_EQ(host.all().find("Ab3dE5gH7k"), std::string::npos);
  // The installation has hosted a support window: the ordinary host is turned away.
  qz_test::HostProcess ordinary({"--width", "64", "--height", "64"}, {{"HOME", host.home().string()},
                                                                       {"XDG_DATA_HOME", (host.home() / "data").string()},
                                                                       {"XDG_CONFIG_HOME", (host.home() / "config").string()}});
  EXPECT_NE(ordinary.wait(), 0);
  EXPECT_NE(ordinary.all().find("legacy Personal hosting is disabled"), std::string::npos) << ordinary.all();
}

// Whether this machine has an interface address a descriptor may offer (loopback never is one).
bool has_offerable_address() {
  for (const auto& entry : qz_net::gateway::interface_addresses()) {
    if (qz_stream::support_runtime::is_support_direct_candidate({entry.address, 40000})) return true;
  }
  return false;
}

// The password proof through the broker's mailbox: the start is answered with the window's
// challenge, whose proof a wrong password cannot finish; the right one's finish gets the sealed
// descriptor of the host's addresses, or "rejected" on a machine that has none to offer.
TEST(HostSupport, MailboxAnswersStartAndFinish) {
  namespace rt = qz_stream::support_runtime;
  qz_test::FakeSupportBroker broker;
  script_window(broker);
  qz_test::SupportViewer viewer(std::string(qz_test::kSupportPassword), "attempt-1");
  const std::string viewer_key = qz_stream::support_auth::crypto::base64_url(viewer.attempt().viewer_public_key);
  const auto ke1 = viewer.start();
  broker.script("poll", {{200, event_batch(1, rt::message(rt::ExchangeStart{viewer.attempt(), ke1}), viewer_key)},
                         {200, R"({"events":[]})"}});
  qz_test::HostProcess host({"--support-host-stdin"}, {}, QZ_HOST_BIN, true);
  host.write_stdin(launch_line(broker.authority()));
  ASSERT_TRUE(next_event(host)) << host.all();
  ASSERT_TRUE(broker.wait_for("respond", 1, std::chrono::seconds(60))) << host.all();
  const auto challenge = answer_of(broker, 1);
  ASSERT_TRUE(std::holds_alternative<rt::ExchangeChallenge>(challenge));
  const auto& context = std::get<rt::ExchangeChallenge>(challenge).challenge.context;
  EXPECT_EQ(context.window.public_id, "123456789012");
  EXPECT_EQ(context.window.installation_id, "inst-1");
  EXPECT_EQ(context.viewer, viewer.attempt());

  {
    qz_test::SupportViewer wrong("Zz9yX8wV7u", "attempt-1");
    (void)wrong.start();
    EXPECT_THROW((void)wrong.finish(std::get<rt::ExchangeChallenge>(challenge).challenge, context.window),
                 qz_base::Error);
  }
  const auto ke3 = viewer.finish(std::get<rt::ExchangeChallenge>(challenge).challenge, context.window);
  const std::string routing = R"({"candidates":[]})";
  const auto sealed = viewer.seal_payload(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(routing.data()), routing.size()));
  broker.script("poll", {{200, event_batch(2, rt::message(rt::ExchangeFinish{"attempt-1", ke3, sealed}), viewer_key)},
                         {200, R"({"events":[]})"}});
  ASSERT_TRUE(broker.wait_for("respond", 2, std::chrono::seconds(60))) << host.all();
  const auto finished = answer_of(broker, 2);
  if (has_offerable_address()) {
    ASSERT_TRUE(std::holds_alternative<rt::ExchangeDescriptor>(finished));
    const auto envelope = viewer.open(std::get<rt::ExchangeDescriptor>(finished).sealed);
    EXPECT_FALSE(envelope.descriptor.empty());
  } else {
    EXPECT_EQ(finished, rt::Exchange(rt::ExchangeRejected{}));
  }

  host.write_stdin("x");
  const auto stopped = next_event(host);
  ASSERT_TRUE(stopped) << host.all();
  EXPECT_EQ(*stopped, R"({"type":"stopped"})");
  EXPECT_EQ(host.wait(), 0) << host.all();
  // Each poll after an answered message asks only for what came after it.
  std::vector<std::uint64_t> after;
  for (const auto& call : broker.calls()) {
    if (call.operation == "poll") after.push_back(nlohmann::json::parse(call.payload).at("after").get<std::uint64_t>());
  }
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after.front(), 0u);
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end()));
  EXPECT_GE(after.back(), 1u);
}

// A whole support session on loopback: published, proven through the mailbox, admitted on the
// media connection, 20 pictures decoded, "connected" told; the session's end ends the host.
TEST(HostSupport, ProvenViewerIsAdmittedAndServed) {
  namespace rt = qz_stream::support_runtime;
  if (!has_offerable_address()) GTEST_SKIP() << "no interface address a descriptor may offer";
  qz_test::FakeSupportBroker broker;
  script_window(broker);
  qz_test::SupportViewer viewer(std::string(qz_test::kSupportPassword), "attempt-1");
  const std::string viewer_key = qz_stream::support_auth::crypto::base64_url(viewer.attempt().viewer_public_key);
  broker.script("poll", {{200, event_batch(1, rt::message(rt::ExchangeStart{viewer.attempt(), viewer.start()}), viewer_key)},
                         {200, R"({"events":[]})"}});
  qz_test::HostProcess host({"--support-host-stdin"}, {}, QZ_HOST_BIN, true);
  host.write_stdin(launch_line(broker.authority()));
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();
  ASSERT_TRUE(next_event(host)) << host.all();
  ASSERT_TRUE(broker.wait_for("respond", 1, std::chrono::seconds(60))) << host.all();
  const auto challenge = std::get<rt::ExchangeChallenge>(answer_of(broker, 1)).challenge;
  const auto ke3 = viewer.finish(challenge, challenge.context.window);
  const std::string routing = R"({"candidates":[]})";
  const auto sealed = viewer.seal_payload(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(routing.data()), routing.size()));
  broker.script("poll", {{200, event_batch(2, rt::message(rt::ExchangeFinish{"attempt-1", ke3, sealed}), viewer_key)},
                         {200, R"({"events":[]})"}});
  ASSERT_TRUE(broker.wait_for("respond", 2, std::chrono::seconds(60))) << host.all();
  const auto envelope = viewer.open(std::get<rt::ExchangeDescriptor>(answer_of(broker, 2)).sealed);
  EXPECT_EQ(envelope.host_fingerprint, banner->fingerprint);

  auto runtime = qz_base::Runtime::multi_thread({.name = "support-viewer", .workers = 2});
  // The viewer also asks for the clipboard, which a support session never shares.
  auto clipboard = [](qz_net::quic::Connection c) -> boost::asio::awaitable<void> {
    (void)co_await qz_test::open_tagged(c, 3);
  };
  auto session = [clipboard](qz_test::Banner b,
                             const qz_test::SupportViewer& v) -> boost::asio::awaitable<std::size_t> {
    auto link = co_await qz_test::connect_viewer(b);
    co_return co_await qz_test::support_session(std::move(link), b.fingerprint, v, 20, clipboard);
  };
  EXPECT_EQ(runtime.block_on(session(*banner, viewer)), 20u);
  EXPECT_EQ(qz_test::session_end(host), "") << host.all();
  // The support viewer got neither the clipboard nor the desktop's sound (no capture of it was
  // even tried).
  EXPECT_NE(host.all().find("clipboard stream refused: --no-clipboard"), std::string::npos) << host.all();
  for (const char* line : {"audio: capturing", "audio disabled"}) {
    EXPECT_EQ(host.all().find(line), std::string::npos) << line << "\n" << host.all();
  }
  (void)runtime.shutdown(std::chrono::seconds(5));
  // The broker heard of the session once it was connected.
  const auto calls = broker.calls();
  const auto report = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.operation == "session/report"; });
  ASSERT_NE(report, calls.end());
  EXPECT_NE(report->payload.find(R"("event":"connected")"), std::string::npos) << report->payload;
}

// The first stream a proven viewer writes on its connection whose exporter value is `exporter`:
// the tag, the proof's length and the proof.
std::vector<std::uint8_t> proof_stream(const qz_test::SupportViewer& viewer, const qz_test::Banner& banner,
                                       const qz_stream::support_auth::Key32& exporter) {
  namespace sa = qz_stream::support_auth;
  const std::string json = qz_base::json::encode(viewer.proof(banner.fingerprint, exporter));
  std::vector<std::uint8_t> bytes(5 + json.size());
  bytes[0] = sa::kAuthenticationTag;
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(json.begin(), json.end(), bytes.begin() + 5);
  return bytes;
}

// Once the proof is out whole: the host's reply checked, the control stream opened and the first
// picture read.
boost::asio::awaitable<void> served_after_proof(qz_net::quic::BiStream& first, const qz_test::SupportViewer& viewer,
                                                const qz_test::Banner& banner,
                                                const qz_stream::support_auth::Key32& exporter,
                                                qz_test::ViewerLink& v) {
  namespace sa = qz_stream::support_auth;
  co_await first.first.finish();
  const auto reply = co_await sa::read_frame(first.second);
  viewer.check_reply(banner.fingerprint, exporter, qz_base::json::decode<sa::Key32>(std::span<const std::uint8_t>(reply)));
  auto control = co_await qz_test::open_control(v);
  qz_test::PictureReader reader;
  (void)co_await reader.next(v.connection);
}

// How the host ended `link` ("{code} {reason}"; none when it is still open after 60 s); then
// its endpoint is closed.
boost::asio::awaitable<std::optional<std::string>> how_it_ends(qz_test::ViewerLink& link) {
  std::optional<std::string> out;
  try {
    const auto why = co_await qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(60), link.connection.closed());
    out = std::to_string(why.code()) + " " + why.reason();
  } catch (const qz_base::TimedOut&) {
  }
  link.endpoint.close(0, "done");
  co_return out;
}

// The viewer's own end of `v`, once the host has seen it.
boost::asio::awaitable<void> leave(qz_test::ViewerLink& v) {
  v.connection.close(0, "done");
  (void)co_await v.connection.closed();
  v.endpoint.close(0, "done");
}

// A support host published with the fake broker, and a viewer proven through its mailbox.
struct ProvenSupport {
  qz_test::FakeSupportBroker broker;
  std::optional<qz_test::HostProcess> host;
  std::optional<qz_test::Banner> banner;
  qz_test::SupportViewer viewer{std::string(qz_test::kSupportPassword), "attempt-1"};

  // "" once the viewer is proven; else what failed, with the host's output. `command` is put
  // before the host's own arguments (a program that runs it), with `extra` after them.
  std::string start(const std::vector<std::string>& command = {}, const std::vector<std::string>& extra = {},
                    std::map<std::string, std::string> env = {}) {
    script_window(broker);
    std::vector<std::string> args(command.begin() + (command.empty() ? 0 : 1), command.end());
    args.push_back("--support-host-stdin");
    args.insert(args.end(), extra.begin(), extra.end());
    host.emplace(args, std::move(env), command.empty() ? std::string(QZ_HOST_BIN) : command.front(), true);
    host->write_stdin(launch_line(broker.authority()));
    banner = qz_test::read_banner(*host);
    if (!banner) return "no banner: " + host->all();
    if (!next_event(*host)) return "no ready event: " + host->all();
    if (!qz_test::prove_through_mailbox(broker, viewer, {})) return "not proven: " + host->all();
    return "";
  }
};

// The host's own order of the connections it took into admission: the "client connected" lines
// it printed as it took them, `count` of them from now on, each "address:port".
std::vector<std::string> taken_into_admission(qz_test::HostProcess& host, std::size_t count) {
  std::vector<std::string> out;
  while (out.size() < count) {
    const auto line = host.line("O client connected: ");
    if (!line) break;  // the host ended
    out.push_back(*line);
  }
  return out;
}

std::string address_text(const qz_net::quic::Endpoint& endpoint) {
  const auto local = endpoint.local_address();
  return local.address().to_string() + ":" + std::to_string(local.port());
}

// Connections made before the proven viewer dials that never prove anything (no stream; the
// tag alone; the tag and a length but no body) each wait beside admission on their own limits:
// the proven viewer is admitted and served while every one of them is still open and pending,
// and each of them is then closed on its own time with 3 "support admission cancelled". The
// viewer dials once the host has taken all of them into admission (a dial's handshake may end at
// the host after the next dial's: one that ends after the session has started is a further
// connection of the session). Such a further connection is closed at once with 3 "support
// session already active", while those under admission still run on.
TEST(HostSupport, ConnectionsThatProveNothingDoNotHoldTheProvenViewerBack) {
  if (!has_offerable_address()) GTEST_SKIP() << "no interface address a descriptor may offer";
  ProvenSupport support;
  ASSERT_EQ(support.start(), "");
  qz_test::HostProcess& host = *support.host;
  const auto& banner = support.banner;
  qz_test::SupportViewer& viewer = support.viewer;

  struct Hostile {
    const char* what;
    std::vector<std::uint8_t> first_stream;  // empty: no stream at all
  };
  const Hostile kinds[] = {
      {"no stream", {}},
      {"tag 8 only", {qz_stream::support_auth::kAuthenticationTag}},
      {"tag 8 and a length, no body", {qz_stream::support_auth::kAuthenticationTag, 0, 0, 0, 100}},
  };
  struct Open {
    const char* what;
    qz_test::ViewerLink link;
    std::optional<qz_net::quic::BiStream> stream;
  };
  struct Outcome {
    std::string viewer;                 // "admitted" or what happened instead
    std::vector<std::string> at_admission;  // the hostile ones' states when it was admitted
    std::vector<std::string> at_end;        // and how each ended
    std::string further;                    // how a dial during the session ended
    std::vector<std::string> under_admission_then;  // the hostile ones' states at that end
    double admitted_ms = 0;
    // From the first hostile dial until their states were last taken: each runs out of the host's
    // time on its own only once the authentication step is over from when it came.
    std::chrono::milliseconds states_taken{0};
  };
  auto run = [&]() -> boost::asio::awaitable<Outcome> {
    namespace sa = qz_stream::support_auth;
    Outcome out;
    const auto began = std::chrono::steady_clock::now();
    const auto taken_now = [&] {
      out.states_taken =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    };
    std::vector<Open> hostile;
    for (const Hostile& kind : kinds) {
      for (int i = 0; i < 5; ++i) {
        auto link = co_await qz_test::connect_viewer(*banner);
        Open o{kind.what, std::move(link), std::nullopt};
        if (!kind.first_stream.empty()) {
          o.stream = co_await o.link.connection.open_bi();
          co_await o.stream->first.write_all(kind.first_stream);
        }
        hostile.push_back(std::move(o));
      }
    }
    auto taken = [&] { return taken_into_admission(host, hostile.size()); };
    const auto order = co_await qz_base::spawn_blocking(std::move(taken));
    if (order.size() != hostile.size()) {
      out.viewer = "the host took " + std::to_string(order.size()) + " of them into admission";
      co_return out;
    }
    const auto dialled = std::chrono::steady_clock::now();
    auto v = co_await qz_test::connect_viewer(*banner);
    try {
      auto admission = [&]() -> boost::asio::awaitable<void> {
        const sa::Key32 exporter = co_await sa::exporter(v.connection);
        auto first = co_await v.connection.open_bi();
        co_await first.first.write_all(proof_stream(viewer, *banner, exporter));
        co_await served_after_proof(first, viewer, *banner, exporter, v);
      };
      // The permit lasts 30 s: a viewer held back behind the others would not be admitted.
      co_await qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(30), admission());
      out.viewer = "admitted";
    } catch (const std::exception& e) {
      out.viewer = e.what();
    }
    out.admitted_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - dialled).count();
    auto states = [&] {
      std::vector<std::string> now;
      for (const Open& o : hostile) {
        const auto why = o.link.connection.close_reason();
        now.push_back(why ? std::string(o.what) + ": closed " + why->reason() : "open");
      }
      return now;
    };
    out.at_admission = states();
    taken_now();
    if (out.viewer == "admitted") {
      auto further = co_await qz_test::connect_viewer(*banner);
      const auto ended = co_await how_it_ends(further);
      out.further = ended.value_or("still open after 60 s");
      out.under_admission_then = states();
      taken_now();
    }
    // While the session goes on, each of them runs out of time on its own.
    for (Open& o : hostile) {
      const auto ended = co_await how_it_ends(o.link);
      out.at_end.push_back(ended.value_or(std::string(o.what) + ": still open after 60 s"));
    }
    co_await leave(v);
    co_return out;
  };
  auto runtime = qz_base::Runtime::multi_thread({.name = "support-hostile", .workers = 2});
  const Outcome out = runtime.block_on(run());
  EXPECT_EQ(out.viewer, "admitted") << host.all();
  const std::vector<std::string> all_open(15, "open");
  const auto step_ms = std::chrono::duration_cast<std::chrono::milliseconds>(qz_stream::support_auth::kAuthenticationStep);
  if (out.states_taken >= step_ms &&
      (out.at_admission != all_open || (!out.under_admission_then.empty() && out.under_admission_then != all_open))) {
    // A close seen this late may be a connection's own time running out, not the host's doing.
    ADD_FAILURE() << "too slow to tell whether the host closed any that proved nothing early: their states were taken "
                  << out.states_taken.count() << " ms after the first of them dialled, past the host's "
                  << step_ms.count() << " ms authentication step";
  } else {
    EXPECT_EQ(out.at_admission, all_open) << host.all();
    EXPECT_EQ(out.under_admission_then, all_open) << host.all();
  }
  EXPECT_EQ(out.further, "3 support session already active") << host.all();
  EXPECT_EQ(out.at_end, std::vector<std::string>(15, "3 support admission cancelled")) << host.all();
  std::printf("proven viewer admitted %.0f ms after it dialled, beside 15 connections that proved nothing; their "
              "states last taken %lld ms after the first of them dialled\n",
              out.admitted_ms, static_cast<long long>(out.states_taken.count()));
  EXPECT_EQ(qz_test::session_end(host), "") << host.all();
  (void)runtime.shutdown(std::chrono::seconds(5));
}

// A viewer's connection from `local` (any address of 127/8 is this machine's), as connect_viewer
// makes one from 127.0.0.1.
boost::asio::awaitable<qz_test::ViewerLink> connect_from(qz_test::Banner banner, boost::asio::ip::address_v4 local) {
  qz_test::ViewerLink v;
  auto executor = co_await boost::asio::this_coro::executor;
  v.endpoint = qz_net::quic::Endpoint::bind(executor, {local, 0});
  v.endpoint.set_default_client_config(qz_net::client_config(banner.fingerprint, qz_net::transport_config()));
  v.connection = co_await v.endpoint.connect({boost::asio::ip::address_v4::loopback(), banner.port});
  co_return v;
}

// A flood of connections that prove nothing, from `addresses` addresses (127.0.0.2 and on) with
// `each` connections from each, comes while the proven viewer is half-way through its proof on
// the media connection, or before it dials.
struct FloodRow {
  const char* what;
  int addresses;
  int each;
  // Each flood connection opens its first stream with the tag and stops there; the next dials
  // once the host has taken that stream (its trace says so) or closed the connection.
  bool on_proof;
  std::size_t pushed_out;  // the flood's connections the host closes at once
  // Which of the flood those are, by their places in the order the host took the flood into
  // admission (its "client connected" lines; a dial's handshake may end at the host after the
  // next dial's); empty: not checked.
  std::vector<std::size_t> closed = {};
  bool viewer_last = false;  // the viewer dials once the whole flood is in
  // The viewer holds its first stream back (it may still go, as far as the host knows) while the
  // source that gave way to it dials once more, back at its bound.
  bool dial_again = false;
  // Then, its first stream still held back, one more dial from an address none of the flood
  // came from.
  bool fresh_after = false;
};

// The host's trace of each connection whose first stream it took.
const std::map<std::string, std::string> kAdmissionTrace{{"QZ_TRACE_SUPPORT_ADMISSION", "1"}};

// Until the host says it took `link`'s first stream, or closed it; false when neither came within
// 30 s.
boost::asio::awaitable<bool> proof_taken(qz_test::HostProcess& host, qz_test::ViewerLink& link,
                                         const std::string& address) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (!link.connection.close_reason()) {
    if (host.line_within("O support proof begun: " + address, std::chrono::seconds(0))) co_return true;
    if (std::chrono::steady_clock::now() > give_up) co_return false;
    tick.expires_after(std::chrono::milliseconds(2));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

// The places of the flood in the order the host took them into admission (the viewer's line
// and lines taken before are passed over).
std::vector<std::size_t> host_order(qz_test::HostProcess& host, const std::vector<std::string>& flood) {
  std::vector<std::size_t> order;
  while (order.size() < flood.size()) {
    const auto line = host.line("O client connected: ");
    if (!line) break;  // the host ended
    const auto at = std::find(flood.begin(), flood.end(), *line);
    if (at != flood.end()) order.push_back(static_cast<std::size_t>(at - flood.begin()));
  }
  return order;
}

// What a flood row counts holds only while no connection of it has run out of the host's time on
// its own (the authentication step from when it came), nor had that time used (which lets the
// host push out one on its proof): so a row counts the host's closes by a little before the step
// is over from its first dial, with its whole flood in a second before that, long enough to see
// the host's closes of the last newcomers.
constexpr std::chrono::milliseconds kCountBy =
    std::chrono::duration_cast<std::chrono::milliseconds>(qz_stream::support_auth::kAuthenticationStep) -
    std::chrono::milliseconds(200);
constexpr std::chrono::milliseconds kClosesSeen{1000};

// The viewer finishes its proof and is served; the host closes `row.pushed_out` of the flood at
// once, and each of the others when its own time runs out.
void flood_against_a_viewer_mid_proof(const FloodRow& row) {
  namespace sa = qz_stream::support_auth;
  ProvenSupport support;
  ASSERT_EQ(support.start({}, {}, kAdmissionTrace), "");
  qz_test::HostProcess& host = *support.host;
  const auto& banner = support.banner;
  qz_test::SupportViewer& viewer = support.viewer;

  struct Outcome {
    std::string viewer;  // "admitted" or what happened instead
    std::size_t pushed_out = 0;
    std::vector<std::size_t> closed;  // which of the flood, in its order
    std::vector<std::string> at_end;
    std::vector<std::string> flood_addresses;  // each one's "address:port", in the flood's order
    std::string viewer_address;
    // From the row's first dial (the viewer's, or the flood's when the viewer comes last) until
    // the last of the flood had dialled, and until the closes were counted.
    std::chrono::milliseconds landed{0}, counted{0};
    std::string too_slow;  // a count taken with the flood in too late for it to tell anything
    std::string short_in_time;  // a count that came up short with the flood in well in time
  };
  auto run = [&]() -> boost::asio::awaitable<Outcome> {
    Outcome out;
    // No connection of the row came before this, so none runs out of the host's time on its
    // own before `began` + the authentication step: closes seen before then are push-outs.
    const auto began = std::chrono::steady_clock::now();
    const auto count_by = began + kCountBy;
    const auto since_began = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    };
    std::vector<qz_test::ViewerLink> flood;
    std::vector<qz_net::quic::BiStream> flood_streams;
    auto dial = [&](int address) -> boost::asio::awaitable<void> {
      const auto local = boost::asio::ip::make_address_v4(fmt::format("127.0.0.{}", 2 + address));
      flood.push_back(co_await connect_from(*banner, local));
      out.flood_addresses.push_back(address_text(flood.back().endpoint));
      out.landed = since_began();
      if (!row.on_proof || flood.back().connection.close_reason()) co_return;
      try {
        flood_streams.push_back(co_await flood.back().connection.open_bi());
        // Named: g++ 12 cannot keep an initializer list's array inside a co_await.
        const std::vector<std::uint8_t> tag(1, sa::kAuthenticationTag);
        co_await flood_streams.back().first.write_all(tag);
      } catch (const std::exception&) {
        co_return;  // refused meanwhile
      }
      if (!co_await proof_taken(host, flood.back(), out.flood_addresses.back())) {
        out.viewer = "the host neither took a flood connection's first stream nor closed it";
      }
      out.landed = since_began();
    };
    auto flood_in = [&]() -> boost::asio::awaitable<void> {
      for (int a = 0; a < row.addresses; ++a) {
        for (int i = 0; i < row.each; ++i) co_await dial(a);
      }
    };
    // The host closes what it pushes out as each newcomer arrives; what it keeps runs out of
    // time on its own only once its authentication step is over, so counting before then tells
    // the two apart.
    auto count_closed = [&] {
      std::size_t closed = 0;
      for (const auto& f : flood) closed += f.connection.close_reason() ? 1 : 0;
      return closed;
    };
    auto pushed_out = [&](std::size_t count, qz_test::ViewerLink& v) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
      while (count_closed() < count && !v.connection.close_reason() && std::chrono::steady_clock::now() < count_by) {
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(boost::asio::use_awaitable);
      }
      const auto at = since_began();
      const std::size_t closed = count_closed();
      if (out.landed + kClosesSeen > kCountBy || at >= sa::kAuthenticationStep) {
        if (out.too_slow.empty()) {
          out.too_slow = fmt::format(
              "the flood was in {} ms after the row's first dial and its closes counted at {} ms; a count tells "
              "what the host pushed out only with the flood in by {} ms and counted by {} ms, before any of it may "
              "have run out of the host's {} ms authentication step on its own",
              out.landed.count(), at.count(), (kCountBy - kClosesSeen).count(), kCountBy.count(),
              std::chrono::duration_cast<std::chrono::milliseconds>(sa::kAuthenticationStep).count());
        }
      } else if (closed < count && !v.connection.close_reason() && out.short_in_time.empty()) {
        out.short_in_time = fmt::format("{} of the flood closed by {} ms, {} due, with the flood in at {} ms", closed,
                                        at.count(), count, out.landed.count());
      }
    };
    if (row.viewer_last) co_await flood_in();
    auto v = co_await qz_test::connect_viewer(*banner);
    out.viewer_address = address_text(v.endpoint);
    if (row.dial_again) {
      // Under admission, as the host says when it takes it; its first stream is held back.
      auto said = [&] {
        return host.line_within("O client connected: " + out.viewer_address, std::chrono::seconds(30));
      };
      const auto took = co_await qz_base::spawn_blocking(std::move(said));
      if (!took) out.viewer = "the host never took the viewer into admission";
      co_await pushed_out(1, v);
      std::optional<int> gave_way;
      for (std::size_t i = 0; i < flood.size(); ++i) {
        if (flood[i].connection.close_reason()) gave_way = static_cast<int>(i) / row.each;
      }
      if (gave_way) {
        co_await dial(*gave_way);
      } else if (out.viewer.empty()) {
        out.viewer = "no flood connection gave way to the viewer";
      }
      co_await pushed_out(2, v);
      if (row.fresh_after) {
        co_await dial(row.addresses);
        co_await pushed_out(3, v);
      }
    }
    sa::Key32 exporter{};
    std::vector<std::uint8_t> bytes;
    std::size_t half = 0;
    qz_net::quic::BiStream first;
    try {
      if (const auto why = v.connection.close_reason()) qz_base::fail("closed {}", why->reason());
      exporter = co_await sa::exporter(v.connection);
      bytes = proof_stream(viewer, *banner, exporter);
      half = bytes.size() / 2;
      first = co_await v.connection.open_bi();
      co_await first.first.write_all(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + half));
      // Its proof has begun once the host has its first stream.
      if (!co_await proof_taken(host, v, out.viewer_address)) out.viewer = "the host never took the viewer's first stream";
    } catch (const std::exception& e) {
      if (out.viewer.empty()) out.viewer = e.what();
    }
    if (!row.viewer_last) co_await flood_in();
    co_await pushed_out(row.pushed_out, v);
    out.pushed_out = count_closed();
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (flood[i].connection.close_reason()) out.closed.push_back(i);
    }
    out.counted = since_began();
    try {
      if (!out.viewer.empty()) qz_base::fail("{}", out.viewer);
      if (const auto why = v.connection.close_reason()) qz_base::fail("closed {}", why->reason());
      co_await first.first.write_all(std::vector<std::uint8_t>(bytes.begin() + half, bytes.end()));
      co_await served_after_proof(first, viewer, *banner, exporter, v);
      out.viewer = "admitted";
    } catch (const std::exception& e) {
      out.viewer = e.what();
    }
    for (auto& f : flood) {
      const auto ended = co_await how_it_ends(f);
      out.at_end.push_back(ended.value_or("still open after 60 s"));
    }
    co_await leave(v);
    co_return out;
  };
  auto runtime = qz_base::Runtime::multi_thread({.name = "support-flood", .workers = 2});
  // Dozens of connections, each left to run out of the host's admission time on its own.
  const qz_base::LongStep whole_flood(std::chrono::seconds(220));
  const Outcome out = runtime.block_on(run());
  std::printf("%s: the flood of %zu connections was in %lld ms after the row's first dial, its closes counted at "
              "%lld ms\n",
              row.what, out.flood_addresses.size(), static_cast<long long>(out.landed.count()),
              static_cast<long long>(out.counted.count()));
  // A run too slow for its counts fails as such, not as the host's fault; unless a count came up
  // short before it was slow, which no slowness explains.
  if (!out.too_slow.empty() && out.short_in_time.empty()) {
    ADD_FAILURE() << "the flood was too slow to tell what the host pushes out: " << out.too_slow;
    (void)runtime.shutdown(std::chrono::seconds(5));
    return;
  }
  EXPECT_EQ(out.viewer, "admitted") << host.all();
  EXPECT_EQ(out.pushed_out, row.pushed_out) << out.short_in_time << "\n" << host.all();
  if (!row.closed.empty()) {
    const std::vector<std::size_t> order = host_order(host, out.flood_addresses);
    std::vector<std::size_t> places;
    for (const std::size_t index : out.closed) {
      const auto at = std::find(order.begin(), order.end(), index);
      places.push_back(static_cast<std::size_t>(at - order.begin()));
    }
    std::sort(places.begin(), places.end());
    EXPECT_EQ(places, row.closed) << "closed " << ::testing::PrintToString(out.closed) << ", host order "
                                  << ::testing::PrintToString(order);
  }
  EXPECT_EQ(out.at_end, std::vector<std::string>(out.flood_addresses.size(), "3 support admission cancelled"));
  EXPECT_EQ(qz_test::session_end(host), "") << host.all();
  (void)runtime.shutdown(std::chrono::seconds(5));
}

// The places from `first` to `last`.
std::vector<std::size_t> places(std::size_t first, std::size_t last) {
  std::vector<std::size_t> out;
  for (std::size_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// The flood pushes out only its own connections, from one address or from several.
TEST(HostSupport, AFloodFromElsewherePushesOutNoViewerMidProof) {
  namespace srt = qz_stream::support_runtime;
  if (!has_offerable_address()) GTEST_SKIP() << "no interface address a descriptor may offer";
  static_assert(srt::kAdmissionsPerSource == 16 && srt::kAdmissionsAtOnce == 32, "the rows count with these");
  const FloodRow rows[] = {
      // Past what one source may hold, it pushes out its own oldest.
      {"one address", 1, 40, false, 24},
      // Each within its source's bound; past the bound in all, the source holding two more than
      // the newcomer's gives way, else the newcomer is refused; the viewer holds one.
      {"eight addresses", 8, 5, false, 9},
  };
  for (const FloodRow& row : rows) {
    SCOPED_TRACE(row.what);
    flood_against_a_viewer_mid_proof(row);
  }
}

// A flood spread over as many sources as it has connections (one /48 holds 65,536 /64s), as the
// viewer's own source holds one: the bound per source never bites, and past the bound in all
// each newcomer is refused, whether those before it proved nothing yet (each is given its time
// to begin its proof) or are each on a proof of their own; never the viewer on its proof.
TEST(HostSupport, AFloodSpreadOverManySourcesPushesOutNoViewerMidProof) {
  namespace srt = qz_stream::support_runtime;
  if (!has_offerable_address()) GTEST_SKIP() << "no interface address a descriptor may offer";
  static_assert(srt::kAdmissionsAtOnce == 32 && srt::kAdmissionsPerSource == 16, "the rows count with these");
  const FloodRow rows[] = {
      // The viewer and 31 others fill the bound in all: the last nine the host took are refused.
      {"forty addresses", 40, 1, false, 9, places(31, 39)},
      {"forty addresses on their proofs", 40, 1, true, 9, places(31, 39)},
  };
  for (const FloodRow& row : rows) {
    SCOPED_TRACE(row.what);
    flood_against_a_viewer_mid_proof(row);
  }
}

// A flood from two sources, each at its bound with every one on its proof, does not shut out the
// viewer dialling from a third: the oldest of the first source gives way. While the viewer's
// first stream is still to come, that source dialling again is refused, and a dial from a fourth
// source takes the place of the oldest of the source holding the most: the viewer, the one
// connection of its source, has its time to begin its proof. (The rows of the spread flood's
// table, apart so that each test stays well inside its own time limit.)
TEST(HostSupport, AFloodFromTwoFullSourcesLeavesTheViewerAWayIn) {
  namespace srt = qz_stream::support_runtime;
  if (!has_offerable_address()) GTEST_SKIP() << "no interface address a descriptor may offer";
  static_assert(srt::kAdmissionsAtOnce == 32 && srt::kAdmissionsPerSource == 16, "the rows count with these");
  const FloodRow rows[] = {
      {"two addresses at their bound on their proofs, then the viewer", 2, 16, true, 1, {0}, true},
      // Back at its bound, with the total one past its own, the source that gave way is refused.
      {"the same, and the source that gave way dials again", 2, 16, true, 2, {0, 32}, true, true},
      // Then a newcomer from elsewhere: the second source, two more than its own, gives way.
      {"the same, then a dial from a fresh address", 2, 16, true, 3, {0, 16, 32}, true, true, true},
  };
  for (const FloodRow& row : rows) {
    SCOPED_TRACE(row.what);
    flood_against_a_viewer_mid_proof(row);
  }
}

// A window that requires approval asks the person at the desktop (here the launcher's double)
// for the proven viewer: an approval serves it, a refusal closes it with 3. The launcher is told
// that viewers wait for approval only when the launch record asked for it: the capturing host
// holds a gate of its own, which a support viewer never waits for.
TEST(HostSupport, RequiredApprovalDecidesOnTheDesktop) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  if (!has_offerable_address()) GTEST_SKIP() << "no interface address a descriptor may offer";
  // This user's own viewer would pass unasked: the viewer's socket is another user's.
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root";
  namespace ha = qz_stream::host_actions;
  struct Case {
    bool require;
    bool approve;
    std::string outcome;
    std::optional<bool> told;  // what the launcher's status says while the viewer is served
  };
  // A still desktop sends one picture and then only what changes.
  const Case cases[] = {{true, true, "pictures 1", true},
                        {true, false, "closed 3 support admission cancelled", std::nullopt},
                        {false, false, "pictures 1", false}};
  qz_test::Xvfb x("640x360x24");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome + (c.require ? " (approval required)" : " (no approval asked)"));
    qz_test::FakeSupportBroker broker;
    script_window(broker);
    qz_test::HostProcess host({"--support-host-stdin", "--capture"}, {{"DISPLAY", x.display()}}, QZ_HOST_BIN, true);
    host.write_stdin(launch_line(broker.authority(), c.require ? R"(,"require_approval":true)" : ""));
    const auto banner = qz_test::read_banner(host);
    ASSERT_TRUE(banner) << host.all();
    qz_test::SupportViewer viewer(std::string(qz_test::kSupportPassword), "attempt-1");
    ASSERT_TRUE(qz_test::prove_through_mailbox(broker, viewer, {})) << host.all();
    auto decide = std::async(std::launch::async, [&] {
      if (!c.require) return std::string("not asked");
      const auto dir = host.data_dir() / "approval-actions";
      const auto pid = static_cast<std::uint32_t>(host.pid());
      // A generous bound, so that a host that never asks fails the test instead of hanging it.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      std::optional<qz_test::approval::Snapshot> s;
      while (!(s = qz_test::approval::read_status(dir, pid)) || s->pending.empty()) {
        if (std::chrono::steady_clock::now() > give_up) return std::string("never asked");
        std::this_thread::yield();
      }
      return qz_test::approval::write_decision(dir, *s, {.approve = c.approve, .ids = {s->pending[0].id},
                                                         .issued_ms = qz_stream::host_actions::now_ms()});
    });
    // The launcher's status of the session, read while the viewer is served.
    std::optional<bool> told;
    const auto read_policy = [&] {
      const auto dir = host.data_dir() / "local-actions";
      const auto path = dir / ha::status_name(static_cast<std::uint32_t>(host.pid()));
      (void)qz_test::approval::watch_until(host.data_dir(), [&] { return std::filesystem::exists(dir); });
      (void)qz_test::approval::watch_until(dir, [&] {
        try {
          const auto status = ha::read_private_json<ha::ActionStatus>(path, ha::kStatusLimit);
          if (status.runtime_policy) told = status.runtime_policy->local_approval_required;
        } catch (const std::exception&) {
        }
        return told.has_value();
      });
    };
    auto session = [&read_policy](qz_test::Banner b, const qz_test::SupportViewer& v) -> boost::asio::awaitable<std::string> {
      auto link = co_await qz_test::connect_viewer(b, uid_t{65534});
      const auto connection = link.connection;
      try {
        auto serving = qz_test::support_session(std::move(link), b.fingerprint, v, 1, {}, read_policy);
        const std::size_t n =
            co_await qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(90), std::move(serving));
        co_return "pictures " + std::to_string(n);
      } catch (const qz_base::TimedOut&) {
        co_return std::string("no answer");
      } catch (const std::exception&) {
      }
      const auto why = co_await connection.closed();
      co_return "closed " + std::to_string(why.code()) + " " + why.reason();
    };
    auto runtime = qz_base::Runtime::multi_thread({.name = "support-viewer", .workers = 2});
    EXPECT_EQ(runtime.block_on(session(*banner, viewer)), c.outcome) << host.all();
    EXPECT_EQ(told, c.told) << host.all();
    EXPECT_NE(decide.get(), "never asked") << host.all();
    host.write_stdin("x");
    EXPECT_EQ(host.wait(), 0) << host.all();
    (void)runtime.shutdown(std::chrono::seconds(5));
  }
}

// The top-level windows on the X server of `display` whose name is `title`.
int windows_named(const std::string& display, const std::string& title) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  int found = 0;
  if (xcb_connection_has_error(c) == 0) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree != nullptr) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto* name = xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64), nullptr);
        if (name != nullptr) {
          const std::string text(static_cast<const char*>(xcb_get_property_value(name)),
                                 static_cast<std::size_t>(xcb_get_property_value_length(name)));
          if (text == title) ++found;
          std::free(name);
        }
      }
      std::free(tree);
    }
  }
  xcb_disconnect(c);
  return found;
}

// A host sharing a desktop shows its own control panel beside a served viewer; a support host
// shows none (the launcher's support controls stand in its place). The panel is never shown to
// root, so both hosts run as another user, in a home of that user's.
TEST(HostSupport, ASupportSessionShowsNoHostPanelOfItsOwn) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  if (!has_offerable_address()) GTEST_SKIP() << "no interface address a descriptor may offer";
  if (::geteuid() != 0) GTEST_SKIP() << "running the host as another user needs root";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no /usr/bin/setpriv (package util-linux)";
  qz_test::Xvfb x("640x360x24");
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                              QZ_HOST_BIN};
  auto nobody_env = [&x](const qz_test::TempDir& home) {
    if (::chown(home.path().c_str(), 65534, 65534) != 0) throw std::runtime_error("chown failed");
    std::map<std::string, std::string> env{{"DISPLAY", x.display()}};
    for (const char* key : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      env[key] = home.path().string();
    }
    return env;
  };
  auto runtime = qz_base::Runtime::multi_thread({.name = "panel-viewer", .workers = 2});
  const std::string panel = "Quenzel host controls";
  // The desktop shared with a viewer of the same user: the panel is there once pictures flow
  // (the session starts its encoder only after the panel's start).
  {
    qz_test::TempDir home("qz-nobody-home");
    std::vector<std::string> args(as_nobody.begin() + 1, as_nobody.end());
    for (const char* a : {"--capture", "--port", "0", "--encoder", "sw", "--no-audio"}) args.push_back(a);
    qz_test::HostProcess host(args, nobody_env(home), as_nobody.front());
    const auto banner = qz_test::read_banner(host);
    ASSERT_TRUE(banner) << host.all();
    int shown = -1;
    auto watch = [&](qz_test::Banner b) -> boost::asio::awaitable<void> {
      auto v = co_await qz_test::connect_viewer(b, uid_t{65534});
      auto control = co_await qz_test::open_control(v);
      qz_test::PictureReader reader;
      (void)co_await reader.next(v.connection);
      shown = windows_named(x.display(), panel);
      v.connection.close(0, "done");
      v.endpoint.close(0, "done");
    };
    try {
      runtime.block_on(qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(60), watch(*banner)));
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << host.all();
    }
    EXPECT_EQ(shown, 1) << host.all();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.all();
  }
  // A support session on the same desktop: no host panel while its viewer is served.
  {
    qz_test::TempDir home("qz-nobody-home");
    ProvenSupport support;
    ASSERT_EQ(support.start(as_nobody, {"--capture"}, nobody_env(home)), "");
    int shown = -1;
    auto session = [&](qz_test::Banner b, const qz_test::SupportViewer& v) -> boost::asio::awaitable<std::size_t> {
      auto link = co_await qz_test::connect_viewer(b, uid_t{65534});
      co_return co_await qz_test::support_session(std::move(link), b.fingerprint, v, 1, {},
                                                  [&] { shown = windows_named(x.display(), panel); });
    };
    EXPECT_EQ(runtime.block_on(session(*support.banner, support.viewer)), 1u) << support.host->all();
    EXPECT_EQ(shown, 0) << support.host->all();
    support.host->write_stdin("x");
    EXPECT_EQ(support.host->wait(), 0) << support.host->all();
  }
  (void)runtime.shutdown(std::chrono::seconds(5));
}

TEST(HostSupport, ThreeFailedPollsEndTheWindow) {
  qz_test::FakeSupportBroker broker;
  script_window(broker);
  broker.script("poll", {{503, "{}"}});
  qz_test::HostProcess host({"--support-host-stdin"}, {}, QZ_HOST_BIN, true);
  host.write_stdin(launch_line(broker.authority()));
  ASSERT_TRUE(next_event(host)) << host.all();
  const auto failed = next_event(host);
  ASSERT_TRUE(failed) << host.all();
  EXPECT_NE(failed->find(R"("type":"runtime_failed")"), std::string::npos) << *failed;
  EXPECT_NE(failed->find(R"("phase":"mailbox")"), std::string::npos) << *failed;
  const auto stopped = next_event(host);
  ASSERT_TRUE(stopped) << host.all();
  EXPECT_EQ(*stopped, R"({"type":"stopped"})");
  EXPECT_EQ(host.wait(), 0) << host.all();
  std::size_t polls = 0;
  for (const auto& call : broker.calls()) {
    if (call.operation != "poll") continue;
    ++polls;
    EXPECT_EQ(call.fault, "");
    EXPECT_NE(call.payload.find(R"("epoch":"epoch-1")"), std::string::npos) << call.payload;
    EXPECT_NE(call.payload.find(R"("after":0)"), std::string::npos) << call.payload;
  }
  EXPECT_EQ(polls, 3u);
  EXPECT_TRUE(saw(broker, "window/close"));
}

// The support host's own endings remove its session file too: the launcher's stop byte, and a
// start-up that fails after the file was written (the broker refuses the enrollment).
TEST(HostSupport, NoSessionFileOutlivesTheSupportHost) {
  // The support host is prepared with the broker before its endpoints are bound, and its window
  // is started once the picture source is ready: a failed enrollment ends the start-up before
  // any session file is written, a window that expired meanwhile after it.
  enum class End { stop_byte, expired_window, failed_enrollment };
  for (const End end : {End::stop_byte, End::expired_window, End::failed_enrollment}) {
    SCOPED_TRACE(end == End::stop_byte ? "the stop byte" : end == End::expired_window ? "an expired window" : "a failed enrollment");
    qz_test::FakeSupportBroker broker;
    script_window(broker);
    if (end == End::failed_enrollment) broker.script("enroll", {{503, "{}"}});
    if (end == End::expired_window) broker.script("window/open", {{200, R"({"epoch":"epoch-1","expires_at":1})"}});
    qz_test::HostProcess host({"--support-host-stdin"}, {}, QZ_HOST_BIN, true);
    host.write_stdin(launch_line(broker.authority()));
    if (end == End::failed_enrollment) {
      EXPECT_NE(host.wait(), 0) << host.all();
      EXPECT_NE(host.all().find(R"("type":"startup_failed")"), std::string::npos) << host.all();
      EXPECT_EQ(host.all().find("session file: "), std::string::npos) << host.all();
      continue;
    }
    const auto file = host.line_within("O session file: ", std::chrono::seconds(60));
    ASSERT_TRUE(file) << host.all();
    if (end == End::stop_byte) {
      ASSERT_TRUE(next_event(host)) << host.all();
      host.write_stdin("x");
      EXPECT_EQ(host.wait(), 0) << host.all();
    } else {
      EXPECT_NE(host.wait(), 0) << host.all();
      EXPECT_NE(host.all().find("support window expired during startup"), std::string::npos) << host.all();
      EXPECT_NE(host.all().find(R"("type":"startup_failed")"), std::string::npos) << host.all();
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(*file))) << host.all();
  }
}

TEST(HostSupport, ClosedPipeStopsAWindowWithoutSession) {
  qz_test::FakeSupportBroker broker;
  script_window(broker);
  qz_test::HostProcess host({"--support-host-stdin"}, {}, QZ_HOST_BIN, true);
  host.write_stdin(launch_line(broker.authority()));
  ASSERT_TRUE(next_event(host)) << host.all();
  host.close_stdin();
  const auto stopped = next_event(host);
  ASSERT_TRUE(stopped) << host.all();
  EXPECT_EQ(*stopped, R"({"type":"stopped"})");
  EXPECT_EQ(host.wait(), 0) << host.all();
  EXPECT_TRUE(saw(broker, "window/close"));
}

}  // namespace
