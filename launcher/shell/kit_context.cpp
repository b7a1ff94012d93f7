#include "launcher/shell/kit_context.hpp"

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

TextureHandle kept_texture(const std::string& id, const std::string& label,
                           const std::function<void(std::uint32_t&, std::uint32_t&, std::vector<std::uint8_t>&)>& make) {
  Context& c = current();
  if (auto it = c.kept.find(id); it != c.kept.end()) return it->second;
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
  make(w, h, rgba);
  TextureHandle handle(c.textures, c.textures->create(w, h, rgba, label), w, h);
  c.kept.emplace(id, handle);
  return handle;
}

}  // namespace qz_launcher::kit
