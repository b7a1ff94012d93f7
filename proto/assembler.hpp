// The viewer's half of the shard scheme: files every shard datagram under its frame and block,
// repairs missing data shards from parity as soon as a block holds enough shards, and hands out
// complete frames in ascending frame-id order. Frames that can no longer complete, were overtaken
// or are crowded out are abandoned and reported back to the host. Repair frames (flag bit 1) take
// a path of their own and come out the moment they complete.
//
// One assembler per capture epoch of a session; owned by one task, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "proto/fec.hpp"
#include "proto/packet.hpp"

namespace qz_proto::assembler {

struct PartialBlock {
  std::vector<std::optional<std::vector<std::uint8_t>>> slots;  // data first, then parity
  std::uint64_t received = 0;
};

struct PartialFrame {
  packet::Geometry geometry;
  std::vector<PartialBlock> blocks;
  packet::ShardHeader header;  // of the frame's first shard
  std::uint64_t received = 0;
  std::uint64_t highest = 0;  // highest global shard index stored

  // Every block still has enough shards stored or still expected to reach its data count. A
  // missing shard is still expected while its global index is above highest - 8.
  bool completable() const;
  // Every block has at least its data count of shards.
  bool complete() const;
};

struct Frame {
  std::vector<std::uint8_t> data;  // exactly the frame length
  std::uint64_t id = 0;
  bool repaired = false;
  bool keyframe = false;
};

struct FrameReport {
  std::uint64_t id = 0;
  std::uint64_t received = 0;  // includes late shards, never above total
  std::uint64_t total = 0;
  bool completed = false;

  // The two bytes of the frame-report control item: (min(received, 255), total) below 256
  // shards, else (received scaled to 255, rounded half away from zero, 255).
  std::pair<std::uint8_t, std::uint8_t> wire_counts() const;
  friend bool operator==(const FrameReport&, const FrameReport&) = default;
};

enum class Verdict { Pending, Late, Rejected };

// Frames ready to decode, in order; or what became of the shard.
using IngestResult = std::variant<std::vector<Frame>, Verdict>;

class Assembler {
 public:
  // The session makes every assembler with a capacity of 8; 0 is taken as 1.
  explicit Assembler(std::size_t capacity);

  IngestResult ingest(std::span<const std::uint8_t> datagram);

  // What the session takes after each ingest and turns into control items.
  std::vector<FrameReport> take_reports();
  std::vector<std::uint64_t> take_lost();

  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t repaired() const { return repaired_; }
  std::uint64_t abandoned() const { return abandoned_; }
  std::uint64_t evicted() const { return evicted_; }
  std::optional<std::uint64_t> released() const { return released_; }
  std::size_t in_flight() const { return in_flight_.size(); }
  std::size_t finished_ring_size() const { return finished_.size(); }

  // Reports kept in the finished ring before the oldest are retired into the report list.
  static constexpr std::size_t kFinishedKeep = 16;
  // Frames waiting in order before older frames in flight are given up.
  static constexpr std::size_t kReadyThreshold = 4;
  static constexpr std::size_t kRecentRepairs = 64;

 private:
  Verdict store(PartialFrame& frame, const packet::ShardHeader& h, std::span<const std::uint8_t> body);
  std::optional<Frame> reconstruct(const PartialFrame& frame);
  void doom(std::uint64_t id);
  void finish(const PartialFrame& frame, std::uint64_t id, bool completed);
  void flush_ready(std::vector<Frame>& out);
  void retire(bool released_something);
  IngestResult ingest_repair(const packet::ShardHeader& h, std::span<const std::uint8_t> body);

  std::size_t capacity_;
  std::optional<std::uint64_t> released_;
  std::deque<FrameReport> finished_;
  std::vector<FrameReport> reports_;
  std::vector<std::uint64_t> lost_;
  std::uint64_t newest_ = 0;
  std::map<std::uint64_t, PartialFrame> in_flight_;
  std::map<std::uint64_t, Frame> ready_;
  std::uint64_t delivered_ = 0;
  std::uint64_t repaired_ = 0;
  std::uint64_t abandoned_ = 0;
  std::uint64_t evicted_ = 0;
  std::map<std::uint64_t, PartialFrame> repair_in_flight_;
  std::deque<std::uint64_t> recent_repairs_;
  fec::CoderCache coders_;
};

}  // namespace qz_proto::assembler
