// The one-time host password: its set of 57 characters, each as likely as any other, and ten of
// them each time. The account host's stop, which leaves this launcher's support hosts alone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "launcher/support/attended.hpp"
#include "launcher/support/children.hpp"

namespace {

namespace sc = qz_launcher::support;

TEST(HostPassword, EveryCharacterOfTheSetIsEquallyLikely) {
  std::map<char, int> bytes_per_character;
  for (int b = 0; b < 256; ++b) {
    const auto c = sc::password_character(static_cast<unsigned char>(b));
    EXPECT_EQ(c.has_value(), b < 228) << "byte " << b;
    if (c) ++bytes_per_character[*c];
  }
  ASSERT_EQ(bytes_per_character.size(), 57u);
  for (const auto& [c, n] : bytes_per_character) EXPECT_EQ(n, 4) << c;
  for (const char confusable : {'I', 'O', 'l', '0', '1'}) EXPECT_FALSE(bytes_per_character.count(confusable));
  EXPECT_EQ(sc::password_character(0), 'A');
  EXPECT_EQ(sc::password_character(56), '9');
  EXPECT_EQ(sc::password_character(57), 'A');
}

TEST(HostPassword, TenCharactersOfTheSet) {
  const std::string set = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  for (int i = 0; i < 200; ++i) {
    const std::string p = sc::generate_password();
    ASSERT_EQ(p.size(), 10u);
    EXPECT_EQ(p.find_first_not_of(set), std::string::npos) << p;
  }
}

// A registered support host child (running, or exited and not yet pruned) and a process the
// launcher never started: only the running child is spared the account host's stop.
TEST(AccountHostStop, ARunningSupportHostChildIsNeverTakenForTheAccountHost) {
  const pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t exited = ::fork();
  if (exited == 0) ::_exit(0);
  auto running_child = std::make_shared<sc::SharedProcess>();
  running_child->pid = running;
  auto exited_child = std::make_shared<sc::SharedProcess>();
  exited_child->pid = exited;
  int status = 0;
  ASSERT_EQ(::waitpid(exited, &status, 0), exited);
  exited_child->status = status;
  {
    auto& registry = sc::password_host_children();
    std::lock_guard lock(registry.mutex);
    registry.children.push_back(running_child);
    registry.children.push_back(exited_child);
  }
  struct Case {
    const char* name;
    pid_t pid;
    bool answer;  // what the proved stop answers
    bool result;
    int asked;
  };
  const std::vector<Case> cases = {
      {"a running support host child", running, false, true, 0},
      {"an exited support host child", exited, true, true, 1},
      {"a process of its own", 999'999, false, false, 1},
  };
  for (const Case& c : cases) {
    int asked = 0;
    const bool result = sc::stop_account_host(c.pid, std::chrono::milliseconds(10),
                                              [&](pid_t pid, std::chrono::milliseconds) {
                                                ++asked;
                                                EXPECT_EQ(pid, c.pid);
                                                return c.answer;
                                              });
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
  EXPECT_EQ(::kill(running, 0), 0) << "the support host child was signalled";
  ::kill(running, SIGKILL);
  ::waitpid(running, &status, 0);
}

}  // namespace
