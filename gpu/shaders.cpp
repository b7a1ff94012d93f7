/*
 * Embeds the presenter's compiled shaders in the program as arrays of 32-bit words, pulled in from
 * the generated include files, and hands each one out through a function of its own.
 */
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

const std::uint32_t kImguiVert[] =
#include "imgui.vert.spv.inc"
    ;
const std::uint32_t kImguiFrag[] =
#include "imgui.frag.spv.inc"
    ;
const std::uint32_t kCornerMaskVert[] =
#include "corner_mask.vert.spv.inc"
    ;
const std::uint32_t kCornerMaskFrag[] =
#include "corner_mask.frag.spv.inc"
    ;

}  // namespace

// The arrays have static storage, so the words behind a returned Spirv stay in place for the whole
// run.
Spirv imgui_vert() { return kImguiVert; }
Spirv imgui_frag() { return kImguiFrag; }
Spirv corner_mask_vert() { return kCornerMaskVert; }
Spirv corner_mask_frag() { return kCornerMaskFrag; }
Spirv vs_main() { return kVsMain; }
Spirv fs_main() { return kFsMain; }
Spirv fs_main_10bit() { return kFsMain10; }
Spirv fs_bgra() { return kFsBgra; }

}  // namespace qz_gpu::shaders
