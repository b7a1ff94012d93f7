#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "launcher/shell/app.hpp"

namespace {

using qz_launcher::App;
using Reg = qz_launcher::enrollment::CompanyHostRegistration;
using qz_stream::team_host::CheckedRegistration;
using qz_stream::team_host::RegistrationVerdict;

// What the fake registration effects answer and record. The workers hold it, not the app: a
// refresh's older worker may still be running when the newest answer has settled the test and the
// app has gone.
struct FakeRegistration {
  std::optional<CheckedRegistration> answer;
  bool check_fails = false;
  std::atomic<int> checks{0};
  std::vector<CheckedRegistration> resets;
};

struct RegistrationApp : App {
  std::shared_ptr<FakeRegistration> fake = std::make_shared<FakeRegistration>();
  std::optional<CheckedRegistration>& answer = fake->answer;
  bool& check_fails = fake->check_fails;
  std::atomic<int>& checks = fake->checks;
  std::vector<CheckedRegistration>& resets = fake->resets;
  RegistrationApp() {
    first_run.complete = true;
    effects.check_registration = [fake = fake]() -> std::optional<CheckedRegistration> {
      ++fake->checks;
      if (fake->check_fails) throw qz_base::Error("registration status unavailable");
      return fake->answer;
    };
    effects.reset_registration = [fake = fake](const CheckedRegistration& r) { fake->resets.push_back(r); };
  }
  // Applies results until the state has left Checking (20 s at most).
  bool settle() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (company_host_registration == Reg::Checking) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      process_background();
      std::this_thread::yield();
    }
    return true;
  }
};

CheckedRegistration checked(RegistrationVerdict verdict) {
  CheckedRegistration r;
  r.fingerprint = std::string(64, 'f');
  r.digest[0] = 7;
  r.verdict = verdict;
  return r;
}

TEST(RegistrationState, RefreshGivesTheCheckedState) {
  struct Case {
    const char* name;
    std::optional<CheckedRegistration> answer;
    bool fails;
    Reg want;
  };
  const std::vector<Case> cases = {
      {"none saved", std::nullopt, false, Reg::NotRegistered},
      {"active", checked(RegistrationVerdict::Active), false, Reg::Accepted},
      {"revoked", checked(RegistrationVerdict::Revoked), false, Reg::Rejected},
      {"credential rejected", checked(RegistrationVerdict::Rejected), false, Reg::Rejected},
      {"check failed", std::nullopt, true, Reg::Unknown},
  };
  for (const auto& c : cases) {
    RegistrationApp app;
    app.answer = c.answer;
    app.check_fails = c.fails;
    app.refresh_company_host_registration();
    EXPECT_EQ(app.company_host_registration, Reg::Checking) << c.name;
    ASSERT_TRUE(app.settle()) << c.name;
    EXPECT_EQ(app.company_host_registration, c.want) << c.name;
    EXPECT_EQ(app.checked_registration, c.fails ? std::nullopt : c.answer) << c.name;
  }
}

TEST(RegistrationState, RefreshWaitsForAnEnrollmentAndOnlyTheNewestAnswerCounts) {
  RegistrationApp app;
  app.company_host_enrollment_pending = true;
  app.company_host_registration = Reg::Accepted;
  app.refresh_company_host_registration();
  EXPECT_EQ(app.company_host_registration, Reg::Accepted);
  EXPECT_EQ(app.checks, 0);

  app.company_host_enrollment_pending = false;
  app.answer = checked(RegistrationVerdict::Revoked);
  app.refresh_company_host_registration();
  const auto first = app.registration_generation;
  app.refresh_company_host_registration();
  // The first worker's answer (whatever it says) is of an older generation.
  ASSERT_TRUE(app.company_host_registration_updates.tx.send({Reg::Accepted, first, std::nullopt}));
  ASSERT_TRUE(app.settle());
  EXPECT_EQ(app.company_host_registration, Reg::Rejected);
}

TEST(RegistrationState, ResetRemovesOnlyARejectedRegistrationWhileNothingHosts) {
  RegistrationApp app;
  app.answer = checked(RegistrationVerdict::Revoked);
  app.refresh_company_host_registration();
  ASSERT_TRUE(app.settle());
  ASSERT_EQ(app.company_host_registration, Reg::Rejected);

  // Not while the company host runs or a registration is under way.
  app.managed_host_state.phase = qz_launcher::host_effects::ManagedHostState::Running;
  app.reset_company_host_registration();
  app.managed_host_state.phase = qz_launcher::host_effects::ManagedHostState::Idle;
  app.company_host_enrollment_pending = true;
  app.reset_company_host_registration();
  app.company_host_enrollment_pending = false;
  EXPECT_EQ(app.company_host_registration, Reg::Rejected);

  app.reset_company_host_registration();
  EXPECT_EQ(app.company_host_registration, Reg::Checking);
  ASSERT_TRUE(app.settle());
  EXPECT_EQ(app.company_host_registration, Reg::NotRegistered);
  ASSERT_EQ(app.resets.size(), 1u);
  EXPECT_EQ(app.resets[0], *app.answer);

  // An accepted registration is never reset; a reset that fails leaves it unverified.
  app.answer = checked(RegistrationVerdict::Active);
  app.refresh_company_host_registration();
  ASSERT_TRUE(app.settle());
  app.reset_company_host_registration();
  EXPECT_EQ(app.company_host_registration, Reg::Accepted);
  EXPECT_EQ(app.resets.size(), 1u);

  app.answer = checked(RegistrationVerdict::Rejected);
  app.refresh_company_host_registration();
  ASSERT_TRUE(app.settle());
  app.effects.reset_registration = [](const CheckedRegistration&) { throw qz_base::Error("registration changed"); };
  app.reset_company_host_registration();
  ASSERT_TRUE(app.settle());
  EXPECT_EQ(app.company_host_registration, Reg::Unknown);
}

}  // namespace
