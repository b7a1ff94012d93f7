#include "launcher/enrollment/outcome.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "signal/http.hpp"
#include "stream/enrollment/cancellation.hpp"

namespace {

namespace en = qz_launcher::enrollment;
namespace te = qz_stream::team_enrollment;
using qz_base::Error;

struct Case {
  const char* name;
  Error error;
  std::uint8_t team;
  std::uint8_t host;
};

Error chain(std::vector<std::string> levels) {
  Error e(levels.back());
  for (auto it = levels.rbegin() + 1; it != levels.rend(); ++it) e = e.context(*it);
  return e;
}

TEST(EnrollmentOutcome, PhraseRowsInOrder) {
  const std::vector<Case> cases = {
      {"denied", Error("Team enrollment was denied"), 3, 3},
      {"expired", Error("the Team enrollment code expired before approval"), 2, 2},
      {"expired wins over denied", Error("request denied: code expired"), 2, 2},
      {"capitals", Error("Team service answered HTTP 404"), 4, 4},
      {"bad expiration", Error("invalid Team enrollment expiration"), 1, 1},
      {"exists", Error("managed-host.json already exists; refusing to overwrite or reassign it"), 5, 5},
      {"lock", Error("another Team enrollment is already using /p"), 6, 8},
      {"rate", Error("Team service is temporarily rate limited"), 7, 9},
      {"unknown", Error("connection reset"), 9, 17},
      {"host running", Error("host process 42 is running; stop it before Team enrollment"), 9, 7},
      {"capture lock", chain({"prepare", "read capture lock /run/x"}), 9, 10},
      {"key expired", Error("the registration key expired"), 2, 15},
      {"employee denied", Error("Team employee sign-in is no longer authorized: denied"), 3, 12},
      {"other directory", Error("employee sign-in belongs to a different directory"), 9, 13},
      {"no requests", Error("computer registration requests are not supported"), 9, 14},
      {"no key form", Error("Team key registration is not supported"), 9, 16},
      {"identity", chain({"prepare host identity", "bad private key: x"}), 9, 10},
      // The old text rule for "could not be saved" no longer applies to a plain text.
      {"unsaved text only", Error("settings could not be saved"), 9, 17},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(en::classify_team_enrollment_error(c.error), c.team) << c.name;
    EXPECT_EQ(en::classify_company_host_enrollment_error(c.error), c.host) << c.name;
  }
}

TEST(EnrollmentOutcome, TypedErrorsFoundUnderContext) {
  const Error cancelled = Error("run", te::EnrollmentCancelled());
  EXPECT_EQ(en::classify_team_enrollment_error(cancelled), 0);
  EXPECT_EQ(en::classify_company_host_enrollment_error(cancelled), 0);

  const Error existing = Error("outer", Error("register", te::ExistingCompanyRegistration()));
  EXPECT_EQ(en::classify_company_host_enrollment_error(existing), 6);

  // The approved-but-unsaved class follows the type alone, whatever the words.
  const Error unsaved = Error("enroll", te::ApprovedNotSaved("approved device d1 expired locally", false));
  EXPECT_EQ(en::classify_team_enrollment_error(unsaved), 8);
  EXPECT_EQ(en::classify_company_host_enrollment_error(unsaved), 11);
  const Error running = Error("enroll", te::ApprovedNotSaved("approved device d1 could not be saved", true));
  EXPECT_EQ(en::classify_company_host_enrollment_error(running), 7);
}

TEST(EnrollmentOutcome, ReasonsOfTheSystemAndLibrariesAreNotRead) {
  // An OS refusal is not a company refusal.
  const Error io = Error("open /p/managed-host.json", qz_base::IoError::from_errno(EACCES));
  EXPECT_EQ(en::classify_team_enrollment_error(io), 9);
  EXPECT_EQ(en::own_error_text(io), "open /p/managed-host.json");
  // An expired server certificate is not an expired e-mail link, nor is a denied one a refusal.
  const Error tls = Error("request enrollment code",
                          qz_signal::http::HttpError(qz_signal::http::FailureKind::Other,
                                                     "error sending request for url (https://t.example/denied): SSL "
                                                     "certificate problem: certificate has expired"));
  EXPECT_EQ(en::classify_team_enrollment_error(tls), 9);
  EXPECT_EQ(en::classify_company_host_enrollment_error(tls), 17);
  // A publication of the host identity that failed is not an approved device to revoke.
  const Error identity = Error("publish /s/host-identity.pem without replacement", qz_base::IoError::from_errno(EEXIST));
  EXPECT_EQ(en::classify_team_enrollment_error(identity), 9);
  EXPECT_EQ(en::classify_company_host_enrollment_error(identity), 17);
}

TEST(EnrollmentOutcome, TextsOfUnknownBytesReadAsContactFailures) {
  EXPECT_STREQ(en::team_enrollment_outcome_text(200), en::team_enrollment_outcome_text(9));
  EXPECT_STREQ(en::company_host_enrollment_outcome_text(18), en::company_host_enrollment_outcome_text(17));
  EXPECT_STREQ(en::team_enrollment_outcome_text(5),
               "This device already has company access. Reload company access to view your workspaces.");
}

}  // namespace
