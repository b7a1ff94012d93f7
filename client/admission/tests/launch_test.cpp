// The support viewer's start: the role argument, the launch record taken in once, the support ID
// rule, the sign-in rule, the trace switch, fresh identifiers and the phase timer's records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "client/admission/launch.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
using Args = std::vector<std::string>;

const std::string kToken(64, 'a');

std::string viewer_line(const std::string& public_id_json) {
  return R"({"authority":"https://broker.example","public_id":)" + public_id_json +
         R"(,"password":"Ab3dE5gH7k","viewer_token":")" + kToken + "\"}\n";
}

// A pipe holding `bytes`, its writing end closed once they are written.
struct Pipe {
  explicit Pipe(const std::string& bytes) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_end = fds[0];
    writer = std::thread([fd = fds[1], bytes] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~Pipe() {
    ::close(read_end);
    writer.join();
  }
  int read_end = -1;
  std::thread writer;
};

std::string init_error(rt::ViewerState& state, const Args& args, const std::string& bytes) {
  Pipe pipe(bytes);
  try {
    state.init(args, pipe.read_end);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(SupportViewerStart, WithoutTheRoleArgumentNothingIsReadAndSupportModeStaysOff) {
  rt::ViewerState state;
  Pipe pipe(viewer_line("\"123456789012\""));
  state.init({"--connect", "host:1"}, pipe.read_end);
  EXPECT_FALSE(state.enabled());
  EXPECT_FALSE(state.public_id());
  EXPECT_FALSE(state.take_config());
  // The record is still in the pipe: nothing took a byte of it.
  char byte = 0;
  EXPECT_EQ(::read(pipe.read_end, &byte, 1), 1);
  EXPECT_EQ(byte, '{');
}

TEST(SupportViewerStart, TheIdIsKeptAsTwelveDigitsAndTheRecordAsWritten) {
  rt::ViewerState state;
  EXPECT_EQ(init_error(state, {"--support-viewer-stdin"}, viewer_line("\" 123-456\\t789 012\\r\\n\"")), "");
  EXPECT_TRUE(state.enabled());
  EXPECT_EQ(state.public_id(), "123456789012");
  auto config = state.take_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->public_id, " 123-456\t789 012\r\n");
  EXPECT_EQ(config->password, "Ab3dE5gH7k");
  // The driver's first call takes it; later ones find none.
  EXPECT_FALSE(state.take_config());
  EXPECT_EQ(state.public_id(), "123456789012");
}

TEST(SupportViewerStart, RefusedRecordsLeaveSupportModeOnWithoutATarget) {
  struct Case {
    const char* what;
    std::string line;
    std::string error;
  };
  const std::string good = viewer_line("\"123456789012\"");
  const std::string with_token = R"(,"viewer_token":")" + kToken + "\"}\n";
  const std::vector<Case> cases = {
      {"eleven digits", viewer_line("\"12345678901\""), "ID는 숫자 12자리입니다."},
      {"a letter among twelve", viewer_line("\"12345678901a\""), "ID는 숫자 12자리입니다."},
      {"thirteen digits", viewer_line("\"1234567890123\""), "ID는 숫자 12자리입니다."},
      {"no target and no token", R"({"authority":"https://broker.example","password":"Ab3dE5gH7k"})" "\n",
       "support target required"},
      {"no target but a token", R"({"authority":"https://broker.example","password":"Ab3dE5gH7k")" + with_token,
       "host cannot carry viewer sign-in"},
      {"no newline", good.substr(0, good.size() - 1), "invalid support IPC frame"},
      {"over 4096 bytes", std::string(4097, ' ') + "\n", "invalid support IPC frame"},
      {"http off loopback",
       R"({"authority":"http://broker.example","public_id":"123456789012","password":"Ab3dE5gH7k")" + with_token,
       "invalid support authority"},
      {"empty password", R"({"authority":"https://broker.example","public_id":"123456789012","password":"")" + with_token,
       "invalid support password"},
      {"129-byte password",
       R"({"authority":"https://broker.example","public_id":"123456789012","password":")" + std::string(129, 'p') +
           "\"" + with_token,
       "invalid support password"},
      {"63-digit token",
       R"({"authority":"https://broker.example","public_id":"123456789012","password":"p","viewer_token":")" +
           std::string(63, 'a') + "\"}\n",
       "sign in to connect with an ID and password"},
  };
  for (const Case& c : cases) {
    rt::ViewerState state;
    EXPECT_EQ(init_error(state, {"--support-viewer-stdin"}, c.line), c.error) << c.what;
    EXPECT_TRUE(state.enabled()) << c.what;
    EXPECT_FALSE(state.public_id()) << c.what;
    EXPECT_FALSE(state.take_config()) << c.what;
  }
}

TEST(SupportViewerStart, ASecondStartIsRefusedAndKeepsTheFirstId) {
  rt::ViewerState state;
  ASSERT_EQ(init_error(state, {"--support-viewer-stdin"}, viewer_line("\"123456789012\"")), "");
  EXPECT_EQ(init_error(state, {"--support-viewer-stdin"}, viewer_line("\"210987654321\"")),
            "support viewer already initialized");
  EXPECT_EQ(state.public_id(), "123456789012");
}

TEST(SupportViewerStart, SignInNeedsSixtyFourHexDigits) {
  struct Case {
    std::optional<std::string> token;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(32, 'A') + std::string(16, 'f') + std::string(16, '9'), true},
  };
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(rt::require_viewer_sign_in(c.token));
      continue;
    }
    try {
      rt::require_viewer_sign_in(c.token);
      ADD_FAILURE() << "accepted " << c.token.value_or("<none>");
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "sign in to connect with an ID and password");
    }
  }
}

TEST(SupportViewerStart, OnlyTheValueOneSwitchesTracingOn) {
  EXPECT_TRUE(rt::startup_trace_switch("1"));
  for (const char* off : {"true", "01", "1 ", "", "0"}) EXPECT_FALSE(rt::startup_trace_switch(off)) << off;
  EXPECT_FALSE(rt::startup_trace_switch(nullptr));
}

TEST(SupportViewerStart, AttemptIdsAreThirtyTwoUrlSafeCharactersAndKeysAreFresh) {
  const std::string a = rt::random_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(a, rt::random_id());
  EXPECT_NE(rt::keypair().public_key, rt::keypair().public_key);
}

TEST(SupportViewerStart, APhaseGivesExactlyOneRecordCompletedOrAbandoned) {
  qz_base::ManualClock clock;
  std::vector<rt::AuditStartupPhase> seen;
  auto sink = [&](const rt::LifecycleRecord& r) { seen.push_back(std::get<rt::AuditStartupPhase>(r)); };
  {
    rt::StartupPhaseTrace done(rt::StartupPhase::descriptor_wait, true, sink, &clock);
    clock.advance(std::chrono::milliseconds(1500) + std::chrono::microseconds(999));
    done.complete();
    done.complete();
  }
  {
    rt::StartupPhaseTrace failed(rt::StartupPhase::direct_dial, true, sink, &clock);
    clock.advance(std::chrono::milliseconds(20));
  }
  {
    rt::StartupPhaseTrace off(rt::StartupPhase::relay_dial, false, sink, &clock);
    off.complete();
  }
  {
    rt::StartupPhaseTrace moved_from(rt::StartupPhase::final_admission, true, sink, &clock);
    rt::StartupPhaseTrace moved(std::move(moved_from));
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].phase, rt::StartupPhase::descriptor_wait);
  EXPECT_TRUE(seen[0].completed);
  EXPECT_EQ(seen[0].elapsed_ms, 1500u);
  EXPECT_EQ(seen[0].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(seen[1].phase, rt::StartupPhase::direct_dial);
  EXPECT_FALSE(seen[1].completed);
  EXPECT_EQ(seen[1].elapsed_ms, 20u);
  EXPECT_EQ(seen[2].phase, rt::StartupPhase::final_admission);
  EXPECT_FALSE(seen[2].completed);
}

TEST(SupportViewerStart, AFailingSinkNeverReachesThePhase) {
  rt::StartupPhaseTrace trace(rt::StartupPhase::start_post, true,
                              [](const rt::LifecycleRecord&) { throw std::runtime_error("disk full"); });
  EXPECT_NO_THROW(trace.complete());
}

}  // namespace
