/*
 * Keeps the state of one company registration attempt and runs the worker that carries it out.
 * begin moves an Idle attempt to Starting and hands out a generation number, which the worker
 * stamps on each update it sends. show_instructions and finish compare that number with the
 * current one, so updates from an abandoned attempt change nothing. The worker shares no state
 * with the card: it gets its own start data and answers only through the channel. The registration
 * key is wiped wherever its holder is emptied or destroyed.
 */
#include "launcher/enrollment/company_host.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/thread.hpp"

namespace qz_launcher::enrollment {

namespace te = qz_stream::team_enrollment;

void EnrollmentAttempt::invalidate() {
  // Raising the number here cuts off a worker that is still running: if it was started as 4, the
  // attempt is now 5 and its finish(4) comes back stale.
  ++generation;
  instructions.reset();
  phase = AttemptPhase::Idle;
}

PreparedCompanyHostEnrollment::~PreparedCompanyHostEnrollment() {
  if (key) qz_base::wipe(key->second);
}

CompanyHostStart::~CompanyHostStart() {
  if (key) qz_base::wipe(key->second);
}

CompanyHostEnrollmentState::~CompanyHostEnrollmentState() { qz_base::wipe(registration_key_input); }

void CompanyHostEnrollmentState::clear_key() {
  // The wipe has to come first, because clear() only sets the length to zero and need not
  // overwrite the characters.
  qz_base::wipe(registration_key_input);
  registration_key_input.clear();
}

std::optional<std::uint64_t> CompanyHostEnrollmentState::begin() {
  if (attempt.phase != AttemptPhase::Idle) return std::nullopt;
  ++attempt.generation;
  attempt.phase = AttemptPhase::Starting;
  message.reset();
  return attempt.generation;
}

bool CompanyHostEnrollmentState::show_instructions(std::uint64_t generation, CompanyHostInstructions instructions) {
  // The phase is checked as well as the generation, so a code that arrives after a cancel request
  // does not bring the approval page back.
  if (generation != attempt.generation || attempt.phase != AttemptPhase::Starting) return false;
  attempt.instructions = std::move(instructions);
  attempt.phase = AttemptPhase::AwaitingApproval;
  return true;
}

bool CompanyHostEnrollmentState::mark_cancel_requested(bool took_effect) {
  if (attempt.phase != AttemptPhase::Starting && attempt.phase != AttemptPhase::AwaitingApproval) return false;
  attempt.instructions.reset();
  // Neither phase is Idle, so begin keeps refusing until the worker's outcome reaches finish or
  // the attempt is invalidated.
  attempt.phase = took_effect ? AttemptPhase::Cancelling : AttemptPhase::Finishing;
  return true;
}

CompanyHostEnrollmentOutcome CompanyHostEnrollmentState::finish(std::uint64_t generation,
                                                                CompanyHostEnrollmentOutcome outcome) {
  // Any phase but Idle is accepted, Cancelling included. A second outcome of the same generation
  // finds Idle and is stale.
  if (generation != attempt.generation || attempt.phase == AttemptPhase::Idle) return kCompanyHostEnrollmentStale;
  attempt.instructions.reset();
  attempt.phase = AttemptPhase::Idle;
  return outcome;
}

void CompanyHostEnrollmentState::invalidate() {
  prepared.reset();
  attempt.invalidate();
  clear_key();
  message.reset();
}

void run_company_host_enrollment(CompanyHostStart start, te::EnrollmentCancellation cancellation,
                                 std::uint64_t generation, qz_base::UnboundedSender<CompanyHostEnrollmentUpdate> tx,
                                 te::EnrollmentEnvironment env) {
  te::EnrollmentOptions options;
  options.authority = start.authority;
  options.kind = te::EnrollmentKind::Host;
  options.name = start.computer_name;
  options.config_dir = start.config_dir;
  options.identity_path = start.session_dir / te::kIdentityFileName;
  const auto report = [tx, generation](const te::EnrollmentInstructions& i) mutable {
    CompanyHostEnrollmentUpdate u;
    u.kind = CompanyHostEnrollmentUpdate::Kind::Instructions;
    u.code = i.user_code;
    u.verification_url = i.verification_url;
    u.host_fingerprint = i.host_fingerprint.value_or("");
    u.expires_at = std::int64_t(i.expires_at);
    u.generation = generation;
    (void)tx.send(std::move(u));
  };
  // The window hears the outcome at once; a request an abandon left running still ends on this
  // thread, within its own limit, so that nothing of it outlives the thread.
  OwnRuntimeEnd end;
  // Capturing by reference is sound because on_own_runtime calls this before it returns, while tx
  // and generation are still alive.
  end.told = [&](std::uint8_t outcome) {
    CompanyHostEnrollmentUpdate done;
    done.outcome = outcome;
    done.generation = generation;
    (void)tx.send(std::move(done));
  };
  // The extra second lets a request reach its own timeout before the shutdown stops waiting: a
  // limit of 30 s gives a drain of 31 s.
  end.drain = env.request_timeout + std::chrono::seconds(1);
  (void)on_own_runtime(
      "qz-host-enroll", kCompanyHostEnrollmentSucceeded, classify_company_host_enrollment_error, [&](auto& runtime) {
        // A signed-in registration wins if both pairs are set, and with neither the device-code
        // method runs. The key method gets no report callback, so it sends only the outcome.
        if (start.signed_in) {
          runtime.block_on(
              te::request_host_enrollment(std::move(options), start.signed_in->first, cancellation, report, env));
        } else if (start.key) {
          runtime.block_on(te::enroll_host_with_registration_key(std::move(options), start.key->first,
                                                                 start.key->second, cancellation, env));
        } else {
          runtime.block_on(te::enroll_cancellable(std::move(options), cancellation, report, env));
        }
      },
      end);
}

bool standalone_enrollment_allowed() {
  struct stat st {};
  // lstat does not follow a link, so even a dangling symbolic link at this path counts as
  // configured.
  if (::lstat("/etc/quenzel/session-host.json", &st) == 0) return false;
  // Only ENOENT proves absence. Another error, such as EACCES, is thrown, so that "cannot tell" is
  // not taken for "not configured".
  if (errno == ENOENT) return true;
  throw qz_base::IoError::last();
}

}  // namespace qz_launcher::enrollment
