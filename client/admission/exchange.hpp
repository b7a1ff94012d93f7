// The viewer's side of the support broker's mailbox: the request addressed to the host's ID, the
// polls for the host's answers after a cursor, and the finish message. Until the host's sealed
// descriptor has arrived, the two ends speak only through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "stream/support/broker.hpp"
#include "stream/support/exchange.hpp"

namespace qz_stream::support_runtime {

inline constexpr qz_base::Duration kReplyPause = std::chrono::milliseconds(500);
inline constexpr qz_base::Duration kReplyWait = std::chrono::seconds(25);

inline constexpr std::string_view kNoAnswer = "연결할 수 없습니다. ID와 상대의 접속받기 상태를 확인하세요.";
inline constexpr std::string_view kWrongPassword = "지원 비밀번호가 잘못되었거나 만료되었습니다.";

// One event of a "viewer/poll" answer.
struct ViewerEvent {
  std::uint64_t sequence = 0;
  std::string request_id;
  std::string message;
  std::string viewer_public_key;
};
constexpr auto qz_json_describe(const ViewerEvent*) {
  using namespace qz_base::json;
  return record<ViewerEvent>("Event", ignore_unknown, field("sequence", &ViewerEvent::sequence),
                             field("request_id", &ViewerEvent::request_id).defaulted(),
                             field("message", &ViewerEvent::message),
                             field("viewer_public_key", &ViewerEvent::viewer_public_key).defaulted());
}
struct ViewerEvents {
  std::vector<ViewerEvent> events;
  std::optional<std::uint64_t> scanned_through;
};
constexpr auto qz_json_describe(const ViewerEvents*) {
  using namespace qz_base::json;
  return record<ViewerEvents>("Events", ignore_unknown, field("events", &ViewerEvents::events),
                              field("scanned_through", &ViewerEvents::scanned_through));
}

struct RequestId {
  std::string request_id;
};
constexpr auto qz_json_describe(const RequestId*) {
  using namespace qz_base::json;
  return record<RequestId>("RequestId", ignore_unknown, field("request_id", &RequestId::request_id));
}

// Polls until an event after `cursor` comes: the first such in list order moves the cursor to
// its sequence and is decoded (its decoding error included). 500 ms between empty answers; no
// limit of its own, and any failed poll ends it.
boost::asio::awaitable<Exchange> wait_reply(const Api& api, const std::string& request_id, std::uint64_t& cursor,
                                            qz_base::Clock& clock);

struct StartAnswer {
  std::string request_id;
  std::uint64_t cursor = 0;
  support_auth::HostChallenge challenge;
};

// "request" with the start message, then up to 25 s for the host's challenge (the Korean "no
// answer" text); any other message is the wrong-password text.
boost::asio::awaitable<StartAnswer> start_exchange(std::shared_ptr<const Api> api,
                                                   support_auth::ViewerAttempt attempt,
                                                   std::vector<std::uint8_t> ke1, std::string public_id, bool trace,
                                                   qz_base::Clock& clock);

// "viewer/send" with the finish message; any JSON answer.
boost::asio::awaitable<void> send_finish(std::shared_ptr<const Api> api, std::string request_id,
                                         std::string attempt_id, std::vector<std::uint8_t> ke3,
                                         support_auth::SealedDescriptor sealed_routing);

// Up to 25 s for the host's descriptor after `cursor`.
boost::asio::awaitable<support_auth::SealedDescriptor> wait_descriptor(std::shared_ptr<const Api> api,
                                                                       std::string request_id, std::uint64_t cursor,
                                                                       qz_base::Clock& clock);

}  // namespace qz_stream::support_runtime
