#include "client/files/window.hpp"

#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "client/files/canvas.hpp"
#include "client/window/fonts.hpp"
#include "client/window/pen.hpp"
#include "client/window/presenter.hpp"
#include "gpu/imgui_renderer.hpp"
#include "gpu/pointer_queue.hpp"

namespace qz_stream::viewer_file_browser::native {

namespace {

// The toolkit's calls act on the current context: the viewer's overlay has its own, so every
// entry point here makes the browser's current and gives the previous one back.
class ContextScope {
 public:
  explicit ContextScope(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
    ImGui::SetCurrentContext(context);
  }
  ~ContextScope() { ImGui::SetCurrentContext(previous_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  ImGuiContext* previous_;
};

std::optional<Monitor> primary_monitor() {
  // SDL lists the primary display first; its bounds are logical points already, so the scale
  // is 1 here.
  if (SDL_GetNumVideoDisplays() < 1) return std::nullopt;
  SDL_Rect bounds{};
  if (SDL_GetDisplayBounds(0, &bounds) != 0) return std::nullopt;
  return Monitor{static_cast<std::uint32_t>(std::max(bounds.w, 0)), static_cast<std::uint32_t>(std::max(bounds.h, 0)),
                 1.0};
}

}  // namespace

qz_gpu::shell::Size initial_size(std::optional<Monitor> monitor) {
  if (!monitor) return {1000, 700};
  const double scale = monitor->scale > 0 ? monitor->scale : 1;
  const auto fit = [](double side, double room, std::uint32_t cap) {
    const double free = std::max(1.0, side - room);
    return static_cast<std::uint32_t>(std::min<double>(cap, free));
  };
  return {fit(monitor->width / scale, 48, 1000), fit(monitor->height / scale, 86, 700)};
}

std::optional<std::uint32_t> event_window(const SDL_Event& e) {
  switch (e.type) {
    case SDL_WINDOWEVENT: return e.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP: return e.key.windowID;
    case SDL_TEXTEDITING: return e.edit.windowID;
    case SDL_TEXTINPUT: return e.text.windowID;
    case SDL_MOUSEMOTION: return e.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return e.button.windowID;
    case SDL_MOUSEWHEEL: return e.wheel.windowID;
    case SDL_DROPBEGIN:
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPCOMPLETE: return e.drop.windowID;
    default: return std::nullopt;
  }
}

// ---- the native window -----------------------------------------------------------------------

struct NativeWindow::Gui {
  ImGuiContext* context = nullptr;
  bool sdl_ready = false;
  std::unique_ptr<qz_gpu::imgui::Renderer> renderer;
  std::vector<std::string> texts = fixed_texts();
  qz_client::client_overlay::OverlayFonts fonts{std::vector<std::string_view>(texts.begin(), texts.end())};
  float pixels_per_point = 1;
  bool rescaled = false;  // the atlas is for another scale
  // Every click its own press and release frames, each where it was made (the toolkit's
  // backend would merge the clicks that come before one frame, at the pointer's later place);
  // keys and text in order with them, each key changed at most once a frame.
  qz_gpu::PointerQueue pointer{true};
};

class NativeWindow::Host : public DrawHost {
 public:
  explicit Host(Gui& gui) : gui_(gui) {}
  void* create_texture(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba,
                       const std::string& label) override {
    return gui_.renderer->create_texture(width, height, rgba, label);
  }
  void want_text(std::string_view text) override { gui_.fonts.want(text); }

 private:
  Gui& gui_;
};

NativeWindow::NativeWindow(qz_gpu::shell::Shell& shell, Gpu gpu, const std::string& name) : device_(gpu.device) {
  qz_gpu::shell::WindowOptions options;
  options.title = fmt::format("파일 전송 — {} | Quenzel", name);
  options.size = initial_size(primary_monitor());
  options.min_size = kMinSize;
  qz_base::with_context("create detached file browser",
                        [&] { window_ = std::make_shared<qz_gpu::shell::Window>(shell, options); });
  try {
    qz_base::with_context("create file browser surface", [&] {
      surface_ = std::make_unique<qz_gpu::Surface>(gpu.instance.handle(), window_->create_surface(gpu.instance.handle()));
    });
    const auto caps = qz_gpu::query_surface(device_.physical(), surface_->handle());
    const auto format = qz_client::linux::choose_format(caps.formats);
    if (!format) throw qz_base::Error("viewer GPU cannot render file browser");
    config_.format = format->format;
    config_.colour_space = format->colorSpace;
    config_.present_mode = qz_client::linux::choose_present_mode(caps.present_modes, false);
    config_.alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
      if (caps.alpha_modes & bit) {
        config_.alpha = static_cast<VkCompositeAlphaFlagBitsKHR>(bit);
        break;
      }
    }
    config_.frame_latency = 1;
    const auto size = window_->inner_size();
    config_.width = std::max(size.width, 1u);
    config_.height = std::max(size.height, 1u);
    configure();

    gui_ = std::make_unique<Gui>();
    {
      // A new context becomes the current one when there was none: that must not outlive it.
      ContextScope keep(nullptr);
      gui_->context = ImGui::CreateContext();
    }
    ContextScope scope(gui_->context);
    ImGui::GetIO().IniFilename = nullptr;  // the browser keeps no layout file
    ImGui::StyleColorsLight();
    gui_->pixels_per_point = static_cast<float>(std::max(1.0, window_->scale_factor()));
    gui_->renderer = std::make_unique<qz_gpu::imgui::Renderer>(device_, config_.format);
    gui_->fonts.build(*ImGui::GetIO().Fonts, gui_->pixels_per_point);
    gui_->renderer->upload_fonts();
    if (!ImGui_ImplSDL2_InitForVulkan(window_->handle())) throw qz_base::Error("the toolkit's window input did not start");
    gui_->sdl_ready = true;
    if (window_->x11()) {
      // The drag's raw messages come through as window-system events, only while the browser
      // is open (each X event is then handed over twice).
      xdnd_ = XdndAtoms::intern();
      qz_client::linux::hold_system_events(true);
      system_events_ = true;
    }
  } catch (...) {
    release();
    throw;
  }
}

NativeWindow::~NativeWindow() { release(); }

void NativeWindow::release() noexcept {
  if (std::exchange(system_events_, false)) qz_client::linux::hold_system_events(false);
  vkDeviceWaitIdle(device_.handle());
  if (gui_ && gui_->context) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(gui_->context);
    if (gui_->sdl_ready) ImGui_ImplSDL2_Shutdown();
    gui_->renderer.reset();
    ImGui::DestroyContext(gui_->context);
    ImGui::SetCurrentContext(previous == gui_->context ? nullptr : previous);
  }
  gui_.reset();
  swapchain_.reset();
  surface_.reset();
  window_.reset();
}

void NativeWindow::configure() {
  swapchain_.reset();
  swapchain_ = std::make_unique<qz_gpu::Swapchain>(device_, surface_->handle(), config_);
}

void NativeWindow::feed(const SDL_Event& event) {
  ContextScope scope(gui_->context);
  if (!gui_->pointer.take(event)) ImGui_ImplSDL2_ProcessEvent(&event);
}

void NativeWindow::resize(qz_gpu::shell::Size pixels) {
  // A move to a monitor of another scale changes the pixels a point takes: the glyphs are
  // rasterised again for it at the next frame.
  const float ppp = static_cast<float>(std::max(1.0, window_->scale_factor()));
  if (ppp != gui_->pixels_per_point) {
    gui_->pixels_per_point = ppp;
    gui_->rescaled = true;
  }
  if (pixels.width == 0 || pixels.height == 0) return;
  if (pixels.width == config_.width && pixels.height == config_.height) return;
  config_.width = pixels.width;
  config_.height = pixels.height;
  configure();
}

bool NativeWindow::frame(BrowserModel& model, const std::string& name) {
  ContextScope scope(gui_->context);
  ImGuiIO& io = ImGui::GetIO();
  // Names with characters the atlas lacks were drawn last frame: the atlas grows between frames.
  if (gui_->fonts.stale() || gui_->rescaled) {
    gui_->fonts.build(*io.Fonts, gui_->pixels_per_point);
    gui_->renderer->upload_fonts();
    gui_->rescaled = false;
  }
  ImGui_ImplSDL2_NewFrame();
  // The pointer as its events left it, up to this frame's press or release.
  const bool pointer_left = gui_->pointer.feed(io, [](const SDL_Event& typed) { ImGui_ImplSDL2_ProcessEvent(&typed); });
  const float ppp = gui_->pixels_per_point;
  io.DisplayFramebufferScale = {ppp, ppp};
  io.DisplaySize = {static_cast<float>(config_.width) / ppp, static_cast<float>(config_.height) / ppp};
  ImGui::NewFrame();
  Host host(*gui_);
  draw_browser(model, name, host);
  ImGui::Render();
  if (gui_->fonts.stale()) window_->request_redraw();
  // Pointer events wait for their frames: they are drawn without waiting for another event.
  if (pointer_left) window_->request_redraw();

  auto frame = swapchain_->acquire();
  gui_->renderer->collect();  // the previous frame has finished
  switch (frame.result) {
    case qz_gpu::Acquire::Success:
    case qz_gpu::Acquire::Suboptimal: break;
    case qz_gpu::Acquire::Outdated:
    case qz_gpu::Acquire::Lost:
      configure();
      window_->request_redraw();
      return false;
    default: return false;  // a time-out or an occluded window: this frame is skipped
  }
  const VkExtent2D extent = frame.target->extent();
  VkClearValue clear{};
  clear.color = {{0.975f, 0.98f, 0.987f, 1.0f}};
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = gui_->renderer->render_pass();  // "detached file browser"
  begin.framebuffer = frame.target->framebuffer();
  begin.renderArea = {{0, 0}, extent};
  begin.clearValueCount = 1;
  begin.pClearValues = &clear;
  vkCmdBeginRenderPass(frame.cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
  if (const ImDrawData* data = ImGui::GetDrawData()) gui_->renderer->record(frame.cmd, *data, extent.width, extent.height);
  vkCmdEndRenderPass(frame.cmd);
  const VkResult presented = swapchain_->submit_and_present(frame);
  if (presented == VK_ERROR_OUT_OF_DATE_KHR || presented == VK_SUBOPTIMAL_KHR) {
    configure();
    window_->request_redraw();
  }
  return true;
}

// ---- the browser window ----------------------------------------------------------------------

BrowserWindow::BrowserWindow(qz_gpu::shell::Shell& shell, Gpu gpu, std::string name, qz_base::Clock& clock)
    : BrowserWindow(shell, gpu, std::move(name), std::make_unique<BrowserModel>(BrowserModel::default_local_dir(), clock),
                    clock) {}

BrowserWindow::BrowserWindow(qz_gpu::shell::Shell& shell, Gpu gpu, std::string name,
                             std::unique_ptr<BrowserModel> model, qz_base::Clock& clock)
    : model_(std::move(model)), name_(std::move(name)), clock_(clock) {
  native_ = std::make_unique<NativeWindow>(shell, gpu, name_);
  last_redraw_ = clock_.now();
}

BrowserWindow::~BrowserWindow() = default;

void BrowserWindow::open(qz_gpu::shell::Shell& shell, Gpu gpu) {
  if (!native_) {
    model_->reset_render_resources();  // the old textures went with the old context
    native_ = std::make_unique<NativeWindow>(shell, gpu, name_);
  }
  SDL_RaiseWindow(native_->window().handle());
  native_->window().request_redraw();
  model_->refresh_local();
  model_->refresh_remote();
}

void BrowserWindow::close() {
  model_->cancel();
  model_->reset_render_resources();
  native_.reset();
}

std::optional<std::uint32_t> BrowserWindow::id() const {
  if (!native_) return std::nullopt;
  return native_->window().id();
}

void BrowserWindow::sync(std::optional<Session> session) {
  model_->bind(std::move(session));
  const bool changed = model_->poll();
  if (model_->close_requested) {
    model_->close_requested = false;
    close();
    return;
  }
  if (!native_) return;
  if (!changed) {
    if (!model_->busy()) return;
    if (clock_.now() - last_redraw_ < kBusyRedraw) return;
  }
  last_redraw_ = clock_.now();
  native_->window().request_redraw();
}

bool BrowserWindow::system_event(const SDL_Event& e) {
  const auto message = xdnd_message(e, native_->xdnd(), native_->window().x11_window());
  if (!message) return false;
  if (message->kind == XdndMessage::Kind::Leave) {
    model_->cancel_external();
    drag_reported_ = false;
  } else {
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(native_->window().handle(), &wx, &wy);
    pointer_ = {static_cast<float>(message->root_x - wx), static_cast<float>(message->root_y - wy)};
    model_->hover_external(pointer_.first, pointer_.second);
    drag_reported_ = true;
  }
  native_->window().request_redraw();
  return true;
}

bool BrowserWindow::event(const SDL_Event& e) {
  if (e.type == SDL_SYSWMEVENT) return native_ && system_event(e);
  const auto window = event_window(e);
  if (!native_ || !window || *window != native_->window().id()) return false;
  if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) {
    // SDL hands the dropped text over to whoever takes the event.
    std::unique_ptr<char, decltype(&SDL_free)> owned(e.drop.file, &SDL_free);
    if (e.type == SDL_DROPFILE && owned) {
      // Where the window system reports no drag (Wayland), a drop is a hover at the last
      // pointer, then the drop.
      if (!drag_reported_) model_->hover_external(pointer_.first, pointer_.second);
      model_->drop_external(owned.get());
    }
  }
  if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) {
    close();
    return true;
  }
  native_->feed(e);
  if (e.type == SDL_WINDOWEVENT &&
      (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED || e.window.event == SDL_WINDOWEVENT_DISPLAY_CHANGED)) {
    native_->resize(native_->window().inner_size());
  } else if (e.type == SDL_MOUSEMOTION) {
    pointer_ = {static_cast<float>(e.motion.x), static_cast<float>(e.motion.y)};
  } else if (e.type == SDL_DROPCOMPLETE) {
    model_->cancel_external();
    drag_reported_ = false;
  }
  settle_ = 2;
  native_->window().request_redraw();
  if (model_->close_requested) {
    model_->close_requested = false;
    close();
  }
  return true;
}

void BrowserWindow::turn() {
  if (!native_ || !native_->window().take_redraw()) return;
  frame();
}

void BrowserWindow::frame() {
  model_->poll();
  if (native_->frame(*model_, name_)) ++frames_;
  if (model_->close_requested) {
    model_->close_requested = false;
    close();
    return;
  }
  // A click acts in the frame that sees it; the frames after it show what it changed.
  if (settle_ > 0) {
    --settle_;
    native_->window().request_redraw();
  }
}

}  // namespace qz_stream::viewer_file_browser::native
