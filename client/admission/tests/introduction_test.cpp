// The Team directory's answer to a direct introduction as the viewer judges it: a target, a
// fall-back to the looked-up routes with its line, or a refusal.
#include <gtest/gtest.h>

#include "stream/team/directory.hpp"
#include "tests/harness/error_of.hpp"

namespace td = qz_stream::team_directory;

namespace {

const std::string kFingerprint = std::string(62, '0') + "af";

TEST(TeamDirectoryIntroduction, AnswersAndWhatTheyLeave) {
  const std::string target_body =
      R"({"version":1,"workspace_id":"ws-1","host_id":"host-1","host_fingerprint":")" + kFingerprint +
      R"(","addresses":["10.0.0.1:7000"]})";
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string outcome;  // "target", the fall-back line, or the error's chain
  } cases[] = {
      {200, target_body, "target"},
      {200, "{}", "Team directory response was malformed"},
      {404, "<html>", "Team direct introduction unavailable (HTTP 404 Not Found); trying advertised routes"},
      {400, "", "Team direct introduction unavailable (HTTP 400 Bad Request); trying advertised routes"},
      {503, "", "Team direct introduction unavailable (HTTP 503 Service Unavailable); trying advertised routes"},
      {409, R"({"code":"rendezvous_unavailable"})", "Team host has no introduction channel; trying advertised routes"},
      {409, R"({"code":"desktop_unavailable"})", "the Windows host desktop is unavailable"},
      {401, "{}", "Team direct introduction rejected (HTTP 401 Unauthorized); check host status and access"},
      {429, "{}", "Team direct introduction rejected (HTTP 429 Too Many Requests); check host status and access"},
      {500, "{}", "Team direct introduction rejected (HTTP 500 Internal Server Error); check host status and access"},
      {500, "<html>", "Team directory response was malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    td::Response r;
    r.status = c.status;
    r.body = c.body;
    std::string outcome;
    bool with_status = false;
    try {
      const auto judged = td::judge_introduction(r, "ws-1", "host-1");
      outcome = judged.target ? "target" : *judged.fallback_line;
    } catch (const qz_base::Error& e) {
      outcome = e.chain();
      with_status = td::directory_status(e).has_value();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_FALSE(with_status);  // an introduction's rejection carries no directory status
  }
}

}  // namespace
