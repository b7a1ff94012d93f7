#include "launcher/support/attended_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "stream/support/crypto.hpp"

namespace qz_launcher::support {

namespace {

constexpr const char* kControlUnavailable = "installed service attended control unavailable; update or restart the service";

struct ClientFd {
  int fd = -1;
  ~ClientFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::uint64_t client_wall_ms(const qz_base::Clock& clock) {
  const std::int64_t ms = clock.unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw qz_base::IoError::last();
    if (n == 0) throw qz_base::IoError(qz_base::IoKind::UnexpectedEof, "attended socket wrote nothing");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void recv_exact(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw qz_base::IoError::last();
    if (n == 0) throw qz_base::IoError(qz_base::IoKind::UnexpectedEof, "attended socket closed early");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void set_socket_timeout(int fd, int option, int seconds) {
  const timeval limit{seconds, 0};
  if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0) throw qz_base::IoError::last();
}

// The socket path through the opened directory's own path; refused when it does not fit.
sockaddr_un attended_address(const std::filesystem::path& directory) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (directory / "attended.sock").string();
  if (path.size() >= sizeof address.sun_path) {
    throw qz_base::Error(kControlUnavailable, qz_base::Error("attended socket path too long"));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The service process behind the socket, before any message is read: the directory, the desktop,
// the kernel's word on the peer, the peer's process and its owner.
void check_peer_before(const ClientOptions& o, const trust::TrustConfig& config,
                       const trust::ControlDirectory& directory, int fd) {
  directory.validate();
  o.checks.validate_local(config);
  const trust::PeerCredentials peer = trust::peer(fd);
  // Read once more after /proc was examined: a process id reused meanwhile fails.
  o.checks.validate_service(peer.pid, config.uid, [fd]() -> std::optional<std::pair<pid_t, uid_t>> {
    try {
      const auto again = trust::peer(fd);
      return std::pair{again.pid, again.uid};
    } catch (const qz_base::Error&) {
      return std::nullopt;
    }
  });
  if (peer.uid != config.uid) qz_base::fail("attended service owner mismatch");
}

void check_peer_after(const ClientOptions& o, const trust::TrustConfig& config,
                      const trust::ControlDirectory& directory, int fd) {
  o.checks.validate_local(config);
  directory.validate();
  const trust::PeerCredentials peer = trust::peer(fd);
  if (peer.uid != config.uid) qz_base::fail("attended peer changed");
  o.checks.validate_service(peer.pid, peer.uid);
}

}  // namespace

void write_frame_sync(int fd, const std::string& json) {
  const qz_base::SecretBytes frame = rt::attended_frame(json);
  send_all(fd, frame.data(), frame.size());
}

qz_base::SecretBytes read_frame_sync(int fd) {
  std::array<std::uint8_t, 4> head{};
  recv_exact(fd, head.data(), head.size());
  const std::size_t length = rt::attended_frame_length(head);
  qz_base::SecretBytes body(length);
  recv_exact(fd, body.data(), length);
  return body;
}

ClientWindow::ClientWindow(int fd, std::string challenge, std::uint64_t generation)
    : fd_(fd), challenge_(std::move(challenge)), generation_(generation) {}

std::unique_ptr<ClientWindow> ClientWindow::connect(const rt::LaunchConfig& config, ClientOptions o) {
  // An isolated profile is a test or side-by-side install: it must never reach the desktop's
  // real service.
  if (!o.profile.is_none()) qz_base::fail("installed attended support is unavailable in an isolated profile");
  const trust::TrustConfig enrolled = o.checks.load_config();
  o.checks.validate_local(enrolled);

  std::optional<trust::ControlDirectory> directory;
  try {
    directory.emplace(trust::ControlDirectory::open(enrolled, false));
    directory->validate_socket();
  } catch (const qz_base::Error& e) {
    throw qz_base::Error(kControlUnavailable, e);
  }
  ClientFd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) throw qz_base::Error(kControlUnavailable, qz_base::IoError::last());
  const sockaddr_un address = attended_address(directory->path());
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw qz_base::Error(kControlUnavailable, qz_base::IoError::last());
  }
  set_socket_timeout(socket.fd, SO_RCVTIMEO, kAttendedReadSeconds);
  set_socket_timeout(socket.fd, SO_SNDTIMEO, kAttendedWriteSeconds);
  check_peer_before(o, enrolled, *directory, socket.fd);

  const auto hello = read_sync<rt::AttendedHello>(socket.fd);
  const auto fresh = [&](std::uint64_t now) {
    return now >= hello.issued_ms && now - hello.issued_ms <= rt::kActivationWindowMs;
  };
  if (!fresh(client_wall_ms(*o.clock))) qz_base::fail("stale attended service challenge");
  {
    rt::AttendedActivate activate;
    activate.challenge = hello.challenge;
    activate.issued_ms = client_wall_ms(*o.clock);
    // Only what a host window may carry: the service refuses a support ID or a sign-in token.
    activate.config.authority = config.authority;
    activate.config.password = config.password;
    activate.config.require_approval = config.require_approval;
    activate.config.relay_only = config.relay_only;
    write_sync(socket.fd, activate);
  }
  const auto accepted = read_sync<rt::AttendedAccepted>(socket.fd);
  const bool same = qz_stream::support_auth::crypto::equal_in_constant_time(
      qz_stream::support_auth::crypto::text_bytes(accepted.challenge),
      qz_stream::support_auth::crypto::text_bytes(hello.challenge));
  if (!same || accepted.generation == 0 || !fresh(client_wall_ms(*o.clock))) {
    qz_base::fail("stale attended service response");
  }
  check_peer_after(o, enrolled, *directory, socket.fd);

  // Live: the service may stay silent as long as the window lasts.
  set_socket_timeout(socket.fd, SO_RCVTIMEO, 0);
  ClientFd duplicate{::fcntl(socket.fd, F_DUPFD_CLOEXEC, 0)};
  if (duplicate.fd < 0) throw qz_base::IoError::last();
  auto [sender, receiver] = qz_base::unbounded_channel<rt::SupportEvent>();
  std::unique_ptr<ClientWindow> window(new ClientWindow(socket.release(), hello.challenge, accepted.generation));
  window->events_ = std::move(receiver);
  try {
    window->start_reader(duplicate.fd, std::move(sender));
  } catch (const std::system_error& e) {
    // The service accepted: dropping the window tells it by the socket's end.
    qz_base::fail("attended event reader not started: {}", e.what());
  }
  (void)duplicate.release();
  return window;
}

void ClientWindow::start_reader(int duplicate, qz_base::UnboundedSender<rt::SupportEvent> sender) {
  reader_ = std::thread([fd = duplicate, tx = std::move(sender), active = active_, generation = generation_]() mutable {
    for (;;) {
      std::optional<rt::SupportEvent> event;
      try {
        const auto message = read_sync<rt::AttendedEvent>(fd);
        if (message.generation != generation) break;
        event = rt::decode_event(qz_base::json::encode(message.event));
      } catch (const std::exception&) {
        break;
      }
      if (!event) break;
      const bool last = rt::ends_window(*event);
      if (!tx.send(std::move(*event))) break;
      if (last) break;
    }
    active->exchange(false);
    (void)::shutdown(fd, SHUT_RDWR);
    (void)tx.send(rt::EventStopped{});
    ::close(fd);
  });
}

void ClientWindow::stop() {
  if (fd_ < 0) return;
  if (active_->exchange(false)) {
    try {
      write_sync(fd_, rt::AttendedStop{challenge_, generation_});
    } catch (const std::exception&) {
      // The shutdown below tells the service as well.
    }
  }
  (void)::shutdown(fd_, SHUT_RDWR);
}

ClientWindow::~ClientWindow() {
  stop();
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qz_launcher::support
