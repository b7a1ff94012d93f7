// The host's video-format control against a scripted observer of the session.
#include "host/session/video_format.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qz_stream::host_video_format;
using qz_stream::session_tools::Fact;

const std::string kNotConfirmed = "영상 인코더의 실제 출력 형식이 아직 확인되지 않았습니다";
const std::string kShared = "공유 캡처에 여러 참가자가 연결되어 색상 형식을 변경할 수 없습니다";
const std::string kDecoderUnknown = "현재 참가자의 디코더 지원 형식이 확인되지 않았습니다";
const std::string kAdvanced = "현재 인코더의 고급 색상 형식은 이 세션의 색상 형식 메뉴에서 변경할 수 없습니다";
const std::string kNo42210 =
    "현재 Linux/Windows 호스트 인코더는 HEVC 4:2:2 10-bit 인코딩을 지원하지 않습니다. 4:2:0 8-bit 전송을 유지합니다";
const std::string kAutoReason = "현재 호스트 인코더가 HEVC 4:2:2 10-bit를 지원하지 않아 자동으로 4:2:0 8-bit를 선택했습니다";

// The session as the observer reports it; tests change it between calls.
struct Session {
  std::optional<Observation> seen;
  std::shared_ptr<const Observer> observer() {
    return std::make_shared<const Observer>([this] { return seen; });
  }
};

constexpr Observation kSingle420{true, true, 1, 0};

TEST(HostVideoFormat, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::optional<Observation> seen;
    VideoFormat request;
    std::string message;  // empty: a state
  };
  const std::vector<Case> cases{
      {"no output yet", std::nullopt, VideoFormat::Auto, kNotConfirmed},
      {"shared capture, before the decoder check", Observation{false, false, 1, 0}, VideoFormat::Yuv4208, kShared},
      {"decoder formats unknown", Observation{true, false, 1, 0}, VideoFormat::Auto, kDecoderUnknown},
      {"4:4:4 session, whatever the request", Observation{true, true, 1, 3}, VideoFormat::Yuv4208, kAdvanced},
      {"4:4:4 session asked for 4:2:2", Observation{true, true, 1, 3}, VideoFormat::Yuv42210, kAdvanced},
      {"no codec known", Observation{true, true, 2, 0}, VideoFormat::Auto, kAdvanced},
      {"4:2:2 10-bit on a 4:2:0 session", kSingle420, VideoFormat::Yuv42210, kNo42210},
      {"auto", kSingle420, VideoFormat::Auto, ""},
      {"4:2:0 8-bit on H.264", Observation{true, true, 0, 0}, VideoFormat::Yuv4208, ""},
  };
  for (const Case& c : cases) {
    Session s{c.seen};
    auto got = Control::state(*s.observer(), c.request);
    if (c.message.empty()) {
      EXPECT_TRUE(std::holds_alternative<VideoFormatState>(got)) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<Refusal>(got)) << c.what;
      EXPECT_EQ(std::get<Refusal>(got).message, c.message) << c.what;
    }
  }
}

TEST(HostVideoFormat, StateJsonKeepsKeyOrderAndDropsAnAbsentReason) {
  Session s{kSingle420};
  auto autos = std::get<VideoFormatState>(Control::state(*s.observer(), VideoFormat::Auto));
  EXPECT_EQ(qz_base::json::encode(autos), R"({"requested":"auto","codec":1,"chroma":0,"supported":["auto","yuv4208"],"reason":")" +
                                 kAutoReason + R"("})");
  auto fixed = std::get<VideoFormatState>(Control::state(*s.observer(), VideoFormat::Yuv4208));
  EXPECT_EQ(qz_base::json::encode(fixed), R"({"requested":"yuv4208","codec":1,"chroma":0,"supported":["auto","yuv4208"]})");
}

TEST(HostVideoFormat, RefusedRequestKeepsTheEarlierChoice) {
  Session s{kSingle420};
  Control control(s.observer(), VideoFormat::Auto);

  auto ok = control.request(VideoFormat::Yuv4208);
  ASSERT_TRUE(std::holds_alternative<Snapshot>(ok));
  const Snapshot& snap = std::get<Snapshot>(ok);
  EXPECT_EQ(snap.capabilities, std::vector<std::string>{"set_video_format_v1"});
  ASSERT_TRUE(snap.video_format);
  EXPECT_EQ(snap.video_format->requested, VideoFormat::Yuv4208);
  EXPECT_TRUE(snap.facts.empty());

  auto refused = control.request(VideoFormat::Yuv42210);
  ASSERT_TRUE(std::holds_alternative<Refusal>(refused));
  EXPECT_EQ(std::get<Refusal>(refused).message, kNo42210);
  EXPECT_EQ(control.remembered(), VideoFormat::Yuv4208);

  Snapshot later;
  control.decorate(later);
  ASSERT_TRUE(later.video_format);
  EXPECT_EQ(later.video_format->requested, VideoFormat::Yuv4208);
  EXPECT_FALSE(later.video_format->reason);
}

TEST(HostVideoFormat, DecorateAddsTheCapabilityOnceOrOnlyAFact) {
  Session s{std::nullopt};
  Control control(s.observer(), VideoFormat::Auto);

  Snapshot early;
  control.decorate(early);
  EXPECT_FALSE(early.video_format);
  EXPECT_TRUE(early.capabilities.empty());
  EXPECT_EQ(early.facts, (std::vector<Fact>{{"Video format", kNotConfirmed}}));

  s.seen = kSingle420;
  Snapshot snap;
  snap.capabilities = {"other"};
  control.decorate(snap);
  control.decorate(snap);
  EXPECT_EQ(snap.capabilities, (std::vector<std::string>{"other", "set_video_format_v1"}));
  ASSERT_TRUE(snap.video_format);
  EXPECT_EQ(snap.video_format->reason, kAutoReason);
  EXPECT_TRUE(snap.facts.empty());

  // A second viewer joins the capture: the menu goes and the reason shows as a fact.
  s.seen = Observation{false, true, 1, 0};
  Snapshot shared;
  control.decorate(shared);
  EXPECT_FALSE(shared.video_format);
  EXPECT_EQ(shared.facts, (std::vector<Fact>{{"Video format", kShared}}));
  EXPECT_TRUE(std::holds_alternative<Refusal>(control.request(VideoFormat::Auto)));
}

TEST(HostVideoFormat, ProtectedHostOnlyExplains) {
  Snapshot snap;
  decorate_protected(snap);
  EXPECT_FALSE(snap.video_format);
  EXPECT_TRUE(snap.capabilities.empty());
  EXPECT_EQ(snap.facts,
            (std::vector<Fact>{{"Video format", "이 보호 호스트의 색상 형식 전환은 지원하지 않습니다. 실제 전송 형식은 "
                                                "수신 영상에서 확인할 수 있습니다"}}));
}

}  // namespace
