// The pointer's events as the toolkit gets them: one press or release a frame, each where it
// happened, whatever came before the frame.
#include "gpu/pointer_queue.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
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

SDL_Event key(bool down, SDL_Scancode code) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.keysym.scancode = code;
  return e;
}

SDL_Event text(const char* typed) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::strncpy(e.text.text, typed, sizeof e.text.text - 1);
  return e;
}

// What the toolkit's SDL backend does with a key or text event.
void to_toolkit(const SDL_Event& e) {
  ImGuiIO& io = ImGui::GetIO();
  if (e.type == SDL_TEXTINPUT) io.AddInputCharactersUTF8(e.text.text);
  if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) io.KeysDown[e.key.keysym.scancode] = e.type == SDL_KEYDOWN;
}

// A toolkit context that can draw frames of `size` (its font atlas built), without a settings
// file; the caller destroys it.
ImGuiContext* toolkit(ImVec2 size) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = size;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  return context;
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
  ImGui::GetIO().IniFilename = nullptr;
  std::vector<Frame> out;
  bool more = true;
  while (more && out.size() < 20) {
    ImGuiIO& io = ImGui::GetIO();
    io.MouseWheel = 0;
    more = q.feed(io, nullptr);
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
    ImGuiContext* context = toolkit(ImVec2(200, 200));
    ImGuiIO& io = ImGui::GetIO();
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
      more = q.feed(io, nullptr);
      ImGui::NewFrame();
      if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) counts.push_back(ImGui::GetMouseClickedCount(ImGuiMouseButton_Left));
      ImGui::EndFrame();
    }
    ImGui::DestroyContext(context);
    EXPECT_EQ(counts, (std::vector<int>{1, row.doubled ? 2 : 1}));
  }
}

// Keys and text typed before a frame, as a focused field gets them: a key pressed and released
// between two frames still counts once (the backend only marks a key held or not), and text and
// keys keep their order (the field takes a frame's text before its keys).
TEST(PointerQueue, KeysTypedBetweenFramesReachTheFieldInOrder) {
  struct Row {
    const char* what;
    std::vector<SDL_Event> typed;
    std::string field;
    bool entered;
  };
  const SDL_Scancode bs = SDL_SCANCODE_BACKSPACE, ret = SDL_SCANCODE_RETURN;
  const Row rows[] = {
      {"text, a Backspace, text", {text("abc"), key(true, bs), key(false, bs), text("d")}, "abd", false},
      {"two Backspaces", {text("ab"), key(true, bs), key(false, bs), key(true, bs), key(false, bs)}, "", false},
      {"Return after the text", {text("1.2"), key(true, ret), key(false, ret)}, "1.2", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ImGuiContext* context = toolkit(ImVec2(400, 200));
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 0.4f;
    io.KeyMap[ImGuiKey_Backspace] = bs;
    io.KeyMap[ImGuiKey_Enter] = ret;
    char buffer[32] = "";
    bool entered = false;
    const auto draw = [&](bool focus) {
      ImGui::NewFrame();
      ImGui::Begin("form");
      if (focus) ImGui::SetKeyboardFocusHere();
      entered |= ImGui::InputText("field", buffer, sizeof buffer, ImGuiInputTextFlags_EnterReturnsTrue);
      ImGui::End();
      ImGui::EndFrame();
    };
    draw(true);
    draw(false);  // the field is active from here on
    PointerQueue q{true};
    for (const SDL_Event& e : row.typed) EXPECT_TRUE(q.take(e));
    for (int frame = 0; frame < 20 && q.pending(); ++frame) {
      q.feed(io, to_toolkit);
      draw(false);
    }
    EXPECT_FALSE(q.pending());
    // Return ends the editing; what it ended with is the field's.
    EXPECT_EQ(std::string(buffer), row.field);
    EXPECT_EQ(entered, row.entered);
    ImGui::DestroyContext(context);
  }
}

// Text typed before a click goes in a frame before the click's press, text after it in a frame
// after its release: each where the user typed it.
TEST(PointerQueue, TextKeepsItsPlaceAroundAClick) {
  PointerQueue q{true};
  for (const SDL_Event& e : {text("a"), button(true, 10, 20), button(false, 10, 20), text("b")}) EXPECT_TRUE(q.take(e));
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::SetCurrentContext(context);
  ImGui::GetIO().IniFilename = nullptr;
  std::vector<std::string> frames_seen;
  for (int frame = 0; frame < 10 && q.pending(); ++frame) {
    std::string seen;
    q.feed(ImGui::GetIO(), [&](const SDL_Event& e) { seen += e.text.text; });
    frames_seen.push_back(seen + (ImGui::GetIO().MouseDown[0] ? "+down" : ""));
  }
  ImGui::DestroyContext(context);
  EXPECT_EQ(frames_seen, (std::vector<std::string>{"a", "+down", "", "b"}));
}

}  // namespace
