// One pending operation of the QUIC layer: an Asio completion handler parked on the endpoint's
// strand until the protocol state can answer it.
//
// `start_on(strand, start)` makes an awaitable; `start(waiter)` runs on the strand and either
// completes the waiter at once or keeps it in a list of the state it waits for. A waiter that is
// cancelled (Asio cancellation slot) is failed with operation_aborted on the strand and becomes
// inert, so lists simply skip waiters that are already done.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qz_net::quic::detail {

template <class T>
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool done() const noexcept { return handler_ == nullptr; }
  void complete(T value) {
    if (auto h = std::move(handler_)) h->invoke(nullptr, std::move(value));
  }
  void fail(std::exception_ptr error) {
    if (auto h = std::move(handler_)) h->invoke(std::move(error), T{});
  }
  template <class E>
  void fail_with(const E& error) {
    fail(std::make_exception_ptr(error));
  }
  // Runs on the strand when the operation is cancelled, before the waiter fails.
  std::function<void()> on_cancel;

  template <class Handler>
  void set_handler(Handler&& handler) {
    handler_ = std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void invoke(std::exception_ptr error, T value) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& h)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)),
          slot(boost::asio::get_associated_cancellation_slot(handler)) {}
    void invoke(std::exception_ptr error, T value) override {
      // The handler's runtime may finish and go as soon as the handler has run there, while this
      // thread still holds copies of its executor (a strand's copy reaches into the runtime when
      // it goes). So the handler waits until this thread has let go of every copy; the one
      // tracked reference travels with the handler and is released on the handler's thread.
      auto released = std::make_shared<std::atomic<bool>>(false);
      {
        auto ex = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
        boost::asio::post(ex, [h = std::move(handler), slot = slot, error = std::move(error),
                               value = std::move(value), guard = std::move(work), released]() mutable {
          released->wait(false);
          if (slot.is_connected()) slot.clear();
          std::move(h)(std::move(error), std::move(value));
        });
      }
      released->store(true);
      released->notify_all();
    }
    Handler handler;
    boost::asio::any_io_executor work;
    boost::asio::cancellation_slot slot;
  };
  std::unique_ptr<Base> handler_;
};

template <class T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

// Completes every waiter of `list` that is still pending with a copy of `value`.
template <class T, class List>
void complete_all(List& list, const T& value) {
  auto taken = std::move(list);
  list.clear();
  for (auto& w : taken) w->complete(value);
}

template <class List>
void fail_all(List& list, const std::exception_ptr& error) {
  auto taken = std::move(list);
  list.clear();
  for (auto& w : taken) w->fail(error);
}

// The first waiter of `list` that is still pending, removed from it; null when none is.
template <class List>
auto take_pending(List& list) -> typename List::value_type {
  while (!list.empty()) {
    auto w = std::move(list.front());
    list.pop_front();
    if (!w->done()) return w;
  }
  return nullptr;
}

template <class T, class Start>
auto start_on(const boost::asio::any_io_executor& strand, Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      [strand](auto handler, Start start) {
        auto waiter = std::make_shared<Waiter<T>>();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        waiter->set_handler(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter<T>>(waiter), strand](boost::asio::cancellation_type) {
            boost::asio::post(strand, [weak] {
              auto w = weak.lock();
              if (!w || w->done()) return;
              if (w->on_cancel) w->on_cancel();
              w->fail(std::make_exception_ptr(
                  boost::system::system_error(boost::asio::error::operation_aborted)));
            });
          });
        }
        boost::asio::post(strand, [waiter = std::move(waiter), start = std::move(start)]() mutable {
          start(waiter);
        });
      },
      boost::asio::use_awaitable, std::move(start));
}

}  // namespace qz_net::quic::detail
