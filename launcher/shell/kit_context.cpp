/*
 * Finds the kit's state through the user data of the current GUI context, and builds the shared
 * texture store and the layout helpers on it. attach has to run before current() or kept_texture,
 * since both throw without a context, while note_card_extent quietly does nothing.
 */
#include "launcher/shell/kit_context.hpp"

#include <algorithm>

#include <imgui_internal.h>

#include <vector>

#include "base/error.hpp"

namespace qz_launcher::kit {

TextureHandle::TextureHandle(Textures* owner, ImTextureID id, std::uint32_t width, std::uint32_t height)
    : state_(std::make_shared<State>(owner, id, width, height)) {}

Context& current() {
  auto* c = static_cast<Context*>(ImGui::GetIO().UserData);
  if (!c) throw qz_base::Error("the launcher kit has no context attached to this GUI context");
  return *c;
}

void attach(Context* context) { ImGui::GetIO().UserData = context; }

void note_card_extent(std::string_view name, float content_right, float edge_right) {
  auto* c = static_cast<Context*>(ImGui::GetIO().UserData);
  if (!c || content_right <= edge_right + 0.5f) return;
  float& worst = c->overflows[std::string(name)];
  worst = std::max(worst, content_right - edge_right);
}

ContentRight::ContentRight(float right) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  work_ = w->WorkRect.Max.x;
  content_ = w->ContentRegionRect.Max.x;
  // Taking the minimum means nested guards can narrow the content but not widen it. The destructor
  // writes to whichever window is current then, so the guard must end in the window it began in.
  w->WorkRect.Max.x = std::min(work_, right);
  w->ContentRegionRect.Max.x = std::min(content_, right);
}

ContentRight::~ContentRight() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  w->WorkRect.Max.x = work_;
  w->ContentRegionRect.Max.x = content_;
}

float wrap_at_screen_x(float right) {
  const ImVec2 origin = ImGui::GetWindowPos();
  // The lower bound of 1 matters because ImGui reads 0 as "wrap at the window's content edge" and
  // a negative value as "do not wrap".
  return std::max(1.0f, right - origin.x + ImGui::GetScrollX());
}

TextureHandle kept_texture(const std::string& id, const std::string& label,
                           const std::function<void(std::uint32_t&, std::uint32_t&, std::vector<std::uint8_t>&)>& make) {
  Context& c = current();
  // On a hit neither make nor label is used, so the id must encode everything that affects the
  // pixels.
  if (auto it = c.kept.find(id); it != c.kept.end()) return it->second;
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
  make(w, h, rgba);
  TextureHandle handle(c.textures, c.textures->create(w, h, rgba, label), w, h);
  c.kept.emplace(id, handle);
  return handle;
}

}  // namespace qz_launcher::kit
