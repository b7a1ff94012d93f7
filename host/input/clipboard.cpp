/*
 * Serves a viewer's clipboard stream with one send and one receive coroutine over a shared link.
 * serve_clipboard_stream takes the slot or refuses the stream, then spawns serve_link detached.
 * serve_link runs both directions, joins the link and only then frees the slot. Received texts
 * pass from take_texts through a bounded channel into the link.
 */
#include "host/input/clipboard.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "stream/clipboard_link.hpp"

namespace qz_host::linux {

namespace asio = boost::asio;
namespace cl = qz_stream::clipboard_link;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A failure ends in a log line here and in take_texts: an exception leaving either one would make
// the && in serve_link cancel the other direction.
asio::awaitable<void> send_copies(qz_net::quic::Connection connection, qz_net::quic::SendStream send,
                                  cl::LocalClipboard& local) {
  try {
    co_await cl::write_stream(std::move(connection), std::move(send), local);
  } catch (const std::exception& e) {
    qz_base::log::warn(fmt::format("clipboard send stopped: {}", e.what()));
  }
}

asio::awaitable<void> take_texts(qz_net::quic::RecvStream recv, qz_base::Sender<cl::LentText> out) {
  try {
    co_await cl::read_stream(std::move(recv), std::move(out));
  } catch (const std::exception& e) {
    qz_base::log::warn(fmt::format("clipboard receive stopped: {}", e.what()));
  }
}

// Both directions of one stream, then the link's threads, joined off the runtime's workers; the
// slot is free again afterwards.
asio::awaitable<void> serve_link(qz_net::quic::Connection connection, qz_net::quic::BiStream stream, ClipboardSlot slot) {
  auto [tx, rx] = qz_base::bounded_channel<cl::LentText>(cl::kIncomingQueue);
  auto local = std::make_shared<cl::LocalClipboard>(cl::start(cl::Incoming(std::move(rx))));
  // send_copies gets the link by reference, which holds because this frame keeps the shared_ptr
  // until both directions are done.
  co_await (send_copies(connection, std::move(stream.first), *local) && take_texts(std::move(stream.second), std::move(tx)));
  auto join = [local] { local->stop_and_join(); };
  co_await qz_base::spawn_blocking(std::move(join));
  slot->open.store(false);
}

}  // namespace

asio::awaitable<void> serve_clipboard_stream(qz_net::quic::Connection connection, qz_net::quic::BiStream stream,
                                             bool enabled, ClipboardSlot slot) {
  if (!enabled) {
    qz_base::log::warn("clipboard stream refused: --no-clipboard");
    co_return;
  }
  // exchange tests and takes the slot in one step, so of two streams arriving together only one
  // sees false.
  if (slot->open.exchange(true)) {
    if (!slot->refusal_said.exchange(true)) {
      qz_base::log::warn("clipboard stream refused: this viewer's clipboard stream is already open");
    }
    stream.second.stop(0);
    co_return;  // the send half is finished as it is released
  }
  qz_base::log::info("clipboard sharing enabled");
  auto rt = co_await qz_base::current_runtime();
  rt.spawn("qz-clipboard", serve_link(std::move(connection), std::move(stream), std::move(slot))).detach();
}

}  // namespace qz_host::linux
