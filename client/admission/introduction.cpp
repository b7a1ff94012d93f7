// The Team host found and introduced: the lookup with its retries, the direct introduction that
// hands the viewer's own candidates and an armed rendezvous to the host, the relay permission,
// and the two providers the endpoints call to find the host again.
#include <algorithm>

#include "base/log.hpp"
#include "stream/team/directory.hpp"
#include "client/connect/direct.hpp"
#include "client/connect/reach.hpp"
#include "client/connect/signal_lookup.hpp"
#include "net/stun.hpp"
#include "stream/managed/policy.hpp"

namespace qz_stream::team_directory {

namespace asio = boost::asio;
using qz_stream::diagnostic_output::stderr_line;

namespace {

constexpr int kLookupAttempts = 3;
constexpr auto kLookupPause = std::chrono::milliseconds(400);

std::vector<std::string> texts(const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(qz_net::stun::to_text(a));
  return out;
}

bool same_fingerprint(const ResolvedTarget& a, const ResolvedTarget& b) {
  return qz_net::fingerprint_equal(a.fingerprint, b.fingerprint);
}

}  // namespace

Introduced judge_introduction(const Response& response, std::string_view workspace_id, std::string_view host_id) {
  const std::uint16_t status = response.status;
  if (status == 200) {
    auto answer = read_bounded_json<TargetResponse>(response, kTargetMaxBytes);
    return {validate_target(std::move(answer), workspace_id, host_id), std::nullopt};
  }
  if (status == 400 || status == 404 || status == 503) {
    return {std::nullopt, fmt::format("Team direct introduction unavailable (HTTP {}); trying advertised routes",
                                      managed_session::status_text(status))};
  }
  const auto body = read_bounded_json<ErrorResponse>(response, kErrorMaxBytes);
  if (status == 409 && body.code == "desktop_unavailable") throw qz_net::reach::HostDesktopUnavailable();
  if (status == 409 && body.code == "rendezvous_unavailable") {
    return {std::nullopt, std::string("Team host has no introduction channel; trying advertised routes")};
  }
  qz_base::fail("Team direct introduction rejected (HTTP {}); check host status and access",
                managed_session::status_text(status));
}

asio::awaitable<ResolvedTarget> TeamDirectory::resolve_initial_with_endpoints(
    std::string workspace_id, std::string host_id, std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints,
    qz_base::Clock& clock) const {
  std::optional<ResolvedTarget> looked_up;
  for (int attempt = 1; !looked_up; ++attempt) {
    std::exception_ptr failure;
    bool retry = false;
    try {
      auto lookup = resolve(workspace_id, host_id);
      looked_up.emplace(co_await std::move(lookup));
    } catch (const qz_base::Error& e) {
      failure = std::current_exception();
      retry = attempt < kLookupAttempts && retryable_target_transport(e);
    }
    if (failure && !retry) std::rethrow_exception(failure);
    if (failure) {
      stderr_line(fmt::format("Team target lookup transport unavailable; retrying ({}/{})", attempt, kLookupAttempts));
      co_await qz_base::sleep_for(clock, kLookupPause);
    }
  }
  auto introducing = introduce_target(std::move(workspace_id), std::move(host_id), std::move(*looked_up),
                                      std::move(endpoints), true);
  co_return co_await std::move(introducing);
}

asio::awaitable<ResolvedTarget> TeamDirectory::introduce_target(std::string workspace_id, std::string host_id,
                                                                ResolvedTarget looked_up,
                                                                std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints,
                                                                bool wait_for_mapping) const {
  const bool upnp = qz_stream::signal_client::upnp_enabled(false);
  auto gathering = qz_signal::direct::punch_candidates_with_mapping_wait(endpoints, upnp, !wait_for_mapping);
  const qz_signal::direct::PunchCandidates candidates = co_await std::move(gathering);
  if (candidates.addrs.empty()) {
    stderr_line("Team direct discovery: no public media-socket candidate; trying advertised routes");
    co_return looked_up;
  }
  const std::string token = punch_token();
  std::vector<qz_net::reach::IpAddress> expected;
  for (const auto& a : looked_up.addresses) expected.push_back(a.address());
  endpoints->arm_rendezvous(token, expected);
  const std::string url = host_url(credentials_.authority, workspace_id, host_id, "rendezvous");
  std::string json = qz_base::json::encode(RendezvousRequest{candidates.addrs, token});
  std::optional<std::string> local_ip;
  if (candidates.source_ip) local_ip = candidates.source_ip->to_string();
  auto work = [this, &url, &json, &local_ip] { return post_blocking(url, json, local_ip); };
  std::optional<Response> response;
  try {
    response.emplace(co_await qz_base::spawn_blocking(std::move(work)));
  } catch (const qz_base::Error&) {
  }
  if (!response) {
    stderr_line("Team direct introduction unavailable on media route; trying advertised routes");
    co_return looked_up;
  }
  Introduced judged = judge_introduction(*response, workspace_id, host_id);
  if (!judged.target) {
    stderr_line(*judged.fallback_line);
    co_return looked_up;
  }
  if (!same_fingerprint(*judged.target, looked_up)) throw qz_net::reach::HostIdentityChanged();
  const bool moved = std::any_of(judged.target->addresses.begin(), judged.target->addresses.end(), [&](const auto& a) {
    return std::find(expected.begin(), expected.end(), a.address()) == expected.end();
  });
  if (moved) stderr_line("Team host addresses changed during introduction; next retry will refresh the grant");
  co_return std::move(*judged.target);
}

asio::awaitable<std::pair<std::vector<std::string>, std::array<std::uint8_t, 32>>> TeamDirectory::resolve_relay(
    std::string workspace_id, std::string host_id) const {
  auto lookup = resolve(workspace_id, host_id);
  const ResolvedTarget looked_up = co_await std::move(lookup);
  if (looked_up.relay_addrs.empty()) co_return std::make_pair(std::vector<std::string>{}, looked_up.fingerprint);
  const std::string url = host_url(credentials_.authority, workspace_id, host_id, "rendezvous");
  const std::string json = qz_base::json::encode(RendezvousRequest{{}, punch_token()});
  auto work = [this, &url, &json] { return post_blocking(url, json, std::nullopt); };
  std::optional<Response> response;
  std::shared_ptr<const qz_base::Error> failure;
  try {
    response.emplace(co_await qz_base::spawn_blocking(std::move(work)));
  } catch (const qz_base::Error& e) {
    failure = e.clone();
  }
  if (failure) throw qz_base::Error("request Team relay permission", failure);
  if (response->status != 200) {
    qz_base::fail("Team relay permission unavailable (HTTP {})", managed_session::status_text(response->status));
  }
  auto answer = read_bounded_json<TargetResponse>(*response, kTargetMaxBytes);
  const ResolvedTarget permitted = validate_target(std::move(answer), workspace_id, host_id);
  if (!same_fingerprint(permitted, looked_up)) throw qz_net::reach::HostIdentityChanged();
  co_return std::make_pair(texts(permitted.relay_addrs), permitted.fingerprint);
}

void TeamDirectory::enable_rediscovery(const std::shared_ptr<qz_net::reach::ViewerEndpoints>& endpoints,
                                       std::string workspace_id, std::string host_id) const {
  using Found = qz_net::reach::Rediscovered;
  // Each provider holds its own copy of the directory; the rediscovery one only a weak hold on
  // the endpoints, so that it never keeps them alive.
  auto directory = std::make_shared<const TeamDirectory>(*this);
  endpoints->set_relay_fallback(std::make_shared<const std::function<asio::awaitable<Found>()>>(
      [directory, workspace_id, host_id]() -> asio::awaitable<Found> {
        auto asking = directory->resolve_relay(workspace_id, host_id);
        auto [candidates, fingerprint] = co_await std::move(asking);
        co_return Found{std::move(candidates), fingerprint};
      }));
  std::weak_ptr<qz_net::reach::ViewerEndpoints> weak = endpoints;
  endpoints->set_team_rediscovery(std::make_shared<const std::function<asio::awaitable<Found>()>>(
      [directory, weak, workspace_id, host_id]() -> asio::awaitable<Found> {
        auto held = weak.lock();
        if (!held) qz_base::fail("Team viewer closed");
        auto lookup = directory->resolve(workspace_id, host_id);
        ResolvedTarget looked_up = co_await std::move(lookup);
        auto introducing = directory->introduce_target(workspace_id, host_id, std::move(looked_up), held, false);
        const ResolvedTarget target = co_await std::move(introducing);
        co_return Found{texts(target.addresses), target.fingerprint};
      }));
}

}  // namespace qz_stream::team_directory
