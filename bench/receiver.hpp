// A loopback receiver of a running qz-host that answers like a viewer (frame reports,
// acknowledgements, recovery requests) and notes the instant each frame's completing datagram
// arrived, for the whole-program benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/assembler.hpp"
#include "proto/control.hpp"
#include "tests/host/viewer_client.hpp"

namespace qz_bench {

namespace asio = boost::asio;
namespace control = qz_proto::control;
using Clock = std::chrono::steady_clock;

struct Arrivals {
  std::map<std::uint64_t, std::int64_t> at_ns;  // frame id -> completion instant
};

// g++ 12 at -O2 takes this coroutine's frame for one made by the global operator new and warns
// that Asio's frame allocator frees it (a false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
inline asio::awaitable<Arrivals> receive(qz_test::Banner banner, std::size_t frames) {
  Arrivals got;
  auto v = co_await qz_test::connect_viewer(banner);
  auto [csend, crecv] = co_await v.connection.open_bi();
  const std::vector<std::uint8_t> control_tag(1, 1);
  co_await csend.write_all(control_tag);
  qz_proto::assembler::Assembler assembler(8);
  while (got.at_ns.size() < frames) {
    std::vector<std::uint8_t> datagram = co_await v.connection.read_datagram();
    auto result = assembler.ingest(datagram);
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    std::vector<control::ControlMsg> items;
    for (const auto& r : assembler.take_reports()) {
      const auto [received, total] = r.wire_counts();
      items.push_back(control::FrameReport{r.id, received, total, r.completed});
      if (r.completed) items.push_back(control::FrameAck{r.id});
    }
    for (std::uint64_t lost : assembler.take_lost()) items.push_back(control::RecoveryRequest{lost, lost});
    if (!items.empty()) {
      const auto batch = qz_test::control_batch(items);
      co_await csend.write_all(batch);
    }
    if (auto* ready = std::get_if<std::vector<qz_proto::assembler::Frame>>(&result)) {
      for (const auto& f : *ready) got.at_ns.emplace(f.id, now);
    }
  }
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return got;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif


}  // namespace qz_bench
