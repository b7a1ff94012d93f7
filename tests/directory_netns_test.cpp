// The directory's TCP race against targets that never answer and targets that refuse, inside a
// network namespace this test makes (and removes): nftables drops every packet sent to
// 10.77.0.0/24 (after counting the SYNs of some targets), and loopback refuses closed ports.
// The outer test needs root and `ip`/`nft`; it runs this binary again inside the namespace, where
// the DirectoryRaceInside tests do the connecting.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "signal/wss.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace asio = boost::asio;
namespace wss = qz_signal::wss;
using asio::ip::tcp;

// The outer test sets this to 1 for the child it starts, and both sides check only whether it is
// present. It stops the rerun binary from starting another namespace, and keeps the inside tests
// from connecting in a plain run.
constexpr const char* kInnerVar = "QZ_DIRECTORY_NETNS_INNER";

// The marker returned when nothing is thrown makes a comparison with an expected message fail if
// the call succeeds. Only types derived from std::exception are caught.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

tcp::endpoint ep(const char* ip, unsigned short port) { return tcp::endpoint(asio::ip::make_address(ip), port); }

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Collects stdout only and ignores the exit status. A command that cannot be started gives an
// empty string, which the caller notices when its search finds nothing.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Ties the network namespace to a scope, so a failed ASSERT that returns early still removes it.
// Only a successful add leads to a delete, so a namespace that already had this name is left
// alone.
class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) { ok_ = run("ip netns add " + name_) == 0; }
  ~Namespace() {
    if (ok_) run("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST(DirectoryRaceNetns, BlackholedAndRefusedTargets) {
  if (std::getenv(kInnerVar) != nullptr) GTEST_SKIP() << "this is the run inside the namespace";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  if (!qz_test::find_program("ip") || !qz_test::find_program("nft")) GTEST_SKIP() << "needs ip and nft";
  // The process id keeps the namespace and the rules file of concurrent runs apart.
  Namespace ns("qzdir" + std::to_string(::getpid()));
  if (!ns.ok()) GTEST_SKIP() << "ip netns is not available here";
  const std::string in = "ip -n " + ns.name() + " ";
  ASSERT_EQ(run(in + "link set lo up"), 0);
  // This gives the subnet a route. Without one, connects to 10.77.0.x would fail at once as
  // unreachable instead of staying silent.
  ASSERT_EQ(run(in + "addr add 10.77.0.1/24 dev lo"), 0);
  // Count the SYNs of five targets, then drop everything sent to the subnet: those targets
  // never answer.
  std::string rules = "table inet qzcount {\n  chain out {\n    type filter hook output priority 0;\n";
  // A counter gives no verdict, so a counted SYN goes on to the drop below. The drop must come
  // last, because it ends the evaluation.
  for (int host = 11; host <= 15; ++host) {
    rules += "    ip daddr 10.77.0." + std::to_string(host) + " tcp flags syn counter\n";
  }
  rules += "    ip daddr 10.77.0.0/24 drop\n  }\n}";
  const std::string rules_file = "/tmp/" + ns.name() + ".nft";
  // The temporary stream closes at the end of this statement, so the rules are on disk before nft
  // reads them.
  std::ofstream(rules_file) << rules << "\n";
  ASSERT_EQ(run("ip netns exec " + ns.name() + " nft -f " + rules_file), 0);
  std::remove(rules_file.c_str());

  // Resolved here because inside the command /proc/self/exe would name whichever program reads it,
  // not this test.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Blocks until the inner run has exited, so the counters read below already include its
  // connects.
  const int status = std::system(("ip netns exec " + ns.name() + " env " + kInnerVar + "=1 " + self +
                                  " --gtest_filter='DirectoryRaceInside.*'")
                                     .c_str());
  EXPECT_EQ(status, 0) << "the run inside the namespace failed";

  // The family-bound connect tried the first four of its five targets, never the fifth.
  const std::string listing = capture("ip netns exec " + ns.name() + " nft list table inet qzcount");
  for (int host = 11; host <= 15; ++host) {
    const std::regex rule("ip daddr 10\\.77\\.0\\." + std::to_string(host) + " .*counter packets ([0-9]+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listing, m, rule)) << listing;
    const long packets = std::stol(m[1]);
    // Any count above zero will do, since the kernel may resend an unanswered SYN.
    if (host < 15) {
      EXPECT_GT(packets, 0) << "10.77.0." << host;
    } else {
      EXPECT_EQ(packets, 0) << "the fifth target was tried";
    }
  }
}

class DirectoryRaceInside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInnerVar) == nullptr) GTEST_SKIP() << "runs inside the namespace of DirectoryRaceNetns";
  }

  // Records the targets in the order their attempts started, then connects for real.
  wss::OpenTcp recording() {
    return [this](tcp::endpoint target) -> asio::awaitable<std::unique_ptr<tcp::socket>> {
      {
        // The inner scope releases the mutex before the co_await, where the coroutine may be
        // suspended. Recording comes before connecting, so attempts that never finish are listed
        // too.
        std::lock_guard lock(mu_);
        started_.push_back(target);
      }
      co_return co_await wss::open_tcp(target);
    };
  }
  // Returns a copy made under the lock, because attempts run on the runtime's worker threads.
  std::vector<tcp::endpoint> started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-netns", .workers = 2});
  std::mutex mu_;
  std::vector<tcp::endpoint> started_;
};

TEST_F(DirectoryRaceInside, SilentTargetLosesToALaterOne) {
  qz_test::FakeDirectory fake(qz_test::DirectoryCarrier::Ws);
  const auto listener = ep("127.0.0.1", fake.port());
  wss::ConnectHooks hooks;
  // The silent target comes first, so the connection can succeed only if the race moves on to the
  // listener.
  hooks.resolve = [&](const std::string&, std::uint16_t) {
    return std::vector<tcp::endpoint>{ep("10.77.0.2", fake.port()), listener};
  };
  hooks.open = recording();
  auto [tx, rx] = rt_.block_on(wss::connect_family_from(fake.address(), std::nullopt, std::nullopt, std::nullopt, hooks));
  // A List answered by Hosts shows that the winning connection carries the directory protocol,
  // beyond a completed TCP connect.
  rt_.block_on(tx.send(qz_signal::List{}));
  EXPECT_TRUE(std::holds_alternative<qz_signal::Hosts>(rt_.block_on(rx.recv()).value()));
  EXPECT_EQ(started(), (std::vector<tcp::endpoint>{ep("10.77.0.2", fake.port()), listener}));
  rt_.block_on(tx.close());
}

TEST_F(DirectoryRaceInside, EveryTargetRefusedOrSilent) {
  struct Case {
    const char* what;
    std::vector<tcp::endpoint> targets;
  };
  const Case cases[] = {
      {"refused", {ep("127.0.0.2", 1), ep("127.0.0.3", 1)}},
      {"silent and refused", {ep("10.77.0.3", 80), ep("127.0.0.2", 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases share the fixture's list, so it is emptied to compare only this case's attempts.
    started_.clear();
    const std::string err = error_of(
        [&] { (void)rt_.block_on(wss::race_tcp(qz_base::default_clock(), c.targets, recording())); });
    EXPECT_EQ(err, "directory TCP candidates unavailable");
    // Every attempt started, in list order, before the race gave up.
    EXPECT_EQ(started(), c.targets);
  }
}

// Checks only the error from inside. The limit itself is checked by the outer test from the SYN
// counters, so the five addresses here must match hosts 11 to 15 in its rules.
TEST_F(DirectoryRaceInside, FamilyBoundStopsAfterFourAttempts) {
  wss::ConnectHooks hooks;
  hooks.resolve = [](const std::string&, std::uint16_t) {
    std::vector<tcp::endpoint> out;
    for (const char* ip : {"10.77.0.11", "10.77.0.12", "10.77.0.13", "10.77.0.14", "10.77.0.15"}) out.push_back(ep(ip, 80));
    return out;
  };
  const std::string err = error_of([&] {
    (void)rt_.block_on(wss::connect_family_from("ws://directory.test", std::nullopt, wss::IpFamily::V4, std::nullopt, hooks));
  });
  EXPECT_EQ(err, "directory unavailable over the UDP candidate IP family");
}

}  // namespace
