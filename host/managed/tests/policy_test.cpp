/*
 * Loads policy files from a temporary directory of each test's own, then checks the validators,
 * the startup trace line and the sorting of controller errors by direct calls. A file test builds
 * its text with policy_json, puts it in place with write, which also sets the mode, and then loads
 * it. Errors are compared as text through error_of, where an empty string means that nothing was
 * thrown.
 */
#include "stream/managed/policy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "host/managed/tests/fixtures.hpp"

#include "stream/managed/records.hpp"

namespace ms = qz_stream::managed_session;
namespace fs = std::filesystem;

namespace {

const std::string kToken(64, 'a');
// 64 digits make 32 bytes. The last one is 0xff, so this differs from the value-initialised
// fingerprint that the identity check must refuse.
const std::string kFingerprint = std::string(62, '0') + "ff";

// The version goes in without quotes, so a caller can try any number. Extra text lands just before
// the closing brace and must bring its own leading comma, as in ,"note":"x". Doubled braces are
// how fmt writes a single one.
std::string policy_json(const std::string& extra = "", const std::string& version = "1",
                        const std::string& workspace = "ws-1") {
  return fmt::format(
      R"({{"version":{},"authority":"http://127.0.0.1:9/","workspace_id":"{}","host_id":"host-1",)"
      R"("host_token":"{}","host_fingerprint":"{}"{}}})",
      version, workspace, kToken, kFingerprint, extra);
}

using qz_test::managed::error_of;

// Gives each test a directory that passes the loader's own checks, so a refusal comes from what
// the test did to it.
class PolicyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the counter does so for
    // tests within one program.
    dir_ = fs::temp_directory_path() / fmt::format("qz-policy-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    // Set outright because the umask decides the mode of a new directory, and the loader refuses
    // one that others may write to.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    path_ = dir_ / "managed-host.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the mode changes. Setting the mode first could bar the writing.
    std::ofstream(path_, std::ios::binary) << text;
    fs::permissions(path_, mode, fs::perm_options::replace);
  }
  std::string load_error() {
    return error_of([&] { (void)ms::load_host_policy_at(path_); });
  }

  static inline int counter_ = 0;
  fs::path dir_;
  fs::path path_;
};

// A missing file gives a null policy and no error, unlike the unfit files below, which throw.
TEST_F(PolicyFile, AbsentFileIsNoPolicy) { EXPECT_EQ(ms::load_host_policy_at(path_), nullptr); }

TEST_F(PolicyFile, ValidFileLoadsWithNormalisedAuthority) {
  write(policy_json());
  const auto policy = ms::load_host_policy_at(path_);
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->authority, "http://127.0.0.1:9/");
  EXPECT_EQ(policy->workspace_id, "ws-1");
  EXPECT_EQ(policy->fingerprint_hex(), kFingerprint);
  // The file has no key for the gate, so it is null after loading.
  EXPECT_EQ(policy->approval_gate, nullptr);
  EXPECT_EQ(error_of([&] { policy->verify_local_identity(policy->host_fingerprint); }), "");
  EXPECT_EQ(error_of([&] { policy->verify_local_identity({}); }),
            "managed host fingerprint does not match the loaded host identity");
}

TEST_F(PolicyFile, OwnerModesAreAccepted) {
  for (auto mode : {fs::perms::owner_read | fs::perms::owner_write, fs::perms::owner_read, fs::perms::owner_all}) {
    write(policy_json(), mode);
    EXPECT_NE(ms::load_host_policy_at(path_), nullptr);
    // The read-only file of the second round could not be opened for writing in the third, so each
    // is removed.
    fs::remove(path_);
  }
}

TEST_F(PolicyFile, UnsafeFilesAreRefusedWithTheirMessage) {
  const std::string p = path_.string();
  // Each case builds one unfit file and names the start of its error. Version 256 fails with the
  // general decoding message, while 2 is read and then refused by its value.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"group readable", [&] { write(policy_json(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read); },
       fmt::format("managed configuration {} must be owned by this user and mode 0600 or stricter", p)},
      {"symbolic link",
       [&] {
         // The target is a valid file with an accepted mode, so the link itself is the only reason
         // for refusal.
         const fs::path target = dir_ / "real.json";
         std::ofstream(target) << policy_json();
         fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         fs::create_symlink(target, path_);
       },
       fmt::format("open {}: Too many levels of symbolic links (os error 40)", p)},
      {"16385 bytes", [&] { write(policy_json() + std::string(16385 - policy_json().size(), ' ')); },
       fmt::format("managed configuration {} is too large", p)},
      {"group-writable directory",
       [&] {
         // The file is written first and stays acceptable; only the directory's mode is wrong.
         write(policy_json());
         fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_write, fs::perm_options::replace);
       },
       fmt::format("managed configuration directory {} must be owned by this user and not group/other writable",
                   dir_.string())},
      {"directory", [&] { fs::create_directory(path_); }, fmt::format("managed configuration {} must be a regular file", p)},
      {"unknown key", [&] { write(policy_json(R"(,"note":"x")")); }, "invalid managed host configuration"},
      {"version 256", [&] { write(policy_json("", "256")); }, "invalid managed host configuration"},
      {"version 2", [&] { write(policy_json("", "2")); }, "unsupported managed configuration version 2"},
      {"workspace with a full stop", [&] { write(policy_json("", "1", "ws.1")); }, "invalid managed workspace_id"},
      {"empty workspace", [&] { write(policy_json("", "1", "")); }, "invalid managed workspace_id"},
      {"129-character workspace", [&] { write(policy_json("", "1", std::string(129, 'w'))); },
       "invalid managed workspace_id"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path may hold a file, a link or a directory from the case before, and the directory's
    // mode may have been loosened, so both are reset.
    fs::remove_all(path_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    c.make();
    // Only the beginning is compared, which leaves room for details after it.
    EXPECT_EQ(load_error().substr(0, c.message.size()), c.message);
  }
}

TEST_F(PolicyFile, ExactlyTheLimitIsRead) {
  const std::string json = policy_json();
  // Trailing spaces are allowed in JSON, so they bring the file to the limit without changing its
  // meaning. One byte too many is among the refused cases above.
  write(json + std::string(ms::kPolicyMaxBytes - json.size(), ' '));
  EXPECT_NE(ms::load_host_policy_at(path_), nullptr);
}

// An id has 1 to 128 characters; letters, digits, hyphen and underscore pass, a full stop or a
// space does not. The field's name is passed in for the message.
TEST(ManagedValidators, Ids) {
  EXPECT_EQ(error_of([] { ms::validate_id("grant_id", std::string(128, 'g')); }), "");
  EXPECT_EQ(error_of([] { ms::validate_id("grant_id", "a-b_C9"); }), "");
  for (const std::string& bad : {std::string(129, 'g'), std::string(), std::string("a.b"), std::string("a b")}) {
    EXPECT_EQ(error_of([&] { ms::validate_id("grant_id", bad); }), "invalid managed grant_id") << bad;
  }
}

TEST(ManagedValidators, Tokens) {
  EXPECT_EQ(error_of([] { ms::validate_token("host_token", std::string(64, 'F')); }), "");
  // One digit short, one too many, and the right length with a character that is not hexadecimal.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_EQ(error_of([&] { ms::validate_token("host_token", bad); }), "invalid managed host_token");
  }
}

TEST(ManagedValidators, Authorities) {
  const std::string https_only = "managed authority must use HTTPS (HTTP is only allowed for explicit localhost tests)";
  const std::string creds = "managed authority may not contain credentials, query, or fragment";
  struct Case {
    const char* text;
    std::string result;  // the normalised URL, or "!" + the error
  } cases[] = {
      {"https://team.example", "https://team.example/"},
      {"https://team.example/", "https://team.example/"},
      {"https://team.example:8443", "https://team.example:8443/"},
      {"http://127.0.0.1", "http://127.0.0.1/"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"http://127.9.9.9:1", "http://127.9.9.9:1/"},
      {"http://[::1]:80", "http://[::1]:80/"},
      {"http://localhost", "!" + https_only},
      {"http://10.0.0.1", "!" + https_only},
      {"ftp://team.example", "!" + https_only},
      {"https://team.example/api", "!managed authority must not contain a path"},
      {"https://user@team.example", "!" + creds},
      {"https://team.example?", "!" + creds},
      {"https://team.example#", "!" + creds},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = ms::validate_authority(c.text);
    } catch (const qz_base::Error& e) {
      // The mark keeps an error from being taken for a normalised URL, as no URL begins with it.
      got = "!" + e.message();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
  // 25 characters are exactly "invalid managed authority"; what follows is not pinned.
  EXPECT_EQ(error_of([] { ms::validate_authority("not a url"); }).substr(0, 25), "invalid managed authority");
}

TEST(ManagedValidators, HexRoundTripAndFingerprint) {
  // Two digits make a byte: 32 times 'A' gives 16 bytes of 0xAA, then come 16 zero bytes. Writing
  // them back gives lower case, so the text differs from the input in case only.
  const auto bytes = ms::decode_hex<32>(std::string(32, 'A') + std::string(32, '0'));
  EXPECT_EQ(bytes[0], 0xAA);
  EXPECT_EQ(bytes[31], 0x00);
  EXPECT_EQ(ms::hex(bytes), std::string(32, 'a') + std::string(32, '0'));
  EXPECT_EQ(error_of([] { ms::parse_fingerprint(std::string(63, '0')); }),
            "host_fingerprint must be 64 hexadecimal characters: invalid hexadecimal value");
  // 128 characters is the right length for 64 bytes, so the last character alone is at fault.
  EXPECT_EQ(error_of([] { ms::decode_hex<64>(std::string(127, '0') + "x"); }), "invalid hexadecimal value");
}

TEST(ManagedStartupTrace, OnlyExactlyOneSwitchesItOn) {
  EXPECT_EQ(ms::startup_trace_line("1", "host-consume-post", std::chrono::milliseconds(12)),
            "startup trace: managed host-consume-post 12ms\n");
  // Near misses of "1", among them one with a trailing space, must leave the trace off; so must a
  // null pointer, which getenv returns for an unset variable.
  for (const char* off : {"true", "01", "1 ", ""}) {
    EXPECT_EQ(ms::startup_trace_line(off, "x", {}), std::nullopt) << off;
  }
  EXPECT_EQ(ms::startup_trace_line(nullptr, "x", {}), std::nullopt);
}

// Only the failure to connect is worth another try here; a denial and a 503 answer both came from
// the controller and are not retried.
TEST(ManagedControllerErrors, DeniedAndRetryClasses) {
  const auto denied = ms::ControllerError::denied(404);
  EXPECT_EQ(denied.chain(), "controller denied managed session (404 Not Found)");
  // The status is found although the denial is wrapped in another error.
  EXPECT_EQ(ms::broker_denial_status(qz_base::Error("consume", denied)), 404);
  EXPECT_FALSE(ms::retryable_host_controller_error(denied));

  // There is no HTTP status in this failure, so it can be retried but gives no denial status.
  const auto refused = ms::ControllerError::other(
      ms::ControllerRequestFailure(3, 0, ms::TransportFailure("Connection refused", true)));
  EXPECT_TRUE(ms::retryable_host_controller_error(qz_base::Error("outer", refused)));
  EXPECT_EQ(refused.chain(), "managed controller request failed: controller request stage failed: Connection refused");
  EXPECT_EQ(ms::broker_denial_status(refused), std::nullopt);

  const auto status = ms::ControllerError::other(
      ms::ControllerRequestFailure(6, 503, qz_base::Error("controller returned 503 Service Unavailable")));
  EXPECT_FALSE(ms::retryable_host_controller_error(status));
  // An error with no controller error inside it is not retried either.
  EXPECT_FALSE(ms::retryable_host_controller_error(qz_base::Error("no controller error")));
}

}  // namespace
