// The account display cache in a private directory of the test's own.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "launcher/account/verified_account.hpp"
#include "stream/account.hpp"

namespace {

namespace fs = std::filesystem;
namespace la = qz_launcher::account;

// Gives each test a fresh directory, so neither a cache file nor a lock is carried over from
// another test.
class VerifiedAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "qz-verified-XXXXXX").string();
    // mkdtemp fills in the XXXXXX within the string itself and creates the directory for its owner
    // only.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override { fs::remove_all(dir); }
  // The mode is set explicitly after writing, so the result does not depend on the umask.
  void write(const std::string& text, unsigned mode = 0600) {
    std::ofstream(dir / "verified-account.json") << text;
    ::chmod((dir / "verified-account.json").c_str(), mode);
  }
  // `extra` lands just before the closing brace, so it has to start with a comma. `version` is
  // pasted in as bare text, which allows numbers the field cannot hold.
  std::string record(const std::string& version, const std::string& extra = "") {
    return R"({"version":)" + version + R"(,"directory":"wss://d","credential_sha256":")" +
           qz_stream::account::credential_sha256("cred") + R"(","email":"a@example.org")" + extra + "}\n";
  }
  fs::path dir;
};

TEST_F(VerifiedAccount, SavedForOneDirectoryAndCredential) {
  la::save_verified_display_email_in(dir, "wss://d ", "cred", "  a@example.org ");
  EXPECT_EQ(la::verified_display_email_in(dir, "wss://d ", "cred"), "a@example.org");
  // The directory is kept with its trailing space, so the same address without it does not match;
  // only the e-mail was trimmed.
  EXPECT_EQ(la::verified_display_email_in(dir, "wss://d", "cred"), std::nullopt);
  EXPECT_EQ(la::verified_display_email_in(dir, "wss://d ", "other"), std::nullopt);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "verified-account.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary is left behind, and the credential itself is not in the file.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) files += entry.path().filename() != ".credential.lock";
  EXPECT_EQ(files, 1u);
  std::ifstream in(dir / "verified-account.json");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // Searched with its quotes, as a plain search would hit the key credential_sha256.
  EXPECT_EQ(text.find("\"cred\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST_F(VerifiedAccount, WhatReadsAsNothing) {
  struct Case {
    const char* what;
    std::string text;
    unsigned mode;
    bool shown;
  };
  // Version 2 is a readable number that is not accepted, while 256 does not even fit the
  // std::uint8_t field. The padding alone is 16384 bytes, so with the other fields the record is
  // over the limit.
  const Case cases[] = {
      {"version 1", record("1"), 0600, true},
      {"extra key", record("1", R"(,"note":"x")"), 0600, true},
      {"version 2", record("2"), 0600, false},
      {"version 256", record("256"), 0600, false},
      {"repeated key", record("1", R"(,"email":"b@example.org")"), 0600, false},
      {"loose mode", record("1"), 0644, false},
      {"too large", record("1", R"(,"pad":")" + std::string(16384, 'x') + "\""), 0600, false},
      {"not json", "{", 0600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.text, c.mode);
    EXPECT_EQ(la::verified_display_email_in(dir, "wss://d", "cred").has_value(), c.shown);
  }
  // The next save replaces a loose file and leaves it private.
  write(record("1"), 0644);
  la::save_verified_display_email_in(dir, "wss://d", "cred", "c@example.org");
  EXPECT_EQ(la::verified_display_email_in(dir, "wss://d", "cred"), "c@example.org");
}

TEST_F(VerifiedAccount, RefusalsAndTheLock) {
  EXPECT_THROW(la::save_verified_display_email_in(dir, " ", "cred", "e"), qz_base::Error);
  EXPECT_THROW(la::save_verified_display_email_in(dir, "d", " ", "e"), qz_base::Error);
  EXPECT_THROW(la::save_verified_display_email_in(dir, "d", "c", " "), qz_base::Error);
  la::save_verified_display_email_in(dir, "d", "c", "e");
  // Taken by the test itself: a second attempt fails at once instead of waiting, even within one
  // process.
  const auto held = qz_stream::account::CredentialLock::acquire(dir);
  try {
    la::save_verified_display_email_in(dir, "d", "c", "e2");
    // Reached only if the save went through in spite of the held lock.
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "credential store is busy");
  }
  // Reading needs the lock too, so the address saved above reads as none while it is held.
  EXPECT_EQ(la::verified_display_email_in(dir, "d", "c"), std::nullopt);
}

}  // namespace
