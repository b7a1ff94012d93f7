// The pure parts of the account exchanges: the hosted-origins setting, the profile records, the
// native sign-in's input checks, the inventory event texts and the server-text quoting.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "signal/account_http.hpp"
#include "signal/inventory.hpp"
#include "signal/login.hpp"
#include "signal/native_signin.hpp"
#include "signal/wss.hpp"
#include "tests/harness/inventory_names.hpp"

namespace {

namespace login = qz_signal::login;
namespace inv = qz_signal::inventory;

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(HostedOrigins, Setting) {
  struct Case {
    const char* text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"web=https://dir.example,dashboard=http://127.0.0.1:8080,team=https://t.example:8443,site=http://[::1]:9",
       ""},
      {"dashboard=http://localhost:80", "QUENZEL_HOSTED_ORIGINS: dashboard must be an https origin, or http on a loopback address"},
      {"web=http://192.0.2.1", "QUENZEL_HOSTED_ORIGINS: web must be an https origin, or http on a loopback address"},
      {"web=https://dir.example/", "QUENZEL_HOSTED_ORIGINS: web must be an origin alone, written as \"https://dir.example\""},
      {"web=https://Dir.example", "QUENZEL_HOSTED_ORIGINS: web must be an origin alone, written as \"https://dir.example\""},
      {"web=https://dir.example:443", "QUENZEL_HOSTED_ORIGINS: web must be an origin alone, written as \"https://dir.example\""},
      {"web=https://a.example,web=https://b.example", "QUENZEL_HOSTED_ORIGINS: web is given twice"},
      {"mail=https://a.example", "QUENZEL_HOSTED_ORIGINS: unknown key (web, dashboard, team, site)"},
      {"https://a.example", "QUENZEL_HOSTED_ORIGINS: expected key=origin items separated by commas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of([&] { login::parse_hosted_origins(c.text); }), c.error);
  }
  const auto parsed = login::parse_hosted_origins("dashboard=http://127.0.0.1:8080");
  EXPECT_EQ(parsed.dashboard, "http://127.0.0.1:8080");
  EXPECT_EQ(parsed.web, login::HostedOrigins{}.web);
}

TEST(HostedOrigins, TheHostedDirectoryPassesTheHostedCheck) {
  login::set_hosted_origins({});
  EXPECT_NO_THROW(login::validate_native_google_directory("wss://directory.quenzel.net/v1/registry"));
  EXPECT_EQ(error_of([] { login::validate_native_google_directory("ws://directory.quenzel.net/v1/registry"); }),
            "Google sign-in requires the production Quenzel directory");
}

TEST(AccountProfile, Records) {
  struct Case {
    const char* what;
    std::string json;
    std::string error;  // empty: decodes
  };
  const std::string host = R"({"id":"h1","name":"desk","permitted":true})";
  const Case cases[] = {
      {"teams absent", R"({"role":"user","signed_in":true,"email":"a@b"})", ""},
      {"teams null", R"({"role":"user","teams":null,"signed_in":true,"email":"a@b"})", "?"},
      {"hosts null", R"({"role":"user","signed_in":true,"email":"a@b","registered_hosts":null})", ""},
      {"hosts empty", R"({"role":"user","signed_in":true,"email":"a@b","registered_hosts":[]})", ""},
      {"host without permitted",
       R"({"role":"user","signed_in":true,"email":"a@b","registered_hosts":[{"id":"h","name":"n"}]})",
       "missing field `permitted`"},
      {"duplicate key", R"({"role":"user","role":"x","signed_in":true,"email":"a@b"})", "duplicate field `role`"},
      {"extra keys ignored", R"({"role":"user","signed_in":true,"email":"a@b","future":1,"registered_hosts":[)" + host + "]}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = error_of([&] { qz_base::json::decode<login::AccountProfile>(c.json); });
    if (c.error == "?") {
      EXPECT_FALSE(error.empty());
    } else if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  const auto absent = qz_base::json::decode<login::AccountProfile>(R"({"role":"u","signed_in":true,"email":"e"})");
  EXPECT_TRUE(absent.teams.empty());
  EXPECT_FALSE(absent.registered_hosts.has_value());
  const auto empty =
      qz_base::json::decode<login::AccountProfile>(R"({"role":"u","signed_in":true,"email":"e","registered_hosts":[]})");
  ASSERT_TRUE(empty.registered_hosts.has_value());
  EXPECT_TRUE(empty.registered_hosts->empty());
  const auto one = qz_base::json::decode<login::RegisteredHost>(host);
  EXPECT_FALSE(one.online.has_value());
  EXPECT_FALSE(one.last_seen_at.has_value());
}

TEST(NativeSignIn, CodeAndLaunchAddress) {
  for (const char* ok : {"012345", "999999"}) EXPECT_TRUE(login::native_email_code_valid(ok)) << ok;
  for (const char* bad : {"12345", "1234567", "12a456", " 12345", "\xef\xbc\x91\xef\xbc\x92"}) {
    EXPECT_FALSE(login::native_email_code_valid(bad)) << bad;
  }
  EXPECT_EQ(login::native_email_verify_body("c", "123456", false), R"({"challenge_token":"c","code":"123456"})");
  EXPECT_EQ(login::native_email_verify_body("c", "123456", true),
            R"({"challenge_token":"c","code":"123456","intent":"guest"})");

  login::set_hosted_origins({});
  const std::string launch = login::hosted_origins().dashboard + "/v1/auth/native/google/launch?ticket=";
  const std::string hex64(64, 'A');
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {launch + hex64, ""},
      {launch + std::string(63, 'a'), "invalid Google sign-in launch ticket"},
      {launch + std::string(65, 'a'), "invalid Google sign-in launch ticket"},
      {launch + std::string(63, 'a') + "g", "invalid Google sign-in launch ticket"},
      {launch + hex64 + "&next=x", "invalid Google sign-in launch ticket"},
      {launch + hex64 + "#x", "invalid Google sign-in launch ticket"},
      {"https://evil.example/v1/auth/native/google/launch?ticket=" + hex64, "invalid Google sign-in launch URL"},
      {"http://dashboard.quenzel.net/v1/auth/native/google/launch?ticket=" + hex64, "invalid Google sign-in launch URL"},
      {"https://DASHBOARD.quenzel.net/v1/auth/native/google/launch?ticket=" + hex64, "invalid Google sign-in launch URL"},
      {login::hosted_origins().web + "/v1/auth/native/google/launch?ticket=" + hex64, "invalid Google sign-in launch URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(error_of([&] { login::validate_native_google_launch_url(c.url); }), c.error);
  }
  const login::TeamEmailRequired team(std::string(64, 'f'));
  EXPECT_EQ(login::TeamEmailRequired::debug(), "TeamEmailRequired([redacted])");
  EXPECT_STREQ(team.what(), "Team email sign-in required");
}

TEST(InventoryEvents, Endpoint) {
  struct Case {
    const char* base;
    std::string result;  // or the error
  };
  const Case cases[] = {
      {"https://dir.example:8443/v1/registry?x=1", "invalid inventory authority"},
      {"https://dir.example:8443/v1/registry", "wss://dir.example:8443/v1/inventory/events"},
      {"http://127.0.0.1:80/", "ws://127.0.0.1/v1/inventory/events"},
      {"wss://DIR.example:443", "wss://dir.example/v1/inventory/events"},
      {"ws://[::1]:9/a", "ws://[::1]:9/v1/inventory/events"},
      {"https://u@dir.example", "invalid inventory authority"},
      {"https://dir.example#", "invalid inventory authority"},
      {"ftp://dir.example", "inventory events require WebSocket transport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    std::string got;
    try {
      got = inv::endpoint(c.base, "/v1/inventory/events");
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result);
  }
}

TEST(InventoryEvents, Parse) {
  struct Case {
    std::string message;
    std::string result;  // event name or error text (or a part of the JSON reader's error)
  };
  const Case cases[] = {
      {R"({"version":1,"type":"ready"})", "Ready"},
      {R"({"type":"changed","version":1})", "Changed"},
      {R"([1,"changed"])", "Changed"},
      {"ping", "Ping"},
      {"pong", "Pong"},
      {" ping", "?"},
      {"PING", "?"},
      {R"({"version":2,"type":"ready"})", "unsupported inventory event version"},
      {R"({"version":1,"type":"Ready"})", "unsupported inventory event"},
      {R"({"version":1,"type":"ready","extra":0})", "?"},
      {R"({"version":256,"type":"ready"})", "?"},
      {R"({"version":1,"version":1,"type":"ready"})", "duplicate field `version`"},
      {R"({"version":1})", "missing field `type`"},
      {R"({"version":1,"type":"ready"} x)", "?"},
      {std::string(1025, ' '), "inventory event exceeds limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 60));
    std::string got;
    try {
      got = std::string(qz_test::event_text(inv::parse(c.message)));
    } catch (const std::exception& e) {
      got = e.what();
    }
    if (c.result == "?") {
      EXPECT_TRUE(got != "Ready" && got != "Changed" && got != "Ping" && got != "Pong" && !got.empty()) << got;
    } else {
      EXPECT_NE(got.find(c.result), std::string::npos) << got;
    }
  }
  // 1024 bytes are read (and judged by their content).
  const std::string padded = R"({"version":1,"type":"ready")" + std::string(1024 - 28, ' ') + "}";
  ASSERT_EQ(padded.size(), 1024u);
  EXPECT_EQ(inv::parse(padded), inv::InventoryEvent::Ready);
}

TEST(InventoryEvents, SnapshotRetryable) {
  const auto chained = [](unsigned status) {
    return qz_base::Error("list failed", std::make_shared<qz_signal::wss::UpgradeRefused>(status));
  };
  EXPECT_FALSE(inv::snapshot_retryable(chained(401)));
  EXPECT_FALSE(inv::snapshot_retryable(chained(403)));
  EXPECT_TRUE(inv::snapshot_retryable(chained(404)));
  EXPECT_TRUE(inv::snapshot_retryable(qz_base::TimedOut()));
  EXPECT_TRUE(inv::snapshot_retryable(qz_base::Error("the directory refused the WebSocket upgrade with HTTP 401")));
}

TEST(ServerText, QuotedForTheStatusLine) {
  EXPECT_EQ(qz_signal::account_http::quoted_server_text("bad\r\nline\x1b[31m"), "badline[31m");
  EXPECT_EQ(qz_signal::account_http::quoted_server_text(std::string(600, 'x')).size(), 512u);
  // A two-byte character across the cut is dropped whole.
  const std::string text = std::string(511, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(qz_signal::account_http::quoted_server_text(text), std::string(511, 'x'));
}

}  // namespace
