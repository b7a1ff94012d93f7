// The company host registration check and its checked removal, in process against the fake
// Team service over https (the test authority): each answer the directory may give, a file
// rewritten while the request is in flight, and the reset of a rejected registration under the
// enrollment and run locks. The profile (QUENZEL_PROFILE_DIR) is this program's own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/bounded_wait.hpp"

#include "launcher/host/registration.hpp"
#include "signal/tls_trust.hpp"
#include "stream/configdir.hpp"
#include "stream/hostlock.hpp"
#include "tests/fakes/directory_tls.hpp"
#include "tests/fakes/team_enroll.hpp"
#include "tests/support/private_profile.hpp"

namespace {

namespace fs = std::filesystem;
namespace th = qz_stream::team_host;
using th::RegistrationVerdict;

constexpr auto kPath = "/v2/host/registration";
// Tokens here are 64 copies of one letter, so a test that needs other file bytes of the same
// length only changes the letter.
const std::string kToken(64, 'a');
const std::string kFingerprint(64, 'f');

// Set before anything reads the profile root. The capture lock stays in the ordinary session
// directory whatever the profile: this program's own data folder keeps it out of the real home.
const qz_test::PrivateProfile kProfile("qz-lreg", qz_test::PrivateProfile::DataHome::Own);

// Doubled braces are fmt's escape for literal ones. The default ids equal those that save()
// writes, so a case overrides one to make the answer name someone else.
std::string reply(const std::string& status, const std::string& host = "h-1", const std::string& workspace = "ws-1") {
  return fmt::format(R"({{"status":"{}","host_id":"{}","workspace_id":"{}"}})", status, host, workspace);
}

// Gives "ok" when the body returns and the exception's text otherwise, so one string comparison
// covers both success and the exact error.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Each test gets its own fixture object, and SetUp empties the profile's config directory, so no
// registration file or scripted answer carries over from an earlier test.
class Registration : public ::testing::Test {
 protected:
  // Runs once, before the first test's fixture is built; the fake's https certificate comes from
  // this test authority, which the client would not otherwise know.
  static void SetUpTestSuite() { qz_signal::tls_trust::add_extra_root(qz_test::TestAuthority::get().root_pem); }
  void SetUp() override {
    config_ = *qz_stream::configdir::dir();
    fs::remove_all(config_);
    fs::create_directories(config_);
    ::chmod(config_.c_str(), 0700);
    file_ = config_ / "managed-host.json";
  }
  // Equal arguments give equal bytes within one test, which the removal test relies on to restore
  // a judged file. The inner block closes the stream, so the whole text is written before the mode
  // is set and a check can read it.
  void save(const std::string& token = kToken, mode_t mode = 0600) {
    fs::remove(file_);
    {
      std::ofstream out(file_);
      out << fmt::format(
          "{{\n  \"version\": 1,\n  \"authority\": \"{}/\",\n  \"workspace_id\": \"ws-1\",\n  \"host_id\": \"h-1\",\n"
          "  \"host_token\": \"{}\",\n  \"host_fingerprint\": \"{}\"\n}}\n",
          fake.origin(), token, kFingerprint);
    }
    ::chmod(file_.c_str(), mode);
  }
  // Folds every result into one string: "none" without a registration, a word for the verdict, or
  // the text of the exception.
  std::string outcome() {
    try {
      const auto r = th::check_host_registration_at(file_);
      if (!r) return "none";
      return r->verdict == RegistrationVerdict::Active ? "active" : r->verdict == RegistrationVerdict::Revoked ? "revoked" : "rejected";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  qz_test::FakeTeamService fake{true};
  fs::path config_;
  fs::path file_;
};

TEST_F(Registration, AnswersOfTheDirectory) {
  EXPECT_EQ(outcome(), "none");
  save();
  struct Case {
    const char* name;
    qz_test::TeamEnrollReply reply;
    std::string want;
  };
  // The plain reply has 57 bytes, so 8135 spaces bring it to 8192. Spaces after a JSON value are
  // still valid JSON, so length alone separates this case from the one with 8193.
  const std::string padded = reply("active") + std::string(8192 - reply("active").size(), ' ');
  const std::vector<Case> cases = {
      {"active", {.status = 200, .body = reply("active")}, "active"},
      {"revoked", {.status = 200, .body = reply("revoked")}, "revoked"},
      {"401 with any body", {.status = 401, .body = "not json"}, "rejected"},
      {"capital status", {.status = 200, .body = reply("Active")}, "unknown registration status"},
      {"8192 bytes", {.status = 200, .body = padded}, "active"},
      {"8193 bytes", {.status = 200, .body = padded + " "}, "registration response too large"},
      {"403", {.status = 403, .body = reply("active")}, "registration status unavailable"},
      {"500", {.status = 500, .body = ""}, "registration status unavailable"},
      {"another host", {.status = 200, .body = reply("active", "h-2")}, "registration response identity mismatch"},
      {"another workspace", {.status = 200, .body = reply("active", "h-1", "ws-2")},
       "registration response identity mismatch"},
  };
  for (const auto& c : cases) {
    fake.script(kPath, {c.reply});
    EXPECT_EQ(outcome(), c.want) << c.name;
  }
  const auto requests = fake.requests();
  // Stops the test here if nothing was recorded, since back() on an empty vector is undefined.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().headers.at("authorization"), "Bearer " + kToken);

  // Both ids match the file, so the repeated status is the only thing wrong with this body.
  fake.script(kPath, {{.status = 200, .body = R"({"status":"active","status":"revoked","host_id":"h-1","workspace_id":"ws-1"})"}});
  EXPECT_NE(outcome(), "active") << "a repeated member is refused";
  save(kToken, 0644);
  EXPECT_NE(outcome().find("0600"), std::string::npos) << outcome();
}

TEST_F(Registration, AFileRewrittenDuringTheCheckIsNotJudged) {
  save();
  // The held answer keeps the check waiting between its request and its verdict, until release().
  fake.script(kPath, {{.status = 200, .body = reply("revoked"), .held = true}});
  // The async policy starts the check on its own thread; a deferred one would not run until its
  // result was asked for, and no request would arrive.
  auto check = std::async(std::launch::async, [&] { return outcome(); });
  // The rewrite must come after the request, which shows that the check has already read the first
  // token.
  ASSERT_TRUE(fake.wait_requests(1));
  save(std::string(64, 'b'));
  fake.release();
  EXPECT_EQ(qz_base::or_end_program([&] { return qz_base::get_bounded(check, "the registration check's outcome"); }),
            "registration changed while checking");
}

TEST_F(Registration, RemovalOnlyOfTheBytesJudgedRejected) {
  save();
  fake.script(kPath, {{.status = 200, .body = reply("revoked")}});
  const auto judged = th::check_host_registration_at(file_);
  ASSERT_TRUE(judged);
  // Makes a new request at each call, so the answer scripted last before a removal decides the
  // fresh verdict.
  const auto fresh = [&] { return th::check_host_registration_at(file_); };

  // Judged active now: nothing goes.
  fake.script(kPath, {{.status = 200, .body = reply("active")}});
  EXPECT_EQ(error_of([&] { th::remove_checked_registration(file_, *judged, fresh); }),
            "registration changed; check again before re-registering");
  // Re-registered in between (new bytes): nothing goes.
  fake.script(kPath, {{.status = 200, .body = reply("revoked")}});
  // Now the verdict agrees with the judged one and only the token differs, the reverse of the step
  // before.
  save(std::string(64, 'c'));
  EXPECT_EQ(error_of([&] { th::remove_checked_registration(file_, *judged, fresh); }),
            "registration changed; check again before re-registering");
  EXPECT_TRUE(fs::exists(file_));
  // A fresh check that fails passes its error on; one that finds nothing is a change.
  EXPECT_EQ(error_of([&] { th::remove_checked_registration(file_, *judged, [] () -> std::optional<th::CheckedRegistration> {
              throw qz_base::Error("network down");
            }); }),
            "network down");
  EXPECT_EQ(error_of([&] { th::remove_checked_registration(file_, *judged, [] { return std::optional<th::CheckedRegistration>(); }); }),
            "registration changed");
  // The same bytes, judged revoked again: removed.
  save();
  // The revoked answer scripted earlier still serves, and the default token has brought back the
  // judged bytes, so verdict and content both match.
  EXPECT_EQ(error_of([&] { th::remove_checked_registration(file_, *judged, fresh); }), "ok");
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(Registration, ResetOfARejectedRegistration) {
  save();
  fake.script(kPath, {{.status = 401}});
  const auto judged = th::check_host_registration_at(file_);
  ASSERT_TRUE(judged);
  ASSERT_EQ(judged->verdict, RegistrationVerdict::Rejected);

  // A host holding the capture makes the reset fail, and the file stays.
  const auto lock = *qz_stream::hostlock::lock_path();
  fs::create_directories(lock.parent_path());
  ::chmod(lock.parent_path().c_str(), 0700);
  {
    // This process's own pid names a process that is surely alive. The temporary stream closes at
    // the end of the statement, so the pid is in the file before the reset reads it.
    std::ofstream(lock) << ::getpid();
  }
  ::chmod(lock.c_str(), 0600);
  EXPECT_NE(error_of([&] { th::reset_rejected_host_registration(*judged); }).find("is already running"), std::string::npos);
  EXPECT_TRUE(fs::exists(file_));
  // With the lock left in place, the resets below would meet the running host again instead of
  // their own outcomes.
  fs::remove(lock);

  // Only the verdict differs from the judged copy, so the refusal comes from the verdict and not
  // from the file.
  th::CheckedRegistration active = *judged;
  active.verdict = RegistrationVerdict::Active;
  EXPECT_EQ(error_of([&] { th::reset_rejected_host_registration(active); }), "active registration cannot be reset");
  // The reset takes no path: it finds the file through the profile, whose config directory is the
  // one this fixture fills. The 401 is still scripted, so a new check would again say rejected.
  EXPECT_EQ(error_of([&] { th::reset_rejected_host_registration(*judged); }), "ok");
  EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
