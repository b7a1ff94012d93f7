// The SPIR-V of the presenter's shaders, compiled from gpu/shaders/*.vert and *.frag by glslc at
// build time. Each fragment file holds one of the renderer's fragment stages; the name is the
// stage's name and the SPIR-V entry point is "main".
#pragma once

#include "gpu/vulkan.hpp"

namespace qz_gpu::shaders {

Spirv vs_main();        // full-target triangle with the uv transform
Spirv fs_main();        // 8-bit limited-range Y'CbCr to RGB
Spirv fs_main_10bit();  // 10-bit limited-range Y'CbCr (16-bit containers) to RGB
Spirv fs_bgra();        // lossless BGRA, unchanged
Spirv imgui_vert();       // the GUI's vertices in points
Spirv imgui_frag();       // the GUI's textured, tinted triangles
Spirv corner_mask_vert(); // full-target triangle for the corner boxes
Spirv corner_mask_frag(); // rounded-rectangle coverage as alpha

}  // namespace qz_gpu::shaders
