/*
 * Checks two guards on the host's network side: which punches may be sent, and which window may
 * empty the shared relay slot. The punch check looks at the destination's address and port and at
 * the payload size, and reports a refusal by throwing. The slot is followed through a change of
 * windows, where a late cleanup by the old one must not disturb the new one.
 */
#include <gtest/gtest.h>

#include "host/support/paths.hpp"
#include "stream/support/tests/helpers.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
namespace ip = boost::asio::ip;

TEST(SupportPunch, DestinationAndPayloadRule) {
  struct Case {
    const char* address;
    std::uint16_t port;
    std::size_t payload;
    const char* error;  // empty: sent
  };
  const Case cases[] = {
      {"100.128.58.20", 50000, 24, ""},
      {"2a00:1450::5", 1024, 1200, ""},
      {"100.128.58.20", 1023, 24, "refusing unsafe punch destination 100.128.58.20:1023"},
      {"192.168.1.20", 50000, 24, "refusing unsafe punch destination 192.168.1.20:50000"},
      {"127.0.0.1", 50000, 24, "refusing unsafe punch destination 127.0.0.1:50000"},
      {"2001:db8::1", 50000, 24, "refusing unsafe punch destination [2001:db8::1]:50000"},
      {"100.128.58.20", 50000, 0, "punch payload must be 1..=1200 bytes"},
      {"100.128.58.20", 50000, 1201, "punch payload must be 1..=1200 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + std::to_string(c.payload));
    const ip::udp::endpoint destination(ip::make_address(c.address), c.port);
    EXPECT_EQ(qz_test::message_of([&] { rt::check_punch(destination, c.payload); }), c.error);
  }
}

// The slot is cleared only by the window it belongs to; a later window's relay replaces it.
TEST(SupportRelaySlot, ClearedOnlyByItsWindow) {
  // Both windows get identical arguments, so the slot has to tell them apart by the object and not
  // by its contents.
  auto window = [] {
    return qz_stream::support_auth::HostWindow::create(qz_test::support_binding(),
                                                       qz_test::text_bytes(qz_test::kSupportPassword),
                                                       qz_test::support_fingerprint());
  };
  const auto first = window();
  const auto second = window();
  rt::RelaySlot slot;
  slot.replace({first, std::nullopt, std::nullopt});
  slot.clear_for(*second);
  EXPECT_TRUE(slot.holds(*first));
  slot.replace({second, std::nullopt, std::nullopt});
  EXPECT_FALSE(slot.holds(*first));
  // The first window's cleanup arrives after its replacement and must leave the second's relay in
  // place.
  slot.clear_for(*first);
  EXPECT_TRUE(slot.holds(*second));
  slot.clear_for(*second);
  EXPECT_FALSE(slot.holds(*second));
}

}  // namespace
