// The persistent host's accept loop and shutdown. Connections are taken as the endpoint hands
// them over, before their handshake, so at most 8 exist in any state: a ninth is refused at once
// without a handshake, and one that does not finish its handshake within 5 s is dropped. SIGTERM,
// the endpoints closing or the capture groups' terminal failure end the loop; the shutdown then
// tells every connection task, closes the endpoints, drains the tasks for at most 10 s and
// retires the capture groups.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_host::linux_persistent {

inline constexpr std::size_t kMaxConnectionTasks = 8;
inline constexpr auto kHandshakeLimit = std::chrono::seconds(5);
inline constexpr auto kDrainLimit = std::chrono::seconds(10);
inline constexpr auto kCancelLimit = std::chrono::seconds(2);
// The refusal of a connection beyond the task limit, before any handshake.
inline constexpr std::uint64_t kRefusedCode = 2;
inline constexpr std::string_view kRefusedReason = "too many persistent connections";
// What every viewer of a stopping host is closed with (code 0), by its task or by the endpoints,
// so that whichever close reaches a connection first says the same.
inline constexpr std::string_view kStoppingReason = "host stopping";

// One incoming connection, its handshake not yet done.
struct Incoming {
  qz_net::quic::Connection connection;
  bool relay = false;  // it came through the support relay endpoint
};

struct AcceptLoop {
  std::optional<qz_base::RuntimeHandle> runtime;  // required: the connection tasks run on it
  qz_base::Clock* clock = nullptr;  // the machine's when null
  // The next incoming connection, or nullopt once the endpoints accept no more.
  std::function<boost::asio::awaitable<std::optional<Incoming>>()> accept;
  // True once SIGTERM arrived (a watch whose sender is gone counts as true).
  qz_base::WatchReceiver<bool> stop;
  // The capture groups' terminal failure category; 0 while there is none.
  qz_base::WatchReceiver<std::uint8_t> terminal;
  // Admission and serving of one established connection; an error may carry a PersistentExit.
  std::function<boost::asio::awaitable<void>(qz_net::quic::Connection, bool relay)> serve;
  // Admission refuses new viewers from now on.
  std::function<void()> begin_shutdown;
  // Closes every connection on the endpoints and accepts no more.
  std::function<void(std::uint64_t code, std::string_view reason)> close_endpoints;
  // Retires the capture groups; throws their error.
  std::function<boost::asio::awaitable<void>()> shutdown_groups;
  // Standard error when empty.
  std::function<void(const std::string&)> line;
  // Hears the number of connection tasks after each change.
  std::function<void(std::size_t)> on_tasks;
};

// The loop and the shutdown. Throws "persistent Linux connection drain timed out", "persistent
// Linux terminal failure category {}", the groups' shutdown error (with the context "terminal
// Linux capture retirement failed" after a terminal failure), or returns after a clean stop.
boost::asio::awaitable<void> run_group_validation(AcceptLoop loop);

}  // namespace qz_host::linux_persistent
