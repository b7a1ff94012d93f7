// Attended control socket frames and messages, and the activation check.
#include <gtest/gtest.h>

#include "stream/support/attended_frames.hpp"
#include "stream/support/tests/helpers.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
using qz_test::message_of;

std::array<std::uint8_t, 4> head(std::uint32_t n) {
  return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

TEST(AttendedFrames, LengthBounds) {
  EXPECT_EQ(message_of([] { rt::attended_frame_length(head(0)); }), "invalid attended frame size");
  EXPECT_EQ(message_of([] { rt::attended_frame_length(head(4097)); }), "invalid attended frame size");
  EXPECT_EQ(rt::attended_frame_length(head(4096)), 4096u);
  EXPECT_EQ(message_of([] { rt::attended_frame(std::string(4097, ' ')); }), "invalid attended frame size");
  const auto frame = rt::attended_frame(qz_base::json::encode(rt::AttendedHello{"c", 5}));
  const std::string body(frame.data() + 4, frame.data() + frame.size());
  EXPECT_EQ(body, R"({"challenge":"c","issued_ms":5})");
  EXPECT_EQ(frame.data()[3], body.size());
  EXPECT_EQ(rt::attended_event_json(3, R"({"type":"stopped"})"), R"({"generation":3,"event":{"type":"stopped"}})");
}

std::span<const std::uint8_t> bytes(const std::string& s) { return qz_test::text_bytes(s); }

TEST(AttendedFrames, StrictActivate) {
  const std::string config = R"({"authority":"https://broker.example","password":"p"})";
  EXPECT_NO_THROW(rt::read_attended_message<rt::AttendedActivate>(
      bytes(R"({"challenge":"c","issued_ms":1,"config":)" + config + "}")));
  for (const std::string& bad : {std::string(R"({"challenge":"c","issued_ms":1})"),
                                R"({"challenge":"c","issued_ms":1,"config":)" + config + R"(,"x":1})",
                                R"({"challenge":"c","challenge":"c","issued_ms":1,"config":)" + config + "}"}) {
    EXPECT_EQ(message_of([&] { rt::read_attended_message<rt::AttendedActivate>(bytes(bad)); }).rfind(
                  "invalid attended frame", 0),
              0u)
        << bad;
  }
}

TEST(AttendedFrames, ValidActivation) {
  const rt::AttendedHello hello{"c1", 10'000};
  rt::AttendedActivate activate;
  activate.challenge = "c1";
  activate.issued_ms = 11'000;
  activate.config.authority = "https://broker.example";
  activate.config.password = "p";
  EXPECT_NO_THROW(rt::valid_activation(hello, activate, 15'000));
  EXPECT_EQ(message_of([&] { rt::valid_activation(hello, activate, 15'001); }), "expired attended activation");
  EXPECT_EQ(message_of([&] { rt::valid_activation(hello, activate, 10'999); }), "expired attended activation");
  auto other = activate;
  other.challenge = "c2";
  EXPECT_EQ(message_of([&] { rt::valid_activation(hello, other, 12'000); }), "expired attended activation");
  auto with_id = activate;
  with_id.config.public_id = "";
  EXPECT_EQ(message_of([&] { rt::valid_activation(hello, with_id, 12'000); }), "invalid attended activation");
  auto with_token = activate;
  with_token.config.viewer_token = std::string(64, 'a');
  EXPECT_EQ(message_of([&] { rt::valid_activation(hello, with_token, 12'000); }), "invalid attended activation");
}

}  // namespace
