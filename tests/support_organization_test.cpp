// The attended flavour of a support window against the fake broker and the fake Team
// controller: the organisation authorises the window in place of the broker opening it, its
// lease is counted on the boot clock, and the renewal task keeps it alive or ends the window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "stream/private_files.hpp"
#include "stream/support/events.hpp"
#include "host/managed/tests/fixtures.hpp"
#include "host/support/organization.hpp"
#include "host/support/prepare.hpp"
#include "host/support/protected.hpp"
#include "host/support/window.hpp"
#include "stream/support/tests/helpers.hpp"
#include "stream/support/viewer.hpp"
#include "host/support/admission.hpp"
#include "host/support/tasks.hpp"
#include "host/support/tests/viewer_side.hpp"
#include "stream/support/exchange.hpp"
#include "tests/harness/quic_pair.hpp"
#include "tests/fakes/support_broker.hpp"
#include "tests/fakes/team_controller.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
namespace sa = qz_stream::support_auth;
using namespace std::chrono_literals;

// The fake controller and the host's policy are both given this token, so a request can be checked
// for the exact header "Bearer " followed by it.
const std::string kHostToken = std::string(64, 'b');
// The opening of a window, its renewals and the admission of a controller all post to this one
// path, so the request counts in the tests below cover all three kinds together.
constexpr const char* kAuthorize = "/v2/host/attended-support/authorize";

// Waits (for at most 20 s of real time) until `done` holds; the code under test runs on the
// runtime's threads and the manual clock only moves when the test moves it.
template <class F>
bool eventually(F done) {
  // The limit is on the real steady clock, because the manual clock may be the very thing that is
  // standing still.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    // The limit is checked only after `done` has come back false, so `done` is evaluated at least
    // once and a condition that already holds costs no sleep.
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Fixture that joins one manual clock, the two fakes and a two-worker runtime. The code under test
// emits events from the runtime's threads while the test thread reads them, so the event list is
// shared under a mutex and the relay counter is atomic.
class OrganizationTest : public ::testing::Test {
 protected:
  OrganizationTest() : runtime_(qz_base::Runtime::multi_thread({.name = "qz-org-test", .workers = 2})) {
    std::filesystem::create_directories(dir_);
    // The directory is used as the host's identity directory, so only its owner gets access.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    team_.set_host_token(kHostToken);
    // The controller reckons its deadlines on the same manual clock as the host. That is what lets
    // the tests compare expiry times for equality instead of within a tolerance.
    team_.set_clock(&clock_);
    policy_ = qz_test::managed::policy(team_.http_address(), kHostToken);
    // The attended runtime's parts carry the same 0x5a fill. A policy whose fingerprint differs
    // from the loaded host identity is refused at start-up, which one test below provokes with
    // 0x11.
    policy_->host_fingerprint.fill(0x5a);
    ::setenv("QUENZEL_TEAM_DIRECTORY", team_.http_address().c_str(), 1);
    // Answers the one enrolment a simple test needs; tests that prepare more than once script
    // further answers themselves.
    broker_.script("enroll", {{200, R"({"public_id":"123456789012","install_id":"inst-1","generation":1})"}});
  }
  // The environment outlives the fixture, so the variable is removed here; otherwise later tests
  // in the process would see the address of a controller that is gone.
  ~OrganizationTest() override {
    ::unsetenv("QUENZEL_TEAM_DIRECTORY");
    std::filesystem::remove_all(dir_);
  }

  // Each call builds fresh options, so a test may change its copy freely. The emitter captures the
  // fixture by `this`, so nothing may emit through it once the fixture is gone.
  rt::PrepareOptions options() {
    rt::PrepareOptions o;
    o.identity_dir = dir_;
    o.clock = &clock_;
    o.policy = policy_;
    o.generation = 4;
    o.emit = [this](const rt::SupportEvent& e) {
      // Emission can come from a worker thread while the test calls events().
      std::lock_guard lock(mu_);
      events_.push_back(rt::event_json(e));
    };
    return o;
  }
  rt::LaunchConfig config() const {
    rt::LaunchConfig c;
    c.authority = broker_.authority();
    c.password = "Ab3dE5gH7k";
    return c;
  }
  // Blocks the test thread until the preparation coroutine ends; a failure in it surfaces here as
  // a thrown qz_base::Error.
  rt::PreparedHost prepare(rt::PrepareOptions o) { return runtime_.block_on(rt::prepare_host(config(), std::move(o))); }
  // Returns a copy made under the lock, so the caller can inspect it while tasks go on emitting.
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // A window made from the test binding, apart from whatever prepare() returned. The renewal and
  // admission tests pair it with a prepared authorization, so they can watch it being stopped
  // without a whole attended runtime around it.
  std::shared_ptr<sa::HostWindow> window() {
    sa::WindowOptions o;
    o.clock = &clock_;
    return sa::HostWindow::create(qz_test::support_binding(), qz_test::text_bytes(qz_test::kSupportPassword),
                                  qz_test::support_fingerprint(), o);
  }
  // Bundles what the renewal task works on. Clearing the relay is replaced by a counter, which
  // shows how often a task did it.
  rt::RenewalContext renewal(std::shared_ptr<sa::HostWindow> w, std::shared_ptr<rt::ManagedWindowAuthorization> a) {
    rt::RenewalContext c;
    c.window = std::move(w);
    c.authorization = std::move(a);
    c.clear_relay = [this] { ++relay_clears_; };
    c.emit = options().emit;
    c.clock = &clock_;
    return c;
  }
  // The earliest parked sleep is `d` from now.
  bool next_sleep_is(qz_base::Duration d) {
    return eventually([&] { return clock_.next_deadline() == clock_.now() + d; });
  }

  // A random part in the name keeps tests that run at the same time out of each other's
  // directories.
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("qz-support-org-" + qz_stream::host_actions::random_id());
  qz_base::ManualClock clock_;
  qz_test::FakeSupportBroker broker_;
  qz_test::FakeTeamController team_;
  std::shared_ptr<qz_stream::managed_session::ManagedHostPolicy> policy_;
  // Mutable because events() is const and still has to lock it.
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::atomic<int> relay_clears_{0};
  // The wall time at construction. It must be declared after clock_, since members are initialised
  // in declaration order; the failure table uses it to undo jumps of the wall clock.
  const qz_base::UnixTime start_ = clock_.unix_now();
  // Last, so that its tasks end before what they use goes.
  qz_base::Runtime runtime_;
};

TEST_F(OrganizationTest, TheOrganisationAuthorisesTheWindowInPlaceOfTheBroker) {
  const rt::PreparedHost prepared = prepare(options());
  const auto calls = broker_.calls();
  // Enrolment is the only call the broker sees; the request that opens the window goes to the
  // organisation instead.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "enroll");
  EXPECT_FALSE(rt::has_required_marker_in(dir_));
  const auto sent = team_.requests(kAuthorize);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].authorization, "Bearer " + kHostToken);
  const auto request = qz_base::json::decode<qz_stream::managed_session::AttendedSupportRequest>(sent[0].body);
  EXPECT_EQ(request.operation, "open");
  EXPECT_EQ(request.public_id, "123456789012");
  ASSERT_TRUE(prepared.authorization);
  // The window is named here and lasts until the organisation's admission deadline.
  EXPECT_EQ(prepared.epoch, request.window_id);
  EXPECT_EQ(prepared.authorization->window_id(), request.window_id);
  // Two spans come with the grant. The admission deadline is a wall-clock time 90 s ahead, and the
  // lease checked on the next line is 30 s. Equality holds because the manual clock has not moved
  // since the answer.
  EXPECT_EQ(prepared.expires_at, static_cast<std::uint64_t>(clock_.unix_ms()) + 90'000);
  EXPECT_EQ(runtime_.block_on(prepared.authorization->remaining()), 30s);
  // Opening a window selects nobody; a request is recorded only when the organisation admits a
  // controller.
  EXPECT_EQ(runtime_.block_on(prepared.authorization->selected_request()), std::nullopt);
  // Preparation reports the identity and nothing more; "ready" comes only from the attended
  // runtime, once it has a window to publish.
  EXPECT_EQ(events(), std::vector<std::string>{R"({"type":"identity","public_id":"123456789012"})"});
  // The blocking form serves the standalone host only.
  EXPECT_THROW(rt::prepare_host_blocking(config(), options()), qz_base::Error);
}

// Each case breaks one precondition, then checks the error, and whether the broker was reached
// before the failure. Cases run in one fixture, so whatever a setup changes must be undone at the
// end of its round.
TEST_F(OrganizationTest, PreparationFailuresCarryTheirCodes) {
  struct Case {
    const char* name;
    // Runs just before prepare(): it can change this round's options, or the fakes and the
    // environment through the fixture.
    std::function<void(rt::PrepareOptions&)> setup;
    std::string error;  // the outermost text, or a start-up code's text
    bool asks_broker;
  } cases[] = {
      {"desktop gone", [](rt::PrepareOptions& o) { o.desktop_available = [] { return false; }; },
       "attended desktop unavailable", false},
      {"denied",
       [this](rt::PrepareOptions&) { team_.script_http(kAuthorize, {{.status = 403, .body = "{}"}}); },
       "OrganizationDenied { status: 403 }", true},
      {"unreadable", [this](rt::PrepareOptions&) { team_.script_http(kAuthorize, {{.body = R"({"version":3})"}}); },
       "OrganizationResponse", true},
      {"other directory", [](rt::PrepareOptions&) { ::setenv("QUENZEL_TEAM_DIRECTORY", "https://elsewhere.test", 1); },
       "OrganizationAuthority", true},
      {"deadline passed",
       [this](rt::PrepareOptions&) {
         // Moves the wall clock 200 s on while the request is under way. The organisation grants
         // 90 s for admission, so the deadline has already passed when the host looks at the
         // answer.
         team_.script_http(kAuthorize, {{.before_answer = [this] { clock_.set_unix(clock_.unix_now() + 200s); }}});
       },
       "support admission expired", true},
  };
  for (const auto& c : cases) {
    const auto broker_before = broker_.calls().size();
    // Enrolment comes before the organisation is asked, so each round needs its own answer; the
    // desktop case fails earlier and never asks for it.
    broker_.script("enroll", {{200, R"({"public_id":"123456789012","install_id":"inst-1","generation":1})"}});
    auto o = options();
    c.setup(o);
    try {
      // Reaching the next line means that no error was thrown, which counts as a failure of the
      // case.
      prepare(std::move(o));
      ADD_FAILURE() << c.name;
    } catch (const qz_base::Error& e) {
      // Some cases name the error's own message and others the text of the start-up code derived
      // from it, so a match with either is accepted.
      const auto code = rt::startup_failure_code(e);
      EXPECT_TRUE(e.message() == c.error || code.text() == c.error) << c.name << ": " << e.chain();
    }
    // The fake keeps its calls across rounds, so the count is compared with the one taken before
    // this round.
    EXPECT_EQ(broker_.calls().size() > broker_before, c.asks_broker) << c.name;
    ::setenv("QUENZEL_TEAM_DIRECTORY", team_.http_address().c_str(), 1);
    // Takes back the 200 s jump, so that a later case would start from the same wall time.
    clock_.set_unix(start_);
  }
  // Checked once after the whole table: none of the failed preparations may leave the marker
  // behind.
  EXPECT_FALSE(rt::has_required_marker_in(dir_));
}

TEST(ManagedWindowStateTest, LeaseArithmeticOnTheBootClock) {
  qz_base::ManualClock clock;
  const auto start = qz_stream::lease_clock::ClockSample::now(clock);
  rt::ManagedWindowState state;
  state.lease = {start, 20s};
  clock.suspend(5s);  // boot time runs on across a suspend
  // 20 s granted less 5 s suspended leaves 15 s. A clock that stands still during a suspend would
  // still show 20 s and let the lease outlive its grant.
  EXPECT_EQ(state.remaining(clock), 15s);
  // The receipt keeps the reading the lease was taken at and cuts the length to what is left now,
  // 20 s - 5 s = 15 s.
  const rt::ManagedLease fresh = rt::ManagedWindowState::receipt(state.lease, clock);
  EXPECT_EQ(fresh.at, start);
  EXPECT_EQ(fresh.length, 15s);

  // The clock stands 5 s after `start` here. A 5 s lease therefore has exactly nothing left, and
  // zero already counts as expired. A reading 100 s after `start` lies 95 s in the future; it is
  // reported as a clock failure, not as a lease with extra time.
  struct Case {
    const char* name;
    rt::ManagedLease lease;
    rt::AuditKind kind;
  } cases[] = {
      {"no reading", {std::nullopt, 20s}, rt::AuditKind::grant_receipt_invalid},
      {"used up", {start, 5s}, rt::AuditKind::lease_expired},
      {"read after now", {qz_stream::lease_clock::ClockSample{start.secs + 100, 0}, 20s},
       rt::AuditKind::lease_clock_unavailable},
  };
  for (const auto& c : cases) {
    try {
      (void)rt::ManagedWindowState::receipt(c.lease, clock);
      ADD_FAILURE() << c.name;
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(rt::failure_audit_code(e).kind, c.kind) << c.name << ": " << e.chain();
    }
  }
}

// The retry rule decides whether a failed renewal backs off or ends the window. Timeouts,
// connection failures, 429 and 503 are retried; a plain refusal such as 403 is not. 600 pins the
// upper edge: a rule that took every status from 500 up would wrongly retry it.
TEST(RenewalRetryTest, OnlyTemporaryFailuresAreRetried) {
  const struct {
    rt::AuditCode code;
    bool retry;
  } cases[] = {
      {{rt::AuditKind::http_timeout}, true},
      {{rt::AuditKind::network_connect}, true},
      {{rt::AuditKind::organization_denied, 429}, true},
      {{rt::AuditKind::organization_denied, 503}, true},
      {{rt::AuditKind::organization_denied, 403}, false},
      {{rt::AuditKind::organization_denied, 600}, false},
      {{rt::AuditKind::other}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::retryable_renewal(c.code), c.retry) << c.code.text();
}

TEST_F(OrganizationTest, RenewalSleepsHalfOfWhatIsLeftAtMostFifteenSeconds) {
  // Half of 20 s is 10 s, below the cap; half of 60 s would be 30 s, so the cap of 15 s applies.
  for (const auto& [lease, sleep] : {std::pair{20s, 10s}, std::pair{60s, 15s}}) {
    rt::ManagedWindowState state;
    // The admission deadline is put 600 s away so that it cannot be what ends the task.
    state.admission_deadline = static_cast<std::uint64_t>(clock_.unix_ms()) + 600'000;
    state.lease = {qz_stream::lease_clock::ClockSample::now(clock_), lease};
    // The first argument may be null here because the task ends before it has to ask the
    // organisation; the empty request list checked at the end confirms that.
    auto auth = std::make_shared<rt::ManagedWindowAuthorization>(
        nullptr, [](const std::string&) { return std::vector<std::uint8_t>(64); }, policy_, "123456789012", "w",
        std::move(state), clock_);
    const auto w = window();
    auto task = runtime_.spawn("renewal", rt::renewal_task(renewal(w, auth)));
    EXPECT_TRUE(next_sleep_is(sleep)) << lease.count();
    // A window stopped meanwhile ends the task without a word.
    w->stop();
    clock_.advance(sleep);
    runtime_.block_on(task.join());
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(team_.requests(kAuthorize).empty());
  // One clearing for each of the two tasks: the relay is cleared even when a task ends quietly.
  EXPECT_EQ(relay_clears_, 2);
}

// Follows one renewal task through its whole life: normal sleep, two temporary failures with a
// growing pause, a success that restores the full rhythm, and a refusal that ends the window. The
// exact sleeps are the evidence, so every advance is preceded by a check that the task is parked.
TEST_F(OrganizationTest, RenewalBacksOffOnTemporaryFailuresAndEndsOnARefusal) {
  const rt::PreparedHost prepared = prepare(options());
  const auto w = window();
  // Only two failures are scripted; the third attempt gets the fake's ordinary grant.
  team_.script_http(kAuthorize, {{.status = 503, .body = "{}"}, {.status = 503, .body = "{}"}});
  auto task = runtime_.spawn("renewal", rt::renewal_task(renewal(w, prepared.authorization)));
  // The opening grant leaves 30 s, so the first sleep is half of that.
  ASSERT_TRUE(next_sleep_is(15s));
  clock_.advance(15s);
  // The first retry comes after 250 ms, and the pause doubles to 500 ms after the second failure.
  ASSERT_TRUE(next_sleep_is(250ms));
  clock_.advance(250ms);
  ASSERT_TRUE(next_sleep_is(500ms));
  clock_.advance(500ms);
  // Renewed: the fresh grant's whole span is left, so the next sleep is half of it.
  ASSERT_TRUE(next_sleep_is(15s));
  EXPECT_EQ(team_.requests(kAuthorize).size(), 4u);  // the opening and three renewals
  EXPECT_FALSE(w->is_stopped());
  // The lease has been replaced, not merely kept: 15.75 s have gone by since the opening, so the
  // first grant alone would have only 14.25 s left.
  EXPECT_EQ(runtime_.block_on(prepared.authorization->remaining()), 30s);

  // A 403 is not temporary, so the next attempt is the last one and the task ends without a
  // back-off; the join below would otherwise wait for another advance of the clock.
  team_.script_http(kAuthorize, {{.status = 403, .body = "{}"}});
  clock_.advance(15s);
  runtime_.block_on(task.join());
  EXPECT_TRUE(w->is_stopped());
  // The two temporary failures did not clear the relay; only the end of the window did.
  EXPECT_EQ(relay_clears_, 1);
  EXPECT_EQ(team_.requests(kAuthorize).size(), 5u);
  const auto seen = events();
  // The identity from the preparation and the final failure. The retried 503 answers are not
  // reported as events.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], R"({"type":"runtime_failed","phase":"renewal","code":{"organization_denied":{"status":403}}})");
}

// No controller was admitted, so the admission deadline still binds the window. The renewal task
// must then end the window itself instead of asking for more lease.
TEST_F(OrganizationTest, AnUnselectedWindowPastItsAdmissionDeadlineIsNotRenewed) {
  const rt::PreparedHost prepared = prepare(options());
  const auto w = window();
  auto task = runtime_.spawn("renewal", rt::renewal_task(renewal(w, prepared.authorization)));
  ASSERT_TRUE(next_sleep_is(15s));
  // The wall clock alone passes the deadline; the lease on the boot clock is still good.
  clock_.set_unix(clock_.unix_now() + 100s);
  // 15 s of the 30 s lease are still left after this, so lease expiry cannot explain the stop; the
  // wall clock is 100 s on, past the 90 s deadline.
  clock_.advance(15s);
  runtime_.block_on(task.join());
  EXPECT_TRUE(w->is_stopped());
  // Only the opening request was sent: the deadline is checked before the organisation is asked.
  EXPECT_EQ(team_.requests(kAuthorize).size(), 1u);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].find(R"("phase":"renewal")"), std::string::npos) << seen[1];
}

}  // namespace

namespace {

// `order` has no lock of its own although two workers may run these coroutines: each push happens
// while its coroutine holds the permit, so the permit under test also keeps the vector consistent.
TEST(AsyncPermitTest, OneHolderAtATime) {
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-permit-test", .workers = 2});
  const rt::AsyncPermit permit;
  std::vector<int> order;
  // The coroutine reaches its captures through this lambda object, so the lambda must live until
  // the spawned task is joined.
  auto later = [&]() -> boost::asio::awaitable<void> {
    const rt::AsyncPermit::Held held = co_await permit.acquire();
    order.push_back(2);
  };
  auto body = [&]() -> boost::asio::awaitable<void> {
    // Kept in an optional so that the permit can be given back in the middle of the coroutine and
    // not only at its end.
    auto first = std::make_optional(co_await permit.acquire());
    // The permit is taken at this point, so whether the second task starts at once or later, it
    // cannot push its 2 before the 1 below.
    auto second = runtime.spawn("second", later());
    order.push_back(1);
    first.reset();
    // The second task's permit is released when its coroutine ends, so after the join the third
    // acquire finds it free. A permit that was not returned would leave the test hanging on the
    // next line.
    co_await second.join();
    const rt::AsyncPermit::Held again = co_await permit.acquire();
    order.push_back(3);
  };
  runtime.block_on(body());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace

namespace {

// ---- attended windows of the persistent host -----------------------------------------------

struct NoPaths : rt::ExchangePaths {
  // These paths have nothing to offer: no direct address and no relay. Windows can still open and
  // answer a viewer's start with them, but an exchange that needs a route fails, which the last
  // test relies on.
  std::vector<boost::asio::ip::udp::endpoint> direct_addresses() override { return {}; }
  void open_permission(const boost::asio::ip::address&) override {}
  void punch(const boost::asio::ip::udp::endpoint&) override {}
  std::optional<boost::asio::ip::udp::endpoint> dedicated_relay(const std::string&,
                                                                const std::vector<boost::asio::ip::udp::endpoint>&) override {
    return std::nullopt;
  }
};

// Adds a persistent attended runtime to the organisation fixture. Its events arrive on a channel,
// each with the generation of the activation it belongs to, and not in the base fixture's list.
class AttendedRuntimeTest : public OrganizationTest {
 protected:
  AttendedRuntimeTest() {
    const std::string enrolled = R"({"public_id":"123456789012","install_id":"inst-1","generation":1})";
    // Tests here activate several generations, and each window that gets as far as enrolling uses
    // up an answer.
    broker_.script("enroll", std::vector<qz_test::AccountApiReply>(8, {200, enrolled}));
    // The sending end goes into the runtime and the fixture keeps the receiver; dropping the
    // receiver is how a test plays a host that nobody listens to.
    auto [tx, rx] = qz_base::unbounded_channel<rt::ProtectedAttendedEvent>();
    events_rx_.emplace(std::move(rx));
    rt::AttendedHostParts parts;
    parts.host_fingerprint.fill(0x5a);
    rt::AttendedRuntimeOptions o;
    o.clock = &clock_;
    o.identity_dir = dir_;
    o.paths = [](const std::shared_ptr<sa::HostWindow>&) { return std::make_shared<NoPaths>(); };
    // 1000 is the user ID of the console session; 0 is refused, as a later test shows.
    attended_ = rt::ProtectedAttendedRuntime::create(std::move(parts), policy_, std::move(tx), 1000, std::move(o));
    // The guard reads desktop_ through the fixture each time it is asked, so a test can take the
    // desktop away without installing a new factory.
    attended_->set_desktop_guard_factory([this] { return rt::DesktopGuard([this] { return desktop_.load(); }); });
  }
  // Runs before the members and the base fixture are destroyed, while the clock, the fakes and the
  // runtime that the windows' tasks use still exist.
  ~AttendedRuntimeTest() override { end(); }

  // Ends the runtime and lets the windows' tasks see it: every sleeper wakes once.
  void end() {
    // A test may already have called end() itself; the second call from the destructor then does
    // nothing and leaves the clock alone.
    if (!attended_) return;
    attended_.reset();
    // 31 s is more than the 15 s a renewal sleeps at most and more than the whole 30 s lease.
    clock_.advance(31s);
  }

  // The outcome of one activation: "" or its error chain.
  std::string activate(std::uint64_t generation, rt::LaunchConfig c) {
    try {
      runtime_.block_on(attended_->activate(std::move(c), generation));
      return "";
    } catch (const qz_base::Error& e) {
      return e.chain();
    }
  }
  std::string activate(std::uint64_t generation) { return activate(generation, config()); }
  // The events so far: "generation type".
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto got = events_rx_->try_recv().value) {
      const std::string json = rt::event_json(got->event);
      // Relies on "type" being the first key: the prefix {"type":" is 9 characters long. For
      // {"type":"ready",... the closing quote is at index 14, so 14 - 9 = 5 characters, "ready",
      // are taken.
      const auto type = json.substr(9, json.find('"', 9) - 9);
      out.push_back(std::to_string(got->generation) + " " + type);
    }
    return out;
  }

  // Atomic because the guard may be asked on a runtime thread while the test changes it.
  std::atomic<bool> desktop_{true};
  std::optional<qz_base::Receiver<rt::ProtectedAttendedEvent>> events_rx_;
  std::shared_ptr<rt::ProtectedAttendedRuntime> attended_;
};

TEST_F(AttendedRuntimeTest, ANewerGenerationReplacesAnIdleWindowAndOlderOnesAreStale) {
  EXPECT_EQ(activate(1), "");
  EXPECT_EQ(drain(), (std::vector<std::string>{"1 identity", "1 ready"}));
  const auto first = attended_->window();
  ASSERT_TRUE(first);
  // The organisation named the window and holds it to its admission deadline.
  const auto sent = team_.requests(kAuthorize);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(first->binding().window_id), std::string::npos);

  EXPECT_EQ(activate(2), "");
  EXPECT_EQ(drain(), (std::vector<std::string>{"2 identity", "2 ready"}));
  // Replacing an idle window stops the old one; it is not just dropped from window().
  EXPECT_TRUE(first->is_stopped());
  const auto second = attended_->window();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);

  EXPECT_EQ(activate(1), "stale attended generation");
  // A repeat of the current generation is as stale as an older one: only a strictly greater number
  // may start a window.
  EXPECT_EQ(activate(2), "stale attended generation");
  // Stale requests come back to the caller as an error but put no event on the channel, unlike the
  // start-up failures tested below.
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(attended_->window(), second);

  // The persistent host's end stops what it published.
  end();
  EXPECT_TRUE(second->is_stopped());
}

TEST_F(AttendedRuntimeTest, TheReadyEventsExpiryIsTheOrganisationsDeadline) {
  EXPECT_EQ(activate(3), "");
  rt::SupportEvent ready;
  for (;;) {
    auto got = events_rx_->try_recv().value;
    // The identity event comes first and is skipped. If the queue runs dry before "ready" is
    // found, the assertion ends the loop instead of spinning.
    ASSERT_TRUE(got);
    if (std::holds_alternative<rt::EventReady>(got->event)) {
      ready = got->event;
      break;
    }
  }
  EXPECT_EQ(std::get<rt::EventReady>(ready).expires_at, static_cast<std::uint64_t>(clock_.unix_ms()) + 90'000);
}

TEST_F(AttendedRuntimeTest, StartupRefusalsAreReportedForTheirGeneration) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"desktop gone", [this] { desktop_ = false; }, "attended desktop unavailable"},
      {"other host identity", [this] { policy_->host_fingerprint.fill(0x11); },
       "managed host fingerprint does not match the loaded host identity"},
      {"relay-only record", [] {}, "relay-only support is viewer-only"},
  };
  // Incremented before each use, so the cases run as 11, 12 and 13: none can be refused as stale,
  // and each failure event can be told from the others.
  std::uint64_t generation = 10;
  for (const auto& c : cases) {
    c.setup();
    rt::LaunchConfig launch = config();
    // The launch record is local to the round, so the setup functions cannot reach it; this case
    // is picked out by its name instead.
    launch.relay_only = std::string_view(c.name) == "relay-only record";
    const std::string error = activate(++generation, launch);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    const auto seen = drain();
    ASSERT_FALSE(seen.empty()) << c.name;
    // Only the last event is compared, since a refusal may come after other events of the same
    // generation.
    EXPECT_EQ(seen.back(), std::to_string(generation) + " startup_failed") << c.name;
    EXPECT_FALSE(attended_->window()) << c.name;
    // Undoes whatever the setup changed, so the next case fails for its own reason only.
    desktop_ = true;
    policy_->host_fingerprint.fill(0x5a);
  }
  // All three refusals come before the organisation is asked, so it is not left with a window that
  // never started.
  EXPECT_TRUE(team_.requests(kAuthorize).empty());
}

// Right after a session's end the desktop is between workers: the ended worker is reaped and the
// system starts the next one, and until it holds the route no guard can be made. A window asked
// for then waits for the desktop (asking every check), and fails with the refusal only when no
// worker has come within the wait. The case without a worker runs first, while no earlier
// window's tasks sleep on the clock beside the wait.
TEST_F(AttendedRuntimeTest, AWindowWaitsForTheDesktopBetweenWorkers) {
  struct Case {
    const char* name;
    // 1000 refusals are more than the wait has checks, so in that case a guard is never made; with
    // 3 the fourth request succeeds.
    int refusals;       // the guard factory's refusals before a worker holds the route
    std::string error;  // "" for a window that starts
    std::vector<std::string> events;
  } cases[] = {
      {"no worker comes", 1000, "enrolled desktop unavailable", {"21 startup_failed"}},
      {"the next worker comes", 3, "", {"22 identity", "22 ready"}},
  };
  std::uint64_t generation = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the factory, because attended_ keeps the factory beyond this round of the loop.
    auto asked = std::make_shared<std::atomic<int>>(0);
    attended_->set_desktop_guard_factory([this, asked, refusals = c.refusals] {
      // fetch_add returns the count before this call: with 3 refusals, calls 0, 1 and 2 fail and
      // call 3 gets the guard, which makes four requests in all.
      if (asked->fetch_add(1) >= refusals) return rt::DesktopGuard([this] { return desktop_.load(); });
      qz_base::fail("enrolled desktop unavailable");
    });
    const auto started = clock_.now();
    // activate() blocks its caller, and the wait inside it ends only when the manual clock moves,
    // so it runs on a thread of its own while this one drives the clock.
    auto outcome = std::async(std::launch::async, [this, g = ++generation] { return activate(g); });
    // The clock moves only over the wait's own checks.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (outcome.wait_for(1ms) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit)
          << "the activation did not end; the guard was asked " << asked->load() << " times";
      // Advances only when the earliest sleeper is exactly one check away. Moving the clock
      // blindly would stretch the measured wait and could wake tasks that are not part of it.
      if (clock_.next_deadline() == clock_.now() + rt::kBusyWindowCheck) clock_.advance(rt::kBusyWindowCheck);
    }
    const std::string error = outcome.get();
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(asked->load(), c.refusals + 1);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_GE(clock_.now() - started, rt::kDesktopReturn);
      // One request at once and then one after each check interval until the wait is used up;
      // fewer would mean skipped checks, more would mean a wait that overran.
      EXPECT_EQ(asked->load(), 1 + rt::kDesktopReturn / rt::kBusyWindowCheck);
    }
    EXPECT_EQ(drain(), c.events);
  }
}

TEST_F(AttendedRuntimeTest, ActivationNeedsAGuardAndAnOrdinaryUser) {
  struct Case {
    const char* name;
    std::uint32_t uid;
    bool factory;
    std::string error;
  } cases[] = {
      {"no guard", 1000, false, "attended desktop guard required"},
      {"root", 0, true, "invalid attended console scope"},
  };
  for (const auto& c : cases) {
    // Each case gets its own runtime and channel, because the fixture's runtime already has a
    // guard factory and an ordinary user.
    auto [tx, rx] = qz_base::unbounded_channel<rt::ProtectedAttendedEvent>();
    rt::AttendedHostParts parts;
    parts.host_fingerprint.fill(0x5a);
    rt::AttendedRuntimeOptions o;
    o.clock = &clock_;
    auto runtime = rt::ProtectedAttendedRuntime::create(std::move(parts), policy_, std::move(tx), c.uid, std::move(o));
    if (c.factory) runtime->set_desktop_guard_factory([] { return rt::DesktopGuard([] { return true; }); });
    std::string error;
    try {
      runtime_.block_on(runtime->activate(config(), 1));
    } catch (const qz_base::Error& e) {
      error = e.chain();
    }
    // The caller gets the reason as an error and the listener gets a start-up failure; both are
    // checked because they travel by different ways.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    const auto got = rx.try_recv().value;
    ASSERT_TRUE(got) << c.name;
    EXPECT_TRUE(std::holds_alternative<rt::EventStartupFailed>(got->event)) << c.name;
  }
  // The runtime refuses before enrolling, so a host that may not open a window makes no broker
  // calls.
  EXPECT_TRUE(broker_.calls().empty());
}

TEST_F(AttendedRuntimeTest, AGenerationClaimedDuringThePreparationCancelsThePublication) {
  // The claim lands while generation 5 waits for the organisation's answer: its identity has been
  // reported but its window is not yet published. This is the last moment at which publishing
  // would override a newer request.
  team_.script_http(kAuthorize, {{.before_answer = [this] { attended_->control()->claim(6); }}});
  EXPECT_NE(activate(5).find("support cancelled"), std::string::npos);
  EXPECT_EQ(drain(), (std::vector<std::string>{"5 identity", "5 startup_failed"}));
  EXPECT_FALSE(attended_->window());
  // The window had already been authorised when the cancellation was noticed, so it still has to
  // be closed at the broker. The close runs in the background, hence the wait.
  EXPECT_TRUE(broker_.wait_for("window/close", 1, std::chrono::seconds(20)));
  // The claimed generation may still start its own window.
  EXPECT_EQ(activate(7), "");
}

TEST_F(AttendedRuntimeTest, AWindowNobodyListensToEndsOnceIdle) {
  EXPECT_EQ(activate(1), "");
  const auto window = attended_->window();
  ASSERT_TRUE(window);
  // Destroying the receiver closes the channel, so the next event finds nobody to take it.
  events_rx_.reset();
  attended_->notify_connected(window);
  // Checked straight after the call without waiting: the window is stopped and withdrawn before
  // notify_connected() returns.
  EXPECT_TRUE(window->is_stopped());
  EXPECT_FALSE(attended_->window());
}

}  // namespace

namespace {

// A viewer's finished password proof on `window`: its attempt ID and its key as the broker
// reports it.
std::pair<std::string, std::string> finished_viewer(sa::HostWindow& window, std::uint8_t seed_fill) {
  // A fixed seed gives the same key in every run, and a different fill gives both a different key
  // and a different attempt ID, so several viewers can prove themselves on one window.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_fill);
  const auto key = sa::crypto::SigningKey::from_seed(seed);
  const sa::ViewerAttempt attempt{"attempt-" + std::to_string(seed_fill), key.public_key, 1};
  const auto password = qz_test::text_bytes(qz_test::kSupportPassword);
  auto handshake = sa::ViewerHandshake::start(password, attempt);
  // The order is fixed by the handshake: the viewer's first message, the window's challenge to it,
  // then the viewer's final message, which finish_with_viewer_payload() checks. Each step needs
  // the output of the one before.
  const sa::HostChallenge challenge = window.begin(attempt, handshake.ke1());
  // Finishing consumes the handshake, hence the move. The viewer uses the window's own binding, so
  // both sides compute over the same values.
  auto finished = std::move(handshake).finish(password, window.binding(), challenge);
  (void)window.finish_with_viewer_payload(attempt.attempt_id, finished.second, std::nullopt, {});
  return {attempt.attempt_id, qz_stream::managed_session::base64url(key.public_key.data(), 32)};
}

TEST_F(OrganizationTest, TheOrganisationAdmitsOneControllerAndOnlyBeforeTheDeadline) {
  const rt::PreparedHost prepared = prepare(options());
  const auto w = window();
  w->require_managed_authorization();
  const auto [first_attempt, first_key] = finished_viewer(*w, 1);
  const auto [second_attempt, second_key] = finished_viewer(*w, 2);
  // Returns the outermost message, or an empty string when the controller was admitted. The
  // arguments are strings taken by value because they are moved into the coroutine.
  auto admit = [&](std::string request, std::string key, std::string attempt) {
    try {
      runtime_.block_on(rt::admit_controller(*prepared.authorization, *w, std::move(request), std::move(key),
                                             std::move(attempt)));
      return std::string();
    } catch (const qz_base::Error& e) {
      return std::string(e.message());
    }
  };
  EXPECT_EQ(admit("req-1", first_key, first_attempt), "");
  EXPECT_EQ(runtime_.block_on(prepared.authorization->selected_request()),
            (std::optional<rt::SelectedRequest>{{"req-1", first_key}}));
  const auto sent = team_.requests(kAuthorize);
  // The opening and the admission. The second request is decoded below to show that it names the
  // viewer's request and key.
  ASSERT_EQ(sent.size(), 2u);
  const auto request = qz_base::json::decode<qz_stream::managed_session::AttendedSupportRequest>(sent[1].body);
  EXPECT_EQ(request.operation, "admit");
  EXPECT_EQ(request.request_id, "req-1");
  EXPECT_EQ(request.viewer_public_key, first_key);
  EXPECT_EQ(admit("req-2", second_key, second_attempt), "support controller already selected");
  // The count is still 2: once a controller is selected, the second one is refused locally,
  // although its password proof was just as good.
  EXPECT_EQ(team_.requests(kAuthorize).size(), 2u);

  // Another window past its admission deadline asks nobody.
  broker_.script("enroll", {{200, R"({"public_id":"123456789012","install_id":"inst-1","generation":1})"}});
  const rt::PreparedHost late = prepare(options());
  const auto other = window();
  other->require_managed_authorization();
  const auto [attempt, key] = finished_viewer(*other, 3);
  // The proof is finished before the clock jumps past the 90 s deadline, so only the deadline can
  // be the reason for the refusal.
  clock_.set_unix(clock_.unix_now() + 100s);
  try {
    runtime_.block_on(rt::admit_controller(*late.authorization, *other, "req-3", key, attempt));
    ADD_FAILURE() << "admitted past the deadline";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.message(), "support admission expired");
  }
  // Two requests from the first window plus the opening of the late one; nothing was sent for
  // "req-3".
  EXPECT_EQ(team_.requests(kAuthorize).size(), 3u);
}

}  // namespace

namespace {

// A window in use is waited for, not torn down: the newer generation says so once and looks
// again every 200 ms; cancelled meanwhile, it ends without touching the window.
TEST_F(AttendedRuntimeTest, ANewerGenerationWaitsForAWindowInUseAndMayBeCancelledMeanwhile) {
  qz_test::QuicPair pair;
  pair.open(runtime_);
  const auto& fp = qz_test::QuicPair::identity().fingerprint();
  sa::Key32 fingerprint{};
  std::copy(fp.begin(), fp.end(), fingerprint.begin());
  // The viewer connects over a real QUIC pair here, so the host identity has to be that pair's
  // certificate. Policy and parts must both carry its fingerprint, or the activation is refused;
  // this is why the runtime is built anew.
  policy_->host_fingerprint = fingerprint;
  auto [tx, rx] = qz_base::unbounded_channel<rt::ProtectedAttendedEvent>();
  events_rx_.emplace(std::move(rx));
  rt::AttendedHostParts parts;
  parts.host_fingerprint = fingerprint;
  rt::AttendedRuntimeOptions o;
  o.clock = &clock_;
  o.identity_dir = dir_;
  o.paths = [](const std::shared_ptr<sa::HostWindow>&) { return std::make_shared<NoPaths>(); };
  // The assignment lets go of the fixture's first runtime, which has not activated anything yet.
  attended_ = rt::ProtectedAttendedRuntime::create(std::move(parts), policy_, std::move(tx), 1000, std::move(o));
  attended_->set_desktop_guard_factory([] { return rt::DesktopGuard([] { return true; }); });
  ASSERT_EQ(activate(7), "");
  const auto window = attended_->window();
  ASSERT_TRUE(window);
  (void)drain();

  // A viewer proves the password, the organisation admits it, and it is admitted on a connection.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(9);
  const auto key = sa::crypto::SigningKey::from_seed(seed);
  const sa::ViewerAttempt attempt{"attempt-9", key.public_key, 1};
  const auto password = qz_test::text_bytes(qz_test::kSupportPassword);
  auto handshake = sa::ViewerHandshake::start(password, attempt);
  const sa::HostChallenge challenge = window->begin(attempt, handshake.ke1());
  // The session holds the viewer's side of the proof and is needed again for the authentication on
  // the connection.
  auto [session, ke3] = std::move(handshake).finish(password, window->binding(), challenge);
  const std::string descriptor = R"({"version":2,"candidates":["10.0.0.2:40000"],"relay_candidates":[]})";
  const auto finished =
      window->finish_with_viewer_payload(attempt.attempt_id, ke3, std::nullopt, qz_test::text_bytes(descriptor));
  (void)session.open_descriptor(finished.sealed);
  // Selects the attempt directly on the window, in place of an answer from the organisation, so no
  // "admit" request is involved here.
  window->select_attempt(attempt.attempt_id);
  // The lambda captures nothing and takes its values as parameters, which are copied into the
  // coroutine's frame; the task can then outlive this expression.
  auto host = [](qz_net::quic::Connection c, std::shared_ptr<sa::HostWindow> w,
                 qz_base::Clock* clk) -> boost::asio::awaitable<std::optional<sa::AttendedAdmission>> {
    auto first = co_await c.accept_bi();
    std::uint8_t tag = 0;
    // Takes the leading tag byte off the stream first, since authenticate_attended() is handed the
    // stream from behind it.
    co_await first.second.read_exact(std::span<std::uint8_t>(&tag, 1));
    sa::AttendedAdmission admitted = co_await sa::authenticate_attended(std::move(first), c, w, *clk);
    co_return admitted;
  };
  // Session, key and clock are passed as plain pointers; they are locals or members of the test
  // and outlive the block_on() that runs this coroutine.
  auto viewer = [](qz_net::quic::Connection c, const sa::ViewerSession* s, const sa::crypto::SigningKey* k,
                   qz_base::Clock* clk) -> boost::asio::awaitable<void> {
    co_await sa::authenticate_viewer(c, *s, *k, *clk);
    (void)co_await c.open_bi();
  };
  // Each side waits for the other's messages, so the host runs as a task while the test thread
  // drives the viewer.
  auto hosted = runtime_.spawn("host", host(pair.host, window, &clock_));
  runtime_.block_on(viewer(pair.viewer, &session, &key, &clock_));
  const auto admitted = runtime_.block_on(hosted.join());
  ASSERT_TRUE(admitted);
  attended_->notify_connected(window);
  EXPECT_EQ(drain(), std::vector<std::string>{"7 connected"});

  // Generation 8 waits for the window in use, and says so once.
  auto waiting = runtime_.spawn("activate-8", attended_->activate(config(), 8));
  ASSERT_TRUE(eventually([&] { return clock_.next_deadline() == clock_.now() + rt::kBusyWindowCheck; }));
  clock_.advance(rt::kBusyWindowCheck);
  // Parked a second time: it has looked again and found the window still in use. The single
  // "active_session" below therefore shows that the repeat was silent.
  ASSERT_TRUE(eventually([&] { return clock_.next_deadline() == clock_.now() + rt::kBusyWindowCheck; }));
  EXPECT_EQ(drain(), std::vector<std::string>{"8 active_session"});
  // Superseded while it waits: it ends, and the window in use runs on.
  attended_->control()->claim(9);
  clock_.advance(rt::kBusyWindowCheck);
  std::string error;
  try {
    runtime_.block_on(waiting.join());
  } catch (const qz_base::Error& e) {
    error = e.message();
  }
  EXPECT_EQ(error, "attended activation cancelled");
  // A superseded activation reports no start-up failure; only its caller learns of the
  // cancellation.
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(window->is_stopped());
  EXPECT_EQ(attended_->window(), window);
  pair.close();
}

}  // namespace

namespace {

// One mailbox message of request "req-1" as the broker's poll answer.
std::string mailbox_batch(std::uint64_t sequence, const rt::Exchange& exchange, const std::string& viewer_key) {
  // Doubled braces are fmt's way to write a literal brace. The exchange is already text, so
  // encoding it again produces a quoted and escaped JSON string inside the batch, not a nested
  // object.
  return fmt::format(R"({{"events":[{{"sequence":{},"request_id":"req-1","message":{},"viewer_public_key":{}}}]}})",
                     sequence, qz_base::json::encode(rt::message(exchange)), qz_base::json::encode(viewer_key));
}

// The answer the window posted in its n-th "respond" (1-based).
std::optional<rt::Exchange> responded(const qz_test::FakeSupportBroker& broker, std::size_t n) {
  std::size_t seen = 0;
  for (const auto& call : broker.calls()) {
    // The counter goes up only for "respond" calls, because the || stops at the first true
    // operand. For n = 2 the first respond makes it 1 and is skipped, the second makes it 2 and is
    // decoded.
    if (call.operation != "respond" || ++seen != n) continue;
    return rt::decode_message(nlohmann::json::parse(call.payload).at("message").get<std::string>());
  }
  // Reached when the window has answered fewer than n times, so a caller has to check the result
  // before using it.
  return std::nullopt;
}

// The organisation chooses its controller inside the exchange of that controller's "finish";
// when a later step of the same exchange fails (here nothing can be offered: no direct address
// and no relay), the window has nobody left to serve: it ends, and says once why.
TEST_F(AttendedRuntimeTest, AControllerChosenInAnExchangeThatThenFailsEndsTheWindow) {
  // The viewer proves the same password that the launch configuration gives to the host.
  qz_test::SupportViewer viewer(config().password, "attempt-1");
  const std::string key = sa::crypto::base64_url(viewer.attempt().viewer_public_key);
  const std::string empty = R"({"events":[]})";
  broker_.script("heartbeat", {{200, "{}"}});
  broker_.script("respond", {{200, "{}"}});
  broker_.script("window/close", {{200, "{}"}});
  // The poll loop begins as soon as the window is up, so the start message must be scripted before
  // activate(); the empty batch after it leaves the loop with nothing more to do.
  broker_.script("poll", {{200, mailbox_batch(1, rt::ExchangeStart{viewer.attempt(), viewer.start()}, key)},
                          {200, empty}});
  ASSERT_EQ(activate(1), "");
  const auto window = attended_->window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(broker_.wait_for("respond", 1, std::chrono::seconds(20))) << "no answer to the start";
  const auto challenge = responded(broker_, 1);
  ASSERT_TRUE(challenge && std::holds_alternative<rt::ExchangeChallenge>(*challenge));
  const auto& host_challenge = std::get<rt::ExchangeChallenge>(*challenge).challenge;
  // The final message is computed from the challenge as the window really posted it, which ties
  // this viewer to this window.
  const auto ke3 = viewer.finish(host_challenge, host_challenge.context.window);
  // The viewer offers no candidates either, and NoPaths gives the host none, so the exchange has
  // no route to work with although its proof is valid.
  const std::string routing = R"({"candidates":[]})";
  const auto sealed = viewer.seal_payload(sa::crypto::text_bytes(routing));
  // Scripted while the manual clock stands still. The loop can poll again only after its pause, so
  // the finish is in place before the clock is moved.
  broker_.script("poll", {{200, mailbox_batch(2, rt::ExchangeFinish{viewer.attempt().attempt_id, ke3, sealed}, key)},
                          {200, empty}});
  // Nothing is selected before the finish comes; the poll loop waits its pause, then takes it.
  ASSERT_TRUE(next_sleep_is(rt::kPollPause)) << "the poll loop never paused after the start";
  clock_.advance(rt::kPollPause);
  ASSERT_TRUE(broker_.wait_for("respond", 2, std::chrono::seconds(20))) << "no answer to the finish";
  // The viewer only learns that it was rejected; the reason goes to the host's own events, checked
  // further down.
  EXPECT_EQ(responded(broker_, 2), std::optional<rt::Exchange>(rt::ExchangeRejected{}));
  // The organisation admitted the controller before the descriptor failed.
  const auto asked = team_.requests(kAuthorize);
  // The opening and the admission. Without the second, the window would have failed with nobody
  // selected, which is a different case from the one meant here.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[1].body.find(R"("operation":"admit")"), std::string::npos) << asked[1].body;

  // Its events up to the window's end, or up to the poll loop's next pause if it goes on.
  std::vector<std::string> seen;
  // Either outcome settles the wait: a final "stopped" event, or another poll pause. Accepting the
  // pause too makes a window that wrongly goes on fail soon and with a clear message, not after
  // the full 20 s.
  const bool settled = eventually([&] {
    while (auto got = events_rx_->try_recv().value) seen.push_back(rt::event_json(got->event));
    if (!seen.empty() && seen.back() == R"({"type":"stopped"})") return true;
    return clock_.next_deadline() == clock_.now() + rt::kPollPause;
  });
  ASSERT_TRUE(settled) << "the window neither ended nor polled again";
  // Counts the failures of this one phase and leaves other events aside, so the check is that the
  // reason is given exactly once.
  std::size_t selected_failures = 0;
  for (const auto& json : seen) {
    if (json.find(R"("type":"runtime_failed")") != std::string::npos &&
        json.find(R"("phase":"selected_exchange")") != std::string::npos) {
      ++selected_failures;
    }
  }
  EXPECT_EQ(selected_failures, 1u) << ::testing::PrintToString(seen);
  EXPECT_TRUE(window->is_stopped()) << ::testing::PrintToString(seen);
  EXPECT_TRUE(broker_.wait_for("window/close", 1, std::chrono::seconds(20)));
}

}  // namespace
