// qz-team-enroll's command line: its options become enrollment options, its progress lines go
// to standard output, the final report and every error to standard error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "stream/enrollment/driver.hpp"

namespace qz_team_enroll {

// The usage text, without a final line feed.
extern const std::string_view kUsage;

// The arguments after the program name as enrollment options, or an error whose text is the
// whole message (the usage text included where it belongs).
qz_stream::team_enrollment::EnrollmentOptions parse_args(std::span<const std::string> args);

// Whether any argument is exactly "--help" or "-h".
bool wants_help(std::span<const std::string> args);

// Runs the device-code enrollment and prints its progress; returns the receipt.
boost::asio::awaitable<qz_stream::team_enrollment::EnrollmentReceipt> run(
    qz_stream::team_enrollment::EnrollmentOptions options);

// The line printed once the configuration is saved.
std::string saved_line(qz_stream::team_enrollment::EnrollmentKind kind, const std::string& path);

}  // namespace qz_team_enroll
