// The viewer window's own controls on a private Xvfb: a Viewer with a fake session whose tools
// talk over loopback QUIC to a host's session tools (the interactive host's real bridge, or a
// scripted peer where the Linux host offers nothing to click). The session menu is opened and
// its rows are hovered and clicked with pointer events through the window's event entry; what a
// row shows is read from what the overlay drew; the chrome actions go through
// apply_chrome_action and are judged by what they reached: the host, the session's switches, the
// tools and the files kept for the host.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <fmt/format.h>
#include <imgui.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "client/decode/support.hpp"
#include "client/tools/quality_preferences.hpp"
#include "client/tools/video_format_preferences.hpp"
#include "client/window/app.hpp"
#include "client/window/input.hpp"
#include "host/session/video_format.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/support/quadrants.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/temp_root.hpp"
#include "tests/support/tools_host.hpp"
#include "tests/support/tools_peer.hpp"
#include "tests/support/window_shot.hpp"

namespace {

namespace st = qz_stream::session_tools;
namespace act = st::action;
namespace hvf = qz_stream::host_video_format;
namespace lt = qz_client::linux::linux_session_tools;
namespace menu_ui = qz_client::viewer_menu_ui;
namespace wb = qz_stream::whiteboard_x11;
using namespace std::chrono_literals;
namespace id = qz_stream::input_dispatch;
namespace in = qz_proto::input;
using qz_client::linux::ChromeAction;
using qz_client::linux::GeometryItem;
using qz_client::linux::FrameMsg;
using qz_client::linux::Viewer;
using qz_client::linux::ViewerOptions;
using qz_client::linux::ViewerSession;

// Counts the pauses; with `forward`, input also goes active on the window's dispatcher, so that
// what the window sends reaches the host's queue.
struct RecordingInput : qz_client::linux::InputActivation {
  std::atomic<int> pauses{0};
  std::optional<qz_client::linux::DispatcherActivation> forward;
  void activate(std::uint64_t g, std::uint64_t e) override {
    if (forward) forward->activate(g, e);
  }
  void pause_and_release(std::uint64_t g) override {
    ++pauses;
    if (forward) forward->pause_and_release(g);
  }
  void suspend(std::uint64_t g) override {
    if (forward) forward->suspend(g);
  }
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string kFormatKey(64, 'a'), kQualityKey(64, 'b');
const char* const kReasonAuto = "현재 호스트 인코더가 HEVC 4:2:2 10-bit를 지원하지 않아 자동으로 4:2:0 8-bit를 선택했습니다";

// The interactive host's tools over a File box folder, with a whiteboard over a 640 x 480 area
// and the colour-format control of a single viewer's plain H.264 4:2:0 picture.
qz_host::linux::tools::ToolsSetup linux_host_setup(const std::string& shared, std::shared_ptr<qz_test::RecordingBoard> board) {
  qz_host::linux::tools::ToolsSetup setup;
  setup.file_root = qz_test::open_temp_root(shared);
  setup.whiteboard_bounds =
      std::make_shared<const wb::AreaSource>([]() -> std::optional<wb::Area> { return wb::Area{0, 0, 640, 480}; });
  setup.whiteboard_factory = [board](std::shared_ptr<const wb::AreaSource>) { return board; };
  setup.video_format = std::make_shared<hvf::Control>(
      std::make_shared<const hvf::Observer>([] { return std::optional<hvf::Observation>(hvf::Observation{true, true, 0, 0}); }),
      st::VideoFormat::Auto);
  return setup;
}

class ViewerChrome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    xvfb_ = std::make_unique<qz_test::Xvfb>("1600x1000x24");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    shell_ = std::make_unique<qz_gpu::shell::Shell>();
  }
  void TearDown() override {
    viewer_.reset();
    tx_.reset();
    input_session_.reset();
    tools_viewer_.reset();
    shell_.reset();
    xvfb_.reset();
  }

  // The viewer of connection generation 1 on a tools connection to `host`, once it shows a
  // picture and its tools know the host. False (with the reason in `why_`) when this machine
  // cannot show the window.
  bool start(boost::asio::ip::udp::endpoint host, const qz_net::Fingerprint& fingerprint,
             qz_codec_core::DecodedFrame picture = qz_test::quadrants(640, 360)) {
    tools_viewer_ = std::make_unique<qz_test::ToolsViewer>(host, fingerprint);
    auto [tx, rx] = qz_client::decoded_mailbox::channel<FrameMsg>();
    tx_ = std::make_unique<qz_client::decoded_mailbox::Sender<FrameMsg>>(std::move(tx));
    ViewerSession session{std::move(rx)};
    desktop_status_ = session.desktop_status;
    {
      std::lock_guard lock(session.link->mutex);
      session.link->generation = 1;
      session.link->connection = tools_viewer_->connection;
    }
    if (real_input_) {
      input_session_.emplace(dispatcher_.begin_session(1));
      input_->forward.emplace(dispatcher_);
    }
    session.input = input_;
    // A host of two displays; the display choices asked for are kept.
    auto [gtx, grx] = qz_base::unbounded_channel<GeometryItem>();
    qz_proto::control::HostGeometry two{1280, 720, 1280, 720, 0, 2, {{0, 0, 640, 720}, {640, 0, 640, 720}}};
    (void)gtx.send(GeometryItem{1, 0, two});
    geometry_tx_.emplace(std::move(gtx));
    session.geometry_rx = std::make_shared<qz_base::Receiver<GeometryItem>>(std::move(grx));
    session.select_display = [this](std::uint8_t index) {
      std::lock_guard lock(mutex_);
      asked_displays_.push_back(index);
    };
    session.keys = std::make_shared<qz_client::linux::WindowInput>(dispatcher_, qz_client::linux::WindowInputOptions{});
    session.cursor = cursor_;
    session.audio_enabled = audio_on_;
    session.audio_status = audio_;
    session.clipboard = ViewerSession::Clipboard{clip_link_, clip_current_, clip_auto_, clip_once_};
    session.session_notice = [this] {
      std::lock_guard lock(mutex_);
      return notice_;
    };
    session.gamepad_status = [this] {
      std::lock_guard lock(mutex_);
      return gamepad_;
    };
    session.open_connection_list = [this] {
      ++lists_opened_;
      if (list_fails_) throw qz_base::Error("Quenzel 연결 목록 프로그램을 찾을 수 없습니다");
    };
    session.video_format_key = [] { return std::optional<std::string>(kFormatKey); };
    session.quality_key = [] { return std::optional<std::string>(kQualityKey); };
    ViewerOptions options;
    options.window_size = window_size_;
    viewer_ = std::make_unique<Viewer>(*shell_, std::move(session), options);
    viewer_->tools().video_format_store = [this] { return qz_stream::video_format_preferences::Store(profile_.path); };
    viewer_->tools().dialogs.quality_store = [this] { return qz_stream::quality_preferences::Store(profile_.path); };
    if (!viewer_->resume()) {
      why_ = "no Vulkan presentation here (install mesa-vulkan-drivers)";
      return false;
    }
    if (!viewer_->overlay_pass()) {
      why_ = "no overlay here (no Korean-capable system font?)";
      return false;
    }
    // The keyboard focus of the X server, as a person's click gives it (no window manager here).
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, viewer_->window()->x11_window(), XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    FrameMsg msg;
    msg.frame = std::move(picture);
    msg.generation = 1;
    msg.frame_number = 1;
    msg.decoded_at = std::chrono::steady_clock::now();
    tx_->send(std::move(msg));
    return true;
  }

  // start() with the window's input reaching the dispatcher, once the tools know the host and
  // input went active; false (with the reason in `why_`) when this machine cannot show the window.
  // A failure to get there is the test's.
  bool start_live(qz_test::ToolsHost& host, qz_codec_core::DecodedFrame picture = qz_test::quadrants(640, 360)) {
    real_input_ = true;
    if (!start(host.server.address(), host.server.fingerprint(), std::move(picture))) return false;
    EXPECT_TRUE(turn_until([&] { return host_known() && dispatcher_.active_epoch().has_value(); }))
        << "the tools never learned the host, or input never went active";
    return true;
  }

  // Runs loop turns until `done` holds; false once `bound` has passed.
  bool turn_until(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      viewer_->run(1);
    }
    return true;
  }

  // The tools know the host and the colour format's restore on connecting is over.
  bool host_known() {
    const auto& tools = viewer_->tools();
    const auto& state = tools.video_format().state;
    return viewer_->presented_count() >= 1 && tools.inspect_schedule().ready && !tools.pending_remote_action() &&
           !state.pending && !std::holds_alternative<qz_client::viewer_video_format_state::restore::Waiting>(state.restore) &&
           !std::holds_alternative<qz_client::viewer_video_format_state::restore::Scheduled>(state.restore);
  }

  // What reached the dispatcher's queue for the host since the last call (with `real_input_`).
  std::vector<in::InputMsg> sent() {
    std::vector<in::InputMsg> out;
    if (!input_session_ || dispatcher_.queued() == 0) return out;
    auto rt = qz_base::Runtime::current_thread();
    auto take = [](const id::InputSession& s) -> boost::asio::awaitable<std::vector<id::QueuedInput>> {
      co_return co_await s.next_queued_batch(255, false);
    };
    for (auto& q : rt.block_on(take(*input_session_))) out.push_back(q.msg);
    return out;
  }
  template <class M>
  static std::vector<M> only(const std::vector<in::InputMsg>& msgs) {
    std::vector<M> out;
    for (const auto& m : msgs)
      if (const auto* x = std::get_if<M>(&m)) out.push_back(*x);
    return out;
  }
  std::vector<std::uint8_t> asked_displays() {
    std::lock_guard lock(mutex_);
    return asked_displays_;
  }
  void key(SDL_Scancode code, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = viewer_->window()->id();
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = code;
    viewer_->event(e);
  }

  void pointer(Uint32 type, float x, float y) {
    SDL_Event e{};
    e.type = type;
    const Uint32 id = viewer_->window()->id();
    if (type == SDL_MOUSEMOTION) {
      e.motion.windowID = id;
      e.motion.x = static_cast<Sint32>(x);
      e.motion.y = static_cast<Sint32>(y);
    } else {
      e.button.windowID = id;
      e.button.button = SDL_BUTTON_LEFT;
      e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
      e.button.clicks = 1;
      e.button.x = static_cast<Sint32>(x);
      e.button.y = static_cast<Sint32>(y);
    }
    viewer_->event(e);
  }
  void click(float x, float y) {
    pointer(SDL_MOUSEMOTION, x, y);
    pointer(SDL_MOUSEBUTTONDOWN, x, y);
    pointer(SDL_MOUSEBUTTONUP, x, y);
  }
  // One notch of the wheel, towards the bottom when `down` (as SDL hands the window a notch).
  void wheel(bool down) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = viewer_->window()->id();
    e.wheel.y = down ? -1 : 1;
    e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    viewer_->event(e);
  }

  const std::vector<qz_client::linux::OverlayPass::DrawnPanel>& drawn() { return viewer_->overlay_pass()->drawn_menu(); }

  // The centre of the row labelled `label` in panel `level` as the last frame drew it, scrolled
  // as it was.
  std::optional<std::pair<float, float>> row_at(std::size_t level, const std::string& label) {
    if (drawn().size() <= level) return std::nullopt;
    const auto& panel = drawn()[level];
    for (std::size_t i = 0; i < panel.rows.size(); ++i) {
      const auto& r = panel.rows[i];
      if (r.separator || r.info || r.label != label) continue;
      const float top = panel.rect.y + 6 + menu_ui::row_offset(panel.rows, i) - panel.scroll;
      return std::pair{panel.rect.x + panel.rect.w / 2, top + menu_ui::kRow / 2};
    }
    return std::nullopt;
  }
  // Whether the row labelled `label` in panel `level` lay wholly inside its panel's frame.
  bool row_shown(std::size_t level, const std::string& label) {
    const auto at = row_at(level, label);
    if (!at) return false;
    const auto& rect = drawn()[level].rect;
    return at->second - menu_ui::kRow / 2 >= rect.y + 6 && at->second + menu_ui::kRow / 2 <= rect.bottom() - 6;
  }

  // Opens the session menu with its button and then the submenus of `path` by hovering their
  // rows; the panel last opened, as drawn.
  const menu_ui::Panel* open_menu(const std::vector<std::string>& path) {
    if (!viewer_->menu_open()) {
      // The menu button is the first of the bar's icon group.
      click(viewer_->overlay_pass()->menu_x() + 3 + 14, 26);
      if (!turn_until([&] { return viewer_->menu_open() && !drawn().empty(); })) return nullptr;
    }
    for (std::size_t level = 0; level < path.size(); ++level) {
      const auto at = row_at(level, path[level]);
      if (!at) return nullptr;
      pointer(SDL_MOUSEMOTION, at->first, at->second);
      const auto opened = [&] {
        if (drawn().size() != level + 2) return false;
        // The parent row of the open child is the one hovered.
        const auto again = row_at(level, path[level]);
        return again && again->second == at->second;
      };
      if (!turn_until(opened)) return nullptr;
    }
    return &drawn().back().rows;
  }

  // Clicks the row `label` of the submenu at the end of `path`.
  bool choose(const std::vector<std::string>& path, const std::string& label) {
    if (!open_menu(path)) return false;
    const auto at = row_at(path.size(), label);
    if (!at) return false;
    click(at->first, at->second);
    return turn_until([&] { return !viewer_->menu_open(); });
  }

  void close_menu() {
    if (!viewer_->menu_open()) return;
    click(4, 700);
    ASSERT_TRUE(turn_until([&] { return !viewer_->menu_open(); })) << "the menu stays open after a press beside it";
  }

  void set_audio(bool started, std::optional<std::string> error) {
    std::lock_guard lock(audio_->first);
    audio_->second.started = started;
    audio_->second.error = std::move(error);
  }

  std::unique_ptr<qz_test::Xvfb> xvfb_;
  std::unique_ptr<qz_gpu::shell::Shell> shell_;
  std::unique_ptr<qz_client::decoded_mailbox::Sender<FrameMsg>> tx_;
  std::unique_ptr<qz_test::ToolsViewer> tools_viewer_;
  qz_stream::input_dispatch::InputDispatcher dispatcher_;
  bool real_input_ = false;  // set before start(): input goes active on the dispatcher
  qz_gpu::shell::Size window_size_{1280, 720};  // set before start()
  std::shared_ptr<ViewerSession::Status> desktop_status_;
  std::optional<id::InputSession> input_session_;
  std::shared_ptr<RecordingInput> input_ = std::make_shared<RecordingInput>();
  std::shared_ptr<qz_client::linux::CursorSink> cursor_ = std::make_shared<qz_client::linux::CursorSink>();  // the host's cursor records
  std::optional<qz_base::UnboundedSender<GeometryItem>> geometry_tx_;
  std::vector<std::uint8_t> asked_displays_;
  std::shared_ptr<std::atomic<bool>> audio_on_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::pair<std::mutex, qz_stream::audio_out::OutputState>> audio_ =
      std::make_shared<std::pair<std::mutex, qz_stream::audio_out::OutputState>>();
  std::shared_ptr<std::atomic<std::uint64_t>> clip_link_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> clip_current_ = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<std::atomic<bool>> clip_auto_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> clip_once_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::optional<std::string> notice_, gamepad_;
  std::atomic<int> lists_opened_{0};
  std::atomic<bool> list_fails_{false};
  qz_test::TempFolder profile_{"qz-chrome-profile"};
  std::string why_;
  std::unique_ptr<Viewer> viewer_;
};

// The state each row shows for the live session and for one whose clipboard link belongs to an
// older connection and whose sound output failed, against the interactive host's own snapshot;
// and the notices at the bottom of the window.
TEST_F(ViewerChrome, MenuRowsAndNoticesFollowTheHostAndTheSession) {
  qz_test::TempFolder shared("qz-chrome-shared");
  qz_test::ToolsHost host(linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>()));
  if (!start(host.server.address(), host.server.fingerprint())) GTEST_SKIP() << why_;
  ASSERT_TRUE(turn_until([&] { return host_known(); })) << "the tools never learned the host";

  struct Session {
    const char* name;
    std::uint64_t link;
    std::optional<std::string> audio_error;
    std::optional<std::string> notice, gamepad;
  };
  const Session sessions[] = {
      {"live", (1 << 1) | 1, std::nullopt, "Microphone active", "DualShock 4 unavailable on this host. Controller input is disabled."},
      {"older link, failed sound", (0 << 1) | 1, "no output device", std::nullopt, std::nullopt},
  };
  struct RowCase {
    std::vector<std::string> path;
    std::string label;
    std::array<std::pair<bool, bool>, 2> shown;  // (enabled, checked) per session
  };
  const RowCase rows[] = {
      {{"작업", "클립보드"}, "클립보드 자동 동기화", {{{true, true}, {false, true}}}},
      {{"작업", "클립보드"}, "원격으로 한 번 전송", {{{true, false}, {false, false}}}},
      {{"보기", "색상 형식"}, "자동 선택", {{{true, true}, {true, true}}}},
      {{"보기", "색상 형식"}, "4:2:0 8-bit", {{{true, false}, {true, false}}}},
      {{"보기", "색상 형식"}, "4:2:2 10-bit", {{{false, false}, {false, false}}}},
      {{"보기", "보기 크기 (이 창)"}, "최적 맞춤", {{{true, true}, {true, true}}}},
      // The host's preset is marked, though this host takes no quality requests.
      {{"보기", "전송 화질"}, "자동 선택", {{{false, true}, {false, true}}}},
      {{"보기", "전송 화질"}, "속도 최적화", {{{false, false}, {false, false}}}},
      {{"통신"}, "화이트보드 열기", {{{true, false}, {true, false}}}},
      {{"통신"}, "참가자 표시", {{{true, false}, {true, false}}}},
      {{"통신"}, "원격 컴퓨터 소리 재생", {{{true, true}, {false, true}}}},
      {{"파일 & 기타"}, "파일 전송", {{{true, false}, {true, false}}}},
      {{"파일 & 기타"}, "파일 공유", {{{true, false}, {true, false}}}},
  };
  for (std::size_t s = 0; s < std::size(sessions); ++s) {
    const Session& session = sessions[s];
    SCOPED_TRACE(session.name);
    clip_link_->store(session.link);
    set_audio(true, session.audio_error);
    {
      std::lock_guard lock(mutex_);
      notice_ = session.notice;
      gamepad_ = session.gamepad;
    }
    for (const RowCase& row : rows) {
      SCOPED_TRACE(row.label);
      const menu_ui::Panel* panel = open_menu(row.path);
      ASSERT_TRUE(panel) << "the submenu did not open";
      const auto found = std::find_if(panel->begin(), panel->end(), [&](const menu_ui::Row& r) { return r.label == row.label; });
      ASSERT_NE(found, panel->end());
      EXPECT_EQ(found->enabled, row.shown[s].first);
      EXPECT_EQ(found->checked, row.shown[s].second);
      close_menu();
    }
    // Under the colour formats: what the host sends and why, then why 4:2:2 10-bit is out.
    const menu_ui::Panel* formats = open_menu({"보기", "색상 형식"});
    ASSERT_TRUE(formats);
    std::vector<std::string> lines;
    for (const auto& r : *formats)
      if (r.info) lines.push_back(r.label);
    EXPECT_EQ(lines, (std::vector<std::string>{"현재 형식: H.264 · 4:2:0 8-bit", kReasonAuto,
                                               qz_client::viewer_decode_support::unsupported_422_reason()}));
    close_menu();
    std::vector<std::string> notices;
    if (session.gamepad) notices.push_back(*session.gamepad);
    if (session.notice) notices.push_back(*session.notice);
    viewer_->run(1);
    EXPECT_EQ(viewer_->overlay_pass()->drawn_notices(), notices);
  }
}

// Rows clicked in the menu reach what they name: a colour format goes to the host and is kept
// for it once confirmed, the enlarged view reaches the presenter and shows its mark, and the
// participants row opens their panel.
TEST_F(ViewerChrome, ChosenRowsReachTheHostThePresenterAndThePanels) {
  qz_test::TempFolder shared("qz-chrome-shared");
  auto setup = linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>());
  auto control = setup.video_format;
  qz_test::ToolsHost host(std::move(setup));
  if (!start(host.server.address(), host.server.fingerprint())) GTEST_SKIP() << why_;
  ASSERT_TRUE(turn_until([&] { return host_known(); })) << "the tools never learned the host";
  const auto saved = profile_.path / ("video-format-" + kFormatKey + ".json");

  struct Case {
    const char* name;
    std::vector<std::string> path;
    std::string label;
    std::function<bool()> reached;
  };
  const Case cases[] = {
      {"a colour format", {"보기", "색상 형식"}, "4:2:0 8-bit",
       [&] {
         return control->remembered() == st::VideoFormat::Yuv4208 && std::filesystem::exists(saved) &&
                read_file(saved) == R"({"version":1,"format":"yuv4208"})";
       }},
      {"the enlarged view", {"보기", "보기 크기 (이 창)"}, "확대됨", [&] { return viewer_->gpu()->stretch; }},
      {"the participants", {"통신"}, "참가자 표시", [&] { return viewer_->tools().panel == lt::Panel::participants; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(choose(c.path, c.label)) << "the row could not be chosen";
    EXPECT_TRUE(turn_until(c.reached)) << "the choice never took effect";
  }
  // The marks follow: the chosen format and the enlarged view, in place of what was marked.
  struct Mark {
    std::vector<std::string> path;
    std::string now, before;
  };
  const Mark marks[] = {{{"보기", "색상 형식"}, "4:2:0 8-bit", "자동 선택"}, {{"보기", "보기 크기 (이 창)"}, "확대됨", "최적 맞춤"}};
  for (const Mark& m : marks) {
    SCOPED_TRACE(m.now);
    const menu_ui::Panel* panel = open_menu(m.path);
    ASSERT_TRUE(panel);
    const auto checked = [&](const std::string& label) {
      return std::any_of(panel->begin(), panel->end(), [&](const menu_ui::Row& r) { return r.label == label && r.checked; });
    };
    EXPECT_TRUE(checked(m.now));
    EXPECT_FALSE(checked(m.before));
    close_menu();
  }
}

// Each chrome action against the interactive host's tools and the session's switches: what it
// changes where its condition holds, and that it changes nothing where it does not.
TEST_F(ViewerChrome, ChromeActionsReachTheirEffects) {
  qz_test::TempFolder shared("qz-chrome-shared");
  qz_test::ToolsHost host(linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>()));
  if (!start(host.server.address(), host.server.fingerprint())) GTEST_SKIP() << why_;
  ASSERT_TRUE(turn_until([&] { return host_known(); })) << "the tools never learned the host";
  auto& tools = viewer_->tools();
  const auto message = [&] { return viewer_->overlay_pass()->message; };
  using Message = std::optional<std::pair<std::string, std::string>>;

  struct Case {
    const char* name;
    ChromeAction action;
    std::function<void()> before;
    std::function<bool()> reached;  // checked at once, or after the next draws when `draws`
    bool draws = false;
  };
  const auto link_up = [&] { clip_link_->store((1 << 1) | 1); };
  const auto link_old = [&] { clip_link_->store((0 << 1) | 1); };
  int pauses = 0;
  // The host's two displays are known once a turn took its geometry.
  ASSERT_TRUE(turn_until([&] { return viewer_->host_displays().count() == 2; })) << "the host's displays never came";
  const auto asked = [&](std::vector<std::uint8_t> displays) {
    return [&, displays] { return asked_displays() == displays; };
  };
  const auto clear_asked = [&] {
    std::lock_guard lock(mutex_);
    asked_displays_.clear();
  };
  const Case cases[] = {
      // A colour format asked for keeps the tools waiting for the host until a later turn.
      {"next display waits while the tools wait for the host",
       {22},
       [&] {
         clear_asked();
         viewer_->apply_chrome_action({1, 1, 0});
         ASSERT_TRUE(tools.exchange_pending()) << "the colour format was not asked for";
       },
       asked({})},
      {"select display waits too", {36, 1}, [&] { clear_asked(); }, asked({})},
      {"next display once the host answered",
       {22},
       [&] {
         ASSERT_TRUE(turn_until([&] { return !tools.exchange_pending(); })) << "the host never answered";
         clear_asked();
       },
       asked({1})},
      {"select display 2 of 2", {36, 1}, [&] { clear_asked(); }, asked({1})},
      {"select display 3 of 2 asks nothing", {36, 2}, [&] { clear_asked(); }, asked({})},
      {"clipboard sync off while the link is up", {4}, [&] { link_up(); clip_auto_->store(true); },
       [&] { return !clip_auto_->load(); }},
      {"clipboard sync kept while the link is an older connection's", {4}, [&] { link_old(); clip_auto_->store(true); },
       [&] { return clip_auto_->load(); }},
      {"clipboard sent once while the link is up", {5}, [&] { link_up(); clip_once_->store(false); },
       [&] { return clip_once_->load(); }},
      {"clipboard not sent while the link is down", {5}, [&] { clip_link_->store(0); clip_once_->store(false); },
       [&] { return !clip_once_->load(); }},
      {"remote sound muted while the output runs", {20}, [&] { set_audio(true, std::nullopt); audio_on_->store(true); },
       [&] { return !audio_on_->load(); }},
      {"remote sound kept while the output failed", {20}, [&] { set_audio(true, "gone"); audio_on_->store(true); },
       [&] { return audio_on_->load(); }},
      {"connection information tells the clipboard and the sound",
       {7},
       [&] {
         link_up();
         set_audio(true, std::nullopt);
       },
       [&] {
         const Message m = message();
         return m && m->first == "연결 정보" && m->second.find("클립보드: 연결됨") != std::string::npos &&
                m->second.find("원격 오디오: 출력 콜백 확인됨 (청취 여부 미확인)") != std::string::npos;
       }},
      {"the connection list starts", {8}, [&] { list_fails_ = false; lists_opened_ = 0; },
       [&] { return lists_opened_ == 1; }},
      {"a connection list that cannot start says why",
       {8},
       [&] { list_fails_ = true; },
       [&] {
         const Message m = message();
         return m && m->first == "연결 목록 열기" && m->second == "Quenzel 연결 목록 프로그램을 찾을 수 없습니다";
       }},
      {"the key combinations open", {6}, [] {}, [&] { return tools.shortcuts_open; }},
      {"and close again", {6}, [] {}, [&] { return !tools.shortcuts_open; }},
      {"enlarged", {11}, [] {}, [&] { return viewer_->gpu()->stretch; }, true},
      {"best fit", {10}, [] {}, [&] { return !viewer_->gpu()->stretch; }, true},
      {"file transfer from the menu", {21}, [&] { tools.file_browser_request = false; }, [&] { return tools.file_browser_request; }},
      {"file transfer from the toolbar", {31}, [&] { tools.file_browser_request = false; }, [&] { return tools.file_browser_request; }},
      {"the File box", {32}, [&] { tools.file_browser_request = false; }, [&] { return tools.panel == lt::Panel::file_box; }},
      {"the whiteboard, drawing", {33}, [] {}, [&] { return tools.panel == lt::Panel::whiteboard && tools.drawing_active; }},
      {"the participants", {34}, [] {}, [&] { return tools.panel == lt::Panel::participants; }},
      {"the participants again closes them", {34}, [] {}, [&] { return tools.panel == lt::Panel::none; }},
      {"the participants row's session action", {0, 0, 519}, [] {}, [&] { return tools.panel == lt::Panel::participants; }},
      {"the toolbar folded closes the end menu", {28}, [&] { tools.end_menu_open = true; },
       [&] { return !tools.end_menu_open && !viewer_->expanded_bar(); }},
      {"and unfolded", {28}, [] {}, [&] { return viewer_->expanded_bar(); }},
      {"remote input off lets go and closes the menus",
       {30, 0},
       [&] {
         viewer_->run(1);
         ASSERT_TRUE(open_menu({}));
         tools.end_menu_open = true;
         pauses = input_->pauses.load();
       },
       [&] { return !viewer_->menu_open() && !tools.end_menu_open && input_->pauses.load() > pauses; }},
      // The 640 x 360 picture at one host pixel per window pixel, under the 52-point bar.
      {"actual size keeps the open File box's room beside the picture", {25},
       [&] { viewer_->apply_chrome_action({32}); },
       [&] { return viewer_->window()->logical_size() == qz_gpu::shell::Size{640 + 252, 360 + 52}; }, true},
      {"actual size without a panel", {25}, [&] { viewer_->apply_chrome_action({32}); },
       [&] { return tools.panel == lt::Panel::none && viewer_->window()->logical_size() == qz_gpu::shell::Size{640, 360 + 52}; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    if (HasFatalFailure()) return;
    viewer_->apply_chrome_action(c.action);
    if (c.draws) {
      EXPECT_TRUE(turn_until(c.reached)) << "never drawn so";
    } else {
      EXPECT_TRUE(c.reached());
    }
  }
}

// The quadrants picture with its rightmost 32 columns red: where the host's right edge shows.
qz_codec_core::DecodedFrame red_right_edge(std::uint32_t w, std::uint32_t h) {
  auto f = qz_test::quadrants(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = w - 32; x < w; ++x) f.y[y * w + x] = 63;
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = w - 32; x < w; x += 2) {
      f.uv[y * w + x] = 102;
      f.uv[y * w + x + 1] = 240;
    }
  return f;
}

bool reddish(const qz_test::shot::Rgb& c) { return c.r > 170 && c.g < 90 && c.b < 90; }

// A side panel docked at the right keeps its room beside the picture: the host's right edge is
// drawn just left of the panel, not under it, and a click there reaches the host at the
// picture's right edge. The File box in a wide window takes 252 points; the whiteboard in a
// window 400 points wide half of it.
TEST_F(ViewerChrome, ADockedPanelKeepsThePictureBesideIt) {
  qz_test::TempFolder shared("qz-chrome-shared");
  qz_test::ToolsHost host(linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>()));
  if (!start_live(host, red_right_edge(640, 360))) GTEST_SKIP() << why_;
  if (HasFailure()) return;
  qz_test::shot::Connection x;
  const xcb_window_t window = viewer_->window()->x11_window();
  struct Case {
    const char* name;
    std::uint32_t width;  // the window's, at scale 1
    std::uint8_t action;  // the chrome action that opens (and closes) the panel
    lt::Panel panel;
    int panel_width;
  };
  const Case cases[] = {
      {"the File box in a wide window", 1280, 32, lt::Panel::file_box, 252},
      {"the whiteboard in a narrow window", 400, 33, lt::Panel::whiteboard, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    viewer_->window()->set_logical_size({c.width, 720});
    const auto laid_out = [&] {
      const auto* v = viewer_->gpu() ? &viewer_->gpu()->last_viewport : nullptr;
      return v && *v && viewer_->gpu()->config().width == c.width && dispatcher_.active_epoch().has_value();
    };
    ASSERT_TRUE(turn_until(laid_out)) << "the window never showed the picture " << c.width << " wide with input on";
    const int panel_left = int(c.width) - c.panel_width;
    const auto row = [&] { return int(viewer_->gpu()->last_viewport->y + viewer_->gpu()->last_viewport->height / 2); };
    const auto pixel = [&](int px) { return qz_test::shot::grab(x, window).at(std::uint32_t(px), std::uint32_t(row())); };
    ASSERT_FALSE(reddish(pixel(panel_left - 4))) << "the host's right edge is there without the panel";

    viewer_->apply_chrome_action({c.action});
    ASSERT_TRUE(turn_until([&] { return viewer_->tools().panel == c.panel && reddish(pixel(panel_left - 4)); }))
        << "the host's right edge is not beside the panel";
    EXPECT_FALSE(reddish(pixel(panel_left + 8))) << "the picture lies under the panel";
    const float y = float(row());
    ASSERT_FALSE(viewer_->overlay_pass()->takes_pointer(float(panel_left - 2), y)) << "the panel lies over the picture";
    ASSERT_TRUE(viewer_->overlay_pass()->takes_pointer(float(panel_left + 2), y)) << "the panel is not where it is drawn";

    // The panel's opening let go of the pointer: the first click takes input back, the next one
    // goes to the host.
    click(float(panel_left - 2), y);
    ASSERT_TRUE(turn_until([&] { return dispatcher_.active_epoch().has_value(); })) << "input never came back";
    (void)sent();
    click(float(panel_left - 2), y);
    const auto presses = only<in::MouseButton>(sent());
    ASSERT_FALSE(presses.empty()) << "the click never reached the host";
    EXPECT_GE(presses.front().x, 65535 * 98 / 100) << "the click landed left of the host's right edge";
    viewer_->apply_chrome_action({c.action});
    ASSERT_TRUE(turn_until([&] { return viewer_->tools().panel == lt::Panel::none; }));
  }
}

// A modal of the viewer's own (the key-combination window, the connection information), a side
// panel opened beside the picture (the File box, the whiteboard), a drawing tool taken on the
// open whiteboard, the session menu or the tools' end menu takes the keys and the pointer from the
// host: a key held when it comes is released there, and neither a key nor a click beside it goes
// out while it shows (a menu closes on that click, and its release, though it comes only once the
// menu is gone and input is back, stays in the viewer); once it is gone a click on the picture
// brings input back.
TEST_F(ViewerChrome, AClickBesideAnOpenModalStaysInTheViewer) {
  qz_test::TempFolder shared("qz-chrome-shared");
  qz_test::ToolsHost host(linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>()));
  if (!start_live(host)) GTEST_SKIP() << why_;
  if (HasFailure()) return;
  const float bx = 300, by = 650;  // on the picture, bottom left
  (void)sent();
  click(bx, by);
  ASSERT_FALSE(only<in::MouseButton>(sent()).empty()) << "a click on the picture does not reach the host at all";

  auto& tools = viewer_->tools();
  // A button of the tools' toolbar as a person clicks it (1 the File box, 2 the whiteboard), once
  // a frame has laid the toolbar out in the bar.
  const auto toolbar = [&](int index) {
    return [&, index] {
      ASSERT_TRUE(turn_until([&] { return tools.toolbar_rect.has_value(); })) << "no toolbar in the bar";
      click(tools.toolbar_rect->x + 3 + 29.0f * float(index) + 14.5f, tools.toolbar_rect->y + 3 + 14);
    };
  };
  const auto from_menu = [&](const char* label) {
    return [&, label] { ASSERT_TRUE(choose({"작업"}, label)) << "the row could not be chosen"; };
  };
  // A tool of the open whiteboard's strip as a person clicks it (0 the pointer, 1 the pen): the
  // strip lies 16 points in from the panel's left edge and 90 below its top.
  const auto board_tool = [&](int index) {
    const float left = float(viewer_->window()->logical_size().width) - 252, top = float(viewer_->chrome_height());
    click(left + 16 + 2 + 27.0f * float(index) + 12.5f, top + 66 + 24 + 16);
  };
  const auto pen_chosen = [&] { return tools.panel == lt::Panel::whiteboard && tools.board().tool == lt::BoardTool::pen; };
  struct Case {
    const char* name;
    std::function<void()> open;
    std::function<bool()> shows;
    std::function<void()> close;  // empty: it stays
    std::function<void()> before = {};  // before the key is pressed
    int beside = 1;                     // clicks beside it that stay in the viewer
    bool release_once_closed = false;   // the click's release comes once the press closed it
  };
  const auto end_menu_button = toolbar(3);
  const auto end_menu_shows = [&] { return tools.end_menu_open; };
  const Case cases[] = {
      {"the key-combination window", from_menu("키 조합 보내기"), [&] { return tools.shortcuts_open; },
       [&] { viewer_->apply_chrome_action({6}); }},
      {"the File box", toolbar(1), [&] { return tools.panel == lt::Panel::file_box; },
       [&] { viewer_->apply_chrome_action({32}); }},
      {"the whiteboard", toolbar(2), [&] { return tools.panel == lt::Panel::whiteboard; },
       [&] { viewer_->apply_chrome_action({33}); }},
      // The whiteboard lets the pointer through to the host until a drawing tool is taken.
      {"a drawing tool taken on the open whiteboard", [&] { board_tool(1); }, pen_chosen,
       [&] {
         board_tool(0);
         ASSERT_TRUE(turn_until([&] { return !pen_chosen(); }));
         viewer_->apply_chrome_action({33});
       },
       [&] {
         viewer_->apply_chrome_action({33});
         ASSERT_TRUE(turn_until([&] { return !dispatcher_.active_epoch().has_value(); })) << "the board took nothing";
         click(bx, by);
         ASSERT_TRUE(turn_until([&] { return dispatcher_.active_epoch().has_value(); })) << "input never came back";
       }},
      // The menu takes the keys, not the pointer: the click beside it closes it.
      {"the session menu", [&] { ASSERT_TRUE(open_menu({})) << "the menu did not open"; }, [&] { return viewer_->menu_open(); },
       [&] { close_menu(); }},
      {"the session menu, released once it closed", [&] { ASSERT_TRUE(open_menu({})) << "the menu did not open"; },
       [&] { return viewer_->menu_open(); }, [] {}, {}, 1, true},
      // The click beside it closes it.
      {"the tools' end menu", end_menu_button, end_menu_shows, [] {}},
      {"the tools' end menu, released once it closed", end_menu_button, end_menu_shows, [] {}, {}, 1, true},
      // It holds input back while it shows: a first click beside it does not take input back.
      {"the participants popup", [&] { viewer_->apply_chrome_action({34}); },
       [&] { return tools.panel == lt::Panel::participants; }, [&] { viewer_->apply_chrome_action({34}); }, {}, 2},
      {"the File box straight after a whiteboard that let the pointer through", [&] { viewer_->apply_chrome_action({32}); },
       [&] { return tools.panel == lt::Panel::file_box; }, [&] { viewer_->apply_chrome_action({32}); },
       [&] {
         viewer_->apply_chrome_action({33});
         ASSERT_TRUE(turn_until([&] { return tools.panel == lt::Panel::whiteboard; })) << "no whiteboard";
         click(bx, by);
         ASSERT_TRUE(turn_until([&] { return dispatcher_.active_epoch().has_value(); })) << "input never came back";
       }},
      {"the connection information", from_menu("연결 정보"), [&] { return viewer_->overlay_pass()->message.has_value(); },
       {}},
  };
  constexpr std::uint16_t kA = 0x04;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    if (HasFatalFailure()) return;
    (void)sent();
    key(SDL_SCANCODE_A, true);
    ASSERT_EQ(only<in::Key>(sent()).size(), 1u) << "a key pressed on the picture does not reach the host";
    c.open();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(turn_until(c.shows)) << "it never showed";
    viewer_->run(1);
    const auto keys = only<in::Key>(sent());
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](const in::Key& k) { return k.hid_usage == kA && !k.pressed; }))
        << "the key held when it opened stays down on the host";
    key(SDL_SCANCODE_A, false);
    ASSERT_FALSE(viewer_->overlay_pass()->takes_pointer(bx, by)) << "the click would land on it";
    key(SDL_SCANCODE_A, true);
    key(SDL_SCANCODE_A, false);
    for (int i = 0; i < c.beside; ++i) {
      if (c.release_once_closed) {
        // The hand moves a little while the button is down.
        pointer(SDL_MOUSEMOTION, bx, by);
        pointer(SDL_MOUSEBUTTONDOWN, bx, by);
        pointer(SDL_MOUSEMOTION, bx + 1, by);
        ASSERT_TRUE(turn_until([&] { return !c.shows() && dispatcher_.active_epoch().has_value(); }))
            << "after the press beside it, it is " << (c.shows() ? "open" : "closed") << " and input "
            << (dispatcher_.active_epoch() ? "on" : "off");
        pointer(SDL_MOUSEBUTTONUP, bx + 1, by);
      } else {
        click(bx, by);
      }
      viewer_->run(1);
    }
    const auto out = sent();
    EXPECT_TRUE(only<in::MouseButton>(out).empty()) << "a click beside it reached the host";
    EXPECT_TRUE(only<in::Key>(out).empty()) << "a key reached the host while it shows";
    if (!c.close) continue;
    c.close();
    ASSERT_TRUE(turn_until([&] { return !c.shows(); })) << "it never closed";
    // A click on the picture takes input back where it is still let go of (and is not sent);
    // then clicks reach the host.
    click(bx, by);
    ASSERT_TRUE(turn_until([&] { return dispatcher_.active_epoch().has_value(); })) << "input never came back";
    (void)sent();
    click(bx, by);
    EXPECT_FALSE(only<in::MouseButton>(sent()).empty()) << "clicks stay away from the host after it closed";
  }
}

// The session menu and the tools' end menu take the keys while they show: what was held on the
// host when one opened is released there (Control included, which the viewer no longer counts as
// held once it is let go of meanwhile), a key typed meanwhile (K, whose scancode is the slot a
// named Escape would be read from) leaves it open and reaches nobody, and Escape closes it.
TEST_F(ViewerChrome, APopupMenuKeepsTheKeysAndEscapeClosesIt) {
  qz_test::TempFolder shared("qz-chrome-shared");
  qz_test::ToolsHost host(linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>()));
  if (!start_live(host)) GTEST_SKIP() << why_;
  if (HasFailure()) return;
  auto& tools = viewer_->tools();
  struct Case {
    const char* name;
    std::function<void()> open;
    std::function<bool()> shows;
  };
  const Case cases[] = {
      {"the session menu", [&] { ASSERT_TRUE(open_menu({})) << "the menu did not open"; }, [&] { return viewer_->menu_open(); }},
      {"the tools' end menu",
       [&] {
         // The last button of the tools' toolbar, as a person clicks it.
         ASSERT_TRUE(turn_until([&] { return tools.toolbar_rect.has_value(); })) << "no toolbar";
         click(tools.toolbar_rect->x + 4 + 29.0f * 3 + 14.5f, tools.toolbar_rect->y + 4 + 14);
       },
       [&] { return tools.end_menu_open; }},
  };
  const auto pressed = [](const std::vector<in::Key>& keys, std::uint16_t usage, bool down) {
    return std::any_of(keys.begin(), keys.end(), [&](const in::Key& k) { return k.hid_usage == usage && k.pressed == down; });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(turn_until([&] { return dispatcher_.active_epoch().has_value(); })) << "input is not on";
    (void)sent();
    key(SDL_SCANCODE_LCTRL, true);
    key(SDL_SCANCODE_A, true);
    ASSERT_EQ(only<in::Key>(sent()).size(), 2u) << "keys pressed on the picture do not reach the host";
    c.open();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(turn_until(c.shows)) << "it never showed";
    viewer_->run(1);
    auto keys = only<in::Key>(sent());
    EXPECT_TRUE(pressed(keys, 0x04, false)) << "A stays down on the host";
    EXPECT_TRUE(pressed(keys, 0xE0, false)) << "Control stays down on the host";
    key(SDL_SCANCODE_A, false);
    key(SDL_SCANCODE_LCTRL, false);
    key(SDL_SCANCODE_K, true);
    viewer_->run(1);
    viewer_->run(1);
    EXPECT_TRUE(c.shows()) << "K closed it";
    key(SDL_SCANCODE_K, false);
    key(SDL_SCANCODE_ESCAPE, true);
    EXPECT_TRUE(turn_until([&] { return !c.shows(); })) << "Escape left it open";
    EXPECT_TRUE(only<in::Key>(sent()).empty()) << "a key typed while it showed reached the host";
    key(SDL_SCANCODE_ESCAPE, false);
    // Input is back once it closed, and Control is up: Shift+R is the host's, not the
    // relative-mouse hot key (Command+Shift+R).
    ASSERT_TRUE(turn_until([&] { return dispatcher_.active_epoch().has_value(); })) << "input never came back";
    (void)sent();
    key(SDL_SCANCODE_LSHIFT, true);
    key(SDL_SCANCODE_R, true);
    key(SDL_SCANCODE_R, false);
    key(SDL_SCANCODE_LSHIFT, false);
    keys = only<in::Key>(sent());
    EXPECT_TRUE(pressed(keys, 0x15, true)) << "Shift+R did not reach the host";
    EXPECT_FALSE(viewer_->pointer_locked());
  }
}

// What a pause releases on the host is up for the window too: a button pressed on the picture
// and released on the host by a pause (the window resized under it) leaves the bar the viewer's,
// so motion and the release over it go nowhere.
TEST_F(ViewerChrome, APauseLetsGoOfTheButtonsHeldOnTheHost) {
  qz_test::TempFolder shared("qz-chrome-shared");
  qz_test::ToolsHost host(linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>()));
  if (!start_live(host)) GTEST_SKIP() << why_;
  if (HasFailure()) return;
  const float bx = 300, by = 600;
  struct Case {
    const char* name;
    std::function<void()> pause;
  };
  const Case cases[] = {
      {"the window resized", [&] { SDL_SetWindowSize(viewer_->window()->handle(), 1200, 700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sent();
    pointer(SDL_MOUSEMOTION, bx, by);
    pointer(SDL_MOUSEBUTTONDOWN, bx, by);
    ASSERT_EQ(only<in::MouseButton>(sent()).size(), 1u) << "the press did not reach the host";
    c.pause();
    std::vector<in::MouseButton> released;
    ASSERT_TRUE(turn_until([&] {
      for (const auto& b : only<in::MouseButton>(sent())) released.push_back(b);
      return !released.empty() && dispatcher_.active_epoch().has_value() && viewer_->input_geometry_ready();
    })) << "the pause released nothing on the host, or input never came back";
    EXPECT_FALSE(released.front().pressed);
    pointer(SDL_MOUSEMOTION, bx, 26);
    pointer(SDL_MOUSEBUTTONUP, bx, 26);
    viewer_->run(1);
    const auto out = sent();
    EXPECT_TRUE(only<in::MouseMoveAbs>(out).empty()) << "motion over the bar reached the host";
    EXPECT_TRUE(only<in::MouseButton>(out).empty()) << "the release over the bar reached the host";
  }
}

// A press on the picture, a drag into the title bar and the release there, windowed and in
// fullscreen: the host gets the drag's motion and the release, and in fullscreen the bar stays
// hidden while the button is held on the host and shows at the top edge once it is up. Going
// fullscreen lets go of the pointer first, as a split window's toggle does.
TEST_F(ViewerChrome, ADragThatEndsOverTheBarEndsOnTheHost) {
  qz_test::TempFolder shared("qz-chrome-shared");
  qz_test::ToolsHost host(linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>()));
  if (!start_live(host)) GTEST_SKIP() << why_;
  if (HasFailure()) return;
  const float bx = 300, by = 650;  // on the picture in either mode
  struct Case {
    const char* name;
    bool fullscreen;
  };
  for (const Case c : {Case{"windowed", false}, Case{"fullscreen", true}}) {
    SCOPED_TRACE(c.name);
    if (c.fullscreen) {
      viewer_->apply_chrome_action({27});
      ASSERT_TRUE(turn_until([&] { return viewer_->fullscreen() && viewer_->input_geometry_ready(); }))
          << "the window never settled in fullscreen";
      EXPECT_FALSE(dispatcher_.active_epoch().has_value()) << "input stays on through the toggle";
      (void)sent();
      click(bx, by);
      ASSERT_TRUE(turn_until([&] { return dispatcher_.active_epoch().has_value(); })) << "input never came back";
      EXPECT_TRUE(only<in::MouseButton>(sent()).empty()) << "the click that took input back reached the host";
    }
    (void)sent();
    pointer(SDL_MOUSEMOTION, bx, by);
    pointer(SDL_MOUSEBUTTONDOWN, bx, by);
    pointer(SDL_MOUSEMOTION, bx, 26);
    pointer(SDL_MOUSEMOTION, bx, 1);
    viewer_->run(1);
    if (c.fullscreen) {
      EXPECT_EQ(viewer_->chrome_height(), 0) << "the bar showed while the host's button is held";
    }
    pointer(SDL_MOUSEBUTTONUP, bx, 1);
    viewer_->run(1);
    const auto out = sent();
    const auto buttons = only<in::MouseButton>(out);
    ASSERT_EQ(buttons.size(), 2u) << "the host did not get the press and the release";
    EXPECT_TRUE(buttons[0].pressed);
    EXPECT_FALSE(buttons[1].pressed);
    EXPECT_EQ(buttons[1].y, 0) << "the release is not at the picture's top edge";
    const auto moves = only<in::MouseMoveAbs>(out);
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back().y, 0) << "the drag's motion into the bar never reached the host";
    if (c.fullscreen) {
      pointer(SDL_MOUSEMOTION, bx, 1);
      viewer_->run(1);
      EXPECT_GT(viewer_->chrome_height(), 0) << "with the button up the bar does not show at the top edge";
    }
  }
}

// In fullscreen and view only, under the host's relative pointer mode: "원격 제어" in the session
// menu acts on its press, and the next turn locks the pointer while the button is still down. The
// release is the overlay's all the same: no button reaches the host, and the bar, held while the
// overlay had the button, goes away under the pointer. Once relative mode ends, a later reattach
// click (after F11 twice let go of the pointer) is swallowed whole and the click after it reaches
// the host.
TEST_F(ViewerChrome, AMenuPressThatLocksThePointerKeepsItsReleaseFromTheHost) {
  qz_test::TempFolder shared("qz-chrome-shared");
  qz_test::ToolsHost host(linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>()));
  if (!start_live(host)) GTEST_SKIP() << why_;
  if (HasFailure()) return;
  const float bx = 300, by = 650;  // on the picture
  const auto buttons_sent = [&] { return only<in::MouseButton>(sent()); };
  const auto settled = [&] { return viewer_->fullscreen() && viewer_->input_geometry_ready(); };
  viewer_->apply_chrome_action({27});
  ASSERT_TRUE(turn_until([&] { return settled() && viewer_->chrome_height() == 0; }))
      << "the window never settled in fullscreen with the bar away";
  click(bx, by);
  ASSERT_TRUE(turn_until([&] { return dispatcher_.active_epoch().has_value(); })) << "the reattach click took no input back";
  viewer_->apply_chrome_action({3, 0, 0});
  cursor_->put({1, 0, qz_proto::cursor::Kind4{true, 0, 0}});
  viewer_->run(1);
  ASSERT_FALSE(viewer_->pointer_locked()) << "view only locked the pointer";

  pointer(SDL_MOUSEMOTION, bx, 1);
  // The bar is drawn (its toolbar with it) before its menu button is clicked.
  ASSERT_TRUE(turn_until([&] { return viewer_->chrome_height() > 0 && viewer_->tools().toolbar_rect.has_value(); }))
      << "the bar did not show at the top edge";
  ASSERT_TRUE(open_menu({"보기", "입력 방식"})) << "the input submenu did not open";
  const auto row = row_at(2, "원격 제어");
  ASSERT_TRUE(row) << "no row for remote control";
  (void)sent();
  pointer(SDL_MOUSEMOTION, row->first, row->second);
  pointer(SDL_MOUSEBUTTONDOWN, row->first, row->second);
  // The button stays down: SDL's own button state knows nothing of events handed in, and the
  // overlay would read the press as let go of in its frame but for the motion queued behind it.
  pointer(SDL_MOUSEMOTION, row->first, row->second);
  ASSERT_TRUE(turn_until([&] { return viewer_->pointer_locked(); }))
      << "remote control from the menu never locked the pointer (menu " << (viewer_->menu_open() ? "open" : "closed") << ")";
  pointer(SDL_MOUSEBUTTONUP, row->first, row->second);
  const bool bar_gone = turn_until([&] { return viewer_->chrome_height() == 0; }, 5s);
  EXPECT_TRUE(bar_gone) << "the bar stays " << viewer_->chrome_height() << " high after the release below it";
  EXPECT_TRUE(buttons_sent().empty()) << "the release of the menu's press reached the host";

  cursor_->put({1, 0, qz_proto::cursor::Kind4{false, 0, 0}});
  ASSERT_TRUE(turn_until([&] { return !viewer_->pointer_locked(); })) << "the pointer stays locked after relative mode";
  for (int i = 0; i < 2; ++i) {
    key(SDL_SCANCODE_F11, true);
    key(SDL_SCANCODE_F11, false);
    viewer_->run(1);
  }
  ASSERT_TRUE(turn_until(settled)) << "the window never settled in fullscreen again";
  click(bx, by);
  ASSERT_TRUE(turn_until([&] { return dispatcher_.active_epoch().has_value(); })) << "the reattach click took no input back";
  EXPECT_TRUE(buttons_sent().empty()) << "the reattach click reached the host";
  click(bx, by);
  viewer_->run(1);
  const auto after = buttons_sent();
  ASSERT_EQ(after.size(), 2u) << "the click after the reattach click did not reach the host whole";
  EXPECT_TRUE(after[0].pressed);
  EXPECT_FALSE(after[1].pressed);
}

// The click that takes input back is dropped whole wherever it is let go of: released over the
// bar (the pointer moved up while the button was down), it leaves the next click on the picture
// to reach the host, press and release.
TEST_F(ViewerChrome, AReattachClickLetGoOverTheBarLeavesTheNextClickToTheHost) {
  qz_test::TempFolder shared("qz-chrome-shared");
  qz_test::ToolsHost host(linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>()));
  if (!start_live(host)) GTEST_SKIP() << why_;
  if (HasFailure()) return;
  const float bx = 300, by = 600;  // on the picture
  // F11 twice lets go of the pointer and leaves the window as it was.
  for (int i = 0; i < 2; ++i) {
    key(SDL_SCANCODE_F11, true);
    key(SDL_SCANCODE_F11, false);
    viewer_->run(1);
  }
  ASSERT_TRUE(turn_until([&] { return !viewer_->fullscreen() && viewer_->input_geometry_ready(); }))
      << "the window never settled after F11 twice";
  ASSERT_FALSE(dispatcher_.active_epoch().has_value()) << "input stays on through the toggles";
  (void)sent();
  pointer(SDL_MOUSEMOTION, bx, by);
  pointer(SDL_MOUSEBUTTONDOWN, bx, by);
  pointer(SDL_MOUSEMOTION, bx, 26);
  pointer(SDL_MOUSEBUTTONUP, bx, 26);
  ASSERT_TRUE(turn_until([&] { return dispatcher_.active_epoch().has_value(); })) << "the reattach click took no input back";
  EXPECT_TRUE(only<in::MouseButton>(sent()).empty()) << "the reattach click reached the host";
  click(bx, by);
  viewer_->run(1);
  const auto after = only<in::MouseButton>(sent());
  ASSERT_EQ(after.size(), 2u) << "the click after the reattach click did not reach the host whole";
  EXPECT_TRUE(after[0].pressed);
  EXPECT_FALSE(after[1].pressed);
}

// In fullscreen the tools' end menu, opened from the toolbar of the revealed bar, hangs below the
// bar: with the status strip and without it (when the bar ends above its first row) the bar and
// the menu stay while the pointer goes down onto each row, and a row is there to be clicked. Once
// a click beside it closes it, the bar goes away under the pointer at once.
TEST_F(ViewerChrome, TheFullscreenBarStaysUnderTheOpenEndMenu) {
  qz_test::TempFolder shared("qz-chrome-shared");
  qz_test::ToolsHost host(linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>()));
  if (!start_live(host)) GTEST_SKIP() << why_;
  if (HasFailure()) return;
  ASSERT_TRUE(turn_until([&] { return host_known(); })) << "the tools never learned the host";
  auto& tools = viewer_->tools();
  viewer_->apply_chrome_action({27});
  ASSERT_TRUE(turn_until([&] { return viewer_->fullscreen() && viewer_->input_geometry_ready() && viewer_->chrome_height() == 0; }))
      << "the window never settled in fullscreen with the bar away";
  struct Case {
    const char* name;
    bool strip;
    double bar;    // the revealed bar's height
    bool end;      // a click on the first row ends the session; else a click beside closes the menu
  };
  const Case cases[] = {
      {"without the status strip", false, 52, false},
      {"with the status strip", true, 52 + 34, true},
  };
  bool strip = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.strip != strip) viewer_->apply_chrome_action({29});
    strip = c.strip;
    pointer(SDL_MOUSEMOTION, 300, 1);
    ASSERT_TRUE(turn_until([&] { return viewer_->chrome_height() == c.bar && tools.toolbar_rect.has_value(); }))
        << "the bar at the top edge is " << viewer_->chrome_height() << " high, its toolbar "
        << (tools.toolbar_rect ? "drawn" : "missing");
    // The last button of the toolbar, as a person clicks it.
    click(tools.toolbar_rect->x + 4 + 29.0f * 3 + 14.5f, tools.toolbar_rect->y + 4 + 14);
    ASSERT_TRUE(turn_until([&] { return tools.end_menu_open && tools.end_menu_rect.has_value(); }))
        << "the end menu never showed";
    const lt::Rect menu = *tools.end_menu_rect;
    const float mx = menu.x + menu.w / 2;
    const auto row_y = [&](int row) { return menu.y + 4 + 28.0f * float(row) + 14; };
    ASSERT_GT(row_y(1), c.bar) << "the menu's last row lies within the bar";
    for (int row = 0; row < 2; ++row) {
      SCOPED_TRACE(row);
      pointer(SDL_MOUSEMOTION, mx, row_y(row));
      viewer_->run(1);
      ASSERT_EQ(viewer_->chrome_height(), c.bar) << "the bar went away under the open menu";
      ASSERT_TRUE(tools.end_menu_open) << "the menu closed as the pointer went onto it";
      ASSERT_TRUE(tools.end_menu_rect.has_value()) << "the menu was not drawn";
    }
    if (c.end) {
      click(mx, row_y(0));
      EXPECT_TRUE(turn_until([&] { return viewer_->exit_requested(); })) << "the first row did not end the session";
    } else {
      click(300, 650);
      EXPECT_TRUE(turn_until([&] { return !tools.end_menu_open && viewer_->chrome_height() == 0; }))
          << "after a click beside it the menu is " << (tools.end_menu_open ? "open" : "closed") << " and the bar "
          << viewer_->chrome_height() << " high";
    }
  }
}

// The tools toolbar lies in the expanded bar, left of the window buttons, and nowhere else: not in
// the compact bar, not while fullscreen keeps the bar away, not with the connection card; and a
// press at the top right of the picture, just under the bar, goes to the host in every mode.
TEST_F(ViewerChrome, TheToolsToolbarLiesInTheExpandedBarOnly) {
  qz_test::TempFolder shared("qz-chrome-shared");
  qz_test::ToolsHost host(linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>()));
  // A 16:10 picture fills a 16:10 fullscreen window to its top edge.
  if (!start_live(host, qz_test::quadrants(640, 400))) GTEST_SKIP() << why_;
  if (HasFailure()) return;
  ASSERT_TRUE(turn_until([&] { return host_known(); })) << "the tools never learned the host";
  const auto& tools = viewer_->tools();
  // In the bar of a window `width` points wide: 232 points in from its right edge, 9 below its top.
  const auto in_bar = [](float width) { return std::optional(lt::Rect{width - 232, 9, 122, 34}); };
  const auto width = [&] { return float(viewer_->window()->logical_size().width); };
  struct Case {
    const char* name;
    std::function<void()> enter;
    std::function<std::optional<lt::Rect>()> toolbar;
    std::function<bool()> settled;
  };
  const auto windowed = [&] { return !viewer_->fullscreen() && viewer_->input_geometry_ready(); };
  const Case cases[] = {
      {"the expanded bar", [] {}, [&] { return in_bar(width()); }, windowed},
      {"the compact bar", [&] { viewer_->apply_chrome_action({28}); }, [] { return std::optional<lt::Rect>(); },
       [&] { return windowed() && viewer_->chrome_height() == 22; }},
      {"fullscreen with the bar away",
       [&] {
         viewer_->apply_chrome_action({28});
         ASSERT_TRUE(turn_until([&] { return viewer_->chrome_height() == 52; })) << "the bar did not unfold";
         viewer_->apply_chrome_action({27});
       },
       [] { return std::optional<lt::Rect>(); },
       [&] { return viewer_->fullscreen() && viewer_->input_geometry_ready() && viewer_->chrome_height() == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.enter();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(turn_until(c.settled)) << "the window never settled";
    const auto expected = c.toolbar();
    const auto placed = [&] {
      return tools.toolbar_rect.has_value() == expected.has_value() &&
             (!expected || (tools.toolbar_rect->x == expected->x && tools.toolbar_rect->y == expected->y &&
                            tools.toolbar_rect->w == expected->w && tools.toolbar_rect->h == expected->h));
    };
    EXPECT_TRUE(turn_until(placed)) << "toolbar at "
                                    << (tools.toolbar_rect ? fmt::format("{},{} {}x{}", tools.toolbar_rect->x,
                                                                         tools.toolbar_rect->y, tools.toolbar_rect->w,
                                                                         tools.toolbar_rect->h)
                                                           : std::string("nowhere"));
    // The picture's top right corner, just under the bar: the host's.
    if (!dispatcher_.active_epoch()) {
      click(300, 500);
      ASSERT_TRUE(turn_until([&] { return dispatcher_.active_epoch().has_value(); })) << "input never came back";
    }
    const auto& video = *viewer_->gpu()->last_viewport;
    const float x = float(video.x + video.width) - 14;
    const float y = std::max(float(video.y), float(viewer_->chrome_height())) + 20;
    (void)sent();
    click(x, y);
    viewer_->run(1);
    const auto presses = only<in::MouseButton>(sent());
    ASSERT_EQ(presses.size(), 2u) << "the press at the picture's top right did not reach the host";
    EXPECT_GE(presses.front().x, 65535 * 97 / 100) << "the press landed left of the picture's right edge";
    EXPECT_LE(presses.front().y, 65535 * 8 / 100) << "the press landed below the picture's top";
  }
  // Revealed at the top edge, the fullscreen bar holds the toolbar again.
  pointer(SDL_MOUSEMOTION, 300, 1);
  EXPECT_TRUE(turn_until([&] {
    return tools.toolbar_rect && tools.toolbar_rect->x == width() - 232 && tools.toolbar_rect->y == 9;
  })) << "no toolbar in the revealed bar";
  pointer(SDL_MOUSEMOTION, 300, 500);
  // The connection card shows no toolbar.
  {
    std::lock_guard lock(desktop_status_->mutex);
    desktop_status_->text = "원격 데스크톱을 사용할 수 없습니다";
  }
  EXPECT_TRUE(turn_until([&] { return viewer_->placeholder().has_value() && !tools.toolbar_rect; }))
      << "the toolbar shows with the card";
}

// In a window too short for the "보기" panel its last rows are reached: with the wheel over the
// panel, and with the arrow keys, whose selection stays in sight; the row reached then acts.
TEST_F(ViewerChrome, AMenuTallerThanItsRoomScrollsToItsLastRows) {
  qz_test::TempFolder shared("qz-chrome-shared");
  qz_test::ToolsHost host(linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>()));
  window_size_ = {1280, 300};
  if (!start(host.server.address(), host.server.fingerprint())) GTEST_SKIP() << why_;
  ASSERT_TRUE(turn_until([&] { return host_known(); })) << "the tools never learned the host";
  const std::string last = "상단 도구막대 접기";
  struct Case {
    const char* name;
    std::function<void()> reach;  // brings `last` into sight and makes it the row to act on
    std::function<void()> act;
  };
  const auto view_panel = [&] { return &drawn()[1]; };
  const Case cases[] = {
      {"the wheel",
       [&] {
         // The pointer rests low in the panel while it scrolls.
         const auto& rect = view_panel()->rect;
         pointer(SDL_MOUSEMOTION, rect.x + rect.w / 2, rect.bottom() - 10);
         for (int notch = 0; notch < 20 && !row_shown(1, last); ++notch) {
           const float before = view_panel()->scroll;
           wheel(true);
           ASSERT_TRUE(turn_until([&] { return drawn().size() >= 2 && view_panel()->scroll != before; }))
               << "a notch did not scroll the panel";
         }
       },
       [&] {
         const auto at = row_at(1, last);
         ASSERT_TRUE(at);
         click(at->first, at->second);
       }},
      {"the arrow keys",
       [&] {
         // Down from no selection takes the first enabled row, then each next one.
         const auto& rows = view_panel()->rows;
         int downs = 0;
         for (const auto& r : rows) {
           if (r.separator || r.info || !r.enabled) continue;
           ++downs;
           if (r.label == last) break;
         }
         for (int i = 0; i < downs; ++i) {
           key(SDL_SCANCODE_DOWN, true);
           key(SDL_SCANCODE_DOWN, false);
         }
         ASSERT_TRUE(turn_until([&] { return drawn().size() >= 2 && row_shown(1, last); }))
             << "the selected row is not in sight";
       },
       [&] {
         key(SDL_SCANCODE_RETURN, true);
         key(SDL_SCANCODE_RETURN, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(open_menu({"보기"})) << "the submenu did not open";
    const auto& rect = view_panel()->rect;
    EXPECT_LE(rect.bottom(), 300 - 8) << "the panel reaches past the window";
    EXPECT_FALSE(row_shown(1, last)) << "the panel holds all its rows: the window is not short enough";
    c.reach();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(row_shown(1, last));
    c.act();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(turn_until([&] { return viewer_->chrome_height() == 22; })) << "the row did not fold the bar";
    viewer_->apply_chrome_action({28});
    ASSERT_TRUE(turn_until([&] { return viewer_->chrome_height() == 52 && !viewer_->menu_open(); }));
  }
}

// What the overlay shows changes with no picture and no window event: a notice from the session,
// a gamepad warning or a reply of the host's tools comes while the desktop stands still, and it is
// on the window's pixels without the pointer moving.
TEST_F(ViewerChrome, OverlayChangesOnAStillDesktopArePresented) {
  qz_test::TempFolder shared("qz-chrome-shared");
  qz_test::ToolsHost host(linux_host_setup(shared.path.string(), std::make_shared<qz_test::RecordingBoard>()));
  if (!start(host.server.address(), host.server.fingerprint())) GTEST_SKIP() << why_;
  ASSERT_TRUE(turn_until([&] { return host_known(); })) << "the tools never learned the host";
  qz_test::shot::Connection x;
  const auto window = viewer_->window()->x11_window();
  // The window's pixels in the rectangle, row by row.
  const auto pixels = [&](int x0, int y0, int w, int h) {
    const auto image = qz_test::shot::grab(x, window);
    std::vector<int> out;
    for (int y = y0; y < y0 + h && y < int(image.height); ++y)
      for (int xx = x0; xx < x0 + w && xx < int(image.width); ++xx) {
        const auto p = image.at(std::uint32_t(xx), std::uint32_t(y));
        out.push_back(p.r << 16 | p.g << 8 | p.b);
      }
    return out;
  };
  auto& tools = viewer_->tools();
  struct Case {
    const char* name;
    std::function<void()> arrive;
    std::function<bool()> drawn;
    std::array<int, 4> area;  // where it shows: x, y, width, height
  };
  const Case cases[] = {
      {"the microphone notice",
       [&] {
         std::lock_guard lock(mutex_);
         notice_ = "Microphone active";
       },
       [&] { return viewer_->overlay_pass()->drawn_notices() == std::vector<std::string>{"Microphone active"}; },
       {16, 720 - 56, 140, 40}},
      {"the gamepad warning",
       [&] {
         std::lock_guard lock(mutex_);
         gamepad_ = "DualShock 4 unavailable on this host. Controller input is disabled.";
       },
       [&] { return viewer_->overlay_pass()->drawn_notices().size() == 2; },
       {640 - 100, 720 - 60, 200, 30}},
      // The open participants panel lists a participant once the host's answer came.
      {"a reply of the host's tools",
       [&] {
         {
           std::lock_guard lock(host.participants->mutex);
           host.participants->entries.emplace_back([] { return true; }, "viewer");
         }
         tools.refresh_participants();
       },
       [&] { return !tools.participants().empty(); },
       {1280 - 12 - 330, 52 + 4, 330, 120}},
  };
  ASSERT_TRUE(choose({"통신"}, "참가자 표시"));
  ASSERT_TRUE(turn_until([&] { return tools.panel == lt::Panel::participants && tools.panel_rect.has_value(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settled: a turn goes by without drawing (no picture, no event, nothing new to show).
    ASSERT_TRUE(turn_until([&] {
      const int frame = ImGui::GetFrameCount();
      viewer_->run(1);
      return ImGui::GetFrameCount() == frame;
    })) << "the window never stood still";
    const auto [ax, ay, aw, ah] = c.area;
    const auto before = pixels(ax, ay, aw, ah);
    c.arrive();
    EXPECT_TRUE(turn_until(c.drawn)) << "the overlay never drew it";
    EXPECT_TRUE(turn_until([&] { return pixels(ax, ay, aw, ah) != before; }, 10s)) << "it never reached the window";
  }
}

// A host that takes quality choices and pasted text (the Linux host offers neither): a quality
// picked in the menu for a host whose quality is kept is kept as the new one once the host took
// it, and the paste dialog opens with the local clipboard's text.
TEST_F(ViewerChrome, AKeptQualityFollowsTheMenuAndPasteStartsWithTheClipboard) {
  std::mutex mutex;
  std::vector<std::string> asked;
  qz_test::ScriptedToolsPeer peer([&](const std::string& json) {
    const auto request = st::Request::from_json(json);
    {
      std::lock_guard lock(mutex);
      asked.push_back(json);
    }
    if (request.is<act::Inspect>()) {
      st::Snapshot s;
      s.hostname = "mac";
      s.platform = "macOS";
      s.version = "1";
      s.capabilities = {"set_quality_v2", "paste_text"};
      return qz_test::Script{qz_test::reply_bytes(st::Reply::snapshot(std::move(s)))};
    }
    return qz_test::Script{qz_test::reply_bytes(st::Reply::ack("done"))};
  });
  namespace qp = qz_stream::quality_preferences;
  const qp::Store store(profile_.path);
  const qp::Preference kept{st::Quality::quality, {st::ColorQuality::true_color, 100, st::VideoStreaming::enabled}};
  store.set(kQualityKey, kept);
  if (!start(peer.address(), peer.fingerprint())) GTEST_SKIP() << why_;
  ASSERT_TRUE(turn_until([&] { return host_known() && viewer_->tools().dialogs.quality_identity == kQualityKey; }))
      << "the tools never learned the host";
  // The kept quality is asked for once on connecting; the person's pick comes after it.
  ASSERT_TRUE(turn_until([&] { return !viewer_->tools().pending_remote_action() && !viewer_->tools().dialogs.quality.pending; }));

  // The host's preset is marked: the kept one once the host took it, then the person's pick.
  const auto marked = [&] {
    std::vector<std::string> out;
    if (const menu_ui::Panel* panel = open_menu({"보기", "전송 화질"})) {
      for (const auto& r : *panel)
        if (r.checked) out.push_back(r.label);
    }
    close_menu();
    return out;
  };
  EXPECT_EQ(marked(), std::vector<std::string>{"품질 최적화"});
  ASSERT_TRUE(choose({"보기", "전송 화질"}, "속도 최적화"));
  EXPECT_TRUE(turn_until([&] {
    const auto now = store.get(kQualityKey);
    return now && now->preset == st::Quality::speed && !viewer_->tools().pending_remote_action();
  })) << "the pick was not kept";
  EXPECT_EQ(marked(), std::vector<std::string>{"속도 최적화"});

  ASSERT_EQ(SDL_SetClipboardText("붙여넣을 글"), 0) << SDL_GetError();
  ASSERT_TRUE(choose({"작업", "클립보드"}, "클립보드를 키 입력으로 붙여넣기"));
  const auto& dialogs = viewer_->tools().dialogs;
  EXPECT_EQ(dialogs.open_dialog, qz_client::session_dialogs::SessionAction::PasteText);
  EXPECT_EQ(dialogs.text, "붙여넣을 글");
}

}  // namespace
