// Registering this computer with a company as a managed host, the launcher's side: the state
// the company computer card draws, the worker that runs one of the three methods (signed-in
// registration, company ID and registration key, the administrator's device-code approval), and
// the support host hand-off it waits for. One attempt runs at a time; results of any other
// generation are dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "launcher/enrollment/outcome.hpp"
#include "launcher/shell/results.hpp"
#include "stream/enrollment/driver.hpp"

namespace qz_launcher::enrollment {

struct CompanyHostInstructions {
  std::string code;
  std::string verification_url;
  std::string host_fingerprint;
  std::int64_t expires_at = 0;  // Unix milliseconds
};

enum class AttemptPhase : std::uint8_t { Idle, Starting, AwaitingApproval, Cancelling, Finishing };

// The phase of one attempt and its generation (raised by begin and every invalidation).
struct EnrollmentAttempt {
  AttemptPhase phase = AttemptPhase::Idle;
  std::optional<CompanyHostInstructions> instructions;  // only while AwaitingApproval
  std::uint64_t generation = 0;
  void invalidate();
};

// The method pairs: (workspace id, workspace name) and (company id, registration key).
using SignedInRegistration = std::pair<std::string, std::string>;
using KeyRegistration = std::pair<std::string, std::string>;

// An accepted start that waits for the support host hand-off.
struct PreparedCompanyHostEnrollment {
  std::string authority;
  std::string computer_name;
  std::optional<SignedInRegistration> signed_in;
  std::optional<KeyRegistration> key;  // the key is a secret
  PreparedCompanyHostEnrollment() = default;
  PreparedCompanyHostEnrollment(const PreparedCompanyHostEnrollment&) = default;
  PreparedCompanyHostEnrollment(PreparedCompanyHostEnrollment&&) = default;
  PreparedCompanyHostEnrollment& operator=(const PreparedCompanyHostEnrollment&) = default;
  PreparedCompanyHostEnrollment& operator=(PreparedCompanyHostEnrollment&&) = default;
  ~PreparedCompanyHostEnrollment();
};

struct CompanyHostEnrollmentState {
  std::string default_computer_name;
  std::string registering_name;
  std::string company_id_input;
  std::string registration_key_input;  // a secret: emptied whenever an attempt starts or ends
  std::optional<PreparedCompanyHostEnrollment> prepared;
  std::optional<std::string> selected_workspace;
  std::optional<std::string> message;
  EnrollmentAttempt attempt;

  ~CompanyHostEnrollmentState();
  // The new generation, or none while an attempt is under way.
  std::optional<std::uint64_t> begin();
  AttemptPhase phase() const { return attempt.phase; }
  // Shows the code of the current generation while Starting; false (discarded) otherwise.
  bool show_instructions(std::uint64_t generation, CompanyHostInstructions instructions);
  // Starting or AwaitingApproval become Cancelling (took effect) or Finishing; false otherwise.
  bool mark_cancel_requested(bool took_effect);
  // The outcome, or kCompanyHostEnrollmentStale when the generation is old or nothing runs.
  CompanyHostEnrollmentOutcome finish(std::uint64_t generation, CompanyHostEnrollmentOutcome outcome);
  void invalidate();
  void clear_key();
};

// What the worker gets.
struct CompanyHostStart {
  std::string authority;
  std::string computer_name;
  std::filesystem::path config_dir;
  std::filesystem::path session_dir;  // where "host-identity.pem" is
  std::optional<SignedInRegistration> signed_in;
  std::optional<KeyRegistration> key;
  CompanyHostStart() = default;
  CompanyHostStart(const CompanyHostStart&) = default;
  CompanyHostStart(CompanyHostStart&&) = default;
  CompanyHostStart& operator=(const CompanyHostStart&) = default;
  CompanyHostStart& operator=(CompanyHostStart&&) = default;
  ~CompanyHostStart();
};

// One attempt on the calling thread with a runtime of its own; sends Instructions (device code
// only) and then Finished with the outcome.
void run_company_host_enrollment(CompanyHostStart start, qz_stream::team_enrollment::EnrollmentCancellation cancellation,
                                 std::uint64_t generation, qz_base::UnboundedSender<CompanyHostEnrollmentUpdate> tx,
                                 qz_stream::team_enrollment::EnrollmentEnvironment env = {});

// The launcher's own support host, as a company host enrollment needs it to let go of the
// screen capture first. The support page's state provides these (support_view::enrollment_handoff).
class SupportHandoff {
 public:
  virtual ~SupportHandoff() = default;
  // 0 still waiting for the idle support host to exit, 1 released, 2 refused or failed.
  virtual std::uint8_t prepare_enrollment() = 0;
  // A hand-off under way: none while it waits, else its result (1 released, 2 failed).
  virtual std::optional<std::uint8_t> handoff_result() const = 0;
  virtual bool handoff_waiting() const = 0;
  // Winds the hand-off down (clears the flag, asks a waiting one to stop, polls once).
  virtual void end_handoff() = 0;
};

// Whether a registration from the launcher's own host may go on: only while the system session
// service is not configured ("/etc/quenzel/session-host.json" absent); throws when that cannot
// be told.
bool standalone_enrollment_allowed();

}  // namespace qz_launcher::enrollment
