// A headless frame harness for the launcher's pages and kit: a GUI context with the launcher's
// fonts and theme but no renderer (textures are recorded, not uploaded) and scripted input. Tests
// of the kit and of the pages draw frames through it and read what the frame produced.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/i18n.hpp"
#include "launcher/shell/kit_context.hpp"

namespace qz_launcher::kit {

// Textures kept in memory: what the kit asked to upload, by id.
class RecordingTextures : public Textures {
 public:
  struct Record {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    std::string label;
  };
  ImTextureID create(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                     const std::string& label) override;
  void release(ImTextureID id) override;
  std::size_t live() const { return live_.size(); }
  std::size_t created() const { return created_; }
  const Record* find(ImTextureID id) const;

 private:
  std::map<std::uintptr_t, Record> live_;
  std::uintptr_t next_ = 100;
  std::size_t created_ = 0;
};

class Harness {
 public:
  explicit Harness(i18n::Language language = i18n::kEnglish, float pixels_per_point = 1.0f,
                   ImVec2 size = ImVec2(1160, 760));
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // One frame: `body` runs inside a full-window page.
  void frame(const std::function<void()>& body);
  // One frame, with the places the kit recorded cleared first; the text it rendered, in the
  // toolkit's log form (a line per row, the items of a row separated by blanks). The toolkit ends
  // its log when any window that is not a child closes, a tooltip's included: keep the pointer
  // off controls that show one.
  std::string logged_frame(const std::function<void()>& body);
  // Scripted input, taken by the next frame.
  void move_mouse(ImVec2 at);
  void mouse_button(bool down);
  // A key by the toolkit's name (Enter, Escape, Tab, ...), pressed where the real backend puts
  // it: the slot of its SDL scancode.
  void key(ImGuiKey key, bool down);
  // A key by its SDL scancode, as the window's backend sets it.
  void scancode(int code, bool down);
  // Types `text` (letters, digits and the space) as a keyboard does, a frame per character: the
  // key's scancode goes down with its character, then up. Each frame runs `body`.
  void type(std::string_view text, const std::function<void()>& body);
  // A click at `at`: a frame with the button down, then one with it up, each running `body`.
  void click(ImVec2 at, const std::function<void()>& body);

  RecordingTextures& textures() { return textures_; }
  Context& kit() { return kit_; }
  float pixels_per_point() const { return ppp_; }
  ImGuiContext* context() const { return context_; }

 private:
  ImGuiContext* context_ = nullptr;
  RecordingTextures textures_;
  Context kit_;
  float ppp_;
  ImVec2 size_;
};

}  // namespace qz_launcher::kit
