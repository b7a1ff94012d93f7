// What a Personal Host start hands its worker, and the worker's body: the saved Host credential
// checked against the signed-in account once more, the start settings recorded in host.conf,
// and the host started from them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/account/account_effects.hpp"
#include "launcher/host/child.hpp"
#include "launcher/host/personal_host.hpp"

namespace qz_launcher::host_effects {

struct PersonalStart {
  qz_stream::personal_host::Directory directory;
  std::string address;                     // the configured hosted directory
  std::optional<std::string> fingerprint;  // its pinned certificate, if any
  account_effects::AccountCredentials credentials;
  std::string name;
  std::filesystem::path client_settings;  // where the signed-in account is read again
  std::function<qz_stream::team_host::ManagedHostChild(const std::vector<std::string>& args)> launch;
};

// "Personal Host is not registered", "the saved Personal Host belongs to another account", "the
// signed-in account changed before Personal Host startup", "the Host registration changed before
// Personal Host startup", "the saved Host directory changed before startup", or the errors of
// the requests, of host.conf and of the launch. The saved Host's device id goes to `device_id`
// once it is checked.
qz_stream::team_host::ManagedHostChild start_personal_host_body(const PersonalStart& start,
                                                                std::string* device_id = nullptr);

}  // namespace qz_launcher::host_effects
