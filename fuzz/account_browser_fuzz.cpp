// fuzz-library: qz_launcher
// The account browser start answer comes from the network: any bytes must give a checked address
// or a failure, and an accepted address is the dashboard's browser page with a 64-digit ticket.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/account/account_browser.hpp"
#include "signal/login.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ab = qz_launcher::account_browser;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = ab::read_start_response(text, false);
  if (const auto* url = std::get_if<std::string>(&result)) {
    const std::string prefix = qz_signal::login::hosted_origins().dashboard + "/ko/launcher-browser?ticket=";
    if (size > ab::kMaxStartResponse || !url->starts_with(prefix) || url->size() != prefix.size() + 64) {
      std::fprintf(stderr, "an address that breaks the rule was accepted\n");
      std::abort();
    }
  }
  return 0;
}
