#include "tests/fakes/hosted_service.hpp"

#include <algorithm>
#include <condition_variable>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/wait_expired.hpp"

namespace qz_test {

struct HostedService::State {
  std::mutex mu;
  std::mutex hold_mu;  // apart from `mu`: a held send must not stop the other routes
  std::condition_variable hold_released;
  bool hold_sends = false;
  std::size_t held = 0;
  std::mt19937_64 rng{std::random_device{}()};
  std::string dashboard;
  struct Code {
    std::string kind;
    std::string name;
    bool approved = false;
    std::optional<std::string> email;
  };
  std::map<std::string, Code> codes;                       // device code -> state
  std::map<std::string, std::pair<std::string, std::string>> challenges;  // token -> (device code, six digits)
  std::map<std::string, std::string> verified;             // verified token -> device code
  std::map<std::string, std::string> tickets;              // Google ticket -> device code
  std::map<std::string, std::string> mail;                 // email -> last code
  std::map<std::string, std::string> tokens;               // issued viewer credential -> email
  std::vector<std::string> teams;
  std::vector<std::string> hosts;
  int next_device = 1;

  std::string hex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(digits[rng() % 16]);
    return out;
  }

  std::optional<AccountApiReply> answer(const AccountApiRequest& r) {
    std::lock_guard lock(mu);
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    auto text = [&](const char* key) -> std::string {
      return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
    };
    if (r.method == "POST" && r.target == "/v1/device/code") {
      const std::string code = hex(32);
      codes[code] = Code{text("kind"), text("name")};
      return AccountApiReply{200, nlohmann::json{{"device_code", code}, {"user_code", "ABCD-EFGH"},
                                                 {"verification_uri", dashboard + "/device"}, {"expires_in", 600},
                                                 {"interval", 1}}
                                      .dump()};
    }
    if (r.method == "POST" && r.target == "/v1/auth/native/email/code/send") {
      if (!codes.contains(text("device_code"))) return AccountApiReply{410, "{}"};
      const std::string digits = fmt::format("{:06}", rng() % 1000000);
      const std::string challenge = hex(32);
      challenges[challenge] = {text("device_code"), digits};
      mail[text("email")] = digits;
      codes[text("device_code")].email = text("email");
      return AccountApiReply{200, nlohmann::json{{"challenge_token", challenge}, {"expires_in", 300}}.dump()};
    }
    if (r.method == "POST" && r.target == "/v1/auth/native/email/code/verify") {
      auto it = challenges.find(text("challenge_token"));
      if (it == challenges.end()) return AccountApiReply{410, "{}"};
      if (it->second.second != text("code")) return AccountApiReply{400, R"({"error":"wrong_code"})"};
      const std::string token = hex(64);
      const auto email = codes[it->second.first].email.value_or("");
      if (std::find(teams.begin(), teams.end(), email) != teams.end()) {
        return AccountApiReply{409, nlohmann::json{{"error", "team_account_required"}, {"verified_token", token}}.dump()};
      }
      verified[token] = it->second.first;
      challenges.erase(it);
      return AccountApiReply{200, nlohmann::json{{"verified_token", token}, {"signup_required", true},
                                                 {"terms_version", "2026-01"}, {"privacy_version", "2026-02"}}
                                      .dump()};
    }
    if (r.method == "POST" && r.target == "/v1/auth/native/email/code/complete") {
      auto it = verified.find(text("verified_token"));
      if (it == verified.end()) return AccountApiReply{410, "{}"};
      const bool accepted = body.is_object() && body.value("accept_terms", false);
      codes[it->second].approved = accepted;
      verified.erase(it);
      return AccountApiReply{200, nlohmann::json{{"approved", accepted}}.dump()};
    }
    if (r.method == "POST" && r.target == "/v1/auth/native/google/start") {
      if (!codes.contains(text("device_code"))) return AccountApiReply{410, "{}"};
      const std::string ticket = hex(64);
      tickets[ticket] = text("device_code");
      return AccountApiReply{200, nlohmann::json{{"authorization_url",
                                                  dashboard + "/v1/auth/native/google/launch?ticket=" + ticket},
                                                 {"expires_in", 120}}
                                      .dump()};
    }
    if (r.method == "POST" && r.target == "/v1/device/token") {
      auto it = codes.find(text("device_code"));
      if (it == codes.end()) return AccountApiReply{400, R"({"error":"expired_token"})"};
      if (!it->second.approved) return AccountApiReply{428, R"({"error":"authorization_pending"})"};
      const std::string credential = hex(48);
      tokens[credential] = it->second.email.value_or("google@example.org");
      const int id = next_device++;
      const std::string kind = it->second.kind, name = it->second.name;
      codes.erase(it);
      return AccountApiReply{200, nlohmann::json{{"token", credential},
                                                 {"device", {{"id", fmt::format("dev-{}", id)}, {"org_id", "org-1"},
                                                             {"name", name}, {"kind", kind}}}}
                                      .dump()};
    }
    if (r.method == "GET" && r.target == "/v1/device/account") {
      const std::string prefix = "Bearer ";
      if (!r.authorization || !r.authorization->starts_with(prefix)) return AccountApiReply{401, "{}"};
      auto it = tokens.find(r.authorization->substr(prefix.size()));
      if (it == tokens.end()) return AccountApiReply{401, "{}"};
      std::string list = "[";
      for (std::size_t i = 0; i < hosts.size(); ++i) list += (i ? "," : "") + hosts[i];
      list += "]";
      return AccountApiReply{200, fmt::format(R"({{"role":"user","signed_in":true,"email":"{}","registered_hosts":{}}})",
                                              it->second, list)};
    }
    return std::nullopt;
  }
};

HostedService::HostedService(FakeAccountApi& api) : state_(std::make_shared<State>()) {
  auto state = state_;
  api.set_handler([state](const AccountApiRequest& r) {
    if (r.target == "/v1/auth/native/email/code/send") {
      std::unique_lock lock(state->hold_mu);
      ++state->held;
      const bool released =
          state->hold_released.wait_for(lock, qz_base::kWaitBound, [&] { return !state->hold_sends; });
      --state->held;
      // A test that never lets the send go is told by a refusal it cannot take for the held answer.
      if (!released) {
        const auto why = fmt::format(R"({{"error":"waited {} s for the test to release the held code send"}})",
                                     qz_base::kWaitBound.count());
        return std::optional<AccountApiReply>(AccountApiReply{500, why});
      }
    }
    return state->answer(r);
  });
}

void HostedService::hold_code_sends() {
  std::lock_guard lock(state_->hold_mu);
  state_->hold_sends = true;
}

void HostedService::release_code_sends() {
  {
    std::lock_guard lock(state_->hold_mu);
    state_->hold_sends = false;
  }
  state_->hold_released.notify_all();
}

std::size_t HostedService::held_code_sends() const {
  std::lock_guard lock(state_->hold_mu);
  return state_->held;
}

std::optional<std::string> HostedService::mailbox(const std::string& email) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->mail.find(email);
  if (it == state_->mail.end()) return std::nullopt;
  return it->second;
}

bool HostedService::visit(const std::string& launch_url) {
  std::lock_guard lock(state_->mu);
  const std::string marker = "?ticket=";
  const auto at = launch_url.find(marker);
  if (at == std::string::npos) return false;
  auto it = state_->tickets.find(launch_url.substr(at + marker.size()));
  if (it == state_->tickets.end()) return false;
  state_->codes[it->second].approved = true;
  state_->tickets.erase(it);
  return true;
}

void HostedService::require_team(const std::string& email) {
  std::lock_guard lock(state_->mu);
  state_->teams.push_back(email);
}

void HostedService::set_registered_hosts(std::vector<std::string> hosts) {
  std::lock_guard lock(state_->mu);
  state_->hosts = std::move(hosts);
}

void HostedService::set_dashboard(std::string origin) {
  std::lock_guard lock(state_->mu);
  state_->dashboard = std::move(origin);
}

}  // namespace qz_test
