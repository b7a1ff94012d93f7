// One Team enrollment of this computer, from the caller's options to the saved Team
// configuration file: validate, lock, prepare the host identity, draw the credential, ask the
// Team service for a code, report it (or register at once for the direct host forms), poll for
// approval until the code's deadline and publish the file without replacement.
//
// The run is one task on the caller's runtime. A cancel through the shared handle ends every
// wait at once; a request in flight is abandoned (it ends within its own time limit on a task of
// its own and holds no lock). Only the SHA-256 of the credential is ever sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "stream/enrollment/cancellation.hpp"
#include "stream/enrollment/options.hpp"

namespace qz_stream::team_enrollment {

// The signed-in Team employee, as the saved viewer registration gives it: the Team service's
// origin (normalised, path "/") and the viewer token sent as the bearer credential.
struct EmployeeSignIn {
  qz_signal::web_origin::WebUrl authority;
  std::string viewer_token;  // a secret
};

struct EnrollmentCode {};
struct EmailLoginCode {
  std::string email;
};
struct ComputerRegistration {
  EmployeeSignIn sign_in;
  std::string workspace;
};
struct KeyRegistration {
  std::string workspace;
  std::string registration_key;  // a secret
};
using EnrollmentRequest = std::variant<EnrollmentCode, EmailLoginCode, ComputerRegistration, KeyRegistration>;

struct EnrollmentInstructions {
  std::string user_code;
  std::string verification_url;
  std::optional<std::string> host_fingerprint;
  std::uint64_t expires_at = 0;  // Unix milliseconds
};

struct EnrollmentReceipt {
  std::string device_id;
  std::filesystem::path config_path;
};

using InstructionsCallback = std::function<void(const EnrollmentInstructions&)>;

// What a run waits on: the clock of its sleeps and deadline, and each request's time limit
// (connection included). Every caller but the tests keeps the defaults.
struct EnrollmentEnvironment {
  qz_base::Clock* clock = &qz_base::default_clock();
  std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
};

boost::asio::awaitable<EnrollmentReceipt> enroll_cancellable_with_request(
    EnrollmentOptions options, EnrollmentRequest request, std::optional<qz_base::Duration> poll_interval,
    EnrollmentCancellation cancellation, InstructionsCallback on_instructions, EnrollmentEnvironment env = {});

boost::asio::awaitable<EnrollmentReceipt> enroll_cancellable_with_poll_delay(
    EnrollmentOptions options, EnrollmentCancellation cancellation, std::optional<qz_base::Duration> poll_interval,
    InstructionsCallback on_instructions, EnrollmentEnvironment env = {});
boost::asio::awaitable<EnrollmentReceipt> enroll_cancellable(EnrollmentOptions options,
                                                             EnrollmentCancellation cancellation,
                                                             InstructionsCallback on_instructions,
                                                             EnrollmentEnvironment env = {});
boost::asio::awaitable<EnrollmentReceipt> enroll(EnrollmentOptions options, InstructionsCallback on_instructions,
                                                 EnrollmentEnvironment env = {});
boost::asio::awaitable<EnrollmentReceipt> enroll_viewer_with_email(EnrollmentOptions options, std::string email,
                                                                   EnrollmentCancellation cancellation,
                                                                   std::function<void()> on_instructions,
                                                                   EnrollmentEnvironment env = {});
boost::asio::awaitable<EnrollmentReceipt> enroll_host_with_registration_key(EnrollmentOptions options,
                                                                            std::string workspace,
                                                                            std::string registration_key,
                                                                            EnrollmentCancellation cancellation,
                                                                            EnrollmentEnvironment env = {});
// The signed-in registration of this computer for the profile's Team employee sign-in (the
// saved viewer registration): "Team employee sign-in is required to request computer
// registration" without one. The callback is never called by this form.
boost::asio::awaitable<EnrollmentReceipt> request_host_enrollment(EnrollmentOptions options, std::string workspace,
                                                                  EnrollmentCancellation cancellation,
                                                                  InstructionsCallback on_instructions,
                                                                  EnrollmentEnvironment env = {});
boost::asio::awaitable<EnrollmentReceipt> enroll_host_with_viewer_credentials(
    EnrollmentOptions options, EmployeeSignIn sign_in, std::string workspace, EnrollmentCancellation cancellation,
    InstructionsCallback on_instructions, EnrollmentEnvironment env = {});

}  // namespace qz_stream::team_enrollment
