#include "client/session/promotion.hpp"

namespace qz_client::linux::promotion {

using namespace std::chrono_literals;

boost::asio::awaitable<void> run(Race race, qz_base::UnboundedSender<Found> result, qz_base::Clock& clock) {
  co_await qz_base::sleep_for(clock, 2s);
  for (;;) {
    std::optional<Found> won;
    try {
      won = co_await race();
    } catch (const qz_base::Error&) {
      // A failed race says nothing: the next one follows.
    }
    if (won) {
      auto connection = won->second;
      if (!result.send(std::move(*won))) connection.close(0, "promotion cancelled");
      co_return;
    }
    co_await qz_base::sleep_for(clock, 5s);
  }
}

boost::asio::awaitable<void> promote(std::vector<std::string> candidates, std::vector<qz_net::reach::Endpoint> relayed,
                                     std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints,
                                     qz_net::Fingerprint fingerprint, qz_base::UnboundedSender<Found> result) {
  qz_base::Clock& clock = endpoints->clock();
  Race race = [candidates = std::move(candidates), relayed = std::move(relayed), endpoints,
               fingerprint]() -> boost::asio::awaitable<Found> {
    co_return co_await endpoints->connect(candidates, fingerprint, 5s, relayed);
  };
  co_await run(std::move(race), std::move(result), clock);
}

}  // namespace qz_client::linux::promotion
