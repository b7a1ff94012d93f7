// Loopback viewers of a running qz-host for the tests of several viewers: each opens its control
// stream, asks for video like a viewer and decodes with the viewer's software decoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "proto/control.hpp"
#include "tests/host/pictures.hpp"
#include "tests/host/viewer_client.hpp"

namespace qz_test {

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Decodes until `n` pictures came; `decoded` counts them as they come (another thread may watch).
inline boost::asio::awaitable<int> decode_pictures(ViewerLink& v, int n, std::atomic<int>* decoded = nullptr) {
  PictureReader reader;
  int pictures = 0;
  while (pictures < n) {
    (void)co_await reader.next(v.connection);
    ++pictures;
    if (decoded) decoded->store(pictures);
  }
  co_return pictures;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace qz_test
