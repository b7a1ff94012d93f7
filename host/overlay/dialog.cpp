/*
 * Runs the dialog as a child process with its output and error streams on pipes, and turns its
 * exit status and output into a path, a cancellation or an error. choose starts the child, then a
 * reader thread for each pipe, and polls for the exit while asking whether the choice is still
 * wanted. Both pipes are drained while the child runs, because a full one would block it. start
 * closes the write ends, and each reader closes the read end it was given.
 */
#include "host/overlay/dialog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/child_signals.hpp"
#include "base/utf8.hpp"
#include "stream/clipboard_x11.hpp"

extern char** environ;

namespace qz_stream::linux_host_wing {

namespace {

constexpr std::size_t kChunk = 4096;
constexpr auto kPollPeriod = std::chrono::milliseconds(80);

// Reads `fd` to its end, keeping the first `limit` bytes; closes it.
DialogStream read_dialog_stream(int fd, std::size_t limit) {
  DialogStream out;
  char buffer[kChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      const int e = errno;
      ::close(fd);
      throw qz_base::Error(fmt::format("read file dialog output: {}", std::strerror(e)));
    }
    if (n == 0) break;
    // Reading goes on past the limit and drops the surplus, so the child never blocks on a full
    // pipe. With a limit of 2048 and reads of 1500 and 1000 bytes, the second has room for 548 and
    // sets `truncated`.
    const std::size_t room = limit - std::min(limit, out.bytes.size());
    out.bytes.append(buffer, std::min<std::size_t>(room, std::size_t(n)));
    if (std::size_t(n) > room) out.truncated = true;
  }
  ::close(fd);
  return out;
}

// A wait status tells either an exit code or a signal: code 2 gives "exit status: 2", a kill gives
// "signal: 9 (SIGKILL)".
std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    std::string text = fmt::format("signal: {} ({})", sig, name != nullptr ? fmt::format("SIG{}", name) : "unknown");
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

// Each control character, line feeds included, becomes a space, which keeps the error message on
// one line.
std::string diagnostic_text(const DialogStream& err) {
  std::string text = clipboard_x11::lossy_utf8(err.bytes);
  text = std::string(qz_base::utf8::trim(text));
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(text, i, cp);
    if (n == 0) {  // cannot happen after the lossy decoding; kept byte-wise to be safe
      out.push_back(text[i++]);
      continue;
    }
    if (qz_base::utf8::is_control(cp)) {
      out.push_back(' ');
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out.empty() ? "no diagnostic" : out;
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of other programs the process starts; the copies
    // made on 1 and 2 for the dialog do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw qz_base::Error(fmt::format("pipe: {}", std::strerror(errno)));
    read = fds[0];
    write = fds[1];
  }
};

pid_t start(const DialogCommand& command, Pipe& out, Pipe& err) {
  // Keyed by name, so an entry of the command replaces the inherited one instead of standing
  // beside it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& entry : command.environment) {
    const auto eq = entry.find('=');
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once the vector is complete, as its growth could move the strings.
  // The same holds for the arguments below.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the program is the fixed path, never looked up on PATH.
  const qz_base::SpawnSignals signals;
  const int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, signals.get(), argv.data(), envp.data());
  // The parent's write ends are closed next whether or not the start worked: while one stayed
  // open, the readers would never see the end of the stream.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out.write);
  ::close(err.write);
  // posix_spawn returns the error number itself, so the message uses rc and not errno. No reader
  // exists yet, so the read ends are closed here.
  if (rc != 0) {
    ::close(out.read);
    ::close(err.read);
    throw qz_base::Error(fmt::format("start file dialog: {}", std::strerror(rc)));
  }
  return pid;
}

// SIGKILL cannot be caught or ignored, so the wait ends, and it also reaps the child so that no
// zombie stays.
void kill_and_wait(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// get() rethrows what the thread threw. Errors of the project's own type pass unchanged, and
// others are turned into that type.
DialogStream join_reader(std::future<DialogStream>& reader, const char* which) {
  try {
    return reader.get();
  } catch (const qz_base::Error&) {
    throw;
  } catch (...) {
    throw qz_base::Error(fmt::format("file dialog {} reader panicked", which));
  }
}

}  // namespace

DialogCommand file_dialog_command(bool save, const std::optional<std::string>& suggested, const std::string& program) {
  DialogCommand c;
  c.program = program;
  // Asks for a UTF-8 locale, as selected_dialog_path refuses other output.
  c.environment = {"LC_ALL=C.UTF-8"};
  c.arguments.push_back("--file-selection");
  if (save) {
    c.arguments.push_back("--save");
    c.arguments.push_back("--title=받은 파일 저장");
    // The name is joined to its option in one argument, so spaces or a leading dash cannot make it
    // a separate option. It is used only when saving.
    if (suggested) c.arguments.push_back("--filename=" + *suggested);
  } else {
    c.arguments.push_back("--title=공유할 파일 선택");
  }
  return c;
}

std::optional<std::string> file_dialog_exit(const DialogExit& exit, const DialogStream& diagnostic,
                                            const DialogStream& output) {
  // Code 0 means chosen and 1 cancelled; any other code, or death by a signal, throws with the
  // diagnostic.
  if (WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0) return selected_dialog_path(output);
  if (WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 1) return std::nullopt;
  throw qz_base::Error(fmt::format("zenity exited with {}: {}{}", exit_text(exit.status), diagnostic_text(diagnostic),
                                   diagnostic.truncated ? " [diagnostic truncated]" : ""));
}

std::string selected_dialog_path(const DialogStream& output) {
  // Checked first, because a path cut short could name a different file.
  if (output.truncated) throw qz_base::Error("file dialog selected path is too long");
  if (!qz_base::utf8::is_valid(output.bytes)) throw qz_base::Error("file dialog output is not valid UTF-8");
  std::string path = output.bytes;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  // Output of line ends alone is empty by now. A NUL would end the path early in C calls.
  if (path.empty() || path.find('\0') != std::string::npos) throw qz_base::Error("invalid selected path");
  return path;
}

std::optional<std::string> FileDialog::choose(bool save, const std::optional<std::string>& suggested,
                                              const std::function<bool()>& still_valid) const {
  const DialogCommand command = file_dialog_command(save, suggested, program_);
  Pipe out;
  Pipe err;
  const pid_t pid = start(command, out, err);
  // The async policy forces a thread; a deferred reader would not start until it was joined,
  // leaving the pipe undrained.
  auto out_reader = std::async(std::launch::async, [fd = out.read] { return read_dialog_stream(fd, kDialogOutputLimit); });
  auto err_reader =
      std::async(std::launch::async, [fd = err.read] { return read_dialog_stream(fd, kDialogDiagnosticLimit); });
  int status = 0;
  for (;;) {
    if (!still_valid()) {
      kill_and_wait(pid);
      out_reader.wait();
      err_reader.wait();
      throw qz_base::Error("session ended during file selection");
    }
    // WNOHANG returns 0 while the dialog runs, so the loop gets back to `still_valid`.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      const int e = errno;
      kill_and_wait(pid);
      throw qz_base::Error(fmt::format("wait for file dialog: {}", std::strerror(e)));
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
  const DialogStream output = join_reader(out_reader, "stdout");
  const DialogStream diagnostic = join_reader(err_reader, "stderr");
  return file_dialog_exit(DialogExit{status}, diagnostic, output);
}

}  // namespace qz_stream::linux_host_wing
