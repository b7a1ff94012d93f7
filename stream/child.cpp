#include "stream/child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/child_signals.hpp"

extern char** environ;

namespace qz_stream::child {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child spawn(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw qz_base::Error("no program to start");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    ~Cleanup() { posix_spawn_file_actions_destroy(a); }
  } cleanup{&actions};
  Pipe in, out;
  auto wire = [&](Stream how, int target, Pipe& pipe, bool child_reads) {
    switch (how) {
      case Stream::inherit:
        break;
      case Stream::null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stream::pipe:
        if (::pipe2(pipe.fd, O_CLOEXEC) != 0) throw qz_base::IoError::last();
        posix_spawn_file_actions_adddup2(&actions, pipe.fd[child_reads ? 0 : 1], target);
        break;
    }
  };
  wire(options.in, 0, in, true);
  wire(options.out, 1, out, false);
  Pipe unused;
  wire(options.err == Stream::pipe ? Stream::null : options.err, 2, unused, false);
  const auto args = pointers(argv);
  std::vector<std::string> env_texts = options.env.value_or(std::vector<std::string>{});
  const auto envp = pointers(env_texts);
  pid_t pid = -1;
  const qz_base::SpawnSignals signals;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, signals.get(), args.data(),
                               options.env ? envp.data() : environ);
  if (rc != 0) throw qz_base::IoError::from_errno(rc);
  Child c;
  c.pid = pid;
  if (options.in == Stream::pipe) c.in = std::exchange(in.fd[1], -1);
  if (options.out == Stream::pipe) c.out = std::exchange(out.fd[0], -1);
  return c;
}

int wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw qz_base::IoError::last();
  }
  return status;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

}  // namespace qz_stream::child
