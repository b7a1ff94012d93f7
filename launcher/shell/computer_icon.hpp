// The marks that label computers in the lists: a screen with a small mark of the operating system
// at its lower right (Linux: a penguin; macOS and Windows: neutral marks of our own), or a plain
// screen for an unknown system. Rasterised on the processor at 4 texture pixels a point and kept.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "launcher/shell/material.hpp"

namespace qz_launcher::computer_icon {

// What a caller passes: 0 macOS, 1 Linux, 2 Windows, 3 unknown.
enum class ComputerKind : std::uint8_t { MacOs = 0, Linux = 1, Windows = 2, Unknown = 3 };
// The cache's code: unknown 0, macOS 1, Linux 2, Windows 3.
std::uint8_t kind_code(ComputerKind kind);

// The texture side for a mark of `size` points at `pixels_per_point`: 64 to 512.
std::uint32_t texture_side(float size, float pixels_per_point);

// One number of SVG path data at `cursor` (separators skipped, optional sign, digits with at most
// one '.', no exponent); the cursor moves past it. None at the end or without a digit.
std::optional<float> read_number(std::string_view data, std::size_t& cursor);

// The mark in `colour` on a transparent n x n bitmap, straight-alpha RGBA.
material::Bitmap rasterise(ComputerKind kind, material::Colour colour, std::uint32_t n);
// The same from explicit macOS-style path data (a test reads its own path through it).
material::Bitmap rasterise_with_path(ComputerKind kind, material::Colour colour, std::uint32_t n,
                                     std::string_view svg_document);

// Paints a mark of `size` points centred at (x, y).
void paint(ImDrawList* draw, float pixels_per_point, material::Colour colour, ComputerKind kind, float x, float y,
           float size);

}  // namespace qz_launcher::computer_icon
