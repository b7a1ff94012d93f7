// The Team directory's answers as the viewer checks them: address texts, target records, and
// the refusal table (status and code to message, with the status beneath it).
#include "stream/team/directory.hpp"

#include <gtest/gtest.h>

#include "tests/harness/error_of.hpp"

#include "net/reach.hpp"

namespace td = qz_stream::team_directory;

namespace {

using qz_test::error_of;

// Sixty-two zeros and "af" make 64 hex digits, that is 32 bytes with 0xaf as the last. Its letters
// give the upper-case case below something to differ in, and with the one non-zero byte at the
// end, a decoder that stopped early or shifted by a digit would be caught at fingerprint[31].
const std::string kFingerprint = std::string(62, '0') + "af";

// Baseline record that validate_target accepts for "ws-1" and "host-1". The rows below spoil one
// property of it at a time, so it has to stay valid in every respect or the rows would report the
// wrong check.
td::TargetResponse target(std::vector<std::string> addresses = {"192.168.1.10:7000"}) {
  td::TargetResponse t;
  t.version = 1;
  t.workspace_id = "ws-1";
  t.host_id = "host-1";
  t.host_fingerprint = kFingerprint;
  t.addresses = std::move(addresses);
  return t;
}

// An accepted text is an IP literal with a port, the IPv6 form in brackets: "::1:7000" is refused
// because the port cannot be told from the address. Port 0 gets the same message as the wildcard,
// multicast, broadcast and IPv4-mapped forms. A link-local address passes without a scope, while
// "%2" has a message of its own.
TEST(TeamDirectorySocket, AddressTexts) {
  const std::string scoped = "Team directory returned a scoped socket address";
  const std::string invalid = "Team directory returned an invalid socket address";
  const std::string non_unicast = "Team directory returned a non-unicast socket address";
  struct Case {
    const char* text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"127.0.0.1:7000", ""},       {"192.168.1.10:7000", ""},       {"[fe80::1]:7000", ""},
      {"[::1]:7000", ""},           {"[fe80::1%2]:7000", scoped},    {"host.example:7000", invalid},
      {"10.0.0.5", invalid},        {"::1:7000", invalid},           {"10.0.0.5:0", non_unicast},
      {"0.0.0.0:7000", non_unicast}, {"239.1.2.3:7000", non_unicast}, {"255.255.255.255:7000", non_unicast},
      {"[::]:7000", non_unicast},   {"[ff02::1]:7000", non_unicast}, {"[::ffff:10.0.0.5]:7000", non_unicast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Here error_of yields an empty string when nothing is thrown, which is why an empty expected
    // text means accepted.
    EXPECT_EQ(error_of([&] { (void)td::validate_socket(c.text); }), c.error);
  }
}

// Each row breaks one property of a good record, so the expected message can come from that check
// alone. The multicast address is appended after a good one, which shows that validation goes on
// past the first entry. Relays go through the same unicast rule as addresses.
TEST(TeamDirectoryTarget, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(td::TargetResponse&)> change;
    std::string error;
  } cases[] = {
      {"version 2", [](auto& t) { t.version = 2; }, "unsupported Team directory response version"},
      {"another host", [](auto& t) { t.host_id = "host-2"; }, "Team directory returned a different target"},
      {"another workspace", [](auto& t) { t.workspace_id = "ws-2"; }, "Team directory returned a different target"},
      {"upper-case fingerprint", [](auto& t) { t.host_fingerprint = std::string(62, '0') + "AF"; },
       "Team directory returned an invalid host fingerprint"},
      {"short fingerprint", [](auto& t) { t.host_fingerprint.pop_back(); },
       "Team directory returned an invalid host fingerprint"},
      {"no address", [](auto& t) { t.addresses.clear(); }, "Team directory returned an invalid address count"},
      {"nine addresses", [](auto& t) { t.addresses.assign(9, "10.0.0.1:7000"); },
       "Team directory returned an invalid address count"},
      {"multicast address", [](auto& t) { t.addresses.push_back("224.0.0.1:7000"); },
       "Team directory returned a non-unicast socket address"},
      {"three relays", [](auto& t) { t.relay_addrs.assign(3, "10.0.0.1:3478"); },
       "Team directory returned too many relay addresses"},
      {"mapped relay", [](auto& t) { t.relay_addrs = {"[::ffff:10.0.0.5]:3478"}; },
       "Team directory returned a non-unicast socket address"},
      {"eight addresses and two relays",
       [](auto& t) {
         // The upper limits themselves are accepted: eight addresses and two relays pass, where
         // nine and three fail above. The entries are all equal, so repeated addresses are not a
         // reason for refusal.
         t.addresses.assign(8, "10.0.0.1:7000");
         t.relay_addrs.assign(2, "10.0.0.2:3478");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each row. A shared record would keep the first row's version 2, and every
    // later row would then stop at the version check.
    auto t = target();
    c.change(t);
    EXPECT_EQ(error_of([&] { (void)td::validate_target(t, "ws-1", "host-1"); }), c.error);
  }
  // The accepted path, checked by value: the fingerprint survives decoding and re-encoding, and
  // the addresses keep their order, so the second is still the one with port 7001.
  const auto resolved = td::validate_target(target({"10.0.0.1:7000", "[::1]:7001"}), "ws-1", "host-1");
  EXPECT_EQ(resolved.fingerprint_hex(), kFingerprint);
  EXPECT_EQ(resolved.fingerprint[31], 0xaf);
  // Fatal on a mismatch, because the next line indexes the second address.
  ASSERT_EQ(resolved.addresses.size(), 2u);
  EXPECT_EQ(resolved.addresses[1].port(), 7001);
}

TEST(TeamDirectoryTarget, RecordShapeAndBound) {
  // The text ends in its closing brace with nothing after it. The cases below depend on that, both
  // to cut the brace off and to pad to an exact length.
  const std::string good =
      R"({"version":1,"workspace_id":"ws-1","host_id":"host-1","host_fingerprint":")" + kFingerprint +
      R"(","addresses":["10.0.0.1:7000"]})";
  // Gives the error text of reading one body, or an empty string when the record was read. Only
  // the reading stage runs here, without validate_target.
  auto read = [](std::string body, std::size_t limit = td::kTargetMaxBytes) {
    td::Response r;
    r.status = 200;
    r.body = std::move(body);
    return error_of([&] { (void)td::read_bounded_json<td::TargetResponse>(r, limit); });
  };
  EXPECT_EQ(read(good), "");  // no relay addresses: none
  // Cutting the final brace and appending one more member with its own brace keeps the JSON well
  // formed. The refusal therefore comes from the unknown key, not from the syntax.
  EXPECT_EQ(read(good.substr(0, good.size() - 1) + R"(,"punch_token":"x"})"), "Team directory response was malformed");
  // JSON allows trailing white space, so padding changes the size and nothing else. A body of
  // exactly kTargetMaxBytes is accepted and one byte more is refused, which makes the bound
  // inclusive.
  EXPECT_EQ(read(good + std::string(td::kTargetMaxBytes - good.size(), ' ')), "");
  EXPECT_EQ(read(good + std::string(td::kTargetMaxBytes + 1 - good.size(), ' ')),
            "Team directory response was too large");
  td::Response declared;
  declared.status = 200;
  declared.overflow = true;  // the client stopped at a declared length over the bound
  // No body is set on this response, yet the answer is the size message and not the malformed one:
  // the overflow flag decides before any parsing.
  EXPECT_EQ(error_of([&] { (void)td::read_bounded_json<td::TargetResponse>(declared, 8192); }),
            "Team directory response was too large");
}

// Statuses 429 and 503 are settled without reading the body, so "<html>" does no harm there. For
// the others the body must be a JSON object whose code, if present, is a string or null. Codes are
// matched by exact case, and a known code outranks the status: 400 with "rate_limited" reads as
// rate limited. The desktop code counts only with 409; under 404 it falls back to the general
// message.
TEST(TeamDirectoryRefusal, StatusesAndCodes) {
  struct Case {
    std::uint16_t status;
    std::string body;
    // The messages of the nested errors from the outermost inwards, joined by ": ".
    std::string chain;
  } cases[] = {
      {429, "<html>", "Team directory is temporarily rate limited: Team directory HTTP 429 Too Many Requests"},
      {503, "<html>",
       "Team directory request failed (HTTP 503 Service Unavailable): Team directory HTTP 503 Service Unavailable"},
      {409, R"({"code":"desktop_unavailable"})", "the Windows host desktop is unavailable"},
      {404, R"({"code":"desktop_unavailable"})",
       "Team directory request failed (HTTP 404 Not Found): Team directory HTTP 404 Not Found"},
      {409, R"({"code":"host_busy"})", "the selected Team host is busy: Team directory HTTP 409 Conflict"},
      {409, R"({"code":"host_full","detail":"x"})", "the selected Team host is full: Team directory HTTP 409 Conflict"},
      {404, R"({"code":"not_found"})", "the selected Team resource was not found: Team directory HTTP 404 Not Found"},
      {409, R"({"code":"host_offline"})", "the selected Team host is offline: Team directory HTTP 409 Conflict"},
      {401, R"({"code":"unauthorized"})",
       "Team viewer registration is no longer authorized: Team directory HTTP 401 Unauthorized"},
      {400, R"({"code":"rate_limited"})",
       "Team directory is temporarily rate limited: Team directory HTTP 400 Bad Request"},
      {426, R"({"code":"update_required"})",
       "the selected Team host requires an update: Team directory HTTP 426 Upgrade Required"},
      {409, R"({"code":"HOST_BUSY"})", "Team directory request failed (HTTP 409 Conflict): Team directory HTTP 409 Conflict"},
      {403, "{}", "Team directory request failed (HTTP 403 Forbidden): Team directory HTTP 403 Forbidden"},
      {302, R"({"code":null})", "Team directory request failed (HTTP 302 Found): Team directory HTTP 302 Found"},
      {404, "<html></html>", "Team directory response was malformed"},
      {404, R"({"code":404})", "Team directory response was malformed"},
      {204, "", "Team directory response was malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    td::Response r;
    r.status = c.status;
    r.body = c.body;
    // Filled in while the error object is still at hand, since error_of passes on only its text.
    std::optional<std::uint16_t> beneath;
    bool desktop = false;
    EXPECT_EQ(error_of([&] {
                try {
                  td::throw_refusal(r);
                } catch (const qz_base::Error& e) {
                  beneath = td::directory_status(e);
                  desktop = qz_base::has<qz_net::reach::HostDesktopUnavailable>(e);
                  // Rethrown so that the enclosing error_of still sees the error. Swallowing it
                  // here would make every row look like a success.
                  throw;
                }
              }),
              c.chain);
    // Callers classify by the status beneath, or by the desktop's own kind.
    const bool has_status = c.chain.find("Team directory HTTP") != std::string::npos;
    // A malformed answer carries no status, even when the response had one: 404 with an HTML body
    // ends without a status beneath. The desktop refusal has none either and is recognised by its
    // type.
    EXPECT_EQ(beneath.has_value(), has_status);
    if (has_status) {
      // This is the status as received, not the one the message suggests: the 400 "rate_limited"
      // row must still give 400 here.
      EXPECT_EQ(*beneath, c.status);
    }
    EXPECT_EQ(desktop, c.chain == "the Windows host desktop is unavailable");
  }
}

// The final slash of the authority does not double up with the path. An id may have 1 to 128
// characters: 128 pass, 129 and none are refused. An underscore is fine in an id but a dot is not,
// and the label given by the caller ends up in the message.
TEST(TeamDirectoryUrl, HostPathsUnderTheAuthority) {
  EXPECT_EQ(td::host_url("https://team.example:8443/", "ws-1", "host_2", "target"),
            "https://team.example:8443/v2/viewer/workspaces/ws-1/hosts/host_2/target");
  EXPECT_EQ(error_of([] { td::validate_id(std::string(129, 'w'), "workspace id"); }), "invalid Team workspace id");
  EXPECT_EQ(error_of([] { td::validate_id("ws.1", "workspace id"); }), "invalid Team workspace id");
  EXPECT_EQ(error_of([] { td::validate_id("", "host id"); }), "invalid Team host id");
  EXPECT_EQ(error_of([] { td::validate_id(std::string(128, 'h'), "host id"); }), "");
}

}  // namespace
