// The one way the launcher opens a web page: `xdg-open` with the address as its only argument,
// never through a shell. Only https addresses go (and the hosted service's own origins, which a
// test may point at loopback http), never one that the opener could read as an option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"

namespace qz_launcher::account_effects {

// What a page was opened for, handed back with the outcome.
struct BrowserTag {
  enum class Purpose : std::uint8_t { Link, SignInPage, AccountBrowser, CompanyRegistration } purpose = Purpose::Link;
  bool google = false;
  std::uint64_t generation = 0;
};

// The opener's outcome, once it has exited.
struct BrowserOpenUpdate {
  BrowserTag tag;
  bool failed = false;  // the wait failed or the opener's exit status was not 0
};

// Why `address` may not be opened, or none: it must be an https URL (or start with one of the
// hosted service's origins followed by "/" or nothing), hold no space or control character, and
// not begin with "-".
std::optional<std::string> browser_address_refusal(std::string_view address);

// Starts the opener for `address`; the reason when it was refused or could not start. Once it
// started, the thread "qz-browser" waits for it and sends its outcome on `tx`.
std::optional<std::string> open_browser(std::string_view address, BrowserTag tag,
                                        qz_base::UnboundedSender<BrowserOpenUpdate> tx);

}  // namespace qz_launcher::account_effects
