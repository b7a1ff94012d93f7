// Packetizer -> assembler: frames cut into shard datagrams by the host's encoder, passed through
// seeded loss and reorder patterns, and reassembled by the viewer's assembler.
#include "proto/assembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "proto/fec.hpp"

namespace {

using namespace qz_proto;
using assembler::Assembler;
using assembler::Frame;
using assembler::FrameReport;
using assembler::Verdict;
using Bytes = std::vector<std::uint8_t>;
using Datagram = fec::Datagram;

constexpr std::size_t kShard = 64;

struct SentFrame {
  std::uint64_t id;
  Bytes payload;
  std::vector<Datagram> shards;
  packet::Geometry geometry;
};

SentFrame make_frame(std::uint64_t id, std::size_t len, std::uint8_t pct = 20, std::uint8_t flags = 0) {
  static const fec::FecEncoder encoder(kShard);
  std::mt19937 rng(static_cast<unsigned>(id * 7919 + len));
  Bytes payload(len);
  for (auto& v : payload) v = static_cast<std::uint8_t>(rng());
  auto shards = encoder.encode_frame_full(id, payload, pct, flags);
  auto g = *packet::Geometry::derive(static_cast<std::uint32_t>(len), kShard, pct);
  return {id, std::move(payload), std::move(shards), std::move(g)};
}

// The standard run: six frames of different sizes (the third has two blocks).
std::vector<SentFrame> six_frames() {
  std::vector<SentFrame> f;
  const std::size_t sizes[] = {300, 3000, 20000, 3000, 300, 3000};
  for (std::uint64_t i = 0; i < 6; ++i) f.push_back(make_frame(i + 1, sizes[i]));
  return f;
}

struct Outcome {
  std::vector<std::uint64_t> delivered;
  std::set<std::uint64_t> repaired;
  std::vector<std::uint64_t> lost;
  std::map<std::uint64_t, FrameReport> reports;
  std::size_t rejected = 0;
  std::size_t late = 0;
};

Outcome run(Assembler& a, const std::vector<Datagram>& stream, const std::map<std::uint64_t, Bytes>& payloads) {
  Outcome o;
  for (const Datagram& d : stream) {
    auto r = a.ingest(d);
    if (auto* frames = std::get_if<std::vector<Frame>>(&r)) {
      EXPECT_FALSE(frames->empty());
      for (Frame& f : *frames) {
        o.delivered.push_back(f.id);
        if (f.repaired) o.repaired.insert(f.id);
        EXPECT_EQ(f.data, payloads.at(f.id)) << "frame " << f.id << " bytes";
      }
    } else if (std::get<Verdict>(r) == Verdict::Rejected) {
      ++o.rejected;
    } else if (std::get<Verdict>(r) == Verdict::Late) {
      ++o.late;
    }
    for (std::uint64_t id : a.take_lost()) o.lost.push_back(id);
    for (const FrameReport& rep : a.take_reports()) o.reports[rep.id] = rep;
  }
  return o;
}

std::vector<Datagram> concat(const std::vector<SentFrame>& frames) {
  std::vector<Datagram> out;
  for (const auto& f : frames) out.insert(out.end(), f.shards.begin(), f.shards.end());
  return out;
}

// Drops up to `per_block` random shards of every block (never more than the block's parity) and
// records which frames lost a data shard.
std::vector<Datagram> drop_within_parity(const std::vector<SentFrame>& frames, unsigned seed,
                                         std::set<std::uint64_t>& lost_data) {
  std::mt19937 rng(seed);
  std::vector<Datagram> out;
  for (const auto& f : frames) {
    std::size_t at = 0;
    for (const auto& blk : f.geometry.blocks()) {
      std::vector<std::size_t> idx(blk.total());
      for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
      std::shuffle(idx.begin(), idx.end(), rng);
      std::set<std::size_t> drop(idx.begin(), idx.begin() + static_cast<long>(rng() % (blk.parity + 1)));
      for (std::size_t s = 0; s < blk.total(); ++s) {
        if (drop.count(s)) {
          if (s < blk.data) lost_data.insert(f.id);
        } else {
          out.push_back(f.shards[at + s]);
        }
      }
      at += blk.total();
    }
  }
  return out;
}

// A block is rebuilt when it reaches its data count before all its data shards are in, so the
// repaired frames follow from the arrival order alone.
std::set<std::uint64_t> repaired_by_order(const std::vector<Datagram>& stream) {
  std::map<std::pair<std::uint64_t, int>, std::set<int>> arrived;
  std::set<std::pair<std::uint64_t, int>> done;
  std::set<std::uint64_t> repaired;
  for (const auto& d : stream) {
    auto h = *packet::ShardHeader::parse(d);
    auto g = *packet::Geometry::derive(h.frame_len, h.shard_len, h.parity_pct);
    std::pair<std::uint64_t, int> key{h.frame_id, h.block_index};
    if (done.count(key)) continue;
    auto& set = arrived[key];
    set.insert(h.shard_index);
    std::size_t data = g.blocks()[h.block_index].data;
    if (set.size() < data) continue;
    done.insert(key);
    for (std::size_t s = 0; s < data; ++s)
      if (!set.count(static_cast<int>(s))) repaired.insert(h.frame_id);
  }
  return repaired;
}

struct Case {
  const char* name;
  std::function<std::vector<Datagram>(std::vector<SentFrame>&, std::set<std::uint64_t>& repaired)> stream;
  std::vector<std::uint64_t> delivered;
  std::vector<std::uint64_t> lost;
  std::set<std::uint64_t> repaired;  // merged with what the stream builder reports
};

TEST(PacketizerToAssembler, LossAndReorderTable) {
  const std::vector<std::uint64_t> all = {1, 2, 3, 4, 5, 6};
  std::vector<Case> cases = {
      {"in order, nothing lost", [](auto& f, auto&) { return concat(f); }, all, {}, {}},
      {"data shards lost within parity are repaired",
       [](auto& f, auto&) {
         auto s = concat(f);
         // Frame 2 (one block of 47 + 10): data shards 0 and 5; frame 3 block 1: 30 shards.
         std::set<std::size_t> drop = {6 + 0, 6 + 5};
         std::size_t f3 = 6 + 57 + 189;
         for (std::size_t k = 0; k < 30; ++k) drop.insert(f3 + 3 * k);
         std::vector<Datagram> out;
         for (std::size_t i = 0; i < s.size(); ++i)
           if (!drop.count(i)) out.push_back(s[i]);
         return out;
       },
       all, {}, {2, 3}},
      {"only parity lost needs no repair",
       [](auto& f, auto&) {
         auto s = concat(f);
         s.erase(s.begin() + 5);  // frame 1's parity shard
         return s;
       },
       all, {}, {}},
      {"seeded loss within parity, seed 11", [](auto& f, auto& r) { return drop_within_parity(f, 11, r); }, all, {}, {}},
      {"seeded loss within parity, seed 12", [](auto& f, auto& r) { return drop_within_parity(f, 12, r); }, all, {}, {}},
      {"seeded loss within parity, seed 13", [](auto& f, auto& r) { return drop_within_parity(f, 13, r); }, all, {}, {}},
      {"a block losing more than its parity loses the frame",
       [](auto& f, auto&) {
         auto s = concat(f);
         std::size_t f3 = 6 + 57;
         s.erase(s.begin() + static_cast<long>(f3), s.begin() + static_cast<long>(f3 + 33));
         return s;
       },
       {1, 2, 4, 5, 6}, {3}, {}},
      {"a frame never seen is not reported lost",
       [](auto& f, auto&) {
         f.erase(f.begin() + 2);
         return concat(f);
       },
       {1, 2, 4, 5, 6}, {}, {}},
      {"seeded adjacent swaps",
       [](auto& f, auto& r) {
         auto s = concat(f);
         std::mt19937 rng(5);
         for (std::size_t i = 0; i + 1 < s.size(); ++i)
           if (rng() % 3 == 0) std::swap(s[i], s[i + 1]), ++i;
         r = repaired_by_order(s);
         return s;
       },
       all, {}, {}},
      {"parity overtaking the last data shard repairs the block at once",
       [](auto& f, auto&) {
         auto s = concat(f);
         std::swap(s[4], s[5]);  // frame 1: parity before its last data shard
         return s;
       },
       all, {}, {1}},
      {"frames interleaved in pairs",
       [](auto& f, auto&) {
         std::vector<Datagram> out;
         for (std::size_t p = 0; p < f.size(); p += 2) {
           const auto &a = f[p].shards, &b = f[p + 1].shards;
           for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
             if (i < a.size()) out.push_back(a[i]);
             if (i < b.size()) out.push_back(b[i]);
           }
         }
         return out;
       },
       all, {}, {}},
      {"a later frame completing first waits for an earlier one in flight",
       [](auto& f, auto&) {
         std::vector<Datagram> out = {f[0].shards[0]};
         out.insert(out.end(), f[1].shards.begin(), f[1].shards.end());
         out.insert(out.end(), f[0].shards.begin() + 1, f[0].shards.end());
         for (std::size_t i = 2; i < f.size(); ++i) out.insert(out.end(), f[i].shards.begin(), f[i].shards.end());
         return out;
       },
       all, {}, {}},
      {"a whole frame arriving after a later one is late",
       [](auto& f, auto&) {
         std::swap(f[0], f[1]);
         return concat(f);
       },
       {2, 3, 4, 5, 6}, {}, {}},
      {"an incomplete frame overtaken by two newer frames is lost",
       [](auto& f, auto&) {
         // Frame 1 is short of its last data shard until the very end.
         Datagram held = f[0].shards[4];
         f[0].shards.erase(f[0].shards.begin() + 4, f[0].shards.end());
         auto s = concat(f);
         s.push_back(held);
         return s;
       },
       {2, 3, 4, 5, 6}, {1}, {}},
      {"every shard twice",
       [](auto& f, auto&) {
         std::vector<Datagram> out;
         for (const auto& d : concat(f)) out.push_back(d), out.push_back(d);
         return out;
       },
       all, {}, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = six_frames();
    std::map<std::uint64_t, Bytes> payloads;
    for (const auto& f : frames) payloads[f.id] = f.payload;
    std::set<std::uint64_t> repaired = c.repaired;
    auto stream = c.stream(frames, repaired);
    Assembler a(8);
    Outcome o = run(a, stream, payloads);
    EXPECT_EQ(o.delivered, c.delivered);
    EXPECT_EQ(o.lost, c.lost);
    EXPECT_EQ(o.repaired, repaired);
    EXPECT_EQ(a.delivered(), c.delivered.size());
    EXPECT_EQ(a.repaired(), repaired.size());
  }
}

TEST(PacketizerToAssembler, KeyframeDropsOlderFramesInFlight) {
  auto f1 = make_frame(1, 3000);
  auto f2 = make_frame(2, 300, 20, packet::kFlagRecoveryPoint);
  Assembler a(8);
  std::map<std::uint64_t, Bytes> payloads = {{1, f1.payload}, {2, f2.payload}};
  std::vector<Datagram> stream(f1.shards.begin(), f1.shards.begin() + 20);  // frame 1 still completable
  stream.insert(stream.end(), f2.shards.begin(), f2.shards.end());
  stream.insert(stream.end(), f1.shards.begin() + 20, f1.shards.end());
  Outcome o = run(a, stream, payloads);
  EXPECT_EQ(o.delivered, (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(o.lost.empty()) << "frames dropped by a key frame get no lost item";
  EXPECT_EQ(a.abandoned(), 1u);
  EXPECT_EQ(o.late, f1.shards.size() - 20 + 1) << "frame 1's remaining shards and frame 2's parity are late";
}

TEST(PacketizerToAssembler, NewFrameAbandonsFramesTwoBehind) {
  auto f4 = make_frame(4, 3000), f6 = make_frame(6, 3000), f7 = make_frame(7, 300);
  Assembler a(8);
  a.ingest(f4.shards[0]);
  a.ingest(f6.shards[0]);
  a.ingest(f7.shards[0]);
  EXPECT_EQ(a.take_lost(), (std::vector<std::uint64_t>{4})) << "frame 6 may still complete";
  EXPECT_EQ(a.in_flight(), 2u);
  EXPECT_EQ(std::get<Verdict>(a.ingest(make_frame(5, 300).shards[0])), Verdict::Late)
      << "a frame more than one behind the newest is never opened";
}

TEST(PacketizerToAssembler, CapacityEvictsTheOldest) {
  // Only the newest frame and the one before it can be in flight, so a capacity of 1 shows it.
  Assembler a(1);
  auto f2 = make_frame(2, 3000), f3 = make_frame(3, 3000);
  a.ingest(f2.shards[0]);
  a.ingest(f3.shards[0]);
  EXPECT_EQ(a.in_flight(), 1u);
  EXPECT_EQ(a.evicted(), 1u);
  EXPECT_TRUE(a.take_lost().empty()) << "an evicted frame gets no lost item";
  EXPECT_EQ(std::get<Verdict>(a.ingest(f2.shards[1])), Verdict::Late) << "its report is in the finished ring";
}

TEST(PacketizerToAssembler, ReportsCountLateShardsAndRetire) {
  auto frames = six_frames();
  std::map<std::uint64_t, Bytes> payloads;
  for (const auto& f : frames) payloads[f.id] = f.payload;
  Assembler a(8);
  Outcome o = run(a, concat(frames), payloads);
  ASSERT_TRUE(o.reports.count(1));
  // Frame 1 completed with its 5 data shards; its parity shard came late and still counts.
  EXPECT_EQ(o.reports[1], (FrameReport{1, 6, 6, true}));
  EXPECT_EQ(o.reports[3], (FrameReport{3, 377, 377, true}));
  EXPECT_FALSE(o.reports.count(5)) << "5 + 2 is above the released 6";
}

TEST(PacketizerToAssembler, FinishedRingStaysBoundedWhenNothingCompletes) {
  Assembler a(8);
  for (std::uint64_t id = 1; id <= 200; ++id) {
    auto f = make_frame(id, 3000);
    a.ingest(f.shards[1]);  // one shard a frame: every frame is given up
    a.take_lost();
    a.take_reports();
  }
  EXPECT_LE(a.finished_ring_size(), Assembler::kFinishedKeep);
  EXPECT_EQ(a.delivered(), 0u);
}

TEST(PacketizerToAssembler, MismatchedShardsAreRejected) {
  auto f = make_frame(9, 3000);
  Assembler a(8);
  ASSERT_EQ(std::get<Verdict>(a.ingest(f.shards[0])), Verdict::Pending);
  Datagram other_len = f.shards[1];
  other_len[12] ^= 1;  // frame length differs from the first shard's
  EXPECT_EQ(std::get<Verdict>(a.ingest(other_len)), Verdict::Rejected);
  Datagram other_flags = f.shards[1];
  other_flags[3] = 0x04;
  EXPECT_EQ(std::get<Verdict>(a.ingest(other_flags)), Verdict::Rejected);
  Datagram bad_index = f.shards[1];
  bad_index[18] = 200;
  EXPECT_EQ(std::get<Verdict>(a.ingest(bad_index)), Verdict::Rejected);
  Datagram bad_block = f.shards[1];
  bad_block[17] = 1;
  EXPECT_EQ(std::get<Verdict>(a.ingest(bad_block)), Verdict::Rejected);
  EXPECT_EQ(std::get<Verdict>(a.ingest(std::span(f.shards[1]).first(20))), Verdict::Rejected);
}

TEST(PacketizerToAssembler, RepairFramesComeOutAtOnceOutsideTheOrder) {
  auto normal = make_frame(10, 3000);
  auto repair = make_frame(4, 300, 30, packet::kFlagRepair);
  std::map<std::uint64_t, Bytes> payloads = {{10, normal.payload}, {4, repair.payload}};
  Assembler a(8);
  Outcome o = run(a, normal.shards, payloads);
  ASSERT_EQ(o.delivered, (std::vector<std::uint64_t>{10}));
  // Frame 4 is below the released 10, yet a repair frame is never late for that reason; one
  // data shard is lost and rebuilt.
  std::vector<Datagram> rs(repair.shards.begin() + 1, repair.shards.end());
  Outcome r = run(a, rs, payloads);
  EXPECT_EQ(r.delivered, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(r.repaired, (std::set<std::uint64_t>{4}));
  EXPECT_EQ(a.delivered(), 1u) << "repair frames are not counted as delivered";
  EXPECT_EQ(a.released(), 10u);
  EXPECT_EQ(std::get<Verdict>(a.ingest(repair.shards[0])), Verdict::Late);
}

TEST(FrameReport, WireCounts) {
  struct Case {
    std::uint64_t received, total;
    std::uint8_t r, t;
  };
  const Case cases[] = {{10, 12, 10, 12}, {300, 600, 128, 255}, {255, 255, 255, 255}, {0, 300, 0, 255},
                        {1, 510, 1, 255},  {600, 600, 255, 255}, {254, 255, 254, 255}};
  for (const Case& c : cases) {
    auto [r, t] = FrameReport{1, c.received, c.total, true}.wire_counts();
    EXPECT_EQ(r, c.r) << c.received << "/" << c.total;
    EXPECT_EQ(t, c.t) << c.received << "/" << c.total;
  }
}

}  // namespace
