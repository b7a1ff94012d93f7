// Waiting for the first of several sources, each started afresh on every wait; the others are
// cancelled when one completes, so every source must be safe to cancel (channel receives, watch
// changes, sleeps). Sources earlier in the list win ties, so a caller that rotates the list by a
// random amount gives every source the same chance.
#pragma once

#include <cstddef>
#include <functional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

// g++ 12 at -O2 takes these coroutines' frames for ones made by the global operator new and warns
// that Asio's frame allocator frees them (a false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qz_stream::detail {

template <class T>
using Source = std::function<boost::asio::awaitable<T>()>;

// Asio's `||` merges results that are variants themselves: keep every result in a box of its own.
template <class T>
struct Boxed {
  T value;
};
template <class T>
boost::asio::awaitable<Boxed<T>> boxed(boost::asio::awaitable<T> op) {
  T value = co_await std::move(op);
  co_return Boxed<T>{std::move(value)};
}

template <class T>
boost::asio::awaitable<T> first_of(const std::vector<Source<T>>& sources, std::size_t i = 0) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (i + 1 == sources.size()) co_return co_await sources[i]();
  auto head = boxed(sources[i]());
  auto rest = boxed(first_of(sources, i + 1));
  auto either = co_await (std::move(head) || std::move(rest));
  co_return std::visit([](auto& f) { return std::move(f.value); }, either);
}

}  // namespace qz_stream::detail

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
