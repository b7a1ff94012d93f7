// fuzz-library: qz_team_enroll
// The Team service's answers to an enrollment and the addresses it sends come from the network:
// any bytes must read or fail with an error; a code answer that passes its checks has the 3 s
// interval and at most 600 s of life; an address that parses reads the same once normalised.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/clock.hpp"
#include "signal/web_origin.hpp"
#include "stream/enrollment/messages.hpp"
#include "stream/enrollment/team_login.hpp"

namespace te = qz_stream::team_enrollment;

namespace {

void check_address(std::string_view text) {
  std::string normalised;
  try {
    normalised = qz_signal::web_origin::parse(text).text();
  } catch (const qz_base::Error&) {
    return;
  }
  try {
    if (qz_signal::web_origin::parse(normalised).text() != normalised) {
      std::fprintf(stderr, "normalising %s twice changed it\n", normalised.c_str());
      std::abort();
    }
  } catch (const qz_base::Error&) {
    std::fprintf(stderr, "the normalised form %s does not parse\n", normalised.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const te::Answer answer{200, std::string(text), false};
  static qz_base::ManualClock clock;
  static const auto authority = te::parse_authority("https://team.example");
  try {
    const auto code = te::read_bounded_json<te::CodeResponse>(answer);
    check_address(code.verification_uri);
    const auto deadline = te::validate_code_response(code, authority, clock);
    if (code.interval != 3 || deadline.lifetime > std::chrono::seconds(600) || deadline.lifetime <= qz_base::Duration::zero()) {
      std::fprintf(stderr, "an accepted code answer has interval %llu\n", static_cast<unsigned long long>(code.interval));
      std::abort();
    }
  } catch (const qz_base::Error&) {
  }
  try {
    (void)te::read_bounded_json<te::ApprovalResponse>(answer);
  } catch (const qz_base::Error&) {
  }
  try {
    (void)te::read_bounded_json<qz_stream::account_team_login::LoginResponse>(answer, "account Team login");
  } catch (const qz_base::Error&) {
  }
  try {
    te::computer_request_error(te::Answer{409, std::string(text), false});
  } catch (const qz_base::Error&) {
  }
  check_address(text);
  return 0;
}
