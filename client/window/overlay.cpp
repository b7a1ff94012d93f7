/*
 * Runs the main window's GUI on Dear ImGui's SDL and Vulkan backends. The constructor makes the
 * context, render pass and descriptor pool once; start_renderer makes the glyph atlas and the
 * Vulkan backend, and runs again when the fonts go stale. Main-window pointer events are offered
 * to pointer_, which begin_frame feeds into the frame. A frame is begin_frame, the widget calls,
 * end_frame, then the returned paint, recorded before the next begin_frame. ImGui's current
 * context is global, so the methods that touch it select context_ first.
 */
#include "client/window/overlay.hpp"

#include <backends/imgui_impl_sdl.h>
#include <backends/imgui_impl_vulkan.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/log.hpp"

namespace qz_client::linux {

namespace {

// Vulkan's error codes are negative; positive ones such as VK_SUBOPTIMAL_KHR are statuses and pass
// without a log line.
void check_result(VkResult result) {
  // The toolkit's renderer reports failures here; they surface as the next draw's error.
  if (result < 0) qz_base::log::warn("overlay renderer: {}", qz_gpu::result_name(result));
}

}  // namespace

ViewerOverlay::ViewerOverlay(Gpu& gpu) : gpu_(gpu), fonts_(overlay_fixed_texts()) {
  qz_gpu::Device& device = gpu.device();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().IniFilename = nullptr;  // the overlay keeps no settings file
  ImGui::StyleColorsLight();
  pass_ = std::make_unique<OverlayPass>(fonts_);
  try {
    if (!ImGui_ImplSDL2_InitForVulkan(gpu.window().handle())) throw qz_base::Error("overlay window input did not start");
    sdl_ready_ = true;
    std::array<VkDescriptorPoolSize, 1> sizes{{{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16}}};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pi.maxSets = 16;
    pi.poolSizeCount = sizes.size();
    pi.pPoolSizes = sizes.data();
    qz_gpu::check(vkCreateDescriptorPool(device.handle(), &pi, nullptr, &pool_), "create overlay descriptor pool");
    // The backend builds its pipeline for this pass and end_frame begins the same one; Vulkan
    // needs the two to be compatible.
    vk_pass_ = device.render_pass(gpu.config().format, qz_gpu::LoadOp::Load);
    start_renderer();
  } catch (...) {
    // The destructor does not run when a constructor throws, so what was made so far is released
    // here.
    release();
    throw;
  }
}

void ViewerOverlay::start_renderer() {
  // Debian's compiled renderer keeps one font texture and offers no way to replace it: a new
  // atlas means starting the renderer again (between frames, so nothing in flight uses it).
  qz_gpu::Device& device = gpu_.device();
  if (vulkan_ready_) {
    vkDeviceWaitIdle(device.handle());
    ImGui_ImplVulkan_Shutdown();
    // Cleared at once: if a later step throws, release() must not shut the backend down a second
    // time.
    vulkan_ready_ = false;
  }
  // Never below 1: a window scale of 0.75 builds the atlas at 1, while 1.5 stays 1.5.
  const float scale = static_cast<float>(std::max(1.0, gpu_.window().scale_factor()));
  const auto started = std::chrono::steady_clock::now();
  fonts_.build(*ImGui::GetIO().Fonts, scale);
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (const char* env = std::getenv("QZ_OVERLAY_ATLAS_LOG"); env && *env) {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    std::fprintf(stderr, "overlay atlas: %zu characters, %dx%d, %.1f ms\n", fonts_.glyph_count(), w, h, took);
  }
  ImGui_ImplVulkan_InitInfo info{};
  info.Instance = gpu_.instance().handle();
  info.PhysicalDevice = device.physical();
  info.Device = device.handle();
  info.QueueFamily = device.queue_family();
  info.Queue = device.queue();
  info.DescriptorPool = pool_;
  info.Subpass = 0;
  // The backend accepts no fewer than 2. It cycles through ImageCount sets of vertex buffers, so
  // no more than two frames may be in flight.
  info.MinImageCount = 2;
  info.ImageCount = 2;
  info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  info.CheckVkResultFn = check_result;
  if (!ImGui_ImplVulkan_Init(&info, vk_pass_)) throw qz_base::Error("overlay renderer did not start");
  vulkan_ready_ = true;
  // The upload objects destroyed next include the staging buffer of this copy, so run_once has to
  // return only after the GPU has finished it.
  device.run_once([](VkCommandBuffer cmd) { ImGui_ImplVulkan_CreateFontsTexture(cmd); });
  ImGui_ImplVulkan_DestroyFontUploadObjects();
}

ViewerOverlay::~ViewerOverlay() { release(); }

// Works on a half-built overlay, since the flags and pool_ tell which parts exist; a second call
// finds no context_ and returns. The backends go before the context that holds their state, and
// the pool goes after the renderer that allocated from it.
void ViewerOverlay::release() noexcept {
  if (!context_) return;
  ImGui::SetCurrentContext(context_);
  vkDeviceWaitIdle(gpu_.device().handle());
  if (vulkan_ready_) ImGui_ImplVulkan_Shutdown();
  if (sdl_ready_) ImGui_ImplSDL2_Shutdown();
  if (pool_) vkDestroyDescriptorPool(gpu_.device().handle(), pool_, nullptr);
  ImGui::DestroyContext(context_);
  context_ = nullptr;
  vulkan_ready_ = sdl_ready_ = false;
  pool_ = VK_NULL_HANDLE;
}

namespace {

// The window a pointer event came to; nullopt for other events.
std::optional<std::uint32_t> pointer_window(const SDL_Event& e) {
  switch (e.type) {
    case SDL_MOUSEMOTION: return e.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return e.button.windowID;
    case SDL_MOUSEWHEEL: return e.wheel.windowID;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_LEAVE) return e.window.windowID;
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

bool ViewerOverlay::process_event(const SDL_Event& event) {
  ImGui::SetCurrentContext(context_);
  // Three ways through: the queue may claim a main-window pointer event, another window's motion,
  // button or wheel is refused, and the rest reaches the SDL backend, including another window's
  // leave event and all keys and text.
  if (const auto id = pointer_window(event); id && *id == gpu_.window().id()) {
    if (pointer_.take(event)) return true;
  } else if (id && event.type != SDL_WINDOWEVENT) {
    return false;
  }
  return ImGui_ImplSDL2_ProcessEvent(&event);
}

void ViewerOverlay::track_pointer(const SDL_Event& motion) {
  if (motion.type != SDL_MOUSEMOTION || motion.motion.windowID != gpu_.window().id()) return;
  pointer_.take(motion);
}

void ViewerOverlay::keep_cursor(bool viewer_owns) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  if (viewer_owns) io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  else io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
}

void ViewerOverlay::begin_frame() {
  ImGui::SetCurrentContext(context_);
  // ImGui locks the atlas from NewFrame to Render, so a rebuild has to come before the frame
  // starts.
  if (fonts_.stale()) {
    try {
      start_renderer();
    } catch (const qz_base::Error& e) {
      qz_base::log::warn("overlay fonts: {}", e.chain());
    }
  }
  ImGui_ImplVulkan_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  // The pointer as its events left it, up to this frame's press or release (over the backend's
  // reading of where it is now). Keys never wait here: they are routed to the host or the bar as
  // they come.
  pointer_.feed(ImGui::GetIO(), nullptr);
  ImGui::NewFrame();
}

OverlayPaint ViewerOverlay::end_frame() {
  ImGui::SetCurrentContext(context_);
  ImGui::Render();
  // The draw data belongs to the context and holds only until the next NewFrame, so the paint must
  // not be kept for a later frame.
  ImDrawData* data = ImGui::GetDrawData();
  OverlayPaint paint;
  // Adding 0.5 rounds to the nearest pixel: 853 wide at scale 1.5 is 1279.5, which becomes 1280
  // and not 1279.
  paint.screen = {static_cast<std::uint32_t>(data->DisplaySize.x * data->FramebufferScale.x + 0.5f),
                  static_cast<std::uint32_t>(data->DisplaySize.y * data->FramebufferScale.y + 0.5f)};
  VkRenderPass pass = vk_pass_;
  ImGuiContext* context = context_;
  paint.record = [pass, context, data](VkCommandBuffer cmd, const qz_gpu::RenderTarget& target) {
    ImGui::SetCurrentContext(context);
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = pass;  // "overlay menu bar": the video stays
    begin.framebuffer = target.framebuffer();
    begin.renderArea = {{0, 0}, target.extent()};
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(data, cmd);
    vkCmdEndRenderPass(cmd);
  };
  return paint;
}

}  // namespace qz_client::linux
