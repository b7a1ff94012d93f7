// The host's side of a viewer's clipboard stream (tag 3): the viewer's texts go onto this
// desktop's clipboard and this desktop's copies go to the viewer, through one clipboard link.
//
// A viewer has one clipboard at a time: each link holds a thread of its own (two with an X
// display), so a connection gets one clipboard stream while its previous one is served, and a
// further one is refused with a line. The link's threads are joined when both stream tasks end.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/quic/endpoint.hpp"

namespace qz_host::linux {

// A connection's clipboard: whether its stream is being served, and whether a further one was
// refused already (that is said once a connection).
struct ClipboardState {
  std::atomic<bool> open{false};
  std::atomic<bool> refusal_said{false};
};
using ClipboardSlot = std::shared_ptr<ClipboardState>;
inline ClipboardSlot clipboard_slot() { return std::make_shared<ClipboardState>(); }

// Starts the link and its two stream tasks (or refuses the stream with --no-clipboard, or while
// `slot` is taken); returns at once.
boost::asio::awaitable<void> serve_clipboard_stream(qz_net::quic::Connection connection, qz_net::quic::BiStream stream,
                                                    bool enabled, ClipboardSlot slot);

}  // namespace qz_host::linux
