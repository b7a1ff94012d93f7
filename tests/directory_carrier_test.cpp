// The directory connection against the fake directory over its three carriers.
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "signal/tls_trust.hpp"
#include "signal/transport.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/fakes/directory_tls.hpp"

namespace {

namespace asio = boost::asio;
using qz_signal::Response;
using qz_signal::transport::Rx;
using qz_signal::transport::Tx;
using qz_test::DirectoryCarrier;
using qz_test::DirectoryStep;
using qz_test::FakeDirectory;

// The tests that loop over this list hold all three carriers to the same behaviour and branch on
// QUIC where it differs: no bearer header, length-prefixed frames and a close reason.
constexpr DirectoryCarrier kCarriers[] = {DirectoryCarrier::Ws, DirectoryCarrier::Wss, DirectoryCarrier::Quic};

const char* name_of(DirectoryCarrier c) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a carrier is added. QUIC leaves the switch and takes the return below it.
  switch (c) {
    case DirectoryCarrier::Ws: return "ws";
    case DirectoryCarrier::Wss: return "wss";
    case DirectoryCarrier::Quic: break;
  }
  return "quic";
}

void trust_test_root() {
  // Called from SetUp for each test; the static keeps the root from being added more than once.
  static const bool once = [] {
    qz_signal::tls_trust::add_extra_root(qz_test::TestAuthority::get().root_pem);
    return true;
  }();
  (void)once;
}

// Returns the marker when nothing was thrown, so one comparison covers both outcomes.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The two halves of one connection. CarrierTest::connect fills both, and the helpers dereference
// them without a check, so a Link must come from there.
struct Link {
  std::optional<Tx> tx;
  std::optional<Rx> rx;
};

class CarrierTest : public ::testing::Test {
 protected:
  void SetUp() override { trust_test_root(); }

  // Wraps the coroutine interface in blocking calls. The fake's own fingerprint is passed for
  // QUIC; tests that need a wrong or absent one call the transport directly.
  Link connect(const FakeDirectory& fake, std::optional<std::string> token = std::nullopt) {
    std::optional<std::string> fp;
    if (fake.carrier() == DirectoryCarrier::Quic) fp = fake.fingerprint();
    auto [tx, rx] = rt_.block_on(qz_signal::transport::connect(fake.address(), fp, std::move(token)));
    return Link{std::move(tx), std::move(rx)};
  }
  void send(Link& l, qz_signal::Request r) { rt_.block_on(l.tx->send(std::move(r))); }
  // An empty result means the connection ended in an orderly way; a broken frame or unreadable
  // JSON arrives as an exception instead.
  std::optional<Response> recv(Link& l) { return rt_.block_on(l.rx->recv()); }
  void close(Link& l) { rt_.block_on(l.tx->close()); }

  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-dir-test", .workers = 2});
};

qz_signal::HostAnnounce announce(std::string name) {
  qz_signal::HostAnnounce a;
  a.name = std::move(name);
  a.fingerprint = std::string(64, 'b');
  a.media_port = 9000;
  a.width = 1920;
  a.height = 1080;
  a.fps = 60;
  a.source = "x11";
  a.local_addrs = {"192.168.1.2:9000"};
  return a;
}

// Plays three clients against one directory. The fake numbers connections in the order they are
// made, so the watcher is 0, the host 1 and the viewer 2; the indexes further down depend on that
// order.
TEST_F(CarrierTest, RegisterLookupAndWatch) {
  for (const auto carrier : kCarriers) {
    SCOPED_TRACE(name_of(carrier));
    FakeDirectory fake(carrier);

    Link watcher = connect(fake);
    send(watcher, qz_signal::Watch{});
    // Waiting for this reply puts the watch in place before the host registers, so the
    // InventoryChanged read later belongs to that registration.
    EXPECT_EQ(recv(watcher), Response{qz_signal::InventoryReady{}});

    Link host = connect(fake);
    send(host, announce("desk"));
    auto registered = recv(host);
    ASSERT_TRUE(registered && std::holds_alternative<qz_signal::Registered>(*registered));
    EXPECT_TRUE(std::get<qz_signal::Registered>(*registered).accepts_telemetry);
    // The source port is picked by the system, so just the address part can be compared.
    EXPECT_TRUE(std::get<qz_signal::Registered>(*registered).observed_addr.starts_with("127.0.0.1:"));
    EXPECT_EQ(recv(host), Response{qz_signal::TelemetryEvery{30}});
    EXPECT_EQ(recv(watcher), Response{qz_signal::InventoryChanged{}});
    send(host, qz_signal::HostTelemetry{12.5f, 40.0f, 1000, 2000, 77, 1});
    // The telemetry and the lookup below travel on two connections: the lookup goes once the
    // directory has taken the telemetry.
    ASSERT_TRUE(fake.wait_requests(1, 2)) << "the directory did not take the host's telemetry";

    Link viewer = connect(fake);
    const std::string token = "0123456789abcdef0123456789abcdef";
    // The address, the candidate and the token given here are what the host must later receive in
    // its Incoming message.
    send(viewer, qz_signal::Lookup{"desk", {"127.0.0.1"}, {"127.0.0.1:5555"}, token});
    auto found = recv(viewer);
    ASSERT_TRUE(found && std::holds_alternative<qz_signal::HostInfo>(*found)) << (found ? qz_signal::debug(*found) : "none");
    const auto& info = std::get<qz_signal::HostInfo>(*found);
    EXPECT_EQ(info.name, "desk");
    EXPECT_EQ(info.media_addr, "127.0.0.1:9000");
    EXPECT_EQ(info.direct_candidates(), std::vector<std::string>{"192.168.1.2:9000"});
    EXPECT_FLOAT_EQ(info.telemetry.cpu, 12.5f);
    EXPECT_EQ(info.telemetry.uptime_secs, 77u);

    // The host hears of the viewer.
    auto incoming = recv(host);
    // This arrives on the connection the host registered with, without the host asking for it.
    ASSERT_TRUE(incoming && std::holds_alternative<qz_signal::Incoming>(*incoming));
    const auto& in = std::get<qz_signal::Incoming>(*incoming);
    EXPECT_EQ(in.viewer_ip, "127.0.0.1");
    EXPECT_EQ(in.viewer_addr, "127.0.0.1:5555");
    EXPECT_EQ(in.punch_token, token);

    // The viewer's connection stays usable after an answer, including a not-found one, and further
    // requests get their replies in order.
    send(viewer, qz_signal::Lookup{"nobody", {}, {}, std::nullopt});
    EXPECT_EQ(recv(viewer), Response{qz_signal::NotFound{"nobody"}});
    send(viewer, qz_signal::List{});
    auto list = recv(viewer);
    ASSERT_TRUE(list && std::holds_alternative<qz_signal::Hosts>(*list));
    // The watcher and the viewer are connected too, but a listing counts announced hosts alone.
    EXPECT_EQ(std::get<qz_signal::Hosts>(*list).hosts.size(), 1u);

    // The host leaving changes the inventory.
    close(host);
    // The watch is still active after the first change, so the watcher hears of the departure
    // without a second request.
    EXPECT_EQ(recv(watcher), Response{qz_signal::InventoryChanged{}});
    ASSERT_TRUE(fake.wait_client_closed(1));
    if (carrier == DirectoryCarrier::Quic) {
      EXPECT_EQ(fake.connections()[1].close_reason, "done");
    }
    // After its own close, the QUIC link has ended for both halves.
    if (carrier == DirectoryCarrier::Quic) {
      EXPECT_EQ(recv(host), std::nullopt);
    }
    close(viewer);
    close(watcher);
  }
}

TEST_F(CarrierTest, BearerCredentialOnlyOnTheWebSocket) {
  for (const auto carrier : kCarriers) {
    SCOPED_TRACE(name_of(carrier));
    FakeDirectory fake(carrier);
    // Bytes above 0x7F and a tab are allowed in the header.
    const std::string token = "t\xc3\xa9ok\tn";
    Link l = connect(fake, token);
    send(l, qz_signal::List{});
    // Receiving the answer first makes sure the directory has handled the request before its
    // record is read.
    ASSERT_TRUE(recv(l));
    const auto rec = fake.connections().at(0);
    if (carrier == DirectoryCarrier::Quic) {
      // The token was given to connect for QUIC as well; the check is that it does not show up as
      // an authorization there.
      EXPECT_EQ(rec.authorization, std::nullopt);
    } else {
      EXPECT_EQ(rec.authorization, "Bearer " + token);
      EXPECT_EQ(rec.target, "/v1/registry");
    }
    EXPECT_EQ(rec.requests, std::vector<std::string>{R"({"type":"list"})"});
    close(l);
  }
}

TEST_F(CarrierTest, ScriptedReplies) {
  // Replies are read in order, and an empty one stands for an orderly end. If an error is given,
  // one more read after them must throw it.
  struct Case {
    const char* what;
    std::vector<DirectoryStep> steps;
    std::vector<std::optional<Response>> replies;  // then the error, if any
    std::string error;
    bool websocket_only = false;
  };
  // Pads the message until the JSON is exactly 65536 bytes. The opening part has 27 bytes and the
  // closing quote and brace add 2, so 65536 - 29 = 65507 letters fill the gap, the length the
  // expected reply is built with.
  std::string big = R"({"type":"error","message":")";
  big += std::string(65536 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 65536u);
  // Raw steps spell out the frame: a four-byte length, highest byte first, then the body. 00 01 00
  // 01 is 65537, one over the limit, and is refused on the length. Ending after two length bytes
  // is an orderly end, but declaring 16 bytes and sending 4 is an error. The strings get explicit
  // sizes because they contain zero bytes, at which a plain literal would be cut.
  const Case cases[] = {
      {"ping, binary, close",
       {DirectoryStep::ping(), DirectoryStep::binary(R"({"type":"not_found","name":"a"})"), DirectoryStep::close()},
       {qz_signal::NotFound{"a"}, std::nullopt},
       "",
       false},
      {"unreadable JSON", {DirectoryStep::text(R"({"type":"registered"})")}, {}, "missing field `observed_addr`"},
      {"largest frame", {DirectoryStep::text(big)}, {qz_signal::DirectoryError{std::string(65536 - 29, 'x')}}, ""},
      {"declared length over the limit", {DirectoryStep::raw(std::string("\x00\x01\x00\x01", 4) + "{}")}, {},
       "declared length 65537 exceeds limit"},
      {"empty frame", {DirectoryStep::raw(std::string(4, '\0'))}, {}, "EOF while parsing a value"},
      {"end inside the length", {DirectoryStep::raw(std::string("\x00\x00", 2)), DirectoryStep::close()},
       {std::nullopt}, ""},
      {"end inside the body", {DirectoryStep::raw(std::string("\x00\x00\x00\x10{\"ty", 8)), DirectoryStep::close()},
       {}, "finished early"},
  };
  for (const auto carrier : kCarriers) {
    for (const auto& c : cases) {
      const bool raw = std::any_of(c.steps.begin(), c.steps.end(),
                                   [](const DirectoryStep& s) { return s.kind == DirectoryStep::Kind::Raw; });
      // Raw bytes describe the length-prefixed framing of the QUIC link; a WebSocket has framing
      // of its own, so these cases do not apply to it.
      if (raw && carrier != DirectoryCarrier::Quic) continue;
      SCOPED_TRACE(std::string(name_of(carrier)) + ": " + c.what);
      FakeDirectory fake(carrier);
      fake.script(c.steps);
      Link l = connect(fake);
      send(l, qz_signal::List{});
      for (const auto& expected : c.replies) EXPECT_EQ(recv(l), expected);
      if (!c.error.empty()) {
        // This read comes after the expected replies, so the failure is tied to the step that
        // causes it.
        const std::string err = error_of([&] { (void)recv(l); });
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
      }
      close(l);
      // Closing twice, or after the directory closed, is no failure.
      EXPECT_NO_THROW(close(l));
    }
  }
}

TEST_F(CarrierTest, TlsAndPinningRefuseStrangers) {
  {
    // The test root is already trusted at this point, so the refusal shows that this server's
    // certificate does not lead back to it.
    FakeDirectory stranger(DirectoryCarrier::Wss, true);
    const std::string err = error_of([&] { (void)connect(stranger); });
    EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
  }
  {
    FakeDirectory fake(DirectoryCarrier::Quic);
    // Well formed at 64 hex digits but not the server's, so the failure comes from comparing
    // fingerprints and not from parsing one.
    const std::string wrong(64, '0');
    const std::string err = error_of([&] {
      (void)rt_.block_on(qz_signal::transport::connect(fake.address(), wrong, std::nullopt));
    });
    EXPECT_NE(err.find("certificate fingerprint mismatch"), std::string::npos) << err;
  }
  {
    // The QUIC link is IPv4 only.
    const std::string err = error_of([&] {
      (void)rt_.block_on(qz_signal::transport::connect("[::1]:9", std::string(64, '0'), std::nullopt));
    });
    // Just the refusal is checked; the wording is left open.
    EXPECT_NE(err, "<no error>");
  }
}

TEST_F(CarrierTest, StartupTraceWritesFourLines) {
  FakeDirectory fake(DirectoryCarrier::Ws);
  // The variable switches the trace on with the exact value "1"; "true" must leave it off.
  for (const char* value : {"1", "true"}) {
    ::setenv("QZ_STARTUP_TRACE", value, 1);
    // The capture starts before connect, since the lines are written while the connection is being
    // made.
    testing::internal::CaptureStderr();
    Link l = connect(fake);
    const std::string out = testing::internal::GetCapturedStderr();
    ::unsetenv("QZ_STARTUP_TRACE");
    close(l);
    std::vector<std::string> stages;
    std::size_t pos = 0;
    while ((pos = out.find("startup trace: wss ", pos)) != std::string::npos) {
      // 19 is the length of the marker searched for above, so pos lands on the stage name, which
      // runs up to the next space. Moving pos on also keeps the loop from finding the same marker
      // again.
      pos += 19;
      stages.push_back(out.substr(pos, out.find(' ', pos) - pos));
    }
    if (std::string(value) == "1") {
      // The comparison includes the order: the stages appear as they finish, and the total comes
      // last.
      EXPECT_EQ(stages, (std::vector<std::string>{"dns", "tcp-race", "tls-websocket", "connect-total"})) << out;
    } else {
      EXPECT_TRUE(stages.empty()) << out;
    }
  }
}

TEST_F(CarrierTest, SourceBoundConnectAnnouncesItsSource) {
  FakeDirectory fake(DirectoryCarrier::Ws);
  testing::internal::CaptureStdout();
  auto [tx, rx] = rt_.block_on(qz_signal::transport::connect_family_from(
      fake.address(), std::nullopt, std::nullopt, std::nullopt, asio::ip::make_address("127.0.0.1")));
  const std::string out = testing::internal::GetCapturedStdout();
  // The whole captured output is compared, so anything else printed to stdout during the connect
  // would fail the test too.
  EXPECT_EQ(out, fmt::format("directory TCP source 127.0.0.1 -> 127.0.0.1:{}\n", fake.port()));
  rt_.block_on(tx.close());
  // Only addresses of the requested family are tried: none here.
  const std::string err = error_of([&] {
    (void)rt_.block_on(qz_signal::transport::connect_family_from(fake.address(), std::nullopt, std::nullopt,
                                                                 qz_signal::transport::IpFamily::V6, std::nullopt));
  });
  EXPECT_EQ(err, "directory unavailable over the UDP candidate IP family");
}

// The QUIC carrier keeps to the family and the source address asked for, and reaches a
// directory on IPv6 (the directory's answer shows the address it saw us at).
TEST_F(CarrierTest, QuicHonoursFamilyAndSource) {
  namespace tp = qz_signal::transport;
  FakeDirectory fake(DirectoryCarrier::Quic);
  // Connects with the given family and source, announces a host and returns the address the
  // directory says it saw. That is the proof from the far side that the local binding took effect.
  // The reply is read before the close, and a missing or different one yields a text that matches
  // no expected prefix.
  auto seen_from = [&](const FakeDirectory& f, std::optional<tp::IpFamily> family,
                       std::optional<asio::ip::address> source) {
    auto [tx, rx] = rt_.block_on(tp::connect_family_from(f.address(), f.fingerprint(), std::nullopt, family, source));
    rt_.block_on(tx.send(announce("desk")));
    const auto reply = rt_.block_on(rx.recv());
    rt_.block_on(tx.close());
    const auto* reg = reply ? std::get_if<qz_signal::Registered>(&*reply) : nullptr;
    return reg ? reg->observed_addr : std::string("<no registered>");
  };
  EXPECT_TRUE(seen_from(fake, tp::IpFamily::V4, asio::ip::make_address("127.0.0.2")).starts_with("127.0.0.2:"));
  EXPECT_TRUE(seen_from(fake, std::nullopt, asio::ip::make_address("127.0.0.3")).starts_with("127.0.0.3:"));
  EXPECT_TRUE(seen_from(fake, tp::IpFamily::V4, std::nullopt).starts_with("127.0.0.1:"));
  auto refusal = [&](std::optional<tp::IpFamily> family, std::optional<asio::ip::address> source) {
    return error_of([&] {
      (void)rt_.block_on(tp::connect_family_from(fake.address(), fake.fingerprint(), std::nullopt, family, source));
    });
  };
  EXPECT_EQ(refusal(tp::IpFamily::V6, std::nullopt), "directory unavailable over the UDP candidate IP family");
  // A source address implies its family even when none is requested: ::1 rules out the IPv4
  // directory just as asking for V6 does.
  EXPECT_EQ(refusal(std::nullopt, asio::ip::make_address("::1")), "directory unavailable over the UDP candidate IP family");
  // Here the request contradicts itself, which gets its own message instead of the one about the
  // directory's addresses.
  EXPECT_EQ(refusal(tp::IpFamily::V6, asio::ip::make_address("127.0.0.1")),
            "directory source address does not match requested IP family");

  FakeDirectory v6(DirectoryCarrier::Quic, false, "::1");
  // IPv6 addresses are reported in brackets, which keeps the port apart from the colons of the
  // address.
  EXPECT_TRUE(seen_from(v6, std::nullopt, std::nullopt).starts_with("[::1]:"));
  EXPECT_TRUE(seen_from(v6, tp::IpFamily::V6, asio::ip::make_address("::1")).starts_with("[::1]:"));
  // The mirror of the V6 refusal above: a directory on ::1 has no address to offer when IPv4 is
  // demanded.
  EXPECT_EQ(error_of([&] {
              (void)rt_.block_on(
                  tp::connect_family_from(v6.address(), v6.fingerprint(), std::nullopt, tp::IpFamily::V4, std::nullopt));
            }),
            "directory unavailable over the UDP candidate IP family");
}

TEST_F(CarrierTest, UnreachableDirectoryFailsAtOnce) {
  // Port 1 on loopback refuses.
  const std::string err = error_of([&] { (void)rt_.block_on(qz_signal::transport::connect("ws://127.0.0.1:1", std::nullopt, std::nullopt)); });
  // AskTest.UnreachableDirectory expects the same text from the ask, so a change to this message
  // has to be made in both tests.
  EXPECT_EQ(err, "directory TCP candidates unavailable");
}

}  // namespace
