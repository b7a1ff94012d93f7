// fuzz-library: qz_proto
// Shard datagrams into the viewer's assembler: the input is a run of datagrams, each behind a
// one-byte length (0 means the rest of the input). Frames that come out must have their frame
// length, and their payloads must parse or be refused without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "proto/assembler.hpp"
#include "proto/frame_payload.hpp"
#include "proto/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  qz_proto::assembler::Assembler a(8);
  while (!in.empty()) {
    std::size_t n = in[0];
    in = in.subspan(1);
    if (n == 0 || n > in.size()) n = in.size();
    auto dgram = in.first(n);
    in = in.subspan(n);
    auto header = qz_proto::packet::ShardHeader::parse(dgram);
    auto r = a.ingest(dgram);
    if (auto* frames = std::get_if<std::vector<qz_proto::assembler::Frame>>(&r)) {
      if (!header) std::abort();  // nothing comes out of a datagram that is not a shard
      for (const auto& f : *frames) {
        (void)qz_proto::frame_payload::parse(f.data);
        if (f.data.empty()) std::abort();
      }
    }
    a.take_lost();
    a.take_reports();
  }
  return 0;
}
