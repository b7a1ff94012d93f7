#include "host/input/clipboard.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "stream/clipboard_link.hpp"

namespace qz_host::linux {

namespace asio = boost::asio;
namespace cl = qz_stream::clipboard_link;

asio::awaitable<void> serve_clipboard_stream(qz_net::quic::Connection connection, qz_net::quic::BiStream stream,
                                             bool enabled) {
  if (!enabled) {
    qz_base::log::warn("clipboard stream refused: --no-clipboard");
    co_return;
  }
  qz_base::log::info("clipboard sharing enabled");
  auto [tx, rx] = qz_base::unbounded_channel<cl::ClipboardMsg>();
  cl::LocalClipboard local = cl::start(cl::Incoming(std::move(rx)));
  auto sender = [](qz_net::quic::Connection c, qz_net::quic::SendStream s, cl::LocalClipboard l) -> asio::awaitable<void> {
    try {
      co_await cl::write_stream(std::move(c), std::move(s), std::move(l));
    } catch (const std::exception& e) {
      qz_base::log::warn(fmt::format("clipboard send stopped: {}", e.what()));
    }
  };
  auto receiver = [](qz_net::quic::RecvStream r, qz_base::UnboundedSender<cl::ClipboardMsg> t) -> asio::awaitable<void> {
    try {
      co_await cl::read_stream(std::move(r), std::move(t));
    } catch (const std::exception& e) {
      qz_base::log::warn(fmt::format("clipboard receive stopped: {}", e.what()));
    }
  };
  auto rt = co_await qz_base::current_runtime();
  rt.spawn("qz-clip-out", sender(connection, std::move(stream.first), std::move(local))).detach();
  rt.spawn("qz-clip-in", receiver(std::move(stream.second), std::move(tx))).detach();
}

}  // namespace qz_host::linux
