#include "proto/frame_payload.hpp"

#include "proto/wire.hpp"

namespace qz_proto::frame_payload {

using namespace qz_proto::wire;

Bytes encode(std::uint8_t key_flag, const std::optional<ConfigBytes>& config, ByteView access_unit) {
  Bytes out;
  out.reserve(access_unit.size() + 96 + (config ? 9 + config->vps.size() + config->sps.size() + config->pps.size() : 0));
  out.push_back(key_flag);
  if (!config) {
    put_le<std::uint16_t>(out, 0);
  } else {
    const ConfigBytes& c = *config;
    put_le<std::uint16_t>(out, static_cast<std::uint16_t>(9 + c.vps.size() + c.sps.size() + c.pps.size()));
    out.push_back(c.codec);
    out.push_back(c.chroma);
    out.push_back(c.nal_length_size);
    for (const Bytes* set : {&c.vps, &c.sps, &c.pps}) {
      put_le<std::uint16_t>(out, static_cast<std::uint16_t>(set->size()));
      out.insert(out.end(), set->begin(), set->end());
    }
  }
  out.insert(out.end(), access_unit.begin(), access_unit.end());
  return out;
}

std::optional<FramePayload> parse(ByteView payload) {
  if (payload.size() < 3) return std::nullopt;
  std::size_t c_len = get_le<std::uint16_t>(payload, 1);
  if (c_len > payload.size() - 3) return std::nullopt;
  FramePayload out;
  out.keyframe = (payload[0] & 1) != 0;
  if (c_len > 0) {
    ByteView c = payload.subspan(3, c_len);
    if (c.size() < 3) return std::nullopt;
    ConfigBytes cfg;
    cfg.codec = c[0];
    cfg.chroma = c[1];
    cfg.nal_length_size = c[2];
    std::size_t at = 3;
    for (Bytes* set : {&cfg.vps, &cfg.sps, &cfg.pps}) {
      if (c.size() - at < 2) return std::nullopt;
      std::size_t n = get_le<std::uint16_t>(c, at);
      at += 2;
      if (c.size() - at < n) return std::nullopt;
      set->assign(c.begin() + static_cast<std::ptrdiff_t>(at), c.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
    out.config = std::move(cfg);
  }
  out.access_unit = payload.subspan(3 + c_len);
  return out;
}

}  // namespace qz_proto::frame_payload
