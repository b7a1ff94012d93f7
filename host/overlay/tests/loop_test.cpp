// The panel's loop against a recording window on the manual clock: the two-step stop, its expiry,
// a stop refused when a participant left, a stop that meets a busy session, placement in the
// captured area and redrawing only on change.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "host/overlay/loop.hpp"
#include "host/overlay/owned.hpp"
#include "host/overlay/tests/wing_turns.hpp"
#include "tests/support/temp_root.hpp"

namespace {

using namespace qz_stream::linux_host_wing;
using namespace std::chrono_literals;
constexpr float k = qz_stream::wing::kUnit;

using qz_wing_test::FakeWindow;
using qz_wing_test::Record;

ParticipantKey key(std::uint64_t id) { return {kOwnedScope, 9, id}; }

class Loop : public ::testing::Test {
 protected:
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  qz_base::ManualClock clock;
  std::optional<Snapshot> current = Snapshot{std::vector{key(1), key(2)}, 9, {0, 0, 1280, 720}};
  std::vector<Snapshot> disconnected;
  std::atomic<bool> stop{false};
  WingLoop loop{std::make_unique<FakeWindow>(rec), [this] { return current; },
                [this](const Snapshot& s) {
                  disconnected.push_back(s);
                  return true;
                },
                false, false, clock,
                FileWingState(FileDialog(), [] { return std::vector<std::shared_ptr<qz_stream::linux_file_box::SessionFiles>>{}; })};

  // The stop button of the footer, or the confirm button while a question is shown, in pixels.
  WingEvent footer_button(bool confirming_side) {
    const unsigned rows = std::min(rec->view->participant_count, 5u);
    const float base = 152.0f + 24.0f * float(rows);
    const float px = confirming_side ? 50.0f : 120.0f;
    return {WingEvent::Button, 1, px * k, (base - 16) * k};
  }
  void turn() { ASSERT_TRUE(loop.turn(stop)); }
};

TEST_F(Loop, StopConfirmsOnlyAfterTheQuestionWasDrawn) {
  turn();
  ASSERT_TRUE(rec->rect);
  // Two presses in one turn: the first asks, the second (the question not yet on screen) cancels.
  rec->events.push_back({footer_button(false), footer_button(false)});
  turn();
  EXPECT_FALSE(loop.confirmation().pending);
  EXPECT_TRUE(disconnected.empty());

  rec->events.push_back({footer_button(false)});
  turn();
  ASSERT_TRUE(loop.confirmation().pending);
  EXPECT_TRUE(rec->view->confirming);
  current->participants->push_back(key(3));  // a viewer joins while the question is up
  rec->events.push_back({footer_button(true)});
  turn();
  ASSERT_EQ(disconnected.size(), 1u);
  EXPECT_EQ(*disconnected[0].participants, (std::vector{key(1), key(2)}));
  EXPECT_FALSE(loop.confirmation().pending);
}

TEST_F(Loop, QuestionExpiresAfterFiveSecondsOrWhenAParticipantLeaves) {
  turn();
  rec->events.push_back({footer_button(false)});
  turn();
  ASSERT_TRUE(loop.confirmation().pending);
  clock.advance(4999ms);
  turn();
  EXPECT_TRUE(loop.confirmation().pending);
  clock.advance(1ms);
  turn();
  EXPECT_FALSE(loop.confirmation().pending);

  rec->events.push_back({footer_button(false)});
  turn();
  ASSERT_TRUE(loop.confirmation().pending);
  current->participants->erase(current->participants->begin());  // participant 1 left
  rec->events.push_back({footer_button(true)});
  turn();
  EXPECT_FALSE(loop.confirmation().pending);
  EXPECT_TRUE(disconnected.empty());
}

// A viewer connection of the fake session: equal only to itself, closed once with its reason.
struct FakeConnection {
  std::shared_ptr<std::optional<std::string>> closed = std::make_shared<std::optional<std::string>>();
  bool operator==(const FakeConnection& o) const { return closed == o.closed; }
  void close(std::uint64_t, std::string_view reason) const {
    if (!*closed) *closed = std::string(reason);
  }
  std::optional<std::string> close_reason() const { return *closed; }
};

// The ordinary host's session, its member list and capture selection try-locked as the session
// server does: a session thread (the participants publisher, the capture) holds one of them for
// a moment just as the user confirms the stop. The confirmed stop is carried out once the lock
// is free, or given up, and said so, when the participants changed or the session stays busy.
TEST(WingBusyStop, AConfirmedStopThatMeetsABusySessionIsCarriedOutOrSaidToFail) {
  enum class Lock { Members, Selection };
  struct Case {
    const char* name;
    Lock lock;
    int held_turns;  // further turns the lock stays held after the confirming one
    bool first_leaves;  // the first viewer leaves while the lock is held
    bool closed;        // both viewers end with "stopped by local host"
    std::string said;   // the panel's line on standard error, empty for none
  };
  const std::string failed = "Linux company controls could not carry out the confirmed stop: ";
  const Case cases[] = {
      {"the member list busy at the click", Lock::Members, 0, false, true, ""},
      {"the capture selection busy at the click", Lock::Selection, 0, false, true, ""},
      {"the member list busy for two more turns", Lock::Members, 2, false, true, ""},
      {"the capture selection busy for two more turns", Lock::Selection, 2, false, true, ""},
      {"the member list busy past the stop's 5 s", Lock::Members, 70, false, false,
       failed + "the session did not take it within 5 s\n"},
      {"a participant leaves while the list is busy", Lock::Members, 1, true, false,
       failed + "its participants changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Record>();
    qz_base::ManualClock clock;
    std::atomic<bool> stop{false};
    FakeConnection first, second;
    std::vector<FakeConnection> members{first, second};
    bool members_busy = false, selection_busy = false;
    auto owned = std::make_shared<OwnedSession<FakeConnection>>(
        [&]() -> std::optional<std::vector<FakeConnection>> {
          if (members_busy) return std::nullopt;
          return members;
        },
        CaptureGeometry{{{0, 0}},
                        [&]() -> std::optional<CaptureSelection> {
                          if (selection_busy) return std::nullopt;
                          return CaptureSelection{0, 1280, 720};
                        }},
        42);
    WingLoop loop(std::make_unique<FakeWindow>(rec), [owned] { return owned->snapshot(); },
                  [owned](const Snapshot& s) { return owned->disconnect(s); }, false, false, clock,
                  FileWingState(FileDialog(), [] { return std::vector<std::shared_ptr<qz_stream::linux_file_box::SessionFiles>>{}; }));
    auto turn_with = [&](std::vector<WingEvent> events) {
      rec->events.push_back(std::move(events));
      ASSERT_TRUE(loop.turn(stop));
      clock.advance(loop.period());
    };
    // The footer of two participant rows: the stop at 120 units, its confirmation at 50.
    const float footer_y = (152.0f + 48.0f - 16.0f) * k;
    const WingEvent ask{WingEvent::Button, 1, 120 * k, footer_y}, confirm{WingEvent::Button, 1, 50 * k, footer_y};
    bool& busy = c.lock == Lock::Members ? members_busy : selection_busy;

    testing::internal::CaptureStderr();
    turn_with({});
    turn_with({ask});
    ASSERT_TRUE(rec->view && rec->view->confirming) << "the question is not on screen";
    // The turn's own snapshot is taken; the lock is then held as the click is read.
    rec->on_drain = [&] { busy = true; };
    turn_with({confirm});
    rec->on_drain = nullptr;
    EXPECT_FALSE(loop.confirmation().pending) << "the confirmation was not taken";
    if (c.first_leaves) members.erase(members.begin());
    for (int i = 0; i < c.held_turns; ++i) turn_with({});
    busy = false;
    int turns = 0;
    while (turns < 3 && !(first.close_reason() && second.close_reason())) {
      turn_with({});
      ++turns;
    }
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.closed) {
      const std::optional<std::string> stopped = "stopped by local host";
      EXPECT_EQ(first.close_reason(), stopped) << "not closed within 3 turns of the lock's release";
      EXPECT_EQ(second.close_reason(), stopped) << "not closed within 3 turns of the lock's release";
    } else {
      EXPECT_FALSE(first.close_reason());
      EXPECT_FALSE(second.close_reason()) << "a stop given up was carried out after all";
    }
    EXPECT_EQ(said, c.said);
    EXPECT_FALSE(loop.stopping());
  }
}

// A lock of the session held for a moment, as the encoder's and the participants publisher's
// threads hold the member list and the capture holds its selection, is no change of who is
// there: the panel stays on screen, the question stays up, the host's stroke and the open
// whiteboard stay, and the stop is carried out. Every viewer really leaving still empties the
// board.
TEST(WingBusyStop, TheSessionsLockHeldForTurnsKeepsThePanelTheQuestionAndTheBoard) {
  using qz_wing_test::BusyCase;
  enum class Lock { Members, Selection };
  const BusyCase cases[] = {
      {"busy for a whole turn between the question and the click", false, 1, false, false},
      {"busy for the whole confirming turn", false, 0, true, false},
      {"busy for a turn with a stroke on the open board", true, 1, false, false},
      {"busy for three turns with a stroke on the open board", true, 3, false, false},
      {"busy for three turns and the confirming one, with a stroke", true, 3, true, false},
      {"every viewer left", true, 0, false, true},
      // 80 ms turns, the first busy one starting the hold: busy for longer than the panel holds
      // its last snapshot.
      {"busy past the hold", false, int(kBusyHold / 80ms) + 2, false, false, true},
  };
  for (const Lock which : {Lock::Members, Lock::Selection}) {
    for (const BusyCase& c : cases) {
      SCOPED_TRACE(std::string(which == Lock::Members ? "the member list " : "the capture selection ") + c.name);
      auto rec = std::make_shared<Record>();
      auto pointer = std::make_shared<std::deque<qz_stream::whiteboard_x11::SurfaceEvent>>();
      qz_base::ManualClock clock;
      std::atomic<bool> stop{false};
      FakeConnection first, second;
      std::vector<FakeConnection> members{first, second};
      bool members_busy = false, selection_busy = false, left = false;
      auto owned = std::make_shared<OwnedSession<FakeConnection>>(
          [&]() -> std::optional<std::vector<FakeConnection>> {
            if (members_busy) return std::nullopt;
            if (left) return std::vector<FakeConnection>{};
            return members;
          },
          CaptureGeometry{{{0, 0}},
                          [&]() -> std::optional<CaptureSelection> {
                            if (selection_busy) return std::nullopt;
                            return CaptureSelection{0, 1280, 720};
                          }},
          42);
      WingLoop loop(std::make_unique<FakeWindow>(rec), [owned] { return owned->snapshot(); },
                    [owned](const Snapshot& s) { return owned->disconnect(s); }, false, false, clock,
                    FileWingState(FileDialog(), [] { return std::vector<std::shared_ptr<qz_stream::linux_file_box::SessionFiles>>{}; }),
                    std::make_unique<qz_wing_test::ScriptedSurface>(pointer), false);
      qz_wing_test::BusySession session;
      session.busy = [&](bool on) {
        (which == Lock::Members ? members_busy : selection_busy) = on;
        return true;
      };
      session.leave = [&](bool gone) { left = gone; };
      session.stopped = [&] { return first.close_reason() && second.close_reason(); };
      testing::internal::CaptureStderr();
      const std::string failures = qz_wing_test::run_busy_case(c, loop, *rec, clock, *pointer, stop, session);
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_EQ(failures, "");
      EXPECT_EQ(said, "");
      if (!c.all_leave && !c.past_hold) {
        const std::optional<std::string> stopped = "stopped by local host";
        EXPECT_EQ(first.close_reason(), stopped);
        EXPECT_EQ(second.close_reason(), stopped);
      }
    }
  }
}

TEST_F(Loop, EndingOneParticipantNamesOnlyThatOne) {
  turn();
  // Participant row 2's end button.
  rec->events.push_back({{WingEvent::Button, 1, 136 * k, (63 + 24 + 12) * k}});
  turn();
  ASSERT_TRUE(loop.confirmation().pending);
  EXPECT_EQ(rec->view->pending_participant, 1u);
  rec->events.push_back({footer_button(true)});
  turn();
  ASSERT_EQ(disconnected.size(), 1u);
  EXPECT_EQ(*disconnected[0].participants, std::vector{key(2)});
}

TEST_F(Loop, PlacesTheWingInTheBottomRightCornerAndHidesWhenItCannotFit) {
  turn();
  ASSERT_TRUE(rec->rect);
  EXPECT_EQ(rec->rect->width, 209);
  EXPECT_EQ(rec->rect->x + rec->rect->width, 1280);
  EXPECT_EQ(rec->rect->y + rec->rect->height, 720);
  const int presents = rec->presents;
  turn();
  EXPECT_EQ(rec->presents, presents) << "an unchanged panel is not drawn again";

  current->bounds = {0, 0, 200, 720};  // narrower than the panel
  turn();
  EXPECT_FALSE(rec->mapped);
  current->bounds = {640, 0, 640, 360};
  turn();
  ASSERT_TRUE(rec->mapped);
  EXPECT_EQ(rec->rect->x + rec->rect->width, 1280);
  EXPECT_EQ(rec->rect->y + rec->rect->height, 360);

  rec->events.push_back({{WingEvent::Expose}});
  const int before = rec->presents;
  turn();
  EXPECT_EQ(rec->presents, before + 1) << "an exposure redraws";

  current.reset();  // e.g. 21 viewers: the session gives no snapshot
  turn();
  EXPECT_FALSE(rec->mapped);
}

TEST(WingPlacement, CollapsedTabSitsWhereTheExpandedTopWouldBe) {
  struct Case {
    const char* name;
    Bounds area;
    std::pair<std::uint32_t, std::uint32_t> size;
    std::uint32_t expanded;
    std::optional<WingRect> want;
  } cases[] = {
      {"expanded", {0, 0, 1280, 720}, {209, 228}, 228, WingRect{1071, 492, 209, 228}},
      {"collapsed", {0, 0, 1280, 720}, {30, 72}, 228, WingRect{1250, 492, 30, 72}},
      {"collapsed, taller than the area", {0, 0, 1280, 200}, {30, 72}, 228, WingRect{1250, 0, 30, 72}},
      {"area partly off screen", {1000, 400, 1000, 1000}, {209, 228}, 228, WingRect{1071, 492, 209, 228}},
      {"too small", {0, 0, 200, 720}, {209, 228}, 228, std::nullopt},
      {"too tall", {0, 0, 1280, 720}, {209, 5000}, 5000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(place_wing(c.area, c.size, c.expanded, {1280, 720}), c.want) << c.name;
}

// An overlay that takes everything and draws nothing, so the board attaches.
class QuietSurface final : public qz_stream::host_whiteboard_linux::BoardSurface {
 public:
  const qz_stream::whiteboard_x11::PixelLayout& layout() const override { return layout_; }
  bool supports(const Bounds&) override { return true; }
  void show(const Bounds&, qz_stream::whiteboard_x11::BoardImage) override { shown_ = true; }
  void hide() override { shown_ = false; }
  bool shown() const override { return shown_; }
  void set_drawing_input(bool) override {}
  std::vector<qz_stream::whiteboard_x11::SurfaceEvent> read_events(std::size_t) override { return {}; }
  void upload_all() override {}

 private:
  qz_stream::whiteboard_x11::PixelLayout layout_;
  bool shown_ = false;
};

TEST(WingWhiteboard, HeaderToolAndCollapseDriveTheHostsBoard) {
  auto rec = std::make_shared<Record>();
  qz_base::ManualClock clock;
  std::atomic<bool> stop{false};
  const Snapshot shown{std::vector{key(1), key(2)}, 9, {0, 0, 1280, 720}};
  WingLoop loop(std::make_unique<FakeWindow>(rec), [&] { return std::optional(shown); },
                [](const Snapshot&) { return false; }, false, false, clock,
                FileWingState(FileDialog(), [] { return std::vector<std::shared_ptr<qz_stream::linux_file_box::SessionFiles>>{}; }),
                std::make_unique<QuietSurface>(), false);
  auto turn_with = [&](std::vector<WingEvent> events) {
    rec->events.push_back(std::move(events));
    ASSERT_TRUE(loop.turn(stop));
  };
  turn_with({});
  ASSERT_TRUE(loop.board().attached());
  EXPECT_EQ(loop.period(), 80ms);
  // Two participant rows: the whiteboard header band starts at 139 units, its body at 167.
  turn_with({{WingEvent::Button, 1, 90 * k, 150 * k}});
  EXPECT_TRUE(loop.board().editing);
  turn_with({{WingEvent::Button, 1, 72 * k, (167 + 20) * k}});  // the pen
  EXPECT_EQ(loop.board().tool, 1u);
  EXPECT_EQ(loop.period(), 16ms) << "a drawing tool makes the loop follow the pointer";
  turn_with({{WingEvent::Button, 1, 10 * k, 20 * k}});  // the tab: collapse
  EXPECT_TRUE(loop.collapsed());
  EXPECT_FALSE(loop.board().editing);
  EXPECT_EQ(loop.board().tool, 0u);
}

// With a tool section open, every control inside it does its own action, and the footer below
// the open sections still stops the sharing: the base layout's header, rows and footer buttons
// never answer a click that lands on a section's control. Two participant rows: the file
// section's header starts at 111 units, the whiteboard's at 139 (closed files) or 272 (open,
// one row: 133 units of content); the whiteboard's body starts 28 units below its header.
TEST(WingSections, ClicksInsideOpenSectionsAreTheSectionsOwn) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qz-wing-sections-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "shared");
  std::ofstream(dir / "shared" / "photo.png") << "pixels";
  const fs::path dialog_args = dir / "dialog-args";
  const fs::path dialog = dir / "dialog";
  // A dialog that says how it was asked and is then cancelled.
  std::ofstream(dialog) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dialog_args.string() << ".part' && mv '"
                        << dialog_args.string() << ".part' '" << dialog_args.string() << "'\nexit 1\n";
  fs::permissions(dialog, fs::perms::owner_all);
  const Snapshot shown{std::vector{key(1), key(2)}, 9, {0, 0, 1280, 720}};
  auto box = qz_stream::linux_file_box::SessionFiles::create(participant_session_key(key(1), 9),
                                                             qz_test::open_temp_root((dir / "shared").string()),
                                                             [] { return true; });
  box->offer_from_viewer({{"photo.png", "photo.png", 6}});

  using Click = std::pair<float, float>;  // units
  const Click board_header{90, 153}, files_header{90, 125}, pen{72, 187}, rectangle{44, 215};
  enum class Want { WidthMenu, OpacityMenu, FillMenu, SaveDialog, StopQuestion };
  struct Case {
    const char* name;
    std::vector<Click> before;
    Click click;
    Want want;
  };
  const Case cases[] = {
      {"the line-width row's left end", {board_header, pen}, {35, 282}, Want::WidthMenu},
      {"the line-width row's right end", {board_header, pen}, {148, 282}, Want::WidthMenu},
      {"the opacity row", {board_header, pen}, {90, 304}, Want::OpacityMenu},
      {"the fill row's right part", {board_header, rectangle}, {140, 337}, Want::FillMenu},
      {"the first file row's save button", {files_header}, {139, 173}, Want::SaveDialog},
      // The footer below the open whiteboard: 152 + 48 + 244 units tall.
      {"the footer's stop", {board_header, pen}, {120, 444 - 16}, Want::StopQuestion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dialog_args);
    auto rec = std::make_shared<Record>();
    qz_base::ManualClock clock;
    std::atomic<bool> stop{false};
    WingLoop loop(std::make_unique<FakeWindow>(rec), [&] { return std::optional(shown); },
                  [](const Snapshot&) { return false; }, false, true, clock,
                  FileWingState(FileDialog(dialog.string()), [box] { return std::vector{box}; }),
                  std::make_unique<QuietSurface>(), false);
    auto turn_with = [&](std::vector<WingEvent> events) {
      rec->events.push_back(std::move(events));
      ASSERT_TRUE(loop.turn(stop));
    };
    auto press = [](Click at) { return WingEvent{WingEvent::Button, 1, at.first * k, at.second * k}; };
    turn_with({});
    for (const Click& b : c.before) turn_with({press(b)});
    ASSERT_TRUE(rec->board && rec->files && rec->view);
    ASSERT_EQ(rec->files->rows.size(), 1u);
    turn_with({press(c.click)});
    // Nothing of the base layout answered.
    EXPECT_FALSE(loop.collapsed());
    EXPECT_TRUE(rec->view->participants_expanded);
    EXPECT_FALSE(rec->view->pending_participant);
    switch (c.want) {
      case Want::WidthMenu:
        EXPECT_EQ(rec->board->menu, BoardMenu::Width);
        break;
      case Want::OpacityMenu:
        EXPECT_EQ(rec->board->menu, BoardMenu::Opacity);
        break;
      case Want::FillMenu:
        EXPECT_EQ(rec->board->menu, BoardMenu::FillMode);
        break;
      case Want::SaveDialog: {
        EXPECT_FALSE(rec->board->menu);
        // The save dialog runs on a worker: the cancel comes back as the section's status line.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (rec->files->status.empty() && !loop.collapsed() && std::chrono::steady_clock::now() < give_up) {
          turn_with({});
          std::this_thread::yield();
        }
        EXPECT_EQ(rec->files->status, "취소됨") << "no answer from the save dialog within 60 s";
        std::ifstream args(dialog_args);
        std::string first;
        std::getline(args, first);
        std::string second;
        std::getline(args, second);
        EXPECT_EQ(second, "--save") << "the dialog was not asked to save";
        break;
      }
      case Want::StopQuestion:
        EXPECT_FALSE(rec->board->menu);
        ASSERT_TRUE(loop.confirmation().pending);
        EXPECT_TRUE(rec->view->confirming);
        break;
    }
    if (c.want != Want::StopQuestion) {
      EXPECT_FALSE(loop.confirmation().pending);
    }
  }
  fs::remove_all(dir);
}

TEST(WingPaste, TextIsTakenWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::string draft, text;
    bool accepted;
  } cases[] = {
      {"plain", "abc", "def", true},
      {"Korean with tab and line feed", "", "참가자\t메모\n둘째 줄", true},
      {"exactly 1024 bytes", std::string(1000, 'a'), std::string(24, 'b'), true},
      {"past 1024 bytes", std::string(1000, 'a'), std::string(25, 'b'), false},
      {"not UTF-8", "", "\xff\xfe", false},
      {"carriage return", "", "a\rb", false},
      {"escape", "", "a\x1b[31m", false},
      {"C1 control", "", "a\xc2\x85", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_paste(c.draft, c.text), c.accepted) << c.name;
}

TEST_F(Loop, DestroyStopsTheLoopAtItsNextTurn) {
  turn();
  rec->events.push_back({{WingEvent::Destroy}});
  turn();
  EXPECT_FALSE(loop.turn(stop));
}

}  // namespace
