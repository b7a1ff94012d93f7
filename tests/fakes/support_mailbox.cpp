/*
 * Answers the fake support broker's calls from memory, holding one list of messages bound for the
 * host and, per request id, one bound for the viewer. The constructor gives the broker a handler
 * that shares the State, and a call reaches the lists under the mutex once its envelope and
 * payload have passed the checks. Sends append under the next sequence number. Polls copy out what
 * lies past the caller's cursor and remove nothing, so an old cursor brings the same messages
 * back.
 */
#include "tests/fakes/support_mailbox.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "stream/support/crypto.hpp"

namespace qz_test {

namespace {

constexpr std::string_view kPrefix = "/v3/support/";

struct Message {
  std::uint64_t sequence = 0;
  std::string request_id;
  std::string message;
  std::string viewer_public_key;
};

AccountApiReply json_reply(const nlohmann::json& body) { return {200, body.dump()}; }

// The cursor is exclusive: with 1, 2 and 4 stored, after = 2 lists just 4.
nlohmann::json listed(const std::vector<Message>& messages, std::uint64_t after) {
  nlohmann::json events = nlohmann::json::array();
  for (const Message& m : messages) {
    if (m.sequence <= after) continue;
    events.push_back({{"sequence", m.sequence},
                      {"request_id", m.request_id},
                      {"message", m.message},
                      {"viewer_public_key", m.viewer_public_key}});
  }
  return {{"events", events}};
}

}  // namespace

struct SupportMailbox::State {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::uint64_t requests = 0;
  bool silent = false;
  std::vector<Message> for_host;
  std::map<std::string, std::vector<Message>> for_viewer;

  std::optional<AccountApiReply> answer(const AccountApiRequest& request) {
    if (!request.target.starts_with(kPrefix)) return std::nullopt;
    const BrokerCall call = FakeSupportBroker::check(request);
    if (!call.fault.empty()) return AccountApiReply{400, R"({"error":"bad envelope"})"};
    // With exceptions turned off, malformed JSON yields a discarded value, which is no object and
    // so gets the 400 below.
    const nlohmann::json payload = nlohmann::json::parse(call.payload, nullptr, false);
    if (!payload.is_object()) return AccountApiReply{400, R"({"error":"bad payload"})"};
    const std::string key = qz_stream::support_auth::crypto::base64_url(call.public_key);
    std::lock_guard lock(mutex);
    if (call.operation == "request") {
      const std::string id = "req-" + std::to_string(++requests);
      for_host.push_back({next++, id, payload.value("message", ""), key});
      return json_reply({{"request_id", id}});
    }
    if (call.operation == "viewer/send") {
      for_host.push_back({next++, payload.value("request_id", ""), payload.value("message", ""), key});
      return json_reply({{"ok", true}});
    }
    if (call.operation == "viewer/poll") {
      // The host's answers are still stored meanwhile and appear once the silence is lifted.
      if (silent) return json_reply({{"events", nlohmann::json::array()}});
      const auto it = for_viewer.find(payload.value("request_id", ""));
      if (it == for_viewer.end()) return json_reply({{"events", nlohmann::json::array()}});
      return json_reply(listed(it->second, payload.value("after", std::uint64_t{0})));
    }
    if (call.operation == "poll") return json_reply(listed(for_host, payload.value("after", std::uint64_t{0})));
    if (call.operation == "respond") {
      const std::string id = payload.value("request_id", "");
      // The counter is shared by both directions: a request numbered 1 makes the first answer 2.
      for_viewer[id].push_back({next++, id, payload.value("message", ""), ""});
      return json_reply(nlohmann::json::object());
    }
    return std::nullopt;
  }
};

SupportMailbox::SupportMailbox(FakeSupportBroker& broker) : state_(std::make_shared<State>()) {
  // The lambda's own share of the State keeps it alive for as long as the broker holds the
  // handler.
  broker.set_handler([state = state_](const AccountApiRequest& request) { return state->answer(request); });
}

void SupportMailbox::set_silent(bool silent) {
  std::lock_guard lock(state_->mutex);
  state_->silent = silent;
}

}  // namespace qz_test
