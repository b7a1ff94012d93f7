// The host's saved settings as command-line arguments: each "key = value" line of host.conf
// becomes "--key" and, when the value is not empty, the value; the last file-root pair comes last.
// Both the host (started without arguments, or as a managed or persistent host) and the
// launcher (starting a Personal Host) read host.conf this way.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qz_stream::hostconf {

// The conversion of one file's text.
std::vector<std::string> args_from_text(std::string_view text);
// host.conf of the profile directory; no directory or no readable UTF-8 file gives nothing.
std::vector<std::string> as_args();

// The host option a setting key becomes: the key itself, except "idle-kick-timer", whose
// option is "--idle-kick-time".
std::string option_for(std::string_view key);

// Records in host.conf what a Personal Host start needs: capture on, `name` unless a non-empty
// one is saved, `signal` = `directory`, and `signal-fp` = `fingerprint` (every signal-fp line
// removed when it is empty). Only these keys are written; comments, other lines and edits that
// another program made meanwhile stay. "no home directory" without a profile directory; a
// host.conf that cannot be read (other than missing) is an error and nothing is written.
void save_personal_start(std::string_view name, std::string_view directory, std::string_view fingerprint);
void save_personal_start_at(const std::filesystem::path& path, std::string_view name, std::string_view directory,
                            std::string_view fingerprint);

}  // namespace qz_stream::hostconf
