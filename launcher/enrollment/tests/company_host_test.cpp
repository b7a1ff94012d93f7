#include "launcher/enrollment/company_host.hpp"

#include <gtest/gtest.h>

namespace {

namespace en = qz_launcher::enrollment;
using en::AttemptPhase;

en::CompanyHostInstructions code() { return {"AB-12", "https://directory.quenzel.net/team/activate", "ff", 1000}; }

TEST(CompanyHostEnrollmentState, PhasesFollowTheCurrentGenerationOnly) {
  en::CompanyHostEnrollmentState s;
  s.message = "old";
  const auto g = s.begin();
  ASSERT_TRUE(g);
  EXPECT_FALSE(s.message);
  EXPECT_FALSE(s.begin()) << "one attempt at a time";
  EXPECT_FALSE(s.show_instructions(*g + 1, code()));
  EXPECT_EQ(s.phase(), AttemptPhase::Starting);
  EXPECT_TRUE(s.show_instructions(*g, code()));
  EXPECT_EQ(s.phase(), AttemptPhase::AwaitingApproval);
  EXPECT_FALSE(s.show_instructions(*g, code())) << "instructions come once";
  EXPECT_EQ(s.finish(*g - 1, 18), en::kCompanyHostEnrollmentStale);
  EXPECT_EQ(s.finish(*g, 3), 3);
  EXPECT_EQ(s.phase(), AttemptPhase::Idle);
  EXPECT_FALSE(s.attempt.instructions);
  EXPECT_EQ(s.finish(*g, 3), en::kCompanyHostEnrollmentStale) << "nothing runs";
}

TEST(CompanyHostEnrollmentState, CancelAndInvalidate) {
  struct Case {
    bool instructed;
    bool took_effect;
    AttemptPhase want;
  };
  for (const Case c : {Case{false, true, AttemptPhase::Cancelling}, Case{true, true, AttemptPhase::Cancelling},
                       Case{true, false, AttemptPhase::Finishing}}) {
    en::CompanyHostEnrollmentState s;
    const auto g = *s.begin();
    if (c.instructed) s.show_instructions(g, code());
    EXPECT_TRUE(s.mark_cancel_requested(c.took_effect));
    EXPECT_EQ(s.phase(), c.want);
    EXPECT_FALSE(s.attempt.instructions);
    // Instructions that come after the cancel are dropped: no page opens.
    EXPECT_FALSE(s.show_instructions(g, code()));
    EXPECT_FALSE(s.mark_cancel_requested(true));
    EXPECT_EQ(s.finish(g, 0), 0);
  }
  en::CompanyHostEnrollmentState s;
  EXPECT_FALSE(s.mark_cancel_requested(true)) << "nothing to cancel";
  const auto g = *s.begin();
  s.registration_key_input = "secret-key";
  s.message = "Preparing";
  s.prepared.emplace();
  s.invalidate();
  EXPECT_EQ(s.phase(), AttemptPhase::Idle);
  EXPECT_GT(s.attempt.generation, g);
  EXPECT_TRUE(s.registration_key_input.empty());
  EXPECT_FALSE(s.prepared);
  EXPECT_FALSE(s.message);
  EXPECT_EQ(s.finish(g, 18), en::kCompanyHostEnrollmentStale) << "a late success of the old attempt";
}

}  // namespace
