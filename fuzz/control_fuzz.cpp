// fuzz-library: qz_proto
// Control-stream and host records: every reader takes any bytes; what the batch reader accepts
// the viewer's writer must write back to the same items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proto/control.hpp"
#include "proto/cursor.hpp"
#include "proto/desktop_epoch.hpp"
#include "proto/input.hpp"
#include "proto/lossless.hpp"

using namespace qz_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto items = control::decode_batch(in)) {
    std::vector<std::uint8_t> out;
    control::encode_batch(*items, out);
    auto again = control::decode_batch(out);
    if (!again || *again != *items) std::abort();
  }
  if (auto g = control::HostGeometry::parse(in)) {
    if (!g->display_sizes.empty() && g->encode() != std::vector<std::uint8_t>(in.begin(), in.end())) std::abort();
  }
  (void)control::HostIdentity::parse(in);
  if (auto s = control::HostLinkStats::parse(in)) (void)s->encode();
  if (auto e = desktop_epoch::HostCaptureEpoch::parse(in)) {
    if (e->encode() != std::vector<std::uint8_t>(in.begin(), in.end())) std::abort();
  }
  (void)desktop_epoch::EpochMediaFrame::decode(in);
  if (auto c = cursor::decode(in)) {
    std::vector<std::uint8_t> out;
    cursor::encode(*c, out);
    if (cursor::decode(out) != c) std::abort();
  }
  (void)lossless::Header::decode(in);
  if (auto events = input::decode_batch(in)) {
    if (events->size() > in[3]) std::abort();
    // What the reader accepted the writer writes back to the same events.
    std::vector<std::uint8_t> out;
    input::encode_batch(*events, out);
    auto again = input::decode_batch(out);
    if (!again || *again != *events) std::abort();
  }
  auto epoch_batch = desktop_epoch::EpochInputBatch::decode(in);
  if (auto* b = std::get_if<desktop_epoch::EpochInputBatch>(&epoch_batch)) {
    // The view is the tail of the record and is itself a batch the plain reader takes.
    if (b->batch.data() != data + 21 || b->batch.size() != size - 21 || b->epoch == 0 || b->last_sequence == 0 ||
        !input::decode_batch(b->batch)) {
      std::abort();
    }
    std::vector<std::uint8_t> out;
    if (b->encode(out) || out != std::vector<std::uint8_t>(in.begin(), in.end())) std::abort();
  }
  return 0;
}
