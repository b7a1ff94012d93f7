// The window, its GPU presenter and the event-loop handler of the launcher.
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/error.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/brand.hpp"
#include "launcher/shell/first_run_copy.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/theme.hpp"

namespace qz_launcher {

namespace {

// The kit's textures on the window's renderer.
class RendererTextures : public kit::Textures {
 public:
  explicit RendererTextures(qz_gpu::imgui::Renderer& renderer) : renderer_(renderer) {}
  ImTextureID create(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba,
                     const std::string& label) override {
    return renderer_.create_texture(w, h, rgba, label);
  }
  void release(ImTextureID id) override { renderer_.release_texture(id); }

 private:
  qz_gpu::imgui::Renderer& renderer_;
};

// The first listed format, but not an sRGB-encoded one when a plain one is offered: the toolkit's
// colours are sRGB values already, which an sRGB target would encode a second time.
VkSurfaceFormatKHR choose_format(const std::vector<VkSurfaceFormatKHR>& formats) {
  for (const auto& f : formats) {
    if (f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) return f;
  }
  return formats.front();
}

void set_window_icon(SDL_Window* window) {
  auto icon = brand::window_icon();
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(icon.data()), 32, 32, 32, 32 * 4,
                                                            SDL_PIXELFORMAT_RGBA32);
  if (!surface) {
    std::fprintf(stderr, "Quenzel window icon unavailable: %s\n", SDL_GetError());
    return;
  }
  SDL_SetWindowIcon(window, surface);
  SDL_FreeSurface(surface);
}

// Whether the toolkit's own animations go on without input: the dim behind a modal fading in
// (or out), the window-switch highlight, a scroll that a window takes in its next frame. They
// advance with the frames drawn, so the loop draws on until they have settled. (A window's
// auto-fit count is no such sign: a window given a width and a free height each frame keeps
// it up for good.)
bool toolkit_animating() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const bool modal = ImGui::GetTopMostPopupModal() != nullptr;
  if (modal ? g.DimBgRatio < 1.0f : g.DimBgRatio > 0.0f) return true;
  if (g.NavWindowingTarget != nullptr && g.NavWindowingHighlightAlpha < 1.0f) return true;
  for (const ImGuiWindow* w : g.Windows) {
    if (w->Active && (w->ScrollTarget.x != FLT_MAX || w->ScrollTarget.y != FLT_MAX)) return true;
  }
  return false;
}

}  // namespace

VkCompositeAlphaFlagBitsKHR choose_alpha(VkCompositeAlphaFlagsKHR offered) {
  for (auto mode : {VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR,
                    VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR}) {
    if (offered & mode) return mode;
  }
  for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
    if (offered & bit) return static_cast<VkCompositeAlphaFlagBitsKHR>(bit);
  }
  return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
}

GuiState::~GuiState() {
  if (!context) return;
  ImGui::SetCurrentContext(context);
  kit.kept.clear();
  kit.caches.clear();
  if (renderer) renderer->collect();
  if (sdl_ready) ImGui_ImplSDL2_Shutdown();
  renderer.reset();
  fonts::release(ImGui::GetIO());
  ImGui::DestroyContext(context);
}

std::unique_ptr<Gpu> Gpu::create(qz_gpu::shell::Shell& shell, const qz_gpu::shell::Window& window) {
  auto gpu = std::make_unique<Gpu>();
  gpu->instance = std::make_unique<qz_gpu::Instance>(shell.vulkan_extensions());
  qz_base::with_context("create surface", [&] {
    gpu->surface = std::make_unique<qz_gpu::Surface>(gpu->instance->handle(), window.create_surface(gpu->instance->handle()));
  });
  gpu->device = std::make_unique<qz_gpu::Device>(*gpu->instance, gpu->surface->handle());
  const auto size = window.inner_size();
  const auto caps = qz_gpu::query_surface(gpu->device->physical(), gpu->surface->handle());
  if (caps.formats.empty()) throw qz_base::Error("the surface offers no format");
  const auto format = choose_format(caps.formats);
  gpu->window_shape.emplace(window, true);  // bottom-only rounding
  gpu->config.format = format.format;
  gpu->config.colour_space = format.colorSpace;
  gpu->config.alpha = choose_alpha(caps.alpha_modes);
  gpu->config.present_mode = VK_PRESENT_MODE_FIFO_KHR;  // vsync
  gpu->config.frame_latency = 2;
  gpu->config.width = std::max(size.width, 1u);
  gpu->config.height = std::max(size.height, 1u);
  gpu->reconfigure();
  if (gpu->config.alpha == VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR ||
      gpu->config.alpha == VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR) {
    gpu->corner_mask =
        std::make_unique<qz_gpu::linux_corner_mask::CornerMask>(*gpu->device, gpu->config.format, gpu->config.alpha);
  }
  return gpu;
}

void Gpu::reconfigure() {
  swapchain.reset();
  swapchain = std::make_unique<qz_gpu::Swapchain>(*device, surface->handle(), config);
}

void App::setup_gui() {
  auto gui = std::make_unique<GuiState>();
  gui->context = ImGui::CreateContext();
  ImGui::SetCurrentContext(gui->context);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the launcher keeps no layout file
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  theme::apply(ImGui::GetStyle());
  gui->renderer = std::make_unique<qz_gpu::imgui::Renderer>(*gpu->device, gpu->config.format);
  gui->textures = std::make_unique<RendererTextures>(*gui->renderer);
  gui->kit.textures = gui->textures.get();
  kit::attach(&gui->kit);
  gui->pixels_per_point = static_cast<float>(window->scale_factor());
  // The welcome screen's copy is not in the catalogue: its characters go into the first atlas.
  for (const auto* copy : {&first_run_copy::en(), &first_run_copy::ko(), &first_run_copy::ja()}) {
    for (std::string_view t : copy->text) fonts::note_text(t);
    for (const auto& doc : copy->summaries) {
      for (const auto& section : doc) {
        fonts::note_text(section.heading);
        fonts::note_text(section.body);
      }
    }
  }
  fonts::install_fonts(io, i18n::resolved(), gui->pixels_per_point);
  gui->renderer->upload_fonts();
  if (!ImGui_ImplSDL2_InitForVulkan(window->handle())) throw qz_base::Error("the toolkit's window input did not start");
  gui->sdl_ready = true;
  gui_state = std::move(gui);
}

void App::resumed() {
  if (window) return;
  // A. The window.
  qz_gpu::shell::WindowOptions options;
  options.title = window_title(std::getenv("QUENZEL_PROFILE_DIR") != nullptr);
  options.size = qz_gpu::shell::Size{1160, 760};
  options.min_size = {620, 520};
  options.hidden = start_hidden;
  try {
    window = std::make_shared<qz_gpu::shell::Window>(*shell, options);
  } catch (const std::exception& e) {
    const auto err = qz_base::to_error(std::current_exception());
    std::fprintf(stderr, "could not create a window: %s\n", err->chain().c_str());
    quit();
    return;
  }
  set_window_icon(window->handle());
  frame_echo = FrameEcho::open(window->handle());
  // B, C. The GPU and the toolkit.
  try {
    gpu = Gpu::create(*shell, *window);
    setup_gui();
  } catch (...) {
    const auto err = qz_base::to_error(std::current_exception());
    std::fprintf(stderr, "gpu setup failed: %s\n", err->chain().c_str());
    gui_state.reset();
    gpu.reset();
    quit();
    return;
  }
  // D. The tray, and what the first visibility is.
  if (!tray) tray = resident_tray::platform::Tray::install(menu.tx, waker());
  if (!start_hidden) {
    hidden_to_tray = false;
  } else if (tray_usable()) {
    hidden_to_tray = true;
  } else {
    // No tray to wait in: the window shows after all.
    SDL_ShowWindow(window->handle());
    window->request_redraw();
    hidden_to_tray = false;
    start_hidden = false;
  }
}

void App::handle_resize(std::uint32_t w, std::uint32_t h) {
  if (gpu && w != 0 && h != 0) {
    gpu->config.width = w;
    gpu->config.height = h;
    gpu->reconfigure();
  }
  // The frame drawn for the new size keeps its action: a click in it is applied like a
  // redraw's, not lost.
  if (auto action = draw()) {
    apply(*action);
    if (window) window->request_redraw();
  }
}

void App::window_event(const SDL_Event& event) {
  if (gui_state && window) {
    ImGui::SetCurrentContext(gui_state->context);
    if (!pointer.take(event)) ImGui_ImplSDL2_ProcessEvent(&event);
    // Input changes what the toolkit shows: draw again.
    if (event.type != SDL_WINDOWEVENT || event.window.event == SDL_WINDOWEVENT_ENTER ||
        event.window.event == SDL_WINDOWEVENT_LEAVE || event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED ||
        event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
      window->request_redraw();
      settle_frames = kSettleFrames;
    }
  }
  if (event.type != SDL_WINDOWEVENT || !window || event.window.windowID != window->id()) return;
  switch (event.window.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED: {
      const auto size = window->inner_size();
      handle_resize(size.width, size.height);
      break;
    }
    case SDL_WINDOWEVENT_CLOSE:
      if (tray_usable()) {
        SDL_HideWindow(window->handle());
        hidden_to_tray = true;
      } else {
        quit();
      }
      break;
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_RESTORED:
      window->request_redraw();
      break;
    default: break;
  }
}

void App::reinstall_fonts() {
  if (!gui_state) return;
  ImGui::SetCurrentContext(gui_state->context);
  fonts::install_fonts(ImGui::GetIO(), i18n::resolved(), gui_state->pixels_per_point);
  gui_state->renderer->upload_fonts();
}

std::optional<Action> App::draw_page() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::Begin("launcher-page", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  if (page) {
    page();
    ImGui::End();
    return std::nullopt;
  }
  FrameRequests requests;
  draw_frame(requests);
  ImGui::End();
  return finish_frame(std::move(requests));
}

void App::redraw_within(std::chrono::milliseconds delay) {
  const Instant at = clock->now() + delay;
  if (!next_redraw_at || at < *next_redraw_at) next_redraw_at = at;
}

std::optional<Action> App::draw() {
  if (!gui_state || !gpu || !window) return std::nullopt;
  ImGui::SetCurrentContext(gui_state->context);
  ImGuiIO& io = ImGui::GetIO();
  // New characters arrived: the atlas grows between frames.
  if (fonts::needs_rebuild()) reinstall_fonts();
  ImGui_ImplSDL2_NewFrame();
  // The pointer as its events left it, up to this frame's press or release (over the backend's
  // reading of where it is now).
  const bool pointer_left = pointer.feed(io, [](const SDL_Event& typed) { ImGui_ImplSDL2_ProcessEvent(&typed); });
  // The drawable is the surface: sizes come from the configuration, not from SDL's guess.
  io.DisplayFramebufferScale = ImVec2(gui_state->pixels_per_point, gui_state->pixels_per_point);
  io.DisplaySize = ImVec2(gpu->config.width / gui_state->pixels_per_point, gpu->config.height / gui_state->pixels_per_point);
  ImGui::NewFrame();
  std::optional<Action> action = draw_page();
  ImGui::Render();
  // The Security page reads the host's requests and viewers twice a second while it shows.
  if (first_run.complete && tab == std::uint8_t(Tab::Security)) redraw_within(std::chrono::milliseconds(500));
  // A job of the audio card picks up its result on a frame 50 ms later, without input.
  if (audio.wants_redraw()) redraw_within(std::chrono::milliseconds(50));
  present();
  // Texts of this frame brought characters the atlas lacks: the next frame has them.
  if (fonts::needs_rebuild()) window->request_redraw();
  // Pointer events wait for their frames: they are drawn without waiting for another event.
  if (pointer_left) {
    window->request_redraw();
    settle_frames = kSettleFrames;
  }
  // An animation of the toolkit (a modal's dim, a fade, a scroll) is drawn to its end without
  // waiting for input; the loop then goes back to its own wake.
  if (toolkit_animating()) window->request_redraw();
  // A press is only latched for the frame it came in: the frame that sees the button up again
  // (which completes a click) must follow without waiting for another event, and a held button
  // drags.
  if (ImGui::IsAnyMouseDown()) window->request_redraw();
  // What input changed settles over a few frames (a click's result is drawn in the frame after
  // it, a popup that sizes itself appears one frame after it opened): draw them without waiting
  // for another event.
  if (settle_frames > 0) {
    --settle_frames;
    window->request_redraw();
  }
  return action;
}

void App::present() {
  Gpu& g = *gpu;
  const ImDrawData* data = ImGui::GetDrawData();
  auto frame = g.swapchain->acquire();
  gui_state->renderer->collect();  // the previous frame has finished
  switch (frame.result) {
    case qz_gpu::Acquire::Success:
    case qz_gpu::Acquire::Suboptimal: break;
    case qz_gpu::Acquire::Outdated:
    case qz_gpu::Acquire::Lost:
      g.reconfigure();
      window->request_redraw();
      return;
    case qz_gpu::Acquire::Occluded: return;
    default:
      std::fprintf(stderr, "surface unavailable: %s\n", frame.result == qz_gpu::Acquire::Timeout ? "Timeout" : "Validation");
      window->request_redraw();
      return;
  }
  const VkExtent2D extent = frame.target->extent();
  VkClearValue clear{};
  clear.color = {{1.0f, 1.0f, 1.0f, 1.0f}};
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = gui_state->renderer->render_pass();
  begin.framebuffer = frame.target->framebuffer();
  begin.renderArea = {{0, 0}, extent};
  begin.clearValueCount = 1;
  begin.pClearValues = &clear;
  vkCmdBeginRenderPass(frame.cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
  if (data) gui_state->renderer->record(frame.cmd, *data, extent.width, extent.height);
  vkCmdEndRenderPass(frame.cmd);
  const float radius = g.window_shape->update(*window, g.config.width, g.config.height);
  if (g.corner_mask) g.corner_mask->record(frame.cmd, *frame.target, radius);
  const VkResult presented = g.swapchain->submit_and_present(frame);
  if (presented == VK_ERROR_OUT_OF_DATE_KHR || presented == VK_SUBOPTIMAL_KHR) {
    g.reconfigure();
    window->request_redraw();
  }
  if (on_frame) on_frame(*this);
}

App::LoopWait App::loop_wait() const {
  LoopWait wait;
  wait.poll = window && window->redraw_pending();
  if (!wait.poll) wait.until = wait_until;
  return wait;
}

void run_event_loop(App& app) {
  // The window manager's close button hides the window into the tray; SDL must not turn it into
  // a quit of its own.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  app.resumed();
  SDL_Event event;
  while (!app.exit_requested) {
    // Redraws requested so far are drawn before the loop sleeps; a hidden window draws nothing
    // (showing it asks again).
    if (app.window && app.window->take_redraw()) {
      if (!(SDL_GetWindowFlags(app.window->handle()) & SDL_WINDOW_HIDDEN)) {
        if (auto action = app.draw()) {
          app.apply(*action);
          app.window->request_redraw();
        }
        app.frame_drawn_at(app.clock->now());
      } else {
        // The next frame its last frame asked for cannot be drawn: left standing, its instant
        // (now past) would wake the loop at once on every turn while the window is hidden.
        app.next_redraw_at.reset();
      }
    }
    bool got = false;
    const App::LoopWait wait = app.loop_wait();
    // Nothing left to draw: every frame the input before an echo request asked for is presented.
    if (!wait.poll && app.frame_echo) app.frame_echo->idle();
    if (wait.poll) {
      got = SDL_PollEvent(&event) == 1;
    } else if (wait.until) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*wait.until - app.clock->now()).count();
      got = SDL_WaitEventTimeout(&event, int(std::clamp<long long>(ms, 1, 1000))) == 1;
    } else {
      got = SDL_WaitEvent(&event) == 1;
    }
    while (got) {
      if (event.type == SDL_QUIT) {
        app.quit();
      } else if (event.type == app.wake_event) {
        app.process_background();
      } else if (app.frame_echo && app.frame_echo->take(event)) {
        // Not input: nothing to draw for it.
      } else {
        app.window_event(event);
      }
      got = SDL_PollEvent(&event) == 1;
    }
    if (app.exit_requested) break;
    // About to wait: the background pass.
    app.process_background();
  }
}

}  // namespace qz_launcher
