// Account management in the browser, the launcher's side: a request is checked against the
// account and company the launcher shows, its start exchange runs on a worker thread, and an
// answer that no longer fits what the launcher shows is dropped instead of opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/secret.hpp"
#include "launcher/account/account_browser.hpp"

namespace qz_launcher::account_browser_effects {

// What a request was started for; compared later with the launcher's state. No credential.
struct Context {
  std::string directory;
  std::optional<std::string> workspace;
  std::optional<std::string> workspace_role;
  std::uint64_t account_generation = 0;
  bool team_refresh_blocked = false;
  account_browser::ProofDigests digests;
  bool operator==(const Context&) const = default;
};

// The worker's answer: the authorization address (it carries a ticket: wiped when this goes,
// never shown), or why not.
struct Completion {
  Context context;
  std::variant<std::string, account_browser::BrowserFailure> result;
  std::uint64_t generation = 0;
  Completion() = default;
  Completion(Completion&&) = default;
  Completion& operator=(Completion&&) = default;
  ~Completion() {
    if (auto* address = std::get_if<std::string>(&result)) qz_base::wipe(*address);
  }
};

struct State {
  std::optional<Context> context;
  std::optional<std::string> message;
  std::uint64_t generation = 0;
  bool pending = false;
  // Forgets the request in flight: its answer is dropped when it comes, and a request that was
  // still running says why it never opens.
  void invalidate();
};

inline constexpr const char* kVerifying = "Verifying your Quenzel account and selected company…";
inline constexpr const char* kChanged = "Your account or selected company changed. Open account management again.";

inline void State::invalidate() {
  ++generation;
  context.reset();
  if (pending) message = kChanged;
  pending = false;
}
inline constexpr const char* kOpening = "Opening the account confirmation page…";
inline constexpr const char* kReview =
    "Review your account and selected company in the browser, then confirm to continue.";
inline constexpr const char* kBrowserFailed = "The browser could not open account management. Try again.";

}  // namespace qz_launcher::account_browser_effects
