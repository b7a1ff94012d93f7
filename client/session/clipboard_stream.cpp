#include "client/session/clipboard_stream.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "stream/clipboard_link.hpp"

namespace qz_client::linux {

namespace asio = boost::asio;
namespace cl = qz_stream::clipboard_link;
namespace cp = qz_proto::clipboard;

namespace {

asio::awaitable<void> send_task(qz_net::quic::Connection conn, qz_net::quic::SendStream send, cl::LocalClipboard local) {
  try {
    co_await cl::write_stream(std::move(conn), std::move(send), local);
  } catch (const std::exception& e) {
    qz_base::log::warn(fmt::format("clipboard send stopped: {}", e.what()));
  }
}

}  // namespace

asio::awaitable<void> clipboard_receive_task(ClipboardStreamInputs in) {
  qz_net::quic::BiStream stream;
  try {
    stream = co_await in.connection.open_bi();
  } catch (const std::exception& e) {
    qz_base::log::warn(fmt::format("clipboard stream open failed: {}", e.what()));
    co_return;
  }
  try {
    const std::uint8_t tag = 3;
    co_await stream.first.write_all(std::span<const std::uint8_t>(&tag, 1));
  } catch (const std::exception& e) {
    qz_base::log::warn(fmt::format("clipboard stream announce failed: {}", e.what()));
    co_return;
  }
  if (in.current->load() != in.generation) co_return;
  auto [tx, rx] = qz_base::unbounded_channel<std::pair<std::uint64_t, cl::ClipboardMsg>>();
  cl::Controls controls{in.sync, in.enabled, in.current};
  cl::LocalClipboard local = cl::start_with_controls(cl::Incoming(std::move(rx)), std::move(controls));
  // Up from here until this task ends, unless a newer connection's link has taken the word.
  struct LinkUp {
    std::shared_ptr<std::atomic<std::uint64_t>> word;
    std::uint64_t value;
    ~LinkUp() {
      if (word) word->compare_exchange_strong(value, 0);
    }
  } link_up{in.link, (in.generation << 1) | 1};
  if (in.link) in.link->store(link_up.value);
  auto rt = co_await qz_base::current_runtime();
  rt.spawn("clipboard-send", send_task(in.connection, std::move(stream.first), std::move(local))).detach();
  for (;;) {
    std::variant<cl::ClipboardMsg, cp::ClipError> rec;
    try {
      rec = co_await cl::read_record(stream.second);
    } catch (const qz_net::quic::StreamError&) {
      co_return;
    } catch (const qz_net::quic::ConnectionError&) {
      co_return;
    } catch (const std::exception& e) {
      qz_base::log::warn(fmt::format("clipboard receive stopped: {}", e.what()));
      co_return;
    }
    if (auto* m = std::get_if<cl::ClipboardMsg>(&rec)) {
      if (in.current->load() != in.generation || !in.enabled->load()) continue;
      if (!tx.send({in.generation, std::move(*m)})) co_return;
    } else {
      cl::report_skipped(std::get<cp::ClipError>(rec));
    }
  }
}

}  // namespace qz_client::linux
