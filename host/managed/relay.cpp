#include "host/managed/relay.hpp"

#include <atomic>
#include <cstdio>
#include <memory>

#include "base/runtime.hpp"
#include "signal/login.hpp"

namespace qz_stream::managed_session {

namespace {

std::string relay_url(const ManagedHostPolicy& policy) { return policy.authority + "v2/host/turn/credentials"; }

void warn(const std::string& line) { diagnostic_output::stderr_line(line); }

}  // namespace

boost::asio::awaitable<std::optional<qz_net::turn::TurnConfig>> turn_config(PolicyRef policy) {
  const std::string url = relay_url(*policy);
  std::optional<qz_net::turn::TurnConfig> config;
  std::string failure;
  auto fetch = [&url, &policy, &config, &failure] {
    try {
      config = qz_signal::login::fetch_turn_credentials_at_blocking(url, policy->host_token);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  };
  try {
    co_await qz_base::spawn_blocking(std::move(fetch));
  } catch (const std::exception& e) {
    warn(fmt::format("managed relay credential request failed: {}; continuing direct", e.what()));
    co_return std::nullopt;
  }
  if (!failure.empty()) {
    warn(fmt::format("managed relay credentials: {}; continuing direct", failure));
    co_return std::nullopt;
  }
  co_return config;
}

std::optional<TurnRenewal> turn_renewal(PolicyRef policy) {
  auto warned = std::make_shared<std::atomic<bool>>(false);
  return TurnRenewal([url = relay_url(*policy), policy, warned]() -> std::optional<qz_net::turn::TurnConfig> {
    try {
      auto config = qz_signal::login::fetch_turn_credentials_at_blocking(url, policy->host_token);
      warned->store(false);
      return config;
    } catch (const std::exception& e) {
      if (!warned->exchange(true)) warn(fmt::format("managed relay renewal unavailable: {}", e.what()));
      return std::nullopt;
    }
  });
}

}  // namespace qz_stream::managed_session
