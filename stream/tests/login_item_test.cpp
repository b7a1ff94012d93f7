/*
 * Checks how the autostart entry is located, written, read back and removed. The fixture points a
 * `Context` at a temporary folder, so entries are written there and not in the user's own
 * configuration. `set_main_app_at_login` returns nothing on success and a message for the user on
 * refusal, while `main_app_status` derives its answer from the file on disk.
 * `reconcile_main_app_at_login` sits above both and acts only when its first two flags are set.
 * Tests therefore compare the returned message, the file's text and the status after each step.
 */
#include "stream/login_item.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/temp_folder.hpp"
#include "base/error.hpp"

namespace {

namespace lip = qz_stream::login_item_platform;
using qz_stream::login_item::LoginItemStatus;
using std::filesystem::path;

class LoginItem : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.xdg_config_home = (root_ / "cfg").string();
    // The callback reads `launcher_` when it is called, so a test can assign a new path after
    // SetUp and the next call sees it.
    context_.launcher_path = [this] { return launcher_; };
  }

  path entry() const { return root_ / "cfg" / "autostart" / "quenzel.desktop"; }

  // `folder_` has to be declared before `root_`, which is initialised from its path; members are
  // built in declaration order.
  qz_test::TempFolder folder_{"qz-login-item"};
  path root_ = folder_.path;
  path launcher_ = "/opt/quenzel/qz-launcher";
  lip::Context context_;
};

TEST_F(LoginItem, PathFromTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;
  };
  // An empty XDG_CONFIG_HOME counts as unset and falls back to HOME, but a relative one such as
  // "cfg" is an error and does not fall back. An empty HOME is treated like a missing one.
  const Case cases[] = {
      {"/cfg", "/home/u", "/cfg/autostart/quenzel.desktop"},
      {"", "/home/u", "/home/u/.config/autostart/quenzel.desktop"},
      {std::nullopt, "/home/u", "/home/u/.config/autostart/quenzel.desktop"},
      {"cfg", "/home/u", "XDG_CONFIG_HOME must be an absolute path."},
      {std::nullopt, "", "Could not determine the autostart directory because HOME is unset."},
      {std::nullopt, std::nullopt, "Could not determine the autostart directory because HOME is unset."},
  };
  for (const auto& c : cases) {
    lip::Context ctx;
    ctx.xdg_config_home = c.xdg;
    ctx.home = c.home;
    const auto got = lip::autostart_path(ctx);
    // The result holds either the path or an error message; both are turned into text so that one
    // expected column serves for the two outcomes.
    const std::string text =
        std::holds_alternative<path>(got) ? std::get<path>(got).string() : std::get<std::string>(got);
    EXPECT_EQ(text, c.expected);
  }
}

TEST_F(LoginItem, EnablingWritesExactlyTheSixLinePrivateEntry) {
  EXPECT_EQ(lip::main_app_status(context_), LoginItemStatus::Disabled);
  launcher_ = "/opt/my apps/qz-launcher";
  // The last flag is the wanted state. It takes effect only if the first two are both true, which
  // the calls further down show by clearing one of them at a time.
  ASSERT_EQ(qz_stream::login_item::reconcile_main_app_at_login(true, true, true, context_), std::nullopt);
  EXPECT_EQ(qz_test::file_text(entry()),
            "[Desktop Entry]\nType=Application\nName=Quenzel\nExec=\"/opt/my apps/qz-launcher\" --background\n"
            "Terminal=false\nX-Quenzel-Autostart=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(entry().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the comparison fails if any bit beyond
  // owner read and write is set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(lip::main_app_status(context_), LoginItemStatus::Enabled);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()), {}), 1);

  // A save that failed, or is not supported here, changes nothing.
  EXPECT_EQ(qz_stream::login_item::reconcile_main_app_at_login(true, false, false, context_), std::nullopt);
  EXPECT_EQ(qz_stream::login_item::reconcile_main_app_at_login(false, true, false, context_), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(entry()));
  ASSERT_EQ(qz_stream::login_item::reconcile_main_app_at_login(true, true, false, context_), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(entry()));
  // Turning the item off with no entry present is a success, so callers need not check the status
  // first.
  EXPECT_EQ(lip::set_main_app_at_login(false, context_), std::nullopt);  // already gone
}

TEST_F(LoginItem, ExecQuoting) {
  struct Case {
    std::string path, exec;
  };
  // Two layers of escaping apply. Inside the quoted Exec argument `$` becomes `\$`, and the
  // desktop file's own string escaping then doubles the backslash, giving `\\$`. A single
  // backslash therefore ends up as four. A percent sign is doubled because Exec uses it to start a
  // field code.
  const Case cases[] = {
      {"/opt/my apps/qz-launcher", R"("/opt/my apps/qz-launcher")"},
      {"/opt/a$b/qz-launcher", R"("/opt/a\\$b/qz-launcher")"},
      {"/opt/100%/qz-launcher", R"("/opt/100%%/qz-launcher")"},
      {"/opt/a\"b`c\\d", R"("/opt/a\\"b\\`c\\\\d")"},
  };
  for (const auto& c : cases) EXPECT_EQ(lip::exec_value(c.path), c.exec) << c.path;
}

TEST_F(LoginItem, RefusalsLeaveTheFileAlone) {
  struct Case {
    path launcher;
    std::string message;
  };
  // A line feed in the path would end the Exec line early and let the rest be read as another
  // line, so it is refused rather than escaped.
  const Case cases[] = {
      {"qz-launcher", "The Quenzel launcher path is not absolute."},
      {"/opt/\xff/qz-launcher", "The Quenzel launcher path is not valid UTF-8."},
      {"/opt/a\nb/qz-launcher", "The Quenzel launcher path contains a character that cannot be used in an autostart entry."},
  };
  for (const auto& c : cases) {
    launcher_ = c.launcher;
    EXPECT_EQ(lip::set_main_app_at_login(true, context_), c.message);
    EXPECT_FALSE(std::filesystem::exists(entry()));
  }
  // An error thrown while the launcher is being located must come back as a message with the cause
  // appended, not escape to the caller.
  context_.launcher_path = []() -> path { throw qz_base::Error("no such file"); };
  EXPECT_EQ(lip::set_main_app_at_login(true, context_), "Could not locate the running Quenzel launcher: no such file");
}

// The running launcher's own link reads "<path> (deleted)" once its file was replaced (an
// upgrade while it runs): the entry names the file at the path now, and with none there the user
// is asked to restart instead of being shown an entry that opens nothing.
TEST_F(LoginItem, AReplacedLauncherIsNamedByThePathItWasStartedFrom) {
  struct Case {
    const char* what;
    std::vector<path> present;  // files made beforehand, under the folder
    path launcher;              // what the running launcher's link reads, under the folder
    std::optional<path> exec;   // the launcher the entry names, or none when refused
  };
  const std::string restart =
      "The Quenzel launcher was replaced or removed while it was running. Restart Quenzel, then turn on Open at "
      "Login again.";
  // The last case fixes the precedence: if a file really exists under the name ending in "
  // (deleted)", that name is used whole. The suffix is dropped only when the full name is absent
  // and the shorter path exists, as in the first case.
  const Case cases[] = {
      {"replaced by an upgrade", {"bin/qz-launcher"}, "bin/qz-launcher (deleted)", path("bin/qz-launcher")},
      {"removed", {}, "gone/qz-launcher (deleted)", std::nullopt},
      {"a file that has that name", {"odd/qz-launcher (deleted)"}, "odd/qz-launcher (deleted)",
       path("odd/qz-launcher (deleted)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without an entry; otherwise one left by the case before would hide whether
    // a refusal wrote a file.
    std::filesystem::remove(entry());
    for (const auto& p : c.present) qz_test::write_text(root_ / p, "#!/bin/sh\n");
    launcher_ = root_ / c.launcher;
    const auto refused = lip::set_main_app_at_login(true, context_);
    if (!c.exec) {
      EXPECT_EQ(refused, restart);
      EXPECT_FALSE(std::filesystem::exists(entry()));
      continue;
    }
    ASSERT_EQ(refused, std::nullopt);
    // The leading line feed ties the match to the start of a line. The expected path goes through
    // `exec_value` so that quoting matches whatever the temporary folder is called.
    EXPECT_NE(qz_test::file_text(entry()).find("\nExec=" + lip::exec_value((root_ / *c.exec).string()) + " --background\n"),
              std::string::npos)
        << qz_test::file_text(entry());
    EXPECT_EQ(lip::main_app_status(context_), LoginItemStatus::Enabled);
  }
}

TEST_F(LoginItem, AForeignEntryIsNeverReplacedOrRemoved) {
  // This text lacks the `X-Quenzel-Autostart=true` line that the owned entries in the next test
  // carry. Both turning on and turning off must refuse it, and the bytes must stay as they were.
  const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n";
  qz_test::write_text(entry(), foreign);
  const std::string message = entry().string() + " is not owned by Quenzel, so it was left unchanged.";
  EXPECT_EQ(lip::set_main_app_at_login(true, context_), message);
  EXPECT_EQ(lip::set_main_app_at_login(false, context_), message);
  EXPECT_EQ(qz_test::file_text(entry()), foreign);
  EXPECT_EQ(lip::main_app_status(context_), LoginItemStatus::Unavailable);
}

TEST_F(LoginItem, StatusOfOwnedEntries) {
  struct Case {
    std::string text;
    LoginItemStatus status;
  };
  // The marker line alone is enough for ownership: it is trimmed, and no section header is needed.
  // Values are compared exactly, so `Hidden=True` does not disable the entry while `Hidden=true`
  // does. Text that is not UTF-8 gives Unavailable even though the marker is there.
  const Case cases[] = {
      {"[Desktop Entry]\n  X-Quenzel-Autostart=true  \n", LoginItemStatus::Enabled},
      {"X-Quenzel-Autostart=true\nHidden=true\n", LoginItemStatus::Disabled},
      {"X-Quenzel-Autostart=true\nHidden = true\n", LoginItemStatus::Disabled},
      {"X-Quenzel-Autostart=true\nX-GNOME-Autostart-enabled=false\n", LoginItemStatus::Disabled},
      {"X-Quenzel-Autostart=true\nHidden=True\n", LoginItemStatus::Enabled},
      {"X-Quenzel-Autostart=true\n\xff\n", LoginItemStatus::Unavailable},
  };
  for (const auto& c : cases) {
    qz_test::write_text(entry(), c.text);
    EXPECT_EQ(lip::main_app_status(context_), c.status) << c.text;
  }
}

TEST_F(LoginItem, AnIsolatedProfileMayNotChangeTheDesktop) {
  context_.profile = qz_stream::configdir::ProfileRoot(root_ / "profile");
  EXPECT_EQ(lip::main_app_status(context_), LoginItemStatus::Unavailable);
  EXPECT_EQ(lip::set_main_app_at_login(true, context_), "Open at Login cannot be changed from an isolated test profile.");
  // The check is on the parent, so the refusal must come before the autostart directory is
  // created.
  EXPECT_FALSE(std::filesystem::exists(entry().parent_path()));
}

TEST_F(LoginItem, AnUnwritableDirectoryKeepsThePreviousEntry) {
  // Permission bits do not stop root, so the save below would succeed and the test would fail for
  // the wrong reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
  ASSERT_EQ(lip::set_main_app_at_login(true, context_), std::nullopt);
  const std::string before = qz_test::file_text(entry());
  ::chmod(entry().parent_path().c_str(), 0500);
  // A different launcher makes the new text differ from the old one; with the same path an
  // overwrite would go unnoticed in the final comparison.
  launcher_ = "/opt/other/qz-launcher";
  // The result is kept and asserted only after the mode is restored, so a failing assertion cannot
  // leave a directory the cleanup is unable to empty.
  const auto message = lip::set_main_app_at_login(true, context_);
  ::chmod(entry().parent_path().c_str(), 0700);
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->starts_with("Could not save " + entry().string() + ": ")) << *message;
  EXPECT_EQ(qz_test::file_text(entry()), before);
}

TEST_F(LoginItem, AnAutostartDirectoryThatIsAFileFailsTheSave) {
  // With a regular file in the directory's place, looking up the entry fails differently from a
  // missing file. The call stops at reading the old entry, hence "Could not read" and not "Could
  // not save".
  qz_test::write_text(entry().parent_path(), "not a directory");
  const auto message = lip::set_main_app_at_login(true, context_);
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->starts_with("Could not read " + entry().string() + ": ")) << *message;
}

}  // namespace
