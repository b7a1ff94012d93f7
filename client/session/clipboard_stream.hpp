// The viewer's clipboard stream for one connection: it opens the stream (tag 3), starts the
// clipboard link and its send task, and applies the host's texts to this desktop while the
// connection's generation is current and clipboard sharing is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/quic/endpoint.hpp"

namespace qz_client::linux {

struct ClipboardStreamInputs {
  qz_net::quic::Connection connection;
  std::uint64_t generation = 0;
  // The current connection's generation (texts of another are dropped) and the sharing switch.
  std::shared_ptr<std::atomic<std::uint64_t>> current;
  std::shared_ptr<std::atomic<bool>> enabled;
  std::shared_ptr<std::atomic<bool>> sync;
  // Whether the link is up, for the window's clipboard rows: bit 0 set and the generation above it
  // while this connection's link runs; null: not told.
  std::shared_ptr<std::atomic<std::uint64_t>> link;
};

boost::asio::awaitable<void> clipboard_receive_task(ClipboardStreamInputs in);

}  // namespace qz_client::linux
