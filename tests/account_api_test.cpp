// The account exchanges against the fake account API on loopback (http, and https with the test
// authority): the profile, Personal Host approval, the e-mail code and Google steps, and the
// device-code requests' redirect rule.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "signal/login.hpp"
#include "signal/native_signin.hpp"
#include "signal/tls_trust.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/directory_tls.hpp"
#include "tests/fakes/hosted_service.hpp"

namespace {

namespace login = qz_signal::login;
using qz_test::AccountApiReply;
using qz_test::FakeAccountApi;

// Runs f and gives back the text of the exception it threw, or an empty string when it returned
// normally. That lets a table row use "" for success and compare both outcomes with one EXPECT_EQ.
// Something thrown that is not a std::exception passes through and fails the test.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The two carriers use different host names on purpose: https goes to localhost and http to
// 127.0.0.1. DeviceCodeRedirectsStayOnTheirOrigin swaps the names to build a foreign origin for
// the same machine. There is no trailing slash, so callers can append a path directly, as
// GoogleStart does.
std::string origin_of(const FakeAccountApi& api, bool tls) {
  return tls ? fmt::format("https://localhost:{}", api.port()) : fmt::format("http://127.0.0.1:{}", api.port());
}

// The parameter says whether the fake speaks TLS. It must reach both the fake's constructor and
// origin_of, or the configured origin would name a scheme the server does not answer.
class AccountApi : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Has to come before the first https request, since the fake's certificate is one that only
    // the test authority vouches for.
    qz_test::trust_test_authority();
    // The fake is the hosted service: its origin is the hosted web origin and the dashboard.
    login::set_hosted_origins({.web = origin_of(api, GetParam()), .dashboard = origin_of(api, GetParam())});
  }
  // The origins are set through a free function and outlive the fixture, so they are cleared here;
  // otherwise the next user would inherit the address of a fake that is gone.
  void TearDown() override { login::set_hosted_origins({}); }

  // Drives a coroutine to its end on the fixture's runtime while the test thread waits. An
  // exception from the operation comes out of this call, which error_of and the catch blocks below
  // depend on.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return rt.block_on(std::move(op));
  }

  // Declared ahead of the runtime, so it is destroyed after it: the runtime's worker is gone
  // before the server it may be talking to.
  FakeAccountApi api{GetParam()};
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-acct-test", .workers = 1});
};

// Each TEST_P here runs twice, false giving the http suffix and true the https one.
INSTANTIATE_TEST_SUITE_P(Carriers, AccountApi, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST_P(AccountApi, Profile) {
  struct Case {
    const char* what;
    AccountApiReply reply;
    std::string error;  // empty: success
    // What account_authentication_rejected must say about the error. It is true for a 401 and also
    // for a 200 whose body has signed_in false; a blank email, a redirect or a 500 must not look
    // like a lost sign-in.
    bool rejected = false;
  };
  const Case cases[] = {
      {"signed in", {200, R"({"role":"user","signed_in":true,"email":"a@example.org","registered_hosts":[]})"}, ""},
      {"401", {401, "{}"}, "this device sign-in is no longer valid", true},
      {"signed out", {200, R"({"role":"user","signed_in":false,"email":"a@example.org"})"}, "this device sign-in is no longer valid", true},
      {"blank email", {200, R"({"role":"user","signed_in":true,"email":" "})"}, "the account response has no email"},
      {"teams null", {200, R"({"role":"user","teams":null,"signed_in":true,"email":"e"})"}, "invalid type: null"},
      {"redirect", {302, "{}", "/elsewhere"}, "account profile request returned HTTP 302 Found"},
      {"server error", {500, "{}"}, "account profile request returned HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api.script("GET", "/v1/device/account", {c.reply});
    try {
      const auto profile = run(login::fetch_account_profile(api.directory_url(), "viewer-cred"));
      // Reached when the fetch returned, so a row that expects an error fails here.
      EXPECT_EQ(c.error, "");
      // An empty list in the reply must arrive as a present but empty value, distinct from an
      // absent one. The assertion stops the test before the next line dereferences it.
      ASSERT_TRUE(profile.registered_hosts.has_value());
      EXPECT_TRUE(profile.registered_hosts->empty());
    } catch (const qz_base::Error& e) {
      // A substring match, because the parser adds its own detail to messages such as the null
      // one. An empty expected text is found in any message, so the next check is what catches a
      // success row that threw.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_FALSE(c.error.empty()) << e.what();
      EXPECT_EQ(login::account_authentication_rejected(e), c.rejected);
    }
  }
  const auto seen = api.requests().back();
  EXPECT_EQ(seen.authorization, "Bearer viewer-cred");
  EXPECT_EQ(seen.capabilities, "host-os-v1");
  EXPECT_EQ(seen.connection, "close");
  // The request count is taken before and after: a credential of two spaces must be refused
  // locally, with nothing sent.
  const auto before = api.requests().size();
  EXPECT_EQ(error_of([&] { login::fetch_account_profile_blocking(api.directory_url(), "  "); }),
            "the device credential is empty");
  EXPECT_EQ(api.requests().size(), before);
}

TEST_P(AccountApi, PersonalHostApproval) {
  // This reply and the viewer one have the same shape and differ in token and kind. A 200 is
  // therefore not enough: the kind of the issued device is checked too.
  const std::string host = R"({"token":"host-cred","device":{"id":"h","org_id":"o","name":"n","kind":"host"}})";
  const std::string viewer = R"({"token":"v","device":{"id":"h","org_id":"o","name":"n","kind":"viewer"}})";
  struct Case {
    const char* what;
    AccountApiReply reply;
    std::string error;
  };
  const Case cases[] = {
      {"issued", {200, host}, ""},
      {"viewer issued", {200, viewer}, "the directory issued a viewer credential for a host sign-in"},
      {"no device", {200, R"({"token":"t"})"}, "the directory did not identify the issued device"},
      {"refused", {403, R"({"error":"secret words"})"}, "Personal Host approval returned HTTP 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api.script("POST", "/v1/device/personal-host/approve", {c.reply});
    const std::string error = error_of([&] { run(login::approve_personal_host(api.directory_url(), "vc", "dc")); });
    // Compared in full, unlike in Profile, so the refusal's body ("secret words") cannot have
    // slipped into the message.
    EXPECT_EQ(error, c.error);
  }
  const auto seen = api.requests().back();
  EXPECT_EQ(seen.authorization, "Bearer vc");
  EXPECT_EQ(seen.body, R"({"device_code":"dc"})");
  // A blank Viewer credential and an empty device code must each be caught before the network is
  // touched.
  const auto before = api.requests().size();
  EXPECT_EQ(error_of([&] { login::approve_personal_host_blocking(api.directory_url(), " ", "dc"); }),
            "the Viewer credential is empty");
  EXPECT_EQ(error_of([&] { login::approve_personal_host_blocking(api.directory_url(), "vc", ""); }),
            "the Host device code is empty");
  EXPECT_EQ(api.requests().size(), before);
}

TEST_P(AccountApi, HostedApprovalGoesToTheDashboard) {
  // The hosted web origin is another fake that must see nothing.
  FakeAccountApi web(GetParam());
  // Replaces the origins from SetUp, splitting web and dashboard, which there are the same server.
  // TearDown clears these as well.
  login::set_hosted_origins({.web = origin_of(web, GetParam()), .dashboard = origin_of(api, GetParam())});
  api.script("POST", "/v1/device/personal-host/approve",
             {{200, R"({"token":"t","device":{"id":"h","org_id":"o","name":"n","kind":"host"}})"}});
  // The call is given the web fake's directory address, yet the token "t" is scripted on the
  // dashboard fake alone, so getting it back proves where the request went.
  EXPECT_EQ(run(login::approve_personal_host(web.directory_url(), "vc", "dc")).token, "t");
  EXPECT_TRUE(web.requests().empty());
}

TEST_P(AccountApi, EmailSteps) {
  // Uppercase on purpose: 64 hex digits of either case are accepted, and the token must come back
  // unchanged. The refused rows use 63 digits, and 63 digits plus a "g", which has the right
  // length but is not hex.
  const std::string team_token(64, 'A');
  struct Case {
    // Both the last segment of the request path and the choice of which login call the loop makes.
    const char* step;
    AccountApiReply reply;
    std::string error;  // empty: success
  };
  const std::string wrong = "The email or code could not be verified. Check it and try again.";
  const std::string unavailable = "Email sign-in is unavailable. Please try again.";
  // The same answer can mean different things by step: a 403 with guest_access_unavailable has its
  // own text for verify but the general one for send and complete. A zero lifetime and an empty
  // challenge token both count as expired. Server words from a 500 are never shown.
  const Case cases[] = {
      {"send", {200, R"({"challenge_token":"ch","expires_in":600})"}, ""},
      {"send", {200, R"({"challenge_token":"ch","expires_in":0})"}, "This sign-in expired. Cancel and start again."},
      {"send", {200, R"({"challenge_token":"","expires_in":5})"}, "This sign-in expired. Cancel and start again."},
      {"send", {200, "not json"}, "Invalid sign-in response. Cancel and try again."},
      {"send", {403, R"({"error":"guest_access_unavailable"})"}, wrong},
      {"send", {400, "{}"}, wrong},
      {"send", {401, "{}"}, wrong},
      {"send", {410, "{}"}, "This sign-in expired. Cancel and start again."},
      {"send", {429, "{}"}, "Too many attempts. Wait a moment and try again."},
      {"send", {302, "{}", "/x"}, unavailable},
      {"send", {500, "server words"}, unavailable},
      {"verify", {200, R"({"verified_token":"vt","signup_required":true,"terms_version":"1","privacy_version":"2"})"}, ""},
      {"verify", {200, R"({"verified_token":"","signup_required":true,"terms_version":"1","privacy_version":"2"})"},
       "Invalid sign-in response. Cancel and try again."},
      {"verify", {403, R"({"error":"guest_access_unavailable"})"},
       "Guest access is unavailable. Accept the original invitation in your browser, then try again."},
      {"verify", {403, "not json"}, wrong},
      {"verify", {409, R"({"error":"team_account_required","verified_token":")" + team_token + R"("})"},
       "Team email sign-in required"},
      {"verify", {409, R"({"error":"team_account_required","verified_token":")" + std::string(63, 'a') + R"("})"},
       unavailable},
      {"verify", {409, R"({"error":"team_account_required","verified_token":")" + std::string(63, 'a') + R"(g"})"},
       unavailable},
      {"verify", {409, "not json"}, unavailable},
      {"complete", {200, R"({"approved":true})"}, ""},
      {"complete", {200, R"({"approved":false})"}, "Sign-in was not approved. Please try again."},
      {"complete", {403, R"({"error":"guest_access_unavailable"})"}, wrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.reply.status) + " " + c.reply.body);
    api.script("POST", std::string("/v1/auth/native/email/code/") + c.step, {c.reply});
    try {
      // Wrapped in string_view to compare the characters; two plain const char pointers would
      // compare addresses.
      if (std::string_view(c.step) == "send") {
        EXPECT_EQ(run(login::send_native_email_code(api.directory_url(), "dc", "a@example.org")).challenge_token, "ch");
      } else if (std::string_view(c.step) == "verify") {
        EXPECT_EQ(run(login::verify_native_email_code(api.directory_url(), "ch", "123456", false)).verified_token, "vt");
      } else {
        rt.block_on(login::complete_native_email_code(api.directory_url(), "vt", true));
      }
      EXPECT_EQ(c.error, "");
    } catch (const login::TeamEmailRequired& e) {
      // This type has its own handler because it carries the verified token, which the general
      // handler below could not reach.
      EXPECT_EQ(c.error, e.what());
      EXPECT_EQ(e.verified_token(), team_token);
    } catch (const std::exception& e) {
      EXPECT_EQ(c.error, e.what());
    }
  }
  // The last row is a complete call, so the final request shows that step's body. It carries no
  // Authorization header: the verified token in the body is the proof.
  const auto requests = api.requests();
  EXPECT_EQ(requests.back().body, R"({"accept_terms":true,"verified_token":"vt"})");
  EXPECT_FALSE(requests.back().authorization.has_value());
  EXPECT_EQ(requests.back().content_type, "application/json");
  // A malformed code and a directory that is not the hosted one send nothing.
  const auto before = requests.size();
  EXPECT_EQ(error_of([&] { run(login::verify_native_email_code(api.directory_url(), "ch", "12345", false)); }),
            "Enter the six-digit code from your email.");
  EXPECT_EQ(error_of([&] { run(login::send_native_email_code("wss://other.example/v1/registry", "dc", "a@b")); }),
            "Google sign-in requires the production Quenzel directory");
  EXPECT_EQ(api.requests().size(), before);
}

TEST_P(AccountApi, GoogleStart) {
  const std::string launch = origin_of(api, GetParam()) + "/v1/auth/native/google/launch?ticket=" + std::string(64, 'b');
  struct Case {
    AccountApiReply reply;
    std::string error;
  };
  // The third row has both a 65-character ticket and a zero lifetime and expects the ticket error,
  // so the launch address is checked before the expiry. A redirect is not followed and reads the
  // same as a 404.
  const Case cases[] = {
      {{200, R"({"authorization_url":")" + launch + R"(","expires_in":300})"}, ""},
      {{200, R"({"authorization_url":")" + launch + R"(","expires_in":0})"}, "Google sign-in has expired"},
      {{200, R"({"authorization_url":")" + launch + R"(x","expires_in":0})"}, "invalid Google sign-in launch ticket"},
      {{200, R"({"authorization_url":"https://evil.example/","expires_in":5})"}, "invalid Google sign-in launch URL"},
      {{302, "{}", "/x"}, "Google sign-in could not be started"},
      {{404, "{}"}, "Google sign-in could not be started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    api.script("POST", "/v1/auth/native/google/start", {c.reply});
    EXPECT_EQ(error_of([&] { run(login::start_native_google(api.directory_url(), "dc")); }), c.error);
  }
  EXPECT_EQ(api.requests().back().body, R"({"device_code":"dc","lang":"ko"})");
}

TEST_P(AccountApi, DeviceCodeRedirectsStayOnTheirOrigin) {
  const std::string code = R"({"device_code":"d","user_code":"U","verification_uri":"v","expires_in":5,"interval":1})";
  // A 307 keeps the method and body, so the second hop must be a POST with the same JSON. The
  // relative location stays on the fake's origin, which is why it is followed.
  api.script("POST", "/v1/device/code", {{307, "", "/v1/device/code-moved"}});
  api.script("POST", "/v1/device/code-moved", {{200, code}});
  EXPECT_EQ(login::request_code_blocking(api.directory_url(), "desk", login::CredentialKind::Host).user_code, "U");
  EXPECT_EQ(api.requests().back().target, "/v1/device/code-moved");
  EXPECT_EQ(api.requests().back().body, R"({"name":"desk","kind":"host"})");

  // The same machine under another name is another origin: the body is not sent there.
  FakeAccountApi other(GetParam());
  // A usable reply is scripted here so that a client that did follow the redirect would reach this
  // server and leave a request behind, failing the last check.
  other.script("POST", "/v1/device/token", {{200, R"({"token":"stolen"})"}});
  const std::string elsewhere = GetParam() ? fmt::format("https://127.0.0.1:{}/v1/device/token", other.port())
                                           : fmt::format("http://localhost:{}/v1/device/token", other.port());
  api.script("POST", "/v1/device/token", {{307, "", elsewhere}});
  EXPECT_EQ(error_of([&] { login::poll_token_blocking(api.directory_url(), "secret-code"); }),
            "the directory redirected the request to another origin; it was not followed");
  EXPECT_TRUE(other.requests().empty());
}

TEST_P(AccountApi, RefusalTextIsQuotedSafely) {
  // The line break is dropped, not replaced by a space, which joins the words into "oneline". That
  // leaves 16 + 600 = 616 characters, and the quoted part is cut to 512, so 496 of the x's remain.
  // Counting the cut before the removal would give 510.
  api.script("POST", "/v1/device/code", {{400, "line one\r\nline two" + std::string(600, 'x')}});
  const std::string error =
      error_of([&] { login::request_code_blocking(api.directory_url(), "desk", login::CredentialKind::Host); });
  EXPECT_TRUE(error.starts_with("directory refused the request: line oneline two")) << error;
  EXPECT_EQ(error.size(), std::string("directory refused the request: ").size() + 512);
}

TEST_P(AccountApi, EmailSignInEndToEnd) {
  // From here the service answers on the fake in place of scripted replies, so the steps must run
  // in order: each one passes on a value the previous one returned.
  qz_test::HostedService service(api);
  service.set_dashboard(origin_of(api, GetParam()));
  service.set_registered_hosts({R"({"id":"h1","name":"desk","permitted":true})"});
  const std::string dir = api.directory_url();
  const auto code = login::request_code_blocking(dir, "laptop", login::CredentialKind::Viewer);
  const auto challenge = run(login::send_native_email_code(dir, code.device_code, "a@example.org"));
  const auto mailed = service.mailbox("a@example.org");
  ASSERT_TRUE(mailed.has_value());
  const auto verified = run(login::verify_native_email_code(dir, challenge.challenge_token, *mailed, false));
  EXPECT_TRUE(verified.signup_required);
  // The approval has to be finished before wait_for_token is called, so that a token is there to
  // be collected.
  rt.block_on(login::complete_native_email_code(dir, verified.verified_token, true));
  qz_base::ManualClock clock;
  const auto issued = run(login::wait_for_token(dir, code, clock));
  // Throws when the issued device is of another kind, which fails the test.
  login::validate_issued_kind(issued, login::CredentialKind::Viewer);
  const auto profile = run(login::fetch_account_profile(dir, issued.token));
  EXPECT_EQ(profile.email, "a@example.org");
  ASSERT_TRUE(profile.registered_hosts.has_value());
  ASSERT_EQ(profile.registered_hosts->size(), 1u);
  EXPECT_EQ(profile.registered_hosts->front().name, "desk");

  // A Team address: verify gives TeamEmailRequired with the service's token.
  service.require_team("staff@corp.example");
  const auto team_code = login::request_code_blocking(dir, "laptop", login::CredentialKind::Viewer);
  const auto team_challenge = run(login::send_native_email_code(dir, team_code.device_code, "staff@corp.example"));
  try {
    run(login::verify_native_email_code(dir, team_challenge.challenge_token, *service.mailbox("staff@corp.example"),
                                        false));
    // Reached when verify returned normally, which for a Team address is the failure.
    ADD_FAILURE();
  } catch (const login::TeamEmailRequired& e) {
    EXPECT_EQ(e.verified_token().size(), 64u);
  }
}

TEST_P(AccountApi, GoogleSignInEndToEnd) {
  qz_test::HostedService service(api);
  service.set_dashboard(origin_of(api, GetParam()));
  const std::string dir = api.directory_url();
  const auto code = login::request_code_blocking(dir, "laptop", login::CredentialKind::Viewer);
  const auto start = run(login::start_native_google(dir, code.device_code));
  // One extra digit makes the ticket wrong. The refused visit must not use up the real ticket,
  // since the next line still needs it.
  EXPECT_FALSE(service.visit(start.authorization_url + "0"));
  ASSERT_TRUE(service.visit(start.authorization_url));
  qz_base::ManualClock clock;
  // Visiting the launch address is what approves the device code here; there is no separate
  // complete step as in the e-mail flow.
  const auto issued = run(login::wait_for_token(dir, code, clock));
  EXPECT_NO_THROW(login::validate_issued_kind(issued, login::CredentialKind::Viewer));
}

}  // namespace
