// The directory connection: a hosted directory (a ws/wss/http/https URL) over WebSocket, a
// self-hosted one (an "ip:port" address) over QUIC pinned to its certificate fingerprint. The
// caller gets a sending half and a receiving half, owned separately.
//
//   auto [tx, rx] = co_await qz_signal::transport::connect(address, fingerprint, token);
//   co_await tx.send(qz_signal::Lookup{"desk"});
//   std::optional<qz_signal::Response> r = co_await rx.recv();   // nothing: the directory ended it
//   co_await tx.close();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "signal/message.hpp"
#include "signal/quic.hpp"
#include "signal/wss.hpp"

namespace qz_signal::transport {

using IpFamily = wss::IpFamily;

// The host name of the hosted directory service.
inline constexpr std::string_view kHostedDirectoryHost = "directory.quenzel.net";

// The WebSocket URL of a hosted directory address, or none for a self-hosted one. The scheme is
// matched exactly ("wss://", "https://" give wss; "ws://", "http://" give ws); trailing slashes
// go; a path holding "/v1/" is kept, any other gets "/v1/registry" appended.
std::optional<std::string> hosted_url(std::string_view address);
bool is_hosted(std::string_view address);

class Tx {
 public:
  explicit Tx(wss::WssTx tx) : carrier_(std::move(tx)) {}
  explicit Tx(quic::QuicTx tx) : carrier_(std::move(tx)) {}
  boost::asio::awaitable<void> send(Request request);
  // Never fails. Over QUIC it returns once the close frame has been handed to the socket, so the
  // directory hears of the end at once even when the program ends right after.
  boost::asio::awaitable<void> close();

 private:
  std::variant<wss::WssTx, quic::QuicTx> carrier_;
};

class Rx {
 public:
  explicit Rx(wss::WssRx rx) : carrier_(std::move(rx)) {}
  explicit Rx(quic::QuicRx rx) : carrier_(std::move(rx)) {}
  boost::asio::awaitable<std::optional<Response>> recv();

 private:
  std::variant<wss::WssRx, quic::QuicRx> carrier_;
};

boost::asio::awaitable<std::pair<Tx, Rx>> connect(std::string address, std::optional<std::string> fingerprint,
                                                 std::optional<std::string> token);

boost::asio::awaitable<std::pair<Tx, Rx>> connect_family_from(std::string address,
                                                             std::optional<std::string> fingerprint,
                                                             std::optional<std::string> token,
                                                             std::optional<IpFamily> family,
                                                             std::optional<boost::asio::ip::address> source);

}  // namespace qz_signal::transport
