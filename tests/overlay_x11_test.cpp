// The host's control panel with its real thread, loop and window on an Xvfb of the test's own:
// placement and identity, the root property, the two-step stop by XTEST clicks, and hiding once
// the session has nobody left.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <chrono>
#include <cmath>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "host/overlay/board.hpp"
#include "host/overlay/handle.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/support/read_text.hpp"
#include "base/runtime.hpp"
#include "client/tools/file_box.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/harness/process.hpp"
#include "tests/managed/enrollment.hpp"
#include "tests/managed/grant_viewer.hpp"
#include "tests/managed/team_viewer.hpp"

namespace {

using namespace qz_stream::linux_host_wing;
constexpr float k = qz_stream::wing::kUnit;

template <class T>
std::unique_ptr<T, decltype(&std::free)> take(T* r) {
  return {r, &std::free};
}

// Polls `done` every 10 ms for up to 20 s (the panel turns every 80 ms).
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class OverlayX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    xvfb_ = std::make_unique<qz_test::Xvfb>("1280x720x24", std::vector<std::string>{"-br"});
    x_ = std::make_unique<qz_test::XClient>();
  }

  xcb_connection_t* c() const { return x_->get(); }

  std::vector<std::uint32_t> rect_property() {
    auto r = take(xcb_get_property_reply(
        c(), xcb_get_property(c(), 0, x_->root(), x_->atom("_QUENZEL_COMPANY_WING_RECT_V1"), XCB_ATOM_CARDINAL, 0, 32),
        nullptr));
    std::vector<std::uint32_t> v;
    if (!r || r->format != 32) return v;
    const auto* p = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    v.assign(p, p + xcb_get_property_value_length(r.get()) / 4);
    return v;
  }

  std::string wm_class(xcb_window_t w) {
    auto r = take(xcb_get_property_reply(c(), xcb_get_property(c(), 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
                                         nullptr));
    if (!r) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       std::size_t(xcb_get_property_value_length(r.get())));
  }

  bool viewable(xcb_window_t w) {
    auto r = take(xcb_get_window_attributes_reply(c(), xcb_get_window_attributes(c(), w), nullptr));
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  // The composited screen's pixels of that area as a picture (the root is 24 bits deep).
  qz_test::shot::Image picture(int x, int y, int w, int h) {
    const auto bgrx = pixels(x, y, w, h);
    return qz_test::shot::from_zpixmap(bgrx.data(), bgrx.size(), std::uint32_t(w), std::uint32_t(h));
  }

  std::vector<std::uint8_t> pixels(int x, int y, int w, int h) {
    x_->sync();
    auto r = take(xcb_get_image_reply(c(), xcb_get_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root(), std::int16_t(x),
                                                         std::int16_t(y), std::uint16_t(w), std::uint16_t(h), ~0u),
                                      nullptr));
    if (!r) return {};
    const auto* d = xcb_get_image_data(r.get());
    return {d, d + xcb_get_image_data_length(r.get())};
  }

  void click(int rx, int ry) {
    xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x_->root(), std::int16_t(rx), std::int16_t(ry), 0);
    xcb_test_fake_input(c(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, x_->root(), 0, 0, 0);
    xcb_test_fake_input(c(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, x_->root(), 0, 0, 0);
    x_->sync();
  }

  std::unique_ptr<qz_test::Xvfb> xvfb_;
  std::unique_ptr<qz_test::XClient> x_;
};

TEST_F(OverlayX11, TwoStepStopEndsTheShownViewerAndThePanelWithdraws) {
  x_->own_compositor_selection();
  std::mutex mutex;
  std::optional<Snapshot> current = Snapshot{std::vector<ParticipantKey>{{kOwnedScope, 4, 1}}, 4, {0, 0, 1280, 720}};
  std::vector<Snapshot> stopped;
  auto source = [&] {
    std::lock_guard lock(mutex);
    return current;
  };
  auto disconnect = [&](const Snapshot& s) {
    std::lock_guard lock(mutex);
    stopped.push_back(s);
    current.reset();  // the viewer's connection closes
    return true;
  };
  std::optional<HostWing> wing = HostWing::show_named(source, disconnect, false, false);

  ASSERT_TRUE(eventually([&] { return rect_property().size() == 9; }));
  const auto p = rect_property();
  const xcb_window_t w = p[0];
  EXPECT_EQ(wm_class(w), std::string("quenzel-host-wing\0Quenzel\0", 26));
  EXPECT_TRUE(viewable(w));
  EXPECT_EQ((std::vector<std::uint32_t>(p.begin() + 1, p.begin() + 5)), (std::vector<std::uint32_t>{0, 0, 1280, 720}));
  const int wx = int(p[5]), wy = int(p[6]), ww = int(p[7]), wh = int(p[8]);
  EXPECT_EQ(wx + ww, 1280);
  EXPECT_EQ(wy + wh, 720);
  EXPECT_EQ(ww, 209);

  // One participant: the footer's buttons sit 16 units above the base panel's bottom (176).
  const int footer_y = wy + int((176 - 16) * k);
  const auto before = pixels(wx, wy, ww, wh);
  click(wx + int(120 * k), footer_y);  // "공유 중지"
  ASSERT_TRUE(eventually([&] { return pixels(wx, wy, ww, wh) != before; })) << "the question is never drawn";
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(stopped.empty());
  }
  click(wx + int(50 * k), footer_y);  // "중지 확인"
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !stopped.empty();
  }));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(*stopped[0].participants, (std::vector<ParticipantKey>{{kOwnedScope, 4, 1}}));
  }
  EXPECT_TRUE(eventually([&] { return rect_property().empty() && !viewable(w); }));
  wing.reset();
}

}  // namespace

namespace {

// qz-host --capture and qz-client of one ordinary user (the panel never shows under root): on
// connect the panel appears at the bottom right of the captured screen, a two-step stop with
// XTEST closes the viewer with "stopped by local host", and the panel then withdraws.
class OverlayPrograms : public OverlayX11 {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running both programs as another user needs root";
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    xvfb_ = std::make_unique<qz_test::Xvfb>("1280x720x24", std::vector<std::string>{"-br", "-ac"});
    x_ = std::make_unique<qz_test::XClient>();
    if (auto picom = qz_test::find_program("picom")) {
      compositor_ = qz_test::Child::spawn({picom->string(), "--backend", "xrender", "--config", "/dev/null"}, {},
                                          {}, home_.path() / "picom.log");
      composited_ = eventually([&] {
        auto r = take(xcb_get_selection_owner_reply(
            c(), xcb_get_selection_owner(c(), x_->atom("_NET_WM_CM_S0")), nullptr));
        return r && r->owner != XCB_NONE;
      });
    }
    for (const char* d : {"", "data", "config"}) {
      std::filesystem::create_directories(home_.path() / d);
      ASSERT_EQ(::chown((home_.path() / d).c_str(), kUser, kUser), 0);
    }
  }

  std::unique_ptr<qz_test::HostProcess> as_user(const std::string& program, std::vector<std::string> args,
                                                bool display, std::map<std::string, std::string> more = {}) {
    std::vector<std::string> argv = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env{{"HOME", home_.path().string()},
                                           {"XDG_DATA_HOME", (home_.path() / "data").string()},
                                           {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                           {"XDG_RUNTIME_DIR", "\x01unset"},
                                           {"WAYLAND_DISPLAY", "\x01unset"}};
    env["DISPLAY"] = display ? xvfb_->display() : std::string("\x01unset");
    for (auto& [k, v] : more) env[k] = std::move(v);
    return std::make_unique<qz_test::HostProcess>(argv, env, "/usr/bin/setpriv");
  }

  static constexpr uid_t kUser = 65534;
  qz_test::TempDir home_{"qz-overlay-home"};
  qz_test::Child compositor_;
  bool composited_ = false;
};

TEST_F(OverlayPrograms, StopFromThePanelClosesTheViewerWithTheLocalReason) {
  auto host = as_user(QZ_HOST_BIN, {"--capture", "--port", "0", "--encoder", "sw"}, true);
  const auto banner = qz_test::read_banner(*host);
  ASSERT_TRUE(banner) << host->all();
  auto client = as_user(QZ_CLIENT_BIN,
                        {"--connect", "127.0.0.1:" + std::to_string(banner->port), "--fp",
                         qz_base::to_hex(banner->fingerprint), "--no-audio", "--seconds", "60"},
                        false);

  ASSERT_TRUE(eventually([&] { return rect_property().size() == 9; })) << host->all() << client->all();
  const auto p = rect_property();
  const xcb_window_t w = p[0];
  EXPECT_EQ(wm_class(w), std::string("quenzel-host-wing\0Quenzel\0", 26));
  EXPECT_TRUE(viewable(w));
  auto geometry = take(xcb_get_geometry_reply(c(), xcb_get_geometry(c(), w), nullptr));
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->depth, composited_ ? 32 : 24);
  const int wx = int(p[5]), wy = int(p[6]), ww = int(p[7]), wh = int(p[8]);
  EXPECT_EQ(wx + ww, 1280);
  EXPECT_EQ(wy + wh, 720);

  ASSERT_TRUE(client->line_within("O remote display: 1280x720 pixels", std::chrono::seconds(30))) << client->all();
  // A stop before the first picture is a failed session to the viewer: the stop comes after it.
  ASSERT_TRUE(client->line_within("O decoder: ", std::chrono::seconds(30))) << client->all();
  // What the person at the host reads: the one viewer listed by its number. Text recognition
  // comes last, once the stop was checked, so a machine without it still checks the rest.
  // The panel's picture once it has held still for 200 ms; none while it changes.
  const auto settled = [&]() -> std::optional<qz_test::shot::Image> {
    const auto a = picture(wx, wy, ww, wh);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto b = picture(wx, wy, ww, wh);
    if (a.rgb != b.rgb) return std::nullopt;
    return b;
  };
  // The panel is drawn and composited a moment after it maps: wait for a settled picture.
  qz_test::shot::Image panel;
  EXPECT_TRUE(eventually([&] {
    const auto now = settled();
    if (!now || std::none_of(now->rgb.begin(), now->rgb.end(), [](std::uint8_t v) { return v < 80; })) return false;
    panel = *now;
    return true;
  }));
  if (const char* dir = std::getenv("QZ_SCREENSHOT_DIR"); dir && *dir) {
    qz_test::shot::write_png(panel, std::string(dir) + "/host-panel.png");
  }
  const int footer_y = wy + int((176 - 16) * k);
  const auto asked_at = std::chrono::steady_clock::now();
  click(wx + int(120 * k), footer_y);  // "공유 중지"
  // The question takes the footer's place: a settled picture unlike the one before, with the
  // panel where it was (one that moved would take the next click somewhere else).
  ASSERT_TRUE(eventually([&] {
    const auto now = settled();
    return now && now->rgb != panel.rgb;
  })) << host->all();
  EXPECT_EQ(rect_property(), p) << "the panel moved while the stop was asked";
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked_at);
  click(wx + int(50 * k), footer_y);  // "중지 확인"
  // The viewer hears of the stop. A stop the panel took but the session could not carry out, the
  // host names on its standard error once it has given up trying (5 s); a click that came after
  // the question's own 5 s was no confirmation, and the host says nothing of it.
  const auto told = client->line_within("O the host stopped", std::chrono::seconds(30));
  if (told) {
    EXPECT_EQ(*told, " (stopped by local host)") << "the viewer's stop line\n" << client->all();
    EXPECT_EQ(client->wait(), 0) << client->all();
  } else {
    const std::string gave_up = "Linux company controls could not carry out the confirmed stop";
    const auto lost = host->line_within("E " + gave_up, std::chrono::seconds(0));
    if (lost) {
      ADD_FAILURE() << "the host lost the stop confirmed " << waited.count() << " ms after it was asked (\"" << gave_up
                    << *lost << "\")\n" << client->all() << host->all();
    } else {
      ADD_FAILURE() << "the confirmation " << waited.count()
                    << " ms after the ask was not taken and the host lost no stop: it reached the panel after the "
                       "question's own 5 s\n"
                    << client->all() << host->all();
    }
    client->signal(SIGTERM);
    (void)client->wait();
  }
  EXPECT_TRUE(eventually([&] { return rect_property().empty() && !viewable(w); })) << host->all();
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(), 0) << host->all();

  const auto read = qz_test::read_text(panel, "kor");
  if (!read.text) GTEST_SKIP() << read.why;
  EXPECT_NE(read.text->find("참가자 #1"), std::string::npos) << "the panel reads:\n" << *read.text;
}

}  // namespace

namespace {

// The host's own board on a real overlay under a compositor: an XTEST pen drag over the overlay
// draws a stroke that the root window shows, and with the drawing tool put away clicks pass
// through to the window below.
TEST_F(OverlayPrograms, PenDragOnTheHostsBoardShowsOnTheScreen) {
  if (!composited_) GTEST_SKIP() << "picom is not installed (package picom)";
  qz_stream::host_whiteboard_linux::HostBoard board(qz_stream::host_whiteboard_linux::open_surface(), false);
  board.sync(Snapshot{std::nullopt, 1, {0, 0, 1280, 720}});
  ASSERT_TRUE(board.attached());
  board.editing = true;
  board.tool = 1;
  board.width_index = 3;  // 12 pixels
  board.paint();

  xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x_->root(), 200, 300, 0);
  xcb_test_fake_input(c(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, x_->root(), 0, 0, 0);
  for (int x = 210; x <= 600; x += 30) {
    xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x_->root(), std::int16_t(x), 300, 0);
  }
  xcb_test_fake_input(c(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, x_->root(), 0, 0, 0);
  x_->sync();
  ASSERT_TRUE(eventually([&] {
    board.pump();
    return board.strokes().size() == 1 && !board.drawing && board.strokes()[0].points.size() > 5;
  })) << board.strokes().size();
  // The compositor shows the red pen (0.91, 0.18, 0.16) over its own grey or the black root.
  auto red = [&](int x, int y) {
    const auto p = pixels(x, y, 1, 1);
    return p.size() >= 4 && p[2] > 180 && p[1] < 80 && p[0] < 80;
  };
  ASSERT_TRUE(eventually([&] { return red(400, 300); }));
  EXPECT_FALSE(red(400, 400)) << "nothing drawn away from the stroke";
}

}  // namespace

namespace {

// Everything below `path`, `path` itself included, made the panel user's.
void give_to(const std::filesystem::path& path, uid_t uid) {
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

// A Team owner of a managed host that this ordinary user runs on the shared screen offers a file
// into its File box: the panel lists that viewer, finds the viewer's File box through the
// connection the listed participant stands for, and its opened file-sharing section grows a row
// for the offer (the panel's published height says so).
TEST_F(OverlayPrograms, AViewersFileBoxOfferBecomesARowOfThePanel) {
  namespace box = qz_client::linux::linux_session_tools;
  const std::string token(64, 'd');
  qz_test::FakeTeamController fake;
  fake.set_host_token(token);
  qz_test::team::Enrollment enrolled(fake.http_address(), token);
  enrolled.enroll_host();
  give_to(enrolled.root(), kUser);
  qz_test::TempDir shared("qz-overlay-shared"), local("qz-overlay-offer");
  give_to(shared.path(), kUser);
  auto host = as_user(QZ_HOST_BIN,
                      {"--require-managed-host", "--capture", "--port", "0", "--encoder", "sw", "--no-audio",
                       "--file-root", shared.path().string()},
                      true, {{"QUENZEL_PROFILE_DIR", enrolled.root().string()}});
  const auto banner = qz_test::read_banner(*host);
  ASSERT_TRUE(banner) << host->all();

  auto rt = qz_base::Runtime::multi_thread({.name = "qz-panel-viewer", .workers = 2});
  qz_test::team::ViewerKey key;
  qz_test::LeaseTerms owner;
  owner.team_owner = true;
  const auto grant = fake.issue_grant(key.public_key(), owner);
  auto admitted = [](qz_test::Banner b, qz_test::IssuedGrant g,
                     const qz_test::team::ViewerKey& k) -> boost::asio::awaitable<qz_test::ViewerLink> {
    auto v = co_await qz_test::connect_viewer(b);
    co_await qz_test::team::present_grant(v, g, k);
    co_return v;
  };
  qz_test::ViewerLink viewer = rt.block_on(admitted(*banner, grant, key));

  ASSERT_TRUE(eventually([&] { return rect_property().size() == 9; })) << host->all();
  const auto p = rect_property();
  const int wx = int(p[5]), wy = int(p[6]);
  // Heights in panel units: the participant row below the header, then the opened section
  // with its footer (78), and 55 more for each file row.
  const auto height = [](int units) { return std::uint32_t(std::ceil(k * float(units))); };
  const std::uint32_t one_participant = height(152 + 24);
  ASSERT_EQ(p[8], one_participant);
  click(wx + int(90 * k), wy + int((63 + 24 + 14) * k));  // the file-sharing header
  ASSERT_TRUE(eventually([&] {
    const auto now = rect_property();
    return now.size() == 9 && now[8] == height(152 + 24 + 78);
  })) << "the file-sharing section did not open\n" << host->all();

  std::ofstream(local.path() / "offer.txt") << "from the viewer";
  auto progress = std::make_shared<box::TransferProgress>();
  const auto offered =
      rt.block_on(box::share_file(viewer.connection, (local.path() / "offer.txt").string(),
                                  std::make_shared<std::atomic<bool>>(false), progress, qz_base::default_clock()));
  ASSERT_EQ(offered, std::nullopt) << host->all();
  EXPECT_TRUE(eventually([&] {
    const auto now = rect_property();
    return now.size() == 9 && now[8] == height(152 + 24 + 55 + 78);
  })) << "the offer never became a row of the panel\n" << host->all();

  auto leave = [](qz_test::ViewerLink v) -> boost::asio::awaitable<void> {
    v.connection.close(0, "done");
    (void)co_await v.connection.closed();
    v.endpoint.close(0, "done");
  };
  rt.block_on(leave(std::move(viewer)));
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(), 0) << host->all();
  (void)rt.shutdown(std::chrono::seconds(5));
}

}  // namespace
