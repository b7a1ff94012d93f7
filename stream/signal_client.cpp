#include "stream/signal_client.hpp"

#include <exception>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "base/secret.hpp"
#include "signal/transport.hpp"
#include "stream/account_store.hpp"

// g++ 12 at -O2 takes these coroutines' frames for ones made by the global operator new and warns
// that Asio's frame allocator frees them (a false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qz_stream::signal_client {

boost::asio::awaitable<std::optional<std::string>> connection_token(std::string directory_url,
                                                                    account::Role role) {
  if (!qz_signal::transport::is_hosted(directory_url)) co_return std::nullopt;
  auto resolve = account::resolve_token(std::move(directory_url), role);
  co_return co_await std::move(resolve);
}

boost::asio::awaitable<qz_signal::Response> ask_inner(std::string directory_url,
                                                      std::optional<std::string> fingerprint,
                                                      qz_signal::Request request) {
  auto lookup = connection_token(directory_url, account::Role::Viewer);
  std::optional<std::string> token = co_await std::move(lookup);
  const qz_base::WipeOnExit wipe(token);

  auto connecting = qz_signal::transport::connect(directory_url, std::move(fingerprint), token);
  auto [tx, rx] = co_await std::move(connecting);

  auto sending = tx.send(std::move(request));
  co_await std::move(sending);

  std::optional<qz_signal::Response> answer;
  for (int replies = 0; replies < kMaxReplies && !answer;) {
    ++replies;
    auto receiving = rx.recv();
    std::optional<qz_signal::Response> reply = co_await std::move(receiving);
    if (!reply) qz_base::fail("directory closed the connection without answering");
    if (!qz_signal::is_directive(*reply)) answer = std::move(reply);
  }

  auto closing = tx.close();
  co_await std::move(closing);
  if (!answer) qz_base::fail("directory sent only directives, never an answer to the question asked");
  co_return std::move(*answer);
}

namespace {

using Outcome = std::variant<qz_signal::Response, std::exception_ptr>;

// The question's own failures come back as values, so that a time-out inside it (the resolver's)
// is not mistaken for the ask's limit. A failure caused by the limit's cancellation stays an
// exception, which the limit then reports.
boost::asio::awaitable<Outcome> as_outcome(boost::asio::awaitable<qz_signal::Response> op) {
  std::exception_ptr failure;
  try {
    qz_signal::Response answer = co_await std::move(op);
    // The limit's cancellation can end the close after the answer came, and an aborted close
    // does not fail: the limit still ended the ask, so the limit reports it.
    auto cancelled = co_await boost::asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != boost::asio::cancellation_type::none) qz_base::fail("ask cancelled by its limit");
    co_return answer;
  } catch (...) {
    failure = std::current_exception();
  }
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
  co_return failure;
}

}  // namespace

boost::asio::awaitable<qz_signal::Response> ask(std::string directory_url, std::optional<std::string> fingerprint,
                                                qz_signal::Request request, qz_base::Clock& clock) {
  auto inner = as_outcome(ask_inner(std::move(directory_url), std::move(fingerprint), std::move(request)));
  Outcome outcome;
  try {
    auto limited = qz_base::timeout(clock, kAskLimit, std::move(inner));
    outcome = co_await std::move(limited);
  } catch (const qz_base::TimedOut&) {
    qz_base::fail("directory lookup timed out; retry when the network is reachable");
  }
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
  co_return std::get<qz_signal::Response>(std::move(outcome));
}

boost::asio::awaitable<std::vector<qz_signal::HostInfo>> list(std::string directory_url,
                                                              std::optional<std::string> fingerprint,
                                                              qz_base::Clock& clock) {
  auto question = ask(std::move(directory_url), std::move(fingerprint), qz_signal::Request{qz_signal::List{}}, clock);
  qz_signal::Response answer = co_await std::move(question);
  if (auto* hosts = std::get_if<qz_signal::Hosts>(&answer)) co_return std::move(hosts->hosts);
  qz_base::fail("unexpected signaling response: {}", qz_signal::debug(answer));
}

}  // namespace qz_stream::signal_client

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
