/*
 * Exercises the credential store on real files in a temporary directory: one token file per role,
 * an older file shared by the roles, a marker that records a sign-out, and a lock around the
 * operations. The tests lay out files with chosen contents and modes, call the store, then compare
 * the result or error text and what is left on disk. They share the fixture's dir_, which
 * table-driven tests wipe and recreate for each row. Resolving needs the network only to verify
 * the older credential, so the addresses used are ones where no answer is expected.
 */
#include "stream/account_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "signal/tls_trust.hpp"

namespace qz_stream::account {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so tests do not see each other's files. The
// members are public because the case tables call them through an AccountStoreTest reference, and
// C++ would not let the derived test classes reach protected members that way.
class AccountStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/qz-account-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "config";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The file stream is a temporary that is closed at the end of its statement, so the content is
  // on disk before the mode changes. The chmod makes the mode exact, whereas the mode at creation
  // depends on the umask. The default of 0600 is one the store accepts.
  void write(std::string_view name, std::string_view content, mode_t mode = 0600) {
    const auto path = dir_ / name;
    std::ofstream(path) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Returns the raw bytes, line end included. A missing file gives nullopt, an empty one an empty
  // string.
  std::optional<std::string> read(std::string_view name) const {
    std::ifstream in(dir_ / name);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Looks at the name itself without following a link, so a link whose target is gone still counts
  // as present.
  bool exists(std::string_view name) const { return fs::exists(fs::symlink_status(dir_ / name)); }
  // The mask drops the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky.
  mode_t mode_of(std::string_view name) const {
    struct stat st {};
    ::lstat((dir_ / name).c_str(), &st);
    return st.st_mode & 07777;
  }
  // Names in the directory other than the lock file.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const auto name = e.path().filename().string();
      if (name != ".credential.lock") out.push_back(name);
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the asynchronous resolve to its end on a runtime of its own. Errors come out as
  // exceptions, which lets callers wrap it in error_of.
  std::optional<std::string> resolve(std::string url, Role role) {
    auto rt = qz_base::Runtime::current_thread({.name = "qz-test"});
    return rt.block_on(resolve_token_in(std::move(url), dir_, role));
  }

  fs::path root_;
  fs::path dir_;
};

// Success is the text "<no error>" and not an empty string, so it cannot be confused with an
// exception that has an empty message.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST_F(AccountStoreTest, NamesOfMarkersAndFiles) {
  EXPECT_EQ(logout_marker_path(dir_, Role::Host), dir_ / "host-token-logged-out");
  EXPECT_EQ(logout_marker_path(dir_, Role::Viewer), dir_ / "viewer-token-logged-out");
  EXPECT_EQ(legacy_token_path(dir_), dir_ / "device-token");
}

// The last argument is the credential that was verified, and it must still be what the older file
// holds. "  legacy-1\n" matches after trimming, is saved as "legacy-1\n" with mode 0600, and the
// older file goes. With a marker or a role file present the older file is left alone. If it now
// holds "legacy-2", the call fails and nothing is written.
TEST_F(AccountStoreTest, MigrationOfAVerifiedLegacyCredential) {
  struct Case {
    const char* what;
    bool marker = false;
    std::optional<std::string> role_file;
    std::optional<std::string> legacy_file;
    std::optional<std::string> result;
    std::string error;
    bool legacy_left = true;
  };
  const Case cases[] = {
      {"moved", false, std::nullopt, "  legacy-1\n", "legacy-1", "", false},
      {"signed out", true, std::nullopt, "legacy-1\n", std::nullopt, "", true},
      {"role file wins", false, "own\n", "legacy-1\n", "own", "", true},
      {"legacy gone", false, std::nullopt, std::nullopt, std::nullopt, "", false},
      {"legacy changed", false, std::nullopt, "legacy-2\n", std::nullopt,
       "the legacy credential changed while its role was being verified", true},
  };
  for (const auto& c : cases) {
    // A clean directory for each row. The marker from "signed out" would otherwise also sign out
    // the "role file wins" row after it.
    fs::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    if (c.marker) write("viewer-token-logged-out", "logged out\n");
    if (c.role_file) write("viewer-token", *c.role_file);
    if (c.legacy_file) write("device-token", *c.legacy_file);
    // The function under test expects its caller to hold the lock. It is held until the end of
    // this loop body, so it is released before the next row removes the directory.
    const auto lock = CredentialLock::acquire(dir_);
    std::optional<std::string> got;
    const std::string err = error_of([&] { got = migrate_verified_legacy_locked(dir_, Role::Viewer, "legacy-1"); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "<no error>") << c.what;
      EXPECT_EQ(got, c.result) << c.what;
    } else {
      EXPECT_EQ(err, c.error) << c.what;
    }
    EXPECT_EQ(exists("device-token"), c.legacy_left) << c.what;
    if (std::string(c.what) == "moved") {
      EXPECT_EQ(read("viewer-token"), "legacy-1\n");
      EXPECT_EQ(mode_of("viewer-token"), 0600u);
    }
    // Neither a sign-out nor a changed older file may leave a new role credential behind.
    if (c.marker || !c.error.empty()) {
      EXPECT_FALSE(exists("viewer-token")) << c.what;
    }
  }
}

// Three answers settle the matter locally: a marker means signed out whatever files exist, then
// the role's own file is used, and with no older file there is nothing to verify. Tokens are
// trimmed, so a file of white space counts as no credential, and another role's file is ignored.
TEST_F(AccountStoreTest, ResolveWithoutTheNetwork) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"nothing saved", {}, std::nullopt},
      {"own credential", {{"viewer-token", " v-1 \n"}, {"device-token", "legacy\n"}}, "v-1"},
      {"signed out beats both files",
       {{"viewer-token", "v-1\n"}, {"device-token", "legacy\n"}, {"viewer-token-logged-out", "logged out\n"}},
       std::nullopt},
      {"other role's file is not ours", {{"host-token", "h-1\n"}}, std::nullopt},
      {"white space only", {{"viewer-token", " \n\t"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    for (const auto& [name, content] : c.files) write(name, content);
    // An address nobody listens on: reaching the network here would be a failure.
    EXPECT_EQ(resolve("ws://127.0.0.1:1/v1/registry", Role::Viewer), c.expected) << c.what;
  }
}

// Neither "fresh" nor "config" exists yet, so resolving has to create the parent as well, and the
// credential directory ends up private to its owner. With no older file to verify, the address is
// not contacted.
TEST_F(AccountStoreTest, ResolveCreatesAMissingDirectory) {
  dir_ = root_ / "fresh" / "config";
  EXPECT_EQ(resolve("wss://directory.test/v1/registry", Role::Viewer), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The lock is held by this same thread, so an operation that waited for it would hang the test.
// Each one has to fail at once with the busy message.
TEST_F(AccountStoreTest, HeldLockMakesEveryLockingOperationBusy) {
  write("viewer-token", "v-1\n");
  write("device-token", "legacy\n");
  const auto held = CredentialLock::acquire(dir_);
  const std::string busy = "credential store is busy";
  EXPECT_EQ(error_of([&] { (void)resolve("ws://127.0.0.1:1", Role::Viewer); }), busy);
  EXPECT_EQ(error_of([&] { (void)strict_token_in(dir_, Role::Viewer); }), busy);
  EXPECT_EQ(error_of([&] { (void)save_token_in(dir_, Role::Viewer, "v-2"); }), busy);
  EXPECT_EQ(error_of([&] { forget_token_in(dir_, Role::Viewer); }), busy);
  EXPECT_EQ(error_of([&] { (void)compare_and_forget_token_in(dir_, Role::Viewer, "v-1"); }), busy);
  // The presence check does not throw under a held lock: it answers false although the file is
  // there, so false does not prove that the file is missing.
  EXPECT_FALSE(legacy_token_exists_in(dir_));
  // Nothing was touched and no temporary file was left.
  EXPECT_EQ(entries(), (std::vector<std::string>{"device-token", "viewer-token"}));
  EXPECT_EQ(read("viewer-token"), "v-1\n");
}

// An unsafe file stops the resolve with an error and is not treated as missing. This holds for the
// marker and the older file as well as for the role's own credential.
TEST_F(AccountStoreTest, UnsafeFilesFailTheResolve) {
  struct Case {
    const char* what;
    std::function<void(AccountStoreTest&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"loose credential", [](AccountStoreTest& t) { t.write("viewer-token", "v\n", 0644); },
       "credential file permissions are not private"},
      {"loose marker", [](AccountStoreTest& t) { t.write("viewer-token-logged-out", "logged out\n", 0640); },
       "credential file permissions are not private"},
      {"linked credential",
       [](AccountStoreTest& t) {
         // The link's target is an ordinary private file, so the link itself is the only thing to
         // object to.
         t.write("elsewhere", "v\n");
         fs::create_symlink(t.dir_ / "elsewhere", t.dir_ / "viewer-token");
       },
       // The file is opened without following a link, which the kernel refuses.
       "Too many levels of symbolic links"},
      {"oversized legacy", [](AccountStoreTest& t) { t.write("device-token", std::string(16385, 'x')); },
       "credential file is unexpectedly large"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    c.arrange(*this);
    const std::string err = error_of([&] { (void)resolve("ws://127.0.0.1:1", Role::Viewer); });
    // Looks for the text within the message, since the error may carry more context around it.
    EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
  }
}

TEST_F(AccountStoreTest, LegacyCredentialIsNeverSentInTheClearToAnotherMachine) {
  write("device-token", "legacy\n");
  const std::string err = error_of([&] { (void)resolve("ws://192.0.2.1/v1/registry", Role::Viewer); });
  EXPECT_EQ(err, qz_signal::tls_trust::CleartextCredentialRefused().message());
  EXPECT_EQ(read("device-token"), "legacy\n");
}

// The older credential can be sent to the loopback address, so this gets as far as the request and
// fails there. A failed check says nothing about the token, so its file must stay for a later
// attempt and no role file may appear.
TEST_F(AccountStoreTest, FailedIdentityRequestLeavesTheLegacyFileAndTheLock) {
  write("device-token", "legacy\n");
  const std::string err = error_of([&] { (void)resolve("ws://127.0.0.1:1/v1/registry", Role::Viewer); });
  EXPECT_NE(err.find("error sending request"), std::string::npos) << err;
  EXPECT_EQ(read("device-token"), "legacy\n");
  EXPECT_FALSE(exists("viewer-token"));
  // The lock was given back.
  EXPECT_NO_THROW((void)CredentialLock::acquire(dir_));
}

TEST_F(AccountStoreTest, SaveForgetAndMarkers) {
  // A loose file is refused by reads but repaired by a save.
  write("viewer-token", "old\n", 0644);
  EXPECT_NE(error_of([&] { (void)strict_token_in(dir_, Role::Viewer); }).find("permissions are not private"),
            std::string::npos);
  write("verified-account.json", "{}");
  write("viewer-token-logged-out", "logged out\n");
  // One save does several things: it trims " new \n" to "new", replaces the file with the 0644
  // mode by one with 0600, and removes both the sign-out marker and verified-account.json. Had the
  // marker stayed, the new credential would be ignored.
  save_token_in(dir_, Role::Viewer, " new \n");
  EXPECT_EQ(read("viewer-token"), "new\n");
  EXPECT_EQ(mode_of("viewer-token"), 0600u);
  EXPECT_FALSE(exists("viewer-token-logged-out"));
  EXPECT_FALSE(exists("verified-account.json"));
  EXPECT_EQ(strict_token_in(dir_, Role::Viewer), "new");

  // An empty credential is refused and the old one stays.
  EXPECT_EQ(error_of([&] { save_token_in(dir_, Role::Viewer, "  "); }), "refusing to save an empty credential");
  EXPECT_EQ(read("viewer-token"), "new\n");

  // Compare-and-forget with another credential changes nothing.
  EXPECT_FALSE(compare_and_forget_token_in(dir_, Role::Viewer, "other"));
  EXPECT_EQ(read("viewer-token"), "new\n");
  // The stored "new\n" is compared without its line end. On a match the credential is removed and
  // the marker is written, so later reads see a sign-out and not merely a missing file.
  EXPECT_TRUE(compare_and_forget_token_in(dir_, Role::Viewer, "new"));
  EXPECT_FALSE(exists("viewer-token"));
  EXPECT_EQ(read("viewer-token-logged-out"), "logged out\n");
  EXPECT_EQ(strict_token_in(dir_, Role::Viewer), std::nullopt);

  // Signed out wins over a credential that is present anyway.
  write("viewer-token", "again\n");
  EXPECT_EQ(strict_token_in(dir_, Role::Viewer), std::nullopt);
  // Works with the marker already in place and still removes the leftover credential.
  forget_token_in(dir_, Role::Viewer);
  EXPECT_FALSE(exists("viewer-token"));
}

// The third argument is what the caller believes is stored, with nullopt for no credential. The
// first save finds none and writes "h-1". After that nullopt and "h-0" are both out of date and
// leave the file as it is, while "h-1" matches and is replaced by "h-2".
TEST_F(AccountStoreTest, CompareAndSave) {
  EXPECT_NO_THROW(compare_and_save_token_in(dir_, Role::Host, std::nullopt, "h-1"));
  const std::string changed = "the role credential changed while registration was in progress";
  EXPECT_EQ(error_of([&] { compare_and_save_token_in(dir_, Role::Host, std::nullopt, "h-2"); }), changed);
  EXPECT_EQ(error_of([&] { compare_and_save_token_in(dir_, Role::Host, std::string("h-0"), "h-2"); }), changed);
  EXPECT_EQ(read("host-token"), "h-1\n");
  EXPECT_NO_THROW(compare_and_save_token_in(dir_, Role::Host, std::string("h-1"), "h-2"));
  EXPECT_EQ(read("host-token"), "h-2\n");
}

// A sign-out marker hides the older file from this check. Unlike resolving, asking about a missing
// directory answers false and does not create it.
TEST_F(AccountStoreTest, LegacyPresence) {
  EXPECT_FALSE(legacy_token_exists_in(dir_));
  write("device-token", "legacy\n");
  EXPECT_TRUE(legacy_token_exists_in(dir_));
  write("viewer-token-logged-out", "logged out\n");
  EXPECT_FALSE(legacy_token_exists_in(dir_));
  EXPECT_FALSE(legacy_token_exists_in(root_ / "missing"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// A configured name is returned as given. An empty one falls back to a name that is never empty
// and has no dot, so a domain part would not show in it.
TEST(DeviceName, ConfiguredOrHostName) {
  EXPECT_EQ(default_device_name("desk"), "desk");
  const std::string name = default_device_name("");
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('.'), std::string::npos);
}

}  // namespace
}  // namespace qz_stream::account
