// The results that effect threads send back to the window thread, one channel each. The work
// that produces them (sign-in, directory, Team, enrollment and host control) is not built into
// this launcher yet: the channels exist so that the background pass drains them in their order,
// and nothing sends on them.
#pragma once

#include <cstdint>

namespace qz_launcher {

namespace viewer_launch {
struct Update {};  // qz_stream::launcher::Update: probes and list refreshes
}  // namespace viewer_launch
namespace account_effects {
struct SessionCleanup {};
struct ProfileUpdate {};
struct TeamUpdate {};
struct BrowserOpenUpdate {};
}  // namespace account_effects
namespace enrollment {
struct TeamEnrollmentUpdate {};
struct CompanyHostRegistrationUpdate {};
struct CompanyHostEnrollmentUpdate {};
}  // namespace enrollment
namespace host_effects {
struct ManagedHostUpdate {};
struct PersonalHostUpdate {};
}  // namespace host_effects

}  // namespace qz_launcher
