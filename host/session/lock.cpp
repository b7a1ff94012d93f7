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

namespace {
std::atomic<bool> g_held{false};
}  // namespace

void prepare_session_dir(const std::filesystem::path& dir, const std::function<void(const std::string&)>& say) {
  account::PrivateDirectory how;
  how.what = fmt::format("host session directory {}", dir.string());
  how.tighten_writable = true;
  how.tightened = [&](unsigned bits) {
    say(fmt::format("host session directory {} had mode {:04o}; set to 0700, since it holds the host's private key",
                    dir.string(), bits));
  };
  account::prepare_private_directory(dir, how);
}

void publish_in(const std::filesystem::path& dir, std::string_view name, std::string_view text) {
  const auto path = dir / name;
  const auto tmp = dir / account::temporary_name(name);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw qz_base::IoError::last().context(fmt::format("create {}", tmp.string()));
  std::optional<qz_base::Error> failed;
  while (!failed && !text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = qz_base::IoError::last().context(fmt::format("write {}", tmp.string()));
    else text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Readable by the user's other programs whatever the umask made of the private temporary.
  if (!failed && ::fchmod(fd, 0644) != 0) failed = qz_base::IoError::last().context(fmt::format("chmod {}", tmp.string()));
  if (!failed && ::fsync(fd) != 0) failed = qz_base::IoError::last().context(fmt::format("sync {}", tmp.string()));
  if (::close(fd) != 0 && !failed && errno != EINTR) {
    failed = qz_base::IoError::last().context(fmt::format("write {}", tmp.string()));
  }
  if (!failed && ::rename(tmp.c_str(), path.c_str()) != 0) {
    failed = qz_base::IoError::last().context(fmt::format("rename to {}", path.string()));
  }
  if (failed) {
    ::unlink(tmp.c_str());
    throw *failed;
  }
}

void hold_in(const std::filesystem::path& dir, int pid) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw qz_base::Error(fmt::format("create {}: {}", dir.string(), ec.message()));
  publish_in(dir, "capture.lock", std::to_string(pid) + "\n");
}

bool release_in(const std::filesystem::path& dir, int pid) {
  const auto path = dir / "capture.lock";
  std::ifstream in(path);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Another host's lock stays where it is.
  if (text != std::to_string(pid)) return false;
  return ::unlink(path.c_str()) == 0;
}

void hold() {
  const auto dir = session_dir();
  if (!dir) return;
  hold_in(*dir, static_cast<int>(::getpid()));
  g_held = true;
}

void release() noexcept {
  if (!g_held.exchange(false)) return;
  try {
    if (const auto dir = session_dir()) (void)release_in(*dir, static_cast<int>(::getpid()));
  } catch (...) {
  }
}

namespace {
std::atomic<std::uint32_t> serving{0};
}  // namespace

std::uint32_t sessions() { return serving.load(); }
void session_started() { serving.fetch_add(1); }
void session_ended() {
  // Never below zero, whatever an unbalanced caller does.
  std::uint32_t n = serving.load();
  while (n > 0 && !serving.compare_exchange_weak(n, n - 1)) {
  }
}

}  // namespace qz_stream::hostlock
