// The broker's side of a desktop-session worker for tests and the test supervisor: two socket
// pairs, the worker started with its environment (as a uid of at least 1000: root drops to a free
// uid that has no passwd entry, anyone else runs it as themselves), and the frames both ways.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/worker/fdio.hpp"
#include "host/worker/frame.hpp"
#include "host/worker/route.hpp"
#include "proto/frame_payload.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/reachable.hpp"

#include <fmt/format.h>

namespace qz_test {

namespace wm = qz_stream::windows_media_ipc;

// A uid the worker may run as: ours when we are not root, else the first uid from 61000 up that
// no passwd entry names.
inline std::uint32_t worker_uid() {
  if (::geteuid() != 0) return ::geteuid();
  for (std::uint32_t uid = 61000; uid < 62000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  throw std::runtime_error("no free uid for the worker");
}

struct WorkerOptions {
  std::string program;
  std::uint64_t route = 7;
  std::string kind = "user";
  std::map<std::string, std::string> env;  // added or replaced; a value "\x01unset" removes it
  std::optional<std::string> log;          // the worker's standard error
  bool pass_sockets = true;
};

class WorkerProcess {
 public:
  explicit WorkerProcess(const WorkerOptions& o) : uid_(worker_uid()) {
    int c[2], m[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m) != 0) {
      throw std::runtime_error("socketpair");
    }
    control_ = c[0];
    media_ = m[0];
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      auto eq = s.find('=');
      if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    env["QZ_LINUX_ROUTE"] = std::to_string(o.route);
    env["QZ_LINUX_SESSION_KIND"] = o.kind;
    if (!env.count("XAUTHORITY")) env["XAUTHORITY"] = "/dev/null";
    if (o.pass_sockets) {
      env["QZ_LINUX_WORKER_CONTROL_FD"] = "10";
      env["QZ_LINUX_WORKER_MEDIA_FD"] = "11";
    }
    env["QUENZEL_UPNP"] = "0";
    for (const auto& [k, v] : o.env) {
      if (v == "\x01unset") {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = ::geteuid() == 0 ? qz_test::program_for_user(o.program, uid_, uid_) : o.program;
    std::string arg = "--linux-session-worker";
    char* argv[] = {prog.data(), arg.data(), nullptr};
    int log_fd = -1;
    if (o.log) log_fd = ::open(o.log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const bool drop = ::geteuid() == 0;
    const uid_t uid = uid_;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      if (!qz_test::place_fds({{c[1], 10}, {m[1], 11}})) ::_exit(127);
      if (log_fd >= 0) ::dup2(log_fd, 2);
      if (drop && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
        ::_exit(126);
      }
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    if (log_fd >= 0) ::close(log_fd);
    ::close(c[1]);
    ::close(m[1]);
  }
  WorkerProcess(const WorkerProcess&) = delete;
  ~WorkerProcess() {
    if (pid_ > 0) {
      signal_child(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (control_ >= 0) ::close(control_);
    if (media_ >= 0) ::close(media_);
  }

  std::uint32_t uid() const { return uid_; }
  pid_t pid() const { return pid_; }
  int control() const { return control_; }
  int media() const { return media_; }

  void send(const wm::WorkerCommand& c) {
    qz_host::worker::fdio::write_all(control_, wm::encode_worker_command_frame(c),
                                     std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  void send_raw(const std::vector<std::uint8_t>& bytes) {
    qz_host::worker::fdio::write_all(control_, bytes, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  static bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }
  // The next event, or none within `timeout` (also at the socket's end).
  std::optional<wm::WorkerEvent> event(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return next(control_, timeout, [](int fd) { return wm::read_worker_event(fd); });
  }
  std::optional<wm::MediaPacket> packet(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return next(media_, timeout, [](int fd) { return wm::read_media_packet(fd); });
  }
  // The exit status (128 + signal for a signal), waiting at most `timeout`; none when it runs on.
  // Once reaped the pid is forgotten and the status kept: a second wait gives that status again
  // rather than waitpid(-1), which would reap some other child of the test.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (pid_ <= 0) return status_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      // Polls the child's state: waitpid has no time-out of its own.
      ::poll(nullptr, 0, 10);
    }
  }
  // Nothing once the worker has been reaped (or never started): its pid is gone.
  void signal(int sig) { signal_child(pid_, sig); }
  void close_control() {
    ::close(control_);
    control_ = -1;
  }
  // Once both sockets have gone to another holder (the persistent host), ours are closed so
  // that the worker sees that holder's end as the end of its link.
  void close_sockets() {
    if (control_ >= 0) close_control();
    if (media_ >= 0) ::close(media_);
    media_ = -1;
  }

 private:
  template <class Read>
  static auto next(int fd, std::chrono::milliseconds timeout, Read read) -> std::optional<decltype(read(fd))> {
    if (!readable(fd, timeout)) return std::nullopt;
    try {
      return read(fd);
    } catch (const qz_base::IoError& e) {
      if (e.kind() == qz_base::IoKind::UnexpectedEof) return std::nullopt;
      throw;
    }
  }

  std::uint32_t uid_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;  // once reaped
  int control_ = -1;
  int media_ = -1;
};

inline wm::WorkerConfig default_config(std::uint32_t w = 1920, std::uint32_t h = 1080) {
  wm::WorkerConfig c;
  c.codec = 0;
  c.chroma = 0;
  c.viewport_width = w;
  c.viewport_height = h;
  c.frame_rate = 30;
  c.bitrate = 8'000'000;
  c.encoder_preference = 0;
  return c;
}

// The bytes sent on the worker's control socket that it has not read yet. A permit goes once
// this is 0: one that waited in the socket while the worker was still starting would be out of
// date when read, and the worker ends on an out-of-date permit.
inline int unread(const WorkerProcess& w) {
  int queued = 0;
  return ::ioctl(w.control(), SIOCOUTQ, &queued) == 0 ? queued : 0;
}

// A 1000 ms permit window starting now.
inline wm::Permit permit_now(std::uint64_t epoch, bool control, std::uint64_t length_ms = 1000) {
  const std::uint64_t b = qz_stream::linux_session_ipc::boot_ms();
  const std::uint64_t u = qz_stream::linux_session_ipc::unix_ms();
  return wm::Permit{epoch, {b, b + length_ms, u + 60'000}, control};
}

inline wm::ParticipantPermit participant_permit_now(const wm::ParticipantKey& key, std::uint64_t epoch,
                                                    std::uint64_t stream, bool control) {
  const std::uint64_t b = qz_stream::linux_session_ipc::boot_ms();
  const std::uint64_t u = qz_stream::linux_session_ipc::unix_ms();
  return wm::ParticipantPermit{key, epoch, stream, {b, b + 1000, u + 60'000}, control};
}

// One frame payload's access unit (and, for a keyframe, its parameter sets) as Annex B.
inline void append_annexb(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  auto parsed = qz_proto::frame_payload::parse(payload);
  if (!parsed) throw std::runtime_error("not a frame payload");
  static constexpr std::uint8_t start[] = {0, 0, 0, 1};
  if (parsed->config) {
    for (const auto* set : {&parsed->config->vps, &parsed->config->sps, &parsed->config->pps}) {
      if (set->empty()) continue;
      out.insert(out.end(), std::begin(start), std::end(start));
      out.insert(out.end(), set->begin(), set->end());
    }
  }
  auto au = parsed->access_unit;
  std::size_t pos = 0;
  while (pos + 4 <= au.size()) {
    const std::size_t len = std::size_t{au[pos]} << 24 | std::size_t{au[pos + 1]} << 16 | std::size_t{au[pos + 2]} << 8 |
                            au[pos + 3];
    pos += 4;
    if (len > au.size() - pos) break;
    out.insert(out.end(), std::begin(start), std::end(start));
    out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(pos), au.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
}

inline std::string key_text(const wm::ParticipantKey& k) {
  return fmt::format("({},{},{})", k.machine_generation, k.group_generation, k.participant_generation);
}

// A short description of an event, as the supervisor prints it.
inline std::string describe(const wm::WorkerEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, wm::Ready>) {
          const auto& g = e.geometry;
          return fmt::format("Ready epoch={} route={} kind={} source={}x{} output={}x{} encoded={}x{} codec={} chroma={}",
                             e.epoch, e.route, e.session_kind, g.source_width, g.source_height, g.output_width,
                             g.output_height, g.encoded_width, g.encoded_height, e.codec, e.chroma);
        } else if constexpr (std::is_same_v<E, wm::Stopped>) {
          return fmt::format("Stopped epoch={} reason={}", e.epoch, e.reason);
        } else if constexpr (std::is_same_v<E, wm::RevokeReceipt>) {
          return fmt::format("RevokeReceipt key={} epoch={} stream={}", key_text(e.key), e.epoch, e.stream);
        } else if constexpr (std::is_same_v<E, wm::LocalStop>) {
          return fmt::format("LocalStop epoch={}", e.epoch);
        } else if constexpr (std::is_same_v<E, wm::LocalStopParticipants>) {
          return fmt::format("LocalStopParticipants epoch={} count={}", e.epoch, e.keys.size());
        } else if constexpr (std::is_same_v<E, wm::ClipboardChanged>) {
          return fmt::format("ClipboardChanged epoch={} bytes={}", e.epoch, e.text.size());
        } else if constexpr (std::is_same_v<E, wm::EncodeStats>) {
          return fmt::format("EncodeStats epoch={} sequence={} interval_ms={} frames={} encode_ns={}", e.epoch,
                             e.sequence, e.interval_ms, e.frames, e.encode_ns);
        } else if constexpr (std::is_same_v<E, wm::ToolReply>) {
          return fmt::format("ToolReply request={} key={}", e.request_id, key_text(e.key));
        } else {
          return fmt::format("DesktopReadiness epoch={}", e.epoch);
        }
      },
      event);
}

inline std::string describe(const wm::MediaPacket& packet) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, wm::ConfiguredKeyframe>) {
          return fmt::format("ConfiguredKeyframe epoch={} id={} bytes={}", p.epoch, p.frame_id, p.payload.size());
        } else if constexpr (std::is_same_v<P, wm::VideoFrame>) {
          return fmt::format("VideoFrame epoch={} id={} bytes={}", p.epoch, p.frame_id, p.payload.size());
        } else {
          return fmt::format("Cursor epoch={} bytes={}", p.epoch, p.record.size());
        }
      },
      packet);
}

}  // namespace qz_test
