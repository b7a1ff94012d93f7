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

// The control stream of a viewer: the tag, and the capability list a current viewer sends.
inline boost::asio::awaitable<qz_net::quic::BiStream> open_control(ViewerLink& v) {
  auto stream = co_await v.connection.open_bi();
  const std::vector<std::uint8_t> control_tag(1, 1);
  co_await stream.first.write_all(control_tag);
  const std::vector<std::uint8_t> caps = control_batch({qz_proto::control::Capabilities{4}});
  co_await stream.first.write_all(caps);
  co_return stream;
}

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
