/*
 * Checks an address, starts `xdg-open` on it as a child process and reports later how that process
 * ended. Refusals and start failures come back to the caller at once, while the exit status
 * travels on the channel with the caller's tag. A detached thread waits for the child, so the
 * caller does not block on the opener.
 */
#include "launcher/account/open_browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/thread.hpp"
#include "signal/login.hpp"

extern char** environ;

namespace qz_launcher::account_effects {

namespace {

bool starts_with_origin(std::string_view address, std::string_view origin) {
  if (origin.empty() || !address.starts_with(origin)) return false;
  // The origin has to end at a path boundary: against an origin ending in ":80", an address going
  // on with ":8080/x" leaves "80/x" and is no match.
  const std::string_view rest = address.substr(origin.size());
  return rest.empty() || rest.front() == '/';
}

}  // namespace

std::optional<std::string> browser_address_refusal(std::string_view address) {
  if (address.empty()) return "the address is empty";
  if (address.front() == '-') return "the address begins with \"-\"";
  // Read as unsigned, since with a signed char the bytes of UTF-8 text from 0x80 up would be
  // negative and count as control characters.
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F) return "the address holds a space or a control character";
  }
  constexpr std::string_view kHttps = "https://";
  if (address.size() > kHttps.size() && address.substr(0, kHttps.size()) == kHttps) return std::nullopt;
  const auto origins = qz_signal::login::hosted_origins();
  for (const std::string* origin : {&origins.web, &origins.dashboard, &origins.team_api, &origins.main_site}) {
    if (starts_with_origin(address, *origin)) return std::nullopt;
  }
  return "only https addresses are opened";
}

std::optional<std::string> open_browser(std::string_view address, BrowserTag tag,
                                        qz_base::UnboundedSender<BrowserOpenUpdate> tx) {
  if (auto refusal = browser_address_refusal(address)) return "refusing to open the browser: " + *refusal;
  const std::string arg(address);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = -1;
  // The error number is the return value, not errno, and `pid` holds a child only when it is 0.
  const int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::string("could not start xdg-open: ") + std::strerror(rc);
  // Without a wait the exited child would stay a zombie. The captures are values because
  // open_browser has returned by then.
  qz_base::Thread waiter("qz-browser", [pid, tag, tx = std::move(tx)]() mutable {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // An opener killed by a signal has no exit status and counts as failed.
    const bool failed = r < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    (void)tx.send(BrowserOpenUpdate{tag, failed});
  });
  waiter.detach();
  return std::nullopt;
}

}  // namespace qz_launcher::account_effects
