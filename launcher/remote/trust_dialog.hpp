// The body of the dialog that asks the user to trust the certificate a probed address presented:
// its title, the address, the fingerprint in a white box, the warning when the address presented
// another certificate before, and the Approve and Cancel buttons.
#pragma once

#include <imgui.h>

#include <array>

#include "launcher/shell/results.hpp"

namespace qz_launcher::trust_dialog {

struct Clicks {
  bool approve = false;
  bool cancel = false;
};

// Draws the body (430 points wide) at the cursor; `buttons` gets the two buttons' centres.
Clicks body(const viewer_launch::Unapproved& target, std::array<ImVec2, 2>& buttons);

}  // namespace qz_launcher::trust_dialog
