// The hosted service's sign-in on the fake account API: device codes that the e-mail code steps
// (the fake "mails" six digits to a mailbox the test reads) or a Google ticket (a launch address
// the test visits) approve; "/v1/device/token" then issues the credential of the kind asked for,
// and "/v1/device/account" lists as registered hosts those the test gave the account.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/account_api.hpp"

namespace qz_test {

class HostedService {
 public:
  // Serves on `api` from now on (which must outlive this object's use).
  explicit HostedService(FakeAccountApi& api);

  // The last code mailed to `email`, if any.
  std::optional<std::string> mailbox(const std::string& email) const;
  // The browser's visit of a Google launch address: approves its device code. False for an
  // unknown ticket.
  bool visit(const std::string& launch_url);
  // The e-mail addresses that need Team e-mail sign-in (verify answers 409 with a token).
  void require_team(const std::string& email);
  // Hosts listed for the account (JSON objects, as the profile carries them).
  void set_registered_hosts(std::vector<std::string> hosts);
  // The origin the launch addresses are written on (the dashboard).
  void set_dashboard(std::string origin);
  // While held, a code send is answered only once release_code_sends() is called (a slow mail
  // service).
  void hold_code_sends();
  void release_code_sends();
  // How many code sends are waiting for the release now.
  std::size_t held_code_sends() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qz_test
