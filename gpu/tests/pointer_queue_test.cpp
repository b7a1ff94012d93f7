// The pointer's events as the toolkit gets them: one press or release a frame, each where it
// happened, whatever came before the frame.
#include "gpu/pointer_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using qz_gpu::PointerQueue;

SDL_Event motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}

SDL_Event button(bool down, int x, int y, std::uint8_t which = SDL_BUTTON_LEFT, std::uint32_t at_ms = 0) {
  SDL_Event e{};
  e.button.timestamp = at_ms;
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = which;
  e.button.x = x;
  e.button.y = y;
  return e;
}

struct Frame {
  float x, y;
  bool down;
  float wheel;
};

// Frames until the queue is empty: what each one set.
std::vector<Frame> frames(PointerQueue& q) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::SetCurrentContext(context);
  std::vector<Frame> out;
  bool more = true;
  while (more && out.size() < 20) {
    ImGuiIO& io = ImGui::GetIO();
    io.MouseWheel = 0;
    more = q.feed(io);
    out.push_back({io.MousePos.x, io.MousePos.y, io.MouseDown[0], io.MouseWheel});
  }
  ImGui::DestroyContext(context);
  return out;
}

// Two clicks at two places, all before a frame: a press frame and a release frame at the first
// place, then the same at the second; the moves in between go with the second press.
TEST(PointerQueue, ClicksBeforeAFrameAreTakenOneTransitionAFrameWhereTheyWereMade) {
  PointerQueue q;
  for (const SDL_Event& e : {motion(10, 20), button(true, 10, 20), button(false, 10, 20), motion(300, 40),
                             motion(310, 50), button(true, 310, 50), button(false, 310, 50)}) {
    EXPECT_TRUE(q.take(e));
  }
  const auto f = frames(q);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_TRUE(f[0].down);
  EXPECT_EQ(f[0].x, 10);
  EXPECT_FALSE(f[1].down);
  EXPECT_EQ(f[1].x, 10) << "the release is taken where it was made, not where the pointer went next";
  EXPECT_TRUE(f[2].down);
  EXPECT_EQ(f[2].x, 310);
  EXPECT_EQ(f[2].y, 50);
  EXPECT_FALSE(f[3].down);
  EXPECT_FALSE(q.pending());
}

// The wheel's turns add up in the frame they come in; other buttons only move the pointer;
// leaving the window takes the pointer away; events of other kinds are not taken.
TEST(PointerQueue, WheelOtherButtonsAndLeaving) {
  PointerQueue q;
  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.y = -1;
  SDL_Event leave{};
  leave.type = SDL_WINDOWEVENT;
  leave.window.event = SDL_WINDOWEVENT_LEAVE;
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  EXPECT_FALSE(q.take(key));
  EXPECT_TRUE(q.take(wheel));
  EXPECT_TRUE(q.take(wheel));
  EXPECT_TRUE(q.take(button(true, 5, 6, SDL_BUTTON_X1)));
  auto f = frames(q);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].wheel, -2);
  EXPECT_EQ(f[0].x, 5);
  EXPECT_FALSE(f[0].down);
  EXPECT_FALSE(q.take(leave)) << "the toolkit's backend sees the window event too";
  f = frames(q);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].x, -FLT_MAX);
}

// Double-clicks as the toolkit counts them, frames drawn `frame_s` apart: the presses' own times
// decide, so slow frames do not split a quick double-click and quick frames do not join two
// presses far apart.
TEST(PointerQueue, ADoubleClickIsJudgedByWhenItsPressesCame) {
  struct Row {
    const char* what;
    std::uint32_t second_press_ms;
    float frame_s;
    bool doubled;
  };
  for (const Row& row : {Row{"presses 100 ms apart, frames 0.4 s apart", 1100, 0.4f, true},
                         Row{"presses 100 ms apart, frames 1/60 s apart", 1100, 1 / 60.0f, true},
                         Row{"presses 600 ms apart, frames 1/60 s apart", 1600, 1 / 60.0f, false}}) {
    SCOPED_TRACE(row.what);
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(200, 200);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    PointerQueue q;
    for (const SDL_Event& e : {button(true, 50, 50, SDL_BUTTON_LEFT, 1000), button(false, 50, 50, SDL_BUTTON_LEFT, 1040),
                               button(true, 51, 50, SDL_BUTTON_LEFT, row.second_press_ms),
                               button(false, 51, 50, SDL_BUTTON_LEFT, row.second_press_ms + 40)}) {
      q.take(e);
    }
    std::vector<int> counts;
    bool more = true;
    while (more && counts.size() < 10) {
      io.DeltaTime = row.frame_s;
      more = q.feed(io);
      ImGui::NewFrame();
      if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) counts.push_back(ImGui::GetMouseClickedCount(ImGuiMouseButton_Left));
      ImGui::EndFrame();
    }
    ImGui::DestroyContext(context);
    EXPECT_EQ(counts, (std::vector<int>{1, row.doubled ? 2 : 1}));
  }
}

}  // namespace
