/*
 * Checks how an encoder is found, selected and built, using hand-made device lists so that no GPU
 * is needed. Discovery fills an inventory by tier; selection turns it into candidates, checks each
 * against the inventory again, hands it to a factory and logs every failure until one builds. The
 * tests compare log lines and nearly all error texts word for word, so wording and order are part
 * of what they fix. The test that reads the real system skips itself where GPU drivers are
 * present.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "host/encode/codec.hpp"

namespace {

namespace codec = qz_host::linux::codec;
using qz_host::linux::LogStream;
using codec::GpuTier;

// Keeps the two streams apart, because failures and device lines are expected on `err` and the
// final choice on `out`. The sink holds `this`, so the Log must outlive every use of the sink and
// must not move.
struct Log {
  std::vector<std::string> err, out;
  qz_host::linux::LogSink sink() {
    return [this](LogStream s, std::string_view line) { (s == LogStream::Err ? err : out).emplace_back(line); };
  }
};

TEST(EncoderInventory, DiscoveryOrdersAndClassesDevices) {
  namespace dv = qz_codec_vaapi::devices;
  struct Case {
    const char* name;
    // Closures in place of the driver queries: the first lists CUDA devices, the second render
    // nodes, and either may throw.
    codec::DiscoverySources sources;
    std::vector<std::string> lines;
    std::vector<std::pair<GpuTier, std::string>> devices;  // in tier order
  };
  const std::vector<Case> cases = {
      {"CUDA by ordinal, then ranked render nodes",
       {[] {
          // Given as ordinals 1, 0, 2, while the expected lines run A, B, C: discovery sorts by
          // ordinal. The optional flag decides the tier: false gives Discrete, true Integrated,
          // and no value Unknown.
          return std::vector<qz_codec_nvenc::DeviceInfo>{{"B", 1, false}, {"A", 0, std::nullopt}, {"C", 2, true}};
        },
        [] {
          // These keep the order of their source, 129 before 128; discovery does not sort them by
          // name.
          return std::vector<dv::RenderDevice>{{"/dev/dri/renderD129", dv::RenderTier::Discrete},
                                               {"/dev/dri/renderD128", dv::RenderTier::Unknown}};
        }},
       {"encoder device: CUDA 0 \"A\" Unknown", "encoder device: CUDA 1 \"B\" Discrete",
        "encoder device: CUDA 2 \"C\" Integrated", "encoder device: VA-API /dev/dri/renderD129 Discrete",
        "encoder device: VA-API /dev/dri/renderD128 Unknown"},
       {{GpuTier::Discrete, "B"}, {GpuTier::Discrete, "/dev/dri/renderD129"}, {GpuTier::Integrated, "C"},
        {GpuTier::Unknown, "A"}, {GpuTier::Unknown, "/dev/dri/renderD128"}}},
      {"a CUDA failure leaves the render nodes",
       {[]() -> std::vector<qz_codec_nvenc::DeviceInfo> { throw qz_codec_nvenc::Error("CUDA driver library unavailable"); },
        [] { return std::vector<dv::RenderDevice>{{"/dev/dri/renderD128", dv::RenderTier::Integrated}}; }},
       {"CUDA encoder discovery unavailable: nvenc: CUDA driver library unavailable",
        "encoder device: VA-API /dev/dri/renderD128 Integrated"},
       {{GpuTier::Integrated, "/dev/dri/renderD128"}}},
  };
  // Within a tier the CUDA devices come before the render nodes, as "B" before renderD129 shows.
  // In the second case the exception from the CUDA source becomes one log line and the render
  // nodes are still listed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    const auto inv = codec::EncoderInventory::discover(c.sources, log.sink());
    EXPECT_EQ(log.err, c.lines);
    std::vector<std::pair<GpuTier, std::string>> got;
    for (GpuTier t : {GpuTier::Discrete, GpuTier::Integrated, GpuTier::Unknown}) {
      for (const auto& d : inv.tier(t)) got.emplace_back(t, d.name);
    }
    EXPECT_EQ(got, c.devices);
  }
}

// True if either sign of a GPU is found. The library is loaded only to see whether it is there,
// and closed at once.
bool machine_has_gpu_drivers() {
  if (void* cuda = dlopen("libcuda.so.1", RTLD_LAZY)) {
    dlclose(cuda);
    return true;
  }
  // With the error code overload a failed lookup counts as "not there" instead of throwing out of
  // the test.
  std::error_code ec;
  return std::filesystem::exists("/dev/dri", ec);
}

// Capture and target sizes are equal, so one BGRA frame of w * h * 4 bytes fits both and no
// scaling comes into play.
codec::SelectRequest request(codec::EncoderKind kind, std::uint32_t w, std::uint32_t h) {
  codec::SelectRequest req;
  req.kind = kind;
  req.target_width = req.capture_width = w;
  req.target_height = req.capture_height = h;
  req.fps = 30;
  req.bitrate = 2000000;
  return req;
}

// On a machine without GPU drivers both hardware encoders say why they are unavailable, in the
// selector's order, before the software encoder is chosen.
TEST(EncoderInventory, HardwareEncodersReportThemselvesUnavailableBeforeSoftware) {
  // The expected texts below hold only where the CUDA library cannot be loaded and no render node
  // exists.
  if (machine_has_gpu_drivers()) GTEST_SKIP() << "this machine has a CUDA driver or /dev/dri";
  Log discovery;
  const auto found = codec::EncoderInventory::discover(codec::DiscoverySources::system(), discovery.sink());
  // Comparing the whole vector also shows that missing render nodes are not reported: the CUDA
  // line is the only one.
  EXPECT_EQ(discovery.err, std::vector<std::string>{"CUDA encoder discovery unavailable: nvenc: CUDA driver library unavailable"});
  for (GpuTier t : {GpuTier::Discrete, GpuTier::Integrated, GpuTier::Unknown}) EXPECT_TRUE(found.tier(t).empty());

  // The same machine with devices listed (as a machine whose listing worked but whose drivers
  // cannot open them): each hardware candidate fails with its own text.
  codec::EncoderInventory inv;
  inv.push(GpuTier::Discrete, {codec::InventoryDevice::Kind::Cuda, "Listed GPU", 0});
  // The path must not exist: the "No such file or directory" expected below comes from the failed
  // open.
  inv.push(GpuTier::Integrated, {codec::InventoryDevice::Kind::Vaapi, "/nonexistent/dri/renderD128", 0});
  codec::DefaultEncoderFactory factory;
  qz_base::ManualClock clock;
  Log log;
  codec::SelectEnv env{&inv, &factory, &clock, log.sink()};
  const std::vector<std::uint8_t> frame(64 * 64 * 4, 90);
  auto probed = codec::select_and_probe_encoder(request(codec::EncoderKind::Auto, 64, 64), frame, env);
  EXPECT_EQ(probed.key.backend, "openh264");
  // The Discrete device is tried before the Integrated one, so the CUDA text comes first.
  EXPECT_EQ(log.err, (std::vector<std::string>{
                         "encoder candidate constructor failed: nvenc: CUDA driver library unavailable",
                         "encoder candidate constructor failed: VA-API: cannot open DRM device: No such file or directory",
                     }));
  EXPECT_EQ(log.out, std::vector<std::string>{"encoder: openh264 (software)"});

  // NVENC only, on a host without CUDA devices: no candidate at all.
  codec::SelectEnv bare{&found, &factory, &clock, log.sink()};
  // Auto fell back to openh264 above; a kind asked for by name does not, and the failure arrives
  // as an exception.
  try {
    codec::select_and_probe_encoder(request(codec::EncoderKind::Nvenc, 64, 64), frame, bare);
    ADD_FAILURE();
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "encoder selection failed: NoCompatibleCandidate");
  }
}

// A factory that only records what it was asked to build (and can run a step first).
class RecordingFactory : public codec::EncoderFactory {
 public:
  codec::HostEncoder build(const codec::CandidateKey& key, std::uint32_t fps, std::uint32_t bitrate) override {
    // Recorded before anything can fail, so `built` lists attempts, including the one that throws.
    built.push_back(key.device);
    if (before_build) {
      // Moved out and cleared before the call, so the step runs in the first build only; a
      // moved-from std::function is not guaranteed to be empty.
      auto step = std::move(before_build);
      before_build = nullptr;
      step();
      throw qz_base::Error("device went away");
    }
    // Whatever backend the key names, the result is a software encoder, so hardware candidates can
    // "succeed" without a device.
    return codec::HostEncoder(codec::make_software_encoder(qz_codec_core::Codec::H264, qz_codec_core::Chroma::Yuv420_8,
                                                           key.width, key.height, fps, bitrate));
  }
  std::vector<std::string> built;
  std::function<void()> before_build;
};

// The build step looks at the candidate's device again: it must still be in the inventory with
// the kind it had, and take the format; only then is the factory asked.
TEST(EncoderBuild, DeviceIsCheckedAgainstTheInventoryBeforeTheFactory) {
  using Kind = codec::CandidateDevice::Kind;
  using qz_codec_core::Chroma;
  using qz_codec_core::Codec;
  // Discrete holds one CUDA device, Integrated one render node, and Unknown stays empty. The cases
  // below point at these by kind, tier and index: Discrete index 1 is past the end, and Integrated
  // index 0 is of the wrong kind for NVENC.
  codec::EncoderInventory inv;
  inv.push(GpuTier::Discrete, {codec::InventoryDevice::Kind::Cuda, "GPU", 0});
  inv.push(GpuTier::Integrated, {codec::InventoryDevice::Kind::Vaapi, "/dev/dri/renderD128", 0});
  struct Case {
    const char* name;
    codec::CandidateDevice device;
    Codec codec;
    Chroma chroma;
    std::string error;  // empty: built
  };
  // The VA-API 4:4:4 case aims at the empty tier on purpose: both checks would fail, and the text
  // shows that the format is judged first. The software H.264 case builds although the inventory
  // has no Cpu entry, so software needs none.
  const Case cases[] = {
      {"NVENC entry present", {Kind::Nvenc, GpuTier::Discrete, 0}, Codec::Hevc, Chroma::Yuv444_8, ""},
      {"NVENC index past the list", {Kind::Nvenc, GpuTier::Discrete, 1}, Codec::H264, Chroma::Yuv420_8,
       "NVENC device inventory changed"},
      {"NVENC entry now a render node", {Kind::Nvenc, GpuTier::Integrated, 0}, Codec::H264, Chroma::Yuv420_8,
       "NVENC device inventory changed"},
      {"VA-API entry present", {Kind::Vaapi, GpuTier::Integrated, 0}, Codec::Hevc, Chroma::Yuv420_8, ""},
      {"VA-API entry now a CUDA device", {Kind::Vaapi, GpuTier::Discrete, 0}, Codec::H264, Chroma::Yuv420_8,
       "VA-API device inventory changed"},
      {"VA-API tier emptied", {Kind::Vaapi, GpuTier::Unknown, 0}, Codec::H264, Chroma::Yuv420_8,
       "VA-API device inventory changed"},
      {"VA-API 4:4:4 refused before the inventory", {Kind::Vaapi, GpuTier::Unknown, 0}, Codec::Hevc, Chroma::Yuv444_8,
       "VA-API supports H.264/HEVC 4:2:0 in this host path"},
      {"software HEVC", {Kind::Software, GpuTier::Cpu, 0}, Codec::Hevc, Chroma::Yuv420_8,
       "the software encoder produces H.264 4:2:0 8-bit only"},
      {"software H.264", {Kind::Software, GpuTier::Cpu, 0}, Codec::H264, Chroma::Yuv420_8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    codec::LinuxCandidate candidate;
    // Any text will do: the device is looked up through `backend`, and the cases that build do so
    // although no entry has this name.
    candidate.key.device = "device";
    candidate.key.codec = c.codec;
    candidate.key.chroma = c.chroma;
    candidate.key.width = candidate.key.input_width = 64;
    candidate.key.height = candidate.key.input_height = 64;
    candidate.backend = c.device;
    RecordingFactory factory;
    // Both ways out are checked. A build that returns must have had no error expected and one
    // factory call; a refusal must carry the exact text and have left the factory unasked.
    try {
      auto encoder = codec::build_candidate_encoder(candidate, inv, factory, 30, 1000000);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(factory.built.size(), 1u);
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_TRUE(factory.built.empty());
    }
  }
}

// During one selection the inventory loses its devices: the next hardware candidate fails its
// build with the inventory's text and selection goes on to the software encoder.
TEST(EncoderBuild, InventoryChangedDuringSelectionFailsTheCandidate) {
  codec::EncoderInventory inv;
  inv.push(GpuTier::Discrete, {codec::InventoryDevice::Kind::Cuda, "GPU A", 0});
  inv.push(GpuTier::Discrete, {codec::InventoryDevice::Kind::Cuda, "GPU B", 1});
  inv.push(GpuTier::Integrated, {codec::InventoryDevice::Kind::Vaapi, "/dev/dri/renderD128", 0});
  RecordingFactory factory;
  // The environment holds a pointer to `inv`, so emptying it in the middle of the first build is
  // seen by the checks of the later candidates. The candidates themselves were listed earlier and
  // are still tried.
  factory.before_build = [&] { inv = codec::EncoderInventory{}; };
  qz_base::ManualClock clock;
  Log log;
  codec::SelectEnv env{&inv, &factory, &clock, log.sink()};
  auto req = request(codec::EncoderKind::Auto, 64, 64);
  // A single format that the software encoder also takes, so the fallback remains possible.
  req.viewer_formats = {std::vector<qz_codec_core::SessionFormat>{{qz_codec_core::Codec::H264, qz_codec_core::Chroma::Yuv420_8}}};
  const std::vector<std::uint8_t> frame(64 * 64 * 4, 90);
  auto probed = codec::select_and_probe_encoder(req, frame, env);
  EXPECT_EQ(probed.key.backend, "openh264");
  // GPU A reaches the factory and fails there. GPU B and the render node are stopped by the
  // inventory check and never appear; "cpu" is the software candidate.
  EXPECT_EQ(factory.built, (std::vector<std::string>{"cuda:0:GPU A", "cpu"}));
  EXPECT_EQ(log.err, (std::vector<std::string>{
                         "encoder candidate constructor failed: device went away",
                         "encoder candidate constructor failed: NVENC device inventory changed",
                         "encoder candidate constructor failed: VA-API device inventory changed",
                     }));
}

TEST(EncoderFactory, HardwareKeysBuildTheirOwnEncoders) {
  codec::DefaultEncoderFactory factory;
  struct Case {
    const char* backend;
    std::string device;
    qz_codec_core::Codec codec;
    qz_codec_core::Chroma chroma;
    std::uint32_t width;
    // Empty here means that any qz_base::Error will do, not that the build succeeds as in the
    // table of the build test.
    std::string error;
  };
  // The paths do not exist, yet the expected texts speak of format and size, so those are checked
  // before the device is opened. Likewise 4:2:2 is refused with its own text whether or not a CUDA
  // driver is installed. In "cuda:x:GPU" the ordinal is not a number.
  const Case cases[] = {
      {"vaapi", "/nonexistent/renderD128", qz_codec_core::Codec::Hevc, qz_codec_core::Chroma::Yuv444_8, 64,
       "VA-API supports H.264/HEVC 4:2:0 in this host path"},
      {"vaapi", "/nonexistent/renderD128", qz_codec_core::Codec::H264, qz_codec_core::Chroma::Yuv420_8, 63,
       "VA-API: width and height must be nonzero and even; FPS and bitrate must be nonzero"},
      {"nvenc", "cuda:x:GPU", qz_codec_core::Codec::H264, qz_codec_core::Chroma::Yuv420_8, 64, ""},
      {"nvenc", "cuda:0:GPU", qz_codec_core::Codec::H264, qz_codec_core::Chroma::Yuv422_10, 64,
       "nvenc: NVENC supports 420, 420-10, 444, or 444-10 input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    codec::CandidateKey key;
    key.backend = c.backend;
    key.device = c.device;
    key.codec = c.codec;
    key.chroma = c.chroma;
    key.width = key.input_width = c.width;
    key.height = key.input_height = 64;
    try {
      factory.build(key, 30, 1000000);
      // Every case must throw, so getting past build() is itself the failure.
      ADD_FAILURE();
    } catch (const qz_base::Error& e) {
      if (!c.error.empty()) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

}  // namespace
