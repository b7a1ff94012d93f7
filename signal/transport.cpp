/*
 * Picks the carrier for a directory connection from the form of its address and hides that choice
 * from the caller. An address with a web scheme is rewritten to a WebSocket URL and dialled with
 * the token; any other goes to QUIC with the fingerprint. Both ways end in a Tx and an Rx whose
 * variants hold the matching halves, and each later call looks at the variant and forwards to the
 * carrier inside.
 */
#include "signal/transport.hpp"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace qz_signal::transport {

std::optional<std::string> hosted_url(std::string_view address) {
  std::string_view scheme;
  std::string_view rest;
  for (auto [prefix, mapped] : {std::pair{"wss://", "wss"}, std::pair{"https://", "wss"}, std::pair{"ws://", "ws"},
                                std::pair{"http://", "ws"}}) {
    if (address.starts_with(prefix)) {
      scheme = mapped;
      rest = address.substr(std::string_view(prefix).size());
      break;
    }
  }
  if (scheme.empty()) return std::nullopt;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Has to come before the "/v1/" test below, which would keep this path as it stands instead of
  // turning it into the registry path.
  if (rest == fmt::format("{}/v1/signal", kHostedDirectoryHost)) {
    return fmt::format("{}://{}/v1/registry", scheme, kHostedDirectoryHost);
  }
  if (rest.find("/v1/") != std::string_view::npos) return fmt::format("{}://{}", scheme, rest);
  return fmt::format("{}://{}/v1/registry", scheme, rest);
}

bool is_hosted(std::string_view address) { return hosted_url(address).has_value(); }

boost::asio::awaitable<void> Tx::send(Request request) {
  if (auto* w = std::get_if<wss::WssTx>(&carrier_)) {
    auto op = w->send(std::move(request));
    co_await std::move(op);
  } else {
    auto op = std::get<quic::QuicTx>(carrier_).send(std::move(request));
    co_await std::move(op);
  }
}

boost::asio::awaitable<void> Tx::close() {
  if (auto* w = std::get_if<wss::WssTx>(&carrier_)) {
    auto op = w->close();
    co_await std::move(op);
  } else {
    // QUIC's close call is not awaited, so the wait for the connection's end is a separate step
    // here.
    auto& q = std::get<quic::QuicTx>(carrier_);
    q.close();
    // The close frame is written on the connection's strand; waiting for the connection's end
    // (which comes right after that write) lets a caller that stops next, or a runtime that shuts
    // down next, leave without the frame still queued.
    try {
      auto ended = q.connection().closed();
      (void)co_await std::move(ended);
    } catch (const boost::system::system_error& e) {
      // A cancelled wait is passed on to the caller. Other errors are swallowed, since they too
      // mean that there is no connection left to wait for.
      if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
  }
}

boost::asio::awaitable<std::optional<Response>> Rx::recv() {
  if (auto* w = std::get_if<wss::WssRx>(&carrier_)) {
    auto op = w->recv();
    co_return co_await std::move(op);
  }
  auto op = std::get<quic::QuicRx>(carrier_).recv();
  co_return co_await std::move(op);
}

boost::asio::awaitable<std::pair<Tx, Rx>> connect(std::string address, std::optional<std::string> fingerprint,
                                                 std::optional<std::string> token) {
  auto op = connect_family_from(std::move(address), std::move(fingerprint), std::move(token), std::nullopt,
                                std::nullopt);
  co_return co_await std::move(op);
}

boost::asio::awaitable<std::pair<Tx, Rx>> connect_family_from(std::string address,
                                                             std::optional<std::string> fingerprint,
                                                             std::optional<std::string> token,
                                                             std::optional<IpFamily> family,
                                                             std::optional<boost::asio::ip::address> source) {
  auto url = hosted_url(address);
  if (!url) {
    // Checked before dialling, because a self-hosted peer is recognised by its fingerprint alone.
    // The token is not used on this branch.
    if (!fingerprint) qz_base::fail("a self-hosted directory needs its certificate fingerprint (signal-fp)");
    auto op = quic::connect_from(address, *fingerprint, family, source);
    auto [tx, rx] = co_await std::move(op);
    co_return std::pair<Tx, Rx>(Tx(std::move(tx)), Rx(std::move(rx)));
  }
  auto op = wss::connect_family_from(std::move(*url), std::move(token), family, source);
  auto [tx, rx] = co_await std::move(op);
  co_return std::pair<Tx, Rx>(Tx(std::move(tx)), Rx(std::move(rx)));
}

}  // namespace qz_signal::transport
