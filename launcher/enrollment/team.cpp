/*
 * Turns what the user typed and reviewed into a checked start, then runs that start as one
 * blocking enrollment. A failed check is answered with a sentence for the window; the start goes
 * to the worker by value. The run reports through a single channel: LinkSent from inside the
 * enrollment, Finished from the callback handed to on_own_runtime, both stamped with the attempt
 * number so that a late update can be told from a current one.
 */
#include "launcher/enrollment/team.hpp"

#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "launcher/account/account_view.hpp"
#include "launcher/enrollment/address.hpp"

namespace qz_launcher::enrollment {

namespace te = qz_stream::team_enrollment;

std::variant<TeamEnrollmentStart, std::string> check_team_enrollment_start(
    const std::optional<std::string>& directory, std::string_view reviewed_authority, std::string_view email,
    std::string_view device_name, const std::optional<std::filesystem::path>& config_dir) {
  // The authority is derived again from the directory as configured now. A directory that is
  // refused leaves `current` null and gets the same sentence as a changed one, not its own refusal
  // text.
  const auto authority = team_enrollment_authority(directory);
  const auto* current = std::get_if<std::string>(&authority);
  if (current == nullptr || *current != reviewed_authority) {
    return std::string("The hosted directory changed. Review it before connecting to a company.");
  }
  if (!enrollment_name_valid(device_name)) {
    return std::string("Enter a device name without extra spaces or control characters.");
  }
  // Only the e-mail is trimmed. The device name is judged and kept as typed, so "desk " is refused
  // rather than shortened.
  const std::string_view trimmed = qz_base::utf8::trim(email);
  if (!account_view::email_input_valid(trimmed)) return std::string("Enter a valid email address.");
  if (!config_dir) return std::string("The Quenzel configuration folder is unavailable on this device.");
  return TeamEnrollmentStart{*current, std::string(trimmed), std::string(device_name), *config_dir};
}

void run_team_enrollment(TeamEnrollmentStart start, te::EnrollmentCancellation cancellation, std::uint64_t attempt,
                         qz_base::UnboundedSender<TeamEnrollmentUpdate> tx, te::EnrollmentEnvironment env) {
  te::EnrollmentOptions options;
  options.authority = start.authority;
  options.kind = te::EnrollmentKind::Viewer;
  options.name = start.device_name;
  options.config_dir = start.config_dir;
  // The window hears the outcome at once; a request a cancel abandoned still ends on this
  // thread, within its own limit, so that nothing of it outlives the thread.
  OwnRuntimeEnd end;
  end.told = [&](std::uint8_t outcome) {
    (void)tx.send(TeamEnrollmentUpdate{TeamEnrollmentUpdate::Kind::Finished, outcome, attempt});
  };
  end.drain = env.request_timeout + std::chrono::seconds(1);
  (void)on_own_runtime(
      "qz-team-enroll", kTeamEnrollmentSucceeded, classify_team_enrollment_error,
      [&](auto& runtime) {
        runtime.block_on(te::enroll_viewer_with_email(
            std::move(options), start.email, cancellation,
            [tx, attempt]() mutable {
              (void)tx.send(TeamEnrollmentUpdate{TeamEnrollmentUpdate::Kind::LinkSent, 0, attempt});
            },
            env));
      },
      end);
}

}  // namespace qz_launcher::enrollment
