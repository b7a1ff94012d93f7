#include "tests/fakes/team_controller.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"

namespace qz_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

struct FakeTeamController::Impl {
  Impl() : rt(qz_base::Runtime::multi_thread({.name = "qz-fake-team", .workers = 2})) {}
  qz_base::Runtime rt;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Mode mode = Mode::Accept;
  std::vector<std::string> messages;
  bool close_after = false;
  std::size_t attempts = 0;
  std::vector<TeamConnection> records;
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<Ws>>> open;
  std::vector<std::shared_ptr<tcp::socket>> hung;

  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
};

namespace {

using Impl = FakeTeamController::Impl;

asio::awaitable<void> session(std::shared_ptr<Impl> impl, tcp::socket socket) {
  FakeTeamController::Mode mode;
  std::vector<std::string> messages;
  bool close_after;
  {
    std::lock_guard lock(impl->mu);
    ++impl->attempts;
    mode = impl->mode;
    messages = impl->messages;
    close_after = impl->close_after;
  }
  impl->cv.notify_all();
  if (mode == FakeTeamController::Mode::Hang) {
    impl->update([&] { impl->hung.push_back(std::make_shared<tcp::socket>(std::move(socket))); });
    co_return;
  }
  auto ws = std::make_shared<Ws>(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  co_await http::async_read(ws->next_layer(), buffer, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (mode == FakeTeamController::Mode::Refuse) {
    http::response<http::string_body> res{http::status::service_unavailable, 11};
    res.set(http::field::connection, "close");
    res.prepare_payload();
    co_await http::async_write(ws->next_layer(), res, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  std::size_t index = 0;
  const auto self_executor = co_await asio::this_coro::executor;
  impl->update([&] {
    TeamConnection rec;
    rec.target = std::string(req.target());
    if (auto it = req.find(http::field::authorization); it != req.end()) rec.authorization = std::string(it->value());
    impl->records.push_back(rec);
    index = impl->records.size() - 1;
    impl->open.emplace_back(self_executor, ws);
  });
  ws->control_callback([impl, index](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) impl->update([&] { ++impl->records[index].pings; });
  });
  co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    impl->update([&] { impl->records[index].ended = true; });
    co_return;
  }
  for (const auto& m : messages) {
    ws->text(true);
    co_await ws->async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  if (close_after && !ec) {
    co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }
  for (;;) {
    beast::flat_buffer in;
    co_await ws->async_read(in, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      const bool by_client = ec == websocket::error::closed;
      impl->update([&] {
        impl->records[index].closed_by_client = by_client && !close_after;
        impl->records[index].ended = true;
      });
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> impl) {
  for (;;) {
    tcp::socket s = co_await impl->acceptor->async_accept(asio::use_awaitable);
    impl->rt.spawn("qz-fake-team-conn", session(impl, std::move(s))).detach();
  }
}

}  // namespace

FakeTeamController::FakeTeamController() : impl_(std::make_shared<Impl>()) {
  impl_->acceptor.emplace(impl_->rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->port = impl_->acceptor->local_endpoint().port();
  impl_->rt.spawn("qz-fake-team", accept_loop(impl_)).detach();
}

FakeTeamController::~FakeTeamController() {
  impl_->rt.shutdown(std::chrono::seconds(5));
  std::lock_guard lock(impl_->mu);
  impl_->hung.clear();
  impl_->open.clear();
  impl_->acceptor.reset();
}

std::string FakeTeamController::address() const { return fmt::format("http://127.0.0.1:{}/team/api?org=1", impl_->port); }

void FakeTeamController::set_mode(Mode mode) {
  impl_->update([&] { impl_->mode = mode; });
}

void FakeTeamController::script(std::vector<std::string> messages, bool close_after) {
  impl_->update([&] {
    impl_->messages = std::move(messages);
    impl_->close_after = close_after;
  });
}

std::size_t FakeTeamController::attempts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->attempts;
}

std::vector<TeamConnection> FakeTeamController::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

bool FakeTeamController::wait_attempts(std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->attempts >= n; });
}

bool FakeTeamController::wait_ended(std::size_t index, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->records.size() > index && impl_->records[index].ended; });
}

bool FakeTeamController::wait_pings(std::size_t index, int n, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit,
                            [&] { return impl_->records.size() > index && impl_->records[index].pings >= n; });
}

void FakeTeamController::close_all() {
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<Ws>>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [ex, w] : impl_->open) {
      if (auto p = w.lock()) all.emplace_back(ex, p);
    }
  }
  for (auto& [ex, ws] : all) {
    // On the session's own strand, so the shutdown never races its read.
    asio::post(ex, [ws = ws] {
      boost::system::error_code ec;
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    });
  }
}

}  // namespace qz_test
