/*
 * Puts decoded video frames and an overlay on a Vulkan window surface and rebuilds that surface
 * when the window changes. Gpu::create makes the surface, device, swapchain and renderer; draw and
 * redraw_last then go through present, which checks the geometry, acquires an image, uploads and
 * draws, waits for the pacer and presents. The window size, config_ and the acquired image must
 * agree before anything is drawn. The members configured, retry_at and recreate_attempts carry a
 * failed rebuild from one call to the next, and the diagnostics spend fixed budgets of log lines.
 */
#include "client/window/presenter.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/log.hpp"
#include "client/decode/support.hpp"

namespace qz_client::linux {

using qz_codec_core::DecodedFrame;
using qz_gpu::shell::Size;
using qz_stream::render::UvTransform;
using qz_stream::render::Viewport;

namespace {

int pid() { return static_cast<int>(getpid()); }

// Control characters removed, cut to 160 characters, quoted with escapes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  std::size_t kept = 0;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) continue;
    // Counts the characters taken from the input, not the backslashes added, so 160 double quotes
    // give 322 characters with the outer pair.
    if (kept++ == 160) break;
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

// Writing to one of these formats makes the GPU apply the sRGB curve to the shader's output;
// choose_format passes over them while another format is offered.
bool is_srgb(VkFormat f) {
  switch (f) {
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_A8B8G8R8_SRGB_PACK32:
    case VK_FORMAT_R8G8B8_SRGB:
    case VK_FORMAT_B8G8R8_SRGB: return true;
    default: return false;
  }
}

template <class T>
bool listed(const std::vector<T>& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string window_debug(const qz_gpu::shell::Window& window) { return fmt::format("WindowId({})", window.id()); }

}  // namespace

// ---- window state and diagnostics --------------------------------------------------------------

SurfaceWindowState SurfaceWindowState::observe(const qz_gpu::shell::Window& window) {
  return {window.inner_size(), window.fullscreen(), window.maximized()};
}

std::string SurfaceWindowState::debug() const {
  return fmt::format("SurfaceWindowState {{ physical: PhysicalSize {{ width: {}, height: {} }}, fullscreen: {}, "
                     "maximized: {} }}",
                     physical.width, physical.height, fullscreen, maximized);
}

void SurfaceStageLog::observe(int stage, const qz_gpu::shell::Window& window, const qz_gpu::SurfaceConfig& config,
                              std::uint8_t backend, bool shape_applied, float shape_radius) {
  // The range check also guards the index into slots_, which has one entry per stage. The budget
  // is shared by the stages, so a busy one can use up the lines of the others.
  if (stage < 1 || stage > 5 || budget_ == 0) return;
  const Size physical = window.inner_size();
  const bool fullscreen = window.fullscreen();
  Slot& slot = slots_[stage - 1];
  // A stage prints again only when a size or the fullscreen flag differs from its last line. A
  // change of the maximized flag or the corner radius alone prints nothing.
  if (slot.printed && slot.pw == physical.width && slot.ph == physical.height && slot.cw == config.width &&
      slot.ch == config.height && slot.fullscreen == fullscreen)
    return;
  slot = {true, physical.width, physical.height, config.width, config.height, fullscreen};
  --budget_;
  qz_base::log::warn(
      "linux_surface_stage pid={} xid={} backend={} stage={} physical={}x{} config={}x{} fullscreen={} maximized={} "
      "shape_radius={} remaining={}",
      pid(), window.x11_window(), unsigned(backend), stage, physical.width, physical.height, config.width,
      config.height, fullscreen ? 1 : 0, window.maximized() ? 1 : 0,
      shape_applied ? fmt::format("{}", shape_radius) : "-1", unsigned(budget_));
}

// ---- choices ---------------------------------------------------------------------------------

std::optional<VkSurfaceFormatKHR> choose_format(const std::vector<VkSurfaceFormatKHR>& formats) {
  if (formats.empty()) return std::nullopt;
  // Keeps the surface's own order of preference among the formats that are not sRGB; the first
  // sRGB format is taken only when nothing else is listed.
  for (const auto& f : formats)
    if (!is_srgb(f.format)) return f;
  return formats.front();
}

// FIFO needs no look at the list because Vulkan requires each presentable surface to support it.
// Without vsync, mailbox comes before immediate since it replaces the queued picture without
// tearing.
VkPresentModeKHR choose_present_mode(const std::vector<VkPresentModeKHR>& modes, bool vsync) {
  if (vsync) return VK_PRESENT_MODE_FIFO_KHR;
  if (listed(modes, VK_PRESENT_MODE_MAILBOX_KHR)) return VK_PRESENT_MODE_MAILBOX_KHR;
  if (listed(modes, VK_PRESENT_MODE_IMMEDIATE_KHR)) return VK_PRESENT_MODE_IMMEDIATE_KHR;
  return VK_PRESENT_MODE_FIFO_KHR;
}

// On X11 the result is opaque or a failure, and error is filled in that case alone. Elsewhere the
// function returns a mode even if the surface offers none, and validate_surface_contract has the
// last word.
std::optional<VkCompositeAlphaFlagBitsKHR> choose_alpha(VkCompositeAlphaFlagsKHR offered, bool x11, bool shaped,
                                                        std::string& error) {
  error.clear();
  if (x11) {
    if (offered & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR) return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    error = "X11 surface does not support explicit opaque composition";
    return std::nullopt;
  }
  if (shaped) {
    // A shaped window prefers the blended modes, because Gpu::create builds the corner mask only
    // for those two.
    for (auto mode : {VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR,
                      VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR})
      if (offered & mode) return mode;
  }
  // Takes the lowest bit offered: opaque and inherit together, 1 | 8, give opaque. An empty mask
  // falls through to opaque, which the contract check then refuses.
  for (std::uint32_t bit = 1; bit != 0 && bit <= VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR; bit <<= 1)
    if (offered & bit) return static_cast<VkCompositeAlphaFlagBitsKHR>(bit);
  return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
}

// Used for the first surface and for each replacement. A replacement has to accept the old format,
// present mode and alpha mode, since the renderer and the corner mask were built for them and are
// not rebuilt. The extent is not checked here.
std::optional<std::string> validate_surface_contract(const qz_gpu::SurfaceCaps& caps,
                                                     const qz_gpu::SurfaceConfig& config) {
  const bool format_ok = std::any_of(caps.formats.begin(), caps.formats.end(),
                                     [&](const VkSurfaceFormatKHR& f) { return f.format == config.format; });
  if (!format_ok) return "replacement surface format unsupported";
  if ((caps.usages & config.usage) != config.usage) return "replacement surface usage unsupported";
  if (!listed(caps.present_modes, config.present_mode)) return "replacement surface present mode unsupported";
  if (!(caps.alpha_modes & config.alpha)) return "replacement surface alpha mode unsupported";
  // Format and colour space must come from the same entry. The earlier test on the format alone
  // gives that failure its own message.
  const bool space_ok = std::any_of(caps.formats.begin(), caps.formats.end(), [&](const VkSurfaceFormatKHR& f) {
    return f.format == config.format && f.colorSpace == config.colour_space;
  });
  if (!space_ok) return "replacement surface color space unsupported";
  return std::nullopt;
}

Viewport video_rect(std::uint32_t W, std::uint32_t H, std::uint32_t fw, std::uint32_t fh,
                    std::optional<UvTransform> crop, std::uint32_t top, std::uint32_t right, bool stretch) {
  // Stretching ignores the frame size and the crop. Insets as large as the window give a rectangle
  // of zero width or height here, unlike the fitted case below.
  if (stretch) {
    return {0.0f, float(std::min(top, H)), float(W > right ? W - right : 0), float(H > top ? H - top : 0)};
  }
  // The insets are cut so that at least one pixel stays free in each direction, and the maxima
  // below keep the divisors at 1 or more even for an empty window or frame.
  const std::uint32_t t = std::min(top, H == 0 ? 0 : H - 1);
  const std::uint32_t r = std::min(right, W == 0 ? 0 : W - 1);
  const float aw = std::max(float(W) - float(r), 1.0f);
  const float ah = std::max(float(H) - float(t), 1.0f);
  const UvTransform c = crop.value_or(UvTransform{});
  const float sw = std::trunc(std::max(float(fw) * c.scale_x, 1.0f));
  const float sh = std::trunc(std::max(float(fh) * c.scale_y, 1.0f));
  // The smaller factor keeps the whole picture visible. A 1280x720 frame in a 1920x1080 window
  // with top 40 has 1920x1040 to fill: k is min(1.5, 1.444), the picture is about 1849x1040, and
  // it sits at x 35.6, y 40.
  const float k = std::min(aw / sw, ah / sh);
  const float width = sw * k, height = sh * k;
  return {std::max((aw - width) / 2, 0.0f), float(t) + std::max((ah - height) / 2, 0.0f), width, height};
}

// Returns 0 for a black picture, 1 for one that is not black and 2 when that cannot be told. P210
// frames bring their own answer; other formats are scanned here as 8-bit luma with interleaved
// chroma.
std::uint8_t frame_content(const DecodedFrame& f) {
  if (f.format == DecodedFrame::kP210) {
    switch (f.p210_black()) {
      case qz_codec_core::Black::Black: return 0;
      case qz_codec_core::Black::NotBlack: return 1;
      default: return 2;
    }
  }
  const std::uint64_t w = f.width, h = f.height;
  // Odd or oversized pictures and strides shorter than a row count as unknown, so the scans below
  // can rely on whole chroma pairs and rows.
  if (w == 0 || h == 0 || w > 8192 || h > 8192 || (w & 1) || (h & 1) || f.y_stride < w || f.uv_stride < w) return 2;
  // The last row needs only w bytes, not a full stride: 1920x1080 with stride 2048 needs 2048 *
  // 1079 + 1920 = 2,211,712 luma bytes. The 64-bit w and h keep the products from overflowing.
  if (f.y.size() < f.y_stride * (h - 1) + w || f.uv.size() < f.uv_stride * (h / 2 - 1) + w) return 2;
  for (std::uint64_t row = 0; row < h; ++row) {
    const std::uint8_t* p = f.y.data() + row * f.y_stride;
    bool below = false;
    // Video black is luma 16. One brighter sample settles the answer at once, while a darker one
    // waits for the end of its row: 10, 16, 20 gives 1, but 10, 16, 16 gives 2 and later rows are
    // not read.
    for (std::uint64_t x = 0; x < w; ++x) {
      if (p[x] > 16) return 1;
      if (p[x] < 16) below = true;
    }
    if (below) return 2;
  }
  // Luma is uniformly 16 by now, so a chroma byte other than the neutral 128 means a coloured
  // picture.
  for (std::uint64_t row = 0; row < h / 2; ++row) {
    const std::uint8_t* p = f.uv.data() + row * f.uv_stride;
    for (std::uint64_t x = 0; x < w; ++x)
      if (p[x] != 128) return 1;
  }
  return 0;
}

// ---- creation ----------------------------------------------------------------------------------

std::unique_ptr<Gpu> Gpu::create(std::shared_ptr<qz_gpu::shell::Window> window, qz_gpu::shell::Shell& shell,
                                 const std::string& renderer, bool vsync, bool transparent) {
  (void)renderer;  // Vulkan is the only backend built: "vulkan" and "auto" choose the same
  // The object is filled step by step, so when a later step throws, the destructor runs on
  // whatever exists by then.
  std::unique_ptr<Gpu> gpu(new Gpu());
  gpu->window_ = std::move(window);
  qz_gpu::shell::Window& win = *gpu->window_;
  gpu->instance_ = std::make_unique<qz_gpu::Instance>(shell.vulkan_extensions());
  VkInstance instance = gpu->instance_->handle();
  try {
    gpu->surface_ = std::make_unique<qz_gpu::Surface>(instance, win.create_surface(instance));
  } catch (const qz_base::Error& e) {
    throw e.context("create surface");
  }
  try {
    gpu->device_ = std::make_unique<qz_gpu::Device>(*gpu->instance_, gpu->surface_->handle());
  } catch (const qz_base::Error& e) {
    // An error that already carries this text is passed on unchanged, so the message does not
    // appear twice in the chain.
    if (e.message() == "no suitable GPU adapter") throw;
    throw e.context("no suitable GPU adapter");
  }
  qz_gpu::Device& device = *gpu->device_;
  // The session waits for this answer before it opens its control stream, and the host gives
  // that stream only a short while: it goes out as soon as the device is known, not after the
  // surface, the pipelines and the overlay's fonts are ready.
  viewer_decode_support::readiness::renderer_ready(device.ten_bit());

  const Size inner = win.inner_size();
  qz_gpu::SurfaceCaps caps = qz_gpu::query_surface(device.physical(), gpu->surface_->handle());
  auto format = choose_format(caps.formats);
  if (!format) throw qz_base::Error("surface has no compatible format");
  // Only undecorated windows get a shape, and whether there is one steers the choice of alpha mode
  // below.
  if (!win.decorated()) gpu->shape_ = std::make_unique<qz_gpu::linux_window_shape::WindowShape>(win);
  const bool shaped = gpu->shape_ != nullptr;
  std::string alpha_error;
  auto alpha = choose_alpha(caps.alpha_modes, win.x11(), shaped, alpha_error);
  if (!alpha) throw qz_base::Error(alpha_error);
  qz_gpu::SurfaceConfig& config = gpu->config_;
  config.format = format->format;
  config.colour_space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  config.width = std::max(inner.width, 1u);
  config.height = std::max(inner.height, 1u);
  config.present_mode = choose_present_mode(caps.present_modes, vsync);
  config.alpha = *alpha;
  if (auto error = validate_surface_contract(caps, config)) throw qz_base::Error(*error);
  // The size is read again together with the fullscreen and maximized flags, so config_ and
  // window_state start from the same observation. present later refuses to draw when they disagree
  // with the window.
  gpu->window_state = SurfaceWindowState::observe(win);
  config.width = std::max(gpu->window_state.physical.width, 1u);
  config.height = std::max(gpu->window_state.physical.height, 1u);
  // The 8192 cap applies even when the device allows more; sync_window_geometry uses the same
  // limit for rebuilds.
  const std::uint32_t limit = std::min<std::uint32_t>(device.max_texture_2d(), 8192);
  if (config.width > limit || config.height > limit)
    throw qz_base::Error(fmt::format("initial surface extent {}x{} outside device limit {}", config.width,
                                     config.height, limit));
  const auto& info = device.info();
  qz_base::log::warn("linux_gpu_adapter pid={} vendor={} device={} backend=Vulkan name={} driver={} driver_info={}",
                     pid(), info.vendor_id, info.device_id, quoted(info.name), quoted(info.driver),
                     quoted(info.driver_info));
  // The shape is updated before the surface is configured, because the stage log lines written
  // there include the radius.
  if (gpu->shape_) gpu->shape_radius_ = gpu->shape_->update(win, config.width, config.height);
  // A window of zero size gets no swapchain yet, although config_ holds at least 1x1.
  // sync_window_geometry builds it once the window reports a real size.
  if (gpu->window_state.physical.width != 0 && gpu->window_state.physical.height != 0) {
    gpu->configure_surface();
  }
  gpu->renderer_ = std::make_unique<qz_stream::render::NvRenderer>(device, config.format);
  // With an opaque surface the compositor ignores alpha, so a mask that cuts corners through alpha
  // would have no visible effect.
  if (gpu->shape_ && (config.alpha == VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR ||
                      config.alpha == VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR)) {
    gpu->corner_mask_ = std::make_unique<qz_gpu::linux_corner_mask::CornerMask>(device, config.format, config.alpha);
  }
  std::string modes;
  for (auto m : caps.present_modes) modes += (modes.empty() ? "" : ", ") + qz_gpu::present_mode_name(m);
  qz_base::log::info("surface: {} {} alpha={} (modes [{}]) on {}", qz_gpu::format_name(config.format),
                     qz_gpu::present_mode_name(config.present_mode), qz_gpu::alpha_mode_name(config.alpha), modes,
                     info.name);
  // The caller's wish for transparency is reported here next to the mode chosen; the choice itself
  // rests on the surface, the window system and the shape.
  qz_base::log::warn("linux_native_window_composition pid={} window={} x11={} requested_transparent={} alpha={}", pid(),
                     window_debug(win), win.x11() ? 1 : 0, transparent ? 1 : 0, qz_gpu::alpha_mode_name(config.alpha));
  return gpu;
}

Gpu::~Gpu() {
  // The GPU may still be using the objects released below. device_ is null when creation failed
  // before the device existed.
  if (device_) vkDeviceWaitIdle(device_->handle());
  swapchain_.reset();
  planes_.reset();
  renderer_.reset();
  surface_.reset();
  device_.reset();
  instance_.reset();
}

void Gpu::configure_surface() {
  // The generation numbers the swapchains in the log and stays at its maximum instead of wrapping
  // to 0. Each new swapchain also gets two fresh acquire lines and two present lines.
  generation_ = generation_ == std::numeric_limits<std::uint32_t>::max() ? generation_ : generation_ + 1;
  native_acquire_lines_ = 2;
  native_present_lines_ = 2;
  stage_log_.observe(1, *window_, config_, backend(), shape_ != nullptr, shape_radius_);
  observe_native(1, VK_NULL_HANDLE);
  // The old swapchain goes first, because Vulkan refuses a second one on a window that is still in
  // use by another.
  swapchain_.reset();
  swapchain_ = std::make_unique<qz_gpu::Swapchain>(*device_, surface_->handle(), config_);
  stage_log_.observe(2, *window_, config_, backend(), shape_ != nullptr, shape_radius_);
  observe_native(2, VK_NULL_HANDLE);
  // Set last, so an exception from the swapchain does not mark the surface as ready.
  configured = true;
}

// ---- geometry ------------------------------------------------------------------------------------

void Gpu::observe_native(int phase, VkImage acquired) {
  if (native_budget_ == 0) return;
  // Phases 3 and 4 come with each picture and would drain the total budget, so they have small
  // allowances of their own that configure_surface refills. A line refused here costs nothing from
  // the total.
  if (phase == 3) {
    if (native_acquire_lines_ == 0) return;
    --native_acquire_lines_;
  } else if (phase == 4) {
    if (native_present_lines_ == 0) return;
    --native_present_lines_;
  }
  --native_budget_;
  if (!surface_) {
    qz_base::log::warn("linux_vulkan_wsi pid={} generation={} phase={} available=0 remaining={}", pid(), generation_,
                       phase, unsigned(native_budget_));
    return;
  }
  VkSurfaceCapabilitiesKHR caps{};
  const bool answered =
      vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device_->physical(), surface_->handle(), &caps) == VK_SUCCESS;
  // Vulkan reports 0xFFFFFFFF when the swapchain decides the size of the surface. That is no real
  // extent, so it is logged as unknown with zeros.
  const bool known = answered && caps.currentExtent.width != 0xFFFFFFFFu;
  const Size inner = window_->inner_size();
  auto handle = [](std::uint64_t h) { return h ? fmt::format("{:#x}", h) : std::string("none"); };
  qz_base::log::warn(
      "linux_vulkan_wsi pid={} generation={} phase={} available=1 physical={}x{} config={}x{} "
      "full={} max={} caps_available={} driver_extent_known={} driver_width={} driver_height={} "
      "surface={} swapchain={} image={} native_present_result_observed=0 remaining={}",
      pid(), generation_, phase, inner.width, inner.height, config_.width, config_.height,
      window_->fullscreen() ? 1 : 0, window_->maximized() ? 1 : 0, answered ? 1 : 0, known ? 1 : 0,
      known ? caps.currentExtent.width : 0, known ? caps.currentExtent.height : 0,
      handle(reinterpret_cast<std::uint64_t>(surface_->handle())),
      handle(swapchain_ ? reinterpret_cast<std::uint64_t>(swapchain_->handle()) : 0),
      phase == 3 ? handle(reinterpret_cast<std::uint64_t>(acquired)) : std::string("none"), native_budget_);
}

// Forgets what was last printed, so the next observation is logged even if its values are the
// same, as far as the budgets allow.
void Gpu::reset_snapshots() {
  geometry_.printed = false;
  sampling_.printed = false;
}

void Gpu::observe_geometry(int cause, std::optional<VkExtent2D> texture) {
  // A call without a texture keeps the size from the last acquired image until a rebuild or a
  // window change clears it.
  if (texture) acquired_size_ = texture;
  GeometrySnapshot now_snapshot{true, window_->inner_size(), Size{config_.width, config_.height}, acquired_size_,
                                window_->scale_factor(), window_->fullscreen()};
  auto same_texture = [](const std::optional<VkExtent2D>& a, const std::optional<VkExtent2D>& b) {
    return a.has_value() == b.has_value() && (!a || (a->width == b->width && a->height == b->height));
  };
  if (geometry_.printed && geometry_.physical == now_snapshot.physical &&
      geometry_.configured == now_snapshot.configured && geometry_.scale == now_snapshot.scale &&
      geometry_.fullscreen == now_snapshot.fullscreen && same_texture(geometry_.texture, now_snapshot.texture))
    return;
  // Stored before the budget is tested, so the snapshot stays current after the last line has been
  // spent.
  geometry_ = now_snapshot;
  if (geometry_budget_ == 0) return;
  --geometry_budget_;
  qz_base::log::warn(
      "linux_surface_geometry cause={} physical={}x{} config={}x{} texture={}x{} scale={} fullscreen={} remaining={}",
      cause, now_snapshot.physical.width, now_snapshot.physical.height, config_.width, config_.height,
      acquired_size_ ? acquired_size_->width : 0, acquired_size_ ? acquired_size_->height : 0,
      fmt::format("{}", now_snapshot.scale), now_snapshot.fullscreen ? 1 : 0, unsigned(geometry_budget_));
}

void Gpu::observe_sampling(std::uint32_t dw, std::uint32_t dh, const Viewport& rect, std::optional<UvTransform> crop) {
  if (sampling_budget_ == 0) return;
  std::optional<Size> planes;
  if (planes_) planes = Size{planes_->width(), planes_->height()};
  auto same_rect = [](const Viewport& a, const Viewport& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  if (sampling_.printed && sampling_.dw == dw && sampling_.dh == dh && sampling_.planes == planes &&
      sampling_.sw == config_.width && sampling_.sh == config_.height && same_rect(sampling_.rect, rect) &&
      sampling_.crop == crop)
    return;
  sampling_ = {true, dw, dh, planes, config_.width, config_.height, rect, crop};
  --sampling_budget_;
  const UvTransform c = crop.value_or(UvTransform{});
  const double sx = double(dw) * c.scale_x, sy = double(dh) * c.scale_y;
  // The ratio is screen pixels per decoded pixel: a 1280-wide frame without crop in a 1920-wide
  // rectangle gives 1.5. A crop of zero size would divide by zero, so it is logged as unknown with
  // 0.
  const bool ratio = sx > 0 && sy > 0 && std::isfinite(sx) && std::isfinite(sy) && std::isfinite(rect.width) &&
                     std::isfinite(rect.height);
  qz_base::log::warn(
      "linux_video_sampling pid={} window={} decoded={}x{} planes_known={} planes={}x{} "
      "surface={}x{} rect_x={} rect_y={} rect_width={} rect_height={} crop_present={} crop_x={} "
      "crop_y={} crop_width={} crop_height={} ratio_known={} pixels_per_decoded_x={} "
      "pixels_per_decoded_y={} min_filter=linear mag_filter=linear remaining={}",
      pid(), window_debug(*window_), dw, dh, planes ? 1 : 0, planes ? planes->width : 0, planes ? planes->height : 0,
      config_.width, config_.height, rect.x, rect.y, rect.width, rect.height, crop ? 1 : 0, c.offset_x, c.offset_y,
      c.scale_x, c.scale_y, ratio ? 1 : 0, ratio ? rect.width / sx : 0.0, ratio ? rect.height / sy : 0.0,
      sampling_budget_);
}

// Returns true when the window state changed or a rebuild was tried, even a failed one, and the
// caller then skips its picture. It runs at the start of each present, and no timer is set here: a
// due retry happens when the next call arrives.
bool Gpu::sync_window_geometry() {
  observe_geometry(1, std::nullopt);
  const Instant t = now();
  const SurfaceWindowState state = SurfaceWindowState::observe(*window_);
  bool changed = false;
  if (!(state == window_state)) {
    window_state = state;
    configured = false;
    settled = false;
    // A changed window earns a fresh set of three attempts, the first one due at once. At zero
    // size nothing is scheduled, and the next change of state starts it again.
    recreate_attempts = 0;
    retry_at = state.physical.width != 0 && state.physical.height != 0 ? std::optional<Instant>(t) : std::nullopt;
    acquired_size_.reset();
    reset_snapshots();
    changed = true;
  }
  // At most three rebuilds run per window state, and only with no working surface and a retry time
  // that has come.
  if (recreate_attempts >= 3 || window_state.physical.width == 0 || window_state.physical.height == 0 || configured ||
      !retry_at || t < *retry_at)
    return changed;

  // Counted before the work and not reset by success, so a surface that is rebuilt but keeps
  // failing to acquire also runs out of attempts.
  recreate_attempts += 1;
  retry_at.reset();
  settled = false;
  acquired_size_.reset();
  reset_snapshots();
  const std::uint32_t w = window_state.physical.width, h = window_state.physical.height;
  const std::uint32_t limit = std::min<std::uint32_t>(device_->max_texture_2d(), 8192);
  try {
    if (w == 0 || w > limit || h == 0 || h > limit)
      throw qz_base::Error(fmt::format("native surface extent {}x{} outside device limit {}", w, h, limit));
    try {
      // The swapchain and surface are destroyed next, and submitted work may still refer to their
      // images.
      device_->wait_idle();
    } catch (const qz_base::Error& e) {
      throw e.context("retire surface queue work");
    }
    // Vulkan requires the swapchain to go before its surface, and the old surface is released
    // before the window is asked for a new one.
    swapchain_.reset();
    surface_.reset();
    config_.width = w;
    config_.height = h;
    if (shape_) shape_radius_ = shape_->update(*window_, w, h);
    VkSurfaceKHR raw = VK_NULL_HANDLE;
    try {
      raw = window_->create_surface(instance_->handle());
    } catch (const qz_base::Error& e) {
      throw e.context("recreate native window surface");
    }
    // Held locally until the checks pass, so a refused replacement leaves surface_ empty instead
    // of pointing at a surface that cannot be used.
    auto surface = std::make_unique<qz_gpu::Surface>(instance_->handle(), raw);
    if (!device_->can_present(raw)) throw qz_base::Error("replacement surface cannot be presented by this adapter");
    qz_gpu::SurfaceCaps caps = qz_gpu::query_surface(device_->physical(), raw);
    if (auto error = validate_surface_contract(caps, config_)) throw qz_base::Error(*error);
    // configure_surface builds the swapchain from surface_, so the new surface has to be in place
    // first.
    surface_ = std::move(surface);
    configure_surface();
    retry_at.reset();
    qz_base::log::warn("linux_surface_recreate configured pid={} window={} generation={} attempt={} state={}", pid(),
                       window_debug(*window_), generation_, unsigned(recreate_attempts), window_state.debug());
  } catch (const qz_base::Error& e) {
    configured = false;
    const std::uint8_t n = recreate_attempts;
    // The first failure waits 250 ms and the second 1000 ms. The third clears the retry time, and
    // nothing more is tried until the window state changes.
    if (n <= 2 && window_state.physical.width != 0 && window_state.physical.height != 0)
      retry_at = t + (n == 2 ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(250));
    else
      retry_at.reset();
    qz_base::log::warn("linux_surface_recreate failed pid={} window={} attempt={} exhausted={} state={} error={}",
                       pid(), window_debug(*window_), unsigned(n), n > 2 ? "true" : "false", window_state.debug(),
                       e.chain());
  }
  observe_geometry(2, std::nullopt);
  // Success and failure both ask for a redraw, since the current picture is skipped either way.
  window_->request_redraw();
  return true;
}

// Called when acquiring fails or the image has the wrong size. If the sync finds a changed window
// or runs a rebuild, that is enough; otherwise the window looks unchanged but the surface is
// unusable, so a rebuild is scheduled.
bool Gpu::recover_surface_geometry() {
  if (sync_window_geometry()) return true;
  settled = false;
  acquired_size_.reset();
  reset_snapshots();
  configured = false;
  const std::uint8_t n = recreate_attempts;
  const Instant t = now();
  // Uses the attempts already spent in this window state: after none or one the wait is 250 ms,
  // after two it is 1000 ms, and after three there is no further retry.
  if (n <= 2 && window_state.physical.width != 0 && window_state.physical.height != 0)
    retry_at = t + (n == 2 ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(250));
  else
    retry_at.reset();
  if (n >= 3)
    qz_base::log::warn(
        "linux_surface_recreate exhausted pid={} window={} after repeated acquisition failure; waiting for native "
        "geometry/mode transition or reconnect",
        pid(), window_debug(*window_));
  observe_geometry(3, std::nullopt);
  window_->request_redraw();
  return false;
}

// The window can change between the sync and the acquire, so its state is read again. The live
// size, config_ and the acquired image must be identical and not empty, or the picture would be
// drawn for the wrong size.
bool Gpu::acquired_geometry_matches(VkExtent2D texture) {
  observe_geometry(4, texture);
  const SurfaceWindowState state = SurfaceWindowState::observe(*window_);
  const Size inner = state.physical;
  return state == window_state && inner.width != 0 && inner.height != 0 && inner.width == config_.width &&
         inner.height == config_.height && inner.width == texture.width && inner.height == texture.height;
}

// Decides whether the old picture may stay on screen. A hold starts only when the pair given is
// exactly the one last presented and e is not 0. While it runs, a matching g is enough, and the
// deadline is not extended: a hold begun at 0 s and asked about again at 4 s still ends at 10 s.
void Gpu::begin_transition(std::uint64_t g, std::uint64_t e, Instant t) {
  if (!transition_until) {
    if (presented && e != 0 && *presented == std::make_pair(g, e)) {
      transition_until = t + std::chrono::seconds(10);
      return;
    }
  } else if (presented && presented->first == g && t < *transition_until) {
    return;
  }
  reset_picture();
}

// Dropping the textures and the frame size together makes the next redraw clear to black instead
// of showing the old picture. The content goes back to 2, unknown.
void Gpu::reset_picture() {
  planes_.reset();
  last_frame_size.reset();
  last_viewport.reset();
  settled = false;
  presented.reset();
  transition_until.reset();
  last_content = 2;
}

std::optional<UvTransform> Gpu::plane_crop(std::optional<UvTransform> crop) const {
  if (!planes_ || (planes_->picture_width() == planes_->width() && planes_->picture_height() == planes_->height()))
    return crop;
  // Odd or decimated pictures fill only part of their textures: show that part.
  const float fx = float(planes_->picture_width()) / float(planes_->width());
  const float fy = float(planes_->picture_height()) / float(planes_->height());
  // The crop is relative to the picture, the result to the texture. If the picture fills 960 of
  // 1280 texels, the factor is 0.75, and a crop of scale 0.5 at offset 0.25 becomes scale 0.375 at
  // offset 0.1875.
  const UvTransform c = crop.value_or(UvTransform{});
  return UvTransform{c.scale_x * fx, c.scale_y * fy, c.offset_x * fx, c.offset_y * fy};
}

// ---- drawing -----------------------------------------------------------------------------------

Gpu::Outcome Gpu::present(const DecodedFrame* frame, bool redraw, const OverlayPaint* overlay,
                          qz_stream::present_pace::Pacer* pacer, Instant reference, std::optional<UvTransform> crop,
                          std::uint32_t top, std::uint32_t right, bool& drew_picture) {
  drew_picture = false;
  const bool changed = sync_window_geometry();
  const Size inner = window_->inner_size();
  // The overlay was laid out for one screen size; at another its positions would not fit, so the
  // picture waits for a new layout.
  const bool overlay_fits = !overlay || overlay->screen == inner;
  if (changed || !configured) {
    settled = false;
    // Without a usable surface no redraw is requested here, as it could not draw before the retry
    // time.
    if (configured) window_->request_redraw();
    return Outcome::NotReady;
  }
  if (inner.width == 0 || inner.height == 0 || inner.width != config_.width || inner.height != config_.height ||
      !overlay_fits) {
    settled = false;
    window_->request_redraw();
    return Outcome::NotReady;
  }
  // The hold's deadline is enforced on redraws only; a new frame replaces the held picture anyway
  // and ends the hold further down.
  if (redraw && transition_until && now() >= *transition_until) reset_picture();

  // All the cheap refusals come before this point, because an acquired image has to be either
  // presented or abandoned.
  qz_gpu::Swapchain::Frame acquired = swapchain_->acquire();
  switch (acquired.result) {
    case qz_gpu::Acquire::Outdated:
    case qz_gpu::Acquire::Lost: recover_surface_geometry(); return Outcome::NotReady;
    case qz_gpu::Acquire::Timeout:
    case qz_gpu::Acquire::Occluded:
    case qz_gpu::Acquire::Validation:
      // A redraw can be dropped without loss, since it only repeats a picture. For a new frame the
      // caller gets an error.
      if (redraw) return Outcome::NotReady;
      throw qz_base::Error(fmt::format("surface unavailable: {}", qz_gpu::acquire_name(acquired.result)));
    case qz_gpu::Acquire::Success:
      stage_log_.observe(3, *window_, config_, backend(), shape_ != nullptr, shape_radius_);
      break;
    // Vulkan still allows a suboptimal image to be presented, so drawing goes on if the size check
    // below agrees.
    case qz_gpu::Acquire::Suboptimal:
      stage_log_.observe(4, *window_, config_, backend(), shape_ != nullptr, shape_radius_);
      break;
  }
  observe_native(3, acquired.target->image());
  if (!acquired_geometry_matches(acquired.target->extent())) {
    // The image is given up before recovery, which may destroy the swapchain it belongs to.
    swapchain_->abandon(acquired);
    recover_surface_geometry();
    return Outcome::NotReady;
  }

  // An upload that fails keeps the textures as they were; the last picture is shown again in
  // the acquired image (a swapchain image cannot be handed back unpresented) and the error is
  // reported after the present.
  std::optional<std::string> upload_error;
  if (frame) {
    // P210 holds 10-bit samples, which need texture formats that not every adapter has.
    if (frame->format == DecodedFrame::kP210 && !device_->ten_bit()) {
      upload_error = "this display adapter cannot present 4:2:2 10-bit textures";
    } else {
      if (!planes_) planes_ = std::make_unique<qz_stream::render_planar::PlaneTextures>(*device_, 2, 2);
      upload_error = planes_->upload(*device_, *frame);
    }
  }
  const bool show_new = frame && !upload_error;

  VkCommandBuffer cmd = acquired.cmd;
  const qz_gpu::RenderTarget& target = *acquired.target;
  std::optional<Viewport> rect;
  // Both conditions matter: after a failed first upload the textures exist but no frame size is
  // recorded, and the picture has to be cleared instead of drawn.
  if (show_new || (planes_ && last_frame_size)) {
    const Size size = show_new ? Size{frame->width, frame->height} : *last_frame_size;
    // Worked out anew for each present, so an old picture also follows the current window size,
    // crop and insets.
    rect = video_rect(config_.width, config_.height, size.width, size.height, crop, top, right, stretch);
    renderer_->draw(*device_, cmd, target, planes_->luma(), planes_->chroma(), std::uint8_t(planes_->format() * 3 + 1),
                    rect, plane_crop(crop));
    drew_picture = true;
  } else {
    // "clear before first frame"
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    // The pass needs no draw calls, because its clear load operation fills the image with opaque
    // black as it begins.
    begin.renderPass = device_->render_pass(target.format(), qz_gpu::LoadOp::Clear);
    begin.framebuffer = target.framebuffer();
    begin.renderArea = {{0, 0}, target.extent()};
    VkClearValue black{};
    black.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    begin.clearValueCount = 1;
    begin.pClearValues = &black;
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdEndRenderPass(cmd);
  }
  // Recorded after the picture so that the overlay lies on top; the corner mask follows and so
  // cuts both.
  if (overlay && overlay->record) overlay->record(cmd, target);
  if (corner_mask_ && shape_radius_ > 0 && target.format() == config_.format) {
    corner_mask_->record(cmd, target, shape_radius_, qz_gpu::linux_corner_mask::Corners::All);
  }
  // The wait comes after recording, so that only the submit and the present remain once the slot
  // begins.
  if (pacer) pacer->wait(reference);
  const VkResult presented_result = swapchain_->submit_and_present(acquired);
  // Stale or lost surfaces are not errors at this point. The next call's sync and acquire find
  // them and start the rebuild, while other failures are thrown.
  if (presented_result != VK_SUCCESS && presented_result != VK_SUBOPTIMAL_KHR &&
      presented_result != VK_ERROR_OUT_OF_DATE_KHR && presented_result != VK_ERROR_SURFACE_LOST_KHR)
    qz_gpu::check(presented_result, "vkQueuePresentKHR");
  stage_log_.observe(5, *window_, config_, backend(), shape_ != nullptr, shape_radius_);
  observe_native(4, VK_NULL_HANDLE);
  if (upload_error) throw qz_base::Error(*upload_error);

  if (drew_picture && rect) {
    // last_frame_size still describes the previous picture here, which is what a redraw has just
    // shown; it is updated for a new frame only below.
    const std::uint32_t dw = show_new ? frame->width : last_frame_size->width;
    const std::uint32_t dh = show_new ? frame->height : last_frame_size->height;
    observe_sampling(dw, dh, *rect, crop);
    last_viewport = rect;
  }
  // Reached only when the present did not throw, so the remembered size and content belong to a
  // frame that was handed over for display.
  if (show_new) {
    last_frame_size = Size{frame->width, frame->height};
    transition_until.reset();
    // Scans the frame on the CPU, in the worst case every sample, so it runs after the present and
    // does not delay this picture.
    last_content = frame_content(*frame);
  }
  return Outcome::Presented;
}

// Returns true only if the picture was presented and the window still has the state it was drawn
// for. False covers both a skipped picture and one that the window has already outgrown; a failed
// upload or an unavailable image throws.
bool Gpu::draw(const DecodedFrame& frame, const OverlayPaint* overlay, qz_stream::present_pace::Pacer* pacer,
               Instant reference, std::optional<UvTransform> crop, std::uint32_t top, std::uint32_t right) {
  bool drew = false;
  if (present(&frame, false, overlay, pacer, reference, crop, top, right, drew) == Outcome::NotReady) return false;
  settled = configured && SurfaceWindowState::observe(*window_) == window_state;
  return settled;
}

void Gpu::redraw_last(const OverlayPaint* overlay, qz_stream::present_pace::Pacer* pacer, Instant reference,
                      std::optional<UvTransform> crop, std::uint32_t top, std::uint32_t right) {
  bool drew = false;
  if (present(nullptr, true, overlay, pacer, reference, crop, top, right, drew) == Outcome::NotReady) return;
  if (configured && SurfaceWindowState::observe(*window_) == window_state) {
    // A redraw that only cleared the window to black does not count as settled.
    settled = drew;
  } else {
    settled = false;
    // The window changed while the picture was on its way, so another pass is needed to rebuild
    // and draw at the new size.
    window_->request_redraw();
  }
}

}  // namespace qz_client::linux
