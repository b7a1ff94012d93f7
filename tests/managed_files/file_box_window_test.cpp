// qz-client --team-workspace W --team-host H against a real qz-host --require-managed-host
// --capture --file-root on a private Xvfb, driven with XTEST: our host offers the File box
// whenever it shares a folder, so the toolbar's files button opens the browser in File box mode,
// and a local file dragged onto the remote pane becomes the viewer's offer: uploaded whole into
// a fresh folder of the host's shared folder, announced, and listed in the File box pane.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "stream/file_transfer/tests/helpers.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/harness/x_person.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/managed/enrollment.hpp"
#include "tests/support/window_shot.hpp"
#include "tests/support/window_viewer.hpp"
#include "tests/support/browser_window.hpp"

namespace {

namespace shot = qz_test::shot;
namespace stdfs = std::filesystem;
using qz_test::changed_within;

const std::string kHostToken(64, 'd');
const std::string kViewerToken = std::string(32, 'c') + std::string(32, 'E');

// The viewer's offers in the shared folder: each "file-box-*" folder's published files (not the
// temporary of one still arriving).
std::vector<stdfs::path> offers_in(const stdfs::path& shared) {
  std::vector<stdfs::path> out;
  for (const auto& folder : stdfs::directory_iterator(shared)) {
    if (!folder.path().filename().string().starts_with("file-box-")) continue;
    for (const auto& f : stdfs::directory_iterator(folder.path())) {
      if (!f.path().filename().string().starts_with(".quenzel-upload-")) out.push_back(f.path());
    }
  }
  return out;
}

TEST(FileBoxWindowAgainstAManagedHost, ADraggedFileBecomesTheViewersOffer) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("1280x800x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");

  qz_test::FakeTeamController fake;
  fake.set_host_token(kHostToken);
  fake.set_viewer_token(kViewerToken);
  qz_test::LeaseTerms owner;
  owner.team_owner = true;
  fake.set_grant_terms(owner);
  qz_test::team::Enrollment host_profile(fake.http_address(), kHostToken);
  host_profile.enroll_host();
  qz_test::team::Enrollment viewer_profile(fake.http_address());
  qz_test::team::Enrollment::write_private(
      viewer_profile.config() / "managed-viewer.json",
      fmt::format(R"({{"version":2,"authority":"{}","viewer_token":"{}"}})", fake.http_address(), kViewerToken));

  qz_test::TempDir shared("qz-box-shared"), home("qz-box-home");
  qz_test::files::write_file(home.path() / "offer.bin", qz_test::files::random_bytes(300'000, 7));
  const std::string digest = qz_test::files::sha256sum(home.path() / "offer.bin");
  qz_test::HostProcess host({"--require-managed-host", "--capture", "--port", "0", "--encoder", "sw", "--no-audio",
                             "--file-root", shared.path().string()},
                            {{"QUENZEL_PROFILE_DIR", host_profile.root().string()}, {"DISPLAY", xvfb.display()}});
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();
  fake.set_target("ws-1", "host-1", host_profile.identity().fingerprint_hex(), {fmt::format("127.0.0.1:{}", banner->port)});

  qz_test::HostProcess client({"--team-workspace", "ws-1", "--team-host", "host-1", "--no-audio", "--no-overlay", "--window", "640x412"},
                              {{"HOME", home.path().string()}, {"QUENZEL_PROFILE_DIR", viewer_profile.root().string()}},
                              QZ_CLIENT_BIN);
  if (!qz_test::wait_presented(client)) {
    const std::string out = client.all();
    if (out.find("could not start") != std::string::npos) GTEST_SKIP() << "no Vulkan presentation here\n" << out;
    FAIL() << "the viewer presented nothing\n" << out << host.all();
  }
  ASSERT_TRUE(client.line("E linux_inspect state=ready")) << client.all();

  shot::Connection x;
  const auto viewer = shot::find_window(x, "Quenzel");
  ASSERT_TRUE(viewer) << client.all();
  qz_test::Person person;
  person.focus(*viewer);
  person.watch(*viewer);
  const auto browser = qz_test::open_file_browser(person, x, *viewer);
  ASSERT_TRUE(browser) << client.all();
  person.watch(*browser);
  person.focus(*browser);

  // The local pane's only row, "offer.bin", onto the remote pane (the File box). A drag the
  // toolkit did not see yet (the new window's focus comes a moment late) is made again.
  // Each drag gets 10 s for its offer to land, and longer while its upload is still under way
  // (its temporary is there), so that a slow upload under load is not dragged a second time.
  using clock = std::chrono::steady_clock;
  const auto give_up = clock::now() + std::chrono::seconds(90);
  std::vector<stdfs::path> offers;
  for (int attempt = 0; attempt < 4 && offers.empty() && clock::now() < give_up; ++attempt) {
    qz_test::drag(person, *browser, 20 + 16 + 60, 234 + 11, 700, 330);
    const auto next_drag = clock::now() + std::chrono::seconds(10);
    while (clock::now() < give_up &&
           (clock::now() < next_drag || !qz_test::files::no_temporaries(shared.path()))) {
      offers = offers_in(shared.path());
      if (!offers.empty()) break;
      changed_within(person, std::chrono::milliseconds(250));
    }
  }
  ASSERT_EQ(offers.size(), 1u) << "the dragged file became no File box offer within 90 s\n"
                               << client.all() << host.all();
  EXPECT_EQ(qz_test::files::sha256sum(offers[0]), digest);
  EXPECT_TRUE(qz_test::files::no_temporaries(shared.path()));
  // Announced and listed again: the File box pane ("공유 파일함") shows the offer in its first row
  // (a dark pixel of its name).
  bool listed = false;
  for (const auto until = clock::now() + std::chrono::seconds(20); !listed && clock::now() < until;) {
    const auto image = shot::grab(x, *browser);
    for (int y = 238; y < 252 && !listed; ++y) {
      for (int xx = 532; xx < 600 && !listed; ++xx) listed = image.at(xx, y).r < 120;
    }
    if (!listed) changed_within(person, std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(listed) << "the File box pane listed no offer within 20 s\n" << client.all();
  if (const char* dir = std::getenv("QZ_SCREENSHOT_DIR"); dir && *dir) {
    shot::write_png(shot::grab(x, *browser), std::string(dir) + "/file-box-managed.png");
  }

  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(), 0) << client.all();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

}  // namespace
