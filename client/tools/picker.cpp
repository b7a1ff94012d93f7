#include "client/tools/picker.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/utf8.hpp"

extern char** environ;

namespace qz_client::linux::linux_session_tools {

namespace {

constexpr std::size_t kMaxPickerOutput = 64 * 1024;

// Closes the descriptors it holds when the run ends, however it ends.
struct Fds {
  int fds[2] = {-1, -1};
  ~Fds() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

struct Actions {
  posix_spawn_file_actions_t a;
  bool ok = false;
  Actions() { ok = ::posix_spawn_file_actions_init(&a) == 0; }
  ~Actions() {
    if (ok) ::posix_spawn_file_actions_destroy(&a);
  }
};

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::optional<std::string> run_picker(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  Fds out;
  if (::pipe2(out.fds, O_CLOEXEC) != 0) return std::nullopt;
  Actions actions;
  if (!actions.ok || ::posix_spawn_file_actions_adddup2(&actions.a, out.fds[1], STDOUT_FILENO) != 0 ||
      ::posix_spawn_file_actions_addopen(&actions.a, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
    return std::nullopt;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], &actions.a, nullptr, argv.data(), environ) != 0) return std::nullopt;
  ::close(out.fds[1]);
  out.fds[1] = -1;

  std::string output;
  bool too_long = false;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(out.fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Keep draining past the cap, so that the picker never blocks on a full pipe.
    if (output.size() + static_cast<std::size_t>(n) > kMaxPickerOutput) too_long = true;
    if (!too_long) output.append(buffer, static_cast<std::size_t>(n));
  }
  const int status = wait_for(pid);
  if (too_long || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!qz_base::utf8::is_valid(output)) return std::nullopt;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

std::vector<std::string> offer_picker_args() {
  return {kPickerProgram, "--file-selection", "--title=공유할 파일 선택"};
}

std::vector<std::string> save_picker_args(const std::string& folder, const std::string& name) {
  const std::string suggested = folder.empty() ? name : (std::filesystem::path(folder) / name).string();
  return {kPickerProgram, "--file-selection", "--save", "--confirm-overwrite", "--title=공유 파일 저장",
          "--filename=" + suggested};
}

bool names_regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace qz_client::linux::linux_session_tools
