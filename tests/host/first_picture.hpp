// A loopback viewer that connects to a running qz-host, asks for video like a viewer (control
// stream, capability list) and decodes with the viewer's software decoder until the first
// picture: how long connecting took and how long the first picture took after that.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "proto/control.hpp"
#include "tests/host/pictures.hpp"
#include "tests/host/viewer_client.hpp"

namespace qz_test {

struct FirstPicture {
  std::chrono::steady_clock::duration connect{};   // from the first Initial to the handshake's end
  std::chrono::steady_clock::duration picture{};   // from the handshake's end to the first picture
  std::uint32_t width = 0, height = 0;
};

// g++ 12 takes this coroutine's frame for one made by the global operator new and warns that
// Asio's frame allocator frees it (a false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
inline boost::asio::awaitable<FirstPicture> first_picture(Banner banner) {
  using Clock = std::chrono::steady_clock;
  FirstPicture got;
  const auto start = Clock::now();
  auto v = co_await connect_viewer(banner);
  const auto connected = Clock::now();
  got.connect = connected - start;
  auto [csend, crecv] = co_await open_control(v);
  PictureReader reader;
  const qz_codec_core::DecodedFrame picture = co_await reader.next(v.connection);
  got.picture = Clock::now() - connected;
  got.width = picture.width;
  got.height = picture.height;
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return got;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace qz_test
