// FEC and packetizer throughput: our whole-frame encoder (geometry, headers, buffers and parity)
// against ISA-L's bare ec_encode_data over the same blocks with the same matrix, in one run.
#include <benchmark/benchmark.h>

#include <isa-l/erasure_code.h>

#include <cstring>
#include <memory>
#include <vector>

#include "proto/assembler.hpp"
#include "proto/fec.hpp"
#include "proto/packet.hpp"

namespace {

using qz_proto::fec::FecEncoder;

std::vector<std::uint8_t> payload(std::size_t n) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return p;
}

// Whole frames through FecEncoder::encode_frame, the packetizer's path (one buffer per frame).
void BM_FecEncodeFrame(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  const auto pct = static_cast<std::uint32_t>(state.range(1));
  FecEncoder enc(1024);
  auto p = payload(len);
  benchmark::DoNotOptimize(enc.encode_frame(0, p, pct, 0));  // coders built outside the timing
  std::uint64_t id = 1;
  for (auto _ : state) {
    auto d = enc.encode_frame(id++, p, pct, 0);
    benchmark::DoNotOptimize(d.buffer());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

// The parity alone: ISA-L's ec_encode_data over the same block shapes, buffers made once.
void BM_RawEcEncode(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  const auto pct = static_cast<std::uint8_t>(state.range(1));
  auto g = *qz_proto::packet::Geometry::derive(static_cast<std::uint32_t>(len), 1024, pct);
  struct Block {
    std::vector<std::vector<std::uint8_t>> data, parity;
    std::vector<std::uint8_t*> dp, pp;
    std::vector<std::uint8_t> tables;
    int k, p;
  };
  std::vector<Block> blocks;
  auto src = payload(g.data_shards() * 1024);
  std::size_t at = 0;
  for (const auto& b : g.blocks()) {
    Block blk;
    blk.k = static_cast<int>(b.data);
    blk.p = static_cast<int>(b.parity);
    qz_proto::fec::ReedSolomon rs(b.data, b.parity);
    blk.tables.resize(32 * b.data * b.parity);
    ec_init_tables(blk.k, blk.p, const_cast<std::uint8_t*>(rs.parity_rows().data()), blk.tables.data());
    for (std::size_t i = 0; i < b.data; ++i, at += 1024) blk.data.emplace_back(src.begin() + at, src.begin() + at + 1024);
    blk.parity.assign(b.parity, std::vector<std::uint8_t>(1024));
    for (auto& d : blk.data) blk.dp.push_back(d.data());
    for (auto& d : blk.parity) blk.pp.push_back(d.data());
    blocks.push_back(std::move(blk));
  }
  for (auto _ : state) {
    for (auto& b : blocks) ec_encode_data(1024, b.k, b.p, b.tables.data(), b.dp.data(), b.pp.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

// A plain byte loop over GF(2^8) for scale (one block of 32 + 8).
void BM_PlainLoopEncode(benchmark::State& state) {
  const int k = 32, p = 8;
  qz_proto::fec::ReedSolomon rs(k, p);
  auto rows = rs.parity_rows();
  std::vector<std::vector<std::uint8_t>> data(k, payload(1024)), parity(p, std::vector<std::uint8_t>(1024));
  for (auto _ : state) {
    for (int j = 0; j < p; ++j) {
      auto* out = parity[j].data();
      std::memset(out, 0, 1024);
      for (int c = 0; c < k; ++c) {
        std::uint8_t coef = rows[j * k + c];
        for (int i = 0; i < 1024; ++i) out[i] ^= gf_mul(coef, data[c][i]);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * 1024));
}

// The packetizer's cost per frame for typical frame sizes at 5 % (and a recovery frame at 30 %).
void BM_PacketizeFrame(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  const auto pct = static_cast<std::uint32_t>(state.range(1));
  FecEncoder enc(1024);
  auto p = payload(len);
  benchmark::DoNotOptimize(enc.encode_frame(0, p, pct, 0));
  std::uint64_t id = 1;
  for (auto _ : state) {
    auto d = enc.encode_frame(id++, p, pct, 0);
    benchmark::DoNotOptimize(d.buffer());
    benchmark::ClobberMemory();
  }
  state.counters["datagrams"] = static_cast<double>(
      qz_proto::packet::Geometry::derive(static_cast<std::uint32_t>(len), 1024, static_cast<std::uint8_t>(pct))->total_shards());
}

// The viewer's side: a 300 KB frame at 5 % with one data shard lost per block.
void BM_AssembleWithRepair(benchmark::State& state) {
  FecEncoder enc(1024);
  auto p = payload(300'000);
  std::uint64_t id = 1;
  std::vector<std::vector<std::vector<std::uint8_t>>> frames;
  for (int i = 0; i < 64; ++i) frames.push_back(enc.encode_frame_full(id++, p, 5, 0));
  qz_proto::assembler::Assembler a(8);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == frames.size()) {
      state.PauseTiming();
      for (auto& f : frames) {
        for (auto& d : f) {
          std::uint64_t fid;
          std::memcpy(&fid, d.data() + 4, 8);
          fid += frames.size();
          std::memcpy(d.data() + 4, &fid, 8);
        }
      }
      next = 0;
      state.ResumeTiming();
    }
    const auto& f = frames[next++];
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (i == 0 || i == 155) continue;  // the first data shard of each block
      benchmark::DoNotOptimize(a.ingest(f[i]));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}

}  // namespace

BENCHMARK(BM_FecEncodeFrame)->Args({1 << 20, 30})->Args({100'000, 5})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawEcEncode)->Args({1 << 20, 30})->Args({100'000, 5})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLoopEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacketizeFrame)->Args({30'000, 5})->Args({300'000, 5})->Args({30'000, 30})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssembleWithRepair)->Unit(benchmark::kMicrosecond);
