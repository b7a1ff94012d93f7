/*
 * Obtains TURN relay credentials from a hosted directory in two ways: a coroutine that makes one
 * request, and a blocking callback that can be called again and again. Both give none unless the
 * address is a hosted one, look up a stored credential, hold it under a wipe guard and name the
 * same default relay server in the request. The callback turns exceptions into none, while the
 * coroutine lets them reach whoever awaits it.
 */
#include "host/directory/turn_renewal.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "signal/login.hpp"
#include "signal/transport.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "stream/settings.hpp"

namespace qz_stream::signal_client {

std::string default_relay_server() {
  if (auto v = settings::Conf::load(settings::host_path()).get("relay-server"); v && !v->empty()) return *v;
  return std::string(qz_signal::login::kDefaultRelayServer);
}

std::optional<TurnRenewal> turn_renewal(std::optional<std::string> directory_address, account::Role role,
                                        TurnRenewalHooks hooks) {
  if (!directory_address || !qz_signal::transport::is_hosted(*directory_address)) return std::nullopt;
  // std::function may be copied, so the flag is shared: copies of the callback see one state, and
  // the atomic lets them run on different threads.
  auto warned = std::make_shared<std::atomic<bool>>(false);
  return TurnRenewal([address = *directory_address, role, warned,
                      hooks = std::move(hooks)]() -> std::optional<qz_net::turn::TurnConfig> {
    std::optional<std::string> credential;
    try {
      credential = hooks.credential ? hooks.credential(role) : account::strict_token_for(role);
    } catch (const std::exception&) {
      // An unreadable credential gives none without a line and leaves the warned flag as it was.
      return std::nullopt;
    }
    if (!credential) return std::nullopt;
    const qz_base::WipeOnExit wipe(*credential);
    try {
      auto config = hooks.fetch ? hooks.fetch(address, *credential)
                                : qz_signal::login::fetch_turn_credentials_blocking(address, *credential,
                                                                                     default_relay_server());
      warned->store(false);
      return config;
    } catch (const std::exception& e) {
      // exchange sets the flag and returns its old value in one step, so when several threads fail
      // together just one of them writes the line.
      if (!warned->exchange(true)) {
        const std::string line = fmt::format("TURN credentials could not be renewed: {}", e.what());
        if (hooks.err) {
          hooks.err(line);
        } else {
          qz_base::log::warn(line);
        }
      }
      return std::nullopt;
    }
  });
}

boost::asio::awaitable<std::optional<qz_net::turn::TurnConfig>> turn_config_for(
    std::optional<std::string> directory_address) {
  if (!directory_address || !qz_signal::transport::is_hosted(*directory_address)) co_return std::nullopt;
  const auto profile = configdir::dir();
  if (!profile) co_return std::nullopt;
  auto resolving = account::resolve_token_in(*directory_address, *profile, account::Role::Host);
  std::optional<std::string> credential = co_await std::move(resolving);
  if (!credential) co_return std::nullopt;
  // The guard lives in the coroutine frame, so the credential stays usable until the awaited
  // request has ended, also when that throws.
  const qz_base::WipeOnExit wipe(*credential);
  auto fetching = qz_signal::login::fetch_turn_credentials(*directory_address, *credential, default_relay_server());
  co_return co_await std::move(fetching);
}

}  // namespace qz_stream::signal_client
