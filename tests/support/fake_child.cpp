// A stand-in for qz-host and qz-client that the launcher's tests start: it follows a script of
// one action a line, read from "<program>.<first argument without dashes>" beside the program
// file, else "<program>.script" (no script: exit 0). Tests copy this program under the name they
// need and append the marker bytes it should carry; the program itself carries none.
//
//   print TEXT        TEXT and a line feed on standard output
//   write TEXT        TEXT alone
//   bytes N           N bytes 'x'
//   echo-launch [PATH] one line from standard input, printed back as "LAUNCH <line>" (or the
//                     line written to PATH)
//   record PATH       the arguments, one a line, written to PATH
//   ignore-term       SIGTERM ignored from here on
//   grandchild PATH   a child that sleeps 600 s holding standard output open; its pid to PATH
//   replace-self      renames "<program>.new" over the program file
//   wait-eof          reads standard input to its end
//   hang              waits for a signal, forever
//   kill-self         ends by SIGKILL
//   exit N            ends with status N
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

std::string script_path(const std::string& self, int argc, char** argv) {
  if (argc > 1) {
    std::string first = argv[1];
    while (!first.empty() && first.front() == '-') first.erase(0, 1);
    if (exists(self + "." + first)) return self + "." + first;
  }
  return self + ".script";
}

void out(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::ifstream script(script_path(self, argc, argv));
  std::string line;
  while (std::getline(script, line)) {
    const auto space = line.find(' ');
    const std::string action = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (action == "print") {
      out(rest + "\n");
    } else if (action == "write") {
      out(rest);
    } else if (action == "bytes") {
      out(std::string(std::stoul(rest), 'x'));
    } else if (action == "echo-launch") {
      std::string launch;
      char c = 0;
      while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') launch.push_back(c);
      if (rest.empty()) out("LAUNCH " + launch + "\n");
      else std::ofstream(rest) << launch;
    } else if (action == "record") {
      std::ofstream file(rest);
      for (int i = 1; i < argc; ++i) file << argv[i] << "\n";
    } else if (action == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (action == "grandchild") {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::sleep(600);
        ::_exit(0);
      }
      std::ofstream(rest) << pid;
    } else if (action == "replace-self") {
      std::rename((self + ".new").c_str(), self.c_str());
    } else if (action == "wait-eof") {
      char c = 0;
      while (::read(STDIN_FILENO, &c, 1) == 1) {
      }
    } else if (action == "hang") {
      for (;;) ::pause();
    } else if (action == "kill-self") {
      ::raise(SIGKILL);
    } else if (action == "exit") {
      return std::atoi(rest.c_str());
    }
  }
  return 0;
}
