#include "launcher/shell/harness.hpp"

#include <SDL_scancode.h>
#include <imgui_internal.h>

#include <cctype>
#include <iterator>
#include <utility>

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
  // The window's backend fills the key slots by SDL scancode and maps the toolkit's named keys
  // to them; the harness does the same, so that a page reading a slot by its name's number (a
  // K for an Escape) fails here as it would in the window.
  const std::pair<ImGuiKey, SDL_Scancode> named[] = {
      {ImGuiKey_Tab, SDL_SCANCODE_TAB},         {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
      {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT}, {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
      {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},   {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
      {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN}, {ImGuiKey_Home, SDL_SCANCODE_HOME},
      {ImGuiKey_End, SDL_SCANCODE_END},          {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
      {ImGuiKey_Delete, SDL_SCANCODE_DELETE},    {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
      {ImGuiKey_Space, SDL_SCANCODE_SPACE},      {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
      {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},    {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
      {ImGuiKey_A, SDL_SCANCODE_A},              {ImGuiKey_C, SDL_SCANCODE_C},
      {ImGuiKey_V, SDL_SCANCODE_V},              {ImGuiKey_X, SDL_SCANCODE_X},
      {ImGuiKey_Y, SDL_SCANCODE_Y},              {ImGuiKey_Z, SDL_SCANCODE_Z},
  };
  static_assert(std::size(named) == ImGuiKey_COUNT);
  for (const auto& [key, code] : named) io.KeyMap[key] = code;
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

std::string Harness::logged_frame(const std::function<void()>& body) {
  std::string texts;
  kit_.button_centres.clear();
  frame([&] {
    ImGui::LogToBuffer();
    body();
    texts = ImGui::GetCurrentContext()->LogBuffer.c_str();
    ImGui::LogFinish();
  });
  return texts;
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
  scancode(ImGui::GetIO().KeyMap[k], down);
}

void Harness::scancode(int code, bool down) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().KeysDown[code] = down;
}

void Harness::type(std::string_view text, const std::function<void()>& body) {
  for (const char c : text) {
    const char lower = char(std::tolower(static_cast<unsigned char>(c)));
    int code = SDL_SCANCODE_UNKNOWN;
    if (lower >= 'a' && lower <= 'z') code = SDL_SCANCODE_A + (lower - 'a');
    if (c >= '1' && c <= '9') code = SDL_SCANCODE_1 + (c - '1');
    if (c == '0') code = SDL_SCANCODE_0;
    if (c == ' ') code = SDL_SCANCODE_SPACE;
    if (c == '.') code = SDL_SCANCODE_PERIOD;
    if (c == ':') code = SDL_SCANCODE_SEMICOLON;
    if (c == '/') code = SDL_SCANCODE_SLASH;
    if (c == '-') code = SDL_SCANCODE_MINUS;
    scancode(code, true);
    ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(c));
    frame(body);
    scancode(code, false);
    frame(body);
  }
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
