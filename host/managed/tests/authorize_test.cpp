#include "host/managed/authorize.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "host/managed/tests/fixtures.hpp"

namespace ms = qz_stream::managed_session;
using namespace std::chrono_literals;

namespace {

using qz_test::managed::error_of;

TEST(AttendedSupportScope, Operations) {
  const std::string key = ms::base64url(std::array<std::uint8_t, 32>{}.data(), 32);
  const std::string short_key = ms::base64url(std::array<std::uint8_t, 31>{}.data(), 31);
  using Op = ms::SupportOperation;
  struct Case {
    Op op;
    std::optional<std::string> request, viewer;
    std::string message;
  } cases[] = {
      {Op::Open, {}, {}, ""},
      {Op::Renew, {}, {}, ""},
      {Op::Renew, "r-1", key, ""},
      {Op::Admit, "r-1", key, ""},
      {Op::Open, "r-1", key, "invalid attended support request scope"},
      {Op::Admit, {}, key, "incomplete support controller scope"},
      {Op::Admit, "r-1", {}, "incomplete support controller scope"},
      {Op::Admit, {}, {}, "invalid attended support request scope"},
      {Op::Admit, "r.1", key, "invalid managed support request"},
      {Op::Admit, "r-1", short_key, "invalid support controller key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { ms::validate_password_support_scope(c.op, c.request, c.viewer); }), c.message)
        << ms::operation_text(c.op) << " " << c.request.value_or("-");
  }
}

TEST(AttendedSupportScope, GrantSpans) {
  EXPECT_EQ(ms::attended_grant_remaining(1000, 31'000, 1200ms), 28'800ms);
  struct Case {
    std::uint64_t issued, until;
    qz_base::Duration elapsed;
    std::string message;
  } cases[] = {
      {1000, 31'001, 0ms, "invalid organization authorization lease"},
      {1000, 1000, 0ms, "invalid organization authorization lease"},
      {1000, 999, 0ms, "invalid organization authorization lease"},
      {1000, 2000, 1s, "organization authorization expired"},
      {1000, 2000, 2s, "organization authorization expired"},
      {1000, 2000, 999ms, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { (void)ms::attended_grant_remaining(c.issued, c.until, c.elapsed); }), c.message)
        << c.issued << ".." << c.until;
  }
}

TEST(AttendedSupportScope, ProofTextAndBase64) {
  EXPECT_EQ(ms::proof_text(ms::SupportOperation::Open, "123456789012", "w", {}, {}, "ff", 7, "n"),
            "quenzel-support-auth-v1\npassword\nopen\n123456789012\nw\n\n\nff\n7\nn");
  const std::array<std::uint8_t, 5> bytes{0xfb, 0xff, 0x00, 0x10, 0x20};
  const std::string text = ms::base64url(bytes.data(), bytes.size());
  EXPECT_EQ(text, "-_8AECA");
  EXPECT_EQ(ms::from_base64url(text), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(ms::base64url(std::array<std::uint8_t, 32>{}.data(), 32).size(), 43u);
  EXPECT_NE(error_of([] { (void)ms::from_base64url("ab+c"); }), "");
  EXPECT_NE(error_of([] { (void)ms::from_base64url("ab=c"); }), "");
}

TEST(AttendedSupportScope, OnlyTheTeamServicesDirectory) {
  ::unsetenv("QUENZEL_TEAM_DIRECTORY");
  EXPECT_EQ(error_of([] { ms::validate_attended_directory("https://team.quenzel.net/"); }), "");
  EXPECT_EQ(error_of([] { ms::validate_attended_directory("https://other.example"); }),
            "unsupported Team attended support directory");
  ::setenv("QUENZEL_TEAM_DIRECTORY", "http://127.0.0.1:4000", 1);
  EXPECT_EQ(error_of([] { ms::validate_attended_directory("http://127.0.0.1:4000/"); }), "");
  ::unsetenv("QUENZEL_TEAM_DIRECTORY");
}

}  // namespace
