// The one browser opener, against a fake xdg-open first on PATH that records its arguments and
// exits with the status the test chose.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "launcher/account/open_browser.hpp"
#include "signal/login.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

using namespace qz_launcher::account_effects;

// Puts its own folder in front of PATH for as long as it lives and restores the old value at the
// end. PATH belongs to the whole process, so the object must stay alive until the opener has been
// started.
struct FakeOpener {
  qz_test::TempFolder dir{"qz-xdg-open"};
  // Copied into a string because the later setenv may invalidate the pointer getenv returned.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit FakeOpener(int status) {
    const auto script = dir.path / "xdg-open";
    // Writes the number of arguments first and then each one on its own line, so an address that
    // was split up would show as a count other than 1.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << (dir.path / "argv").string()
                          << "'\nexit " << status << "\n";
    ::chmod(script.c_str(), 0700);
    ::setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", old_path.c_str(), 1); }
  // Empty when the script never ran, since there is then no file to read.
  std::string argv() const {
    std::ifstream in(dir.path / "argv");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(OpenBrowser, WhichAddressesMayBeOpened) {
  // The origins are shared by the whole process, so the last line of the test sets them back to
  // their defaults.
  qz_signal::login::HostedOrigins origins;
  origins.dashboard = "http://127.0.0.1:8123";
  qz_signal::login::set_hosted_origins(origins);
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"https://quenzel.net/terms", true},
      {"https://", false},
      {"http://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"-https://x.example", false},
      {"--help", false},
      {"https://a.example/x y", false},
      {"https://a.example/\tx", false},
      {"https://a.example/\nx", false},
      {"", false},
      {"http://127.0.0.1:8123/google/launch?x=1", true},  // the hosted origin a test points at
      {"http://127.0.0.1:8123", true},
      {"http://127.0.0.1:81234/", false},                 // only that origin, not one it prefixes
      {"http://127.0.0.1:8123.evil.example/", false},
  };
  for (const auto& c : cases) {
    // The function returns a reason for refusing, so no value means the address is allowed.
    EXPECT_EQ(!browser_address_refusal(c.address).has_value(), c.allowed) << c.address;
  }
  qz_signal::login::set_hosted_origins({});
}

TEST(OpenBrowser, OneArgumentAndTheExitStatusComesBack) {
  for (const int status : {0, 3}) {
    FakeOpener opener(status);
    auto [tx, rx] = qz_base::unbounded_channel<BrowserOpenUpdate>();
    BrowserTag tag{BrowserTag::Purpose::SignInPage, true, 42};
    // A semicolon and quotes would matter to a shell; here they are one argument as written.
    const std::string address = "https://dashboard.quenzel.net/login?next=a;b'c\"&d=$(id)";
    ASSERT_EQ(open_browser(address, tag, tx), std::nullopt);
    // Waits for the report on the opener, which carries its exit status, so the script has
    // finished writing its arguments before they are read below.
    auto got = rx.recv_blocking();
    ASSERT_TRUE(got);
    // The tag comes back as it was passed in, which lets a receiver match the report to its
    // request.
    EXPECT_EQ(got->tag.generation, 42u);
    EXPECT_TRUE(got->tag.google);
    EXPECT_EQ(got->failed, status != 0);
    EXPECT_EQ(opener.argv(), "1\n" + address + "\n");
  }
}

TEST(OpenBrowser, RefusedAndUnstartableOpenersStartNothing) {
  FakeOpener opener(0);
  auto [tx, rx] = qz_base::unbounded_channel<BrowserOpenUpdate>();
  EXPECT_EQ(open_browser("http://example.com/", {}, tx),
            "refusing to open the browser: only https addresses are opened");
  EXPECT_EQ(opener.argv(), "");
  ::setenv("PATH", opener.dir.path.c_str(), 1);
  // PATH now holds this folder alone, so once the script is removed no other xdg-open on the
  // machine can be found in its place.
  std::filesystem::remove(opener.dir.path / "xdg-open");
  const auto error = open_browser("https://quenzel.net/", {}, tx);
  ASSERT_TRUE(error);
  // Compares the beginning only, because the rest is the system's own reason.
  EXPECT_EQ(error->rfind("could not start xdg-open: ", 0), 0u) << *error;
}

}  // namespace
