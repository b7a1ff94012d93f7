// Event and audit lines byte for byte, and the codes read back from error chains.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "stream/support/events.hpp"
#include "signal/http.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
using rt::StartupCode;

struct Lines {
  std::vector<std::pair<bool, std::string>> seen;
  qz_base::log::ScopedSink sink{[this](bool err, const std::string& line) { seen.emplace_back(err, line); }};
};

TEST(SupportEvents, EventLines) {
  struct Case {
    rt::SupportEvent event;
    const char* line;
  };
  const Case cases[] = {
      {rt::EventStopped{}, R"(QUENZEL_SUPPORT_EVENT {"type":"stopped"})"},
      {rt::EventStartupFailed{{StartupCode::directory_denied, 503}},
       R"(QUENZEL_SUPPORT_EVENT {"type":"startup_failed","code":{"directory_denied":{"status":503}}})"},
      {rt::EventReady{"123456789012", 1700000000123},
       R"(QUENZEL_SUPPORT_EVENT {"type":"ready","public_id":"123456789012","expires_at":1700000000123})"},
      {rt::EventConnected{"1", false}, R"(QUENZEL_SUPPORT_EVENT {"type":"connected","public_id":"1"})"},
      {rt::EventConnected{"1", true},
       R"(QUENZEL_SUPPORT_EVENT {"type":"connected","public_id":"1","host_controls_ready":true})"},
      {rt::EventIdentity{"1"}, R"(QUENZEL_SUPPORT_EVENT {"type":"identity","public_id":"1"})"},
      {rt::EventActiveSession{"1"}, R"(QUENZEL_SUPPORT_EVENT {"type":"active_session","public_id":"1"})"},
      {rt::EventFailed{}, R"(QUENZEL_SUPPORT_EVENT {"type":"failed"})"},
      {rt::EventRuntimeFailed{rt::SupportFailurePhase::mailbox, {StartupCode::preparation}},
       R"(QUENZEL_SUPPORT_EVENT {"type":"runtime_failed","phase":"mailbox","code":"preparation"})"},
  };
  for (const auto& c : cases) {
    Lines lines;
    rt::emit(c.event);
    ASSERT_EQ(lines.seen.size(), 1u);
    EXPECT_FALSE(lines.seen[0].first);
    EXPECT_EQ(lines.seen[0].second, c.line);
    // What a child writes, the launcher reads back as the same event.
    const auto back = rt::decode_event(std::string_view(c.line).substr(22));
    ASSERT_TRUE(back) << c.line;
    EXPECT_EQ(rt::event_json(*back), rt::event_json(c.event));
  }
  Lines lines;
  rt::emit_generation(0, rt::EventStopped{});
  rt::emit_generation(4, rt::EventStopped{});
  ASSERT_EQ(lines.seen.size(), 2u);
  EXPECT_EQ(lines.seen[0].second, R"(QUENZEL_SUPPORT_EVENT {"type":"stopped"})");
  EXPECT_EQ(lines.seen[1].second, R"(QUENZEL_ATTENDED_EVENT {"generation":4,"event":{"type":"stopped"}})");
}

TEST(SupportEvents, LinesThatAreNotOneEventAreRefused) {
  const char* refused[] = {
      R"({"type":"ready","public_id":"123456789012"})",
      R"({"type":"ready","public_id":"123456789012","expires_at":-5})",
      R"({"type":"identity"})",
      R"({"type":"identity","public_id":7})",
      R"({"type":"connected","public_id":"1","host_controls_ready":"yes"})",
      R"({"type":"waved"})",
      R"({"public_id":"1"})",
      R"({"type":"startup_failed","code":"directory_denied"})",
      R"({"type":"startup_failed","code":{"preparation":{"status":1}}})",
      R"({"type":"startup_failed","code":{"directory_denied":{"status":65536}}})",
      R"({"type":"runtime_failed","code":"preparation","phase":"lunch"})",
      R"({"type":"stopped"} x)",
      R"({"type":"stopped","type":"failed"})",
      R"(["stopped"])",
  };
  for (const char* json : refused) EXPECT_FALSE(rt::decode_event(json)) << json;
  // Unknown members are passed over, white space may follow, and an absent flag is false.
  const auto ready = rt::decode_event("{\"type\":\"ready\",\"public_id\":\"123456789012\",\"expires_at\":5,\"x\":1}\n");
  ASSERT_TRUE(ready);
  EXPECT_EQ(std::get<rt::EventReady>(*ready).expires_at, 5u);
}

TEST(SupportEvents, CodeTextsAndJson) {
  EXPECT_EQ((rt::StartupFailureCode{StartupCode::organization_denied, 403}.text()), "OrganizationDenied { status: 403 }");
  EXPECT_EQ((rt::StartupFailureCode{StartupCode::host_identity}.json()), R"("host_identity")");
  const rt::AuditCode category{rt::AuditKind::category, 0, {StartupCode::preparation}};
  EXPECT_EQ(category.text(), "Category { code: Preparation }");
  EXPECT_EQ(category.json(), R"({"kind":"category","code":"preparation"})");
  EXPECT_EQ((rt::AuditCode{rt::AuditKind::organization_denied, 401}.json()), R"({"kind":"organization_denied","status":401})");
  EXPECT_EQ((rt::AuditCode{rt::AuditKind::lease_expired}.json()), R"({"kind":"lease_expired"})");
}

using ErrorPtr = std::shared_ptr<const qz_base::Error>;
ErrorPtr with(StartupCode code, std::uint16_t status, const qz_base::Error& cause) {
  return rt::SupportStartupFailure({code, status}, cause).clone();
}
template <class E>
ErrorPtr own(const E& e) {
  return e.clone();
}

TEST(SupportEvents, StartupAndAuditCodesFromChains) {
  const qz_base::Error root("connection refused");
  const rt::SupportStartupFailure denied503({StartupCode::directory_denied, 503});
  const rt::SupportStartupFailure denied404({StartupCode::directory_denied, 404});
  const qz_signal::http::HttpError timeout(qz_signal::http::FailureKind::Timeout, "timed out");
  struct Case {
    const char* name;
    ErrorPtr error;
    rt::StartupFailureCode startup;
    rt::AuditCode audit;
  };
  const Case cases[] = {
      {"enrollment over 503", with(StartupCode::enrollment, 0, denied503), {StartupCode::directory_denied, 503},
       {rt::AuditKind::category, 0, {StartupCode::enrollment}}},
      {"enrollment over 404", with(StartupCode::enrollment, 0, denied404), {StartupCode::enrollment},
       {rt::AuditKind::category, 0, {StartupCode::enrollment}}},
      {"organisation transport over a time-out", with(StartupCode::organization_transport, 0, timeout),
       {StartupCode::organization_transport}, {rt::AuditKind::http_timeout}},
      {"organisation transport alone", own(rt::SupportStartupFailure({StartupCode::organization_transport})),
       {StartupCode::organization_transport}, {rt::AuditKind::category, 0, {StartupCode::organization_transport}}},
      {"organisation denied", own(rt::SupportStartupFailure({StartupCode::organization_denied, 403})),
       {StartupCode::organization_denied, 403}, {rt::AuditKind::organization_denied, 403}},
      {"no category", own(qz_base::Error("x", root)), {StartupCode::preparation}, {rt::AuditKind::other}},
      {"credentials by text", own(qz_base::Error("outer", qz_base::Error("OrganizationCredentials"))),
       {StartupCode::organization_credentials}, {rt::AuditKind::other}},
      {"audit code itself", own(rt::FailureAuditCode({rt::AuditKind::lease_expired})), {StartupCode::preparation},
       {rt::AuditKind::lease_expired}},
      {"connect under context",
       own(qz_base::Error("poll", qz_signal::http::HttpError(qz_signal::http::FailureKind::Connect, "c"))),
       {StartupCode::preparation}, {rt::AuditKind::network_connect}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt::startup_failure_code(*c.error).text(), c.startup.text()) << c.name;
    EXPECT_EQ(rt::failure_audit_code(*c.error).text(), c.audit.text()) << c.name;
  }
}

TEST(SupportEvents, RuntimeFailureWritesTheAuditLineAndReportsTheCategory) {
  Lines lines;
  const auto event = rt::runtime_failure(rt::SupportFailurePhase::renewal, qz_base::Error("lost"));
  EXPECT_EQ(rt::event_json(event), R"({"type":"runtime_failed","phase":"renewal","code":"preparation"})");
  ASSERT_EQ(lines.seen.size(), 1u);
  EXPECT_TRUE(lines.seen[0].first);
  EXPECT_TRUE(lines.seen[0].second.starts_with(R"(QUENZEL_SUPPORT_LIFECYCLE {"event":"host_failure","at_ms":)"));
  EXPECT_TRUE(lines.seen[0].second.ends_with(R"(,"phase":"renewal","code":{"kind":"other"}})"));
}

TEST(SupportEvents, LifecycleLinesStopAt1024Bytes) {
  rt::AuditViewerExit exit;
  exit.at_ms = 5;
  exit.stop_reason = rt::ViewerStopReason::owner_dropped;
  exit.terminal = rt::ViewerTerminal{rt::ViewerTerminal::Kind::runtime_failed, rt::SupportFailurePhase::admission,
                                     {StartupCode::directory_denied, 429}};
  EXPECT_EQ(*rt::lifecycle_audit_line(exit),
            R"({"event":"viewer_exit","at_ms":5,"elapsed_ms":0,"success":false,"exit_code":null,"signal":null,"stop_requested":false,"stop_reason":"owner_dropped","connected_seen":false,"terminal":{"kind":"runtime_failed","phase":"admission","code":{"directory_denied":{"status":429}}}})"
            "\n");
  EXPECT_EQ(*rt::lifecycle_audit_line(rt::AuditStartupPhase{1, 2, rt::StartupPhase::relay_dial, 3, true}),
            R"({"event":"startup_phase","at_ms":1,"pid":2,"phase":"relay_dial","elapsed_ms":3,"completed":true})"
            "\n");
  const std::string json1023 = R"({"event":")" + std::string(1023 - 12, 'x') + R"("})";
  ASSERT_EQ(json1023.size(), 1023u);
  EXPECT_EQ(rt::bounded_lifecycle_line(json1023)->size(), 1024u);
  EXPECT_FALSE(rt::bounded_lifecycle_line(json1023 + " ").has_value());
}

}  // namespace
