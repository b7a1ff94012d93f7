// The account library's hot reads: decoding a large account profile (1024 registered hosts in a
// 131072-byte answer, the size of the largest list a Team answer may carry), parsing inventory
// events, and reading the saved viewer credential under the credential lock (p50 and p99 of
// strict_token_for, in an isolated profile). Targets: the profile decode under 3 ms; the
// credential read's p99 under 1 ms; the Team host list (1024 hosts in 131072 bytes) read,
// decoded and accepted under 3 ms.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "signal/inventory.hpp"
#include "signal/login.hpp"
#include "stream/account_store.hpp"
#include "stream/team/directory.hpp"
#include "stream/team/lists.hpp"

namespace {

// Set before anything reads the profile root.
const std::filesystem::path kProfile = [] {
  std::string templ = (std::filesystem::temp_directory_path() / "qz-bench-account-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  setenv("QUENZEL_PROFILE_DIR", templ.c_str(), 1);
  return std::filesystem::path(templ);
}();

struct RemoveProfile {
  ~RemoveProfile() {
    std::error_code ec;
    std::filesystem::remove_all(kProfile, ec);
  }
} const kRemoveProfile;

std::string large_profile() {
  std::string hosts;
  for (int i = 0; i < 1024; ++i) {
    if (i) hosts += ",";
    hosts += fmt::format(R"({{"id":"host-{:04}","name":"Desk {:04}","online":true,"permitted":true,)"
                         R"("last_seen_at":1700000000,"operating_system":"linux"}})",
                         i, i);
  }
  std::string body = R"({"role":"user","signed_in":true,"email":"a@example.org","registered_hosts":[)" + hosts + "]";
  // Padded with white space to exactly 131072 bytes.
  if (body.size() < 131071) body.append(131071 - body.size(), ' ');
  return body + "}";
}

void BM_DecodeLargeProfile(benchmark::State& state) {
  const std::string body = large_profile();
  for (auto _ : state) {
    auto profile = qz_base::json::decode<qz_signal::login::AccountProfile>(body, {.max_bytes = body.size()});
    if (!profile.registered_hosts || profile.registered_hosts->size() != 1024) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(profile);
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeLargeProfile)->Unit(benchmark::kMillisecond);

void BM_ParseInventoryEvent(benchmark::State& state) {
  const std::string text = R"({"version":1,"type":"changed"})";
  for (auto _ : state) benchmark::DoNotOptimize(qz_signal::inventory::parse(text));
}
BENCHMARK(BM_ParseInventoryEvent);

void BM_StrictTokenFor(benchmark::State& state) {
  qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, std::string(64, 'a'));
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto token = qz_stream::account::strict_token_for(qz_stream::account::Role::Viewer);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!token) state.SkipWithError("no credential");
    benchmark::DoNotOptimize(token);
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_StrictTokenFor)->Unit(benchmark::kMicrosecond);

// The largest Team host list the directory may send: 1024 hosts, padded to exactly 131072 bytes.
void BM_DecodeTeamHostList(benchmark::State& state) {
  namespace td = qz_stream::team_directory;
  std::string hosts;
  for (int i = 0; i < 1024; ++i) {
    hosts += fmt::format(R"({}{{"id":"host-{}","name":"desk {}","public_id":"{:012}","permission":"control",)"
                         R"("clipboard":false,"status":"online"}})",
                         i == 0 ? "" : ",", i, i, i);
  }
  td::Response response;
  response.status = 200;
  response.body = R"({"version":1,"workspace_id":"ws-1","hosts":[)" + hosts + "]}";
  if (response.body.size() > td::kListMaxBytes) {
    state.SkipWithError("the list does not fit the bound");
    return;
  }
  response.body.append(td::kListMaxBytes - response.body.size(), ' ');
  for (auto _ : state) {
    auto accepted = td::accept_hosts(td::read_bounded_json<td::HostsResponse>(response, td::kListMaxBytes), "ws-1");
    benchmark::DoNotOptimize(accepted);
  }
  state.counters["bytes"] = double(response.body.size());
}
BENCHMARK(BM_DecodeTeamHostList)->Unit(benchmark::kMillisecond);

}  // namespace
