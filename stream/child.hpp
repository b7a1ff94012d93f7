// Starting a helper program: its standard streams as pipes, the null device or inherited, its
// environment inherited or replaced, and waiting for it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qz_stream::child {

enum class Stream { inherit, null, pipe };

struct Options {
  Stream in = Stream::null;
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: this process's
};

struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its standard input, with Stream::pipe
  int out = -1;  // our end of its standard output, with Stream::pipe
};

// Starts argv[0] (a path; no search) with `argv`. The error of a program that cannot start is
// thrown (an IoError).
Child spawn(const std::vector<std::string>& argv, const Options& options);

// Waits for the child and returns its wait status.
int wait(pid_t pid);

// "exit status N" or "signal N" for a wait status.
std::string describe_status(int status);

}  // namespace qz_stream::child
