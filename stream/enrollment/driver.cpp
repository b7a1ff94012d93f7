/*
 * Carries one Team enrollment from its options to a written configuration file. The public
 * functions each choose a request form and end in enroll_cancellable_with_request, which keeps all
 * state in one Run and hands it to drive. From there it passes through prepare, request_code, a
 * direct registration or the polling in wait_for_approval, and finally check_and_save. The order
 * is fixed, because later steps dereference optionals that earlier ones fill. Network calls go
 * through Run::post, which lets a cancel interrupt the wait for an answer.
 */
#include "stream/enrollment/driver.hpp"

#include "stream/managed/viewer.hpp"

#include <exception>
#include <utility>

#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "net/identity.hpp"
#include "signal/login.hpp"
#include "stream/account.hpp"
#include "stream/enrollment/files.hpp"
#include "stream/enrollment/identity.hpp"
#include "stream/enrollment/messages.hpp"
#include "stream/managed/run_guard.hpp"

namespace qz_stream::team_enrollment {

namespace {

namespace asio = boost::asio;
using qz_base::Error;

// What one request's own task hands back: the answer, or why there was none.
struct Outcome {
  // One of the two is set when the task returns: the answer if post_bounded returned, the failure
  // if it threw. send tests failure first and only then dereferences answer.
  std::optional<Answer> answer;
  std::exception_ptr failure;
};

// One POST on a task of its own that owns copies of its inputs (the body and the bearer are
// wiped when it ends). Awaiting it can be abandoned at any moment: the task then finishes within
// its time limit and its result is dropped, so a cancel never waits for the server.
asio::awaitable<Answer> send(std::string url, std::string body, std::optional<std::string> bearer,
                             std::chrono::milliseconds limit) {
  // Takes its inputs as parameters and captures nothing: parameters are stored in the coroutine
  // frame, while captures would stay in this local lambda, which is gone if send is abandoned
  // while the task runs on.
  auto exchange = [](std::string u, std::string b, std::optional<std::string> auth,
                     std::chrono::milliseconds l) -> asio::awaitable<Outcome> {
    auto work = [u = std::move(u), b = std::move(b), auth = std::move(auth), l]() mutable {
      const qz_base::WipeOnExit wipe_body(b);
      const qz_base::WipeOnExit wipe_bearer(auth);
      Outcome out;
      try {
        // A view into auth, which the closure owns for the whole call.
        std::optional<std::string_view> bearer_view;
        if (auth) bearer_view = *auth;
        out.answer = post_bounded(u, b, bearer_view, l, true);
      } catch (...) {
        out.failure = std::current_exception();
      }
      return out;
    };
    // post_bounded blocks its thread until the exchange is over, so it runs off the executor,
    // which stays free to notice a cancel.
    co_return co_await qz_base::spawn_blocking(std::move(work));
  };
  auto rt = co_await qz_base::current_runtime();
  auto handle = rt.spawn("qz-team-request", exchange(std::move(url), std::move(body), std::move(bearer), limit));
  auto join = handle.join();
  Outcome outcome = co_await std::move(join);
  // Rethrown in the awaiting coroutine with its original type, so the steps can add their own
  // context to it.
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  co_return std::move(*outcome.answer);
}

// The authority with `path` in place of its "/".
std::string at_path(const ValidatedOptions& o, std::string_view path) { return o.authority.origin() + std::string(path); }

// The authority with the segments appended, each percent-encoded as one segment.
std::string with_segments(const ValidatedOptions& o, std::initializer_list<std::string_view> segments) {
  // Segments "v2", "workspaces", "w1", "host-enrollments" extend the authority by
  // /v2/workspaces/w1/host-enrollments. A slash inside a segment would become %2F, so a value
  // cannot add a path level.
  try {
    boost::urls::url u(o.authority_text());
    auto segs = u.segments();
    for (auto s : segments) segs.push_back(s);
    return std::string(u.buffer());
  } catch (const std::exception&) {
    qz_base::fail("invalid Team enrollment authority");
  }
}

// Everything one enrollment holds. It lives in the frame of enroll_cancellable_with_request, and
// the steps and the wipers there refer to it, so it must stay in place until they are done.
// Members go in reverse order: the run guard is released before the enrollment lock.
struct Run {
  ValidatedOptions options;
  EnrollmentRequest request;
  EnrollmentCancellation cancel;
  EnrollmentEnvironment env;
  std::optional<EnrollmentLock> lock;
  std::filesystem::path destination;
  std::optional<team_host::ManagedHostRunGuard> run_guard;
  // For a Host, the fingerprint of its own identity; for a viewer with a target, that of the
  // target; otherwise empty.
  std::optional<std::string> fingerprint;
  // The clear text stays on this machine until it is written to the configuration file; the code
  // request carries only credential_hash.
  std::string credential;
  std::string credential_hash;
  std::optional<CodeResponse> code;
  std::optional<EnrollmentDeadline> deadline;
  // Set by a direct registration or by polling. When it is already there after the registration
  // steps, drive skips the instructions and the wait.
  std::optional<ApprovalResponse> approval;

  // For the gaps between synchronous steps such as file work, which EnrollmentCancellation::run
  // cannot interrupt.
  void check() const {
    if (cancel.check()) throw EnrollmentCancelled();
  }
  asio::awaitable<Answer> post(std::string url, std::string body, std::optional<std::string> bearer = std::nullopt) {
    co_return co_await cancel.run(send(std::move(url), std::move(body), std::move(bearer), env.request_timeout));
  }
};

// Step 3 and 4: the direct host forms' own rules, before anything is touched.
void check_request_form(const ValidatedOptions& o, const EnrollmentRequest& request) {
  // Only the two Host forms are examined here; a plain code request and an email login pass
  // through, and request_code checks the latter.
  if (const auto* form = std::get_if<ComputerRegistration>(&request)) {
    if (o.kind == EnrollmentKind::Viewer) qz_base::fail("computer registration requests require Host enrollment");
    validate_id("workspace", form->workspace);
    // The viewer token is later sent as bearer to the authority of the options, so it must have
    // been issued for that same authority.
    if (form->sign_in.authority.text() != o.authority_text()) {
      qz_base::fail("Team employee sign-in belongs to a different directory");
    }
  } else if (const auto* key = std::get_if<KeyRegistration>(&request)) {
    if (o.kind == EnrollmentKind::Viewer) qz_base::fail("registration keys require Host enrollment");
    validate_id("workspace", key->workspace);
    validate_lower_hex("registration key", key->registration_key, 64);
  }
}

// Steps 5 to 13: directory, lock, destination, run lock, identity, credential.
void prepare(Run& run) {
  run.check();
  const ValidatedOptions& o = run.options;
  // The directory comes first because the lock file lives in it.
  prepare_private_directory(o.config_dir);
  run.lock.emplace(EnrollmentLock::acquire(o.config_dir));
  run.destination = o.config_dir / (o.kind == EnrollmentKind::Host ? kHostConfigFile : kViewerConfigFile);
  // Looked up under the lock and before any request, so that no device gets approved for a file
  // that already exists. The write itself also refuses to replace, which covers a file that
  // appears later.
  ensure_destination_absent(run.destination);
  run.check();
  if (o.kind == EnrollmentKind::Host) {
    const auto identity_dir = o.identity_path->parent_path();
    // Taken before the identity is loaded or created and held in the Run until the enrollment is
    // over.
    run.run_guard.emplace(team_host::ManagedHostRunGuard::acquire(identity_dir));
    run.check();
    prepare_private_directory(identity_dir);
    ensure_host_is_stopped(identity_dir);
    run.fingerprint = load_or_create_host_identity(*o.identity_path).fingerprint_hex();
  } else {
    run.check();
    // Without a target the fingerprint stays empty, and file_text later writes the ViewerConfigV2
    // record.
    if (o.target) run.fingerprint = o.target->fingerprint;
  }
  run.credential = generate_credential();
  run.credential_hash = account::credential_sha256(run.credential);
  qz_net::ensure_crypto_provider();
}

// Steps 14 to 16: the code request and its answer.
asio::awaitable<void> request_code(Run& run) {
  const ValidatedOptions& o = run.options;
  const auto* email = std::get_if<EmailLoginCode>(&run.request);
  if (email != nullptr && o.kind == EnrollmentKind::Host) qz_base::fail("email login is only valid for viewer enrollment");
  std::string url;
  std::string body;
  if (email != nullptr) {
    validate_email(email->email);
    url = at_path(o, "/v2/launcher/login/email");
    body = qz_base::json::encode(EmailLoginRequest{.email = email->email, .name = o.name, .credential_sha256 = run.credential_hash});
  } else {
    url = at_path(o, "/v2/enrollment/code");
    CodeRequest request{.kind = o.kind, .name = o.name, .credential_sha256 = run.credential_hash};
    // Only a Host reports a fingerprint. A viewer's belongs to its target and is kept back for
    // validate_approval.
    if (o.kind == EnrollmentKind::Host) request.host_fingerprint = run.fingerprint;
    body = qz_base::json::encode(request);
  }
  const char* context = email != nullptr ? "request Team email login" : "request Team enrollment code";
  Answer answer;
  try {
    answer = co_await run.post(std::move(url), std::move(body));
  } catch (const EnrollmentCancelled&) {
    // A cancel leaves as it is; the catch-all below would otherwise dress it up as a failed
    // request. The other request steps follow the same pattern.
    throw;
  } catch (...) {
    qz_base::rethrow_with_context(context);
  }
  // This step expects 201, while the registration and polling steps below expect 200.
  if (answer.status != 201) {
    throw email != nullptr ? email_login_status_error(answer.status) : code_request_status_error(answer.status);
  }
  // Stored before it is validated, so that the device code is wiped on exit even when validation
  // throws.
  run.code = read_bounded_json<CodeResponse>(answer);
  // The deadline starts here, on the clock of the environment, and bounds both the polling and the
  // final save.
  run.deadline = validate_code_response(*run.code, o.authority, *run.env.clock);
}

// Step 17: the signed-in computer registration, sent once more after a transport failure.
asio::awaitable<void> register_computer(Run& run, const ComputerRegistration& form) {
  const std::string url = with_segments(run.options, {"v2", "workspaces", form.workspace, "host-enrollments"});
  std::string body = qz_base::json::encode(ComputerRequest{run.code->device_code});
  const qz_base::WipeOnExit wipe(body);
  std::optional<Answer> answer;
  // A first transport failure leaves answer empty and the loop goes round again; a second one is
  // rethrown with context. An HTTP answer of any status ends the loop, so a refusal is not
  // repeated.
  for (int attempt = 1; !answer; ++attempt) {
    try {
      // The URL, body and token are passed as copies because a second attempt needs them again.
      answer = co_await run.post(url, body, form.sign_in.viewer_token);
    } catch (const EnrollmentCancelled&) {
      throw;
    } catch (...) {
      if (attempt == 2) qz_base::rethrow_with_context("request Team computer registration");
    }
  }
  if (answer->status != 200) computer_request_error(*answer);
  run.approval = read_bounded_json<ApprovalResponse>(*answer);
}

// Step 18: the key registration.
asio::awaitable<void> register_with_key(Run& run, const KeyRegistration& form) {
  const std::string url = with_segments(run.options, {"v2", "workspaces", form.workspace, "host-key-enrollments"});
  std::string body = qz_base::json::encode(RegistrationKeyRequest{run.code->device_code, form.registration_key});
  Answer answer;
  try {
    // Sent once: unlike register_computer, a transport failure here ends the enrollment at once.
    answer = co_await run.post(url, std::move(body));
  } catch (const EnrollmentCancelled&) {
    throw;
  } catch (...) {
    qz_base::rethrow_with_context("request Team key registration");
  }
  if (answer.status != 200) throw registration_key_status_error(answer.status);
  run.approval = read_bounded_json<ApprovalResponse>(answer);
}

// Steps 1 to 6 of the wait: polls until an approval, a refusal or the deadline.
asio::awaitable<void> wait_for_approval(Run& run, qz_base::Duration interval) {
  const std::string url = at_path(run.options, "/v2/enrollment/token");
  std::string body = qz_base::json::encode(TokenRequest{.device_code = run.code->device_code});
  const qz_base::WipeOnExit wipe(body);
  for (;;) {
    run.check();
    // Never sleeps past the deadline: with an interval of 5 s and 3 s left the pause is 3 s.
    // remaining throws when no time is left.
    const qz_base::Duration pause = std::min(interval, run.deadline->remaining());
    // Wrapped in run_void so that a cancel cuts the pause short.
    co_await run.cancel.run_void(qz_base::sleep_for(*run.env.clock, pause));
    // Asked again after the pause, which may have used up the last of the time or been stretched
    // by a suspend; no request is sent for an expired code.
    if (run.deadline->expired()) qz_base::fail("the Team enrollment code expired before approval");
    Answer answer;
    try {
      // The body is copied for each round and the original wiped when the loop is left.
      answer = co_await run.post(url, body);
    } catch (const EnrollmentCancelled&) {
      throw;
    } catch (...) {
      qz_base::rethrow_with_context("poll Team enrollment approval");
    }
    // 428 means the approval is still pending, so the next round begins. Any other status than 200
    // is final, as is a transport failure.
    if (answer.status == 428) continue;
    if (answer.status != 200) throw approval_status_error(answer.status);
    run.approval = read_bounded_json<ApprovalResponse>(answer);
    co_return;
  }
}

// The record of the file, from the table of the three enrollments.
std::string file_text(const Run& run) {
  const ValidatedOptions& o = run.options;
  // Dereferences the approval and, for a Host, its workspace and the fingerprint, so it may only
  // run once check_and_save has validated the approval.
  if (o.kind == EnrollmentKind::Host) {
    return serialise(HostConfig{.authority = o.saved_authority(),
                                .workspace_id = *run.approval->workspace_id,
                                .host_id = run.approval->device_id,
                                .host_token = run.credential,
                                .host_fingerprint = *run.fingerprint});
  }
  // A viewer with a target saves the workspace, host and fingerprint it was given in its options,
  // not values from the answer.
  if (o.target) {
    return serialise(ViewerConfig{.authority = o.saved_authority(),
                                  .workspace_id = o.target->workspace,
                                  .host_id = o.target->host,
                                  .host_fingerprint = o.target->fingerprint,
                                  .viewer_token = run.credential});
  }
  return serialise(ViewerConfigV2{.authority = o.saved_authority(), .viewer_token = run.credential});
}

// Steps 7 to 14 of the second half: the approval's checks, then the one point of no return.
EnrollmentReceipt check_and_save(Run& run) {
  // The last cheap look for a cancel; one that arrives later is still caught by publish, right up
  // to the write.
  run.check();
  const ApprovalResponse& a = *run.approval;
  validate_approval(a, run.options, run.fingerprint);
  // The key was issued for one workspace, so an approval that names another, or none, is refused.
  if (const auto* key = std::get_if<KeyRegistration>(&run.request)) {
    if (!a.workspace_id || *a.workspace_id != key->workspace) {
      qz_base::fail("Team key registration returned a different workspace");
    }
  }
  // Starts as true so that a clock that cannot be read counts as expired: the catch below leaves
  // the value alone, and nothing is saved without proof that time is left.
  bool expired = true;
  try {
    expired = run.deadline->expired();
  } catch (const std::exception&) {
  }
  if (expired) {
    // From here on the service already knows the device, so failures carry its id and a type of
    // their own that tells the caller to have it revoked.
    throw ApprovedNotSaved(
        fmt::format("approved device {} expired locally before it could be saved; revoke that device before retrying",
                    a.device_id),
        false);
  }
  if (run.options.kind == EnrollmentKind::Host) {
    try {
      // Asked a second time because the approval may have taken minutes since prepare; the Host
      // must not be running when its configuration appears.
      ensure_host_is_stopped(run.options.identity_path->parent_path());
    } catch (const std::exception&) {
      throw ApprovedNotSaved(fmt::format("approved device {} could not be saved because the Host is running; revoke "
                                         "that device before retrying",
                                         a.device_id),
                             true);
    }
  }
  std::string text = file_text(run);
  // The text contains the credential in clear.
  const qz_base::WipeOnExit wipe(text);
  try {
    run.cancel.publish(run.options.config_dir, run.destination, text);
  } catch (const EnrollmentCancelled&) {
    throw;
  } catch (const Error& e) {
    // publish raises this case as a plain Error, so only its text identifies it, and the two
    // strings must stay equal. It is passed on unchanged because it does not say whether the
    // earlier publication wrote its file.
    if (e.message() == "Team enrollment publication was already started") throw;
    throw ApprovedNotSaved(fmt::format("approved device {} could not be saved; revoke that device before retrying",
                                       a.device_id),
                           false);
  }
  return EnrollmentReceipt{a.device_id, run.destination};
}

asio::awaitable<EnrollmentReceipt> drive(Run& run, std::optional<qz_base::Duration> poll_interval,
                                         const InstructionsCallback& on_instructions) {
  prepare(run);
  co_await request_code(run);
  // The request is a variant, so at most one of the two registrations runs. Both need the device
  // code from request_code.
  if (const auto* form = std::get_if<ComputerRegistration>(&run.request)) co_await register_computer(run, *form);
  if (const auto* form = std::get_if<KeyRegistration>(&run.request)) co_await register_with_key(run, *form);
  run.check();
  // Only the forms without a direct registration, the plain code and the email login, get here
  // without an approval and have to wait for a person.
  if (!run.approval) {
    EnrollmentInstructions instructions{run.code->user_code, run.code->verification_uri, run.fingerprint,
                                        static_cast<std::uint64_t>(run.code->expires_at)};
    if (on_instructions) on_instructions(instructions);
    // The caller's interval wins; otherwise the service's value is used in seconds, so 5 means a
    // poll about every 5 s.
    const qz_base::Duration interval = poll_interval.value_or(std::chrono::seconds(run.code->interval));
    co_await wait_for_approval(run, interval);
  }
  co_return check_and_save(run);
}

}  // namespace

asio::awaitable<EnrollmentReceipt> enroll_cancellable_with_request(EnrollmentOptions options, EnrollmentRequest request,
                                                                   std::optional<qz_base::Duration> poll_interval,
                                                                   EnrollmentCancellation cancellation,
                                                                   InstructionsCallback on_instructions,
                                                                   EnrollmentEnvironment env) {
  // A handle that is already cancelled fails before the options are even validated.
  if (cancellation.check()) throw EnrollmentCancelled();
  // Members not listed start empty and are filled by the steps. The handle is copied, and all
  // copies share one state, so the caller's cancel reaches this run.
  Run run{ValidatedOptions::from(std::move(options)), std::move(request), cancellation, env};
  check_request_form(run.options, run.request);
  // This wiper and the two below are declared after run and so are destroyed before it, on success
  // and on an exception alike. They hold references, which is why they can be set up while
  // credential and code are still empty.
  const qz_base::WipeOnExit wipe_credential(run.credential);
  struct WipeForm {
    EnrollmentRequest& request;
    ~WipeForm() {
      if (auto* c = std::get_if<ComputerRegistration>(&request)) qz_base::wipe(c->sign_in.viewer_token);
      if (auto* k = std::get_if<KeyRegistration>(&request)) qz_base::wipe(k->registration_key);
    }
  } wipe_form{run.request};
  struct WipeCode {
    std::optional<CodeResponse>& code;
    ~WipeCode() {
      if (code) qz_base::wipe(code->device_code);
    }
  } wipe_code{run.code};
  co_return co_await drive(run, poll_interval, on_instructions);
}

asio::awaitable<EnrollmentReceipt> enroll_cancellable_with_poll_delay(EnrollmentOptions options,
                                                                      EnrollmentCancellation cancellation,
                                                                      std::optional<qz_base::Duration> poll_interval,
                                                                      InstructionsCallback on_instructions,
                                                                      EnrollmentEnvironment env) {
  // EnrollmentCode picks the plain path: a code is requested, shown through the callback and
  // polled for.
  co_return co_await enroll_cancellable_with_request(std::move(options), EnrollmentCode{}, poll_interval,
                                                     std::move(cancellation), std::move(on_instructions), env);
}

asio::awaitable<EnrollmentReceipt> enroll_cancellable(EnrollmentOptions options, EnrollmentCancellation cancellation,
                                                      InstructionsCallback on_instructions, EnrollmentEnvironment env) {
  // No interval of its own, so the polling follows the one the service sends.
  co_return co_await enroll_cancellable_with_poll_delay(std::move(options), std::move(cancellation), std::nullopt,
                                                        std::move(on_instructions), env);
}

asio::awaitable<EnrollmentReceipt> enroll(EnrollmentOptions options, InstructionsCallback on_instructions,
                                          EnrollmentEnvironment env) {
  // The fresh handle is known to nobody outside, so this enrollment ends only by success, refusal,
  // failure or its deadline.
  co_return co_await enroll_cancellable(std::move(options), EnrollmentCancellation(), std::move(on_instructions), env);
}

asio::awaitable<EnrollmentReceipt> enroll_viewer_with_email(EnrollmentOptions options, std::string email,
                                                            EnrollmentCancellation cancellation,
                                                            std::function<void()> on_instructions,
                                                            EnrollmentEnvironment env) {
  // The user code and address are dropped: the caller only learns that the login request was
  // accepted and the wait begins.
  InstructionsCallback forward = [cb = std::move(on_instructions)](const EnrollmentInstructions&) {
    if (cb) cb();
  };
  // A named request, never a braced temporary in the awaited call: the compiler moves such a
  // temporary's short string bitwise out of this frame (its buffer pointer left behind).
  EnrollmentRequest request = EmailLoginCode{std::move(email)};
  co_return co_await enroll_cancellable_with_request(std::move(options), std::move(request), std::nullopt,
                                                     std::move(cancellation), std::move(forward), env);
}

asio::awaitable<EnrollmentReceipt> enroll_host_with_registration_key(EnrollmentOptions options, std::string workspace,
                                                                     std::string registration_key,
                                                                     EnrollmentCancellation cancellation,
                                                                     EnrollmentEnvironment env) {
  EnrollmentRequest request = KeyRegistration{std::move(workspace), std::move(registration_key)};
  // The callback is empty because a key registration brings its approval directly and never
  // reaches the instructions.
  co_return co_await enroll_cancellable_with_request(std::move(options), std::move(request), std::nullopt,
                                                     std::move(cancellation), {}, env);
}

asio::awaitable<EnrollmentReceipt> enroll_host_with_viewer_credentials(EnrollmentOptions options,
                                                                       EmployeeSignIn sign_in, std::string workspace,
                                                                       EnrollmentCancellation cancellation,
                                                                       InstructionsCallback on_instructions,
                                                                       EnrollmentEnvironment env) {
  // Checked before workspace is moved into the request; check_request_form repeats the test for
  // requests built elsewhere.
  validate_id("workspace", workspace);
  EnrollmentRequest request = ComputerRegistration{std::move(sign_in), std::move(workspace)};
  co_return co_await enroll_cancellable_with_request(std::move(options), std::move(request), std::nullopt,
                                                     std::move(cancellation), std::move(on_instructions), env);
}

asio::awaitable<EnrollmentReceipt> request_host_enrollment(EnrollmentOptions options, std::string workspace,
                                                          EnrollmentCancellation cancellation,
                                                          InstructionsCallback on_instructions, EnrollmentEnvironment env) {
  // A malformed workspace is refused before the saved credentials are read.
  validate_id("workspace", workspace);
  std::optional<managed_session::ViewerCredentials> credentials = managed_session::load_viewer_credentials();
  if (!credentials) qz_base::fail("Team employee sign-in is required to request computer registration");
  // The authority comes from the saved sign-in, not from the options; if the two differ,
  // check_request_form stops the enrollment before the token is sent.
  EmployeeSignIn sign_in{parse_authority(credentials->authority), credentials->viewer_token};
  co_return co_await enroll_host_with_viewer_credentials(std::move(options), std::move(sign_in), std::move(workspace),
                                                         std::move(cancellation), std::move(on_instructions), env);
}

}  // namespace qz_stream::team_enrollment
