// The directory ask against the fake directory, with the viewer credential from the credential
// store of an isolated profile, and the device identity request against the fake account API.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "signal/login.hpp"
#include "signal/tls_trust.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "stream/signal_client.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/fakes/directory_tls.hpp"

namespace {

namespace fs = std::filesystem;
using qz_signal::Response;
using qz_test::AccountApiReply;
using qz_test::DirectoryCarrier;
using qz_test::DirectoryStep;
using qz_test::FakeAccountApi;
using qz_test::FakeDirectory;
using qz_stream::account::Role;

// The profile is resolved once per process: make it isolated before anything asks.
const fs::path& profile_root() {
  // The function-local static runs its initialiser once, on the first call. mkdtemp replaces the
  // trailing X characters inside tmpl, so the same array then holds the real path for both the
  // environment variable and the returned path. A failure aborts the process, because going on
  // would leave the tests without an isolated profile.
  static const fs::path root = [] {
    char tmpl[] = "/tmp/qz-ask-profile-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    ::setenv("QUENZEL_PROFILE_DIR", tmpl, 1);
    return fs::path(tmpl);
  }();
  return root;
}
// The isolated profile is made when the tests start, not when the program starts: listing the
// tests (as the build does) makes nothing that would be left behind. Removed when they end.
class IsolatedProfile : public ::testing::Environment {
 public:
  void SetUp() override { (void)profile_root(); }
  void TearDown() override { fs::remove_all(profile_root()); }
};
// Registering happens before main, but SetUp and the directory it makes wait until the tests are
// run. GoogleTest owns the environment and deletes it, so the pointer is kept just to give the
// registration a place at namespace scope.
[[maybe_unused]] ::testing::Environment* const kCleanup = ::testing::AddGlobalTestEnvironment(new IsolatedProfile);

// Turns an outcome into text, so that success and failure can be compared with the same
// assertions. The marker is returned when nothing was thrown; an exception not derived from
// std::exception passes through to GoogleTest.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The type is pasted in without escaping, so it must contain no quotes or backslashes.
std::string text(const std::string& type) { return R"({"type":")" + type + R"("})"; }
const std::string kTelemetryEvery = R"({"type":"telemetry_every","seconds":30})";
const std::string kIncoming = R"({"type":"incoming","viewer_ip":"1.2.3.4"})";
// Optional fields are left out on purpose: the expected HostInfo in DirectivesAndAnswers shows
// them read as empty lists and zeros.
const std::string kHost =
    R"({"type":"host","name":"desk","fingerprint":"ff","media_addr":"1.2.3.4:5","width":1,"height":1,"fps":1,"source":"s"})";

// Gives each test an empty credential directory inside the isolated profile and a runtime to drive
// the ask. The members are public because CredentialFailuresEndTheAskBeforeConnecting reaches them
// through a plain AskTest reference in its lambdas.
class AskTest : public ::testing::Test {
 public:
  void SetUp() override {
    // This call comes before configdir::dir() because the profile variable has to be set by the
    // time the directory is resolved.
    ASSERT_FALSE(profile_root().empty());
    dir_ = *qz_stream::configdir::dir();
    // mkdir fails on a directory that already exists, so leftovers go first. The mode is 0700
    // because the store holds credentials and, as the loose file case shows, permissions matter to
    // it.
    fs::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    // SetUp runs for each test, while the extra root is meant to be added once per process; the
    // static guards that.
    static const bool trusted = [] {
      qz_signal::tls_trust::add_extra_root(qz_test::TestAuthority::get().root_pem);
      return true;
    }();
    (void)trusted;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(std::string_view name, std::string_view content) {
    const auto path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, so the content is on file
    // before the mode is set. The chmod makes the mode 0600 whatever the umask was.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), 0600);
  }
  // symlink_status does not follow links, so a dangling link left in the store still counts as a
  // file that exists.
  bool exists(std::string_view name) const { return fs::exists(fs::symlink_status(dir_ / name)); }
  std::optional<std::string> read(std::string_view name) const {
    std::ifstream in(dir_ / name);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs one ask to its end on the calling thread and lets its exception out to error_of. The
  // fingerprint goes along for QUIC alone; without it the ask takes the WebSocket road, where
  // credentials come into play. The default request has empty lists and no token, which is why the
  // directory sees just the type and the name.
  Response ask(const FakeDirectory& fake, qz_signal::Request request = qz_signal::Lookup{"desk", {}, {}, std::nullopt}) {
    std::optional<std::string> fp;
    if (fake.carrier() == DirectoryCarrier::Quic) fp = fake.fingerprint();
    return rt_.block_on(qz_stream::signal_client::ask(fake.address(), fp, std::move(request)));
  }

  // Directory connections (the account API requests on the same port aside).
  static std::vector<qz_test::DirectoryConnectionRecord> directory_connections(const FakeDirectory& fake) {
    // When the fake directory also serves the account API, an identity request is recorded as a
    // connection too. Leaving those out lets a test count how often the directory itself was
    // contacted.
    std::vector<qz_test::DirectoryConnectionRecord> out;
    for (auto& c : fake.connections()) {
      if (!c.account_api) out.push_back(c);
    }
    return out;
  }

  fs::path dir_;
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-ask-test", .workers = 2});
};

TEST_F(AskTest, DirectivesAndAnswers) {
  // A case with an answer must succeed and return exactly that; a case without one must fail with
  // a message containing the error text.
  struct Case {
    const char* what;
    std::vector<std::string> replies;
    bool close_after = false;
    std::optional<Response> answer;
    std::string error;
  };
  // These two lists sit on either side of the read limit. Seven directives leave the eighth read
  // for the answer, which is accepted. Eight directives use up all the reads, so the host in ninth
  // place must not be returned.
  std::vector<std::string> seven(7, kTelemetryEvery);
  std::vector<std::string> seven_then_not_found = seven;
  seven_then_not_found.push_back(R"({"type":"not_found","name":"desk"})");
  std::vector<std::string> nine(8, kIncoming);
  nine.push_back(kHost);
  const Case cases[] = {
      {"directives, then the host", {kTelemetryEvery, kIncoming, kTelemetryEvery, kHost}, false,
       Response{qz_signal::HostInfo{"desk", "ff", "1.2.3.4:5", {}, {}, 1, 1, 0, 0, 1, "s", {}, 0}}, ""},
      {"the eighth read answers", seven_then_not_found, false, Response{qz_signal::NotFound{"desk"}}, ""},
      {"eight directives", nine, false, std::nullopt,
       "directory sent only directives, never an answer to the question asked"},
      {"closed after two directives", {kTelemetryEvery, kIncoming}, true, std::nullopt,
       "directory closed the connection without answering"},
      {"an unknown type is a directive", {text("from_the_future"), R"({"type":"error","message":"no"})"}, false,
       Response{qz_signal::DirectoryError{"no"}}, ""},
      {"an inventory event answers", {text("inventory_ready")}, false, Response{qz_signal::InventoryReady{}}, ""},
      {"unreadable reply", {R"({"type":"telemetry_every","seconds":-1})"}, false, std::nullopt,
       "invalid value: integer `-1`"},
  };
  for (const auto carrier : {DirectoryCarrier::Ws, DirectoryCarrier::Quic}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(carrier == DirectoryCarrier::Ws ? "ws: " : "quic: ") + c.what);
      // A new fake for each case keeps its connection at index 0 and its list of requests free of
      // earlier cases.
      FakeDirectory fake(carrier);
      std::vector<DirectoryStep> steps;
      for (const auto& r : c.replies) steps.push_back(DirectoryStep::text(r));
      if (c.close_after) steps.push_back(DirectoryStep::close());
      fake.script(steps);
      std::optional<Response> got;
      const std::string err = error_of([&] { got = ask(fake); });
      if (c.answer) {
        EXPECT_EQ(err, "<no error>");
        EXPECT_EQ(got, c.answer);
      } else {
        // A substring is enough here, since the message may carry further text around the part
        // that matters.
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
      }
      // After an answer or eight directives the ask closes the connection itself.
      if (c.answer || std::string(c.what) == "eight directives") {
        EXPECT_TRUE(fake.wait_client_closed(0));
        if (carrier == DirectoryCarrier::Quic) {
      EXPECT_EQ(fake.connections()[0].close_reason, "done");
    }
      }
      // One lookup in the record shows that directives are skipped by reading on, not by asking
      // again.
      EXPECT_EQ(fake.connections()[0].requests, std::vector<std::string>{R"({"type":"lookup","name":"desk"})"});
    }
  }
}

// Walks through which stored file becomes the bearer credential and what the ask leaves in the
// store. The lookup itself succeeds in all the cases, with or without a credential.
TEST_F(AskTest, CredentialRoads) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> identity_of_legacy;  // the kind the account API reports
    std::optional<std::string> authorization;        // what the directory sees
    std::vector<std::string> files_after;            // credential files left
  };
  // The additional key must be ignored; an identity with fields this client does not know is still
  // a viewer.
  const std::string viewer_identity = R"({"id":"dev-1","org_id":"org-1","kind":"viewer","extra":1})";
  const std::string host_identity = R"({"id":"dev-1","org_id":"org-1","kind":"host"})";
  // The trailing newline in a file is not part of the credential: "v-1\n" is sent as "Bearer v-1".
  // The logged-out marker outranks both tokens and leaves the files as they are. A legacy
  // device-token is used, and moved to viewer-token, when the account API calls it a viewer; for a
  // host it stays in place and the ask goes out without authorization.
  const Case cases[] = {
      {"no credential", {}, std::nullopt, std::nullopt, {}},
      {"viewer credential", {{"viewer-token", "v-1\n"}}, std::nullopt, "Bearer v-1", {"viewer-token"}},
      {"signed out", {{"viewer-token", "v-1\n"}, {"device-token", "legacy\n"}, {"viewer-token-logged-out", "logged out\n"}},
       std::nullopt, std::nullopt, {"device-token", "viewer-token", "viewer-token-logged-out"}},
      {"legacy of a viewer moves", {{"device-token", "legacy\n"}}, viewer_identity, "Bearer legacy", {"viewer-token"}},
      {"legacy of a host stays", {{"device-token", "legacy\n"}}, host_identity, std::nullopt, {"device-token"}},
      {"the host's credential is not the viewer's", {{"host-token", "h-1\n"}}, std::nullopt, std::nullopt,
       {"host-token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp ran once for the whole test, so the store is rebuilt here; otherwise a moved token or
    // a marker would decide the next case.
    fs::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    for (const auto& [name, content] : c.files) write(name, content);
    FakeAccountApi api(false);
    if (c.identity_of_legacy) api.set_identity("legacy", AccountApiReply{200, *c.identity_of_legacy});
    FakeDirectory fake(DirectoryCarrier::Ws);
    // The identity request goes to the same port as the directory, so the fake directory hands it
    // on to this API.
    fake.serve_account_api(&api);
    fake.script({DirectoryStep::text(kHost)});
    EXPECT_TRUE(std::holds_alternative<qz_signal::HostInfo>(ask(fake)));
    const auto conns = directory_connections(fake);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].authorization, c.authorization);
    std::vector<std::string> left;
    // The names are probed in alphabetical order, and files_after lists them in that order too,
    // because the vectors are compared element by element.
    for (const char* name : {"device-token", "host-token", "viewer-token", "viewer-token-logged-out"}) {
      if (exists(name)) left.push_back(name);
    }
    EXPECT_EQ(left, c.files_after);
    // Exactly one identity request is expected, and it carries the legacy token, since that is the
    // credential whose kind is in question.
    if (c.identity_of_legacy) {
      const auto seen = api.requests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].target, "/v1/device/identity");
      EXPECT_EQ(seen[0].authorization, "Bearer legacy");
      EXPECT_EQ(seen[0].connection, "close");
    }
  }
}

TEST_F(AskTest, CredentialFailuresEndTheAskBeforeConnecting) {
  struct Case {
    const char* what;
    std::function<void(AskTest&)> arrange;
    std::string error;
  };
  // Declared outside the loop so that the lock taken by arrange is still held while the ask runs.
  std::optional<qz_stream::account::CredentialLock> held;
  const Case cases[] = {
      {"lock held elsewhere", [&](AskTest& t) { held.emplace(qz_stream::account::CredentialLock::acquire(t.dir_)); },
       "credential store is busy"},
      {"loose credential file",
       [](AskTest& t) {
         t.write("viewer-token", "v\n");
         ::chmod((t.dir_ / "viewer-token").c_str(), 0644);
       },
       "credential file permissions are not private"},
      {"legacy credential rejected", [](AskTest& t) { t.write("device-token", "stale\n"); },
       "this device sign-in is no longer valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The lock of the previous case is released before the store is rebuilt, so it cannot decide
    // the outcome of the next one.
    held.reset();
    fs::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    c.arrange(*this);
    // No identity is set up for the stale token, and the expected text is the one
    // DeviceIdentity.Replies gets for a 401.
    FakeAccountApi api(false);
    FakeDirectory fake(DirectoryCarrier::Ws);
    fake.serve_account_api(&api);
    EXPECT_EQ(error_of([&] { (void)ask(fake); }), c.error);
    // Account API requests are filtered out, so this holds even for the rejected legacy
    // credential, whose check does need the network.
    EXPECT_TRUE(directory_connections(fake).empty());
  }
  held.reset();
}

TEST_F(AskTest, SelfHostedDirectoryTouchesNoCredentialFile) {
  // The token is there so that a QUIC ask which did read the store would have something to show;
  // the directory must see no authorization.
  write("viewer-token", "v-1\n");
  // A held lock would fail any road that touches the store.
  const auto held = qz_stream::account::CredentialLock::acquire(dir_);
  FakeDirectory fake(DirectoryCarrier::Quic);
  fake.script({DirectoryStep::text(kHost)});
  EXPECT_TRUE(std::holds_alternative<qz_signal::HostInfo>(ask(fake)));
  EXPECT_EQ(fake.connections()[0].authorization, std::nullopt);
}

TEST_F(AskTest, TimeLimit) {
  // The limit covers the close as well as the answer. In the second round the host is sent first,
  // yet the ask still ends in the timeout because the closing handshake gets no reply.
  for (const bool answer_first : {false, true}) {
    SCOPED_TRACE(answer_first ? "close never finishes" : "no answer");
    FakeDirectory fake(DirectoryCarrier::Ws);
    std::vector<DirectoryStep> steps;
    if (answer_first) steps.push_back(DirectoryStep::text(kHost));
    steps.push_back(DirectoryStep::silent());
    fake.script(steps);
    qz_base::ManualClock clock;
    // Spawned instead of run with block_on, since this thread has to move the clock while the ask
    // is waiting.
    auto handle = rt_.spawn("ask", qz_stream::signal_client::ask(fake.address(), std::nullopt,
                                                                 qz_signal::Request{qz_signal::List{}}, clock));
    // The order matters. The request must have reached the directory, and the ask must be asleep
    // on the clock, before time moves; advancing earlier could pass the deadline before the sleep
    // exists and leave the join waiting.
    ASSERT_TRUE(fake.wait_requests(0, 1));
    clock.wait_for_sleepers(1);
    clock.advance(qz_stream::signal_client::kAskLimit);
    // join hands the exception of the spawned ask back to this thread.
    EXPECT_EQ(error_of([&] { (void)rt_.block_on(handle.join()); }),
              "directory lookup timed out; retry when the network is reachable");
  }
}

TEST_F(AskTest, UnreachableDirectory) {
  const std::string err = error_of([&] {
    (void)rt_.block_on(qz_stream::signal_client::ask("ws://127.0.0.1:1", std::nullopt, qz_signal::List{}));
  });
  EXPECT_EQ(err, "directory TCP candidates unavailable");
}


TEST(DeviceIdentity, Replies) {
  static const bool trusted = [] {
    qz_signal::tls_trust::add_extra_root(qz_test::TestAuthority::get().root_pem);
    return true;
  }();
  (void)trusted;
  struct Case {
    const char* what;
    AccountApiReply reply;
    std::string error;  // empty: success
  };
  // An id of spaces counts as blank, a repeated key is an error instead of the last one winning,
  // and unknown keys pass. The 302 must surface as a failure of its own.
  const Case cases[] = {
      {"viewer", {200, R"({"id":"d","org_id":"o","kind":"viewer","more":[1]})"}, ""},
      {"blank id", {200, R"({"id":"  ","org_id":"o","kind":"viewer"})"}, "the device identity has no id"},
      {"blank organisation", {200, R"({"id":"d","org_id":"","kind":"viewer"})"}, "the device identity has no organisation"},
      {"unknown kind", {200, R"({"id":"d","org_id":"o","kind":"guest"})"}, "unknown variant `guest`"},
      {"repeated key", {200, R"({"id":"d","id":"e","org_id":"o","kind":"host"})"}, "duplicate field `id`"},
      {"missing kind", {200, R"({"id":"d","org_id":"o"})"}, "missing field `kind`"},
      {"rejected", {401, "{}"}, "this device sign-in is no longer valid"},
      {"not found", {404, "{}"}, "device identity request returned HTTP 404 Not Found"},
      {"redirect is not followed", {302, "{}"}, "device identity request returned HTTP 302 Found"},
  };
  for (const bool tls : {false, true}) {
    FakeAccountApi api(tls);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "https: " : "http: ") + c.what);
      api.set_identity("cred", c.reply);
      std::optional<qz_signal::login::DeviceIdentity> got;
      const std::string err = error_of([&] { got = qz_signal::login::fetch_device_identity_blocking(api.directory_url(), "cred"); });
      if (c.error.empty()) {
        EXPECT_EQ(err, "<no error>");
        // The viewer row is the one success in the table, so the expected value can be fixed here.
        // The extra parentheses keep the macro from splitting the braces at their commas.
        EXPECT_EQ(got, (qz_signal::login::DeviceIdentity{"d", "o", qz_signal::login::CredentialKind::Viewer}));
      } else {
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
      }
    }
    // A rejected 401 is a plain message, not the account-rejected type.
    api.set_identity("cred", {401, "{}"});
    // error_of would reduce the exception to its text, but this check needs the exception object
    // to ask for its type.
    try {
      (void)qz_signal::login::fetch_device_identity_blocking(api.directory_url(), "cred");
      ADD_FAILURE();
    } catch (const qz_base::Error& e) {
      EXPECT_FALSE(qz_signal::login::account_authentication_rejected(e));
    }
    // A body without end is cut at the bound.
    api.set_endless_identity("endless", std::size_t{1} << 20);
    EXPECT_NE(error_of([&] { (void)qz_signal::login::fetch_device_identity_blocking(api.directory_url(), "endless"); })
                  .find("exceeds"),
              std::string::npos);
  }
}

TEST(DeviceIdentity, JoinFromTheRuntime) {
  FakeAccountApi api(false);
  // A host identity is accepted as well; the table in Replies covers success for a viewer only.
  api.set_identity("cred", {200, R"({"id":"d","org_id":"o","kind":"host"})"});
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-id-test", .workers = 1});
  const auto id = rt.block_on(qz_signal::login::fetch_device_identity(api.directory_url(), "cred"));
  EXPECT_EQ(id.kind, qz_signal::login::CredentialKind::Host);
}

TEST(DeviceIdentity, UntrustedServerIsRefused) {
  // A server that does not speak TLS where TLS is asked for: the exchange fails in the handshake
  // and no request reaches it.
  FakeAccountApi api(false);
  const std::string url = fmt::format("wss://127.0.0.1:{}/v1/registry", api.port());
  // Just the fact of a failure is checked, because the wording comes from the handshake. The empty
  // request list is the stronger half: the credential never arrived as an HTTP request.
  EXPECT_NE(error_of([&] { (void)qz_signal::login::fetch_device_identity_blocking(url, "cred"); }), "<no error>");
  EXPECT_TRUE(api.requests().empty());
}

}  // namespace
