// The test supervisor's host mode against the route probe in place of the persistent host: the
// probe attaches to the root link as the test user and prints the route state after each
// datagram, while real desktop-session workers run on the test's Xvfb.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/harness/process.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

bool starts(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

std::string field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const auto begin = at + name.size() + 2;
  return line.substr(begin, line.find(' ', begin) - begin);
}

TEST(TestSupervisorHost, KeepsTheRouteStateAndSwapsTheWorkerUnderANewRoute) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root link needs credentials of uid 0 (run as root)";
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("320x240x24");
  qz_test::TempDir dir("qz-supervisor-host");
  ::chmod(dir.path().c_str(), 0777);  // the workers run as the test user and log here
  // A worker that ended by itself says why in its log, printed when the test fails.
  struct PrintLogOnFailure {
    std::filesystem::path log;
    ~PrintLogOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      std::ifstream in(log);
      std::printf("worker log:\n%s\n", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    }
  } print_log{dir.path() / "worker.log"};
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  qz_test::Child supervisor = qz_test::Child::spawn(
      {QZ_SUPERVISOR_BIN, "host", "--display", x.display(), "--program", QZ_ROUTE_PROBE_BIN, "--route-change-after",
       "1", "--worker-log", (dir.path() / "worker.log").string()},
      {}, {{out[1], 1}});
  ::close(out[1]);
  std::vector<std::string> lines;
  bool signalled = false, gave_up = false;
  // A run that never gets there is stopped after a minute, so the lines say where it stood.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string pending;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (!signalled && ::poll(&p, 1, int(std::max<std::int64_t>(0, left.count()))) == 0) {
      signalled = gave_up = true;
      supervisor.signal(SIGTERM);
      continue;
    }
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, std::size_t(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      lines.push_back(line);
      // Once the second worker holds a lease, the host is stopped as a service manager would.
      if (!signalled && starts(line, "state") && field(line, "route") == "2" && field(line, "worker") != "0" &&
          field(line, "lease") != "0") {
        signalled = true;
        supervisor.signal(SIGTERM);
      }
    }
  }
  ::close(out[0]);
  const int status = supervisor.wait();
  const std::string all = [&] {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }();
  ASSERT_FALSE(gave_up) << "no second worker with a lease within a minute\n" << all;
  EXPECT_EQ(status, 128 + SIGTERM) << "the exit status is the host's (the probe ends on SIGTERM)\n" << all;

  std::vector<std::string> sent;
  std::string first_worker, second_worker;
  for (const auto& l : lines) {
    if (!starts(l, "supervisor: sent ")) continue;
    const std::size_t from = std::string("supervisor: sent ").size();
    sent.push_back(l.substr(from, l.find(" pid=") - from));
    if (starts(l, "supervisor: sent worker route=1")) first_worker = field(l, "pid");
    if (starts(l, "supervisor: sent worker route=2")) second_worker = field(l, "pid");
  }
  const std::vector<std::string> order = {"pending route=1", "worker route=1", "pending route=2", "reaped route=2",
                                          "worker route=2"};
  EXPECT_EQ(sent, order) << all;
  EXPECT_NE(first_worker, second_worker);
  EXPECT_NE(all.find("supervisor: sent reaped route=2 pid=" + first_worker + " "), std::string::npos) << all;
  EXPECT_NE(all.find("worker pid=" + first_worker + " reaped"), std::string::npos) << all;
  EXPECT_LT(all.find("worker pid=" + first_worker + " reaped"), all.find("sent reaped route=2")) << "reaped after it ended";
  // The second worker goes with the host, before the last line, the host's status: stopped by the
  // supervisor, or ended by itself once the host that held its sockets was gone.
  const auto reaped = std::min(all.find("worker pid=" + second_worker + " reaped"),
                               all.find("worker pid=" + second_worker + " ended"));
  EXPECT_LT(reaped, all.find("host exit status 143")) << all;
  for (const auto& l : lines) {
    if (!starts(l, "state")) continue;
    EXPECT_EQ(field(l, "expired"), "0") << "a 1000 ms lease every 250 ms never lapses: " << l;
    if (field(l, "worker") != "0") {
      EXPECT_EQ(field(l, "streams"), "1") << "the worker's sockets reached the host: " << l;
    }
  }
}

}  // namespace
