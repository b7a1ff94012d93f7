#include "gpu/shaders.hpp"

#include <cstdint>

namespace qz_gpu::shaders {
namespace {

// glslc -mfmt=c writes a brace-enclosed list of 32-bit words.
const std::uint32_t kVsMain[] =
#include "vs_main.vert.spv.inc"
    ;
const std::uint32_t kFsMain[] =
#include "fs_main.frag.spv.inc"
    ;
const std::uint32_t kFsMain10[] =
#include "fs_main_10bit.frag.spv.inc"
    ;
const std::uint32_t kFsBgra[] =
#include "fs_bgra.frag.spv.inc"
    ;

}  // namespace

Spirv vs_main() { return kVsMain; }
Spirv fs_main() { return kFsMain; }
Spirv fs_main_10bit() { return kFsMain10; }
Spirv fs_bgra() { return kFsBgra; }

}  // namespace qz_gpu::shaders
