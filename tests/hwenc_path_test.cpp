// Run with the stand-in driver libraries on LD_LIBRARY_PATH (see tests/hwenc.cmake).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "codec/nvenc_api.hpp"
#include "host/encode/codec.hpp"

namespace {

namespace codec = qz_host::linux::codec;
using qz_host::linux::LogStream;

bool stand_ins_in_use() {
  void* lib = dlopen("libnvidia-encode.so.1", RTLD_LAZY);
  if (lib == nullptr) return false;
  const bool fake = dlsym(lib, "qz_fake_nvenc_log") != nullptr;
  dlclose(lib);
  return fake;
}

TEST(HardwareEncoderPath, NvencIsFoundSelectedAndEncodesByTheDriversRealNames) {
  if (!stand_ins_in_use()) GTEST_SKIP() << "run through ctest: the stand-in drivers must be on LD_LIBRARY_PATH";
  std::vector<std::string> err, out;
  auto sink = [&](LogStream s, std::string_view line) { (s == LogStream::Err ? err : out).emplace_back(line); };

  const auto inv = codec::EncoderInventory::discover(codec::DiscoverySources::system(), sink);
  ASSERT_GE(err.size(), 2u);
  EXPECT_EQ(err[0], "encoder device: CUDA 0 \"Fake GPU 0\" Discrete");
  EXPECT_EQ(err[1], "encoder device: CUDA 1 \"Fake GPU 1\" Integrated");

  codec::DefaultEncoderFactory factory;
  qz_base::ManualClock clock;
  codec::SelectEnv env{&inv, &factory, &clock, sink};
  codec::SelectRequest req;
  req.target_width = req.capture_width = 64;
  req.target_height = req.capture_height = 64;
  req.fps = 30;
  req.bitrate = 2000000;
  std::vector<std::uint8_t> frame(64 * 64 * 4, 77);
  testing::internal::CaptureStdout();  // the encoder's configuration lines
  auto probed = codec::select_and_probe_encoder(req, frame, env);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(probed.key.backend, "nvenc");
  EXPECT_EQ(probed.key.device, "cuda:0:Fake GPU 0");
  EXPECT_EQ(out.back(), "encoder: NVENC CUDA 0 \"Fake GPU 0\" (Discrete, H264/Yuv420_8)");
  ASSERT_EQ(probed.frames.size(), 1u);
  EXPECT_TRUE(probed.frames[0].keyframe);
  EXPECT_TRUE(probed.encoder.long_term_references());

  // Long-term references reach the driver through the wrapper.
  auto marked = probed.encoder.encode_bgra_ltr(frame, false, {codec::LtrRequest::Mode::Mark, 1});
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_FALSE(marked[0].keyframe);
  EXPECT_EQ(marked[0].pts, 1u);
  probed.encoder.set_bitrate(3000000);
  probed.encoder.release();
  EXPECT_THROW(probed.encoder.encode_bgra_ltr(frame, false, {}), codec::HostEncoderError);

  // The process-wide table came from the library found by its real name.
  EXPECT_NO_THROW(qz_codec_nvenc::api_init());
}

}  // namespace
