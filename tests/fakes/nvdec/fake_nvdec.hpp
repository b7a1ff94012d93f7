// The control record of the stand-in NVIDIA libraries that the NVDEC tests build: the test
// reaches it through dlsym on the same library the binding loaded, scripts failures and reads
// what the binding passed.
//
// The stand-in parser reads a toy stream in place of H.264 or HEVC: Annex B units whose first
// byte says what they are.
//   'S' w(u16 LE) h(u16 LE) luma-bits-minus-8 chroma-format progressive min-surfaces
//        crop-bottom(u8): a sequence header (display area 0,0,w,h-crop)
//   'P' fill field: one picture; luma bytes are `fill`, chroma bytes `fill + 1`
// Anything else is ignored.
#pragma once

#include <cstdint>

namespace qz_test_nvdec {

struct CudaControl {
  int fail_init = 0;          // result code cuInit returns
  int fail_retain = 0;
  int fail_set_current = 0;
  int fail_memcpy = 0;
  int no_current = 0;         // cuCtxGetCurrent reports no context
  int retained = 0;           // retains minus releases
  int set_current_calls = 0;
};

struct CuvidControl {
  int fail_create_parser = 0;
  int fail_parse = 0;          // returned by cuvidParseVideoData after the callbacks ran
  int fail_create_decoder = 0;
  int fail_decode_picture = 0;
  int fail_map = 0;
  int caps_result[2][6] = {};  // per codec (H.264, HEVC) and combination in probe order
  int caps_supported[2][6] = {};
  int parsers_live = 0;
  int decoders_created = 0;
  int decoders_live = 0;
  int maps_live = 0;
  unsigned last_max_display_delay = 99;
  unsigned last_max_surfaces = 0;
  unsigned long last_packet_flags = 0;
  long long last_timestamp = -1;
  unsigned long last_target_width = 0;
  unsigned long last_target_height = 0;
  unsigned long last_num_decode_surfaces = 0;
  int sequence_result = -1;    // what the sequence callback answered last
};

}  // namespace qz_test_nvdec

extern "C" qz_test_nvdec::CudaControl* qz_fake_cuda_control();
extern "C" qz_test_nvdec::CuvidControl* qz_fake_cuvid_control();
