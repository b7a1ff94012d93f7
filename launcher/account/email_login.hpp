// What the sign-in page reads of a running e-mail code sign-in: the step showing, the field the
// user types in, and whether the last step is still being handled; and the two channels between
// the page and the sign-in worker (commands one way, steps the other).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"

namespace qz_launcher::account_effects {

struct EmailStep {
  struct Preparing {};
  struct Address {};
  struct Code {};
  // The versions of the terms of service and the privacy policy the directory asks to accept.
  struct Consent {
    std::string terms;
    std::string privacy;
  };
  struct Completing {};
  std::variant<Preparing, Address, Code, Consent, Completing> value;
};

// What the page sends the worker: the trimmed address or code, or the consent (a retry of the
// completion sends false).
struct EmailCommand {
  enum class Kind : std::uint8_t { SubmitAddress, SubmitCode, Proceed } kind = Kind::SubmitAddress;
  std::string text;
  bool accepted = false;
};

// What the worker answers: the step now, and the top-level text of a command's failure.
struct EmailStepMessage {
  std::uint64_t generation = 0;
  EmailStep step;
  std::optional<std::string> message;
};

struct EmailLogin {
  std::string input;  // the address, then the code
  EmailStep step;
  bool guest = false;  // company guest access
  bool terms_accepted = false;
  bool busy = false;  // the last submitted step is being handled
  // Present while an e-mail sign-in runs.
  std::optional<qz_base::UnboundedSender<EmailCommand>> commands;
  std::optional<qz_base::Receiver<EmailStepMessage>> steps;
  // The page asks for an address (the guest button without a valid one).
  void await_guest_address() {
    step.value = EmailStep::Address{};
    busy = false;
  }
};

}  // namespace qz_launcher::account_effects
