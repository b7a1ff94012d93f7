/*
 * These tests pin the Korean texts that the overlay shows for a display's name and for the
 * connection summary. Both are built from plain values, so each test fills in a state and compares
 * the whole text or the part that changes.
 */
#include "client/overlay/labels.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using qz_client::client_overlay::display_label;
using qz_client::viewer_connection_info::AudioConfirmed;
using qz_client::viewer_connection_info::AudioFailed;
using qz_client::viewer_connection_info::ConnectionInfo;

TEST(OverlayLabels, DisplayLabel) {
  // The second entry has a width of 0, so it cannot be named by its size.
  const std::vector<std::array<std::uint16_t, 4>> entries{{0, 0, 1920, 1080}, {1920, 0, 0, 1080}};
  struct Case {
    std::uint32_t index;
    std::uint8_t count;
    const char* label;
  };
  // Index 0 means all displays once there is more than one; with a single display it is named by
  // its size. An entry with a zero side, or an index past the list such as 4, falls back to index
  // + 1.
  const Case cases[] = {
      {0, 1, "1920x1080"}, {0, 2, "전체 (모든 디스플레이)"}, {1, 2, "디스플레이 2"}, {4, 5, "디스플레이 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_label(c.index, c.count, entries), c.label) << c.index;
  // With no entries even the only display gets a number.
  EXPECT_EQ(display_label(0, 1, {}), "디스플레이 1");
}

TEST(OverlayLabels, ConnectionInfoText) {
  ConnectionInfo info;
  info.target = "office";
  info.state = 3;
  info.input_enabled = true;
  info.clipboard_connected = true;
  info.audio = AudioConfirmed{};
  info.display = std::pair<std::uint8_t, std::uint8_t>{0, 1};
  info.picture_size = std::pair<std::uint32_t, std::uint32_t>{1280, 720};
  EXPECT_EQ(info.text(),
            "대상: office\n상태: 연결됨\n원격 화면: 디스플레이 1 / 1 (1280 × 720)\n입력: 사용\n클립보드: 연결됨\n"
            "원격 오디오: 출력 콜백 확인됨 (청취 여부 미확인)");
  struct Case {
    std::optional<std::pair<std::uint8_t, std::uint8_t>> display;
    const char* screen;
  };
  // The pair is index and count. {0, 2} means all screens, and {3, 1} is clamped to the count and
  // reads 1 / 1.
  const Case screens[] = {{std::nullopt, "원격 화면: 화면 정보 대기 중 ("},
                          {std::pair<std::uint8_t, std::uint8_t>{0, 2}, "원격 화면: 모든 화면 ("},
                          {std::pair<std::uint8_t, std::uint8_t>{2, 2}, "원격 화면: 디스플레이 2 / 2 ("},
                          {std::pair<std::uint8_t, std::uint8_t>{3, 1}, "원격 화면: 디스플레이 1 / 1 ("}};
  for (const auto& c : screens) {
    info.display = c.display;
    EXPECT_NE(info.text().find(c.screen), std::string::npos) << c.screen;
  }
  // Without a picture size the brackets hold a waiting text instead of dimensions.
  info.picture_size.reset();
  info.state = 1;
  info.input_enabled = false;
  info.clipboard_connected = false;
  // The failure reason is put into the sentence, followed by advice to check the device and
  // reconnect.
  info.audio = AudioFailed{"no device"};
  const std::string text = info.text();
  EXPECT_NE(text.find("상태: 다시 연결 중\n"), std::string::npos);
  EXPECT_NE(text.find("(대기 중)\n입력: 사용 안 함\n클립보드: 사용 불가\n"), std::string::npos);
  EXPECT_NE(text.find("원격 오디오: 출력 실패: no device. 출력 장치를 확인한 뒤 다시 연결하세요."), std::string::npos);
  info.audio = qz_client::viewer_connection_info::AudioWaiting{};
  EXPECT_NE(info.text().find("사용 불가 / 출력 콜백 대기 중"), std::string::npos);
}

}  // namespace
