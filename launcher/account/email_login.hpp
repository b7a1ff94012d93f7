// What the sign-in page reads of a running e-mail code sign-in: the step showing, the field the
// user types in, and whether the last step is still being handled. The flow that moves between
// the steps and sends them to the dashboard is not in this build; the page only draws this state.
#pragma once

#include <string>
#include <variant>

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

struct EmailLogin {
  std::string input;  // the address, then the code
  EmailStep step;
  bool guest = false;  // company guest access
  bool terms_accepted = false;
  bool busy = false;  // the last submitted step is being handled
};

}  // namespace qz_launcher::account_effects
