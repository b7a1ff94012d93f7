// A real STUN/TURN server for tests: coturn's turnserver, started on 127.0.0.1 (or an IPv4 address
// of a namespace the test made) with free ports, a static long-term user, its own user database in
// a temporary folder, loopback peers allowed and no TLS, no CLI and no daemon. It is stopped by its
// own process id.
//
//   auto server = qz_net::testing::Coturn::start();   // nullopt when turnserver is missing
//   if (!server) GTEST_SKIP() << qz_net::testing::Coturn::kMissing;
//   server->text();                                     // "127.0.0.1:PORT"
//   server->stop(); server->restart();                  // same ports, fresh state
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "tests/harness/spare_port.hpp"

namespace qz_net::testing {

class Coturn {
 public:
  static constexpr const char* kMissing = "turnserver (Debian package coturn) is not installed";
  static constexpr const char* kUser = "u";
  static constexpr const char* kPassword = "p";
  static constexpr const char* kUser2 = "u2";
  static constexpr const char* kPassword2 = "p2";
  static constexpr const char* kRealm = "r";

  // The path of turnserver, or empty.
  static std::string find_binary() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::stringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
      if (dir.empty()) continue;
      std::string candidate = dir + "/turnserver";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
  }

  // Starts a server listening and relaying on `ip`; nullopt when turnserver is missing. Throws
  // when it does not come up.
  static std::optional<Coturn> start(const std::string& ip = "127.0.0.1") {
    std::string binary = find_binary();
    if (binary.empty()) return std::nullopt;
    Coturn server(std::move(binary), ip);
    server.launch();
    return server;
  }

  Coturn(Coturn&& other) noexcept
      : binary_(std::move(other.binary_)), ip_(std::move(other.ip_)), dir_(std::move(other.dir_)),
        log_(std::move(other.log_)), port_(other.port_),
        min_port_(other.min_port_), pid_(std::exchange(other.pid_, -1)) {
    addr_ = other.addr_;
    other.dir_.clear();
  }
  Coturn& operator=(Coturn&&) = delete;
  Coturn(const Coturn&) = delete;
  ~Coturn() {
    stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  unsigned short port() const { return port_; }
  std::string text() const { return ip_ + ":" + std::to_string(port_); }
  const std::string& log_path() const { return log_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool running() const { return pid_ > 0; }

  // Ends the server and reaps it; only our own child, by its pid. SIGKILL: the tests play a
  // server that vanishes, and the wait for the exit needs no time limit.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // A fresh server on the same ports: every allocation of the old one is gone.
  void restart() {
    stop();
    launch();
  }

 private:
  Coturn(std::string binary, std::string ip) : binary_(std::move(binary)), ip_(std::move(ip)) {
    if (::inet_pton(AF_INET, ip_.c_str(), &addr_) != 1) throw std::runtime_error("not an IPv4 address: " + ip_);
    char tmpl[] = "/tmp/qz-coturn-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    log_ = dir_ + "/turn.log";
    pick_ports();
  }

  bool udp_free(unsigned short port) const {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = addr_;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    if (!ok) return false;
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    return ok;
  }

  void pick_ports() {
    // Outside the kernel's range for port 0, so client sockets never take them: the listening
    // port, a spare, and the relay ports.
    const std::uint16_t base = qz_test::spare_port_block(33, [this](std::uint16_t p) { return udp_free(p); });
    if (base == 0) throw std::runtime_error("no free ports for turnserver");
    port_ = base;
    min_port_ = static_cast<unsigned short>(base + 2);
  }

  void launch() {
    const std::string port = std::to_string(port_);
    const std::string min_port = std::to_string(min_port_);
    const std::string max_port = std::to_string(min_port_ + 30);
    const std::string user = std::string(kUser) + ":" + kPassword;
    const std::string user2 = std::string(kUser2) + ":" + kPassword2;
    const std::string pidfile = dir_ + "/turn.pid";
    const std::string userdb = dir_ + "/turndb";
    std::vector<std::string> args = {binary_,         "-n",
                                     "--lt-cred-mech", "--user",
                                     user,            "--user",
                                     user2,           "--realm",
                                     kRealm,          "--listening-ip",
                                     ip_,             "--relay-ip",
                                     ip_,             "--listening-port",
                                     port,            "--min-port",
                                     min_port,        "--max-port",
                                     max_port,        "--no-tls",
                                     "--no-dtls",     "--no-cli",
                                     // A test relays a few sessions; a thread per processor made
                                     // the start take over ten seconds on a busy machine.
                                     "--relay-threads", "2",
                                     "--allow-loopback-peers",
                                     "--log-file",    "stdout",
                                     "--simple-log",  "--pidfile",
                                     pidfile,         "--userdb",
                                     userdb};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // fork and exec rather than posix_spawn: the child asks to be killed when the test process
    // goes, so a test that crashes or is killed never leaves a server behind.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork turnserver: ") + std::strerror(errno));
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (in < 0 || out < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(binary_.c_str(), argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    if (!answers()) {
      std::string log_text = log();
      stop();
      throw std::runtime_error("turnserver did not answer a Binding request within " +
                               std::to_string(kProbes / 10) + " s; log:\n" + log_text);
    }
  }

  // Asks the server for a Binding until it answers (each probe waits 100 ms for the answer), for
  // at most 300 probes (30 s; on a busy machine the start has taken over ten); false when it
  // never did or the process ended.
  static constexpr int kProbes = 300;
  bool answers() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr = addr_;
    const unsigned char request[20] = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 'q', 'z', 'p', 'r', 'o', 'b', 'e', 0, 0, 0, 0, 1};
    bool up = false;
    for (int i = 0; i < kProbes && !up; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      unsigned char buffer[1500];
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      up = n >= 20 && buffer[0] == 0x01 && buffer[1] == 0x01;
    }
    ::close(fd);
    return up;
  }

  std::string binary_;
  std::string ip_;
  in_addr addr_{};
  std::string dir_;
  std::string log_;
  unsigned short port_ = 0;
  unsigned short min_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qz_net::testing
