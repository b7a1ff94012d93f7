/*
 * Hands the session directory to the account helper with its wording and a callback, and
 * separately keeps an atomic session count.
 */
#include "host/session/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/error.hpp"
#include "stream/account.hpp"

namespace qz_stream::hostlock {

void prepare_session_dir(const std::filesystem::path& dir, const std::function<void(const std::string&)>& say) {
  account::PrivateDirectory how;
  how.what = fmt::format("host session directory {}", dir.string());
  how.tighten_writable = true;
  // Borrows dir and say by reference, so it must not outlive this call.
  how.tightened = [&](unsigned bits) {
    say(fmt::format("host session directory {} had mode {:04o}; set to 0700, since it holds the host's private key",
                    dir.string(), bits));
  };
  account::prepare_private_directory(dir, how);
}

namespace {
std::atomic<std::uint32_t> serving{0};
}  // namespace

std::uint32_t sessions() { return serving.load(); }
void session_started() { serving.fetch_add(1); }
void session_ended() {
  // Never below zero, whatever an unbalanced caller does.
  std::uint32_t n = serving.load();
  // A failed exchange reloads n, so the zero test runs again on the fresh value; a plain decrement
  // at 0 would wrap to 4294967295.
  while (n > 0 && !serving.compare_exchange_weak(n, n - 1)) {
  }
}

}  // namespace qz_stream::hostlock
