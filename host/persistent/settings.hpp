// The persistent host's settings as the command line makes them; every connection gets a copy.
#pragma once

#include <cstdint>
#include <optional>

namespace qz_host::linux_persistent {

struct PersistentHostSettings {
  std::optional<std::uint32_t> encode_height;
  std::uint32_t fps = 60;
  std::uint32_t mbps = 12;
  std::uint16_t port = 7000;
  std::uint8_t codec = 0;  // 0 when "auto" or none was given
  bool codec_chosen = false;
  bool require_local_approval = false;
  bool upnp = true;
  bool stay_awake = false;
  bool clipboard = true;
  std::uint8_t fec = 0;
  std::uint8_t congestion = 1;
  bool chroma_422 = false;
  std::uint8_t encoder = 0;  // 0 automatic, 1 NVENC, 4 software
};

}  // namespace qz_host::linux_persistent
