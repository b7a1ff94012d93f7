/*
 * Turns a list of poll and wait pairs into one prioritised wait: the polls choose the winner, and
 * the group of spawned waits only decides when to poll again.
 */
#include "base/select.hpp"

#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"

namespace qz_base {

namespace asio = boost::asio;

boost::asio::awaitable<std::size_t> biased_wait(std::span<WaitSource> sources) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    bool any = false;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (!sources[i].enabled) continue;
      any = true;
      // The index counts disabled entries too: with source 0 disabled and source 1 ready, the
      // result is 1.
      if (sources[i].poll()) co_return i;
    }
    if (!any) fail("biased wait without an enabled source");

    using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
    // The group consumes its operations, so each pass builds new ones; being deferred, they start
    // only with the group.
    std::vector<Op> waits;
    for (auto& source : sources) {
      if (source.enabled) waits.push_back(asio::co_spawn(ex, source.wait(), asio::deferred));
    }
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(waits))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The first to finish woke us; the others were cancelled by the group, and their
    // cancellation errors say nothing. A failure of the first one is real.
    if (!order.empty() && errors[order[0]]) std::rethrow_exception(errors[order[0]]);
  }
}

WaitSource deadline_source(Clock& clock, Instant deadline, bool enabled) {
  // Both lambdas hold the clock by reference, so it must outlive the source.
  return WaitSource{
      enabled,
      [&clock, deadline] { return clock.now() >= deadline; },
      [&clock, deadline] { return clock.sleep_until(deadline); },
  };
}

}  // namespace qz_base
