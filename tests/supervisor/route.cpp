#include "tests/supervisor/route.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "host/worker/route.hpp"
#include "tests/supervisor/broker.hpp"
#include "tests/harness/process.hpp"

namespace qz_test::route_mode {

namespace {

struct Step {
  std::string op;
  std::uint64_t route = 1;
  std::uint32_t pid = 0;
  std::int64_t issued = -10;   // from the boot clock's now
  std::int64_t deadline = 500;  // from now
  std::string kind = "user";
  int streams = 0;  // stream sockets passed
  int datagrams = 0;
  std::uint32_t credential_uid = 0;
  std::string extra;  // appended inside the object
};

Step pending(std::uint64_t route) { return {"pending", route}; }
Step worker(std::uint64_t route, std::uint32_t pid) {
  Step s{"worker", route, pid};
  s.streams = 2;
  return s;
}
Step lease(std::uint64_t route, std::uint32_t pid, std::int64_t issued) {
  Step s{"lease", route, pid};
  s.issued = issued;
  s.deadline = 900;
  return s;
}
Step reaped(std::uint64_t route, std::uint32_t pid) { return {"reaped", route, pid}; }

std::vector<Step> attached() { return {pending(1), worker(1, 4242), lease(1, 4242, -5)}; }

std::map<std::string, std::vector<Step>> cases() {
  std::map<std::string, std::vector<Step>> c;
  c["table"] = {pending(1), worker(1, 4242), lease(1, 4242, -5), lease(1, 4242, -4),
                pending(2), reaped(2, 4242),  worker(2, 4343),    lease(2, 4343, -3)};
  auto with = [&](std::vector<Step> prefix, Step last) {
    prefix.push_back(std::move(last));
    return prefix;
  };
  Step late = pending(1);
  late.issued = 50;
  c["issued-later-than-now"] = {late};
  Step wide = pending(1);
  wide.issued = -501;
  c["window-1001"] = {wide};
  c["pending-same-route"] = with(attached(), pending(1));
  Step older = lease(1, 4242, -500);
  older.deadline = 400;  // an earlier issue time and an earlier deadline than the lease in force
  c["lease-older"] = with(attached(), older);
  c["reaped-old-route"] = with(with(attached(), pending(2)), reaped(1, 4242));
  Step one = worker(1, 4242);
  one.streams = 1;
  c["worker-one-descriptor"] = {pending(1), one};
  Step three = worker(1, 4242);
  three.streams = 3;
  c["worker-three-descriptors"] = {pending(1), three};
  Step dgram = worker(1, 4242);
  dgram.streams = 0;
  dgram.datagrams = 2;
  c["worker-datagram-sockets"] = {pending(1), dgram};
  Step fd_lease = lease(1, 4242, -4);
  fd_lease.streams = 1;
  c["lease-with-descriptor"] = with(attached(), fd_lease);
  Step other_uid = pending(1);
  other_uid.credential_uid = 1000;
  c["credential-uid"] = {other_uid};
  Step extra = pending(1);
  extra.extra = R"(,"x":1)";
  c["extra-field"] = {extra};
  Step duplicate = pending(1);
  duplicate.extra = R"(,"route":1)";
  c["duplicate-key"] = {duplicate};
  return c;
}

void send_step(int fd, const Step& s, std::uint32_t host_uid) {
  RootMessage m{s.op, s.route, s.pid, s.issued, s.deadline, s.kind, {}, s.credential_uid, s.extra};
  for (int i = 0; i < s.streams + s.datagrams; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, i < s.streams ? SOCK_STREAM : SOCK_DGRAM, 0, pair) != 0) throw std::runtime_error("socketpair");
    ::close(pair[1]);
    m.fds.push_back(pair[0]);
  }
  send_root_message(fd, m, host_uid);
  for (int f : m.fds) ::close(f);
}

}  // namespace

void send_root_message(int fd, const RootMessage& m, std::uint32_t host_uid) {
  const auto now = static_cast<std::int64_t>(qz_stream::linux_session_ipc::boot_ms());
  const std::string json =
      fmt::format(R"({{"v":1,"op":"{}","route":{},"issued_ms":{},"deadline_ms":{},"pid":{},"uid":{},"kind":"{}"{}}})",
                  m.op, m.route, now + m.issued, now + m.deadline, m.pid, host_uid, m.kind, m.extra);
  if (m.fds.size() > 4) throw std::runtime_error("at most 4 descriptors a root message");
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 4)] = {};
  iovec iov{const_cast<char*>(json.data()), json.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(ucred)) + (m.fds.empty() ? 0 : CMSG_SPACE(sizeof(int) * m.fds.size()));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  const ucred cred{::getpid(), m.credential_uid, 0};
  std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
  if (!m.fds.empty()) {
    c = CMSG_NXTHDR(&msg, c);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * m.fds.size());
    std::memcpy(CMSG_DATA(c), m.fds.data(), sizeof(int) * m.fds.size());
  }
  if (::sendmsg(fd, &msg, 0) < 0) throw std::runtime_error(std::string("sendmsg: ") + std::strerror(errno));
}

std::vector<std::string> case_names() {
  std::vector<std::string> out;
  for (const auto& [name, _] : cases()) out.push_back(name);
  return out;
}

int run(const std::string& case_name, const std::string& probe) {
  const auto all = cases();
  auto it = all.find(case_name);
  if (it == all.end()) {
    std::fprintf(stderr, "qz-test-supervisor: no route case %s\n", case_name.c_str());
    return 2;
  }
  if (::geteuid() != 0) {
    std::fputs("qz-test-supervisor: route mode needs root (credentials of uid 0)\n", stderr);
    return 2;
  }
  int pair[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 1;
  const int one = 1;
  ::setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  const std::uint32_t uid = worker_uid();
  const std::string program = qz_test::program_for_user(probe, uid, uid);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (!qz_test::place_fds({{pair[1], 10}, {out[1], 1}})) ::_exit(127);
    ::setenv("QZ_LINUX_BROKER_FD", "10", 1);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pair[1]);
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  char buf[512];
  auto echo = [&]() -> std::optional<std::string> {
    if (!std::fgets(buf, sizeof buf, lines)) return std::nullopt;
    std::fputs(buf, stdout);
    std::fflush(stdout);
    return std::string(buf);
  };
  bool ended = false;
  if (auto first = echo(); !first || first->rfind("attached", 0) != 0) ended = true;
  for (const auto& step : it->second) {
    if (ended) break;
    send_step(pair[0], step, uid);
    auto line = echo();
    if (!line || line->rfind("closed", 0) == 0) ended = true;
  }
  // The link's orderly end: an empty datagram (the kernel adds our credentials).
  if (!ended) (void)::send(pair[0], "", 0, 0);
  ::close(pair[0]);
  while (!ended) {
    auto line = echo();
    if (!line || line->rfind("closed", 0) == 0) ended = true;
  }
  std::fclose(lines);
  const int status = qz_test::reap_bounded(child, "the routed child to end");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace qz_test::route_mode
