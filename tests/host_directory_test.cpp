// The host's side of the directory against the fake directory and the fake account API: the
// registration loop over every carrier, its first-answer rules, serving (telemetry, periods,
// re-announcements, incoming notices), the retry after a drop, the relay credentials over TLS and
// the device-code sign-in. Time runs on a manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/bounded_wait.hpp"
#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "signal/login.hpp"
#include "signal/tls_trust.hpp"
#include "stream/account.hpp"
#include "host/directory/login.hpp"
#include "stream/configdir.hpp"
#include "host/directory/registration.hpp"
#include "host/directory/turn_renewal.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/fakes/directory_tls.hpp"
#include "tests/fakes/router.hpp"
#include "tests/fakes/router_env.hpp"
#include "tests/line_sink.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = qz_stream::signal_client;
using qz_test::AccountApiReply;
using qz_test::DirectoryCarrier;
using qz_test::DirectoryStep;
using qz_test::FakeAccountApi;
using qz_test::FakeDirectory;
using sc::Endpoint;

// The function-local static makes the directory and sets both environment variables once, on the
// first call; later calls just return the path.
const fs::path& profile_root() {
  static const fs::path root = [] {
    // mkdtemp writes the real name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qz-hostdir-profile-XXXXXX";
    // abort() and not an ASSERT, because a fatal gtest assertion needs a function returning void
    // and this lambda returns a path.
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    ::setenv("QUENZEL_PROFILE_DIR", tmpl, 1);
    ::setenv("QUENZEL_UPNP", "0", 1);
    return fs::path(tmpl);
  }();
  return root;
}
// The isolated profile is made when the tests start, not when the program starts: listing the
// tests (as the build does) makes nothing that would be left behind. Removed when they end.
class IsolatedProfile : public ::testing::Environment {
 public:
  // Environments are set up before the first test runs, so the variables are in place before a
  // fixture starts its runtime threads.
  void SetUp() override { (void)profile_root(); }
  void TearDown() override { fs::remove_all(profile_root()); }
};
// googletest takes ownership of the environment and deletes it, so nothing here frees the pointer.
[[maybe_unused]] ::testing::Environment* const kCleanup = ::testing::AddGlobalTestEnvironment(new IsolatedProfile);

// The result is dereferenced unchecked, so the text must be a valid address with a port, and IPv6
// goes in brackets as in "[::]:9000".
Endpoint ep(const std::string& text) { return *sc::parse_socket_addr(text); }

using qz_test::Lines;

// The arguments of one rendezvous() call as the socket received them, kept so that a test can
// check what a grant was turned into.
struct ArmCall {
  std::string token;
  std::vector<sc::IpAddress> expected;
  std::vector<Endpoint> permitted;
  qz_base::Duration lifetime;
};

// Stands in for a media socket. Runtime workers call it while the test thread changes and reads
// it, so public_ and calls_ are guarded by mu_; local_ is fixed at construction and read without
// the lock.
class FakeSocket final : public sc::MediaSocket {
 public:
  // Its lifetime is the armed session: it raises the count when made and lowers it when destroyed,
  // so live() tells how many sessions the code under test still holds.
  class Armed final : public sc::ArmedRendezvous {
   public:
    explicit Armed(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
    ~Armed() override { --*live_; }

   private:
    // Shared with the socket, so a session destroyed after its socket still has a counter to
    // lower.
    std::shared_ptr<std::atomic<int>> live_;
  };

  FakeSocket(std::optional<Endpoint> local, std::optional<Endpoint> pub) : local_(local), public_(pub) {}
  std::optional<Endpoint> local_addr() const override { return local_; }
  std::optional<Endpoint> public_addr() const override {
    std::lock_guard lock(mu_);
    return public_;
  }
  void set_public(std::optional<Endpoint> e) {
    std::lock_guard lock(mu_);
    public_ = e;
  }
  std::unique_ptr<sc::ArmedRendezvous> rendezvous(const std::string& token, std::vector<sc::IpAddress> expected,
                                                  std::vector<Endpoint> permitted, qz_base::Duration lifetime) override {
    std::lock_guard lock(mu_);
    // The call is recorded before the refusal is looked at, so calls() lists refused attempts as
    // well.
    calls_.push_back({token, expected, permitted, lifetime});
    if (refuse_) qz_base::fail("rendezvous session limit");
    return std::make_unique<Armed>(live_);
  }
  std::vector<ArmCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int live() const { return *live_; }
  // One way: nothing sets it back, and since each test gets new sockets from SetUp it does not
  // leak into the next one.
  void refuse() { refuse_ = true; }

 private:
  mutable std::mutex mu_;
  std::optional<Endpoint> local_, public_;
  std::vector<ArmCall> calls_;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> refuse_{false};
};

// A relay slot whose whole address state is one watch channel: current() reads it, move_to()
// replaces it, and the watches handed out are subscribers that wake on the change.
class FakeRelay final : public sc::RelaySlot {
 public:
  // The receiver made with the channel is dropped at once; watch() subscribes a new one for
  // whoever asks.
  explicit FakeRelay(std::optional<Endpoint> e) : tx_(qz_base::watch_channel<std::optional<Endpoint>>(e).first) {}
  std::optional<Endpoint> current() const override { return tx_.get(); }
  void create_permission(const sc::IpAddress& peer) override {
    std::lock_guard lock(mu_);
    // Repeated requests for one peer are kept as separate entries, because ServingMessages counts
    // how often a permission was asked for.
    permits_.push_back(peer);
  }
  std::unique_ptr<sc::RelayWatch> watch() override { return std::make_unique<Watch>(tx_.subscribe()); }
  void move_to(std::optional<Endpoint> e) { tx_.send(e); }
  std::vector<sc::IpAddress> permits() const {
    std::lock_guard lock(mu_);
    return permits_;
  }

 private:
  class Watch final : public sc::RelayWatch {
   public:
    explicit Watch(qz_base::WatchReceiver<std::optional<Endpoint>> rx) : rx_(std::move(rx)) {}
    boost::asio::awaitable<std::optional<Endpoint>> changed() override {
      // The value is read after the wake-up, so the caller gets the relay address as it stands
      // then, and nullopt means that there is no relay now.
      co_await rx_.changed();
      co_return rx_.get();
    }

   private:
    qz_base::WatchReceiver<std::optional<Endpoint>> rx_;
  };
  qz_base::WatchSender<std::optional<Endpoint>> tx_;
  mutable std::mutex mu_;
  std::vector<sc::IpAddress> permits_;
};

// The address lists are left out on purpose of the comparison in the tests: the registration fills
// in local_addrs and relay_addrs itself, and a test adds them to its expected value.
qz_signal::HostAnnounce announce_template() {
  qz_signal::HostAnnounce a;
  a.name = "desk";
  a.fingerprint = std::string(64, 'a');
  a.media_port = 9000;
  a.width = a.logical_width = 1920;
  a.height = a.logical_height = 1080;
  a.fps = 60;
  a.source = "synthetic";
  a.operating_system = "linux";
  return a;
}

// The first half has upper-case letters, while ServingMessages expects the armed token in lower
// case; this way the test notices if the token is passed on unchanged.
const std::string kToken = "0123456789ABCDEF0123456789abcdef";

std::string registered(bool telemetry) {
  // Doubled braces are fmt's escape for a literal one, and a bool prints as true or false, which
  // is valid JSON as it stands.
  return fmt::format(R"({{"type":"registered","observed_addr":"127.0.0.1:5","accepts_telemetry":{}}})", telemetry);
}
std::string incoming(const std::string& ip, std::optional<std::string> addr, bool token, int ttl = 3000) {
  // The object is opened here and closed in the return statement, so the optional fields can be
  // appended in between.
  std::string s = fmt::format(R"({{"type":"incoming","viewer_ip":"{}")", ip);
  if (addr) s += fmt::format(R"(,"viewer_addr":"{}")", *addr);
  if (token) s += fmt::format(R"(,"punch_token":"{}","punch_ttl_ms":{})", kToken, ttl);
  return s + "}";
}

// Gives each test an empty configuration directory, two sockets, a relay, captured output and a
// runtime. register_host runs as a task on that runtime while the test body watches it from
// outside through the fake directory, the captured lines and the manual clock.
class HostDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes first so that the environment variables are set before a configuration path is
    // asked for.
    ASSERT_FALSE(profile_root().empty());
    dir_ = *qz_stream::configdir::dir();
    // mkdir fails on a path that exists, so leftovers go first. A test therefore starts without a
    // host credential unless it calls write().
    fs::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    // SetUp runs for every test, but the static makes the test root certificate go into the trust
    // list once per process.
    static const bool trusted = [] {
      qz_signal::tls_trust::add_extra_root(qz_test::TestAuthority::get().root_pem);
      return true;
    }();
    (void)trusted;
    v4_ = std::make_shared<FakeSocket>(ep("0.0.0.0:9000"), ep("203.0.113.10:9000"));
    v6_ = std::make_shared<FakeSocket>(ep("[::]:9000"), std::nullopt);
    relay_ = std::make_shared<FakeRelay>(ep("198.51.100.20:50000"));
  }
  void TearDown() override {
    // The tasks are stopped before their files go: a test that ended early on a failed ASSERT can
    // leave a registration running.
    rt_.shutdown(std::chrono::seconds(5));
    fs::remove_all(dir_);
  }

  void write(std::string_view name, std::string_view content) {
    const auto path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the mode is changed.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), 0600);
  }

  // The hooks point into the fixture (clock, sinks, rotation_), so a task that uses them must not
  // outlive it; TearDown shuts the runtime down for that reason.
  sc::RegisterHooks hooks() {
    sc::RegisterHooks h;
    h.clock = &clock_;
    h.out = out_.sink();
    h.err = err_.sink();
    // A fixed number that the telemetry checks look for as t[0].sessions.
    h.sessions = [] { return 3u; };
    h.upnp = [] { return false; };
    // A fixed LAN address in place of the machine's own interfaces, with the port the registration
    // passes in, so expected lists can be written out in full.
    h.addresses = [](std::uint16_t port, const sc::MediaSockets&) {
      return std::vector<std::string>{fmt::format("192.168.1.5:{}", port)};
    };
    // Read through this when the hook runs and without a lock, so a test sets rotation_ before it
    // spawns the registration.
    h.rotation = [this] { return rotation_; };
    return h;
  }

  // Spawns one registration with both sockets. The call itself connects in the background, so a
  // test must wait for a request or a printed line before it looks at the fake.
  qz_base::JoinHandle<void> start(const FakeDirectory& fake, bool with_relay = true) {
    std::optional<std::string> fp;
    // The certificate fingerprint goes with QUIC alone; the WebSocket carriers pass none.
    if (fake.carrier() == DirectoryCarrier::Quic) fp = fake.fingerprint();
    return rt_.spawn("register", sc::register_host(fake.address(), fp, {v4_, v6_}, with_relay ? relay_ : nullptr,
                                                   announce_template(), hooks()));
  }

  // The outcome of a finished registration: "" for success, else the error text.
  std::string outcome(qz_base::JoinHandle<void>& task) {
    try {
      // This blocks until the task has ended, so a registration that would go on serving has to be
      // aborted first.
      rt_.block_on(task.join());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  static std::vector<qz_signal::Request> requests(const FakeDirectory& fake, std::size_t index) {
    std::vector<qz_signal::Request> out;
    const auto all = fake.connections();
    // A connection that does not exist yet gives an empty list and no failure, so callers wait for
    // the requests they need before they index into the result.
    if (index >= all.size()) return out;
    for (const auto& text : all[index].requests) out.push_back(qz_signal::read_request(text));
    return out;
  }
  // What a connection has sent so far, one request a line, for a wait that ran out.
  static std::string seen(const FakeDirectory& fake, std::size_t index) {
    const auto all = fake.connections();
    if (index >= all.size()) return fmt::format("{} connection(s), none at {}", all.size(), index);
    std::string out;
    for (const auto& text : all[index].requests) out += "\n  " + text;
    return out.empty() ? "no request" : out;
  }
  // Announcements are skipped, so the indexes differ from those of requests(): after a register
  // and two readings, telemetry()[0] is requests()[1].
  static std::vector<qz_signal::HostTelemetry> telemetry(const FakeDirectory& fake, std::size_t index) {
    std::vector<qz_signal::HostTelemetry> out;
    for (const auto& r : requests(fake, index)) {
      if (const auto* t = std::get_if<qz_signal::HostTelemetry>(&r)) out.push_back(*t);
    }
    return out;
  }

  fs::path dir_;
  qz_base::ManualClock clock_;
  // The fake router's own time. It outlives the test's body: the mapping worker the registration
  // starts is a task of its own, which goes on using this clock to delete its mapping after the
  // call has returned, until the runtime is shut down.
  qz_base::ManualClock router_clock_;
  // Where the serving loop's rotation starts; a ready source earlier in the turn wins a tie.
  unsigned rotation_ = 0;
  // These collect lines for the whole test and are not cleared between the cases of a loop, so
  // looped checks count occurrences or compare with an earlier size.
  Lines out_, err_;
  std::shared_ptr<FakeSocket> v4_, v6_;
  std::shared_ptr<FakeRelay> relay_;
  // Declared last and so destroyed first: the tasks are gone before the clocks, sinks, sockets and
  // relay they refer to.
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-hostdir", .workers = 3});
};

TEST_F(HostDirectoryTest, RegistersAndReportsOverEveryCarrier) {
  // The file ends in a newline but the header checked below is exactly "Bearer h-1", so the
  // credential must be trimmed when it is read.
  write("host-token", "h-1\n");
  // The fake's "telemetry_every" can be waiting already when both tickers are due: the first
  // reading goes before it (the telemetry ticker, last of the four sources, starts the turn),
  // or the new period's ticker would replace the first one before it fired.
  rotation_ = 3;
  std::size_t round = 0;
  for (const auto carrier : {DirectoryCarrier::Ws, DirectoryCarrier::Wss, DirectoryCarrier::Quic}) {
    SCOPED_TRACE(static_cast<int>(carrier));
    // out_ still holds the lines of earlier carriers. Asking for occurrence number round keeps the
    // second carrier from being satisfied by the line the first one printed.
    ++round;
    FakeDirectory fake(carrier);
    auto task = start(fake);
    // register, then (the fake answers registered + telemetry_every 30) two readings at once:
    // the first tick, and the tick of the new period.
    ASSERT_TRUE(fake.wait_requests(0, 3)) << "waited for the register and two readings; saw:" << seen(fake, 0);
    const auto first = requests(fake, 0);
    // The pointer looks into first, which therefore has to be a named variable that lives as long
    // as a is used.
    const auto* a = std::get_if<qz_signal::HostAnnounce>(&first[0]);
    ASSERT_TRUE(a);
    qz_signal::HostAnnounce expected = announce_template();
    // The order matters to the comparison: the socket's public address comes first, then what the
    // addresses hook returned.
    expected.local_addrs = {"203.0.113.10:9000", "192.168.1.5:9000"};
    expected.relay_addrs = {"198.51.100.20:50000"};
    EXPECT_EQ(*a, expected);
    // The text stops before the port because the fake sees a different client port on each run.
    ASSERT_TRUE(out_.wait_for("registered with signaling server as 'desk' (seen at 127.0.0.1:", round));
    ASSERT_TRUE(out_.wait_for("directory asked for a reading every 30s", round));
    auto t = telemetry(fake, 0);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].sessions, 3u);
    // Uptime counts from this registration and not from the clock's start: by the second carrier
    // the manual clock has already moved 30 s, and the first reading must still say 0.
    EXPECT_EQ(t[0].uptime_secs, 0u);
    // The first reading comes before the sampler could measure anything.
    EXPECT_EQ(t[0].cpu, 0.0f);
    EXPECT_EQ(t[0].rx_bps, 0.0);
    // The next reading follows the directory's period.
    clock_.wait_for_sleepers(2);
    clock_.advance(std::chrono::seconds(30));
    // Four requests are the register, the two readings at the start and the one due at 30 s.
    ASSERT_TRUE(fake.wait_requests(0, 4)) << "waited for the reading 30 s on; saw:" << seen(fake, 0);
    t = telemetry(fake, 0);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[2].uptime_secs, 30u);
    const auto conns = fake.connections();
    if (carrier == DirectoryCarrier::Quic) {
      // The stored token is checked as a bearer header on the WebSocket request; over QUIC the
      // fake records no such header, although the same host-token file is there.
      EXPECT_EQ(conns[0].authorization, std::nullopt);
    } else {
      EXPECT_EQ(conns[0].target, "/v1/registry");
      EXPECT_EQ(conns[0].authorization, "Bearer h-1");
    }
    // The loop would serve on without an end, so it is aborted and then joined before fake goes
    // out of scope; the error of the aborted task does not matter.
    task.abort();
    (void)outcome(task);
  }
}

// Whatever comes first decides the call: an answer other than a readable "registered" ends it with
// an error, even a message that is valid later on, such as telemetry_every or incoming.
TEST_F(HostDirectoryTest, FirstAnswerDecides) {
  struct Case {
    const char* what;
    std::vector<DirectoryStep> steps;
    std::string error;
  };
  const Case cases[] = {
      {"error", {DirectoryStep::text(R"({"type":"error","message":"name taken"})")}, "directory refused us: name taken"},
      {"closed", {DirectoryStep::close()}, "directory closed the connection before accepting the registration"},
      {"telemetry_every first",
       {DirectoryStep::text(R"({"type":"telemetry_every","seconds":9})")},
       "unexpected signaling response: TelemetryEvery"},
      {"incoming first", {DirectoryStep::text(incoming("1.2.3.4", std::nullopt, false))}, "unexpected signaling response: Incoming"},
      {"unknown first", {DirectoryStep::text(R"({"type":"brand_new"})")}, "unexpected signaling response: "},
      {"unreadable", {DirectoryStep::text(R"({"type":"registered","observed_addr":7})")}, "invalid type"},
  };
  for (const auto carrier : {DirectoryCarrier::Ws, DirectoryCarrier::Quic}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (carrier == DirectoryCarrier::Ws ? " ws" : " quic"));
      FakeDirectory fake(carrier);
      // The script is set before the registration starts, so the connection cannot meet the fake's
      // default answers.
      fake.script(c.steps);
      auto task = start(fake);
      const std::string error = outcome(task);
      // Matched as a part of the text, since several cases give just the stable beginning or core
      // of the message.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST_F(HostDirectoryTest, HeldCredentialLockEndsTheCallBeforeConnecting) {
  write("host-token", "h-1\n");
  // The lock lasts as long as this variable, so it needs a name; a temporary would be released
  // before the registration starts.
  const auto held = qz_stream::account::CredentialLock::acquire(dir_);
  FakeDirectory fake(DirectoryCarrier::Ws);
  auto task = start(fake);
  EXPECT_EQ(outcome(task), "credential store is busy");
  // No connection at all was made, which shows that the credential is read before the directory is
  // dialled.
  EXPECT_TRUE(fake.connections().empty());
}

// One scripted connection carries many messages and ends with a close. Because the call returns
// after that close, the printed lines can be counted straight away; the tasks it started for
// punching and permissions run on and are waited for.
TEST_F(HostDirectoryTest, ServingMessages) {
  FakeDirectory fake(DirectoryCarrier::Ws);
  fake.script({
      DirectoryStep::text(registered(false)),
      DirectoryStep::text(R"({"type":"telemetry_every","seconds":0})"),
      DirectoryStep::text(R"({"type":"telemetry_every","seconds":86400})"),
      DirectoryStep::text(R"({"type":"telemetry_every","seconds":90000})"),
      DirectoryStep::text(registered(true)),
      DirectoryStep::text(R"({"type":"brand_new","x":1})"),
      // Punch on the v4 socket and TURN permissions.
      DirectoryStep::text(incoming("203.0.113.77", "203.0.113.77:40000", true)),
      // The same grant again: a replay.
      DirectoryStep::text(incoming("203.0.113.77", "203.0.113.77:40000", true)),
      // No socket of this family is... there is a v6 socket: it gets the grant.
      DirectoryStep::text(incoming("2001:db8::5", "[2001:db8::5]:40000", true)),
      // Without a token: no punch, permissions still.
      DirectoryStep::text(incoming("203.0.113.78", "203.0.113.78:40000", false)),
      // viewer_ip not an address: both lines.
      DirectoryStep::text(incoming("not-an-ip", "203.0.113.79:40000", true)),
      DirectoryStep::close(),
  });
  auto task = start(fake);
  EXPECT_EQ(outcome(task), "");

  EXPECT_EQ(out_.count("directory does not accept telemetry; not sending any"), 1u);
  EXPECT_EQ(out_.count("directory asked for a reading every 0s"), 1u);
  // The line shows the period asked for, not the one applied: 86400 is cut to 3600, which is a
  // change from the period before, so it is printed once with the number 86400.
  EXPECT_EQ(out_.count("directory asked for a reading every 86400s"), 1u);
  // 90000 clamps to the 3600 already in force: nothing printed.
  EXPECT_EQ(out_.count("every 90000s"), 0u);
  // The first answer said that telemetry is not accepted. Neither the later periods nor the second
  // "registered", which does accept it, turns the readings on.
  EXPECT_TRUE(telemetry(fake, 0).empty());
  EXPECT_EQ(err_.count("directory said: Registered"), 1u);
  // Two in total: the repeated "registered" counted above and the unknown "brand_new" message.
  // Neither ends the connection.
  EXPECT_EQ(err_.count("directory said: "), 2u);

  EXPECT_EQ(err_.count("direct rendezvous: grant rejected for 203.0.113.77:40000"), 1u);
  // The peer address is well formed here, but the grant falls because viewer_ip cannot be read,
  // and that is reported in a line of its own.
  EXPECT_EQ(err_.count("direct rendezvous: grant rejected for 203.0.113.79:40000"), 1u);
  EXPECT_EQ(err_.count("Incoming viewer_ip \"not-an-ip\": "), 1u);
  // Two, because the replayed notice loses its punch but still gets its TURN permissions.
  EXPECT_EQ(out_.count("Incoming viewer 203.0.113.77; TURN CreatePermission"), 2u);
  EXPECT_EQ(out_.count("Incoming viewer 203.0.113.78; TURN CreatePermission"), 1u);
  EXPECT_EQ(out_.count("Incoming viewer 2001:db8::5; TURN CreatePermission"), 1u);

  ASSERT_TRUE(out_.wait_for("direct rendezvous: authenticated media-socket checks to [2001:db8::5]:40000"));
  ASSERT_TRUE(out_.wait_for("direct rendezvous: authenticated media-socket checks to 203.0.113.77:40000"));
  const auto v4 = v4_->calls();
  // Three notices named a v4 peer with a token, yet one call arrived: the replay and the one with
  // the bad viewer_ip never reach the socket.
  ASSERT_EQ(v4.size(), 1u);
  // The upper-case half of kToken arrives in lower case.
  EXPECT_EQ(v4[0].token, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(v4[0].expected, std::vector<sc::IpAddress>{boost::asio::ip::make_address("203.0.113.77")});
  EXPECT_EQ(v4[0].permitted, std::vector<Endpoint>{ep("203.0.113.77:40000")});
  // The 3000 ms are the default ttl of incoming().
  EXPECT_EQ(v4[0].lifetime, std::chrono::milliseconds(3000));
  EXPECT_EQ(v6_->calls().size(), 1u);
  // The armed sessions last until the admission's deadline; each permission task asks 8 times,
  // 250 ms apart.
  EXPECT_EQ(v4_->live(), 1);
  const auto addr77 = boost::asio::ip::make_address("203.0.113.77");
  const auto addr78 = boost::asio::ip::make_address("203.0.113.78");
  const auto addr5 = boost::asio::ip::make_address("2001:db8::5");
  // Takes a new copy of the list on each call, since the permission tasks add to it while the
  // clock is moved.
  auto count = [&](const sc::IpAddress& a) {
    const auto p = relay_->permits();
    return std::count(p.begin(), p.end(), a);
  };
  // The expected numbers are 8 requests per notice: two notices for .77 give 16, one each for .78
  // and the v6 peer gives 8. A step equals the pause between two requests; the armed sessions,
  // with 3000 ms to live, need 12 such steps, so they are the last to finish.
  ASSERT_TRUE(qz_test::run_clock_until(
      clock_, [&] { return v4_->live() == 0 && v6_->live() == 0 && count(addr77) == 16 && count(addr78) == 8 && count(addr5) == 8; },
      std::chrono::milliseconds(250)));
  // 16 + 8 + 8 = 32, so the notice with the unreadable viewer_ip asked for no permission.
  EXPECT_EQ(relay_->permits().size(), 32u);
}

TEST_F(HostDirectoryTest, ArmingFailureIsReported) {
  v4_->refuse();
  FakeDirectory fake(DirectoryCarrier::Ws);
  fake.script({DirectoryStep::text(registered(false)),
               DirectoryStep::text(incoming("203.0.113.77", "203.0.113.77:40000", true)), DirectoryStep::close()});
  auto task = start(fake, false);
  // A socket that refuses to arm costs that one punch; the registration itself goes on and ends
  // normally at the close.
  EXPECT_EQ(outcome(task), "");
  ASSERT_TRUE(err_.wait_for("direct rendezvous: rendezvous session limit"));
  // Without a relay no permission is asked for.
  EXPECT_EQ(out_.count("TURN CreatePermission"), 0u);
}

TEST_F(HostDirectoryTest, ReannouncesWhenAddressesOrRelayChange) {
  FakeDirectory fake(DirectoryCarrier::Ws);
  // Telemetry is declined so that no readings mix with the announcements: from here on the number
  // of requests is the number of announcements.
  fake.script({DirectoryStep::text(registered(false))});
  auto task = start(fake);
  ASSERT_TRUE(out_.wait_for("registered with signaling server"));
  // STUN sees another public address: the next address tick announces it.
  v4_->set_public(ep("203.0.113.11:9000"));
  // One sleep is expected here, against two in the test with telemetry on. The clock waits for it
  // so that the jump of 2 s is seen by the address tick.
  clock_.wait_for_sleepers(1);
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(out_.wait_for(R"(direct addresses changed; re-announcing ["203.0.113.11:9000", "192.168.1.5:9000"])"));
  ASSERT_TRUE(fake.wait_requests(0, 2));
  // The relay moves.
  relay_->move_to(ep("198.51.100.21:50001"));
  ASSERT_TRUE(out_.wait_for(R"(TURN relay moved; re-announcing as ["198.51.100.21:50001"])"));
  ASSERT_TRUE(fake.wait_requests(0, 3));
  // Losing the relay is announced too, with an empty list, so that the directory drops the old
  // address.
  relay_->move_to(std::nullopt);
  ASSERT_TRUE(out_.wait_for("TURN relay moved; re-announcing as []"));
  ASSERT_TRUE(fake.wait_requests(0, 4));
  const auto r = requests(fake, 0);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(std::get<qz_signal::HostAnnounce>(r[1]).local_addrs,
            (std::vector<std::string>{"203.0.113.11:9000", "192.168.1.5:9000"}));
  EXPECT_EQ(std::get<qz_signal::HostAnnounce>(r[2]).relay_addrs, std::vector<std::string>{"198.51.100.21:50001"});
  EXPECT_TRUE(std::get<qz_signal::HostAnnounce>(r[3]).relay_addrs.empty());
  // Each announcement is complete. One caused by the relay still carries the direct addresses as
  // last changed, not those of the first registration.
  EXPECT_EQ(std::get<qz_signal::HostAnnounce>(r[3]).local_addrs,
            (std::vector<std::string>{"203.0.113.11:9000", "192.168.1.5:9000"}));
  // An unchanged list announces nothing.
  clock_.advance(std::chrono::seconds(2));
  // Waits for the loop to be asleep again, so that the tick has been dealt with before the
  // requests are counted.
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(fake.connections()[0].requests.size(), 4u);
  task.abort();
  (void)outcome(task);
}

// With port mapping on, each media socket gets a router mapping (the fake router on loopback
// grants PCP), the registration waits for its address and announces it first; the mappings go
// with the call.
TEST_F(HostDirectoryTest, AnnouncesTheRouterMappingFirst) {
  namespace router = qz_test::router;
  // The environment runs on router_clock_ and not clock_, so the mapping worker's sleeps are kept
  // apart from those of the registration.
  auto env = std::make_shared<router::FakeEnvironment>(router_clock_);
  // Raised in the fake router's handler and read by the test, hence atomic. It is declared before
  // port_control, so it is still there when the service is destroyed.
  std::atomic<int> deletions{0};
  router::UdpService port_control{[&](const router::Bytes& r, const router::udp::endpoint&) -> std::vector<router::Bytes> {
                                    // An empty list means no reply, so a request in another
                                    // protocol goes unanswered.
                                    if (!router::is_pcp(r)) return {};
                                    // Bytes 4 to 7 of a PCP request hold the lifetime asked for,
                                    // and zero is how PCP deletes a mapping.
                                    const bool deleting = router::get32(r, 4) == 0;
                                    deletions += deleting;
                                    // A deletion is answered with lifetime 0 and a grant with 120
                                    // s. The external port 50000 differs from the media port 9000,
                                    // so the announced address can only have come from this reply.
                                    return {router::pcp_reply(r, deleting ? 0 : 120, 50000,
                                                              router::address16("100.128.57.1"))};
                                  },
                                  &router_clock_};
  env->set_port_control(port_control.endpoint());
  // With no SSDP endpoint, the mapping has to come from the port control service above.
  env->set_ssdp(std::nullopt);

  FakeDirectory fake(DirectoryCarrier::Ws);
  fake.script({DirectoryStep::text(registered(false)), DirectoryStep::close()});
  auto h = hooks();
  // hooks() switches port mapping off for the other tests; this one turns it on and supplies the
  // fake environment with it.
  h.upnp = [] { return true; };
  h.portmap_env = env;
  // Just the v4 socket and no relay, so there is a single mapping to announce.
  auto task = rt_.spawn("register", sc::register_host(fake.address(), std::nullopt, {v4_}, nullptr,
                                                      announce_template(), h));
  EXPECT_EQ(outcome(task), "");
  const auto r = requests(fake, 0);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(std::get<qz_signal::HostAnnounce>(r[0]).local_addrs,
            (std::vector<std::string>{"100.128.57.1:50000", "203.0.113.10:9000", "192.168.1.5:9000"}));
  // The call's end drops the mapping: the worker deletes it at the router.
  EXPECT_TRUE(qz_test::eventually([&] { return deletions.load() >= 1; }));
}

TEST_F(HostDirectoryTest, RegistersAgainAfterADrop) {
  // As over every carrier: the first reading before the fake's "telemetry_every".
  rotation_ = 3;
  FakeDirectory fake(DirectoryCarrier::Ws);
  // This script is for the first connection, which is accepted and then closed at once.
  fake.script({DirectoryStep::text(registered(true)), DirectoryStep::close()});
  // keep_registered, unlike register_host, does not return when the directory closes the link; it
  // reports the drop and starts again after a pause.
  auto task = rt_.spawn("keep", sc::keep_registered(fake.address(), std::nullopt, {v4_, v6_}, relay_,
                                                     announce_template(), hooks()));
  ASSERT_TRUE(err_.wait_for("signaling connection closed; retrying in 5s"));
  EXPECT_EQ(fake.connections().size(), 1u);
  // The pause runs on the manual clock, so it must have begun before the 5 s are added or the
  // retry would not fall due.
  clock_.wait_for_sleepers(1);
  clock_.advance(std::chrono::seconds(5));
  // The second connection registers with the fake's own answers, its readings restart at 0 s.
  ASSERT_TRUE(fake.wait_requests(1, 3)) << "waited for the second register and two readings; saw:" << seen(fake, 1);
  EXPECT_TRUE(std::holds_alternative<qz_signal::HostAnnounce>(requests(fake, 1)[0]));
  // The clock has moved 5 s since the first connection, yet uptime is 0 again: it belongs to the
  // connection and not to the process.
  EXPECT_EQ(telemetry(fake, 1)[0].uptime_secs, 0u);
  task.abort();
}

// A stopping host ends its directory link itself, wherever the registration stands: the
// directory hears the close at once (over QUIC the application close "done") instead of at the
// link's idle time-out, and the task returns instead of retrying.
TEST_F(HostDirectoryTest, AStopEndsTheLinkAndTheTask) {
  // The three points where the task can be waiting when the stop arrives: in the serving loop, for
  // the first answer, and asleep between two attempts.
  enum class Stage { Serving, AwaitingAnswer, RetryPause };
  struct Case {
    const char* what;
    DirectoryCarrier carrier;
    Stage stage;
  };
  const Case cases[] = {
      {"quic, serving", DirectoryCarrier::Quic, Stage::Serving},
      {"ws, serving", DirectoryCarrier::Ws, Stage::Serving},
      {"quic, before the answer", DirectoryCarrier::Quic, Stage::AwaitingAnswer},
      {"ws, before the answer", DirectoryCarrier::Ws, Stage::AwaitingAnswer},
      {"quic, in the retry pause", DirectoryCarrier::Quic, Stage::RetryPause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // err_ keeps the lines of earlier cases, so the check at the end compares the growth since
    // here.
    const std::size_t lines_before = err_.all().size();
    FakeDirectory fake(c.carrier);
    // An empty script: the fake records the requests and answers nothing.
    if (c.stage == Stage::AwaitingAnswer) fake.script({});
    if (c.stage == Stage::RetryPause) fake.script({DirectoryStep::text(registered(true)), DirectoryStep::close()});
    // The sender stays with the test and the receiver moves into the hooks; sending true is the
    // stop signal.
    auto [stop_tx, stop_rx] = qz_base::watch_channel<bool>(false);
    auto h = hooks();
    h.stop = std::move(stop_rx);
    std::optional<std::string> fp;
    if (c.carrier == DirectoryCarrier::Quic) fp = fake.fingerprint();
    auto task = rt_.spawn("keep", sc::keep_registered(fake.address(), fp, {v4_, v6_}, relay_, announce_template(), h));
    switch (c.stage) {
      // The first reading follows the "registered" answer: the loop serves.
      case Stage::Serving: ASSERT_TRUE(fake.wait_requests(0, 2)); break;
      // The announcement has arrived and will get no answer, so the task is held in its wait for
      // one.
      case Stage::AwaitingAnswer: ASSERT_TRUE(fake.wait_requests(0, 1)); break;
      case Stage::RetryPause:
        // A single case prints this line, so no earlier case can have satisfied the wait.
        ASSERT_TRUE(err_.wait_for("signaling connection closed; retrying in 5s"));
        // Makes sure that the stop meets the pause itself. The manual clock is not moved
        // afterwards, so just the stop can wake the task.
        clock_.wait_for_sleepers(1);
        break;
    }
    stop_tx.send(true);
    // Far below the idle time-out (about 35 s) that a link left open would take.
    EXPECT_NO_THROW(rt_.block_on(qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(10), task.join())));
    // In the retry pause the directory has already closed the link, so there is no close by the
    // client to wait for.
    if (c.stage != Stage::RetryPause) {
      ASSERT_TRUE(fake.wait_client_closed(0, std::chrono::seconds(10)));
      if (c.carrier == DirectoryCarrier::Quic) {
        EXPECT_EQ(fake.connections()[0].close_reason, "done");
      }
    }
    // A second connection would mean that the stop was taken for a drop and retried.
    EXPECT_EQ(fake.connections().size(), 1u);
    // Only the drop before the pause is reported; the stop itself is no failure to retry.
    const auto lines = err_.all();
    EXPECT_EQ(lines.size() - lines_before, c.stage == Stage::RetryPause ? 1u : 0u);
  }
}

TEST_F(HostDirectoryTest, FailuresAreRetriedWithTheirReason) {
  // Relies on nothing listening on loopback port 1, so the connection attempt fails at once
  // without a fake.
  auto task = rt_.spawn("keep", sc::keep_registered("ws://127.0.0.1:1", std::nullopt, {v4_}, nullptr,
                                                     announce_template(), hooks()));
  ASSERT_TRUE(err_.wait_for("signaling: "));
  const auto lines = err_.all();
  // The reason comes first in the line and the retry notice last, so just the end is fixed; the
  // reason depends on the system.
  EXPECT_TRUE(lines[0].ends_with("; retrying in 5s")) << lines[0];
  task.abort();
}

// ---- relay credentials and the device-code sign-in over TLS ---------------------------------

TEST_F(HostDirectoryTest, TurnCredentialsFromTheAccountApi) {
  FakeAccountApi api(true);
  const std::string path = "/v1/turn/credentials";
  struct Case {
    const char* what;
    AccountApiReply reply;
    std::string error;
  };
  // HTTP 403 and 503 share one wording, for a relay that is not on offer, while 401 counts as a
  // failed request. The large body has 70 * 1024 = 71680 bytes, over the limit of 65536, and the
  // size error comes instead of a JSON error.
  const Case cases[] = {
      {"good",
       {200, R"({"username":"u1","credential":"c1","urls":["turn:198.51.100.9:3478?transport=udp","turn:198.51.100.8:80"]})"},
       ""},
      {"forbidden", {403, "{}"}, "relay unavailable or disabled (HTTP 403 Forbidden)"},
      {"unavailable", {503, "{}"}, "relay unavailable or disabled (HTTP 503 Service Unavailable)"},
      {"unauthorized", {401, "{}"}, "TURN credentials request failed (HTTP 401 Unauthorized)"},
      {"empty username", {200, R"({"username":"","credential":"c1"})"}, "directory returned empty TURN credentials"},
      {"not json", {200, "<html>"}, "expected value"},
      {"too large", {200, std::string(70 * 1024, ' ')}, "the reply body exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The reply is scripted just before its request, so the one shared server answers each case
    // with its own reply.
    api.script("POST", path, {c.reply});
    std::string error;
    std::optional<qz_net::turn::TurnConfig> got;
    try {
      got = rt_.block_on(qz_signal::login::fetch_turn_credentials(api.directory_url(), "dev-cred"));
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got) << error;
      EXPECT_EQ(got->server, "198.51.100.9:3478");
      EXPECT_EQ(got->fallback_servers, std::vector<std::string>{"198.51.100.8:80"});
      EXPECT_EQ(got->username, "u1");
      EXPECT_EQ(got->credential, "c1");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  const auto seen = api.requests();
  ASSERT_FALSE(seen.empty());
  // The first request is the one of the "good" case; the credential passed to the call has to
  // appear as its bearer header.
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, path);
  EXPECT_EQ(seen[0].authorization, "Bearer dev-cred");
  EXPECT_EQ(seen[0].connection, "close");
  EXPECT_EQ(seen[0].body, "{}");
}

// The start-up request: nothing is asked without a hosted directory or a stored host credential;
// with one, the answer becomes the relay configuration, and a refusal is an error for the caller.
TEST_F(HostDirectoryTest, StartUpRelayCredentialsNeedTheHostedDirectoryAndAHostCredential) {
  FakeAccountApi api(true);
  auto ask = [&](std::optional<std::string> address) {
    return rt_.block_on(sc::turn_config_for(std::move(address)));
  };
  EXPECT_FALSE(ask(std::nullopt));
  // A plain directory address is not the hosted one, so it gets no relay configuration and no
  // error either.
  EXPECT_FALSE(ask("ws://127.0.0.1:9"));
  EXPECT_FALSE(ask(api.directory_url())) << "no host credential stored";
  // Checked before the credential is written: the three calls above, even the one with the fake's
  // own address, must not have sent anything.
  EXPECT_TRUE(api.requests().empty());

  write("host-token", "h-cred\n");
  // Two replies, used in order: the first call below succeeds and the second one is refused.
  api.script("POST", "/v1/turn/credentials",
             {{200, R"({"username":"u1","credential":"c1","urls":["turn:198.51.100.9:3478"]})"},
              {401, "{}"}});
  const auto got = ask(api.directory_url());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->server, "198.51.100.9:3478");
  EXPECT_EQ(got->username, "u1");
  try {
    (void)ask(api.directory_url());
    // Reached when the call returns normally, so a refusal that came back as an empty result would
    // fail the test as well.
    ADD_FAILURE() << "a refused request must fail";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("TURN credentials request failed (HTTP 401"), std::string::npos) << e.what();
  }
  const auto seen = api.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().authorization, "Bearer h-cred");
}

// Adds the device-code sign-in to the fixture. It uses the same clock, output and directory, so a
// test can check the printed lines and the saved file together.
class SignInTest : public HostDirectoryTest {
 protected:
  // Runs the sign-in, moving the manual clock on whenever it sleeps.
  std::string sign_in(FakeAccountApi& api) {
    qz_stream::account::LoginHooks h;
    h.clock = &clock_;
    h.out = out_.sink();
    auto task = rt_.spawn("login", qz_stream::account::login(api.directory_url(), "desk",
                                                              qz_signal::login::CredentialKind::Host, h));
    // Moves the clock in steps of 1 s until the task is done, which covers the pauses between
    // polls; the join in outcome() then has nothing left to wait for.
    qz_base::advance_until(clock_, std::chrono::seconds(1), "the sign-in to end", [&] { return task.is_finished(); });
    return outcome(task);
  }
};

// The raw string leaves the escapes to the JSON parser, so the code holds a real ESC character and
// the address a real line break. Both must be gone from what is printed, as the directory's text
// goes to a terminal.
const char* kCode =
    R"({"device_code":"dc-1","user_code":"WXYZ-\u001b[2J1234","verification_uri":"https://example.test/device\r\n","expires_in":600,"interval":0})";

TEST_F(SignInTest, SavesTheIssuedHostCredential) {
  FakeAccountApi api(true);
  api.script("POST", "/v1/device/code", {{200, kCode}});
  // Two ways of saying "not yet" come before the token: HTTP 428 whatever its body, and HTTP 400
  // with authorization_pending. Both lead to another poll.
  api.script("POST", "/v1/device/token",
             {{428, "whatever"},
              {400, R"({"error":"authorization_pending"})"},
              {200, R"({"token":"h-new","device":{"id":"d1","org_id":"o1","name":"desk","kind":"host"}})"}});
  EXPECT_EQ(sign_in(api), "");
  const auto lines = out_.all();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "");
  // The trailing CR and LF of the address have been removed, otherwise the sentence would be
  // split.
  EXPECT_EQ(lines[1], "  https://example.test/device 에서 이 코드를 입력하세요:");
  EXPECT_EQ(lines[2], "");
  // Just the ESC character is dropped; the harmless rest of the sequence, "[2J", stays visible.
  EXPECT_EQ(lines[3], "      WXYZ-[2J1234");
  EXPECT_EQ(lines[4], "");
  // expires_in is 600 s, shown as 10 minutes.
  EXPECT_EQ(lines[5], "  (10분 안에 입력해야 합니다. 기다리는 중…)");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], fmt::format("연결됨: desk (host) — 자격증명을 {} 에 저장했습니다", (dir_ / "host-token").string()));
  std::ifstream in(dir_ / "host-token");
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(saved, "h-new\n");
  const auto seen = api.requests();
  // One request for the code and three polls.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, R"({"name":"desk","kind":"host"})");
  EXPECT_EQ(seen[1].body, R"({"device_code":"dc-1"})");
  // The sign-in is what obtains the credential, so the first request has none to send.
  EXPECT_EQ(seen[0].authorization, std::nullopt);
}

TEST_F(SignInTest, FailuresSaveNothing) {
  struct Case {
    const char* what;
    AccountApiReply code;
    std::vector<AccountApiReply> polls;
    std::string error;
  };
  // A code that lives 3 s and is polled every second, so the expiry is found by the client's own
  // clock while the service still says to wait.
  const std::string minute_code =
      R"({"device_code":"dc-1","user_code":"A","verification_uri":"https://e.test","expires_in":3,"interval":1})";
  // An empty polls list marks the cases that already fail on the code request. An empty error
  // string in a 400 reply is treated like a body that is not JSON: both end as an error the client
  // does not know.
  const Case cases[] = {
      {"viewer credential for a host", {200, kCode},
       {{200, R"({"token":"v","device":{"id":"d","org_id":"o","name":"desk","kind":"viewer"}})"}},
       "the directory issued a viewer credential for a host sign-in"},
      {"no device", {200, kCode}, {{200, R"({"token":"v"})"}}, "the directory did not identify the issued device"},
      {"code refused", {500, "nope"}, {}, "directory refused the request: nope"},
      {"code unreadable", {200, R"({"device_code":"x"})"}, {}, "missing field `user_code`"},
      {"expired on the service", {200, kCode}, {{400, R"({"error":"expired_token"})"}},
       "the code expired before anyone entered it"},
      {"denied", {200, kCode}, {{400, R"({"error":"access_denied"})"}}, "sign-in failed: access_denied"},
      {"unknown error", {200, kCode}, {{400, "not json"}},
       "the directory gave HTTP 400 without an error we know: not json"},
      {"empty code", {200, kCode}, {{400, R"({"error":""})"}}, "the directory gave HTTP 400 without an error we know: "},
      {"local expiry", {200, minute_code}, {{428, ""}}, "the code expired before anyone entered it; run this again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, so unused replies of one case cannot answer the next.
    FakeAccountApi api(true);
    api.script("POST", "/v1/device/code", {c.code});
    if (!c.polls.empty()) api.script("POST", "/v1/device/token", c.polls);
    const std::string error = sign_in(api);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Holds even where the service did issue a token, as in the first two cases: the kind and the
    // device are checked before anything is written.
    EXPECT_FALSE(fs::exists(dir_ / "host-token"));
  }
}

}  // namespace
