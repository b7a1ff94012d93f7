/*
 * Each datagram is parsed, filed into the slot its header names, and may complete or doom its
 * frame; only then does ingest settle what can be handed out. A frame moves from in_flight_ to
 * ready_ once every block has enough shards, and from ready_ to the caller once no older frame is
 * still in flight. Its report waits in finished_, where late shards can still raise the count,
 * until retire moves it to reports_. Ordering rests on the maps being sorted by frame id, so
 * begin() is the oldest frame. Repair frames share store and reconstruct but none of this ordering
 * state.
 */
#include "proto/assembler.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace qz_proto::assembler {

using packet::ShardHeader;

namespace {

// Every later shard must agree with the frame's first on these.
bool same_frame(const ShardHeader& a, const ShardHeader& b) {
  return a.frame_len == b.frame_len && a.shard_len == b.shard_len && a.parity_pct == b.parity_pct &&
         a.flags == b.flags;
}

// Sizes an empty slot for each data and parity shard up front, so store only has to check indexes
// against the vectors. Nullopt means the header's numbers give no valid geometry.
std::optional<PartialFrame> open_frame(const ShardHeader& h) {
  auto g = packet::Geometry::derive(h.frame_len, h.shard_len, h.parity_pct);
  if (!g) return std::nullopt;
  PartialFrame f;
  f.blocks.resize(g->block_count());
  for (std::size_t b = 0; b < g->block_count(); ++b) f.blocks[b].slots.resize(g->blocks()[b].total());
  // Moved only after the loop above has read the last block shape from it.
  f.geometry = std::move(*g);
  f.header = h;
  return f;
}

}  // namespace

// Tells a frame that is merely slow from one that is lost. With highest at 20 the horizon is 12: a
// missing shard 12 is written off, while 13 and up still count as expected.
bool PartialFrame::completable() const {
  const std::uint64_t horizon = highest >= 8 ? highest - 8 : 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const PartialBlock& blk = blocks[b];
    std::uint64_t start = geometry.global_start(b);
    std::uint64_t expected = 0;
    for (std::size_t s = 0; s < blk.slots.size(); ++s) {
      if (!blk.slots[s] && start + s > horizon) ++expected;
    }
    if (blk.received + expected < geometry.blocks()[b].data) return false;
  }
  return true;
}

bool PartialFrame::complete() const {
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].received < geometry.blocks()[b].data) return false;
  }
  return true;
}

std::pair<std::uint8_t, std::uint8_t> FrameReport::wire_counts() const {
  if (total < 256) return {static_cast<std::uint8_t>(std::min<std::uint64_t>(received, 255)), static_cast<std::uint8_t>(total)};
  // round(received * 255 / total), half away from zero, on integers.
  unsigned __int128 num = static_cast<unsigned __int128>(received) * 255 * 2 + total;
  // Doubling both sides and adding total rounds to nearest: 150 of 300 gives (76500 + 300) / 600 =
  // 128, where the exact value is 127.5.
  unsigned __int128 scaled = num / (static_cast<unsigned __int128>(total) * 2);
  return {static_cast<std::uint8_t>(std::min<unsigned __int128>(scaled, 255)), 255};
}

// A capacity of 0 would make ingest evict each frame that its first shard did not complete.
Assembler::Assembler(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

// The exchange leaves the member empty, so each report is handed over once.
std::vector<FrameReport> Assembler::take_reports() { return std::exchange(reports_, {}); }
std::vector<std::uint64_t> Assembler::take_lost() { return std::exchange(lost_, {}); }

// Every check comes before the first change, so a rejected shard leaves the frame as it was.
// Pending means the shard was stored; the caller decides whether the frame is now complete.
Verdict Assembler::store(PartialFrame& f, const ShardHeader& h, std::span<const std::uint8_t> body) {
  if (!same_frame(f.header, h)) return Verdict::Rejected;
  if (h.block_index >= f.blocks.size()) return Verdict::Rejected;
  PartialBlock& blk = f.blocks[h.block_index];
  if (h.shard_index >= blk.slots.size()) return Verdict::Rejected;
  auto& slot = blk.slots[h.shard_index];
  if (slot) return Verdict::Rejected;  // a second copy
  slot.emplace(body.begin(), body.end());
  ++blk.received;
  ++f.received;
  f.highest = std::max<std::uint64_t>(f.highest, f.geometry.global_start(h.block_index) + h.shard_index);
  return Verdict::Pending;
}

// Expects a frame for which complete() holds. Blocks are joined in order, and only data shards are
// copied out.
std::optional<Frame> Assembler::reconstruct(const PartialFrame& f) {
  Frame out;
  out.id = f.header.frame_id;
  out.keyframe = (f.header.flags & packet::kFlagRecoveryPoint) != 0;
  const std::size_t len = f.header.shard_len;
  const std::size_t frame_len = f.header.frame_len;
  out.data.resize(frame_len);
  std::size_t written = 0;
  std::vector<std::vector<std::uint8_t>> rebuilt;
  std::vector<std::uint8_t*> ptrs;
  for (std::size_t b = 0; b < f.blocks.size(); ++b) {
    const PartialBlock& blk = f.blocks[b];
    const packet::Block shape = f.geometry.blocks()[b];
    bool missing = false;
    // Missing parity alone does not matter; the coder runs only when a data shard is absent.
    for (std::size_t s = 0; s < shape.data; ++s) missing = missing || !blk.slots[s];
    rebuilt.assign(shape.total(), {});
    if (missing) {
      ptrs.assign(shape.total(), nullptr);
      // std::vector<bool> has no contiguous storage; the coder takes a span of bool.
      std::unique_ptr<bool[]> present(new bool[shape.total()]);
      for (std::size_t s = 0; s < shape.total(); ++s) {
        present[s] = blk.slots[s].has_value();
        if (present[s]) {
          // The coder only reads present shards; it takes mutable pointers for the missing ones.
          ptrs[s] = const_cast<std::uint8_t*>(blk.slots[s]->data());
        } else if (s < shape.data) {
          // The coder writes the missing data shard into this buffer, so it must have the full
          // shard length. Missing parity keeps a null pointer, as it is not needed.
          rebuilt[s].assign(len, 0);
          ptrs[s] = rebuilt[s].data();
        }
      }
      try {
        coders_.get(shape.data, shape.parity)
            ->reconstruct(std::span(ptrs.data(), ptrs.size()), std::span<const bool>(present.get(), shape.total()), len);
      } catch (const qz_base::Error&) {
        return std::nullopt;
      }
      out.repaired = true;
    }
    for (std::size_t s = 0; s < shape.data && written < frame_len; ++s) {
      const std::uint8_t* src = blk.slots[s] ? blk.slots[s]->data() : rebuilt[s].data();
      // The last shard may be padded: with 1000-byte shards and a 2500-byte frame the copies are
      // 1000, 1000 and 500.
      std::size_t n = std::min(len, frame_len - written);
      std::memcpy(out.data.data() + written, src, n);
      written += n;
    }
  }
  return out;
}

void Assembler::finish(const PartialFrame& f, std::uint64_t id, bool completed) {
  auto total = static_cast<std::uint64_t>(f.geometry.total_shards());
  finished_.push_back({id, std::min(f.received, total), total, completed});
}

// Gives up a frame and also lists it as lost, which the keyframe and capacity paths in ingest do
// not do. The id is taken by value because callers pass the key of the very entry erased here.
void Assembler::doom(std::uint64_t id) {
  auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return;
  finish(it->second, id, false);
  in_flight_.erase(it);
  lost_.push_back(id);
  ++abandoned_;
}

void Assembler::flush_ready(std::vector<Frame>& out) {
  while (!ready_.empty()) {
    auto first = ready_.begin();
    std::uint64_t id = first->first;
    // Only older frames with at least one stored shard hold up delivery; an id never seen does
    // not. With 10 in flight and 11 ready, 11 waits until 10 completes or is given up.
    if (!in_flight_.empty() && in_flight_.begin()->first < id) {
      if (ready_.size() < kReadyThreshold) break;
      while (!in_flight_.empty() && in_flight_.begin()->first < id) doom(in_flight_.begin()->first);
    }
    ++delivered_;
    if (first->second.repaired) ++repaired_;
    released_ = id;
    out.push_back(std::move(first->second));
    ready_.erase(first);
  }
}

void Assembler::retire(bool released_something) {
  while (!finished_.empty()) {
    // After frame 20 is released, a front entry of 18 or lower leaves and 19 stays, open to late
    // shards. Only the front is tested, so entries leave in the order they finished.
    bool old = released_something && released_ && finished_.front().id + 2 <= *released_;
    // The ring is also held to its size when nothing was handed out: a run of frames that never
    // complete would otherwise grow it without end and keep their reports from the host.
    if (finished_.size() <= kFinishedKeep && !old) break;
    reports_.push_back(finished_.front());
    finished_.pop_front();
  }
}

// Completes a repair frame without regard to newer or older ids. Over capacity, the lowest ids are
// dropped without a report.
IngestResult Assembler::ingest_repair(const ShardHeader& h, std::span<const std::uint8_t> body) {
  if (std::find(recent_repairs_.begin(), recent_repairs_.end(), h.frame_id) != recent_repairs_.end()) {
    return Verdict::Late;
  }
  auto it = repair_in_flight_.find(h.frame_id);
  if (it == repair_in_flight_.end()) {
    auto f = open_frame(h);
    if (!f) return Verdict::Rejected;
    it = repair_in_flight_.emplace(h.frame_id, std::move(*f)).first;
  }
  if (store(it->second, h, body) == Verdict::Rejected) return Verdict::Rejected;
  if (it->second.complete()) {
    PartialFrame f = std::move(it->second);
    repair_in_flight_.erase(it);
    auto frame = reconstruct(f);
    if (!frame) return Verdict::Rejected;
    // Remembered only after a successful rebuild, so further copies of its shards are answered as
    // late instead of opening the frame again.
    recent_repairs_.push_back(h.frame_id);
    if (recent_repairs_.size() > kRecentRepairs) recent_repairs_.pop_front();
    std::vector<Frame> out;
    out.push_back(std::move(*frame));
    return out;
  }
  while (repair_in_flight_.size() > capacity_) repair_in_flight_.erase(repair_in_flight_.begin());
  return Verdict::Pending;
}

IngestResult Assembler::ingest(std::span<const std::uint8_t> datagram) {
  auto parsed = ShardHeader::parse(datagram);
  if (!parsed) return Verdict::Rejected;
  const ShardHeader& h = *parsed;
  auto body = datagram.subspan(packet::kShardHeaderLen);
  if (h.flags & packet::kFlagRepair) return ingest_repair(h, body);

  const std::uint64_t id = h.frame_id;
  // Must run before the released_ test below, which would return first and leave late shards of
  // delivered frames uncounted.
  for (FrameReport& r : finished_) {
    if (r.id == id) {
      r.received = std::min(r.received + 1, r.total);
      return Verdict::Late;
    }
  }
  if (released_ && id <= *released_) return Verdict::Late;
  if (ready_.count(id)) return Verdict::Late;

  auto it = in_flight_.find(id);
  if (it == in_flight_.end()) {
    // A frame may still open one id behind the newest, but no further. The test for zero keeps
    // newest_ - 1 from wrapping.
    if (newest_ > 0 && id < newest_ - 1) return Verdict::Late;
    if (id > newest_) {
      // The first shard of 12 gives up 10 but leaves 11 in flight.
      newest_ = id;
      while (!in_flight_.empty() && id > 0 && in_flight_.begin()->first < id - 1) doom(in_flight_.begin()->first);
    }
    auto f = open_frame(h);
    if (!f) return Verdict::Rejected;
    it = in_flight_.emplace(id, std::move(*f)).first;
  }
  if (store(it->second, h, body) == Verdict::Rejected) return Verdict::Rejected;

  bool rejected = false;
  if (it->second.complete()) {
    PartialFrame f = std::move(it->second);
    in_flight_.erase(it);
    auto frame = reconstruct(f);
    if (!frame) {
      rejected = true;
    } else {
      finish(f, id, true);
      if (frame->keyframe) {
        // Older frames are reported as incomplete and counted as abandoned, but not listed as
        // lost.
        while (!in_flight_.empty() && in_flight_.begin()->first < id) {
          auto older = in_flight_.begin();
          finish(older->second, older->first, false);
          in_flight_.erase(older);
          ++abandoned_;
        }
      }
      ready_.emplace(id, std::move(*frame));
    }
  } else if (!it->second.completable()) {
    doom(id);
  }

  while (in_flight_.size() > capacity_) {
    auto oldest = in_flight_.begin();
    finish(oldest->second, oldest->first, false);
    in_flight_.erase(oldest);
    ++evicted_;
  }

  std::vector<Frame> out;
  flush_ready(out);
  retire(!out.empty());
  // Frames released by this call take precedence over the rejection, or they would be dropped with
  // the verdict.
  if (rejected) return out.empty() ? IngestResult(Verdict::Rejected) : IngestResult(std::move(out));
  if (out.empty()) return Verdict::Pending;
  return out;
}

}  // namespace qz_proto::assembler
