#include "launcher/shell/harness.hpp"

#include "launcher/shell/fonts.hpp"
#include "launcher/shell/theme.hpp"

namespace qz_launcher::kit {

ImTextureID RecordingTextures::create(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                                      const std::string& label) {
  const std::uintptr_t id = next_++;
  live_[id] = Record{width, height, std::vector<std::uint8_t>(rgba.begin(), rgba.end()), label};
  ++created_;
  return reinterpret_cast<ImTextureID>(id);
}

void RecordingTextures::release(ImTextureID id) { live_.erase(reinterpret_cast<std::uintptr_t>(id)); }

const RecordingTextures::Record* RecordingTextures::find(ImTextureID id) const {
  auto it = live_.find(reinterpret_cast<std::uintptr_t>(id));
  return it == live_.end() ? nullptr : &it->second;
}

Harness::Harness(i18n::Language language, float ppp, ImVec2 size) : ppp_(ppp), size_(size) {
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
  theme::apply(ImGui::GetStyle());
  kit_.textures = &textures_;
  attach(&kit_);
  i18n::set_language(language);
  fonts::install_fonts(io, language, ppp);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{1}));
  io.DisplaySize = size;
  io.DisplayFramebufferScale = ImVec2(ppp, ppp);
  io.DeltaTime = 1.0f / 60.0f;
  // Keys are scripted by their own number.
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
}

Harness::~Harness() {
  ImGui::SetCurrentContext(context_);
  kit_.kept.clear();
  kit_.caches.clear();
  fonts::release(ImGui::GetIO());
  ImGui::DestroyContext(context_);
}

void Harness::frame(const std::function<void()>& body) {
  ImGui::SetCurrentContext(context_);
  attach(&kit_);
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(size_);
  ImGui::Begin("harness-page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  body();
  ImGui::End();
  ImGui::Render();
}

void Harness::move_mouse(ImVec2 at) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MousePos = at;
}

void Harness::mouse_button(bool down) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MouseDown[0] = down;
}

void Harness::key(ImGuiKey k, bool down) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().KeysDown[k] = down;
}

void Harness::click(ImVec2 at, const std::function<void()>& body) {
  move_mouse(at);
  frame(body);
  mouse_button(true);
  frame(body);
  mouse_button(false);
  frame(body);
}

}  // namespace qz_launcher::kit
