// What the launcher's kit keeps per GUI context: the way to make textures (the GPU renderer in
// the window, a recording one in the headless frame harness) and the textures and caches
// the kit's surfaces, icons and artwork are drawn from. It hangs off the context's user data, so
// every drawing call finds it through the current context.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qz_launcher::kit {

class Textures {
 public:
  virtual ~Textures() = default;
  // A texture of straight-alpha RGBA rows (linear filtering, clamp to edge, no mipmaps).
  virtual ImTextureID create(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                             const std::string& label) = 0;
  // The last handle is gone: the texture may be freed.
  virtual void release(ImTextureID id) = 0;
};

// A texture that releases itself when its last handle goes (the caches share handles).
class TextureHandle {
 public:
  TextureHandle() = default;
  TextureHandle(Textures* owner, ImTextureID id, std::uint32_t width, std::uint32_t height);
  ImTextureID id() const noexcept { return state_ ? state_->id : nullptr; }
  std::uint32_t width() const noexcept { return state_ ? state_->width : 0; }
  std::uint32_t height() const noexcept { return state_ ? state_->height : 0; }
  explicit operator bool() const noexcept { return state_ != nullptr; }
  long use_count() const noexcept { return state_.use_count(); }

 private:
  struct State {
    State(Textures* o, ImTextureID i, std::uint32_t w, std::uint32_t h) : owner(o), id(i), width(w), height(h) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    Textures* owner;
    ImTextureID id;
    std::uint32_t width, height;
    ~State() {
      if (owner) owner->release(id);
    }
  };
  std::shared_ptr<State> state_;
};

struct Context {
  Textures* textures = nullptr;
  // Textures kept for the life of the context, by id (artwork, switch, corner textures).
  std::unordered_map<std::string, TextureHandle> kept;
  // Where each action button was last drawn (its centre in points, by label): scripted clicks
  // of the tests and the window runs aim there.
  std::map<std::string, ImVec2> button_centres;
  // Cards whose content reached past their right edge in the last frames (the card's name, how
  // far past, in points): the tests' drawing checks read it; nothing else does.
  std::map<std::string, float> overflows;
  // Something that moves by itself (a busy spinner) was drawn in the frame being built: the
  // frame asks to be drawn again soon. Cleared when a frame begins.
  bool animating = false;
  // Caches of the material surfaces, by name.
  std::unordered_map<std::string, std::shared_ptr<void>> caches;
};

// The kit context of the current GUI context; throws when none is attached.
Context& current();
// Attaches `context` to the current GUI context (nullptr detaches).
void attach(Context* context);

// The kept texture under `id`, made by `make` (width, height, pixels) on first use.
// Notes that the card `name` drew content to `content_right` where its edge is at `edge_right`
// (screen x): past it by more than half a point counts as an overflow.
void note_card_extent(std::string_view name, float content_right, float edge_right);

// While it lives, the current window's content ends at the screen x `right` (a card's inner
// edge): full-width items, right-aligned controls and wrapped texts stay inside the card.
class ContentRight {
 public:
  explicit ContentRight(float right);
  ~ContentRight();
  ContentRight(const ContentRight&) = delete;
  ContentRight& operator=(const ContentRight&) = delete;

 private:
  float work_ = 0, content_ = 0;
};

// The wrap position for Text*() calls at the screen x `right` (the toolkit takes it in window
// coordinates).
float wrap_at_screen_x(float right);

TextureHandle kept_texture(const std::string& id, const std::string& label,
                           const std::function<void(std::uint32_t&, std::uint32_t&, std::vector<std::uint8_t>&)>& make);

}  // namespace qz_launcher::kit
