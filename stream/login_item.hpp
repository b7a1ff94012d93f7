// Open at Login as the settings page sees it: the platform's autostart entry kept in step with
// the `auto-start` key of the viewer's `config`.
#pragma once

#include <optional>
#include <string>

#include "stream/login_item_platform.hpp"

namespace qz_stream::login_item {

LoginItemStatus main_app_status();

// After the settings page saved `auto-start`: writes or removes the entry when the platform
// supports one and the save succeeded; otherwise does nothing. The error text, or none.
std::optional<std::string> reconcile_main_app_at_login(bool supported, bool saved, bool on);
// The same with the entry's context given (tests).
std::optional<std::string> reconcile_main_app_at_login(bool supported, bool saved, bool on,
                                                       const login_item_platform::Context& context);

}  // namespace qz_stream::login_item
