// The account pages' drawing. For now: the first-use chooser that asks how this computer will
// be used.
#pragma once

#include <optional>

#include "launcher/shell/frame.hpp"

namespace qz_launcher::account_view {

// "How will you use Quenzel?": connect to another computer, or set this one up as a company
// computer. The choice, when one was clicked, as a ChooseSetup action.
std::optional<Action> draw_setup_chooser();

}  // namespace qz_launcher::account_view
