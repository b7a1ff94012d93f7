// The relay credentials the support broker hands out for one viewer, turned into the relay
// configuration of a dedicated relay: every URL checked strictly, only plain TURN over UDP kept,
// the standard TURN port first.
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"
#include "net/turn.hpp"

namespace qz_stream::support_runtime {

struct TurnResponse {
  std::string username;
  std::string credential;
  std::vector<std::string> urls;
  ~TurnResponse();
  TurnResponse() = default;
  TurnResponse(const TurnResponse&) = default;
  TurnResponse(TurnResponse&&) = default;
};
constexpr auto qz_json_describe(const TurnResponse*) {
  using namespace qz_base::json;
  return record<TurnResponse>("TurnResponse", ignore_unknown, field("username", &TurnResponse::username),
                              field("credential", &TurnResponse::credential).secret(),
                              field("urls", &TurnResponse::urls));
}

struct RelayConfig {
  std::string url;  // "turn:host:port"
  std::string username;
  std::string credential;
  std::vector<std::string> others;
  ~RelayConfig();

  // The TURN layer's form: servers as "host:port".
  qz_net::turn::TurnConfig turn_config() const;
};

// The whole answer is refused at its first fault; "support UDP relay URL missing" when no
// plain TURN over UDP URL is left.
RelayConfig support_turn(TurnResponse response);

}  // namespace qz_stream::support_runtime
