// Reading a directory "hosts" answer (about 4 KiB, eight hosts) into declared records, beside
// nlohmann-json building its own document from the same text. The strict layer parses with
// nlohmann's lexer and then decodes, so the second figure is the floor it is measured against.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace bj {

// Stays an aggregate despite its default member values, so hosts_answer can fill it with a
// positional brace list. Reordering the members would change what that list means, and two doubles
// swapped would still compile.
struct Telemetry {
  double cpu = 0;
  double memory = 0;
  double rx_bps = 0;
  double tx_bps = 0;
  std::uint32_t viewers = 0;
  std::uint64_t uptime_secs = 0;
};
// The unnamed pointer parameter is never read; its type alone selects this overload among the ones
// in this namespace.
constexpr auto qz_json_describe(const Telemetry*) {
  using namespace qz_base::json;
  return record<Telemetry>("Telemetry", ignore_unknown, field("cpu", &Telemetry::cpu).defaulted(),
                           field("memory", &Telemetry::memory).defaulted(),
                           field("rx_bps", &Telemetry::rx_bps).defaulted(),
                           field("tx_bps", &Telemetry::tx_bps).defaulted(),
                           field("viewers", &Telemetry::viewers).defaulted(),
                           field("uptime_secs", &Telemetry::uptime_secs).defaulted());
}

struct HostInfo {
  std::string name;
  std::string fingerprint;
  std::string media_addr;
  std::vector<std::string> candidates;
  std::vector<std::string> relay_addrs;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::string source;
  std::optional<std::string> operating_system;
  Telemetry telemetry;
  std::uint64_t age_ms = 0;
};
constexpr auto qz_json_describe(const HostInfo*) {
  using namespace qz_base::json;
  // The fields without defaulted() are the identity, the picture size and rate, the source and the
  // operating system. The strings here are the JSON keys, so renaming a member leaves the text
  // unchanged as long as its string stays.
  return record<HostInfo>("HostInfo", ignore_unknown, field("name", &HostInfo::name),
                          field("fingerprint", &HostInfo::fingerprint), field("media_addr", &HostInfo::media_addr),
                          field("candidates", &HostInfo::candidates).defaulted(),
                          field("relay_addrs", &HostInfo::relay_addrs).defaulted(),
                          field("width", &HostInfo::width), field("height", &HostInfo::height),
                          field("fps", &HostInfo::fps), field("source", &HostInfo::source),
                          field("operating_system", &HostInfo::operating_system),
                          field("telemetry", &HostInfo::telemetry).defaulted(),
                          field("age_ms", &HostInfo::age_ms).defaulted());
}

struct Hosts {
  std::vector<HostInfo> hosts;
};
QZ_JSON_RECORD(Hosts, hosts)

struct NotFound {};
QZ_JSON_RECORD(NotFound)
struct Unknown {};
QZ_JSON_RECORD(Unknown)

using Response = std::variant<Hosts, HostInfo, NotFound, Unknown>;
constexpr auto qz_json_describe(const Response*) {
  using namespace qz_base::json;
  // The "type" key picks the alternative: "hosts" selects Hosts and "host" selects a single
  // HostInfo. Unknown is marked as the catch-all for the remaining tags.
  return internally_tagged<Response>("Response", "type", alt<Hosts>("hosts"), alt<HostInfo>("host").named("Host"),
                                     alt<NotFound>("not_found"), alt<Unknown>("unknown").catch_all());
}

// Builds the text from the loop index alone, with no clock or random source, so each benchmark
// gets the same bytes and their throughput figures can be compared.
std::string hosts_answer() {
  Hosts h;
  for (int i = 0; i < 8; ++i) {
    HostInfo info;
    info.name = fmt::format("workstation-{:02}.office", i);
    // Appends 32 two-digit bytes, 64 characters in all. The mask keeps each value to one byte: i =
    // 7 and k = 31 give 259 + 341 = 600, masked to 88 and written as "58".
    for (int k = 0; k < 32; ++k) info.fingerprint += fmt::format("{:02x}", (i * 37 + k * 11) & 0xFF);
    info.media_addr = fmt::format("198.51.100.{}:{}", 10 + i, 40000 + i);
    info.candidates = {fmt::format("192.168.1.{}:{}", 20 + i, 40000 + i), fmt::format("10.8.0.{}:{}", 5 + i, 40000 + i),
                       fmt::format("[2001:db8::{:x}]:{}", 0x100 + i, 40000 + i)};
    info.relay_addrs = {fmt::format("203.0.113.7:{}", 50000 + i)};
    info.width = 2560;
    info.height = 1440;
    info.fps = 60;
    info.source = i % 2 == 0 ? "x11" : "pipewire";
    info.operating_system = "Debian GNU/Linux 12";
    // Values follow the member order of Telemetry. Host 7 gets cpu 0.875, viewers 7 % 3 = 1 and
    // uptime 86400 + 119 = 86519. The cast is required because braces reject narrowing a
    // non-constant int to an unsigned type.
    info.telemetry = {0.125 * i, 0.4375 + 0.01 * i, 1234567.5 * i, 7654321.25, static_cast<std::uint32_t>(i % 3),
                      86400u + 17u * i};
    info.age_ms = 1500 + 250 * i;
    h.hosts.push_back(std::move(info));
  }
  // Encoding through Response rather than Hosts puts the tag in the text, which decode<Response>
  // needs to choose its alternative.
  return qz_base::json::encode(Response{std::move(h)});
}

void BM_StrictDecodeHosts(benchmark::State& state) {
  const std::string text = hosts_answer();
  for (auto _ : state) {
    // The result is destroyed at the end of each iteration, so freeing the strings and vectors is
    // part of the measured time.
    auto r = qz_base::json::decode<Response>(text, {.max_bytes = 65536});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_StrictDecodeHosts);

// Uses the same text and size limit as BM_StrictDecodeHosts, so the gap between the two is roughly
// the cost of turning the document into records.
void BM_StrictParseDocumentOnly(benchmark::State& state) {
  const std::string text = hosts_answer();
  for (auto _ : state) {
    auto doc = qz_base::json::parse(text, {.max_bytes = 65536});
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StrictParseDocumentOnly);

void BM_NlohmannParseDom(benchmark::State& state) {
  const std::string text = hosts_answer();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParseDom);

void BM_StrictEncodeHosts(benchmark::State& state) {
  // Decoded once ahead of the loop, so only encoding is timed.
  const auto value = qz_base::json::decode<Response>(hosts_answer());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = qz_base::json::encode(value);
    // Throughput here counts the text produced, whose size is known only after encoding. The value
    // does not change, so the last iteration's size holds for all of them.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_StrictEncodeHosts);

}  // namespace bj
