/*
 * Takes one sign-in from the device code to an issued credential. sign_in_body either reports the
 * Google page or runs email_flow, which hands commands one at a time to run_email_login; the
 * shared EmailFlow holds the step, the deadline and the tokens between them. An error inside an
 * e-mail command goes to the page as a message and the loop continues, while expiry, cancellation
 * and errors elsewhere end the sign-in as a failed update. persist_login_result then decides
 * whether a personal answer still counts and stores it.
 */
#include "launcher/account/sign_in.hpp"

#include <algorithm>
#include <utility>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "signal/native_signin.hpp"
#include "stream/account_store.hpp"

namespace qz_launcher::account_effects {

namespace login = qz_signal::login;
namespace atl = qz_stream::account_team_login;

namespace {

[[noreturn]] void refuse(const char* text) { throw qz_base::Error(text); }

// The company e-mail login after the service named the address a company's.
boost::asio::awaitable<EmailOutcome> company_login(EmailFlow& flow, std::string verified_token) {
  login::validate_native_google_directory(flow.directory);
  auto work = [&flow, token = std::move(verified_token)]() mutable {
    return atl::complete_email_code(flow.directory, std::move(token), flow.guest);
  };
  // The company login is a plain blocking call; run directly on the runtime's single worker it
  // would hold up the deadline timer and the cancel wait.
  atl::TeamEmailCredential credential = co_await qz_base::spawn_blocking(std::move(work));
  co_return EmailFinished{std::move(credential)};
}

// Needs `flow.verified` to be set. The empty EmailFinished stands for a personal account, whose
// credential sign_in_body still has to wait for.
boost::asio::awaitable<EmailOutcome> complete(EmailFlow& flow, bool accepted) {
  if (flow.verified->signup_required && !accepted) refuse("Accept the terms and privacy policy to create an account.");
  co_await login::complete_native_email_code(flow.directory, flow.verified->verified_token, accepted);
  co_return EmailFinished{};
}

}  // namespace

boost::asio::awaitable<EmailOutcome> run_email_login(EmailFlow& flow, EmailCommand command, qz_base::Clock& clock) {
  using Kind = EmailCommand::Kind;
  const bool at_address = std::holds_alternative<EmailStep::Address>(flow.step.value);
  const bool at_code = std::holds_alternative<EmailStep::Code>(flow.step.value);
  // Proceed depends on the verified token and not on a step, so it serves both Consent and a retry
  // while Completing. A refusal here leaves the flow unchanged.
  if ((command.kind == Kind::SubmitAddress && !at_address) || (command.kind == Kind::SubmitCode && !at_code) ||
      (command.kind == Kind::Proceed && !flow.verified)) {
    refuse("Please try again.");
  }
  if (command.kind == Kind::SubmitAddress) {
    login::validate_native_google_directory(flow.directory);
    auto challenge = co_await login::send_native_email_code(flow.directory, flow.device_code, command.text);
    if (challenge.challenge_token.empty() || challenge.expires_in == 0) {
      refuse("This sign-in expired. Cancel and start again.");
    }
    // The deadline never grows: a code's lifetime may only shorten it.
    flow.deadline = std::min(flow.deadline, clock.now() + std::chrono::seconds(challenge.expires_in));
    // Stored before the step moves on: being at Code implies a challenge, which SubmitCode
    // dereferences without a check.
    flow.challenge = std::move(challenge);
    flow.step.value = EmailStep::Code{};
    co_return std::monostate{};
  }
  if (command.kind == Kind::SubmitCode) {
    if (!login::native_email_code_valid(command.text)) refuse("Enter the six-digit code from your email.");
    login::validate_native_google_directory(flow.directory);
    // Carries the token out of the handler, because co_await is not allowed inside a catch block.
    std::optional<std::string> company_token;
    login::NativeEmailVerified verified;
    try {
      verified = co_await login::verify_native_email_code(flow.directory, flow.challenge->challenge_token,
                                                          command.text, flow.guest);
    } catch (const login::TeamEmailRequired& team) {
      company_token = team.verified_token();
    }
    if (company_token) {
      // Set before the login runs, so that a failure makes email_flow start over at Address
      // instead of taking another code for the same challenge.
      flow.step.value = EmailStep::Completing{};
      co_return co_await company_login(flow, std::move(*company_token));
    }
    if (verified.verified_token.empty()) refuse("Invalid sign-in response. Cancel and try again.");
    // Guest access exists only on the company path above; a guest whose address verifies as
    // personal is refused before `flow.verified` is set, and the step stays Code.
    if (flow.guest) {
      refuse("Guest access is unavailable. Accept the original invitation in your browser, then try again.");
    }
    flow.verified = std::move(verified);
    // A new account pauses here until the page sends Proceed; an existing one completes at once,
    // with no consent needed.
    if (flow.verified->signup_required) {
      flow.step.value = EmailStep::Consent{flow.verified->terms_version, flow.verified->privacy_version};
      co_return std::monostate{};
    }
    flow.step.value = EmailStep::Completing{};
    co_return co_await complete(flow, false);
  }
  co_return co_await complete(flow, command.accepted);
}

namespace {

// The e-mail flow until a personal account is verified (none) or a company credential came;
// throws the flow's end (expiry, cancellation).
boost::asio::awaitable<EmailFinished> email_flow(EmailFlow& flow, const qz_base::Receiver<EmailCommand>& commands,
                                                 const qz_base::UnboundedSender<EmailStepMessage>& steps,
                                                 std::uint64_t generation, qz_base::Clock& clock,
                                                 std::optional<EmailCommand> first) {
  for (;;) {
    if (clock.now() >= flow.deadline) refuse(kEmailExpired);
    // The queued command is used in the first round only; later rounds find none and wait on the
    // channel.
    std::optional<EmailCommand> command = std::exchange(first, std::nullopt);
    if (!command) {
      try {
        command = co_await qz_base::timeout_at(clock, flow.deadline, commands.recv());
      } catch (const qz_base::TimedOut&) {
        refuse(kEmailExpired);
      }
    }
    // The channel yields nothing once the page's sender is gone, as after cancel_login replaces
    // its EmailLogin.
    if (!command) refuse(kEmailCancelled);
    // Checked again because the wait may have used up the time, and a command must not start after
    // the deadline.
    if (clock.now() >= flow.deadline) refuse(kEmailExpired);
    EmailOutcome outcome;
    std::optional<std::string> failure;
    try {
      outcome = co_await qz_base::timeout_at(clock, flow.deadline, run_email_login(flow, std::move(*command), clock));
    } catch (const qz_base::TimedOut&) {
      // Thrown from inside a handler, this is not caught by the handler below, so expiry leaves
      // the loop instead of becoming a step failure.
      refuse(kEmailExpired);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      // After a consent or a completion that failed, a new code has to be asked for.
      if (std::holds_alternative<EmailStep::Consent>(flow.step.value) ||
          std::holds_alternative<EmailStep::Completing>(flow.step.value)) {
        // The old challenge and verified token go together with the step. Failures at Address or
        // Code skip this, so a mistyped code can simply be entered again.
        flow.step.value = EmailStep::Address{};
        flow.challenge.reset();
        flow.verified.reset();
      }
      (void)steps.send(EmailStepMessage{generation, flow.step, std::move(failure)});
      continue;
    }
    if (std::holds_alternative<std::monostate>(outcome)) {
      (void)steps.send(EmailStepMessage{generation, flow.step, std::nullopt});
      continue;
    }
    // A result that arrives at or after the deadline still counts as expired. Otherwise the page
    // is moved to Completing, which it shows during the credential wait.
    if (clock.now() >= flow.deadline) refuse(kEmailExpired);
    (void)steps.send(EmailStepMessage{generation, EmailStep{EmailStep::Completing{}}, std::nullopt});
    co_return std::move(std::get<EmailFinished>(outcome));
  }
}

}  // namespace

boost::asio::awaitable<SignInUpdate> sign_in_body(std::string directory, std::string device_name, bool google, bool guest,
                                                  qz_base::UnboundedSender<SignInUpdate> reports,
                                                  qz_base::Receiver<EmailCommand> commands,
                                                  qz_base::UnboundedSender<EmailStepMessage> steps,
                                                  std::uint64_t generation, qz_base::Clock& clock) {
  SignInUpdate update;
  // Set before anything can throw, so that a failed answer also carries the generation the
  // application compares.
  update.generation = generation;
  try {
    login::validate_native_google_directory(directory);
    login::DeviceCode code = co_await login::request_code(directory, device_name, login::CredentialKind::Viewer);
    if (google) {
      login::NativeGoogleStart start = co_await login::start_native_google(directory, code.device_code);
      // The wait lasts no longer than the shorter lifetime: 900 seconds for the device code and
      // 600 for the Google start give 600.
      code.expires_in = std::min(code.expires_in, start.expires_in);
      // A separate update, since `update` is still needed for the answer. It goes out before the
      // wait, which needs the page to be opened first.
      SignInUpdate page;
      page.generation = generation;
      page.page = std::move(start.authorization_url);
      (void)reports.send(std::move(page));
      login::IssuedDevice issued = co_await login::wait_for_token(directory, code, clock);
      login::validate_issued_kind(issued, login::CredentialKind::Viewer);
      update.text = std::move(issued.token);
      co_return update;
    }
    EmailFlow flow;
    flow.directory = directory;
    flow.device_code = code.device_code;
    flow.guest = guest;
    flow.deadline = clock.now() + std::chrono::seconds(code.expires_in);
    // The page stays Preparing until the first step: an address it sent with the start is
    // handled first, and only without one is the page asked for it.
    std::optional<EmailCommand> first;
    if (auto waiting = commands.try_recv(); waiting.status == qz_base::RecvStatus::Value) first = std::move(*waiting.value);
    if (!first) (void)steps.send(EmailStepMessage{generation, flow.step, std::nullopt});
    EmailFinished finished = co_await email_flow(flow, commands, steps, generation, clock, std::move(first));
    if (finished.company) {
      // `text` stays empty here; the application handles `company` before it would look at the
      // text.
      update.company = std::move(finished.company);
      co_return update;
    }
    // The credential wait gets only what is left of the flow's time.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(flow.deadline - clock.now());
    if (left.count() <= 0) refuse(kEmailExpired);
    code.expires_in = std::uint64_t(left.count());
    login::IssuedDevice issued = co_await login::wait_for_token(directory, code, clock);
    login::validate_issued_kind(issued, login::CredentialKind::Viewer);
    update.text = std::move(issued.token);
  } catch (const std::exception&) {
    const auto error = qz_base::to_error(std::current_exception());
    update.failed = true;
    // The text field now holds the error chain instead of a credential; `failed` is what tells the
    // two apart.
    update.text = error ? error->chain() : std::string("unknown error");
  }
  co_return update;
}

std::optional<std::string> persist_login_result(std::uint64_t current, std::uint64_t generation, bool running,
                                                const SignInUpdate& result) {
  // Tested first, so that a late answer neither shows its failure nor stores a credential for a
  // sign-in that was cancelled or replaced.
  if (current != generation || !running) return std::nullopt;
  if (result.failed) return result.text;
  // A credential of blanks or line ends alone is refused before it could overwrite the stored one.
  if (result.text.find_first_not_of(" \t\r\n") == std::string::npos) return "The server returned an empty credential";
  try {
    qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, result.text);
  } catch (const std::exception&) {
    const auto error = qz_base::to_error(std::current_exception());
    return "Could not save sign in: " + (error ? error->chain() : std::string("unknown error"));
  }
  // Empty but present: the caller ends the sign-in on this, whereas none makes it ignore the
  // answer.
  return std::string();
}

}  // namespace qz_launcher::account_effects
