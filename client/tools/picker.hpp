// The desktop's file pickers for the File box: "zenity" run on a short-lived thread of its own,
// its answer handed back to the tools object.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stream/session_tools/records.hpp"

namespace qz_client::linux::linux_session_tools {

namespace st = qz_stream::session_tools;

inline constexpr const char* kPickerProgram = "zenity";

// One picker's answer; no path when it was closed without a choice or could not run.
struct PickerSelection {
  struct Offer {
    std::optional<std::string> path;
  };
  struct Save {
    st::SharedFile entry;  // as the list showed it
    std::optional<std::string> path;
    // The chosen path named a regular file when the picker answered: the picker asked the
    // person to confirm overwriting it, so the download may replace that file (and only that).
    bool replaces_file = false;
  };
  std::variant<Offer, Save> kind;
};

// Runs `argv` (argv[0] looked up on PATH, no shell) and returns its standard output without the
// trailing carriage returns and line feeds; none when it cannot start, ends other than with
// success, writes more than 64 KiB, or writes something that is not UTF-8. Standard error is
// thrown away.
std::optional<std::string> run_picker(const std::vector<std::string>& argv);

std::vector<std::string> offer_picker_args();
// The save picker suggests `folder` joined with the host's file name (the bare name without a
// folder). The name stays inside the one "--filename=" argument.
std::vector<std::string> save_picker_args(const std::string& folder, const std::string& name);

// Whether `path` names a regular file now (a symbolic link is not one).
bool names_regular_file(const std::string& path);

}  // namespace qz_client::linux::linux_session_tools
