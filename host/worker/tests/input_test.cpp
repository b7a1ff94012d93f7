// The worker's injection of viewer input: what reaches the injector for each event.
#include "host/worker/input.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

namespace lsw = qz_host::linux::linux_session_worker;
namespace in = qz_proto::input;
using qz_stream::windows_media_ipc::InputEvent;

struct Recorder final : lsw::InjectSink {
  std::shared_ptr<std::vector<in::InputMsg>> seen = std::make_shared<std::vector<in::InputMsg>>();
  void handle(const in::InputMsg& msg) override { seen->push_back(msg); }
  void release_keys() override {}
  void abandon_held_state() override {}
};

// The viewer's positions run 0 to 65535 across the desktop and travel in the frames' signed
// fields: the right and bottom halves arrive negative and must reach the injector whole.
TEST(WorkerInput, PointerPositionsKeepTheirSixteenBits) {
  struct Case {
    std::int16_t wire;
    std::uint16_t injected;
  };
  const Case cases[] = {{0, 0}, {32767, 32767}, {-32768, 32768}, {-1, 65535}};
  for (const auto& c : cases) {
    auto recorder = std::make_unique<Recorder>();
    auto seen = recorder->seen;
    lsw::Input input(std::move(recorder));
    input.apply(InputEvent::pointer(c.wire, c.wire));
    input.apply(InputEvent::button_event(1, true));
    ASSERT_EQ(seen->size(), 2u);
    const auto* move = std::get_if<in::MouseMoveAbs>(&(*seen)[0]);
    ASSERT_NE(move, nullptr);
    EXPECT_EQ(move->x, c.injected) << c.wire;
    EXPECT_EQ(move->y, c.injected) << c.wire;
    const auto* press = std::get_if<in::MouseButton>(&(*seen)[1]);
    ASSERT_NE(press, nullptr);
    EXPECT_EQ(press->x, c.injected) << "the button goes where the pointer is";
    input.apply(InputEvent::button_event(1, false));
  }
}

}  // namespace
