#include "launcher/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "stream/configdir.hpp"
#include "stream/private_files.hpp"

namespace qz_launcher::single_instance::platform {

namespace fs = std::filesystem;
using qz_stream::launcher_menu::Action;

namespace {

// sockaddr_un's path holds 108 bytes; the runtime directory is used only while directory and
// name stay below 100, which leaves room for the separator and the terminating zero.
constexpr std::size_t kSocketPathLimit = 100;

[[noreturn]] void fail_errno(int error, const std::string& context) {
  throw qz_base::IoError(std::error_code(error, std::generic_category())).context(context);
}

// Why `dir` is not a private directory of ours, or nothing when it is.
std::optional<std::string> private_dir_problem(const fs::path& dir, uid_t euid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return std::string("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a directory");
  if (st.st_uid != euid) return fmt::format("it belongs to uid {}, not {}", st.st_uid, euid);
  if ((st.st_mode & 07777) != 0700) return fmt::format("its mode is {:04o}, not 0700", st.st_mode & 07777);
  return std::nullopt;
}

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof(addr.sun_path)) throw qz_base::Error(fmt::format("socket path {} is too long", s));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
  return cred.uid;
}

// The second launcher's half: a connection to a socket file of ours whose listener runs as our
// user is the whole request. Every failure is ignored; the caller exits either way.
void signal_first(const fs::path& path, uid_t euid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != euid) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  try {
    const sockaddr_un addr = socket_address(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) (void)peer_uid(fd);
  } catch (const qz_base::Error&) {
  }
  ::close(fd);
}

void listen_loop(int listen_fd, std::shared_ptr<std::atomic<bool>> stop, ActionSender sender, Wake wake, uid_t euid) {
  while (!stop->load()) {
    pollfd p{listen_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "Quenzel launcher activation socket: %s\n", std::strerror(errno));
      break;
    }
    if (ready <= 0) continue;
    const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "Quenzel launcher activation socket: %s\n", std::strerror(errno));
      break;
    }
    // Another user's connection is closed unheard: it must not raise our window.
    if (peer_uid(conn) == euid && sender.send(Action::Open) && wake) wake();
    ::close(conn);
  }
  ::close(listen_fd);
}

class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  int release() { return std::exchange(fd_, -1); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string socket_file_name(uid_t euid, const fs::path& profile_dir) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const std::string& bytes = profile_dir.native();
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return fmt::format("quenzel-launcher-{}-{}.sock", euid, hex);
}

namespace {

// mkdtemp's six characters after the folder's prefix.
constexpr std::size_t kRandomPart = 6;

std::string folder_prefix(uid_t euid) { return fmt::format("quenzel-launcher-{}-", euid); }

// The recorded fallback folder when it is one of ours: directly below `tmp`, named by the prefix
// and six letters or digits, a real directory of this user with mode 0700. Why not, otherwise.
std::variant<fs::path, std::string> recorded_folder(uid_t euid, const fs::path& profile_dir, const fs::path& tmp) {
  std::string text;
  try {
    text = qz_stream::host_actions::read_private_file(profile_dir / kSocketFolderRecord, 4096);
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", (profile_dir / kSocketFolderRecord).string(), e.what());
  }
  const fs::path recorded(text);
  const std::string name = recorded.filename().string();
  const std::string prefix = folder_prefix(euid);
  bool named = recorded.parent_path() == tmp && name.size() == prefix.size() + kRandomPart && name.starts_with(prefix);
  for (std::size_t i = prefix.size(); named && i < name.size(); ++i) {
    const char c = name[i];
    named = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (!named) return fmt::format("{} names no folder of this launcher's", (profile_dir / kSocketFolderRecord).string());
  if (auto problem = private_dir_problem(recorded, euid)) return fmt::format("{}: {}", recorded.string(), *problem);
  return recorded;
}

}  // namespace

fs::path socket_directory(uid_t euid, const std::optional<std::string>& runtime_dir, std::size_t file_name_bytes,
                          const fs::path& profile_dir, bool create, const fs::path& tmp) {
  if (runtime_dir && !runtime_dir->empty() && runtime_dir->size() + file_name_bytes < kSocketPathLimit &&
      !private_dir_problem(*runtime_dir, euid)) {
    return *runtime_dir;
  }
  auto recorded = recorded_folder(euid, profile_dir, tmp);
  if (auto* folder = std::get_if<fs::path>(&recorded)) return *folder;
  if (!create) throw qz_base::Error(std::get<std::string>(recorded));
  // A new folder under a name nobody could have taken before us: mkdtemp makes it 0700, or
  // fails rather than use one that is there.
  std::string templ = (tmp / (folder_prefix(euid) + std::string(kRandomPart, 'X'))).string();
  if (::mkdtemp(templ.data()) == nullptr) fail_errno(errno, fmt::format("create {}", templ));
  try {
    qz_stream::host_actions::write_private_file(profile_dir, kSocketFolderRecord, templ, 4096);
  } catch (const std::exception& e) {
    ::rmdir(templ.c_str());
    throw qz_base::Error(fmt::format("record {} in {}", templ, (profile_dir / kSocketFolderRecord).string()),
                         qz_base::Error(e.what()));
  }
  return templ;
}

Guard::Guard(std::optional<fs::path> socket_path, int lock_fd, int listen_fd, ActionSender sender, Wake wake,
             bool own_folder)
    : socket_path_(std::move(socket_path)),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      lock_fd_(lock_fd),
      own_folder_(own_folder) {
  if (listen_fd >= 0) {
    listener_ = std::thread(listen_loop, listen_fd, stop_, std::move(sender), std::move(wake), ::geteuid());
  }
}

Guard::Guard(Guard&& other) noexcept
    : socket_path_(std::move(other.socket_path_)),
      stop_(std::move(other.stop_)),
      listener_(std::move(other.listener_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      own_folder_(std::exchange(other.own_folder_, false)) {
  other.socket_path_.reset();
}

Guard::~Guard() {
  if (stop_) stop_->store(true);
  if (listener_.joinable()) listener_.join();
  if (socket_path_) {
    ::unlink(socket_path_->c_str());
    // The next launcher makes a folder of its own; /tmp keeps none per profile that ever ran.
    if (own_folder_) ::rmdir(socket_path_->parent_path().c_str());
  }
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
  }
}

Outcome acquire(const std::optional<fs::path>& profile_dir, ActionSender sender, const fs::path& tmp, Wake wake) {
  if (!profile_dir) return Guard();
  std::error_code ec;
  if (!fs::exists(*profile_dir, ec)) {
    fs::create_directories(*profile_dir, ec);
    if (ec) throw qz_base::IoError(ec).context(fmt::format("create {}", profile_dir->string()));
    ::chmod(profile_dir->c_str(), 0700);
  }
  const fs::path lock_path = *profile_dir / "launcher.lock";
  LockFile lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (lock.fd() < 0) fail_errno(errno, fmt::format("open {}", lock_path.string()));
  const bool taken = ::flock(lock.fd(), LOCK_EX | LOCK_NB) != 0;
  const int lock_errno = errno;
  if (taken && lock_errno != EWOULDBLOCK) fail_errno(lock_errno, fmt::format("lock {}", lock_path.string()));

  const uid_t euid = ::geteuid();
  const std::string name = socket_file_name(euid, *profile_dir);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path path;
  bool own_folder = false;
  try {
    const std::optional<std::string> runtime_dir = runtime ? std::optional<std::string>(runtime) : std::nullopt;
    const fs::path dir = socket_directory(euid, runtime_dir, name.size(), *profile_dir, !taken, tmp);
    path = dir / name;
    own_folder = !runtime_dir || dir != fs::path(*runtime_dir);
  } catch (const qz_base::Error& e) {
    // Nowhere to signal: the first launcher runs without the socket, or has not made it yet.
    if (taken) return AnotherInstanceSignalled{};
    std::fprintf(stderr, "Quenzel launcher activation socket unavailable; starting without it: %s\n",
                 e.chain().c_str());
    return Guard(std::nullopt, lock.release(), -1, std::move(sender), std::move(wake));
  }
  if (taken) {
    signal_first(path, euid);
    return AnotherInstanceSignalled{};
  }

  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_errno(errno, fmt::format("remove {}", path.string()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail_errno(errno, fmt::format("bind {}", path.string()));
  const sockaddr_un addr = socket_address(path);
  // The socket file is born 0600: no moment in which another user could connect.
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    fail_errno(bind_errno, fmt::format("bind {}", path.string()));
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    fail_errno(e, fmt::format("bind {}", path.string()));
  }
  return Guard(path, lock.release(), fd, std::move(sender), std::move(wake), own_folder);
}

Outcome acquire(ActionSender sender, Wake wake) {
  return acquire(qz_stream::configdir::dir(), std::move(sender), "/tmp", std::move(wake));
}

}  // namespace qz_launcher::single_instance::platform
