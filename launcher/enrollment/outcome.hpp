// What the launcher shows of a failed enrollment: never the raw error, only one of a fixed set of
// sentences. The worker reduces the error to an outcome byte; the window thread turns the byte
// into its sentence.
//
// The phrase rows look only at texts this system wrote itself: an operating-system reason
// ("Permission denied") or a TLS or transfer library's reason ("certificate has expired") says
// nothing about what the company decided and is left out of the text the rows search. An
// approved device that could not be saved is known by its error type alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "base/runtime.hpp"

namespace qz_launcher::enrollment {

// 0 to 9 the classes of a failed Team viewer enrollment, 10 success.
using TeamEnrollmentOutcome = std::uint8_t;
inline constexpr TeamEnrollmentOutcome kTeamEnrollmentSucceeded = 10;

// 0 to 17 the classes of a failed company host enrollment, 18 success; 19 is never an outcome
// (a finish that was stale and ignored).
using CompanyHostEnrollmentOutcome = std::uint8_t;
inline constexpr CompanyHostEnrollmentOutcome kCompanyHostEnrollmentSucceeded = 18;
inline constexpr CompanyHostEnrollmentOutcome kCompanyHostEnrollmentStale = 19;

TeamEnrollmentOutcome classify_team_enrollment_error(const std::exception& error);
CompanyHostEnrollmentOutcome classify_company_host_enrollment_error(const std::exception& error);

// What happens once the body has ended: `told` hears the outcome at once, and the runtime's
// shutdown then waits up to `drain` for the requests still running on it.
struct OwnRuntimeEnd {
  std::function<void(std::uint8_t)> told;
  std::chrono::milliseconds drain{100};
};

// Runs `body` on a multi-threaded runtime of its own named `name`, shut down before this
// returns: `success`, or `classify` of the failure (a runtime that cannot be built included).
std::uint8_t on_own_runtime(const char* name, std::uint8_t success, std::uint8_t (*classify)(const std::exception&),
                            const std::function<void(qz_base::Runtime&)>& body, const OwnRuntimeEnd& end = {});

// The whole chain, outermost first, joined by ": " and lower-cased, with the system's and the
// libraries' own reasons left out (what the phrase rows search).
std::string own_error_text(const std::exception& error);

// The sentence of a failed Team enrollment (0 to 9); any other byte reads as 9, the contact
// failure it most likely is.
const char* team_enrollment_outcome_text(TeamEnrollmentOutcome outcome);
// The sentence of a failed company host enrollment (0 to 17); any other byte reads as 17.
const char* company_host_enrollment_outcome_text(CompanyHostEnrollmentOutcome outcome);

}  // namespace qz_launcher::enrollment
