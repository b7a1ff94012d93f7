// The enrollment driver in process against the fake Team service over https (the test
// authority), on a manual clock for the 3 s polls and the code's deadline.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/bounded_wait.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "signal/tls_trust.hpp"
#include "stream/account.hpp"
#include "stream/enrollment/driver.hpp"
#include "stream/enrollment/files.hpp"
#include "tests/fakes/directory_tls.hpp"
#include "tests/fakes/team_enroll.hpp"
#include "tests/harness/process.hpp"

namespace te = qz_stream::team_enrollment;
using qz_test::TeamEnrollReply;

namespace {

// Runs the enrollment driver inside the test process and checks the files it leaves, the requests
// it sends and the error texts it ends with. A test scripts replies per path on the fixture's fake
// service, builds its input with options(), and calls drive(), which runs the coroutine on the
// fixture's runtime while advancing the manual clock. The fake reads that same clock, so code
// expiry and polling agree on the time. Request timeouts run on real time instead, which is why
// some tests pass their own bound. The two-process test skips drive() and calls the file writer
// directly.
constexpr auto kCode = "/v2/enrollment/code";
constexpr auto kToken = "/v2/enrollment/token";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What one run left behind. A normal end sets receipt and leaves error empty; an exception does
// the reverse. The instructions are filled by a callback during the run, so they can be present
// even when the run later fails.
struct Outcome {
  std::optional<te::EnrollmentReceipt> receipt;
  std::string error;
  bool cancelled = false;
  std::optional<te::EnrollmentInstructions> instructions;
};

class TeamEnrollDriver : public ::testing::Test {
 protected:
  // The fixture is constructed anew for each test, but the extra root belongs to the process, so a
  // function-local static adds it just once. It has to be in place before the first TLS connection
  // to the fake.
  TeamEnrollDriver() {
    static const bool trusted = [] {
      qz_signal::tls_trust::add_extra_root(qz_test::TestAuthority::get().root_pem);
      return true;
    }();
    (void)trusted;
  }
  void SetUp() override {
    // The fake computes code expiry from this clock. With the system clock instead, the expiry it
    // reports would not match the driver's manual time.
    fake.set_clock([this] { return clock.unix_ms(); });
  }

  te::EnrollmentOptions options(te::EnrollmentKind kind) const {
    te::EnrollmentOptions o;
    // The trailing slash is deliberate: tests expect URLs and saved files built from the origin
    // without a doubled slash.
    o.authority = fake.origin() + "/";
    o.kind = kind;
    o.name = "desk";
    o.config_dir = tmp.path() / "cfg";
    // Only a host has a local identity. The path lies outside config_dir, so tests can check the
    // two directories separately.
    if (kind == te::EnrollmentKind::Host) o.identity_path = tmp.path() / "state" / "host-identity.pem";
    return o;
  }

  // Runs one enrollment, moving the manual clock on whenever the run sleeps.
  Outcome drive(te::EnrollmentOptions o, te::EnrollmentRequest request = te::EnrollmentCode{},
                te::EnrollmentCancellation cancel = {}, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // The coroutine and its callback write to this object by reference from another thread. It is
    // read only after done.get(), which makes the writes visible here.
    Outcome out;
    auto body = [&]() -> boost::asio::awaitable<void> {
      try {
        out.receipt = co_await te::enroll_cancellable_with_request(
            std::move(o), std::move(request), std::nullopt, cancel,
            [&](const te::EnrollmentInstructions& i) { out.instructions = i; }, {.clock = &clock, .request_timeout = timeout});
      } catch (const std::exception& e) {
        // Failures are turned into data, so a test can compare the exact text. Cancellation also
        // arrives as an exception and is told apart by the predicate rather than by its message.
        out.error = e.what();
        out.cancelled = te::is_enrollment_cancelled(e);
      }
    };
    // block_on occupies its thread until the run ends, so it gets one of its own and leaves this
    // thread free to move the clock.
    auto done = std::async(std::launch::async, [&] { rt.block_on(body()); });
    qz_base::or_end_program([&] {
      qz_base::poll_bounded(
          "the enrollment to end",
          [&] {
            // The short real wait lets network work proceed between looks at the clock and keeps
            // the loop from spinning.
            if (done.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) return true;
            // Time jumps exactly to the next deadline, and only while something sleeps on it. A
            // run sleeping from 0 s to 3 s causes one 3 s step. During a request with no sleeper
            // the clock stands still, so a slow machine cannot expire the code.
            if (auto next = clock.next_deadline(); next && clock.sleepers() > 0) clock.advance(*next - clock.now());
            return false;
          },
          [&] { return fmt::format("{} sleepers", clock.sleepers()); });
    });
    // Rethrows whatever body() did not catch, such as an exception not derived from
    // std::exception.
    done.get();
    return out;
  }

  // Every request body and header of the run, for secrets that must never travel.
  std::string everything_sent() const {
    std::string all;
    for (const auto& r : fake.requests()) {
      all += r.body;
      for (const auto& [k, v] : r.headers) all += k + ":" + v + "\n";
    }
    return all;
  }

  qz_test::TempDir tmp{"qz-tenr"};
  // Declared before the runtime and the fake, so it is destroyed after both. The fake's clock
  // callback and the sleeping runs refer to it.
  qz_base::ManualClock clock;
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-tenr-test", .workers = 2});
  // Goes first, so that a request still held open by it ends before the runtime does.
  qz_test::FakeTeamService fake{true};
};

TEST_F(TeamEnrollDriver, HostEnrollsAfterOnePendingPoll) {
  fake.script(kCode, {{.status = 201, .code_expires_in_ms = 600'000}});
  // The 428 means approval is still pending and sends the driver back to sleep; the second poll
  // gets the approval.
  fake.script(kToken, {{.status = 428}, {.status = 200, .echo_approval = true}});
  const Outcome out = drive(options(te::EnrollmentKind::Host));
  ASSERT_TRUE(out.receipt) << out.error;
  ASSERT_TRUE(out.instructions);
  EXPECT_EQ(out.instructions->user_code, "ABCD-1234");
  EXPECT_EQ(out.instructions->verification_url, fake.origin() + "/team/activate");
  const auto identity = qz_net::Identity::from_pem(read_file(tmp.path() / "state" / "host-identity.pem"));
  EXPECT_EQ(out.instructions->host_fingerprint, identity.fingerprint_hex());

  const auto path = tmp.path() / "cfg" / "managed-host.json";
  EXPECT_EQ(out.receipt->config_path, path);
  EXPECT_EQ(out.receipt->device_id, "dev-1");
  const std::string text = read_file(path);
  // The offset 15 is the length of the searched text, from the opening quote of the key to the
  // opening quote of the value. The next 64 characters are the token, which is random and so has
  // to be read back before the whole file can be compared.
  const auto token_at = text.find("\"host_token\": \"") + 15;
  const std::string token = text.substr(token_at, 64);
  EXPECT_EQ(text, fmt::format("{{\n  \"version\": 1,\n  \"authority\": \"{}\",\n  \"workspace_id\": \"ws-1\",\n"
                              "  \"host_id\": \"dev-1\",\n  \"host_token\": \"{}\",\n  \"host_fingerprint\": \"{}\"\n}}\n",
                              fake.origin(), token, identity.fingerprint_hex()));
  struct stat st {};
  stat(path.c_str(), &st);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // the mode must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const auto requests = fake.requests();
  // One code request and two polls.
  ASSERT_EQ(requests.size(), 3u);
  // The digest is recomputed from the token in the saved file, which proves that the service was
  // given the hash of the very credential the host will use.
  EXPECT_EQ(requests[0].body,
            fmt::format(R"({{"version":1,"kind":"host","name":"desk","credential_sha256":"{}","capability":"managed-session-auth-v1","host_fingerprint":"{}"}})",
                        qz_stream::account::credential_sha256(token), identity.fingerprint_hex()));
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  EXPECT_EQ(everything_sent().find(token), std::string::npos);

  // Enrolled: a second run stops before it sends anything.
  const Outcome again = drive(options(te::EnrollmentKind::Host));
  EXPECT_EQ(again.error, path.string() + " already exists; refusing to overwrite or reassign it");
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_F(TeamEnrollDriver, ViewerFilesWithoutAndWithTarget) {
  fake.script(kCode, {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script(kToken, {{.status = 200, .echo_approval = true}});
  const Outcome v2 = drive(options(te::EnrollmentKind::Viewer));
  ASSERT_TRUE(v2.receipt) << v2.error;
  // Without a target there is no host to show a fingerprint for.
  EXPECT_FALSE(v2.instructions->host_fingerprint);
  const std::string text = read_file(v2.receipt->config_path);
  EXPECT_TRUE(text.starts_with(fmt::format("{{\n  \"version\": 2,\n  \"authority\": \"{}\",\n  \"viewer_token\": \"", fake.origin())))
      << text;
  EXPECT_EQ(fake.requests()[0].body.find("host_fingerprint"), std::string::npos);

  // The second run uses the same config directory, and an existing file would make it refuse to
  // save.
  std::filesystem::remove(v2.receipt->config_path);
  auto o = options(te::EnrollmentKind::Viewer);
  o.workspace = "ws-9";
  o.host = "host-9";
  // Workspace, host and fingerprint together select the version 1 layout, which names the host in
  // the file.
  o.fingerprint = std::string(64, 'e');
  const Outcome v1 = drive(std::move(o));
  ASSERT_TRUE(v1.receipt) << v1.error;
  EXPECT_EQ(v1.instructions->host_fingerprint, std::string(64, 'e'));
  const std::string t1 = read_file(v1.receipt->config_path);
  EXPECT_NE(t1.find("\"version\": 1,\n"), std::string::npos);
  EXPECT_NE(t1.find(fmt::format("  \"host_fingerprint\": \"{}\",\n  \"viewer_token\": \"", std::string(64, 'e'))), std::string::npos);
  EXPECT_EQ(fake.requests().back().target, kToken);
  // Index 2 is the second run's code request, after the first run's code request and single poll.
  // The pinned fingerprint is shown to the user and saved, but not sent in that request.
  EXPECT_EQ(fake.requests()[2].body.find("host_fingerprint"), std::string::npos);
}

TEST_F(TeamEnrollDriver, PendingUntilAShortExpiryEndsWithoutAPollAfterTheDeadline) {
  fake.script(kCode, {{.status = 201, .code_expires_in_ms = 10'000}});
  // One scripted reply answers all three polls: the fake repeats the last reply of a script.
  fake.script(kToken, {{.status = 428}});
  const auto issued = clock.now();
  const Outcome out = drive(options(te::EnrollmentKind::Viewer));
  EXPECT_EQ(out.error, "the Team enrollment code expired before approval");
  EXPECT_EQ(fake.count(kToken), 3u);  // at 3, 6 and 9 s; the sleep to 10 s ends the run
  // The run ends at the deadline itself, not at 12 s where a fourth 3 s poll would have fallen.
  EXPECT_EQ(clock.now() - issued, std::chrono::seconds(10));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "cfg" / "managed-viewer.json"));
}

TEST_F(TeamEnrollDriver, RefusalsEndTheRunWithTheirTexts) {
  // The size cases sit on both sides of the limit. 8,193 bytes are refused whether sent plainly,
  // sent chunked or merely declared in the length. The chunked body of 2 + 8,190 = 8,192 bytes is
  // accepted for size and fails only when parsed. Likewise 605,001 ms is refused as an expiration,
  // while 600,000 ms passes in the other cases.
  struct Case {
    std::vector<TeamEnrollReply> code;
    std::vector<TeamEnrollReply> token;
    std::string expected;
    std::size_t polls;
  } cases[] = {
      {{{.status = 201, .code_expires_in_ms = 600'000}}, {{.status = 429}}, "Team enrollment is temporarily rate limited; try again later", 1},
      {{{.status = 201, .code_expires_in_ms = 600'000}}, {{.status = 428}, {.status = 403}}, "Team enrollment was denied", 2},
      {{{.status = 200, .code_expires_in_ms = 600'000}}, {}, "Team enrollment code request failed (HTTP 200 OK)", 0},
      {{{.status = 405}}, {}, "Team enrollment is not enabled", 0},
      {{{.status = 201, .body = std::string(8193, ' ')}}, {}, "Team enrollment response was too large", 0},
      {{{.status = 201, .body = std::string(8193, ' '), .chunked = true}}, {}, "Team enrollment response was too large", 0},
      {{{.status = 201, .body = "{}", .declared_length = 8193}}, {}, "Team enrollment response was too large", 0},
      {{{.status = 201, .body = "{}" + std::string(8190, ' '), .chunked = true}}, {}, "Team enrollment response was malformed", 0},
      {{{.status = 201, .code_expires_in_ms = 605'001}}, {}, "Team enrollment response contained an invalid expiration", 0},
      {{{.status = 201, .code_expires_in_ms = 600'000}}, {{.status = 200, .body = R"({"version":1})"}}, "Team enrollment response was malformed", 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A fresh service per case keeps request counts and scripted replies from carrying over. The
    // config directory is shared, which works because no case may save a file there.
    qz_test::FakeTeamService service(true);
    service.set_clock([this] { return clock.unix_ms(); });
    service.script(kCode, c.code);
    service.script(kToken, c.token);
    auto o = options(te::EnrollmentKind::Viewer);
    o.authority = service.origin();
    const Outcome out = drive(std::move(o));
    EXPECT_EQ(out.error, c.expected) << "case " << i;
    // Zero polls shows that a bad code response ends the run before the token path is used; the
    // 428 then 403 case needs two.
    EXPECT_EQ(service.count(kToken), c.polls) << "case " << i;
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "cfg" / "managed-viewer.json"));
    // The iterator throws if the directory is missing, so this also relies on the run having
    // created it. No temporary file may remain after a refusal.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "cfg")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".team-enrollment.tmp-")) << e.path();
    }
    ++i;
  }
}

TEST_F(TeamEnrollDriver, HostApprovalOfAnotherIdentityIsNotSaved) {
  fake.script(kCode, {{.status = 201, .code_expires_in_ms = 600'000}});
  // A well-formed approval whose only mismatch is the fingerprint, so the run reaches the identity
  // comparison instead of failing as malformed.
  const std::string other = R"({"version":1,"status":"approved","kind":"host","device_id":"d","workspace_id":"w","host_fingerprint":")" +
                            std::string(64, 'c') + "\"}";
  fake.script(kToken, {{.status = 200, .body = other}});
  const Outcome out = drive(options(te::EnrollmentKind::Host));
  EXPECT_EQ(out.error, "Team host approval fingerprint did not match the local identity");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "cfg" / "managed-host.json"));
}

TEST_F(TeamEnrollDriver, ComputerRegistrationIsSentOnceMoreAfterATimeout) {
  const std::string path = "/v2/workspaces/ws-1/host-enrollments";
  fake.script(kCode, {{.status = 201, .code_expires_in_ms = 600'000}});
  // The first request is never answered and runs into the timeout; the second attempt is approved.
  fake.script(path, {{.hang = true}, {.status = 200, .echo_approval = true}});
  te::EmployeeSignIn sign_in{te::parse_authority(fake.origin()), std::string(64, '7')};
  // The request bound is real time and holds for the retry too, a fresh TLS connection to the
  // fake: under a loaded machine and the sanitizer half a second did not always see it answered.
  const Outcome out = drive(options(te::EnrollmentKind::Host), te::ComputerRegistration{sign_in, "ws-1"}, {},
                            std::chrono::seconds(3));
  ASSERT_TRUE(out.receipt) << out.error;
  // Registration through a signed-in employee has no code to confirm, so the instructions callback
  // is not called.
  EXPECT_FALSE(out.instructions);
  EXPECT_EQ(fake.count(path), 2u);
  EXPECT_EQ(fake.requests().back().headers.at("authorization"), "Bearer " + std::string(64, '7'));

  qz_test::FakeTeamService refusing(true);
  refusing.script(kCode, {{.status = 201, .code_expires_in_ms = 600'000}});
  refusing.set_clock([this] { return clock.unix_ms(); });
  // An answered refusal is final. Only the unanswered request above is sent again, hence the count
  // of one here against two there.
  refusing.script(path, {{.status = 409, .body = R"({"code":"host_registration_exists"})"}});
  auto o = options(te::EnrollmentKind::Host);
  o.authority = refusing.origin();
  // The first run has already saved managed-host.json in cfg, which would stop this run before it
  // sent anything.
  o.config_dir = tmp.path() / "cfg2";
  // The sign-in must name the same authority as the options, or the run is refused locally as
  // belonging to a different directory.
  const Outcome exists = drive(std::move(o), te::ComputerRegistration{{te::parse_authority(refusing.origin()), "t"}, "ws-1"});
  EXPECT_NE(exists.error.find("A company computer with this name is already registered"), std::string::npos);
  EXPECT_EQ(refusing.count(path), 1u);
}

TEST_F(TeamEnrollDriver, CancelDuringARequestReturnsAtOnce) {
  fake.script(kCode, {{.hang = true}});
  te::EnrollmentCancellation cancel;
  std::thread canceller([&] {
    // Waits until the fake has received the request, so the cancel meets it in flight rather than
    // before the start. drive() takes the cancellation by value, so its copy must share state with
    // this one.
    fake.wait_requests(1);
    cancel.cancel();
  });
  // The request's own limit is far beyond the test's: only the cancel can end the run.
  const Outcome out = drive(options(te::EnrollmentKind::Viewer), te::EnrollmentCode{}, cancel, std::chrono::hours(1));
  canceller.join();
  EXPECT_TRUE(out.cancelled) << out.error;
  EXPECT_EQ(out.error, "Team enrollment was cancelled");
  // The lock went with the run.
  EXPECT_NO_THROW(te::EnrollmentLock::acquire(tmp.path() / "cfg"));
}

TEST_F(TeamEnrollDriver, CancelRacingPublicationHasOneWinner) {
  fake.script(kCode, {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script(kToken, {{.status = 200, .echo_approval = true}});
  // The winner depends on timing, so the race is repeated; either result is valid in a round.
  for (int round = 0; round < 40; ++round) {
    auto o = options(te::EnrollmentKind::Viewer);
    // A directory per round, because a file saved by an earlier winner would block later runs.
    o.config_dir = tmp.path() / fmt::format("c{}", round);
    te::EnrollmentCancellation cancel;
    std::atomic<bool> cancel_won{false};
    std::thread racer([&] {
      // Each round sends one code request and one poll. Round 0 waits for 2 requests and round 39
      // for 80, so the cancel starts once this round's poll has arrived, close to the moment of
      // saving.
      fake.wait_requests(static_cast<std::size_t>(2 * round + 2));
      cancel_won = cancel.cancel();
    });
    const Outcome out = drive(std::move(o), te::EnrollmentCode{}, cancel);
    racer.join();
    const bool saved = std::filesystem::exists(tmp.path() / fmt::format("c{}", round) / "managed-viewer.json");
    // Exactly one side wins: cancel() returns true and no file exists, or it returns false and the
    // file is there. Both true would mean a cancelled run still left a credential.
    EXPECT_NE(saved, cancel_won.load()) << "round " << round << ": " << out.error;
    EXPECT_EQ(saved, out.receipt.has_value());
  }
}

TEST_F(TeamEnrollDriver, TwoProcessesPublishingOneDestinationLeaveOneWholeFile) {
  const auto dir = tmp.path() / "shared";
  // Prepared before the forks, so the children compete only over the destination file.
  te::prepare_private_directory(dir);
  const auto dest = dir / "managed-viewer.json";
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      try {
        // The children write different letters, so a file mixed from both would show.
        te::write_private_no_replace(dir, dest, std::string(100'000, static_cast<char>('a' + i)));
        // _exit keeps the child from running the parent's exit handlers and destructors or
        // continuing the test. The loser throws because the destination exists, and ends with 4.
        _exit(0);
      } catch (...) {
        _exit(4);
      }
    }
    children.push_back(child);
  }
  int wins = 0;
  for (pid_t c : children) {
    const int status = qz_test::reap_bounded(c, "an enrolling child to end");
    wins += WEXITSTATUS(status) == 0;
  }
  EXPECT_EQ(wins, 1);
  const std::string text = read_file(dest);
  ASSERT_EQ(text.size(), 100'001u);
  // The first byte that differs from the opening letter is at index 100,000, the single byte after
  // the payload. All 100,000 payload bytes therefore come from one child.
  EXPECT_EQ(text.find_first_not_of(text[0]), 100'000u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  // Only the destination remains; neither child leaves a temporary file.
  EXPECT_EQ(entries, 1u);
}

TEST_F(TeamEnrollDriver, RequestFormsAndTheirRules) {
  const std::string key(64, '5');
  const std::string key_path_1 = "/v2/workspaces/ws-1/host-key-enrollments";
  const std::string key_path_2 = "/v2/workspaces/ws-2/host-key-enrollments";
  fake.script(kCode, {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script("/v2/launcher/login/email", {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script(kToken, {{.status = 200, .echo_approval = true}});
  fake.script(key_path_1, {{.status = 200, .echo_approval = true}});
  // The approval the fake echoes names ws-1, so a request made for ws-2 receives a mismatching
  // workspace.
  fake.script(key_path_2, {{.status = 200, .echo_approval = true}});
  struct Case {
    te::EnrollmentKind kind;
    te::EnrollmentRequest request;
    std::string expected;  // empty: saved
    bool instructions;
  } cases[] = {
      {te::EnrollmentKind::Host, te::KeyRegistration{"ws-1", key}, "", false},
      {te::EnrollmentKind::Host, te::KeyRegistration{"ws-2", key}, "Team key registration returned a different workspace", false},
      {te::EnrollmentKind::Host, te::KeyRegistration{"ws-1", std::string(64, 'F')},
       "registration key must be 64 lowercase hexadecimal characters", false},
      {te::EnrollmentKind::Viewer, te::KeyRegistration{"ws-1", key}, "registration keys require Host enrollment", false},
      {te::EnrollmentKind::Viewer, te::ComputerRegistration{{te::parse_authority(fake.origin()), "t"}, "ws-1"},
       "computer registration requests require Host enrollment", false},
      {te::EnrollmentKind::Host, te::ComputerRegistration{{te::parse_authority("https://other.example"), "t"}, "ws-1"},
       "Team employee sign-in belongs to a different directory", false},
      {te::EnrollmentKind::Viewer, te::EmailLoginCode{"a@b"}, "", true},
      {te::EnrollmentKind::Viewer, te::EmailLoginCode{"a@@b"}, "enter a valid email address", false},
      {te::EnrollmentKind::Host, te::EmailLoginCode{"a@b"}, "email login is only valid for viewer enrollment", false},
  };
  int i = 0;
  // Not const, because the request is moved into the run. Only the other fields are used
  // afterwards.
  for (auto& c : cases) {
    auto o = options(c.kind);
    o.config_dir = tmp.path() / fmt::format("forms{}", i);
    const std::size_t before = fake.requests().size();
    const Outcome out = drive(std::move(o), std::move(c.request));
    EXPECT_EQ(out.error, c.expected) << "case " << i;
    EXPECT_EQ(out.instructions.has_value(), c.instructions) << "case " << i;
    const auto file = tmp.path() / fmt::format("forms{}", i) /
                      (c.kind == te::EnrollmentKind::Host ? "managed-host.json" : "managed-viewer.json");
    EXPECT_EQ(std::filesystem::exists(file), c.expected.empty()) << "case " << i;
    // Picks the three cases refused for a wrong kind or a foreign sign-in by words in their error
    // text. A new case whose text contains these words falls under the stricter check too.
    if (c.expected.find("require") != std::string::npos || c.expected.find("different directory") != std::string::npos) {
      // Refused before anything was touched.
      EXPECT_FALSE(std::filesystem::exists(tmp.path() / fmt::format("forms{}", i))) << "case " << i;
      EXPECT_EQ(fake.requests().size(), before) << "case " << i;
    }
    ++i;
  }
  const auto requests = fake.requests();
  const auto email = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/v2/launcher/login/email"; });
  ASSERT_NE(email, requests.end());
  // The e-mail form sends the address where the ordinary code request has its kind.
  EXPECT_TRUE(email->body.starts_with(R"({"version":1,"email":"a@b","name":"desk","credential_sha256":")")) << email->body;
  // The e-mail form for a host fails only after the identity was prepared.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "state" / "host-identity.pem"));
}

TEST_F(TeamEnrollDriver, AHostStartedDuringTheWaitStopsTheSave) {
  fake.script(kCode, {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script(kToken, {{.status = 428}, {.status = 200, .echo_approval = true}});
  std::thread host([&] {
    // The second request is the first poll. By then the identity has been prepared, so the state
    // directory exists for the lock file.
    fake.wait_requests(2);
    // The test's own process id names a live process, so the lock counts as a running Host.
    std::ofstream(tmp.path() / "state" / "capture.lock") << getpid();
  });
  // The lock appears after the first poll was answered at the latest; the approval comes with
  // the second.
  const Outcome out = drive(options(te::EnrollmentKind::Host));
  host.join();
  // The service has already approved the device when the save is refused, so the message names the
  // device to revoke.
  EXPECT_EQ(out.error,
            "approved device dev-1 could not be saved because the Host is running; revoke that device before retrying");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "cfg" / "managed-host.json"));
}

TEST_F(TeamEnrollDriver, CancelledBeforeTheStartTouchesNothing) {
  te::EnrollmentCancellation cancel;
  // The first cancel() wins, since no run has published anything yet.
  EXPECT_TRUE(cancel.cancel());
  auto o = options(te::EnrollmentKind::Host);
  o.name = "";  // not even validated
  const Outcome out = drive(std::move(o), te::EnrollmentCode{}, cancel);
  EXPECT_TRUE(out.cancelled);
  // Even the config directory is not created, so the cancellation is checked ahead of preparing
  // files and the lock.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "cfg"));
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
