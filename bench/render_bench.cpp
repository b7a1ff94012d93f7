// The viewer's picture path on the GPU, offscreen: uploading a decoded picture into the plane
// textures, converting it to BGRA, and both together (what a presented frame costs before the
// present itself). Times are wall-clock per picture: the GPU work is waited for. Without a Vulkan device (mesa-vulkan-drivers) each benchmark reports why.
#include <benchmark/benchmark.h>

#include <memory>

#include "client/window/render.hpp"
#include "client/window/render_planar.hpp"

namespace {

using qz_codec_core::DecodedFrame;

struct Gpu {
  std::unique_ptr<qz_gpu::Instance> instance;
  std::unique_ptr<qz_gpu::Device> device;
  std::string error;
  Gpu() {
    try {
      instance = std::make_unique<qz_gpu::Instance>(std::vector<std::string>{});
      device = std::make_unique<qz_gpu::Device>(*instance, VK_NULL_HANDLE);
    } catch (const qz_base::Error& e) {
      error = e.chain();
    }
  }
};

Gpu& gpu() {
  static Gpu g;
  return g;
}

DecodedFrame picture(std::uint32_t w, std::uint32_t h, bool ten) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.format = ten ? DecodedFrame::kP210 : DecodedFrame::kNv12;
  f.y_stride = ten ? 2 * w : w;
  f.uv_stride = ten ? 2 * w : w;
  f.y.resize(std::size_t(f.y_stride) * h);
  f.uv.resize(std::size_t(f.uv_stride) * (ten ? h : h / 2));
  for (std::size_t i = 0; i < f.y.size(); ++i) f.y[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < f.uv.size(); ++i) f.uv[i] = static_cast<std::uint8_t>(i * 3);
  return f;
}

// mode 0 upload, 1 convert, 2 both
void run(benchmark::State& state, int mode) {
  Gpu& g = gpu();
  if (!g.device) {
    state.SkipWithError(("no Vulkan device: " + g.error).c_str());
    return;
  }
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const bool ten = state.range(2) != 0;
  if (ten && !g.device->ten_bit()) {
    state.SkipWithError("adapter has no 16-bit normalised textures");
    return;
  }
  const DecodedFrame frame = picture(w, h, ten);
  qz_stream::render_planar::PlaneTextures planes(*g.device, 2, 2);
  if (auto e = planes.upload(*g.device, frame)) {
    state.SkipWithError(e->c_str());
    return;
  }
  qz_stream::render::NvRenderer renderer(*g.device, VK_FORMAT_B8G8R8A8_UNORM);
  qz_gpu::Texture target(*g.device, w, h, VK_FORMAT_B8G8R8A8_UNORM, qz_gpu::Texture::Kind::Target, "target");
  for (auto _ : state) {
    if (mode != 1) {
      if (auto e = planes.upload(*g.device, frame)) state.SkipWithError(e->c_str());
    }
    if (mode != 0) {
      g.device->run_once([&](VkCommandBuffer cmd) {
        renderer.draw(*g.device, cmd, *target.target(), planes.luma(), planes.chroma(), ten ? 4 : 1,
                      qz_stream::render::Viewport{0, 0, float(w), float(h)}, std::nullopt);
      });
    }
  }
}

void Upload(benchmark::State& s) { run(s, 0); }
void Convert(benchmark::State& s) { run(s, 1); }
void UploadAndConvert(benchmark::State& s) { run(s, 2); }

#define QZ_SIZES ->Args({64, 64, 0})->Args({1280, 720, 0})->Args({1920, 1080, 0})->Args({1920, 1080, 1})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(Upload) QZ_SIZES;
BENCHMARK(Convert) QZ_SIZES;
BENCHMARK(UploadAndConvert) QZ_SIZES;

}  // namespace
