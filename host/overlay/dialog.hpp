// The file chooser of the panel's file sharing: the desktop's dialog program, started from a
// fixed path with an argument list (no shell, nothing of the file names reaches a command line
// but the one --filename= argument), its output read with size limits on reader threads, and
// killed when the session it chooses for loses its authority.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz_stream::linux_host_wing {

inline constexpr const char* kDialogProgram = "/usr/bin/zenity";
inline constexpr std::size_t kDialogOutputLimit = 16384;
inline constexpr std::size_t kDialogDiagnosticLimit = 2048;

struct DialogCommand {
  std::string program;
  std::vector<std::string> arguments;  // after the program's own name
  std::vector<std::string> environment;  // NAME=value entries set over the inherited ones
};

DialogCommand file_dialog_command(bool save, const std::optional<std::string>& suggested,
                                  const std::string& program = kDialogProgram);

// What a reader thread kept of a stream.
struct DialogStream {
  std::string bytes;
  bool truncated = false;
};

// How the dialog ended, as waitpid told.
struct DialogExit {
  int status = 0;  // the raw wait status
};

// Chosen (the path still to check), cancelled (none) or the error "zenity exited with ...".
std::optional<std::string> file_dialog_exit(const DialogExit& exit, const DialogStream& diagnostic,
                                            const DialogStream& output);
// The path the dialog printed: "file dialog selected path is too long", "invalid selected
// path", or a UTF-8 decoding error; trailing CR and LF removed.
std::string selected_dialog_path(const DialogStream& output);

class FileDialog {
 public:
  // Tests give a program of their own here; the product never reads one from outside.
  FileDialog() : program_(kDialogProgram) {}
  explicit FileDialog(std::string program) : program_(std::move(program)) {}

  // Runs the dialog until it ends; `still_valid` is asked every 80 ms and a false answer kills it
  // ("session ended during file selection"). The chosen path, none when cancelled; throws
  // qz_base::Error.
  std::optional<std::string> choose(bool save, const std::optional<std::string>& suggested,
                                    const std::function<bool()>& still_valid) const;

 private:
  std::string program_;
};

}  // namespace qz_stream::linux_host_wing
