// Small controls that other launcher pages draw in their own scope: the Account page's company
// computers row and account links, the first-run screen's language box, and the body of the
// Settings page's "About & Updates" section. A control given an enabling flag greys its scope
// when the flag is false: it is then drawn dimmed and never reports a click.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/shell/frame.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/widgets.hpp"

namespace qz_launcher::remote_view {

// One of the "Quenzel account" card's links: the page's title, hover text and icon, always with
// the arrow that says a web page opens.
ui_icons::Response account_link_row(bool enabled, std::string_view title, std::string_view hover,
                                    ui_icons::ActionIcon icon);

// The first-run screen's language box (112 wide): Korean, English and Japanese by their own
// names. A pick of another language than the displayed one sets this thread's choice and
// display language and then calls `reinstall_fonts`; nothing is written to disk. The language
// picked, none when nothing changed.
std::optional<i18n::Language> first_run_language_box(const std::function<void()>& reinstall_fonts);

// The hosted website's download page.
std::string download_page_url();

// The version line, the note on updates and "Check official releases", whose click replaces
// `pending` with opening the download page.
void about_updates_body(std::optional<Action>& pending);

}  // namespace qz_launcher::remote_view
