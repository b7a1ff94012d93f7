// The enrollment rules on their own: options, the web-origin normaliser, the answer checks and
// status texts, the configuration files, the locks and the cancellation handle, on real files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "tests/harness/process.hpp"
#include "stream/enrollment/cancellation.hpp"
#include "stream/enrollment/files.hpp"
#include "stream/enrollment/identity.hpp"
#include "stream/enrollment/messages.hpp"
#include "stream/enrollment/options.hpp"
#include "stream/managed/run_guard.hpp"

namespace te = qz_stream::team_enrollment;
namespace wo = qz_signal::web_origin;

namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const std::string kHex64(64, 'a');

te::EnrollmentOptions viewer(std::string authority = "https://team.example") {
  te::EnrollmentOptions o;
  o.authority = std::move(authority);
  o.kind = te::EnrollmentKind::Viewer;
  o.name = "desk";
  o.config_dir = "/tmp/x";
  return o;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(TeamEnrollOrigin, NormalisesWhatABrowserWould) {
  struct Case {
    std::string in;
    std::string text;  // or the error
  } cases[] = {
      {"HTTPS://Team.EXAMPLE:443", "https://team.example/"},
      {"http://127.1:8080", "http://127.0.0.1:8080/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433", "http://127.0.0.1/"},
      {"http://[0:0::1]:80/a/../", "http://[::1]/"},
      {"https://x.org/?", "https://x.org/?"},
      {"https://x.org/#", "https://x.org/#"},
      {"https://256.0.0.1.5/", "invalid IPv4 address"},
      {"https://x%41.org/", "the host has characters this client does not accept"},
      {"https://b\xc3\xbc.org/", "the host has characters this client does not accept"},
      {"https://x.org /", "the URL contains white space or control characters"},
      {"team.example", "relative URL without a base"},
      {"http://h:x1", "invalid port number"},
      {"h::/a/..b?#", "h::/a/..b?#"},  // other schemes stay as written
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = wo::parse(c.in).text();
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.text) << c.in;
  }
}

TEST(TeamEnrollOptions, FirstBrokenRuleIsReported) {
  const std::string https_msg = "--authority must use HTTPS (HTTP is allowed only for explicit loopback hosts)";
  const std::string origin_msg = "--authority must contain only a trusted web origin";
  const std::string name_msg = "--name must be 1..128 characters without surrounding whitespace or controls";
  std::string emoji64, emoji65;
  for (int i = 0; i < 64; ++i) emoji64 += "\xF0\x9F\x98\x80";
  emoji65 = emoji64 + "\xF0\x9F\x98\x80";
  struct Case {
    std::function<void(te::EnrollmentOptions&)> edit;
    std::string expected;  // empty: accepted
  } cases[] = {
      {[](auto& o) { o.authority = "http://127.0.0.1:9000"; }, ""},
      {[](auto& o) { o.authority = "http://[::1]:9000/"; }, ""},
      {[](auto& o) { o.authority = "http://localhost:9000"; }, https_msg},
      {[](auto& o) { o.authority = "ftp://x.org"; }, https_msg},
      {[](auto& o) { o.authority = "https://x.org/api"; }, origin_msg},
      {[](auto& o) { o.authority = "https://x.org/?"; }, origin_msg},
      {[](auto& o) { o.authority = "https://u@x.org/"; }, origin_msg},
      {[](auto& o) { o.authority = "nope"; }, "invalid --authority URL: relative URL without a base"},
      {[](auto& o) { o.authority = "nope", o.name = ""; }, "invalid --authority URL: relative URL without a base"},
      {[](auto& o) { o.name = std::string(128, 'n'); }, ""},
      {[](auto& o) { o.name = std::string(129, 'n'); }, name_msg},
      {[&](auto& o) { o.name = emoji64; }, ""},
      {[&](auto& o) { o.name = emoji65; }, name_msg},
      {[](auto& o) { o.name = "desk "; }, name_msg},
      {[](auto& o) { o.name = "\t"; }, name_msg},
      {[](auto& o) { o.name = "de\xC2\x85sk"; }, name_msg},
      {[](auto& o) { o.name = "my desk"; }, ""},
      {[](auto& o) { o.config_dir.clear(); }, "--config-dir must not be empty"},
      {[](auto& o) { o.workspace = "ws"; },
       "viewer target options must provide all of --workspace, --host, and --fingerprint, or none of them"},
      {[](auto& o) { o.workspace = "ws", o.host = "h", o.fingerprint = std::string(64, 'A'); },
       "fingerprint must be 64 lowercase hexadecimal characters"},
      {[](auto& o) { o.workspace = std::string(129, 'w'), o.host = "h", o.fingerprint = kHex64; }, "--workspace is invalid"},
      {[](auto& o) { o.workspace = "w.s", o.host = "h", o.fingerprint = kHex64; }, "--workspace is invalid"},
      {[](auto& o) { o.identity_path = std::filesystem::path(); }, "--identity-path is only valid for host enrollment"},
      {[](auto& o) { o.kind = te::EnrollmentKind::Host; }, "--identity-path is required for host enrollment"},
      {[](auto& o) { o.kind = te::EnrollmentKind::Host, o.identity_path = "host-identity.pem"; },
       "--identity-path must name host-identity.pem inside an explicit directory"},
      {[](auto& o) { o.kind = te::EnrollmentKind::Host, o.identity_path = "./host-identity.pem"; }, ""},
      {[](auto& o) { o.kind = te::EnrollmentKind::Host, o.identity_path = "/d/host-identity.pem", o.fingerprint = kHex64; },
       "--workspace, --host, and --fingerprint are only valid for viewer enrollment"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto o = viewer();
    c.edit(o);
    EXPECT_EQ(error_of([&] { te::ValidatedOptions::from(o); }), c.expected) << "case " << i;
    ++i;
  }
  EXPECT_EQ(te::ValidatedOptions::from(viewer("https://TEAM.example:443/")).authority_text(), "https://team.example/");
}

TEST(TeamEnrollOptions, EmailRule) {
  const std::pair<std::string, bool> cases[] = {
      {"a@b", true},          {"@ab", false}, {"ab@", false},         {"a@@b", false},
      {"a@b@c", false},       {" a@b", false}, {std::string(319, 'a') + "@", false},
      {std::string(160, 'a') + "@" + std::string(160, 'b'), false}, {std::string(159, 'a') + "@" + std::string(160, 'b'), true},
  };
  for (const auto& [value, ok] : cases) {
    EXPECT_EQ(error_of([&] { te::validate_email(value); }), ok ? "" : "enter a valid email address") << value;
  }
}

TEST(TeamEnrollMessages, CodeAnswerChecks) {
  qz_base::ManualClock clock;
  const std::int64_t now = clock.unix_ms();
  const auto authority = te::parse_authority("https://team.example");
  const auto good = [&] {
    return te::CodeResponse{1, kHex64, "ABCD-1234", "https://TEAM.example:443/team/activate", now + 600'000, 3};
  };
  struct Case {
    std::function<void(te::CodeResponse&)> edit;
    std::string expected;
  } cases[] = {
      {[](auto&) {}, ""},
      {[](auto& c) { c.version = 2; }, "unsupported Team enrollment response version"},
      {[](auto& c) { c.device_code = std::string(64, 'A'); }, "device_code must be 64 lowercase hexadecimal characters"},
      {[](auto& c) { c.user_code = "abcd-1234"; }, "Team enrollment response contained an invalid user code"},
      {[](auto& c) { c.interval = 5; }, "Team enrollment response contained an invalid polling interval"},
      {[](auto& c) { c.verification_uri = "https://team.example/team/activate?x"; },
       "Team enrollment response contained an untrusted verification URL"},
      {[](auto& c) { c.verification_uri = "https://evil.example/team/activate"; },
       "Team enrollment response contained an untrusted verification URL"},
      {[](auto& c) { c.verification_uri = "/team/activate"; },
       "Team enrollment response contained an invalid verification URL: relative URL without a base"},
      {[&](auto& c) { c.expires_at = now + 605'000; }, ""},
      {[&](auto& c) { c.expires_at = now + 605'001; }, "Team enrollment response contained an invalid expiration"},
      {[&](auto& c) { c.expires_at = now; }, "Team enrollment code is already expired"},
      {[](auto& c) { c.expires_at = -1; },
       "invalid Team enrollment expiration: out of range integral type conversion attempted"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto code = good();
    c.edit(code);
    EXPECT_EQ(error_of([&] { te::validate_code_response(code, authority, clock); }), c.expected) << "case " << i;
    ++i;
  }
  auto at_limit = good();
  at_limit.expires_at = now + 605'000;
  EXPECT_EQ(te::validate_code_response(at_limit, authority, clock).lifetime, std::chrono::seconds(600));
}

TEST(TeamEnrollMessages, ApprovalChecks) {
  te::EnrollmentOptions host_options = viewer();
  host_options.kind = te::EnrollmentKind::Host;
  host_options.identity_path = "/d/host-identity.pem";
  const auto host = te::ValidatedOptions::from(host_options);
  const auto view = te::ValidatedOptions::from(viewer());
  const std::string fp(64, 'b');
  const auto approval = [&] { return te::ApprovalResponse{1, "approved", te::EnrollmentKind::Host, "dev-1", "ws-1", fp}; };
  struct Case {
    bool for_host;
    std::function<void(te::ApprovalResponse&)> edit;
    std::string expected;
  } cases[] = {
      {true, [](auto&) {}, ""},
      {true, [](auto& a) { a.status = "pending"; }, "Team enrollment approval metadata did not match this request"},
      {true, [](auto& a) { a.kind = te::EnrollmentKind::Viewer; }, "Team enrollment approval metadata did not match this request"},
      {true, [](auto& a) { a.device_id = "dev 1"; }, "--returned device id is invalid"},
      {true, [](auto& a) { a.workspace_id.reset(); }, "Team host approval omitted its workspace"},
      {true, [](auto& a) { a.host_fingerprint.reset(); }, "Team host approval omitted its fingerprint"},
      {true, [&](auto& a) { a.host_fingerprint = std::string(64, 'B'); },
       "returned host fingerprint must be 64 lowercase hexadecimal characters"},
      {true, [&](auto& a) { a.host_fingerprint = std::string(64, 'c'); },
       "Team host approval fingerprint did not match the local identity"},
      {false, [](auto& a) { a.kind = te::EnrollmentKind::Viewer, a.workspace_id.reset(), a.host_fingerprint.reset(); }, ""},
      {false, [](auto& a) { a.kind = te::EnrollmentKind::Viewer, a.workspace_id = "", a.host_fingerprint.reset(); },
       "Team viewer approval contained unexpected host metadata"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto a = approval();
    c.edit(a);
    EXPECT_EQ(error_of([&] { te::validate_approval(a, c.for_host ? host : view, fp); }), c.expected) << "case " << i;
    ++i;
  }
}

TEST(TeamEnrollMessages, StatusTexts) {
  struct Case {
    qz_base::Error (*table)(long);
    long status;
    std::string text;
  } cases[] = {
      {te::code_request_status_error, 405, "Team enrollment is not enabled"},
      {te::code_request_status_error, 200, "Team enrollment code request failed (HTTP 200 OK)"},
      {te::code_request_status_error, 499, "Team enrollment code request failed (HTTP 499 <unknown status code>)"},
      {te::approval_status_error, 405, "Team enrollment approval failed (HTTP 405 Method Not Allowed)"},
      {te::approval_status_error, 410, "the Team enrollment code expired before approval"},
      {te::email_login_status_error, 501, "Email login is not supported by this server"},
      {te::registration_key_status_error, 401, "Team ID or registration key was rejected"},
      {te::computer_request_status_error, 401, "Team employee sign-in is no longer authorized"},
      {te::computer_request_status_error, 500, "Team computer registration request failed (HTTP 500 Internal Server Error)"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(c.table(c.status).what()), c.text) << c.status;

  const std::pair<te::Answer, bool> refusals[] = {
      {{409, R"({"code":"host_registration_exists","detail":1})", false}, true},
      {{409, R"({"code":"other"})", false}, false},
      {{409, "", false}, false},
      {{409, "", true}, false},
  };
  for (const auto& [answer, existing] : refusals) {
    try {
      te::computer_request_error(answer);
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(qz_base::has<te::ExistingCompanyRegistration>(e), existing) << answer.body;
      if (!existing) {
        EXPECT_STREQ(e.what(), "Team computer registration request is unavailable");
      }
    }
  }
}

TEST(TeamEnrollMessages, BoundedStrictReading) {
  const std::string ok = R"({"version":1,"status":"approved","kind":"viewer","device_id":"d","workspace_id":null})";
  const std::pair<std::string, std::string> cases[] = {
      {ok, ""},
      {ok + std::string(8192 - ok.size(), ' '), ""},
      {ok + std::string(8193 - ok.size(), ' '), "Team enrollment response was too large"},
      {R"({"version":1,"status":"approved","kind":"viewer","device_id":"d","extra":1})", "Team enrollment response was malformed"},
      {R"({"version":1,"version":1,"status":"approved","kind":"viewer","device_id":"d"})", "Team enrollment response was malformed"},
      {R"({"version":1,"status":"approved","kind":"Viewer","device_id":"d"})", "Team enrollment response was malformed"},
      {R"({"version":256,"status":"approved","kind":"viewer","device_id":"d"})", "Team enrollment response was malformed"},
      {R"({"version":1,"status":null,"kind":"viewer","device_id":"d"})", "Team enrollment response was malformed"},
      {ok + "x", "Team enrollment response was malformed"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(error_of([&] { te::read_bounded_json<te::ApprovalResponse>(te::Answer{200, body, false}); }), expected)
        << body.substr(0, 100);
  }
}

// A server that answers with its status and headers, then closes in the middle of the body: the
// answer's status arrived, so the failure is the reading of the response, not the request.
TEST(TeamEnrollMessages, ABodyCutShortIsAFailedRead) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v2/enrollment/code";
  std::thread server([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    // The whole request: headers and the short JSON body that follows them.
    std::string request;
    char buf[4096];
    while (true) {
      const auto at = request.find("\r\n\r\n");
      if (at != std::string::npos && request.size() >= at + 4 + 2) break;
      const auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{\"version\":1";
    (void)::write(c, answer.data(), answer.size());
    ::close(c);
  });
  te::Answer answer;
  std::string thrown;
  try {
    answer = te::post_bounded(url, "{}", std::nullopt, std::chrono::seconds(5), true);
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  server.join();
  ::close(listener);
  ASSERT_EQ(thrown, "");
  EXPECT_EQ(answer.status, 201);
  ASSERT_TRUE(answer.read_failure);
  try {
    (void)te::read_bounded_json<te::CodeResponse>(answer);
    ADD_FAILURE() << "a cut body was read";
  } catch (const qz_base::Error& e) {
    // The reading's own context, over the client's message.
    EXPECT_EQ(std::string(e.what()).rfind("read Team enrollment response: ", 0), 0u) << e.what();
    ASSERT_NE(e.source(), nullptr);
  }
}

TEST(TeamEnrollFiles, RecordsInTheIndentedLayout) {
  EXPECT_EQ(te::serialise(te::ViewerConfigV2{.authority = "https://t.example", .viewer_token = "tok"}),
            "{\n  \"version\": 2,\n  \"authority\": \"https://t.example\",\n  \"viewer_token\": \"tok\"\n}");
  EXPECT_EQ(te::serialise(te::HostConfig{.authority = "a\"b", .workspace_id = "w", .host_id = "h", .host_token = "t",
                                         .host_fingerprint = "f"}),
            "{\n  \"version\": 1,\n  \"authority\": \"a\\\"b\",\n  \"workspace_id\": \"w\",\n  \"host_id\": \"h\",\n"
            "  \"host_token\": \"t\",\n  \"host_fingerprint\": \"f\"\n}");
}

TEST(TeamEnrollFiles, NoReplacementAndNothingLeftBehind) {
  qz_test::TempDir tmp("qz-tenr");
  const auto dir = tmp.path() / "cfg";
  te::prepare_private_directory(dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  const auto dest = dir / "managed-viewer.json";
  te::write_private_no_replace(dir, dest, "first");
  EXPECT_EQ(read_file(dest), "first\n");
  EXPECT_EQ(mode_of(dest), 0600u);
  EXPECT_EQ(error_of([&] { te::ensure_destination_absent(dest); }),
            dest.string() + " already exists; refusing to overwrite or reassign it");
  EXPECT_NE(error_of([&] { te::write_private_no_replace(dir, dest, "second"); }).find("publish " + dest.string() + " without replacement"),
            std::string::npos);
  EXPECT_EQ(read_file(dest), "first\n");
  // A dangling link counts as existing.
  std::filesystem::create_symlink(dir / "nowhere", dir / "managed-host.json");
  EXPECT_NE(error_of([&] { te::ensure_destination_absent(dir / "managed-host.json"); }), "");
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().filename().string().starts_with(".team-enrollment.tmp-");
  EXPECT_EQ(entries, 0u);
}

TEST(TeamEnrollFiles, DirectoryRules) {
  qz_test::TempDir tmp("qz-tenr");
  const std::string refused = "configuration directory must be owned by this user and not group/other writable";
  const std::pair<unsigned, std::string> modes[] = {{0755, ""}, {0775, refused}, {0757, refused}};
  for (const auto& [mode, expected] : modes) {
    const auto d = tmp.path() / fmt::format("d{:o}", mode);
    std::filesystem::create_directory(d);
    chmod(d.c_str(), mode);
    EXPECT_EQ(error_of([&] { te::prepare_private_directory(d); }), expected);
    EXPECT_EQ(mode_of(d), mode);
  }
  std::filesystem::create_symlink(tmp.path() / "d755", tmp.path() / "link");
  EXPECT_EQ(error_of([&] { te::prepare_private_directory(tmp.path() / "link"); }),
            "configuration directory must be a real directory");
}

TEST(TeamEnrollLock, ExclusiveEvenInOneProcessAndAcrossProcesses) {
  qz_test::TempDir tmp("qz-tenr");
  {
    auto first = te::EnrollmentLock::acquire(tmp.path());
    EXPECT_EQ(error_of([&] { te::EnrollmentLock::acquire(tmp.path()); }),
              "another Team enrollment is already using this configuration directory");
    const pid_t child = fork();
    if (child == 0) {
      try {
        te::EnrollmentLock::acquire(tmp.path());
        _exit(0);
      } catch (...) {
        _exit(3);
      }
    }
    const int status = qz_test::reap_bounded(child, "the locking child to end");
    EXPECT_EQ(WEXITSTATUS(status), 3);
  }
  EXPECT_EQ(error_of([&] { te::EnrollmentLock::acquire(tmp.path()); }), "");
  chmod((tmp.path() / ".team-enrollment.lock").c_str(), 0640);
  EXPECT_EQ(error_of([&] { te::EnrollmentLock::acquire(tmp.path()); }),
            "Team enrollment lock must be owned by this user and private");
  const auto other = tmp.path() / "other";
  std::filesystem::create_directory(other);
  std::filesystem::create_symlink(tmp.path() / "target", other / ".team-enrollment.lock");
  EXPECT_NE(error_of([&] { te::EnrollmentLock::acquire(other); }).find("open Team enrollment lock"), std::string::npos);
}

TEST(TeamEnrollCancellation, StatesAndPublication) {
  qz_test::TempDir tmp("qz-tenr");
  te::EnrollmentCancellation a;
  EXPECT_TRUE(a.cancel());
  EXPECT_TRUE(a.cancel());
  EXPECT_TRUE(a.check());
  EXPECT_TRUE(qz_base::has<te::EnrollmentCancelled>(qz_base::Error("x", te::EnrollmentCancelled())));
  EXPECT_EQ(error_of([&] { a.publish(tmp.path(), tmp.path() / "f", "x"); }), "Team enrollment was cancelled");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "f"));

  te::EnrollmentCancellation b;
  b.publish(tmp.path(), tmp.path() / "g", "x");
  EXPECT_FALSE(b.cancel());
  EXPECT_FALSE(b.check());
  EXPECT_EQ(error_of([&] { b.publish(tmp.path(), tmp.path() / "h", "x"); }), "Team enrollment publication was already started");
}

TEST(TeamEnrollCancellation, DeadlineCountsSuspendAndEndsExactly) {
  qz_base::ManualClock clock;
  te::EnrollmentDeadline d{qz_stream::lease_clock::ClockSample::now(clock), std::chrono::seconds(600), &clock};
  clock.suspend(std::chrono::seconds(600) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(d.expired());
  EXPECT_EQ(d.remaining(), std::chrono::nanoseconds(1));
  clock.suspend(std::chrono::nanoseconds(1));
  EXPECT_TRUE(d.expired());
  EXPECT_EQ(error_of([&] { d.remaining(); }), "the Team enrollment code expired before approval");
}

TEST(TeamEnrollIdentity, CaptureLockAndIdentityFile) {
  qz_test::TempDir tmp("qz-tenr");
  const auto dir = tmp.path();
  const auto lock = dir / "capture.lock";
  const std::string invalid = "capture lock contains an invalid process id";
  const std::string running = fmt::format("host process {} is running; stop it before Team enrollment", getpid());
  const std::pair<std::string, std::string> cases[] = {
      {fmt::format("{}\n", getpid()), running},
      {fmt::format("  {}  ", getpid()), running},
      {fmt::format("+{}", getpid()), running},
      {"0", invalid},
      {"-4", invalid},
      {"abc", invalid + ": not a 32-bit decimal number"},
      {"", invalid + ": not a 32-bit decimal number"},
      {"2147483646", ""},  // no such process: a stale lock
  };
  for (const auto& [text, expected] : cases) {
    std::ofstream(lock, std::ios::trunc) << text;
    EXPECT_EQ(error_of([&] { te::ensure_host_is_stopped(dir); }), expected) << text;
  }
  EXPECT_TRUE(std::filesystem::exists(lock));

  const auto path = dir / "id" / "host-identity.pem";
  const auto created = te::load_or_create_host_identity(path);
  EXPECT_EQ(mode_of(path), 0600u);
  const std::string pem = read_file(path);
  EXPECT_TRUE(pem.ends_with("-----END PRIVATE KEY-----\n\n")) << pem.substr(pem.size() - 40);
  EXPECT_EQ(te::load_or_create_host_identity(path).fingerprint_hex(), created.fingerprint_hex());
  chmod(path.c_str(), 0640);
  EXPECT_EQ(error_of([&] { te::load_or_create_host_identity(path); }),
            path.string() + " must be owned by this user and mode 0600 or stricter");
  EXPECT_EQ(read_file(path), pem);
  const auto linked = dir / "ln" / "host-identity.pem";
  std::filesystem::create_directories(linked.parent_path());
  chmod(linked.parent_path().c_str(), 0700);
  std::filesystem::create_symlink(path, linked);
  EXPECT_NE(error_of([&] { te::load_or_create_host_identity(linked); }).find("open " + linked.string()), std::string::npos);
  const auto big = dir / "big" / "host-identity.pem";
  std::filesystem::create_directories(big.parent_path());
  chmod(big.parent_path().c_str(), 0700);
  std::ofstream(big) << std::string(65537, 'x');
  chmod(big.c_str(), 0600);
  EXPECT_EQ(error_of([&] { te::load_or_create_host_identity(big); }), big.string() + " must be a bounded regular file");
  EXPECT_NE(te::generate_credential(), te::generate_credential());
}

TEST(TeamEnrollFiles, RemovingTheViewerRegistration) {
  qz_test::TempDir tmp("qz-tenr");
  const auto dir = tmp.path() / "cfg";
  EXPECT_FALSE(te::remove_viewer_registration_in(dir));  // no directory
  te::prepare_private_directory(dir);
  EXPECT_FALSE(te::remove_viewer_registration_in(dir));  // no file
  const auto file = dir / "managed-viewer.json";
  const std::pair<unsigned, std::string> modes[] = {
      {0640, "Team viewer configuration must be owned by this user and private"}, {0600, ""}, {0400, ""}};
  for (const auto& [mode, expected] : modes) {
    std::ofstream(file) << "{}";
    chmod(file.c_str(), mode);
    EXPECT_EQ(error_of([&] { EXPECT_TRUE(te::remove_viewer_registration_in(dir)); }), expected);
    EXPECT_EQ(std::filesystem::exists(file), !expected.empty());
    std::filesystem::remove(file);
  }
  std::filesystem::create_directory(file);
  EXPECT_EQ(error_of([&] { te::remove_viewer_registration_in(dir); }), "Team viewer configuration must be a regular file");
  // Under the enrollment lock: a running enrollment keeps it.
  std::filesystem::remove(file);
  const auto lock = te::EnrollmentLock::acquire(dir);
  EXPECT_EQ(error_of([&] { te::remove_viewer_registration_in(dir); }),
            "another Team enrollment is already using this configuration directory");
}

TEST(TeamEnrollLock, ManagedHostRunLockIsNotShared) {
  qz_test::TempDir tmp("qz-tenr");
  const auto state = tmp.path() / "state";
  auto first = qz_stream::team_host::ManagedHostRunGuard::acquire(state);
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(error_of([&] { qz_stream::team_host::ManagedHostRunGuard::acquire(state); }),
            "another managed host startup or enrollment is already in progress");
  chmod(tmp.path().c_str(), 0777);
  const auto open_dir = tmp.path();
  EXPECT_EQ(error_of([&] { qz_stream::team_host::ManagedHostRunGuard::acquire(open_dir); }),
            "managed host state directory must be owned by this user and not writable by group or others");
  chmod(tmp.path().c_str(), 0700);
}
