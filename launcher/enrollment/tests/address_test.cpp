/*
 * Pins the rules for enrollment addresses and names: which directory yields an authority, where a
 * key registration goes, which approval pages are accepted and which names are valid. The tests
 * compare exact text, so a reworded refusal fails here just as a changed rule does.
 */
#include "launcher/enrollment/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signal/login.hpp"

namespace {

namespace en = qz_launcher::enrollment;

// Flattens the variant to one string so that a table can hold both results. An accepted authority
// gets the prefix "ok:", which keeps it from being mistaken for a refusal's text.
std::string refusal_of(const std::optional<std::string>& directory) {
  auto r = en::team_enrollment_authority(directory);
  if (auto* refused = std::get_if<en::Refusal>(&r)) return refused->text;
  return "ok:" + std::get<std::string>(r);
}

TEST(EnrollmentAddress, TeamEnrollmentAuthority) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "Configure the Quenzel hosted directory to connect this device."},
      {"quic://203.0.113.5:7000", "Team enrollment is available through the hosted directory only."},
      {"wss://directory.quenzel.net/v1/registry", "ok:https://directory.quenzel.net/"},
      {"ws://directory.quenzel.net/v1/registry", "Team enrollment requires a secure HTTPS hosted directory."},
      {"wss://directory.quenzel.net/v1/registry?x=1", "The configured hosted directory is not a safe enrollment address."},
  };
  for (const auto& [directory, want] : cases) EXPECT_EQ(refusal_of(directory), want) << directory.value_or("(none)");
}

TEST(EnrollmentAddress, KeyRegistrationAuthority) {
  const auto o = qz_signal::login::hosted_origins();
  // The hosted web and dashboard origins map to the team API with exactly one closing slash,
  // however many came in. Another host comes back byte for byte, its double slash included.
  EXPECT_EQ(en::key_registration_authority(o.web + "//"), o.team_api + "/");
  EXPECT_EQ(en::key_registration_authority(o.dashboard), o.team_api + "/");
  EXPECT_EQ(en::key_registration_authority("https://team.example.com//"), "https://team.example.com//");
}

TEST(EnrollmentAddress, ApprovalUrl) {
  const std::string dir = "wss://directory.quenzel.net/v1/registry";
  // The code travels as a URL fragment, which a browser does not send to the server with the
  // request.
  EXPECT_EQ(en::approval_url(dir, "https://directory.quenzel.net/", "AB-12"), "https://directory.quenzel.net/#code=AB-12");
  EXPECT_EQ(en::approval_url(dir, "https://directory.quenzel.net/team/approve", "x1"),
            "https://directory.quenzel.net/team/approve#code=x1");
  struct Bad {
    std::string directory, page, code, error;
  };
  // A host that merely begins with the configured one is refused, as is a page with no path, a
  // doubled slash, or a query or fragment of its own. With a ws directory, even the same host over
  // http is refused.
  const std::vector<Bad> bad = {
      {dir, "https://directory.quenzel.net/a", "", "Invalid approval code"},
      {dir, "https://directory.quenzel.net/a", "AB 12", "Invalid approval code"},
      {dir, "https://directory.quenzel.net/a", "AB_12", "Invalid approval code"},
      {dir, "https://evil.example/a", "AB", "Approval page is not on the configured Quenzel website"},
      {dir, "https://directory.quenzel.net.evil.example/a", "AB", "Invalid approval page"},
      {dir, "https://directory.quenzel.net", "AB", "Invalid approval page"},
      {dir, "https://directory.quenzel.net//x", "AB", "Invalid approval page"},
      {dir, "https://directory.quenzel.net/a?b=c", "AB", "Invalid approval page"},
      {dir, "https://directory.quenzel.net/a#f", "AB", "Invalid approval page"},
      {"ws://directory.quenzel.net/v1/registry", "http://directory.quenzel.net/a", "AB",
       "Approval page is not on the configured Quenzel website"},
  };
  for (const auto& b : bad) {
    try {
      en::approval_url(b.directory, b.page, b.code);
      ADD_FAILURE() << b.page << " " << b.code << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), b.error) << b.page << " " << b.code;
    }
  }
}

TEST(EnrollmentAddress, NameRule) {
  // Length is counted neither in bytes nor in characters: an emoji of four bytes counts two, as in
  // UTF-16. So 126 + 2 = 128 passes and 127 + 2 = 129 fails.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"desk", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {std::string(126, 'a') + "\xF0\x9F\x98\x80", true},   // the emoji counts two: 128
      {std::string(127, 'a') + "\xF0\x9F\x98\x80", false},  // 129
      {"", false},
      {" desk", false},
      {"desk ", false},
      {"de\tsk", false},
      {"de\xC2\x85sk", false},  // NEL, a C1 control
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(en::enrollment_name_valid(name), ok) << name;
}

}  // namespace
