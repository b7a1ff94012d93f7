#include "client/admission/exchange.hpp"

#include "base/error.hpp"
#include "client/admission/launch.hpp"

namespace qz_stream::support_runtime {

namespace {

// The payload objects are maps: their members go out in ascending key order.
qz_base::json::Value two_members(std::string_view a, qz_base::json::Value va, std::string_view b,
                                 qz_base::json::Value vb) {
  qz_base::json::Value out;
  out.set(a, std::move(va));
  out.set(b, std::move(vb));
  return out;
}

// The wait for one kind of answer under 25 s: the time limit gives the "no answer" text, another
// kind ("rejected" included) the wrong-password text.
template <class Wanted>
boost::asio::awaitable<Wanted> wait_for_kind(const Api& api, const std::string& request_id, std::uint64_t& cursor,
                                             qz_base::Clock& clock) {
  std::optional<Exchange> got;
  try {
    got.emplace(co_await qz_base::timeout(clock, kReplyWait, wait_reply(api, request_id, cursor, clock)));
  } catch (const qz_base::TimedOut&) {
    qz_base::fail("{}", kNoAnswer);
  }
  if (auto* wanted = std::get_if<Wanted>(&*got)) co_return std::move(*wanted);
  qz_base::fail("{}", kWrongPassword);
}

}  // namespace

boost::asio::awaitable<Exchange> wait_reply(const Api& api, const std::string& request_id, std::uint64_t& cursor,
                                            qz_base::Clock& clock) {
  for (;;) {
    qz_base::json::Value payload = two_members("after", cursor, "request_id", request_id);
    qz_base::json::Value answer = co_await api.post("viewer/poll", std::move(payload));
    ViewerEvents events;
    try {
      events = qz_base::json::from_value<ViewerEvents>(answer);
    } catch (const qz_base::Error& e) {
      throw SupportStartupFailure({StartupCode::directory_response}, e);
    }
    for (const ViewerEvent& event : events.events) {
      if (event.sequence <= cursor) continue;
      cursor = event.sequence;
      co_return decode_message(event.message);
    }
    co_await qz_base::sleep_for(clock, kReplyPause);
  }
}

boost::asio::awaitable<StartAnswer> start_exchange(std::shared_ptr<const Api> api, support_auth::ViewerAttempt attempt,
                                                   std::vector<std::uint8_t> ke1, std::string public_id, bool trace,
                                                   qz_base::Clock& clock) {
  StartAnswer out;
  {
    StartupPhaseTrace posting(StartupPhase::start_post, trace);
    const std::string start = message(ExchangeStart{std::move(attempt), std::move(ke1)});
    qz_base::json::Value payload = two_members("message", start, "public_id", public_id);
    qz_base::json::Value answer = co_await api->post("request", std::move(payload));
    try {
      out.request_id = qz_base::json::from_value<RequestId>(answer).request_id;
    } catch (const qz_base::Error& e) {
      throw SupportStartupFailure({StartupCode::directory_response}, e);
    }
    posting.complete();
  }
  StartupPhaseTrace waiting(StartupPhase::challenge_wait, trace);
  auto challenge = co_await wait_for_kind<ExchangeChallenge>(*api, out.request_id, out.cursor, clock);
  out.challenge = std::move(challenge.challenge);
  waiting.complete();
  co_return out;
}

boost::asio::awaitable<void> send_finish(std::shared_ptr<const Api> api, std::string request_id, std::string attempt_id,
                                         std::vector<std::uint8_t> ke3, support_auth::SealedDescriptor sealed_routing) {
  const std::string finish = message(ExchangeFinish{std::move(attempt_id), std::move(ke3), std::move(sealed_routing)});
  qz_base::json::Value payload = two_members("message", finish, "request_id", request_id);
  qz_base::json::Value answer = co_await api->post("viewer/send", std::move(payload));
  (void)answer;
}

boost::asio::awaitable<support_auth::SealedDescriptor> wait_descriptor(std::shared_ptr<const Api> api,
                                                                       std::string request_id, std::uint64_t cursor,
                                                                       qz_base::Clock& clock) {
  auto descriptor = co_await wait_for_kind<ExchangeDescriptor>(*api, request_id, cursor, clock);
  co_return std::move(descriptor.sealed);
}

}  // namespace qz_stream::support_runtime
