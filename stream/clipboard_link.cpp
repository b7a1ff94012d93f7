#include "stream/clipboard_link.hpp"

#include <array>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "stream/clipboard_x11.hpp"

namespace qz_stream::clipboard_link {

namespace cp = qz_proto::clipboard;
using namespace std::chrono_literals;

LocalClipboard::~LocalClipboard() { stop_and_join(); }

void LocalClipboard::stop_and_join() noexcept {
  if (stop_) stop_->store(true);
  if (!thread_.joinable()) return;
  try {
    thread_.join();
  } catch (const std::exception& e) {
    qz_base::log::warn(fmt::format("clipboard: the link thread failed: {}", e.what()));
  }
}

LocalClipboard::Next LocalClipboard::try_recv() {
  for (;;) {
    auto r = changes_.try_recv();
    if (r.status == qz_base::RecvStatus::Closed) return {std::nullopt, true};
    if (r.status != qz_base::RecvStatus::Value) return {};
    LocalChange& c = *r.value;
    bool deliver;
    if (controls_.generation) {
      deliver = c.sync || (controls_.enabled->load() && c.generation && *c.generation == controls_.generation->load());
    } else {
      deliver = c.sync || (controls_.enabled->load() && !c.generation);
    }
    if (deliver) return {std::move(c.text), false};
  }
}

namespace {

void link_loop(Incoming incoming, Controls controls, qz_base::UnboundedSender<LocalChange> out,
               std::shared_ptr<std::atomic<bool>> stop) {
  clipboard_x11::Clipboard clipboard;
  while (!stop->load()) {
    if (controls.sync->exchange(false)) {
      if (auto text = clipboard.poll(); text && text->size() <= cp::kMaxText) {
        (void)out.send(LocalChange{std::move(*text), true, std::nullopt});
      }
    }
    // The peer's texts.
    std::visit(
        [&](auto& rx) {
          for (;;) {
            auto r = rx.try_recv();
            if (r.status != qz_base::RecvStatus::Value) break;
            using M = std::decay_t<decltype(*r.value)>;
            if constexpr (std::is_same_v<M, LentText>) {
              // Copied on this thread; the buffer goes back to the reader at once.
              const bool take = controls.enabled->load() && !controls.generation;
              std::string text = take ? *r.value->text : std::string();
              (void)r.value->back.send(std::move(r.value->text));
              if (take) clipboard.set(std::move(text));
            } else {
              if (!controls.enabled->load()) continue;
              if (controls.generation && r.value->first == controls.generation->load()) {
                clipboard.set(std::move(r.value->second.text));
              }
            }
          }
        },
        incoming);

    // The desktop's copies.
    if (auto text = clipboard.poll(); text && controls.enabled->load()) {
      if (text->size() > cp::kMaxText) {
        qz_base::log::warn(fmt::format(
            "clipboard: not sharing {} bytes of copied text (limit {}). It is left alone rather than sent short, "
            "which would paste as plausible-looking but wrong content.",
            text->size(), cp::kMaxText));
      } else {
        std::optional<std::uint64_t> gen;
        if (controls.generation) gen = controls.generation->load();
        if (!out.send(LocalChange{std::move(*text), false, gen})) break;
      }
    }
    std::this_thread::sleep_for(15ms);
  }
}

}  // namespace

LocalClipboard start_with_controls(Incoming incoming, Controls controls) {
  auto [tx, rx] = qz_base::unbounded_channel<LocalChange>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  qz_base::Thread thread("qz-clipboard", [incoming = std::move(incoming), controls, tx = std::move(tx), stop]() mutable {
    link_loop(std::move(incoming), std::move(controls), std::move(tx), std::move(stop));
  });
  return LocalClipboard(std::move(rx), std::move(controls), std::move(stop), std::move(thread));
}

LocalClipboard start(Incoming incoming) { return start_with_controls(std::move(incoming), Controls{}); }

boost::asio::awaitable<std::variant<ClipboardMsg, cp::ClipError>> read_record(qz_net::quic::RecvStream& recv) {
  std::array<std::uint8_t, cp::kHeaderLen> header{};
  co_await recv.read_exact(header);
  auto len = cp::body_length(header);
  if (auto* e = std::get_if<cp::ClipError>(&len)) {
    throw qz_base::Error(fmt::format("clipboard stream is unreadable: {}", cp::message(*e)));
  }
  std::string body(std::get<std::size_t>(len), '\0');
  if (!body.empty()) {
    co_await recv.read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
  }
  co_return cp::parse_body(header[0], std::move(body));
}

void report_skipped(const cp::ClipError& error) {
  if (const auto* k = std::get_if<cp::UnknownKind>(&error)) {
    qz_base::log::warn(fmt::format("clipboard: ignoring unsupported content (kind {})", k->kind));
  } else {
    qz_base::log::warn(fmt::format("clipboard: dropping a message: {}", cp::message(error)));
  }
}

boost::asio::awaitable<void> read_stream(qz_net::quic::RecvStream recv, qz_base::Sender<LentText> out) {
  auto [back, buffers] = qz_base::unbounded_channel<std::shared_ptr<std::string>>();
  for (std::size_t i = 0; i < kIncomingQueue; ++i) (void)back.send(std::make_shared<std::string>());
  for (;;) {
    auto lent = co_await buffers.recv();
    if (!lent) co_return;
    std::shared_ptr<std::string> buffer = std::move(*lent);
    std::array<std::uint8_t, cp::kHeaderLen> header{};
    try {
      co_await recv.read_exact(header);
      auto len = cp::body_length(header);
      if (auto* e = std::get_if<cp::ClipError>(&len)) {
        throw qz_base::Error(fmt::format("clipboard stream is unreadable: {}", cp::message(*e)));
      }
      // The buffer keeps what it once took: after the first records nothing more is made here.
      buffer->resize(std::get<std::size_t>(len));
      if (!buffer->empty()) {
        co_await recv.read_exact(std::span(reinterpret_cast<std::uint8_t*>(buffer->data()), buffer->size()));
      }
    } catch (const qz_net::quic::StreamError&) {
      co_return;
    } catch (const qz_net::quic::ConnectionError&) {
      co_return;
    }
    if (auto error = cp::check_body(header[0], *buffer)) {
      report_skipped(*error);
      (void)back.send(std::move(buffer));
      continue;
    }
    // Named first: g++ 12 destroys an aggregate temporary of a co_await expression twice.
    LentText lent_text{std::move(buffer), back};
    if (!co_await out.send(std::move(lent_text))) co_return;
  }
}

boost::asio::awaitable<void> write_stream(qz_net::quic::Connection connection, qz_net::quic::SendStream send,
                                          LocalClipboard& local) {
  std::vector<std::uint8_t> out;
  for (;;) {
    if (connection.close_reason()) co_return;
    auto next = local.try_recv();
    if (next.text) {
      if (ClipboardMsg{std::move(*next.text)}.encode(out)) continue;  // over the limit: dropped
      co_await send.write_all(out);
    } else if (next.gone) {
      co_return;
    } else {
      co_await qz_base::sleep_for(qz_base::default_clock(), 250ms);
    }
  }
}

}  // namespace qz_stream::clipboard_link
