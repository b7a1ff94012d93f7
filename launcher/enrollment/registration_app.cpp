// The application's answer about the saved company host registration: a refresh asks the
// directory again and a reset removes a rejected registration, each on a worker thread that
// answers with the generation it was handed; only the newest generation's answer is applied
// (App::apply_registration_check).
#include "base/thread.hpp"
#include "launcher/shell/app.hpp"

namespace qz_launcher {

namespace {

using enrollment::CompanyHostRegistration;
using enrollment::CompanyHostRegistrationUpdate;
using qz_stream::team_host::CheckedRegistration;
using qz_stream::team_host::RegistrationVerdict;

CompanyHostRegistrationUpdate checked_update(const std::optional<CheckedRegistration>& found, std::uint64_t generation) {
  if (!found) return {CompanyHostRegistration::NotRegistered, generation, std::nullopt};
  const auto state =
      found->verdict == RegistrationVerdict::Active ? CompanyHostRegistration::Accepted : CompanyHostRegistration::Rejected;
  return {state, generation, found};
}

}  // namespace

void App::refresh_company_host_registration() {
  if (company_host_enrollment_pending) return;
  const std::uint64_t generation = ++registration_generation;
  company_host_registration = CompanyHostRegistration::Checking;
  qz_base::Thread("qz-reg-check", [check = effects.check_registration, tx = company_host_registration_updates.tx,
                                   generation]() mutable {
    CompanyHostRegistrationUpdate update;
    try {
      update = checked_update(check(), generation);
    } catch (const std::exception& e) {
      // The reason is never shown: the state becomes unverified.
      update = {std::string(e.what()), generation, std::nullopt};
    }
    (void)tx.send(std::move(update));
  }).detach();
}

void App::reset_company_host_registration() {
  if (company_host_registration != CompanyHostRegistration::Rejected || !checked_registration ||
      company_host_enrollment_pending || managed_host_state.phase != host_effects::ManagedHostState::Idle ||
      managed_host_child) {
    return;
  }
  const CheckedRegistration rejected = *checked_registration;
  auto_host.reset();
  const std::uint64_t generation = ++registration_generation;
  company_host_registration = CompanyHostRegistration::Checking;
  qz_base::Thread("qz-reg-reset", [reset = effects.reset_registration, tx = company_host_registration_updates.tx,
                                   rejected, generation]() mutable {
    CompanyHostRegistrationUpdate update{CompanyHostRegistration::NotRegistered, generation, std::nullopt};
    try {
      reset(rejected);
    } catch (const std::exception& e) {
      update.outcome = std::string(e.what());
    }
    (void)tx.send(std::move(update));
  }).detach();
}

}  // namespace qz_launcher
