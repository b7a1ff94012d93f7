// Which (codec, chroma) pairs this viewer tells the host it can decode, with the rules for HEVC
// 4:2:2 10-bit, whose support depends on the decoder choice, a verified VA-API device and
// whether the renderer can show 10-bit textures; and the reason text the session menu shows
// where 4:2:2 cannot be chosen.
//
// The renderer readiness is set once by the window thread; the reason is written by the session
// (network thread) and read by the window thread. Both are process-wide.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/core.hpp"

namespace qz_client::viewer_decode_support {

namespace readiness {
// Records the renderer's ability once (the first call wins) and wakes the waiters.
void renderer_ready(bool shows_10bit);
// Nullopt while unknown.
std::optional<bool> get();
// Blocks until the readiness is known (not on a runtime thread).
bool wait();
// Blocks until the readiness is known or `limit` has passed (not on a runtime thread); nullopt
// when it is still unknown then.
std::optional<bool> wait_for(std::chrono::milliseconds limit);
}  // namespace readiness

namespace linux_422_support {
void record(std::uint8_t reason);
std::optional<std::uint8_t> get();
}  // namespace linux_422_support

// Edits `formats` in place and answers the 4:2:2 reason code 0..6.
std::uint8_t append_linux_formats(std::vector<qz_codec_core::SessionFormat>& formats, std::string_view preference,
                                  bool hevc_allowed, bool software_hevc, bool vaapi_422_verified,
                                  bool renderer_10bit);

// The text for a reason code (none: the general text, or the renderer's when it cannot show
// 10-bit textures).
std::string reason_text(std::optional<std::uint8_t> reason, std::optional<bool> renderer_10bit);
// The text for the recorded reason and readiness.
std::string unsupported_422_reason();

}  // namespace qz_client::viewer_decode_support
