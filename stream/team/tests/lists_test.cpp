// The Team directory's workspace and host lists: the records read strictly, every acceptance
// rule in its order, and the classifiers of a failed refresh.
#include "stream/team/lists.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "tests/harness/error_of.hpp"

#include "stream/team/directory.hpp"
#include "signal/http.hpp"
#include "signal/login.hpp"

namespace td = qz_stream::team_directory;

namespace {

using qz_test::error_of;

// JSON text of one host. The name goes through the encoder, so that quotes and control characters
// reach the reader as valid JSON and are judged by the name rule. The id is pasted in as it is,
// and extra has to bring its own leading comma. Doubled braces are fmt's way of writing a single
// one.
std::string host(const std::string& id, const std::string& extra = "", const std::string& name = "desk") {
  return fmt::format(R"({{"id":"{}","name":{},"permission":"control","clipboard":false,"status":"online"{}}})", id,
                     qz_base::json::encode(name), extra);
}

std::string hosts_body(const std::vector<std::string>& hosts, const std::string& workspace = "ws-1") {
  std::string list;
  // A comma goes before every entry but the first, so an empty vector gives an empty JSON array.
  for (const auto& h : hosts) list += (list.empty() ? "" : ",") + h;
  return fmt::format(R"({{"version":1,"workspace_id":"{}","hosts":[{}]}})", workspace, list);
}

// Runs both stages as a caller would, strict reading and then acceptance for "ws-1", and returns
// the first error from either. "Malformed" comes from the reading stage; the more specific
// messages come from acceptance.
std::string accept_hosts_text(const std::string& body) {
  return error_of([&] {
    td::Response r;
    r.status = 200;
    r.body = body;
    (void)td::accept_hosts(td::read_bounded_json<td::HostsResponse>(r, td::kListMaxBytes), "ws-1");
  });
}

// Some rows hold two faults to fix the order. 1025 hosts with a bad id report the count, so the
// count is checked before any entry. Within a host the id comes before the name, and a bad name in
// the first host is reported before a bad id in the second. Version 2 is read and then refused,
// while 256 does not fit the 8-bit field and fails as malformed. Ids that differ only in case are
// not duplicates.
TEST(TeamHostList, AcceptanceInOrder) {
  // One code point, but four bytes in UTF-8 and two units in UTF-16. Sixty-four of them make 128
  // units and pass; the added "x" makes 129 and fails. Counting bytes would refuse the first name
  // (256), and counting code points would accept the second (65).
  const std::string astral = "\U0001F600";
  std::string a128, a129;
  for (int i = 0; i < 64; ++i) a128 += astral;
  a129 = a128 + "x";
  // Access kind and expiry are judged together. A guest needs an expiry above zero; the value 5
  // passes, so it is not compared with the present time. A member, or a host with no kind at all,
  // must not carry one. A guest host must also grant control with the clipboard off. Among the
  // name rows, U+0085 is refused as a control character, while U+00A0, just past that range, is
  // allowed.
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"two hosts", hosts_body({host("h-1"), host("H-1")}), ""},
      {"empty list", hosts_body({}), ""},
      {"version 2", R"({"version":2,"workspace_id":"ws-1","hosts":[]})", "unsupported Team directory response version"},
      {"version 256", R"({"version":256,"workspace_id":"ws-1","hosts":[]})", "Team directory response was malformed"},
      {"another workspace by case", hosts_body({}, "WS-1"), "Team directory returned a different workspace"},
      {"1025 hosts", hosts_body(std::vector<std::string>(1025, host("h.bad"))), "Team directory returned too many hosts"},
      {"128-unit name", hosts_body({host("h-1", "", a128)}), ""},
      {"129-unit name", hosts_body({host("h-1", "", a129)}), "invalid Team host name"},
      {"empty name", hosts_body({host("h-1", "", "")}), "invalid Team host name"},
      {"tab in a name", hosts_body({host("h-1", "", "a\tb")}), "invalid Team host name"},
      {"U+0085 in a name", hosts_body({host("h-1", "", "a\u0085b")}), "invalid Team host name"},
      {"no-break space", hosts_body({host("h-1", "", "a\u00a0b")}), ""},
      {"id with a dot", hosts_body({host("h.1")}), "invalid Team host id"},
      {"bad id and bad name", hosts_body({host("h.1", "", "")}), "invalid Team host id"},
      {"name before a later id", hosts_body({host("h-1", "", ""), host("h.2")}), "invalid Team host name"},
      {"12-digit public id", hosts_body({host("h-1", R"(,"public_id":"012345678901")")}), ""},
      {"null public id", hosts_body({host("h-1", R"(,"public_id":null)")}), ""},
      {"11-digit public id", hosts_body({host("h-1", R"(,"public_id":"01234567890")")}), "invalid Team host public ID"},
      {"13-digit public id", hosts_body({host("h-1", R"(,"public_id":"0123456789012")")}),
       "invalid Team host public ID"},
      {"public id with a letter", hosts_body({host("h-1", R"(,"public_id":"01234567890a")")}),
       "invalid Team host public ID"},
      {"guest with expiry", hosts_body({host("h-1", R"(,"access_kind":"guest","access_expires_at":5)")}), ""},
      {"guest with clipboard",
       hosts_body({R"({"id":"h-1","name":"d","permission":"control","clipboard":true,"status":"online",)"
                   R"("access_kind":"guest","access_expires_at":5})"}),
       "Team guest host returned invalid permission metadata"},
      {"guest viewing",
       hosts_body({R"({"id":"h-1","name":"d","permission":"view","clipboard":false,"status":"busy",)"
                   R"("access_kind":"guest","access_expires_at":5})"}),
       "Team guest host returned invalid permission metadata"},
      {"guest without expiry", hosts_body({host("h-1", R"(,"access_kind":"guest")")}),
       "Team guest access requires a valid expiry"},
      {"guest expiry 0", hosts_body({host("h-1", R"(,"access_kind":"guest","access_expires_at":0)")}),
       "Team guest access requires a valid expiry"},
      {"member with expiry", hosts_body({host("h-1", R"(,"access_kind":"member","access_expires_at":5)")}),
       "Team directory returned inconsistent access metadata"},
      {"expiry alone", hosts_body({host("h-1", R"(,"access_expires_at":5)")}),
       "Team directory returned inconsistent access metadata"},
      {"unknown status", hosts_body({R"({"id":"h-1","name":"d","permission":"control","clipboard":false,"status":"x"})"}),
       "Team directory response was malformed"},
      {"extra key", hosts_body({host("h-1", R"(,"note":"x")")}), "Team directory response was malformed"},
      {"duplicate ids", hosts_body({host("h-1"), host("h-1", "", "other")}), "Team directory returned duplicate host IDs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accept_hosts_text(c.body), c.error);
  }
}

TEST(TeamWorkspaceList, AcceptanceAndTheEmail) {
  // The e-mail and teams pieces bring their own leading commas and follow the version, so either
  // can be left out without breaking the JSON.
  auto body = [](const std::string& email, const std::string& workspaces, const std::string& teams = "") {
    return fmt::format(R"({{"version":1{}{},"workspaces":[{}]}})", email, teams, workspaces);
  };
  // Lets errors through instead of turning them into text, so that the accepted list can be
  // inspected. Calls that expect a refusal wrap it in error_of.
  auto accept = [](const std::string& text) {
    td::Response r;
    r.status = 200;
    r.body = text;
    return td::accept_workspaces(td::read_bounded_json<td::WorkspacesResponse>(r, td::kListMaxBytes));
  };
  const std::string one = R"({"id":"ws-1","name":"Office"})";
  const auto list = accept(body(R"(,"email":"a@b.c")", one, R"(,"teams":[{"id":"t","name":"T","role":"owner"}])"));
  EXPECT_EQ(list.email, "a@b.c");
  ASSERT_EQ(list.teams.size(), 1u);
  ASSERT_EQ(list.workspaces.size(), 1u);
  // Absent teams mean an empty list. An explicit null is refused further down, because the default
  // covers only a missing key.
  EXPECT_TRUE(accept(body("", one)).teams.empty());
  // An e-mail the viewer cannot show is dropped; the workspaces stay.
  for (const std::string& email : {std::string(255, 'e'), std::string(""), std::string("a\nb")}) {
    // The encoder is needed for the e-mail with a line break. Pasted in raw, it would make the
    // whole body malformed and the e-mail rule would not be reached.
    const auto l = accept(body(",\"email\":" + qz_base::json::encode(email), one));
    EXPECT_EQ(l.email, std::nullopt);
    EXPECT_EQ(l.workspaces.size(), 1u);
  }
  // The longest e-mail that is kept: 254 characters stay, while the 255 above are dropped.
  EXPECT_EQ(accept(body(",\"email\":\"" + std::string(254, 'e') + "\"", one)).email->size(), 254u);
  EXPECT_EQ(error_of([&] { (void)accept(body("", one, R"(,"teams":null)")); }), "Team directory response was malformed");
  // The two names differ, so it is the id alone that makes a duplicate.
  EXPECT_EQ(error_of([&] { (void)accept(body("", one + "," + R"({"id":"ws-1","name":"Other"})")); }),
            "Team directory returned duplicate workspace IDs");
  // A workspace name may have 64 units, half of what a host name is allowed.
  std::string name64(64, 'n'), name65(65, 'n');
  EXPECT_EQ(error_of([&] { (void)accept(body("", R"({"id":"ws-1","name":")" + name64 + "\"}")); }), "");
  EXPECT_EQ(error_of([&] { (void)accept(body("", R"({"id":"ws-1","name":")" + name65 + "\"}")); }),
            "invalid Team workspace name");
  std::string many;
  // These entries are all the same, so they break the duplicate rule as well as the limit of 1024.
  // The expected message shows that the count is checked first.
  for (int i = 0; i < 1025; ++i) many += (many.empty() ? "" : ",") + one;
  EXPECT_EQ(error_of([&] { (void)accept(body("", many)); }), "Team directory returned too many workspaces");
}

// Both classifiers go by the cause beneath the message, not by its words: the 401 and 403 rows
// share one text, yet only 401 counts as a rejected credential. A malformed answer has no cause
// beneath it and is neither transient nor rejected.
TEST(TeamDirectoryClasses, TransientAndRejected) {
  using qz_signal::http::FailureKind;
  using qz_signal::http::HttpError;
  struct Case {
    const char* name;
    qz_base::Error error;
    bool transient;
    bool rejected;
  } cases[] = {
      {"refused connection", qz_base::Error("contact Team directory", HttpError(FailureKind::Connect, "refused")), true,
       false},
      {"time-out", qz_base::Error("contact Team directory", HttpError(FailureKind::Timeout, "slow")), true, false},
      {"429", qz_base::Error("rate limited", td::DirectoryHttpStatus(429)), true, false},
      {"503", qz_base::Error("failed", td::DirectoryHttpStatus(503)), true, false},
      {"401", qz_base::Error("no longer authorized", td::DirectoryHttpStatus(401)), false, true},
      {"403", qz_base::Error("no longer authorized", td::DirectoryHttpStatus(403)), false, false},
      {"malformed", qz_base::Error("Team directory response was malformed"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(td::is_transient_directory_error(c.error), c.transient);
    EXPECT_EQ(td::is_rejected_viewer_credential(c.error), c.rejected);
  }
}

TEST(TeamDirectoryClasses, InventorySourceFollowsAuthorityAndToken) {
  // Builds a new directory object on each call, so the comparisons below are about contents and
  // not about the same object.
  auto directory = [](std::string token) {
    qz_stream::managed_session::ViewerCredentials c;
    c.authority = "https://team.example/";
    c.viewer_token = std::move(token);
    return td::TeamDirectory(c);
  };
  EXPECT_EQ(directory(std::string(64, 'a')).inventory_source(), directory(std::string(64, 'a')).inventory_source());
  // The authority is the same on both sides, so the difference has to come from the token digest.
  EXPECT_NE(directory(std::string(64, 'a')).inventory_source(), directory(std::string(64, 'b')).inventory_source());
  EXPECT_EQ(directory(std::string(64, 'a')).inventory_source().authority, "https://team.example/");
}

// The token is released only when the registration's authority is the hosted Team service and the
// asking origin is the hosted website. One final slash is tolerated on either side; a path, a
// query or another scheme is not. Text that is no address gives an empty result and not an
// exception.
TEST(TeamDirectorySupportToken, OnlyTheHostedWebsiteOfAHostedRegistration) {
  // Taken from the login code and not spelled out, so the rows keep to the addresses the program
  // itself uses.
  const auto hosted = qz_signal::login::hosted_origins();
  auto token_for = [](const std::string& authority, const std::string& origin) {
    qz_stream::managed_session::ViewerCredentials c;
    c.authority = authority;
    c.viewer_token = std::string(64, 'a');
    return td::TeamDirectory(c).support_token_for(origin);
  };
  // The row over http drops the first five characters, "https", and puts "http" in front, which
  // leaves the same site under another scheme.
  struct Case {
    const char* name;
    std::string authority;
    std::string origin;
    bool released;
  } cases[] = {
      {"hosted, origin alone", hosted.team_api, hosted.web, true},
      {"hosted, with a final slash", hosted.team_api + "/", hosted.web + "/", true},
      {"the dashboard is not the website", hosted.team_api, hosted.dashboard, false},
      {"the website with a path", hosted.team_api, hosted.web + "/support", false},
      {"the website with a query", hosted.team_api, hosted.web + "/?x", false},
      {"the website over http", hosted.team_api, "http" + hosted.web.substr(5), false},
      {"not an address", hosted.team_api, "directory", false},
      {"empty", hosted.team_api, "", false},
      {"a self-hosted directory", "https://team.example/", hosted.web, false},
      {"the Team service under a path", hosted.team_api + "/v2", hosted.web, false},
      {"an authority that is no address", "team", hosted.web, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = token_for(c.authority, c.origin);
    EXPECT_EQ(token, c.released ? std::optional<std::string>(std::string(64, 'a')) : std::nullopt);
  }
}

}  // namespace
