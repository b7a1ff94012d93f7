/*
 * Checks the NVENC loader, its errors, the CUDA device listing and the encode size check against
 * fake driver libraries, so these tests need no GPU. Environment variables steer the fakes: a test
 * sets them, calls the loader or the listing, and compares the kind and wording of what is thrown.
 * The tests of the process-wide load and of hardware discovery open the real library names
 * instead, and skip when such a library is installed. Variables and loaded libraries belong to the
 * whole process, so every script has to be cleared before the next case runs.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/nvenc_api.hpp"
#include "codec/nvenc_devices.hpp"
#include "codec/nvenc_session.hpp"

namespace {

namespace nv = qz_codec_nvenc;

// The build defines this macro as the directory of the fake libraries. The paths below are built
// from it in declaration order, so it has to stay first.
const std::string kFakes = QZ_HWENC_FAKES;
const std::string kMain = kFakes + "/main/libnvidia-encode.so.1";
const std::string kUnversioned = kFakes + "/unversioned/libnvidia-encode.so";
const std::string kNoCreate = kFakes + "/no-create/libnvidia-encode.so.1";
const std::string kCuda = kFakes + "/main/libcuda.so.1";
const std::string kAbsent = kFakes + "/absent/libnvidia-encode.so.1";

// Sets the fake's script for one test and clears it afterwards.
class Script {
 public:
  // An existing value of the same variable is overwritten. The name is kept as a copy, because the
  // destructor needs it after the initializer list is gone.
  Script(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [k, v] : vars) {
      setenv(k, v, 1);
      names_.push_back(k);
    }
  }
  // Unsets the variables and does not bring back earlier values, so a variable that was set before
  // the test is absent after it.
  ~Script() {
    for (const auto& k : names_) unsetenv(k.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// Returns the load error by value so that a test can inspect it after the catch. A load that
// succeeds gives Generic with "no error". A case that itself expects Generic must therefore also
// check the text, as the missing-symbol case below does.
nv::EncodeError load_error(const std::vector<std::string>& names) {
  try {
    nv::EncodeAPI::load(names);
  } catch (const nv::EncodeError& e) {
    return e;
  }
  return nv::EncodeError(nv::ErrorKind::Generic, "no error");
}

TEST(NvencLoad, TriesBothNamesAndReportsThemInListForm) {
  // Neither path exists, so the message must quote both in the order they were given.
  const auto e = load_error({kAbsent, kFakes + "/absent/libnvidia-encode.so"});
  EXPECT_EQ(e.kind(), nv::ErrorKind::NoEncodeDevice);
  EXPECT_EQ(std::string(e.what()), "NoEncodeDevice: failed to load the NVIDIA encode library (tried [\"" + kAbsent +
                                       "\", \"" + kFakes + "/absent/libnvidia-encode.so\"])");
  EXPECT_EQ(nv::EncodeAPI::default_names(), (std::vector<std::string>{"libnvidia-encode.so.1", "libnvidia-encode.so"}));

  // Only the second name present: loading succeeds through it.
  EXPECT_NO_THROW(nv::EncodeAPI::load(std::vector<std::string>{kAbsent, kUnversioned}));
}

TEST(NvencLoad, VersionCheck) {
  struct Case {
    const char* value;
    const char* refused;  // nullptr: accepted
  };
  // The high digit is the major version and the low digit the minor: 0xB9 reads as 11.9 and 0xC1
  // as 12.1. 0xD0 is 13.0 and is accepted although its minor is below 1, so the two parts must not
  // be compared separately.
  const Case cases[] = {
      {"0xC0", "NVENC driver supports API 12.0, but bindings require 12.1"},
      {"0xB9", "NVENC driver supports API 11.9, but bindings require 12.1"},
      {"0x10", "NVENC driver supports API 1.0, but bindings require 12.1"},
      {"0xC1", nullptr}, {"0xC5", nullptr}, {"0xD0", nullptr},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the variable is gone before the next value is set.
    Script s{{"QZ_FAKE_NVENC_VERSION", c.value}};
    SCOPED_TRACE(c.value);
    if (c.refused == nullptr) {
      EXPECT_NO_THROW(nv::EncodeAPI::load(std::vector<std::string>{kMain}));
    } else {
      const auto e = load_error({kMain});
      EXPECT_EQ(e.kind(), nv::ErrorKind::InvalidVersion);
      // text() is the message without the kind in front of it, while what() carries both.
      EXPECT_EQ(e.text(), std::string(c.refused));
    }
  }
}

TEST(NvencLoad, DriverStatusesAndMissingPieces) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> script;
    std::string library;
    nv::ErrorKind kind;
    std::string what;  // "" : only the kind is checked, as a prefix
  };
  // Two null entries are scripted with nvEncLookaheadPicture first, yet the error must name
  // nvEncGetEncodeCaps: the loader's own check order decides, not the script's. Status 99 has no
  // kind of its own and must still fail, as Generic.
  const std::vector<Case> cases = {
      {"version query status", {{"QZ_FAKE_NVENC_VERSION_STATUS", "4"}}, kMain, nv::ErrorKind::InvalidDevice, "InvalidDevice"},
      {"instance status", {{"QZ_FAKE_NVENC_CREATE_STATUS", "22"}}, kMain, nv::ErrorKind::Unimplemented, "Unimplemented"},
      {"unknown status is no success", {{"QZ_FAKE_NVENC_CREATE_STATUS", "99"}}, kMain, nv::ErrorKind::Generic, "Generic"},
      {"first null entry in check order",
       {{"QZ_FAKE_NVENC_NULL", "nvEncLookaheadPicture,nvEncGetEncodeCaps"}}, kMain, nv::ErrorKind::Unimplemented,
       "Unimplemented: nvEncGetEncodeCaps missing from the NVIDIA encode API"},
      {"lock bitstream null", {{"QZ_FAKE_NVENC_NULL", "nvEncLockBitstream"}}, kMain, nv::ErrorKind::Unimplemented,
       "Unimplemented: nvEncLockBitstream missing from the NVIDIA encode API"},
      {"open session ex (not first in the driver's order)", {{"QZ_FAKE_NVENC_NULL", "nvEncOpenEncodeSessionEx"}}, kMain,
       nv::ErrorKind::Unimplemented, "Unimplemented: nvEncOpenEncodeSessionEx missing from the NVIDIA encode API"},
      {"missing instance symbol", {}, kNoCreate, nv::ErrorKind::Generic, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Script takes only an initializer list and these pairs are in a vector, so they are set and
    // cleared by hand around the load.
    for (const auto& [k, v] : c.script) setenv(k, v, 1);
    const auto e = load_error({c.library});
    for (const auto& [k, v] : c.script) unsetenv(k);
    EXPECT_EQ(e.kind(), c.kind);
    if (!c.what.empty()) {
      EXPECT_EQ(std::string(e.what()), c.what);
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
      // the message is left open.
      EXPECT_EQ(std::string(e.what()).rfind("Generic: NvEncodeAPICreateInstance: ", 0), 0u) << e.what();
    }
  }
}

TEST(NvencLoad, TableHoldsEveryEntryFromItsDriverSlot) {
  const auto api = nv::EncodeAPI::load(std::vector<std::string>{kMain});
  // RTLD_NOLOAD gives a handle only when the library is already in the process. That shows the
  // loader keeps it open, and it reaches the same copy the table points into. The handle holds a
  // reference of its own, which the dlclose at the end gives back.
  void* lib = dlopen(kMain.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto placed = reinterpret_cast<void* (*)(const char*)>(dlsym(lib, "qz_fake_nvenc_entry"));
  ASSERT_NE(placed, nullptr);
  // The fake is asked by name for the address it placed, and the table must hold that address
  // under the entry's index. An entry copied from the wrong driver slot shows up here by name.
  for (std::size_t i = 0; i < nv::kEntryCount; ++i) {
    const auto e = static_cast<nv::Entry>(i);
    const std::string name(nv::entry_name(e));
    EXPECT_EQ(api.entries[i], placed(name.c_str())) << name;
  }
  dlclose(lib);
}

TEST(NvencLoad, ProcessWideOutcomeIsKeptAfterAFailure) {
  // This machine has no driver library: the process-wide load fails once and every later
  // initialisation gets an equal error.
  if (void* real = dlopen("libnvidia-encode.so.1", RTLD_LAZY)) {
    dlclose(real);
    GTEST_SKIP() << "a real NVIDIA encode library is installed";
  }
  // If the load succeeds after all, this returns Generic with "loaded".
  auto first = [] {
    try {
      nv::api_init();
    } catch (const nv::EncodeError& e) {
      return e;
    }
    return nv::EncodeError(nv::ErrorKind::Generic, "loaded");
  };
  const auto a = first();
  const auto b = first();
  // Two "loaded" results would be equal as well, so the text check that follows is what proves
  // that the load failed.
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::string(a.what()),
            "NoEncodeDevice: failed to load the NVIDIA encode library (tried [\"libnvidia-encode.so.1\", "
            "\"libnvidia-encode.so\"])");
}

TEST(NvencErrors, DriverTextOnlyWhereTheTableAllowsIt) {
  const auto api = nv::EncodeAPI::load(std::vector<std::string>{kMain});
  void* lib = dlopen(kMain.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  // The counter belongs to the fake and keeps running across cases, so only the difference around
  // one check_status call means anything.
  auto calls = reinterpret_cast<int (*)()>(dlsym(lib, "qz_fake_nvenc_calls"));
  struct Case {
    std::uint32_t status;
    const char* driver_text;
    std::string what;
    bool queried;
  };
  // Status 0 throws nothing, which leaves the text empty. Status 8 with an empty driver text is
  // still queried but shows the kind alone, without a colon. For status 20, 0xC3 opens a two-byte
  // sequence that "(" cannot continue, so that byte becomes U+FFFD and the "(" stays.
  const Case cases[] = {
      {0, "unused", "", false},
      {8, "width is odd", "InvalidParam: width is odd", true},
      {8, "", "InvalidParam", true},
      {17, "should not be read", "NeedMoreInput", false},
      {10, "should not be read", "OutOfMemory", false},
      {20, "bad \xC3( byte", "Generic: bad \xEF\xBF\xBD( byte", true},
      {99, "odd code", "Generic: odd code", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Script s{{"QZ_FAKE_NVENC_LAST_ERROR", c.driver_text}};
    const int before = calls();
    std::string what;
    try {
      // The handle is just a non-null number. No session is opened, so it must not reach code that
      // would dereference it.
      nv::check_status(api, reinterpret_cast<void*>(0x1234), c.status);
    } catch (const nv::EncodeError& e) {
      what = e.what();
    }
    EXPECT_EQ(what, c.what);
    EXPECT_EQ(calls() - before, c.queried ? 1 : 0);
  }
  dlclose(lib);
  // The euro sign is valid and passes unchanged. The three bytes of an encoded surrogate and the
  // two bytes of the sequence cut off at the end are expected to give one replacement character
  // per byte.
  EXPECT_EQ(nv::lossy_utf8("ok \xE2\x82\xAC \xED\xA0\x80 \xF0\x9F"), "ok \xE2\x82\xAC \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(NvencErrors, StatusTableAndDisplay) {
  // Success has no kind, and neither has 27, the first value after NeedMoreOutput at 26. A caller
  // must tell these two empty results apart by the status itself.
  EXPECT_FALSE(nv::kind_of_status(0).has_value());
  EXPECT_FALSE(nv::kind_of_status(27).has_value());
  struct Case {
    std::uint32_t status;
    const char* name;
    bool text;
  };
  // The last column says whether the driver is asked for its text when this kind is raised.
  const Case cases[] = {{1, "NoEncodeDevice", true},  {8, "InvalidParam", true},   {10, "OutOfMemory", false},
                        {13, "LockBusy", false},      {17, "NeedMoreInput", false}, {18, "EncoderBusy", false},
                        {19, "EventNotRegistered", true}, {26, "NeedMoreOutput", true}};
  for (const auto& c : cases) {
    const auto kind = nv::kind_of_status(c.status);
    ASSERT_TRUE(kind.has_value()) << c.status;
    EXPECT_EQ(nv::to_string(*kind), c.name);
    EXPECT_EQ(nv::fetches_driver_text(*kind), c.text) << c.name;
  }
  EXPECT_EQ(std::string(nv::EncodeError(nv::ErrorKind::NeedMoreInput).what()), "NeedMoreInput");
  EXPECT_EQ(std::string(nv::EncodeError(nv::ErrorKind::InvalidParam, "").what()), "InvalidParam");
  // An empty text is stored as no text, which is why what() above shows no trailing colon.
  EXPECT_FALSE(nv::EncodeError(nv::ErrorKind::InvalidParam, "").text().has_value());
  EXPECT_EQ(std::string(nv::EncodeError(nv::ErrorKind::InvalidParam, "bad").what()), "InvalidParam: bad");
  EXPECT_EQ(nv::EncodeError(nv::ErrorKind::InvalidParam, "bad").debug(),
            "EncodeError { kind: InvalidParam, string: Some(\"bad\") }");
  // The low half holds major version 12 and bit 24 holds minor version 1. The struct's own version
  // sits from bit 16 and the top digit is 7: version 2 gives 0x7102000C. The flag also sets bit
  // 31, which turns the 7 into an F.
  EXPECT_EQ(nv::struct_version(2), 0x7102000Cu);
  EXPECT_EQ(nv::struct_version(6, true), 0xF106000Cu);
  EXPECT_EQ(nv::struct_version(8, true), 0xF108000Cu);
}

TEST(NvencDevices, ListingThroughTheCudaDriver) {
  {
    const auto devices = nv::available_devices(std::vector<std::string>{kCuda});
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], (nv::DeviceInfo{"Fake GPU 0", 0, false}));
    EXPECT_EQ(devices[1], (nv::DeviceInfo{"Fake GPU 1", 1, true}));
  }
  {
    // Device 1 fails and is left out with a line on stderr, while device 2 stays with a made-up
    // name and no attribute value. It lands at position 1 but keeps ordinal 2, so a list position
    // must not be used as a CUDA ordinal.
    Script s{{"QZ_FAKE_CUDA_COUNT", "3"}, {"QZ_FAKE_CUDA_BAD_DEVICE", "1"}, {"QZ_FAKE_CUDA_NO_NAME", "2"},
             {"QZ_FAKE_CUDA_NO_ATTR", "2"}};
    testing::internal::CaptureStderr();
    const auto devices = nv::available_devices(std::vector<std::string>{kCuda});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CUDA device 1 unavailable: CUDA_ERROR_INVALID_DEVICE\n");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1], (nv::DeviceInfo{"CUDA device 2", 2, std::nullopt}));
  }
  auto message = [](const std::vector<std::string>& names) {
    try {
      nv::available_devices(names);
    } catch (const nv::Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  {
    // A failed device count ends the whole listing with an error, unlike a single bad device,
    // which is only skipped.
    Script s{{"QZ_FAKE_CUDA_COUNT_STATUS", "100"}};
    EXPECT_EQ(message({kCuda}), "nvenc: enumerate CUDA devices: CUDA_ERROR_NO_DEVICE");
  }
  EXPECT_EQ(message({kFakes + "/absent/libcuda.so.1"}), "nvenc: CUDA driver library unavailable");
  // An encode library is no CUDA driver: a library without the calls counts as unavailable.
  EXPECT_EQ(message({kMain}), "nvenc: CUDA driver library unavailable");
}

TEST(NvencLoad, EncodeApiAfterAFailedLoadStopsTheProgram) {
  if (void* real = dlopen("libnvidia-encode.so.1", RTLD_LAZY)) {
    dlclose(real);
    GTEST_SKIP() << "a real NVIDIA encode library is installed";
  }
  // The statement runs in a child process, because encode_api ends the program instead of
  // throwing. The text is matched against what the child writes to stderr.
  EXPECT_DEATH((void)nv::encode_api(), "initialize the encoder before using ENCODE_API");
}

TEST(NvencNames, CapabilityNamesByValue) {
  // 55 is the last value with a name. From 56 on the name falls back to the number in brackets.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "NV_ENC_CAPS_NUM_MAX_BFRAMES"},
      {1, "NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES"},
      {15, "NV_ENC_CAPS_SEPARATE_COLOUR_PLANE"},
      {16, "NV_ENC_CAPS_WIDTH_MAX"},
      {17, "NV_ENC_CAPS_HEIGHT_MAX"},
      {33, "NV_ENC_CAPS_SUPPORT_YUV444_ENCODE"},
      {39, "NV_ENC_CAPS_SUPPORT_10BIT_ENCODE"},
      {40, "NV_ENC_CAPS_NUM_MAX_LTR_FRAMES"},
      {45, "NV_ENC_CAPS_WIDTH_MIN"},
      {46, "NV_ENC_CAPS_HEIGHT_MIN"},
      {54, "NV_ENC_CAPS_OUTPUT_ROW_STATS"},
      {55, "NV_ENC_CAPS_EXPOSED_COUNT"},
      {56, "NV_ENC_CAPS(56)"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(nv::binding::caps_name(value), name) << value;
}

TEST(NvencDevices, DimensionCheck) {
  // After the picture size come the lowest and highest width, then the lowest and highest height.
  // Both ends are allowed: the second call sits exactly on the lowest width and the highest
  // height.
  EXPECT_NO_THROW(nv::check_encode_dimensions(1920, 1080, 145, 4096, 49, 4096));
  EXPECT_NO_THROW(nv::check_encode_dimensions(145, 4096, 145, 4096, 49, 4096));
  try {
    nv::check_encode_dimensions(4098, 1080, 145, 4096, 49, 4096);
    FAIL();
  } catch (const nv::Error& e) {
    EXPECT_EQ(std::string(e.what()), "nvenc: NVENC resolution 4098x1080 outside supported width 145..=4096, height 49..=4096");
  }
}

}  // namespace

#include "codec/vaapi_devices.hpp"

namespace {

// What encoder discovery finds on a machine without GPU libraries or render nodes: no CUDA
// device (with the listing's message) and no VA-API node, so only the software encoder remains.
TEST(HardwareDiscovery, ThisMachineOffersNeitherHardwareEncoder) {
  // RTLD_NOLOAD only asks whether a copy is already in the process. The second dlopen searches for
  // an installed one.
  if (void* cuda = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(cuda);
    GTEST_SKIP() << "a CUDA driver is loaded";
  }
  if (void* cuda = dlopen("libcuda.so.1", RTLD_LAZY)) {
    dlclose(cuda);
    GTEST_SKIP() << "a CUDA driver is installed";
  }
  try {
    qz_codec_nvenc::available_devices();
    ADD_FAILURE() << "CUDA devices listed";
  } catch (const qz_codec_nvenc::Error& e) {
    EXPECT_EQ(std::string(e.what()), "nvenc: CUDA driver library unavailable");
  }
  // Placed after the CUDA part, so that part is still checked on a machine with render nodes.
  if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "render nodes present";
  EXPECT_TRUE(qz_codec_vaapi::devices::ranked_render_devices().empty());
}

}  // namespace
