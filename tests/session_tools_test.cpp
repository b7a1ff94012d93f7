// The session-tools exchange on a real loopback QUIC connection: its failure stages against a
// scripted peer, its deadlines on the manual clock, and the interactive host's per-viewer bridge
// with the real executor, a File box over a temporary folder and a recording whiteboard.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/clock.hpp"
#include "host/session/foreground_tools.hpp"
#include "stream/session_tools/exchange.hpp"
#include "host/tools/host_tools.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/temp_root.hpp"
#include "tests/support/tools_host.hpp"
#include "tests/support/tools_peer.hpp"

namespace {

namespace st = qz_stream::session_tools;
namespace act = qz_stream::session_tools::action;
namespace wb = qz_stream::whiteboard_x11;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qz_test::Script;
using st::Reply;
using st::Request;
using st::RequestFailureStage;

// A request whose JSON is exactly `bytes` long: one offered file with a long path.
Request request_of_size(std::size_t bytes) {
  act::FileBox box{{{"", "n", 1}}};
  const std::size_t overhead = Request(box).to_json().size();
  box.files[0].path.assign(bytes - overhead, 'p');
  return Request(box);
}

std::string ack_of_size(std::size_t bytes) {
  const std::size_t overhead = Reply::ack("").to_json().size();
  return Reply::ack(std::string(bytes - overhead, 'v')).to_json();
}

struct StageRow {
  const char* what;
  Request request;
  Script script;
  std::optional<RequestFailureStage> stage;  // none: a reply
  std::string text;                          // the failure's text, or the reply's JSON
};

TEST(SessionToolsExchange, EachFailureHasItsStageAndText) {
  st::Snapshot empty_formats;
  empty_formats.video_format = st::VideoFormatState{st::VideoFormat::Auto, 0, 0, {}, std::nullopt};
  auto with = [](std::vector<std::uint8_t> a, std::string_view tail) {
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  const std::string ok = Reply::ack("done").to_json();
  const std::string big_reply = ack_of_size(st::kMaxFrame);
  std::vector<StageRow> rows = {
      {"an ack", act::Lock{}, {qz_test::reply_bytes(ok)}, std::nullopt, ok},
      // Right after an answered exchange, whose stream the host counted before it answered: a
      // stream that failed on the viewer's side may reach the host's count only later.
      {"a request refused before any stream", act::Note{std::string("a\0b", 3)}, {},
       RequestFailureStage::validate_request, "text is too large or invalid"},
      {"bytes after the frame are not read", act::LogOut{}, {with(qz_test::reply_bytes(ok), "garbage")}, std::nullopt, ok},
      {"version byte 2", act::Restart{}, {qz_test::reply_bytes(ok, 2)}, RequestFailureStage::protocol_version,
       "unsupported session tool version"},
      {"length 0", act::ShowDesktop{}, {qz_test::frame_header(0)}, RequestFailureStage::invalid_reply,
       "invalid session tool frame size"},
      {"length 262145", act::Windows{}, {qz_test::frame_header(262145), Script::Then::stall},
       RequestFailureStage::invalid_reply, "invalid session tool frame size"},
      {"end right after the version byte", act::DisplayModes{}, {{1}}, RequestFailureStage::read_reply, ""},
      {"end before the version byte", act::GetClipboard{}, {}, RequestFailureStage::read_version, ""},
      {"end inside the JSON", act::CheckUpdate{}, {qz_test::frame_header(10)}, RequestFailureStage::read_reply, ""},
      {"more than whitespace after the JSON", act::ForceQuitDialog{}, {qz_test::reply_bytes(ok + " x")},
       RequestFailureStage::invalid_reply, ""},
      {"an unknown reply kind", act::SetWallpaper{true}, {qz_test::reply_bytes(R"({"result":"maybe","value":"x"})")},
       RequestFailureStage::invalid_reply, ""},
      {"an error reply", act::Whiteboard{true, {}}, {qz_test::reply_bytes(Reply::error("X11 whiteboard unavailable"))},
       RequestFailureStage::remote_error, "X11 whiteboard unavailable"},
      {"a snapshot without supported formats", act::Inspect{}, {qz_test::reply_bytes(Reply::snapshot(empty_formats))},
       RequestFailureStage::invalid_reply, "invalid supported video formats"},
      {"a reply of 262144 bytes", act::Participants{}, {qz_test::reply_bytes(big_reply)}, std::nullopt, big_reply},
      {"a request of 262144 bytes", request_of_size(st::kMaxFrame), {qz_test::reply_bytes(ok)}, std::nullopt, ok},
      {"a request of 262145 bytes", request_of_size(st::kMaxFrame + 1), {}, RequestFailureStage::write_request,
       "session tool frame too large"},
  };
  std::map<std::string, Script> scripts;
  for (const auto& row : rows) scripts[row.request.to_json()] = row.script;
  qz_test::ScriptedToolsPeer peer([&scripts](const std::string& body) { return scripts.at(body); });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::size_t streams = peer.streams();
    st::Diagnosed result = viewer.runtime.block_on(st::request_diagnosed(viewer.connection, row.request));
    if (!row.stage) {
      ASSERT_TRUE(std::holds_alternative<Reply>(result)) << std::get<st::RequestFailure>(result).error.what();
      EXPECT_EQ(std::get<Reply>(result).to_json(), row.text);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<st::RequestFailure>(result));
    const auto& failure = std::get<st::RequestFailure>(result);
    EXPECT_EQ(st::stage_name(failure.stage), st::stage_name(*row.stage)) << failure.error.what();
    if (!row.text.empty()) {
      EXPECT_EQ(failure.error.message(), row.text);
    }
    if (*row.stage == RequestFailureStage::validate_request) {
      EXPECT_EQ(peer.streams(), streams) << "no stream opened";
    }
  }
  // The request of exactly 262144 bytes arrived whole.
  bool seen = false;
  for (const auto& body : peer.requests()) seen = seen || body.size() == st::kMaxFrame;
  EXPECT_TRUE(seen);
  // The plain form throws the host's text of an error reply.
  try {
    viewer.runtime.block_on(st::request(viewer.connection, Request(act::Whiteboard{true, {}})));
    ADD_FAILURE() << "an error reply was handed out";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.message(), "X11 whiteboard unavailable");
  }
  EXPECT_FALSE(viewer.connection.close_reason()) << "failures leave the connection open";
}

TEST(SessionToolsExchange, DeadlinesRunOnTheInjectedClock) {
  qz_test::ScriptedToolsPeer peer([](const std::string&) { return Script{{}, Script::Then::stall}; });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  struct Row {
    Request request;
    std::chrono::seconds deadline;
  };
  const Row rows[] = {{act::SetQuality{st::Quality::auto_, 20, 60}, 22s}, {act::Windows{}, 12s}, {act::Inspect{}, 12s}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request.to_json());
    qz_base::ManualClock clock;
    auto running = viewer.runtime.spawn("exchange", st::request_diagnosed(viewer.connection, row.request, clock));
    clock.wait_for_sleepers(1);
    clock.advance(row.deadline - 1ms);
    EXPECT_EQ(clock.sleepers(), 1u) << "the exchange gave up early";
    clock.advance(1ms);
    st::Diagnosed result = viewer.runtime.block_on(running.join());
    ASSERT_TRUE(std::holds_alternative<st::RequestFailure>(result));
    const auto& failure = std::get<st::RequestFailure>(result);
    EXPECT_EQ(failure.stage, RequestFailureStage::timeout);
    EXPECT_EQ(failure.error.message(), st::kTimedOut);
  }
}

// ---- the interactive host's bridge with the real executor ------------------------------------

using qz_test::RecordingBoard;
using qz_test::ToolsHost;

struct TempDir : qz_test::TempFolder {
  TempDir() : TempFolder("qz-tools"), path(TempFolder::path.string()) {}
  std::string path;
};

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

Reply ask(qz_test::ToolsViewer& viewer, Request request) {
  st::Diagnosed r = viewer.runtime.block_on(st::request_diagnosed(viewer.connection, std::move(request)));
  if (auto* f = std::get_if<st::RequestFailure>(&r)) return Reply::error(f->error.message());
  return std::get<Reply>(std::move(r));
}

TEST(SessionToolsHost, InspectOffersWhatTheToolsHave) {
  TempDir dir;
  auto board = std::make_shared<RecordingBoard>();
  struct Row {
    const char* what;
    bool area;
    bool files;
    std::vector<std::string> capabilities;
  };
  const Row rows[] = {
      {"nothing", false, false, {"participants"}},
      {"a whiteboard without an area", false, true, {"file_transfer", "file_box", "file_box_list", "participants"}},
      {"whiteboard and File box", true, true,
       {"whiteboard", "whiteboard_v2", "whiteboard_style_v1", "file_transfer", "file_box", "file_box_list", "participants"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    qz_host::linux::tools::ToolsSetup setup;
    auto area = std::make_shared<std::atomic<bool>>(row.area);
    setup.whiteboard_bounds = std::make_shared<const wb::AreaSource>([area]() -> std::optional<wb::Area> {
      if (!*area) return std::nullopt;
      return wb::Area{0, 0, 640, 480};
    });
    setup.whiteboard_factory = [board](std::shared_ptr<const wb::AreaSource>) { return board; };
    if (row.files) setup.file_root = qz_test::open_temp_root(dir.path);
    ToolsHost host(std::move(setup));
    qz_test::ToolsViewer viewer(host.server.address(), host.server.fingerprint());
    const Reply reply = ask(viewer, act::Inspect{});
    ASSERT_TRUE(reply.as_snapshot()) << reply.to_json();
    const st::Snapshot& snap = *reply.as_snapshot();
    EXPECT_EQ(snap.capabilities, row.capabilities);
    EXPECT_EQ(snap.platform, "Linux");
    ASSERT_EQ(snap.facts.size(), 2u);
    EXPECT_EQ(snap.facts[0], (st::Fact{"Quenzel", "0.1.0"}));
    EXPECT_EQ(snap.facts[1].first, "Video format") << "no encoder output yet: the reason instead of a state";
    EXPECT_FALSE(snap.video_format);
  }
}

// Once the encoder has reported a plain 4:2:0 picture to a single viewer that decodes it, the
// snapshot offers the colour-format choice: the set a Team owner of a managed host sees.
TEST(SessionToolsHost, InspectOffersTheColourFormatOnceTheEncoderReported) {
  TempDir dir;
  namespace hvf = qz_stream::host_video_format;
  qz_host::linux::tools::ToolsSetup setup;
  setup.file_root = qz_test::open_temp_root(dir.path);
  setup.video_format = std::make_shared<hvf::Control>(
      std::make_shared<const hvf::Observer>([] { return std::optional<hvf::Observation>(hvf::Observation{true, true, 0, 0}); }),
      st::VideoFormat::Auto);
  ToolsHost host(std::move(setup));
  qz_test::ToolsViewer viewer(host.server.address(), host.server.fingerprint());
  const Reply reply = ask(viewer, act::Inspect{});
  ASSERT_TRUE(reply.as_snapshot()) << reply.to_json();
  const st::Snapshot& snap = *reply.as_snapshot();
  EXPECT_EQ(snap.capabilities, (std::vector<std::string>{"file_transfer", "file_box", "file_box_list", "participants",
                                                         "set_video_format_v1"}));
  ASSERT_TRUE(snap.video_format);
  EXPECT_EQ(snap.video_format->supported, (std::vector{st::VideoFormat::Auto, st::VideoFormat::Yuv4208}));
  EXPECT_NO_THROW(reply.validate());
  const Reply chosen = ask(viewer, act::SetVideoFormat{st::VideoFormat::Yuv4208});
  ASSERT_TRUE(chosen.as_snapshot()) << chosen.to_json();
  EXPECT_EQ(chosen.as_snapshot()->video_format->requested, st::VideoFormat::Yuv4208);
}

TEST(SessionToolsHost, FileBoxOfferListAndRemoveOverTheExchange) {
  TempDir dir;
  fs::create_directory(fs::path(dir.path) / "up");
  write_file(fs::path(dir.path) / "up" / "a.txt", "hello");
  qz_host::linux::tools::ToolsSetup setup;
  setup.file_root = qz_test::open_temp_root(dir.path);
  ToolsHost host(std::move(setup));
  qz_test::ToolsViewer viewer(host.server.address(), host.server.fingerprint());

  EXPECT_EQ(ask(viewer, act::FileBoxList{}).to_json(), R"({"result":"file_box_files","value":[]})");
  // The host's user would read these as other names: no offer.
  for (const char* name : {"new\nline", "ctl-\x01\x1b[31mred", "invoice\u202egpj.exe"}) {
    EXPECT_EQ(ask(viewer, act::FileBox{{{"up/a.txt", name, 5}}}).to_json(),
              R"({"result":"error","value":"invalid file name"})")
        << name;
  }
  EXPECT_EQ(ask(viewer, act::FileBox{{{"up/a.txt", "a.txt", 5}}}).to_json(),
            R"({"result":"ack","value":"File box offer received; host must choose whether to save it"})");
  EXPECT_EQ(ask(viewer, act::FileBoxList{}).to_json(),
            R"({"result":"file_box_files","value":[{"file":{"path":"up/a.txt","name":"a.txt","size":5},"sender":"viewer"}]})");
  EXPECT_EQ(ask(viewer, act::FileBox{{{"up/a.txt", "a.txt", 5}}}).to_json(),
            R"({"result":"error","value":"Offered path is already in the File box"})");
  EXPECT_EQ(ask(viewer, act::FileBox{{{"up/a.txt", "a.txt", 6}}}).to_json(),
            R"({"result":"error","value":"offered file size changed"})");
  EXPECT_EQ(ask(viewer, act::FileBoxRemove{"up/a.txt"}).to_json(),
            R"({"result":"ack","value":"File box offer removed; shared source remains unchanged"})");
  EXPECT_EQ(ask(viewer, act::FileBoxRemove{"up/a.txt"}).to_json(),
            R"({"result":"error","value":"Offer is not in this session File box"})");
  EXPECT_TRUE(fs::exists(fs::path(dir.path) / "up" / "a.txt")) << "removing an offer deletes nothing";

  // Authority gone: the bridge refuses before anything runs.
  host.allowed = false;
  EXPECT_EQ(ask(viewer, act::FileBoxList{}).to_json(),
            R"({"result":"error","value":"session tools require live Team owner control"})");
}

TEST(SessionToolsHost, ParticipantsWhiteboardAndUnsupportedActions) {
  auto board = std::make_shared<RecordingBoard>();
  qz_host::linux::tools::ToolsSetup setup;
  setup.whiteboard_bounds =
      std::make_shared<const wb::AreaSource>([]() -> std::optional<wb::Area> { return wb::Area{0, 0, 8, 8}; });
  setup.whiteboard_factory = [board](std::shared_ptr<const wb::AreaSource>) { return board; };
  ToolsHost host(std::move(setup));
  {
    std::lock_guard lock(host.participants->mutex);
    host.participants->entries = {{[] { return true; }, "Owner"}, {[] { return false; }, "View"}, {[] { return true; }, "Control"}};
  }
  qz_test::ToolsViewer viewer(host.server.address(), host.server.fingerprint());
  EXPECT_EQ(ask(viewer, act::Participants{}).to_json(),
            R"({"result":"participants","value":[{"name":"Participant 1","role":"Owner"},{"name":"Participant 2","role":"Control"}]})");
  EXPECT_EQ(ask(viewer, act::WhiteboardV2{true, {}, {st::BoardText{{0, 0}, "t", {0, 0, 0, 1}, 12, false}}}).to_json(),
            R"({"result":"ack","value":"whiteboard applied"})");
  {
    std::lock_guard lock(board->mutex);
    EXPECT_EQ(board->applied, (std::vector<std::pair<bool, std::size_t>>{{true, 1}}));
  }
  EXPECT_EQ(ask(viewer, act::DisplayModes{}).to_json(),
            R"({"result":"error","value":"session tool is not supported by the Linux executor"})");
  EXPECT_EQ(ask(viewer, act::FileBoxList{}).to_json(), R"({"result":"error","value":"File box unavailable"})");
  // The colour-format menu before the encoder has reported anything.
  EXPECT_EQ(ask(viewer, act::SetVideoFormat{st::VideoFormat::Yuv4208}).to_json(),
            R"({"result":"error","value":"영상 인코더의 실제 출력 형식이 아직 확인되지 않았습니다"})");
}

// What the host cannot read gets no reply at all: the stream just ends.
TEST(SessionToolsHost, UnreadableRequestsGetNoReply) {
  ToolsHost host({});
  qz_test::ToolsViewer viewer(host.server.address(), host.server.fingerprint());
  auto raw = [&](std::vector<std::uint8_t> bytes) {
    auto run = [](qz_net::quic::Connection c, std::vector<std::uint8_t> b) -> boost::asio::awaitable<std::size_t> {
      qz_net::quic::BiStream s = co_await c.open_bi();
      co_await s.first.write_all(std::move(b));
      co_await s.first.finish();
      std::vector<std::uint8_t> answer = co_await s.second.read_to_end(1 << 20);
      co_return answer.size();
    };
    return viewer.runtime.block_on(run(viewer.connection, std::move(bytes)));
  };
  auto frame = [](std::uint8_t version, std::string_view json) {
    std::vector<std::uint8_t> b = {st::kStreamTag};
    auto rest = qz_test::reply_bytes(json, version);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  const std::string inspect = R"({"action":"inspect"})";
  EXPECT_GT(raw(frame(1, inspect)), 0u) << "a readable request is answered";
  EXPECT_EQ(raw(frame(2, inspect)), 0u) << "version byte 2";
  EXPECT_EQ(raw(frame(1, inspect + " x")), 0u) << "bytes after the JSON";
  EXPECT_EQ(raw(frame(1, R"({"action":"select_window","id":0})")), 0u) << "refused by validation";
  for (std::uint32_t length : {0u, 262145u}) {
    std::vector<std::uint8_t> b = {st::kStreamTag};
    auto head = qz_test::frame_header(length);
    b.insert(b.end(), head.begin(), head.end());
    EXPECT_EQ(raw(b), 0u) << "length " << length;
  }
}

TEST(SessionToolsExecutor, RulesOfExecution) {
  namespace stl = qz_stream::session_tools_linux;
  auto none = std::make_shared<const wb::AreaSource>();
  auto tools = stl::HostTools::create(none, true, false);  // the stand-in overlay fails: no whiteboard
  auto deny = [] { return false; };
  auto allow = [] { return true; };
  auto error_of = [&](const Request& r, const stl::Authority& a) -> std::string {
    try {
      (void)tools->execute(r, a);
    } catch (const qz_base::Error& e) {
      return e.message();
    }
    return "";
  };
  EXPECT_EQ(error_of(act::SelectWindow{0}, deny), "invalid window") << "validation wins over authority";
  EXPECT_EQ(error_of(act::Inspect{}, deny), stl::kAuthorityExpired);
  EXPECT_EQ(error_of(act::Participants{}, allow), stl::kNotSupported);
  EXPECT_EQ(error_of(act::Whiteboard{false, {}}, allow), "X11 whiteboard unavailable");
  EXPECT_EQ(error_of(act::FileBoxRemove{"a"}, allow), "File box unavailable");
  const Reply snap = tools->execute(act::Inspect{}, allow);
  ASSERT_TRUE(snap.as_snapshot());
  EXPECT_TRUE(snap.as_snapshot()->capabilities.empty());
  EXPECT_EQ(snap.as_snapshot()->facts, (std::vector<st::Fact>{{"Quenzel", "0.1.0"}}));
}

}  // namespace
