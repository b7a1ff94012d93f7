// Length-prefixed NAL units (what travels in the frame payload) to Annex B byte streams (what
// every decoder library is fed).
#pragma once

#include <cstdint>
#include <vector>

#include "codec/core.hpp"

namespace qz_codec_core {

// Appends each NAL unit of `access_unit` (behind an n-byte big-endian length) to `out` as
// 00 00 00 01 and the unit. Throws qz_base::Error "nal_length_size must be 1..=4",
// "truncated NAL length prefix" or "NAL length runs past the end of the buffer" (a zero length
// too); `out` then keeps what was appended before the fault. An empty access unit appends nothing.
void avcc_to_annexb(ByteView access_unit, std::uint8_t nal_length_size, Bytes& out);

// The Annex B input of one access unit for a decoder fed its parameter sets in-band: `out` is
// cleared and gets `parameter_sets` (already Annex B) in front of the first unit, then the unit.
// `primed` records that the sets went out; it is set only once a unit has converted, so a unit
// refused (avcc_to_annexb's errors) does not use up the sets: they go in front of the next one.
void annexb_input(ByteView access_unit, std::uint8_t nal_length_size, ByteView parameter_sets, bool& primed,
                  Bytes& out);

// Appends 00 00 00 01 and each non-empty parameter set of `config`, in field order.
void config_to_annexb(const CodecConfig& config, Bytes& out);

}  // namespace qz_codec_core
