// A biased wait over a fixed list of sources.
//
// Asio's `||` takes whichever branch completes first, so two sources that are ready together are
// taken in no fixed order. Loops that must prefer one source over another (a closed connection
// over media, a route change over a tick) list their sources once, in priority order, and call
// biased_wait each turn: every enabled source is polled in list order and the first that yields
// wins; only when none yields does the caller park, on all enabled sources at once, and after any
// wake the polling starts again from the top. A disabled source is neither polled nor waited on.
//
//   RecvResult<Event> event;
//   std::vector<qz_base::WaitSource> sources{
//       qz_base::deadline_source(clock, next_tick),
//       qz_base::receive_source(events, event, profile_stored),
//   };
//   switch (co_await qz_base::biased_wait(sources)) { ... }
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"

namespace qz_base {

struct WaitSource {
  bool enabled = true;
  // Takes what is ready now, without waiting; true when it did (the source wins).
  std::function<bool()> poll;
  // Completes once poll may succeed; a spurious completion only costs another round of polls.
  std::function<boost::asio::awaitable<void>()> wait;
};

// The index of the first enabled source, in list order, whose poll succeeded. Throws Error when
// no source is enabled (the wait could never end), and the error of a source's wait.
boost::asio::awaitable<std::size_t> biased_wait(std::span<WaitSource> sources);

// A source that wins once `clock` reaches `deadline`.
WaitSource deadline_source(Clock& clock, Instant deadline, bool enabled = true);

// A source that wins with the next value of `rx`, or with its end (out.status Closed).
template <class T>
WaitSource receive_source(const Receiver<T>& rx, RecvResult<T>& out, bool enabled = true) {
  return WaitSource{
      enabled,
      [&rx, &out] {
        auto r = rx.try_recv();
        if (r.status == RecvStatus::Empty) return false;
        out = std::move(r);
        return true;
      },
      [&rx] { return rx.readable(); },
  };
}

// A source that wins with one reserved slot of `tx`'s channel, or with its closing
// (out.status Closed).
template <class T>
WaitSource reserve_source(const Sender<T>& tx, ReserveResult<T>& out, bool enabled = true) {
  return WaitSource{
      enabled,
      [&tx, &out] {
        auto r = tx.try_reserve();
        if (r.status == SendStatus::Full) return false;
        out = std::move(r);
        return true;
      },
      [&tx] { return tx.writable(); },
  };
}

}  // namespace qz_base
