// The Team viewer registration as the viewer reads it: the two shapes, their checks in order,
// the private-file rules, and the policy of the pinned host.
#include "stream/managed/viewer.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "stream/managed/policy.hpp"
#include "tests/support/temp_folder.hpp"

namespace ms = qz_stream::managed_session;
namespace fs = std::filesystem;

namespace {

// Sixty-four hex digits in mixed case, so a loader that changed the case would fail the
// comparisons below.
const std::string kToken = std::string(32, 'a') + std::string(32, 'B');
// Decodes to 31 zero bytes and a last byte of 0xff; "Ff" covers both letter cases.
const std::string kFingerprint = std::string(62, '0') + "Ff";

// `version` goes in without quotes, as a JSON number; the doubled braces are fmt's escape for
// literal ones. Values are not escaped, so an argument must not contain quotes or backslashes.
std::string v1(const std::string& version = "1", const std::string& workspace = "ws-1",
               const std::string& token = kToken, const std::string& fingerprint = kFingerprint) {
  return fmt::format(R"({{"version":{},"authority":"http://127.0.0.1:9","workspace_id":"{}","host_id":"host-1",)"
                     R"("host_fingerprint":"{}","viewer_token":"{}"}})",
                     version, workspace, fingerprint, token);
}

// `extra` lands just before the closing brace, so it has to bring its own leading comma, as in
// `,"host_id":"h"`.
std::string v2(const std::string& version = "2", const std::string& extra = "",
               const std::string& authority = "https://team.example") {
  return fmt::format(R"({{"version":{},"authority":"{}","viewer_token":"{}"{}}})", version, authority, kToken, extra);
}

class ViewerFile : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.path / "managed-viewer.json"; }
  // The mode is set after the text is written, so a file can end up read-only, or open to others,
  // whatever the umask.
  void write(const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(path_, std::ios::binary) << text;
    fs::permissions(path_, mode, fs::perm_options::replace);
  }
  // Returns an empty string when the load succeeds, so a test that expects a message fails on an
  // accepted file.
  std::string load_error() {
    try {
      (void)ms::load_viewer_credentials_at(path_);
    } catch (const qz_base::Error& e) {
      return e.chain();
    }
    return "";
  }

  qz_test::TempFolder dir_{"qz-viewer-file"};
  fs::path path_;
};

TEST_F(ViewerFile, NoFileIsNoRegistration) {
  EXPECT_FALSE(ms::load_viewer_credentials_at(path_));
  EXPECT_EQ(ms::policy_for_pinned(std::nullopt, {}), nullptr);
}

TEST_F(ViewerFile, VersionOnePinsTheHostAndKeepsTheTokenAsWritten) {
  write(v1());
  const auto c = ms::load_viewer_credentials_at(path_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->authority, "http://127.0.0.1:9/");
  EXPECT_EQ(c->viewer_token, kToken);
  ASSERT_TRUE(c->pinned);
  EXPECT_EQ(c->pinned->workspace_id, "ws-1");
  EXPECT_EQ(c->pinned->host_fingerprint[31], 0xff);
  ASSERT_TRUE(c->client);

  // A copy, so that flipping a bit below leaves the credentials' own fingerprint alone.
  auto expected = c->pinned->host_fingerprint;
  const auto policy = ms::policy_for_pinned(c, expected);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->host_id, "host-1");
  EXPECT_EQ(policy->client, c->client);  // one client, shared
  // Byte 0 goes from 0x00 to 0x01: a single differing bit must be enough for a refusal.
  expected[0] ^= 1;
  try {
    (void)ms::policy_for_pinned(c, expected);
    ADD_FAILURE() << "another host's fingerprint was accepted";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.chain(), "managed viewer target fingerprint does not match the selected host");
  }
}

TEST_F(ViewerFile, VersionTwoHasNoPinnedHost) {
  write(v2());
  const auto c = ms::load_viewer_credentials_at(path_);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->pinned);
  EXPECT_EQ(c->authority, "https://team.example/");
  EXPECT_EQ(ms::policy_for_pinned(c, {}), nullptr);
  // Without a pinned host the ids and fingerprint come from the caller; authority, token and
  // client come from the credentials.
  const auto chosen = ms::ManagedViewerPolicy::selected(*c, "ws-9", "host-9", {});
  EXPECT_EQ(chosen->workspace_id, "ws-9");
  EXPECT_EQ(chosen->viewer_token, kToken);
}

// The non-ASCII token is 62 digits plus a two-byte character, 64 bytes in all, so its length is
// right and it has to fail on its characters. The version 2 file with a host id fits neither
// shape: it lacks keys of version 1 and has one that version 2 does not know.
TEST_F(ViewerFile, RefusedFilesGiveTheirMessage) {
  const std::string p = path_.string();
  const std::string not_a_shape = fmt::format(
      "invalid managed viewer configuration {}: data did not match any variant of untagged enum ViewerFile", p);
  struct Case {
    const char* name;
    std::string text;
    fs::perms mode;
    std::string message;  // the start of the chain
  } cases[] = {
      {"six keys, version 2", v1("2"), fs::perms::owner_read, "unsupported managed configuration version 2"},
      {"three keys, version 1", v2("1"), fs::perms::owner_read, "unsupported managed configuration version 1"},
      {"version 2 with a host id", v2("2", R"(,"host_id":"h")"), fs::perms::owner_read, not_a_shape},
      {"not JSON", "{", fs::perms::owner_read, fmt::format("invalid managed viewer configuration {}: ", p)},
      {"63-digit token", v1("1", "ws-1", kToken.substr(1)), fs::perms::owner_read, "invalid managed viewer_token"},
      {"65-digit token", v1("1", "ws-1", kToken + "a"), fs::perms::owner_read, "invalid managed viewer_token"},
      {"non-ASCII token", v1("1", "ws-1", kToken.substr(2) + "\u00e9"), fs::perms::owner_read,
       "invalid managed viewer_token"},
      {"empty workspace", v1("1", ""), fs::perms::owner_read, "invalid managed workspace_id"},
      {"129-character workspace", v1("1", std::string(129, 'w')), fs::perms::owner_read,
       "invalid managed workspace_id"},
      {"short fingerprint", v1("1", "ws-1", kToken, kFingerprint.substr(2)), fs::perms::owner_read,
       "host_fingerprint must be 64 hexadecimal characters: invalid hexadecimal value"},
      {"plain http elsewhere", v2("2", "", "http://team.example"), fs::perms::owner_read,
       "managed authority must use HTTPS"},
      {"mode 0644", v2(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
       fmt::format("managed configuration {} must be owned by this user and mode 0600 or stricter", p)},
      {"16385 bytes", v2() + std::string(16385 - v2().size(), ' '), fs::perms::owner_read,
       fmt::format("managed configuration {} is too large", p)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row's file may be owner-read only, which an ordinary user cannot reopen for
    // writing, so each row starts with a new file.
    fs::remove(path_);
    write(c.text, c.mode);
    // Only the start is compared, since the JSON decoder's own detail can follow it.
    EXPECT_EQ(load_error().substr(0, c.message.size()), c.message);
  }
}

TEST_F(ViewerFile, ALinkIsNotFollowed) {
  const fs::path real = dir_.path / "real.json";
  std::ofstream(real) << v2();
  // The target itself meets the private-file rules, so the link is the only thing left to refuse.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::create_symlink(real, path_);
  EXPECT_NE(load_error().find("symbolic links"), std::string::npos) << load_error();
}

TEST_F(ViewerFile, ExactlyTheBoundIsRead) {
  // Trailing spaces are valid JSON white space, so the padding changes only the size; the
  // 16385-byte row above is one past this bound.
  write(v2() + std::string(ms::kPolicyMaxBytes - v2().size(), ' '));
  EXPECT_TRUE(ms::load_viewer_credentials_at(path_));
}

}  // namespace
