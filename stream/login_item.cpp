#include "stream/login_item.hpp"

namespace qz_stream::login_item {

LoginItemStatus main_app_status() { return login_item_platform::main_app_status(); }

std::optional<std::string> reconcile_main_app_at_login(bool supported, bool saved, bool on,
                                                       const login_item_platform::Context& context) {
  if (!supported || !saved) return std::nullopt;
  return login_item_platform::set_main_app_at_login(on, context);
}

std::optional<std::string> reconcile_main_app_at_login(bool supported, bool saved, bool on) {
  if (!supported || !saved) return std::nullopt;
  return login_item_platform::set_main_app_at_login(on);
}

}  // namespace qz_stream::login_item
