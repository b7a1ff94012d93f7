// The viewer's tools object against a scripted tools peer on a real loopback QUIC connection:
// host discovery with its retry schedule on the manual clock, participants, remote actions and
// the whiteboard's one-send-in-flight coalescing. The window thread's side never blocks, so the
// tests turn the tools' poll until what they wait for has happened (or a generous time-out).
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "client/tools/tools.hpp"
#include "client/window/tests/headless_gui.hpp"
#include "host/files/server.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/tools_peer.hpp"

namespace {

namespace st = qz_stream::session_tools;
namespace act = st::action;
namespace lt = qz_client::linux::linux_session_tools;
namespace code = lt::action_code;
using namespace std::chrono_literals;
using qz_test::Script;

// Collects what the tools log so that a test can compare it. The sink captures this object's
// address, so a Lines must outlive the tools that were given it; the tests declare it before the
// tools, which destroys it after them. The mutex covers a sink called on another thread than the
// one reading.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  lt::Tools::Log sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  // Hands out a copy taken under the lock, so a caller can walk the lines while the tools go on
  // logging.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Looks for a whole line, not a part of one: every field of the expected text, such as the
  // attempt number and the retry flag, must match.
  bool has(const std::string& line) {
    auto all = get();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
};

// Turns the tools' poll until `done` holds; false after a generous time-out.
bool pump(lt::Tools& tools, const std::function<bool()>& done) {
  // The limit runs on real time even where the tools run on a manual clock. A test whose manual
  // clock stands still would otherwise wait here without end.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    // The poll comes before the check, so `done` sees what this very turn took in, and no further
    // poll runs between a true answer and the return. Tests lean on that when they look at a state
    // the next poll could change.
    tools.poll();
    if (done()) return true;
    std::this_thread::yield();
  }
  return false;
}

// Builds the least a host says about itself: fields not set here keep their defaults. The
// capability list is what the tests vary, since it decides which tools the viewer offers.
st::Snapshot host_snapshot(std::string platform, std::vector<std::string> caps) {
  st::Snapshot s;
  s.hostname = "test-host";
  s.platform = std::move(platform);
  s.version = "1";
  s.capabilities = std::move(caps);
  return s;
}

// A script that sends one whole reply. The failure cases build their Script by hand instead, with
// no bytes and a `then` that stalls or resets the exchange.
Script answer(const st::Reply& reply) { return Script{qz_test::reply_bytes(reply)}; }

// With this list the viewer allows texts on the board but not styles, which the first test checks.
// It also names file_transfer, file_box and whiteboard, the three flags printed in the ready line
// of the inspect.
const std::vector<std::string> kFullCaps = {"whiteboard_v2", "whiteboard", "file_transfer", "file_box", "file_box_list",
                                            "participants", "set_wallpaper", "get_clipboard", "lock"};

// The plain course of a host inspection, on the default clock because no time-out or retry has to
// pass.
TEST(ToolsViewer, InspectBecomesReadyWithTheHostsTools) {
  qz_test::ScriptedToolsPeer peer([](const std::string&) { return answer(st::Reply::snapshot(host_snapshot("linux", kFullCaps))); });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  Lines lines;
  lt::Tools tools(qz_base::default_clock(), lines.sink());
  // The first argument tells sessions apart: tests further down pass 2 to start a new one, which
  // drops the board and a waiting shortcut of the earlier one.
  tools.sync(1, 0, viewer.connection);
  ASSERT_TRUE(pump(tools, [&] { return tools.inspect_schedule().ready; })) << tools.notice();
  // The whole log is compared, not searched, so an extra line such as a second attempt would fail
  // the test too.
  EXPECT_EQ(lines.get(), (std::vector<std::string>{"linux_inspect state=started attempt=1",
                                                   "linux_inspect state=ready attempt=1 whiteboard=true transfer=true file_box=true"}));
  EXPECT_EQ(tools.host_name(), "test-host");
  EXPECT_TRUE(tools.capabilities().board_texts);
  EXPECT_FALSE(tools.capabilities().board_styles);
}

// Follows the retry schedule to the millisecond. With the manual clock at 0 when the inspect
// starts, it fails at 12 s, is still waiting at 12.999 s and starts again at 13 s.
TEST(ToolsViewer, FirstInspectTimeoutIsRetriedOneSecondLater) {
  qz_base::ManualClock clock;
  int inspects = 0;
  qz_test::ScriptedToolsPeer peer([&inspects](const std::string&) {
    // Only the first inspect stalls: no bytes come and the exchange stays open, so nothing but the
    // time-out can end it.
    if (++inspects == 1) return Script{{}, Script::Then::stall};
    return answer(st::Reply::snapshot(host_snapshot("windows", {"file_box", "whiteboard"})));
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  Lines lines;
  lt::Tools tools(clock, lines.sink());
  tools.sync(1, 0, viewer.connection);
  // No poll has run yet, so the sync alone has set the exchange going. The wait matters because
  // the worker sets its deadline from the clock's present time: if the clock moved first, the
  // deadline would lie 12 s further on and the advance below would not reach it.
  clock.wait_for_sleepers(1);
  clock.advance(12s);
  ASSERT_TRUE(pump(tools, [&] { return !tools.inspect_schedule().in_flight; }));
  EXPECT_TRUE(lines.has("linux_inspect state=failed stage=timeout class=timeout attempt=1 retry=true"));
  // The one-second delay counts from the moment the failure was taken in, which is still 12 s
  // because the manual clock has not moved since. One millisecond short of it, a poll must start
  // nothing.
  clock.advance(999ms);
  tools.poll();
  EXPECT_FALSE(tools.inspect_schedule().in_flight) << "retried early";
  clock.advance(1ms);
  ASSERT_TRUE(pump(tools, [&] { return lines.has("linux_inspect state=started attempt=2"); }));
  // The pump returned right after the turn that logged the start, so the host's answer has not
  // been taken in yet and the second attempt still counts as in flight.
  EXPECT_TRUE(tools.inspect_schedule().in_flight);
}

// An exchange the host reset must not leave the lane unable to make the next one on the same
// connection: the retried inspect is read and answered.
TEST(ToolsViewer, RetriedInspectIsAnswered) {
  int inspects = 0;
  qz_test::ScriptedToolsPeer peer([&inspects](const std::string&) {
    // A reset ends the exchange by itself, unlike a stall, so the first failure arrives without
    // moving the clock.
    if (++inspects == 1) return Script{{}, Script::Then::reset};
    return answer(st::Reply::snapshot(host_snapshot("windows", {"file_box", "whiteboard"})));
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  qz_base::ManualClock clock;
  Lines lines;
  lt::Tools tools(clock, lines.sink());
  tools.sync(1, 0, viewer.connection);
  // Waits until the first attempt has ended and not merely begun. The retry delay must already be
  // running when the clock moves, or the one second below would pass before it counts.
  ASSERT_TRUE(pump(tools, [&] { return tools.inspect_schedule().attempts == 1 && !tools.inspect_schedule().in_flight; }));
  clock.advance(1s);
  ASSERT_TRUE(pump(tools, [&] { return tools.inspect_schedule().ready; })) << tools.notice();
  // The flags follow this host's shorter list: whiteboard and file_box are named in it and
  // file_transfer is not, hence transfer=false.
  EXPECT_TRUE(lines.has("linux_inspect state=ready attempt=2 whiteboard=true transfer=false file_box=true"));
}

// The same reset and retry without the tools around it: the request function is called directly,
// which tells a failure of the exchange itself from one of the tools' schedule.
TEST(ToolsViewer, ExchangeAfterAFailedOneFromAnotherRuntime) {
  int n = 0;
  qz_test::ScriptedToolsPeer peer([&n](const std::string&) {
    if (++n == 1) return Script{{}, Script::Then::reset};
    return answer(st::Reply::snapshot(host_snapshot("linux", {})));
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  // Both requests run on this thread through block_on, so the second starts only once the first
  // has fully ended. They use a runtime made here, while the connection comes from the viewer.
  auto runtime = qz_base::Runtime::current_thread({.name = "test-lane"});
  st::Diagnosed first = runtime.block_on(st::request_inspect_diagnosed(viewer.connection));
  EXPECT_TRUE(std::holds_alternative<st::RequestFailure>(first));
  st::Diagnosed second = runtime.block_on(st::request_inspect_diagnosed(viewer.connection));
  // Adds the whole chain of causes to the test's output, where a bare check of the variant would
  // say no more than that the request failed.
  if (auto* f = std::get_if<st::RequestFailure>(&second)) ADD_FAILURE() << f->error.chain();
  // The reset exchange counts as well: the peer had read its request before it ended the stream.
  EXPECT_EQ(peer.requests().size(), 2u);
}

// An ack is a well-formed reply but the wrong kind for an inspect. The tools class this as a
// protocol error and stop, where a time-out or a reset leads to another attempt.
TEST(ToolsViewer, InvalidReplyStopsTheInspect) {
  qz_base::ManualClock clock;
  qz_test::ScriptedToolsPeer peer([](const std::string&) { return answer(st::Reply::ack("fine")); });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  Lines lines;
  lt::Tools tools(clock, lines.sink());
  tools.sync(1, 0, viewer.connection);
  ASSERT_TRUE(pump(tools, [&] { return tools.inspect_schedule().stopped; }));
  EXPECT_TRUE(lines.has("linux_inspect state=failed stage=invalid_reply class=protocol attempt=1 retry=false"));
  EXPECT_EQ(tools.notice(), "Host tools unavailable: unexpected inspect reply");
  // Thirty seconds is far more than the one-second delay after a first failure, so a retry still
  // scheduled would be due at this poll. Both the viewer's count of attempts and the peer's count
  // of requests must stay at 1.
  clock.advance(30s);
  tools.poll();
  EXPECT_EQ(tools.inspect_schedule().attempts, 1);
  EXPECT_EQ(peer.requests().size(), 1u);
}

// The host sends 200 people and the tools keep the first 128, p0 to p127. Checking the last name
// besides the size shows that the cut falls at the end of the list, not at its start.
TEST(ToolsViewer, ParticipantsPanelAsksTheHostAndKeeps128) {
  qz_test::ScriptedToolsPeer peer([](const std::string& json) {
    if (st::Request::from_json(json).is<act::Participants>()) {
      std::vector<st::Participant> many;
      for (int i = 0; i < 200; ++i) many.push_back({"p" + std::to_string(i), "viewer"});
      return answer(st::Reply::participants(std::move(many)));
    }
    return answer(st::Reply::snapshot(host_snapshot("linux", kFullCaps)));
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  Lines lines;
  lt::Tools tools(qz_base::default_clock(), lines.sink());
  tools.sync(1, 0, viewer.connection);
  ASSERT_TRUE(pump(tools, [&] { return tools.inspect_schedule().ready; }));
  tools.perform(code::participants, false);
  // The panel opens inside perform, before the host has answered, and holds back remote input from
  // then on. The list itself fills in later through the poll.
  EXPECT_EQ(tools.panel, lt::Panel::participants);
  EXPECT_TRUE(tools.blocks_remote_input());
  ASSERT_TRUE(pump(tools, [&] { return !tools.participants().empty(); })) << tools.notice();
  EXPECT_EQ(tools.participants().size(), 128u);
  EXPECT_EQ(tools.participants().back().name, "p127");
}

TEST(ToolsViewer, RemoteActionsOneAtATimeAndShortcutsWaitForThem) {
  qz_test::ScriptedToolsPeer peer([](const std::string& json) {
    auto request = st::Request::from_json(json);
    if (request.is<act::Inspect>()) return answer(st::Reply::snapshot(host_snapshot("linux", kFullCaps)));
    return answer(st::Reply::ack("done"));  // also for get_clipboard, which expects a text
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  Lines lines;
  lt::Tools tools(qz_base::default_clock(), lines.sink());
  tools.sync(1, 0, viewer.connection);
  ASSERT_TRUE(pump(tools, [&] { return tools.inspect_schedule().ready; }));

  // No poll runs from here to the pump below, so the wallpaper action stays pending through the
  // next calls however fast the host answers.
  tools.perform(code::wallpaper, false);
  ASSERT_EQ(tools.pending_remote_action(), code::wallpaper);
  tools.perform(code::lock, false);  // dropped: one remote action at a time
  // The chosen shortcut is held, not refused: the empty take below leaves it in place, and the
  // same three keys come out once the action has ended.
  tools.choose_shortcut({224, 226, 76});
  EXPECT_FALSE(tools.take_shortcut().has_value()) << "a shortcut waits while a request is pending";
  ASSERT_TRUE(pump(tools, [&] { return !tools.pending_remote_action(); }));
  // The ack carries nothing but a text, so the tools themselves note in their cached snapshot what
  // the acknowledged action changed.
  EXPECT_TRUE(tools.snapshot()->wallpaper_hidden) << "the ack updates the cached snapshot";
  EXPECT_EQ(tools.notice(), "done");
  EXPECT_EQ(tools.take_shortcut(), (std::vector<std::uint16_t>{224, 226, 76}));
  EXPECT_FALSE(tools.take_shortcut().has_value()) << "taken once";

  tools.perform(code::get_clipboard, false);
  ASSERT_TRUE(pump(tools, [&] { return !tools.pending_remote_action(); }));
  // The host answered, but with an ack where a clipboard text was due. The action still ends, with
  // a notice, so the next one is not blocked.
  EXPECT_EQ(tools.notice(), lt::kUnexpectedReply);

  auto requests = peer.requests();
  // Two further exchanges have passed since the lock was refused, so a lock that had been queued
  // instead of dropped would have reached the peer by now.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& j) { return st::Request::from_json(j).is<act::Lock>(); }),
            0);

  // This shortcut is left untaken on purpose, so that the change of session has something to
  // discard.
  tools.choose_shortcut({227});
  tools.sync(2, 0, viewer.connection);
  EXPECT_FALSE(tools.take_shortcut().has_value()) << "a shortcut of an earlier session";
}

// The menu's dialog actions and the remote-resolution submenu, as the window drives them: a
// note typed in its dialog and the chosen display mode reach the host as requests, the host's
// answers come back to the session dialogs.
TEST(ToolsViewer, DialogActionsAndTheResolutionListReachTheHost) {
  using qz_client::session_dialogs::SessionAction;
  // The handler refers to this list instead of copying it, so it is declared before the peer and
  // outlives it.
  const std::vector<st::DisplayMode> modes{{1, 7, 1920, 1080, 1920, 1080, 60, true},
                                           {1, 8, 1280, 720, 1280, 720, 60, false}};
  qz_test::ScriptedToolsPeer peer([&modes](const std::string& json) {
    auto request = st::Request::from_json(json);
    if (request.is<act::Inspect>()) {
      return answer(st::Reply::snapshot(host_snapshot("linux", {"note", "display_modes", "set_display_mode"})));
    }
    if (request.is<act::DisplayModes>()) return answer(st::Reply::display_modes(modes));
    if (request.is<act::SetDisplayMode>()) return answer(st::Reply::ack("해상도를 바꿨습니다"));
    return answer(st::Reply::ack("메모를 표시했습니다"));
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  Lines lines;
  lt::Tools tools(qz_base::default_clock(), lines.sink());
  tools.sync(1, 0, viewer.connection);
  ASSERT_TRUE(pump(tools, [&] { return tools.inspect_schedule().ready; }));

  tools.perform(code::note, false);
  // Of the two ways an action can go, this is the one without a request: perform opens the dialog,
  // and nothing is sent until dialog_command has built a request from the typed text and
  // submit_remote has taken it.
  EXPECT_FALSE(tools.pending_remote_action()) << "a note is sent from its dialog";
  EXPECT_EQ(tools.dialogs.open_dialog, SessionAction::Note);
  EXPECT_TRUE(tools.dialog_open);
  tools.dialogs.edit_text("안녕하세요");
  auto note = tools.dialogs.dialog_command(tools.snapshot(), false);
  ASSERT_TRUE(note);
  tools.submit_remote(static_cast<int>(note->action), std::move(note->request));
  ASSERT_TRUE(pump(tools, [&] { return !tools.pending_remote_action(); }));
  EXPECT_EQ(tools.dialogs.notice.text, "메모를 표시했습니다");

  // The submenu needs two rounds. This first one builds the request for the mode list; the answer
  // goes to the dialogs while the pump runs, and the rows are made from it.
  auto ask = tools.dialogs.request_mode_menu(tools.snapshot());
  ASSERT_TRUE(ask);
  tools.submit_remote(static_cast<int>(ask->action), std::move(ask->request));
  ASSERT_TRUE(pump(tools, [&] { return !tools.pending_remote_action(); }));
  // Two modes give four rows. Row 0 is the best fit for the window size passed in: 1920 x 1080
  // exceeds 1600 x 900 and 1280 x 720 does not, so the smaller one is named. Row 3 stands for the
  // second mode, as the request 1, 8, 1280, 720 checked at the end shows.
  const auto rows = tools.dialogs.mode_menu_rows(1600, 900);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].label, "최적 해상도 (1280 × 720)") << "the largest mode inside a 1600 x 900 window";
  ASSERT_TRUE(rows[3].mode);
  auto choose = tools.dialogs.select_mode_menu(rows[3].mode->first, rows[3].mode->second, tools.snapshot());
  ASSERT_TRUE(choose);
  tools.submit_remote(static_cast<int>(choose->action), std::move(choose->request));
  ASSERT_TRUE(pump(tools, [&] { return !tools.pending_remote_action(); }));
  EXPECT_EQ(tools.dialogs.notice.text, "해상도를 바꿨습니다");
  EXPECT_FALSE(tools.dialogs.select_mode_menu(rows[3].mode->first, rows[3].mode->second, tools.snapshot()))
      << "a row of a list already used selects nothing";

  // The inspect is left out so that the remaining requests can be checked by position: the note,
  // the question for the list, then the choice.
  std::vector<st::Request> sent;
  for (const auto& json : peer.requests()) {
    auto r = st::Request::from_json(json);
    if (!r.is<act::Inspect>()) sent.push_back(std::move(r));
  }
  ASSERT_EQ(sent.size(), 3u);
  // The cast goes to the variant that Request is built on, so one comparison covers both the kind
  // of action and all its fields.
  EXPECT_EQ(static_cast<const st::RequestVariant&>(sent[0]), st::RequestVariant(act::Note{"안녕하세요"}));
  EXPECT_TRUE(sent[1].is<act::DisplayModes>());
  EXPECT_EQ(static_cast<const st::RequestVariant&>(sent[2]), st::RequestVariant(act::SetDisplayMode{1, 8, 1280, 720}));
}

// While one board send is held up, further changes do not queue: the newest board goes out once
// the send has ended. The peer's request count is followed through the test, from 1 for the
// inspect to 3 after the drawing and at least 6 after the change of session.
TEST(ToolsViewer, TenBoardChangesDuringASendGiveOneMoreSend) {
  qz_base::ManualClock clock;
  std::mutex mutex;
  int boards = 0;
  qz_test::ScriptedToolsPeer peer([&](const std::string& json) {
    auto request = st::Request::from_json(json);
    if (request.is<act::Inspect>()) return answer(st::Reply::snapshot(host_snapshot("linux", kFullCaps)));
    std::lock_guard lock(mutex);
    // The first board stalls, which keeps a send in flight for as long as the test draws. Later
    // boards are acknowledged.
    if (++boards == 1) return Script{{}, Script::Then::stall};
    return answer(st::Reply::ack("board"));
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  // The tools hold the connection they are bound to until they go: both viewers outlive them.
  qz_test::ToolsViewer second(peer.address(), peer.fingerprint());
  Lines lines;
  lt::Tools tools(clock, lines.sink());
  tools.sync(1, 0, viewer.connection);
  ASSERT_TRUE(pump(tools, [&] { return tools.inspect_schedule().ready; }));

  tools.perform(code::whiteboard, true);  // opening the panel sends the (empty) board
  // The inspect and the empty board make two. Drawing must not start earlier, or the first send
  // could already carry part of the stroke.
  ASSERT_TRUE(pump(tools, [&] { return peer.requests().size() == 2; }));
  tools.choose_tool(lt::BoardTool::pen);
  // The press gives the first point and the nine moves the rest, from x = 0.12 to x = 0.28, which
  // makes the ten points expected in the last request.
  tools.board_point({0.1f, 0.5f}, lt::BoardPhase::press);
  for (int i = 1; i < 10; ++i) {
    // Nine steps of 80 ms add up to 720 ms, well short of the 12 s time-out, so the stalled send
    // stays in flight through the whole stroke.
    clock.advance(80ms);  // each move is due for a send by the cadence, but one is in flight
    tools.board_point({0.1f + i / 50.0f, 0.5f}, lt::BoardPhase::move);
  }
  // The peer having read the request does not yet mean that the worker sleeps on its deadline.
  // Without this wait the clock could jump before there is a deadline to pass.
  clock.wait_for_sleepers(1);
  clock.advance(12s);  // the stalled send times out
  // Both parts are needed: the board is also not in flight between the time-out and the next send,
  // and the third request can arrive before its answer has been taken in.
  ASSERT_TRUE(pump(tools, [&] { return peer.requests().size() == 3 && !tools.board_in_flight(); })) << tools.notice();
  // The later send succeeds, yet the notice still tells of the failed one: the ack of a board does
  // not replace it.
  EXPECT_EQ(tools.notice(), std::string("Drawing: ") + st::kTimedOut);
  auto last = st::Request::from_json(peer.requests().back());
  ASSERT_TRUE(last.is<act::Whiteboard>()) << "no texts: the first form of the request";
  ASSERT_EQ(std::get<act::Whiteboard>(last).strokes.size(), 1u);
  EXPECT_EQ(std::get<act::Whiteboard>(last).strokes[0].points.size(), 10u) << "the newest board";
  EXPECT_TRUE(std::get<act::Whiteboard>(last).visible);
  EXPECT_EQ(peer.requests().size(), 3u);

  // A change of session hides the board on both connections.
  tools.sync(2, 0, second.connection);
  ASSERT_TRUE(pump(tools, [&] { return peer.requests().size() >= 6; }));  // two hides and the new inspect
  auto all = peer.requests();
  EXPECT_TRUE(tools.board().strokes.empty()) << "a new session starts with an empty board";
  // Exactly two hidden boards in the whole record: the two sent while drawing, the empty first one
  // included, were marked visible.
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& j) {
                            auto r = st::Request::from_json(j);
                            return r.is<act::Whiteboard>() && !std::get<act::Whiteboard>(r).visible;
                          }),
            2);
}

// Going away while both lanes are in the middle of an exchange that would never end (a stalled
// host, a clock that does not move): the exchanges are cancelled and the workers have let go of
// the clock before the tools are gone, so the clock and the viewer may go right after.
TEST(ToolsViewer, DestroyingTheToolsCancelsTheExchangesInHand) {
  qz_base::ManualClock clock;
  qz_test::ScriptedToolsPeer peer([](const std::string& json) {
    if (st::Request::from_json(json).is<act::Inspect>()) return answer(st::Reply::snapshot(host_snapshot("linux", kFullCaps)));
    return Script{{}, Script::Then::stall};
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  Lines lines;
  // Held by pointer so that the test can destroy the tools in the middle of its scope and look at
  // the clock afterwards.
  auto tools = std::make_unique<lt::Tools>(clock, lines.sink());
  tools->sync(1, 0, viewer.connection);
  ASSERT_TRUE(pump(*tools, [&] { return tools->inspect_schedule().ready; }));
  tools->refresh_participants();
  tools->perform(code::whiteboard, true);  // sends the board
  // Without this wait the tools could go before a worker had begun its exchange, and the test
  // would pass without having cancelled anything.
  clock.wait_for_sleepers(2);  // one exchange in hand on each lane
  tools.reset();
  // Checked at once, with no wait: the destructor must not return before the workers have stopped
  // sleeping on the clock.
  EXPECT_EQ(clock.sleepers(), 0u);
}

// A folder of its own for one test (removed at its end), with small files in it.
struct TempDir : qz_test::TempFolder {
  TempDir() : TempFolder("qz-tools"), path(TempFolder::path.string()) {}
  std::string path;
  // Writes over a file already there and returns its full path. The stream is a temporary that
  // closes at the end of its statement, so the bytes are written out before the path is handed
  // back.
  std::string file(const std::string& name, const std::string& bytes) const {
    const std::string at = path + "/" + name;
    std::ofstream(at, std::ios::binary) << bytes;
    return at;
  }
  // A file that does not exist reads as an empty string, so comparing with content that is not
  // empty also shows that the file is there.
  std::string read(const std::string& name) const {
    std::ifstream in(path + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Binds the tools to the viewer's session and opens the File box panel once the host answered.
::testing::AssertionResult open_file_box(lt::Tools& tools, const qz_test::ToolsViewer& viewer) {
  tools.sync(1, 0, viewer.connection);
  if (!pump(tools, [&] { return tools.inspect_schedule().ready; })) return ::testing::AssertionFailure() << "no inspect";
  tools.perform(code::file_box, false);
  if (tools.panel != lt::Panel::file_box) return ::testing::AssertionFailure() << "the File box panel did not open";
  return ::testing::AssertionSuccess();
}

// The File box against a host that serves its shared folder with the host's own file server: an
// offer is uploaded into a folder of its own and then announced, the list shows it, taking it
// back asks the host, and a host offer is saved whole.
TEST(ToolsViewer, FileBoxOfferListRemoveAndSave) {
  TempDir shared, local;
  const std::string source = local.file("notes.txt", "hello file box");
  // The size has to agree with the 100000 that the list handler gives for this file.
  shared.file("host-file.bin", std::string(100000, 'h'));
  std::mutex mutex;
  std::vector<st::OfferedFile> offers;
  qz_test::ScriptedToolsPeer peer([&](const std::string& json) {
    auto request = st::Request::from_json(json);
    std::lock_guard lock(mutex);
    // std::get_if takes the variant itself, hence the cast to the type that Request is built on.
    // It goes through a reference, so nothing is copied.
    if (auto* box = std::get_if<act::FileBox>(&static_cast<const st::RequestVariant&>(request))) {
      offers.insert(offers.end(), box->files.begin(), box->files.end());
      return answer(st::Reply::ack("offered"));
    }
    if (request.is<act::FileBoxList>()) {
      std::vector<st::SharedFile> files;
      // The viewer's offers come first and the host's own file last. The list therefore has one
      // entry at the start, two after the upload and one again after the removal, and entry 0 is
      // the viewer's while its offer stands.
      for (const auto& o : offers) files.push_back({o, st::FileSender::viewer});
      files.push_back({st::OfferedFile{"host-file.bin", "host-file.bin", 100000}, st::FileSender::host});
      return answer(st::Reply::file_box_files(std::move(files)));
    }
    if (auto* remove = std::get_if<act::FileBoxRemove>(&static_cast<const st::RequestVariant&>(request))) {
      // Takes out just the entry in the list; this handler leaves the stored file alone.
      std::erase_if(offers, [&](const st::OfferedFile& o) { return o.path == remove->path; });
      return answer(st::Reply::ack("removed"));
    }
    return answer(st::Reply::snapshot(host_snapshot("linux", {"file_box", "file_box_list", "file_transfer"})));
  });
  peer.serve_files(shared.path);
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  Lines lines;
  lt::Tools tools(qz_base::default_clock(), lines.sink());
  ASSERT_TRUE(open_file_box(tools, viewer));

  // No poll runs between the two drops, so the first transfer is still running when the second
  // file arrives, however short the upload is.
  ASSERT_TRUE(tools.dropped_file(source));
  EXPECT_EQ(tools.notice(), lt::kUploading);
  EXPECT_TRUE(tools.transfer_running());
  tools.dropped_file(source);
  EXPECT_EQ(tools.notice(), lt::kTransferRunning) << "one transfer at a time";
  // A running transfer includes the announcement after the upload: as soon as it ends, the notice
  // reports the offer and the host has it in its list.
  ASSERT_TRUE(pump(tools, [&] { return !tools.transfer_running(); }));
  ASSERT_EQ(tools.notice(), "File offered to the host");
  std::string stored;
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(offers.size(), 1u);
    stored = offers[0].path;
    EXPECT_EQ(offers[0].name, "notes.txt");
    EXPECT_EQ(offers[0].size, 14u);
  }
  // The host stores the file under a made-up name of the form
  // file-box-0123456789abcdef/0-0123456789abcdef. The person's own file name travels only in the
  // offer's name field, so it plays no part in the path.
  EXPECT_TRUE(std::regex_match(stored, std::regex("file-box-[0-9a-f]{16}/0-[0-9a-f]{16}"))) << stored;
  EXPECT_EQ(shared.read(stored), "hello file box");

  ASSERT_TRUE(pump(tools, [&] { return tools.shared_files().size() == 2; })) << "listed again after the upload";
  EXPECT_EQ(tools.shared_files()[0].sender, st::FileSender::viewer);
  // The offer is named by its stored path, not by its file name, because that is what the host
  // compares.
  tools.remove_offer(stored);
  ASSERT_TRUE(pump(tools, [&] { return tools.notice() == "Offer removed"; })) << tools.notice();
  ASSERT_TRUE(pump(tools, [&] { return tools.shared_files().size() == 1; })) << "listed again after the removal";

  // The target is a full local path and the source is relative to the folder the host shares.
  tools.start_transfer(local.path + "/saved.bin", "host-file.bin");
  EXPECT_EQ(tools.notice(), lt::kTransferStarted);
  ASSERT_TRUE(pump(tools, [&] { return !tools.transfer_running(); }));
  EXPECT_EQ(tools.notice(), "Transfer complete");
  EXPECT_EQ(local.read("saved.bin"), std::string(100000, 'h'));
  ASSERT_TRUE(pump(tools, [&] { return tools.listing().has_value(); })) << "the host folder is listed again";
  EXPECT_EQ(tools.remote_folder(), "");
  EXPECT_TRUE(std::any_of(tools.listing()->entries.begin(), tools.listing()->entries.end(),
                          [](const auto& e) { return e.name == "host-file.bin"; }));
}

// The pickers against a stand-in "zenity" on PATH: "파일 선택" offers the chosen file; saving a
// host offer writes it whole, replaces a file only where the picker confirmed overwriting one,
// and never replaces a file that appeared at the chosen path after the answer.
TEST(ToolsViewer, FileBoxPickersOfferAndSave) {
  TempDir shared, local, bin;
  const std::string source = local.file("picked.txt", "picked content");
  const std::string payload(50000, 'p');
  shared.file("offer.bin", payload);
  // The script adds each argument as a line to `args`, then prints the file `answer` as the chosen
  // path. The stream closes at the end of the statement, which has to happen before the script
  // runs: Linux refuses to execute a file that is still open for writing.
  std::ofstream(bin.path + "/zenity") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << bin.path << "/args'\ncat '"
                                      << bin.path << "/answer'\n";
  ::chmod((bin.path + "/zenity").c_str(), 0755);
  // Kept so that PATH can be put back at the end. getenv gives a null pointer for an unset
  // variable, and a std::string must not be built from one.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path + ":" + old_path).c_str(), 1);
  // Must be called before a picker opens, since the script reads the answer when it runs. Each
  // call replaces the previous answer, while the recorded arguments pile up over all runs.
  auto answer_with = [&](const std::string& path) { bin.file("answer", path + "\n"); };

  std::mutex mutex;
  std::vector<st::OfferedFile> offers;
  const st::SharedFile host_offer{st::OfferedFile{"offer.bin", "offer.bin", payload.size()}, st::FileSender::host};
  qz_test::ScriptedToolsPeer peer([&](const std::string& json) {
    auto request = st::Request::from_json(json);
    std::lock_guard lock(mutex);
    if (auto* box = std::get_if<act::FileBox>(&static_cast<const st::RequestVariant&>(request))) {
      offers.insert(offers.end(), box->files.begin(), box->files.end());
      return answer(st::Reply::ack("offered"));
    }
    if (request.is<act::FileBoxList>()) return answer(st::Reply::file_box_files({host_offer}));
    return answer(st::Reply::snapshot(host_snapshot("linux", {"file_box", "file_box_list", "file_transfer"})));
  });
  peer.serve_files(shared.path);
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  Lines lines;
  lt::Tools tools(qz_base::default_clock(), lines.sink());
  // The spaces around the folder are deliberate: the last check of the test looks for the
  // suggested path without them.
  tools.download_folder = "  " + local.path + "  ";
  ASSERT_TRUE(open_file_box(tools, viewer));
  ASSERT_TRUE(pump(tools, [&] { return tools.shared_files().size() == 1; }));

  answer_with(source);
  // Returns at once with the picker marked open. The answer is collected by later polls, which
  // also start the upload.
  tools.pick_file();
  EXPECT_TRUE(tools.picker_open);
  ASSERT_TRUE(pump(tools, [&] { return tools.notice() == "File offered to the host"; })) << tools.notice();
  EXPECT_FALSE(tools.picker_open);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].name, "picked.txt");
  }

  // Runs one save from picker to finished download. The wait needs both conditions, because the
  // picker closes first and the transfer it starts ends later. True means that it ended, not that
  // it succeeded, so callers check the notice.
  auto save = [&](const std::string& name) {
    answer_with(local.path + "/" + name);
    tools.pick_save(host_offer);
    return pump(tools, [&] { return !tools.picker_open && !tools.transfer_running(); });
  };
  ASSERT_TRUE(save("saved.bin"));
  EXPECT_EQ(tools.notice(), "Transfer complete");
  EXPECT_EQ(local.read("saved.bin"), payload);

  // The file is there before the picker runs, so the chosen path counts as one whose overwriting
  // the person has confirmed.
  local.file("over.bin", "old content");
  ASSERT_TRUE(save("over.bin"));
  EXPECT_EQ(tools.notice(), "Transfer complete") << "a confirmed overwrite";
  EXPECT_EQ(local.read("over.bin"), payload);

  // A file that turns up at the chosen path while the download runs is kept.
  qz_stream::file_transfer::server_hooks().before_download_chunk = [&](std::uint64_t) {
    // Chunks go out only after the picker has answered, so this file appears too late to have been
    // confirmed. The check for its existence makes sure it is written once and not again at each
    // chunk.
    if (!std::filesystem::exists(local.path + "/late.bin")) local.file("late.bin", "came later");
  };
  ASSERT_TRUE(save("late.bin"));
  // The hook lives outside this test and refers to its local variables, so it is emptied before
  // they go; a later download would otherwise call into objects that no longer exist.
  qz_stream::file_transfer::server_hooks().before_download_chunk = nullptr;
  EXPECT_TRUE(tools.notice().starts_with("Transfer failed: ")) << tools.notice();
  EXPECT_EQ(local.read("late.bin"), "came later");

  // The suggestion is the trimmed download folder and the host's name.
  std::ifstream in(bin.path + "/args");
  const std::string args(std::istreambuf_iterator<char>(in), {});
  // The line break in the search text marks the end of the argument, so a longer file name
  // starting with offer.bin would not match.
  EXPECT_NE(args.find("--filename=" + local.path + "/offer.bin\n"), std::string::npos) << args;
  ::setenv("PATH", old_path.c_str(), 1);
}

// The colour format over a scripted host on the manual clock: after connecting, "auto" is asked
// for; a busy host gets it again 250 ms later, not sooner; nothing is saved for the restore, and
// the person's confirmed choice is saved as its exact file.
TEST(ToolsViewer, ColourFormatRestoreRetriesAndAChoiceIsSaved) {
  // The inspection lists what the host offers; a format's confirmation, as a host's video-format
  // control gives it, carries only the format capability and its state.
  auto with_format = [](st::VideoFormat requested, bool inspected = false) {
    // An inspected snapshot carries platform, host name and three capabilities; a confirmation
    // leaves all of these but the format capability empty. The checks at the end of the test
    // depend on this gap.
    st::Snapshot s = inspected ? host_snapshot("linux", {"set_video_format_v1", "file_transfer", "file_box"})
                               : st::Snapshot{.capabilities = {"set_video_format_v1"}};
    s.video_format = st::VideoFormatState{requested, 0, 0, {st::VideoFormat::Auto, st::VideoFormat::Yuv4208}, std::nullopt};
    return s;
  };
  std::mutex mutex;
  std::vector<st::VideoFormat> asked;
  qz_test::ScriptedToolsPeer peer([&](const std::string& json) {
    auto request = st::Request::from_json(json);
    if (auto* set = std::get_if<act::SetVideoFormat>(&static_cast<const st::RequestVariant&>(request))) {
      std::lock_guard lock(mutex);
      asked.push_back(set->format);
      // The first ask is recorded and then refused. The tools take this error for a busy host and
      // plan another try instead of giving up.
      if (asked.size() == 1) return answer(st::Reply::error("capture worker is busy"));
      return answer(st::Reply::snapshot(with_format(set->format)));
    }
    return answer(st::Reply::snapshot(with_format(st::VideoFormat::Auto, true)));
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  TempDir profile;
  qz_base::ManualClock clock;
  Lines lines;
  lt::Tools tools(clock, lines.sink());
  // Points the preferences at the test's own folder, so that the files checked below are the ones
  // this test wrote.
  tools.video_format_store = [&] { return qz_stream::video_format_preferences::Store(profile.path); };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return asked.size();
  };
  // The format's state moves through sync_video_format as well as through poll, so a plain pump
  // would not be enough here. Each turn passes the same binding, which keeps it one and the same
  // connection to the tools.
  auto turns = [&](const std::function<bool()>& done) {
    return pump(tools, [&] {
      tools.sync_video_format(qz_client::viewer_video_format::Binding{"host-key", viewer.connection, 1});
      return done();
    });
  };
  namespace vs = qz_client::viewer_video_format_state;
  // A reference, not a copy, so the checks below follow the state as the turns change it.
  const auto& state = tools.video_format().state;
  tools.sync(1, 0, viewer.connection);
  ASSERT_TRUE(pump(tools, [&] { return tools.inspect_schedule().ready; }));
  ASSERT_TRUE(turns([&] { return std::holds_alternative<vs::restore::Scheduled>(state.restore) && count() == 1; }));
  EXPECT_EQ(state.message, vs::kBusyRetry);
  // The clock has stood still since the refusal, so 249 ms is one short of the delay. Twenty turns
  // must not bring the second ask forward; the last millisecond then makes it due.
  clock.advance(249ms);
  for (int i = 0; i < 20; ++i) tools.sync_video_format(qz_client::viewer_video_format::Binding{"host-key", viewer.connection, 1});
  EXPECT_EQ(count(), 1u) << "retried early";
  clock.advance(1ms);
  ASSERT_TRUE(turns([&] { return std::holds_alternative<vs::restore::Settled>(state.restore); })) << state.message.value_or("");
  // Both entries are the restore's: the refused ask and its retry, with the same format.
  EXPECT_EQ(asked, (std::vector<st::VideoFormat>{st::VideoFormat::Auto, st::VideoFormat::Auto}));
  EXPECT_FALSE(std::filesystem::exists(profile.path + "/video-format-host-key.json")) << "a restore saves nothing";

  tools.request_video_format(st::VideoFormat::Yuv4208);
  ASSERT_TRUE(state.pending);
  ASSERT_TRUE(turns([&] { return !state.pending; }));
  EXPECT_EQ(state.preference, st::VideoFormat::Yuv4208);
  EXPECT_EQ(profile.read("video-format-host-key.json"), R"({"version":1,"format":"yuv4208"})");
  EXPECT_EQ(tools.snapshot()->video_format->requested, st::VideoFormat::Yuv4208) << "the confirming snapshot is taken";
  // The confirmation named only the format capability, so these two can be true only because the
  // new snapshot was merged into the inspected one instead of replacing it.
  EXPECT_TRUE(tools.capabilities().file_transfer && tools.capabilities().file_box)
      << "a confirmed format keeps what the host offers";
  // The confirming snapshot has an empty platform; the inspected value has to survive it.
  EXPECT_EQ(tools.snapshot()->platform, "linux");
}

}  // namespace

namespace {

// The saved quality of the authenticated host: asked for once the host is known, once per bound
// key and only on the connection the key was authenticated on; a host without one hears nothing.
TEST(ToolsViewer, SavedQualityIsAskedForOncePerHostKey) {
  std::mutex mutex;
  std::vector<std::string> asked;
  qz_test::ScriptedToolsPeer peer([&](const std::string& json) {
    // The text searched for has no closing quote, so it matches set_quality as well as
    // set_quality_v2. The exact form is checked further down.
    if (json.find("\"action\":\"set_quality") != std::string::npos) {
      std::lock_guard lock(mutex);
      asked.push_back(json);
      return answer(st::Reply::ack("quality set"));
    }
    return answer(st::Reply::snapshot(host_snapshot("linux", {"set_quality_v2", "set_quality"})));
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  TempDir profile;
  const std::string key(64, 'a'), other(64, 'b');
  const qz_stream::quality_preferences::Store store(profile.path);
  // Saved for one key only, which leaves the other as a host without a preference.
  store.set(key, qz_stream::quality_preferences::Preference{
                            st::Quality::speed, {st::ColorQuality::high, 12, st::VideoStreaming::adaptive}});
  qz_base::ManualClock clock;
  Lines lines;
  lt::Tools tools(clock, lines.sink());
  tools.dialogs.quality_store = [&] { return store; };
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return asked.size();
  };
  const std::uint64_t token = viewer.connection.token();
  tools.sync(1, 0, viewer.connection);
  ASSERT_TRUE(pump(tools, [&] { return tools.inspect_schedule().ready; }));

  // The token ties a key to the connection it was authenticated on. One that differs from the
  // bound connection's, here by 1, makes the key count as absent, so the saved quality is not
  // sent.
  tools.bind_quality_identity(std::pair<std::string, std::uint64_t>{key, token + 1});
  EXPECT_FALSE(tools.quality_key()) << "a key of another connection counts as none";
  EXPECT_FALSE(tools.pending_remote_action());

  // Waits for the ack as well as for the request, so that the turns below start with nothing
  // pending that could hold back a second ask.
  ASSERT_TRUE(pump(tools, [&] {
    tools.bind_quality_identity(std::pair<std::string, std::uint64_t>{key, token});
    return count() == 1 && !tools.pending_remote_action();
  }));
  for (int i = 0; i < 50; ++i) {
    tools.bind_quality_identity(std::pair<std::string, std::uint64_t>{key, token});
    tools.poll();
  }
  EXPECT_EQ(count(), 1u) << "asked for once per bound key";
  {
    std::lock_guard lock(mutex);
    // The closing quote makes this the newer form: the host offers both, and the tools choose
    // set_quality_v2.
    EXPECT_NE(asked[0].find("\"action\":\"set_quality_v2\""), std::string::npos) << asked[0];
  }
  EXPECT_EQ(tools.snapshot()->quality, st::Quality::speed) << "the acknowledged quality is the host's now";

  // Another host without a saved quality hears nothing.
  for (int i = 0; i < 50; ++i) {
    tools.bind_quality_identity(std::pair<std::string, std::uint64_t>{other, token});
    tools.poll();
  }
  EXPECT_EQ(count(), 1u);
  EXPECT_FALSE(tools.pending_remote_action());
}

}  // namespace

namespace {

// A remote action that never went out (it failed validation) is the dialogs' failed action too: a
// quality request waiting in the quality dialog ends. An acknowledged action that opened no
// dialog shows the host's text as its result; the lock that ends the session does not.
TEST(ToolsViewer, RefusedAndAcknowledgedActionsReachTheDialogs) {
  qz_test::ScriptedToolsPeer peer([](const std::string& json) {
    auto request = st::Request::from_json(json);
    if (request.is<act::Inspect>()) {
      return answer(st::Reply::snapshot(host_snapshot("linux", {"note", "lock", "set_quality_v2"})));
    }
    return answer(st::Reply::ack("잠갔습니다"));
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  Lines lines;
  lt::Tools tools(qz_base::default_clock(), lines.sink());
  tools.sync(1, 0, viewer.connection);
  ASSERT_TRUE(pump(tools, [&] { return tools.inspect_schedule().ready; }));

  auto& quality = tools.dialogs.quality;
  // Puts the dialog into its waiting state directly, without sending anything. What follows must
  // therefore end the wait through the failed note and not through a reply of the host.
  quality.requested(st::Request(act::SetQualityV2{st::Quality::speed, {st::ColorQuality::high, 12,
                                                                         st::VideoStreaming::adaptive}}),
                    false);
  ASSERT_EQ(quality.message, "호스트에 화질 변경을 요청하는 중입니다.");
  // The length is given because a string built from the bare literal would stop at the zero byte
  // and hold just "a". With the zero byte inside, the note fails validation, and the notice is
  // there without a single poll.
  tools.submit_remote(code::note, st::Request(act::Note{std::string("a\0b", 3)}));
  EXPECT_FALSE(tools.pending_remote_action());
  EXPECT_EQ(tools.notice(), "text is too large or invalid");
  EXPECT_EQ(tools.dialogs.notice.text, "text is too large or invalid");
  EXPECT_FALSE(quality.pending);
  // The text says that the change is unconfirmed and not that it was refused: the failure came
  // from another action and tells nothing about the quality.
  EXPECT_EQ(quality.message, qz_client::session_dialogs::kQualityUnconfirmed);

  tools.perform(code::lock, false);
  ASSERT_EQ(tools.pending_remote_action(), code::lock);
  ASSERT_TRUE(pump(tools, [&] { return !tools.pending_remote_action(); }));
  EXPECT_EQ(tools.dialogs.notice.text, "원격 작업 결과\n잠갔습니다");

  // Unlike the plain lock, this one sends nothing yet: it opens a dialog, and its command goes out
  // only through submit_remote below.
  tools.perform(code::lock_and_end, false);
  ASSERT_EQ(tools.dialogs.open_dialog, qz_client::session_dialogs::SessionAction::LockAndEnd);
  auto confirm = tools.dialogs.dialog_command(tools.snapshot(), false);
  ASSERT_TRUE(confirm);
  // Closed before the request is submitted. The command was taken out beforehand, so closing the
  // dialog does not lose it.
  tools.dialogs.close_dialog();
  tools.submit_remote(code::lock_and_end, std::move(confirm->request));
  ASSERT_TRUE(pump(tools, [&] { return !tools.pending_remote_action(); }));
  EXPECT_TRUE(tools.end_session_requested);
  EXPECT_EQ(tools.dialogs.notice.text, "잠갔습니다") << "no result message for the lock that ends the session";
}

// The quality remembered for this computer: the custom editor's choice is saved once the host
// took it, a save that fails says so and opens the editor again, and a saved file that cannot be
// read is told in the notice.
TEST(ToolsViewer, ARememberedQualityIsSavedAndItsFailuresAreShown) {
  using qz_client::session_dialogs::SessionAction;
  qz_test::ScriptedToolsPeer peer([](const std::string& json) {
    auto request = st::Request::from_json(json);
    if (request.is<act::Inspect>()) return answer(st::Reply::snapshot(host_snapshot("linux", {"set_quality_v2"})));
    return answer(st::Reply::ack("quality set"));
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  TempDir profile;
  // A folder inside the test's own that is not made here. The first save creates it, which is why
  // changing its mode further down can succeed.
  const std::string dir = profile.path + "/profile";
  const qz_stream::quality_preferences::Store store(dir);
  const std::string key(64, 'c'), other(64, 'd');
  Lines lines;
  lt::Tools tools(qz_base::default_clock(), lines.sink());
  tools.dialogs.quality_store = [&] { return store; };
  tools.sync(1, 0, viewer.connection);
  ASSERT_TRUE(pump(tools, [&] { return tools.inspect_schedule().ready; }));
  const std::uint64_t token = viewer.connection.token();
  tools.bind_quality_identity(std::pair<std::string, std::uint64_t>{key, token});
  EXPECT_EQ(tools.dialogs.quality_identity, key) << "the editor may remember for this host";
  EXPECT_FALSE(tools.pending_remote_action()) << "nothing saved yet, nothing asked for";

  // Goes through the editor as a person would: open it, tick the remembering, set the values, take
  // the command, close and send. Since the editor is closed before sending, one that is open
  // afterwards was opened again by the tools.
  const auto apply_custom = [&](std::uint8_t level) {
    tools.dialogs.open(SessionAction::EditCustomQuality, tools.snapshot());
    tools.dialogs.quality_editor->remember = true;
    tools.dialogs.quality_editor->settings = {st::ColorQuality::true_color, level, st::VideoStreaming::enabled};
    auto command = tools.dialogs.custom_quality_command(tools.snapshot());
    if (!command) return false;
    tools.dialogs.close_dialog();
    tools.submit_remote(static_cast<int>(command->action), std::move(command->request));
    return pump(tools, [&] { return !tools.pending_remote_action(); });
  };
  ASSERT_TRUE(apply_custom(55));
  const qz_stream::quality_preferences::Preference saved{st::Quality::custom,
                                                         {st::ColorQuality::true_color, 55, st::VideoStreaming::enabled}};
  // The file holds what the host acknowledged, and the dialogs' own copy agrees with it.
  EXPECT_EQ(store.get(key), saved);
  EXPECT_EQ(tools.dialogs.quality.saved, saved);
  EXPECT_EQ(tools.dialogs.quality.message, qz_client::session_dialogs::kQualityAccepted);

  // A folder others may write to is no place for the preferences: the save fails, and so does a
  // later read for another host.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  // True although the save fails: the host took the quality, and saving is a later step on this
  // computer. The level 40 differs from the saved 55, so the checks below can tell the old value
  // from the new.
  ASSERT_TRUE(apply_custom(40));
  ASSERT_TRUE(tools.dialogs.notice.text);
  EXPECT_TRUE(tools.dialogs.notice.text->starts_with("화질 설정 저장 실패: unsafe quality preferences directory"))
      << *tools.dialogs.notice.text;
  EXPECT_EQ(tools.dialogs.open_dialog, SessionAction::EditCustomQuality) << "the editor opens again";
  EXPECT_EQ(tools.dialogs.quality.saved, saved) << "what was saved stays";

  // The saved quality is read while the key is bound, so the failure shows at once without a poll.
  tools.bind_quality_identity(std::pair<std::string, std::uint64_t>{other, token});
  ASSERT_TRUE(tools.dialogs.notice.text);
  EXPECT_TRUE(tools.dialogs.notice.text->starts_with("저장 설정 읽기 실패: unsafe quality preferences directory"))
      << *tools.dialogs.notice.text;
  EXPECT_FALSE(tools.dialogs.quality.saved);
  EXPECT_FALSE(tools.dialogs.quality_editor) << "the editor's copy for the other host is gone";
  const auto logged = lines.get();
  EXPECT_TRUE(std::none_of(logged.begin(), logged.end(),
                           [](const std::string& l) { return l.starts_with("quality preferences"); }))
      << "the failure is the notice's, not a log line";
}

}  // namespace

namespace {

// The participants popup on a headless toolkit frame: its "Refresh" asks the host again and its
// "닫기" closes the panel.
TEST(ToolsViewer, ParticipantsPopupRefreshAsksAgain) {
  // Counted by the peer's handler and read by the test's loops, which may be on different threads;
  // an atomic serves both without a lock.
  std::atomic<int> asked{0};
  qz_test::ScriptedToolsPeer peer([&](const std::string& json) {
    if (st::Request::from_json(json).is<act::Participants>()) {
      ++asked;
      return answer(st::Reply::participants({{"Ada", "Owner"}, {"Grace", "Control"}}));
    }
    return answer(st::Reply::snapshot(host_snapshot("linux", kFullCaps)));
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  qz_client::linux::testing::HeadlessGui gui;
  // The popup's labels are partly Korean. A machine without a fitting font skips the test instead
  // of failing it.
  if (!gui.build()) GTEST_SKIP() << "no Korean-capable system font (fonts-noto-cjk)";
  qz_client::linux::OverlayPass pass(gui.fonts);
  Lines lines;
  lt::Tools tools(qz_base::default_clock(), lines.sink());
  tools.sync(1, 0, viewer.connection);
  ASSERT_TRUE(pump(tools, [&] { return tools.inspect_schedule().ready; }));
  tools.perform(code::participants, false);
  // Settles the starting point: the first list has arrived and the host was asked once, so
  // anything above 1 later comes from a click.
  ASSERT_TRUE(pump(tools, [&] { return tools.participants().size() == 2 && asked == 1; }));

  ImGuiIO& io = ImGui::GetIO();
  // Draws one complete frame with the pointer at a place and the button up or down. A click
  // therefore takes several calls, because the toolkit sees the button change between frames.
  const auto frame = [&](float x, float y, bool down) {
    io.MousePos = {x, y};
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    pass.tools_panels(tools, 40, true, true);
    ImGui::Render();
  };
  // The first frame creates the window, and Dear ImGui fits a new window to its contents only with
  // the next one, so position and size are read after the second.
  frame(0, 0, false);
  frame(0, 0, false);
  ImGuiWindow* w = ImGui::FindWindowByName("linux-tools-panel");
  ASSERT_NE(w, nullptr);
  EXPECT_GE(w->Size.x, 330);
  EXPECT_LE(w->Size.x, 410);
  EXPECT_NEAR(w->Pos.x + w->Size.x, 1280 - 12, 1) << "anchored at the top right";
  EXPECT_TRUE(tools.contains(w->Pos.x + 5, w->Pos.y + 5, 1.0)) << "the popup keeps the pointer from the host";
  // Down the popup's left side: the heading, then "Refresh".
  for (float y = w->Pos.y + 2; y < w->Pos.y + w->Size.y && asked == 1; y += 3) {
    // Pointer over, button down, button up: a Dear ImGui button reacts on release, and only if the
    // press began on it. The walk goes down in steps of 3 pixels, small enough not to step over a
    // row, and ends when the host has been asked again.
    frame(w->Pos.x + 16, y, false);
    frame(w->Pos.x + 16, y, true);
    frame(w->Pos.x + 16, y, false);
    tools.poll();
  }
  // Under load the answer may come after a further click on it: at least one more request.
  ASSERT_TRUE(pump(tools, [&] { return asked >= 2; })) << "Refresh asks the host again";
  EXPECT_EQ(tools.panel, lt::Panel::participants);
  // "닫기" at the heading row's right.
  for (float x = w->Pos.x + w->Size.x - 8; x > w->Pos.x + w->Size.x / 2 && tools.panel == lt::Panel::participants; x -= 4) {
    // The middle of the heading row: the window's top edge, its inner padding and half the height
    // of one row of controls. The walk goes left from the right edge in steps of 4 pixels, at most
    // to the middle of the window, and ends once the panel is closed.
    const float y = w->Pos.y + ImGui::GetStyle().WindowPadding.y + ImGui::GetFrameHeight() / 2;
    frame(x, y, false);
    frame(x, y, true);
    frame(x, y, false);
  }
  EXPECT_EQ(tools.panel, lt::Panel::none);
}

}  // namespace
