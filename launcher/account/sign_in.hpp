// The sign-in worker: a device code from the hosted directory, the e-mail code flow driven by
// the sign-in page's commands (or, for a company address, the company e-mail login), then the
// wait for the issued viewer credential. It runs on a thread of its own and answers once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/secret.hpp"
#include "launcher/account/email_login.hpp"
#include "signal/login.hpp"
#include "signal/native_signin.hpp"
#include "stream/enrollment/team_login.hpp"

namespace qz_launcher::account_effects {

inline constexpr const char* kEmailExpired = "Email sign-in expired. Start again.";
inline constexpr const char* kEmailCancelled = "Email sign-in cancelled";

// The one answer of a sign-in worker. A personal credential or a company credential arrived, or
// the chain of why not. Secrets are wiped when this goes.
struct SignInUpdate {
  std::uint64_t generation = 0;
  bool failed = false;
  std::string text;  // the viewer credential, or the failure's chain
  std::optional<qz_stream::account_team_login::TeamEmailCredential> company;
  // Google: the launch page to open in the browser (it carries a ticket); not the answer yet.
  std::optional<std::string> page;
  SignInUpdate() = default;
  SignInUpdate(SignInUpdate&&) = default;
  SignInUpdate& operator=(SignInUpdate&&) = default;
  ~SignInUpdate() {
    qz_base::wipe(text);
    if (company) qz_base::wipe(company->viewer_token);
    qz_base::wipe(page);
  }
};

// The e-mail flow's state between commands (worker side).
struct EmailFlow {
  std::string directory;
  std::string device_code;
  bool guest = false;
  EmailStep step{EmailStep::Address{}};
  qz_base::Instant deadline{};
  std::optional<qz_signal::login::NativeEmailChallenge> challenge;
  std::optional<qz_signal::login::NativeEmailVerified> verified;
};

// How one command ended: the flow goes on (the step is in the flow), or it finished with a
// personal account verified (none) or a company credential.
struct EmailFinished {
  std::optional<qz_stream::account_team_login::TeamEmailCredential> company;
};
using EmailOutcome = std::variant<std::monostate, EmailFinished>;

// One command against the flow; throws the command's failure.
boost::asio::awaitable<EmailOutcome> run_email_login(EmailFlow& flow, EmailCommand command, qz_base::Clock& clock);

// The whole sign-in body: device code, the Google launch page (reported on `reports`) or the
// e-mail flow (commands from `commands`, steps to `steps`), credential wait. Returns the answer.
boost::asio::awaitable<SignInUpdate> sign_in_body(std::string directory, std::string device_name, bool google, bool guest,
                                                  qz_base::UnboundedSender<SignInUpdate> reports,
                                                  qz_base::Receiver<EmailCommand> commands,
                                                  qz_base::UnboundedSender<EmailStepMessage> steps,
                                                  std::uint64_t generation, qz_base::Clock& clock);

// What a personal result does: none when stale (another generation, or no sign-in runs), else
// the message to show ("" when the credential was saved).
std::optional<std::string> persist_login_result(std::uint64_t current, std::uint64_t generation, bool running,
                                                const SignInUpdate& result);

}  // namespace qz_launcher::account_effects
