// What each viewer of one session may do, and what of it reaches the desktop: qz-host capturing
// an Xvfb desktop, as a Team host (--require-managed-host on an enrolled profile, the fake Team
// controller on loopback) or as an ordinary one, with a first viewer and further viewers that
// join the running session through the host's own serving loop.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/managed/actions.hpp"
#include "host/managed/admission.hpp"
#include "proto/control.hpp"
#include "proto/cursor.hpp"
#include "proto/input.hpp"
#include "stream/managed/records.hpp"
#include "stream/private_files.hpp"
#include "stream/session_tools/exchange.hpp"
#include "tests/fakes/approval_launcher.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/harness/x11_recorder.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/managed/enrollment.hpp"
#include "tests/managed/grant_viewer.hpp"
#include "tests/managed/team_viewer.hpp"

namespace {

namespace asio = boost::asio;
namespace pc = qz_proto::cursor;
namespace pi = qz_proto::input;
namespace st = qz_stream::session_tools;
namespace control = qz_proto::control;
using namespace std::chrono_literals;

// Every wait on the host below is bounded by this, far beyond what any of them takes.
constexpr auto kPatience = 30s;

// A step that outlasts the bound names itself by the line that waited on it: the host's lines
// alone do not say which of a test's steps the host never answered.
template <class T>
T within(qz_base::Runtime& rt, asio::awaitable<T> op, std::source_location where = std::source_location::current()) {
  try {
    return rt.block_on(qz_base::timeout(qz_base::default_clock(), kPatience, std::move(op)));
  } catch (const qz_base::TimedOut&) {
    throw std::runtime_error(fmt::format("the step waited on at {}:{} took longer than {} s", where.file_name(),
                                         where.line(), std::chrono::duration_cast<std::chrono::seconds>(kPatience).count()));
  }
}

// A viewer of the session with its control stream.
struct Joined {
  qz_test::ViewerLink link;
  qz_net::quic::BiStream control;
};

// The control stream as a current viewer opens it: its capability flags and its decoders (H.264
// 4:2:0, which the host's software encoder produces, so a further Team viewer joins), then the
// host's first record.
asio::awaitable<void> open_control(Joined& j) {
  j.control = co_await j.link.connection.open_bi();
  const std::vector<std::uint8_t> tag(1, 1);
  co_await j.control.first.write_all(tag);
  const auto batch = qz_test::control_batch({control::Capabilities{4}, control::VideoFormats{{{0, 0}}}});
  co_await j.control.first.write_all(batch);
  (void)co_await qz_test::read_host_record(j.control.second);
}

// How far a join got, for the message of one that never ends.
enum class JoinStage : int { connecting, presenting_lease, opening_control, awaiting_picture };
constexpr const char* kJoinStages[] = {
    "connecting", "presenting its lease (the host's acknowledgement never came)",
    "opening its control stream (the host's first record never came)", "waiting for its first datagram"};

// A viewer that presents `grant` (a Team host), or none (an ordinary host), then opens its
// control stream; with `picture` it waits for its first datagram, so that it is in the session's
// lists before the call returns. `stage` follows it, read by the test's thread.
asio::awaitable<Joined> join(qz_test::Banner banner, std::optional<qz_test::IssuedGrant> grant,
                             const qz_test::team::ViewerKey* key, bool picture, std::shared_ptr<std::atomic<int>> stage) {
  Joined j;
  j.link = co_await qz_test::connect_viewer(banner);
  stage->store(static_cast<int>(JoinStage::presenting_lease));
  if (grant) (void)co_await qz_test::team::present_lease(j.link, *grant, *key);
  stage->store(static_cast<int>(JoinStage::opening_control));
  co_await open_control(j);
  stage->store(static_cast<int>(JoinStage::awaiting_picture));
  if (picture) (void)co_await j.link.connection.read_datagram();
  co_return j;
}

void leave(Joined& j) {
  j.link.connection.close(0, "done");
  j.link.endpoint.close(0, "done");
}

asio::awaitable<bool> send_input(qz_net::quic::SendStream& send, std::vector<pi::InputMsg> msgs) {
  const auto frame = qz_test::input_frame(msgs);
  co_await send.write_all(frame);
  co_return true;
}

asio::awaitable<bool> send_control(qz_net::quic::SendStream& send, std::vector<control::ControlMsg> items) {
  const auto batch = qz_test::control_batch(items);
  co_await send.write_all(batch);
  co_return true;
}

// The reply to one session-tools request, as JSON (or the failure).
asio::awaitable<std::string> ask(qz_net::quic::Connection c, st::Request request) {
  try {
    const st::Reply reply = co_await st::request(c, std::move(request));
    co_return reply.to_json();
  } catch (const std::exception& e) {
    co_return std::string("failed: ") + e.what();
  }
}

std::string participants_json(const std::vector<std::string>& roles) {
  std::vector<st::Participant> list;
  for (std::size_t i = 0; i < roles.size(); ++i) list.push_back({fmt::format("Participant {}", i + 1), roles[i]});
  return st::Reply::participants(std::move(list)).to_json();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kHostToken(64, 'd');

class SessionRights : public ::testing::Test {
 protected:
  SessionRights()
      : enrolled_(fake_.http_address(), kHostToken),
        rt_(qz_base::Runtime::multi_thread({.name = "qz-rights-viewers", .workers = 2})) {
    fake_.set_host_token(kHostToken);
    enrolled_.enroll_host();
  }
  ~SessionRights() override { rt_.shutdown(5s); }

  // qz-host capturing `display`: a Team host on the enrolled profile, or an ordinary one.
  void start(const std::string& display, bool team, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--capture", "--port", "0", "--encoder", "sw", "--no-audio", "--fps", "30"};
    if (team) args.insert(args.begin(), "--require-managed-host");
    args.insert(args.end(), extra.begin(), extra.end());
    start_with(args, {{"DISPLAY", display}});
  }
  // qz-host with `args`; with --require-managed-host on the enrolled profile.
  void start_with(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    if (std::find(args.begin(), args.end(), "--require-managed-host") != args.end()) {
      env["QUENZEL_PROFILE_DIR"] = enrolled_.root().string();
    }
    host_.emplace(args, env);
    const auto banner = qz_test::read_banner(*host_);
    ASSERT_TRUE(banner) << host_->all();
    banner_ = *banner;
  }
  // A viewer of the running host: a Team viewer with a grant of `terms`, or an ordinary one.
  // A join that never ends names the test's line and how far the viewer got.
  Joined viewer(std::optional<qz_test::LeaseTerms> terms, bool picture = true,
                std::source_location where = std::source_location::current()) {
    std::optional<qz_test::IssuedGrant> grant;
    if (terms) grant = fake_.issue_grant(key_.public_key(), *terms);
    auto stage = std::make_shared<std::atomic<int>>(static_cast<int>(JoinStage::connecting));
    try {
      return ::within(rt_, join(banner_, grant, &key_, picture, stage), where);
    } catch (const std::runtime_error& e) {
      throw failed_step(fmt::format("{}: the viewer was {}", e.what(), kJoinStages[stage->load()]));
    }
  }
  std::optional<std::string> seen(const std::string& prefix) { return host_->line_within(prefix, kPatience); }
  // A bounded step of the test body, which says what the host printed when the host never
  // answered it: a step's line alone does not say where the host stood.
  template <class T>
  T within(qz_base::Runtime& rt, asio::awaitable<T> op, std::source_location where = std::source_location::current()) {
    try {
      return ::within(rt, std::move(op), where);
    } catch (const std::runtime_error& e) {
      throw failed_step(e.what());
    }
  }
  std::runtime_error failed_step(const std::string& what) {
    if (!host_) return std::runtime_error(what);
    return std::runtime_error(fmt::format("{}; the host printed:\n{}", what, host_->all()));
  }
  void stop() {
    host_->signal(SIGTERM);
    EXPECT_EQ(host_->wait(), 0) << host_->all();
  }

  qz_test::FakeTeamController fake_;
  qz_test::team::Enrollment enrolled_;
  qz_base::Runtime rt_;
  qz_test::team::ViewerKey key_;
  std::optional<qz_test::HostProcess> host_;
  qz_test::Banner banner_;
};

qz_test::LeaseTerms terms(const std::string& user, const std::string& permission, bool clipboard,
                          std::optional<bool> owner) {
  qz_test::LeaseTerms t;
  t.user_id = user;
  t.permission = permission;
  t.clipboard = clipboard;
  t.team_owner = owner;
  return t;
}

// Each Team viewer's clipboard and tools follow its own lease (the host admits only leases with
// control, so each takes input): whether its clipboard stream is served, how the launcher lists
// it, and the session's participants as the owner's tools see them. The whiteboard is offered
// because the X11 capture can be parked under it, though the other displays are not kept ready.
TEST_F(SessionRights, EachTeamViewersRightsFollowItsLease) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  qz_test::XClient desk;
  desk.own_compositor_selection();  // the whiteboard's overlay needs a compositor to blend
  start(x.display(), true, {"--no-prestart-displays"});
  struct Case {
    const char* user;
    qz_test::LeaseTerms lease;
    bool input, clipboard;
    const char* role;
  };
  const std::vector<Case> cases = {
      {"owner", terms("owner", "control", true, true), true, true, "Owner"},
      {"member", terms("member", "control", false, false), true, false, "Control"},
      {"guest", terms("guest", "control", true, std::nullopt), true, true, "Control"},
  };
  std::vector<Joined> viewers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    viewers.push_back(viewer(c.lease));
    auto& v = viewers.back();
    auto input = within(rt_, qz_test::open_tagged(v.link.connection, 2));
    EXPECT_EQ(within(rt_, qz_test::next_cursor(input.second)),
              pc::CursorMsg(pc::Mode{static_cast<std::uint8_t>(c.input)}));
    auto clipboard = within(rt_, qz_test::open_tagged(v.link.connection, 3));
    EXPECT_TRUE(seen(c.clipboard ? "O clipboard sharing enabled" : "E clipboard stream refused: --no-clipboard"))
        << host_->all();
  }

  // The launcher's list: each viewer with its own rights.
  namespace ha = qz_stream::host_actions;
  const auto dir = enrolled_.runtime() / "local-actions";
  const auto status_path = dir / fmt::format("status-{}.json", host_->pid());
  std::optional<ha::ActionStatus> status;
  auto listing = [&](std::size_t n) {
    return qz_test::approval::watch_until(dir, [&] {
      try {
        status = ha::read_private_json<ha::ActionStatus>(status_path, ha::kStatusLimit);
      } catch (const std::exception&) {
        status.reset();
      }
      return status && status->viewers.size() == n;
    });
  };
  ASSERT_TRUE(listing(cases.size())) << host_->all();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto it = std::find_if(status->viewers.begin(), status->viewers.end(),
                           [&](const auto& v) { return v.access.account_id == c.user; });
    ASSERT_NE(it, status->viewers.end());
    EXPECT_EQ(it->access.input, c.input);
    EXPECT_EQ(it->access.clipboard, c.clipboard);
    EXPECT_EQ(it->access.files, false) << "the host shares no folder";
  }

  // The participants, in the order they joined, as the owner's tools answer; nobody else's tools
  // answer at all.
  auto& owner = viewers[0];
  EXPECT_EQ(within(rt_, ask(owner.link.connection, st::Request(st::action::Participants{}))),
            participants_json({cases[0].role, cases[1].role, cases[2].role}));
  EXPECT_EQ(within(rt_, ask(viewers[1].link.connection, st::Request(st::action::Participants{}))),
            "failed: session tools require live Team owner control");
  const std::string inspected = within(rt_, ask(owner.link.connection, st::Request(st::action::Inspect{})));
  EXPECT_NE(inspected.find("\"whiteboard\""), std::string::npos) << inspected << host_->all();
  // Once the launcher's list has dropped the member that left, so have the participants.
  leave(viewers[1]);
  ASSERT_TRUE(listing(cases.size() - 1)) << host_->all();
  EXPECT_EQ(within(rt_, ask(owner.link.connection, st::Request(st::action::Participants{}))),
            participants_json({cases[0].role, cases[2].role}));
  for (auto& v : viewers) leave(v);
  stop();
}

// A further Team viewer watches the display the session shows: its display choice is read and
// dropped, while a further viewer of an ordinary host chooses like the first.
TEST_F(SessionRights, OnlyALeaselessFurtherViewerChoosesTheDisplay) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  struct Case {
    const char* what;
    bool team;
    bool applied;
  };
  for (const Case c : {Case{"Team host", true, false}, Case{"ordinary host", false, true}}) {
    SCOPED_TRACE(c.what);
    qz_test::Xvfb x("640x360x24");
    start(x.display(), c.team);
    const auto lease = terms("user-1", "control", true, true);
    Joined first = viewer(c.team ? std::optional(lease) : std::nullopt);
    Joined further = viewer(c.team ? std::optional(lease) : std::nullopt);
    // Its name comes after the choice in one batch: once the name is printed, the choice was read.
    within(rt_, send_control(further.control.first, {control::DisplayChoice{7}, control::ViewerName{"further"}}));
    ASSERT_TRUE(seen("O viewer display name (unverified): further")) << host_->all();
    if (c.applied) {
      ASSERT_TRUE(seen("E client asked for choice 7,")) << host_->all();
    }
    within(rt_, send_control(first.control.first, {control::DisplayChoice{9}}));
    ASSERT_TRUE(seen("E client asked for choice 9,")) << host_->all();
    EXPECT_EQ(occurrences(host_->all(), "client asked for choice 7,"), c.applied ? 1u : 0u) << host_->all();
    leave(first);
    leave(further);
    stop();
  }
}

// A Team viewer's input streams open through its participant: a newer stream takes over, and
// what the older one held is let go, so the letter typed on the newer one is not shifted. An
// ordinary viewer's streams are owners side by side: its Shift stays down.
TEST_F(SessionRights, ATeamViewersNewerInputStreamTakesOverFromItsOlderOne) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  constexpr std::uint16_t kShift = 0xE1, kA = 0x04;
  using R = qz_test::XEventRecord;
  struct Case {
    const char* what;
    bool team;
    std::uint32_t typed;
  };
  for (const Case c : {Case{"Team host", true, 'a'}, Case{"ordinary host", false, 'A'}}) {
    SCOPED_TRACE(c.what);
    qz_test::Xvfb x("640x360x24");
    qz_test::XRecorder rec(x.display());
    start(x.display(), c.team);
    const auto lease = terms("user-1", "control", true, true);
    Joined first = viewer(c.team ? std::optional(lease) : std::nullopt);
    Joined typist = viewer(c.team ? std::optional(lease) : std::nullopt);
    auto older = within(rt_, qz_test::open_tagged(typist.link.connection, 2));
    (void)within(rt_, qz_test::next_cursor(older.second));  // served: the stream has its owner
    within(rt_, send_input(older.first, {pi::Key{kShift, true, 0}}));
    ASSERT_TRUE(rec.wait_for([&](const auto&) { return rec.count(R::KeyDown) >= 1; })) << host_->all();
    auto newer = within(rt_, qz_test::open_tagged(typist.link.connection, 2));
    (void)within(rt_, qz_test::next_cursor(newer.second));
    within(rt_, send_input(newer.first, {pi::Key{kA, true, 0}, pi::Key{kA, false, 0}}));
    ASSERT_TRUE(rec.wait_for([&](const auto&) {
      const auto typed = rec.typed();
      return std::find(typed.begin(), typed.end(), c.typed) != typed.end();
    })) << host_->all();
    std::vector<std::uint32_t> letters;
    for (auto sym : rec.typed()) {
      if (sym != 0xFFE1) letters.push_back(sym);
    }
    EXPECT_EQ(letters, std::vector<std::uint32_t>{c.typed});
    leave(first);
    leave(typist);
    stop();
  }
}

// A further Team viewer whose video format cannot be agreed (it lists no decoders) is closed; its
// input stream, opened at once beside its control stream, waited for its registration and was
// never served, while its control stream was.
TEST_F(SessionRights, AFurtherTeamViewersInputWaitsForItsRegistration) {
  start_with({"--require-managed-host", "--width", "320", "--height", "240", "--port", "0", "--encoder", "sw",
              "--no-audio"});
  const auto lease = terms("user-1", "control", true, true);
  Joined first = viewer(lease);
  auto refused = [](qz_test::Banner b, qz_test::IssuedGrant g,
                    const qz_test::team::ViewerKey& key) -> asio::awaitable<std::pair<std::uint64_t, std::string>> {
    qz_test::ViewerLink v = co_await qz_test::connect_viewer(b);
    (void)co_await qz_test::team::present_lease(v, g, key);
    auto control = co_await qz_test::open_tagged(v.connection, 1);
    const auto caps = qz_test::control_batch({control::Capabilities{4}});
    co_await control.first.write_all(caps);
    (void)co_await qz_test::read_host_record(control.second);
    auto input = co_await qz_test::open_tagged(v.connection, 2);
    auto why = co_await v.connection.closed();
    v.endpoint.close(0, "done");
    co_return std::make_pair(why.code(), why.reason());
  };
  const auto closed = within(rt_, refused(banner_, fake_.issue_grant(key_.public_key(), lease), key_));
  EXPECT_EQ(closed, std::make_pair(std::uint64_t{2}, std::string("viewer capabilities not received"))) << host_->all();
  EXPECT_EQ(host_->all().find("viewer input attached at"), std::string::npos) << host_->all();
  leave(first);
  stop();
}

// The host's close of a viewer, as code and reason.
using Closed = std::pair<std::uint64_t, std::string>;

asio::awaitable<Closed> closed_of(qz_net::quic::Connection c) {
  const auto why = co_await c.closed();
  co_return std::make_pair(why.code(), why.reason());
}

// A Team viewer whose lease does not say whether it is a Team owner: admitted or not, how the
// host closed it.
asio::awaitable<Closed> unstated_viewer(qz_test::Banner b, qz_test::IssuedGrant g, const qz_test::team::ViewerKey& key) {
  qz_test::ViewerLink v = co_await qz_test::connect_viewer(b);
  try {
    (void)co_await qz_test::team::present_lease(v, g, key);
    auto control = co_await qz_test::open_control(v);
    (void)co_await qz_test::read_host_record(control.second);
  } catch (const std::exception&) {
    // Refused: the close says why.
  }
  const Closed why = co_await closed_of(v.connection);
  v.endpoint.close(0, "done");
  co_return why;
}

// With --kick-on-owner-disconnect every lease must say whether its viewer is a Team owner: one
// that does not is refused, as the first viewer and as a further one. A member (its lease says
// false) is served like the owner, and is closed when the last owner leaves.
TEST_F(SessionRights, KickOnOwnerDisconnectServesMembersUntilTheLastOwnerLeaves) {
  start_with({"--require-managed-host", "--width", "320", "--height", "240", "--port", "0", "--encoder", "sw",
              "--no-audio", "--kick-on-owner-disconnect"});
  const Closed refused{3, "Team owner role required"};
  const auto unstated = terms("guest", "control", true, std::nullopt);
  EXPECT_EQ(within(rt_, unstated_viewer(banner_, fake_.issue_grant(key_.public_key(), unstated), key_)), refused)
      << "as the first viewer\n"
      << host_->all();
  Joined owner = viewer(terms("owner", "control", true, true));
  Joined member = viewer(terms("member", "control", true, false));  // served: its first picture came
  EXPECT_EQ(within(rt_, unstated_viewer(banner_, fake_.issue_grant(key_.public_key(), unstated), key_)), refused)
      << "as a further viewer\n"
      << host_->all();
  EXPECT_FALSE(member.link.connection.close_reason()) << host_->all();
  leave(owner);
  EXPECT_EQ(within(rt_, closed_of(member.link.connection)), (Closed{0, "last Team owner disconnected"}))
      << host_->all();
  leave(member);
  stop();
}

// A further Team viewer's streams, `rounds` rounds of kJunkPerRound tools streams that carry
// only their tag, opened after its held stream: the host keeps a bounded number waiting for the
// registration and refuses the rest. In each round but the last the viewer waits for the round's
// last stream to be refused (the host reads streams in turn, so it has then looked at every one
// before it) and resets them all, which gives it its stream credit back, as a peer that wanted
// the host to hold ever more would. The last round is only opened: the viewer goes straight on
// to its control stream, since all of this must come within the half second the host gives a
// further Team viewer for its capabilities, and `refused` looks at that round's last stream once
// the viewer is registered. "" when each looked-at stream was refused, else what happened instead.
constexpr int kJunkPerRound = 20;

struct JunkRounds {
  std::string failed;
  std::optional<qz_net::quic::BiStream> last;  // of the last round, still to be looked at
};

asio::awaitable<std::string> refused(qz_net::quic::BiStream& stream, int round) {
  try {
    auto reading = stream.second.read_some(1);
    (void)co_await qz_base::timeout(qz_base::default_clock(), 10s, std::move(reading));
  } catch (const qz_net::quic::StreamError&) {
    co_return std::string();
  } catch (const qz_base::TimedOut&) {
  } catch (const std::exception& e) {
    co_return fmt::format("round {}: {}", round, e.what());
  }
  co_return fmt::format("round {}: the host kept stream {} waiting", round, kJunkPerRound);
}

asio::awaitable<JunkRounds> reset_streams_past_the_bound(qz_net::quic::Connection c, int rounds) {
  JunkRounds out;
  for (int round = 0; round < rounds; ++round) {
    std::vector<qz_net::quic::BiStream> junk;
    for (int i = 0; i < kJunkPerRound; ++i) junk.push_back(co_await qz_test::open_tagged(c, 11));
    if (round + 1 == rounds) {
      out.last = std::move(junk.back());
      co_return out;
    }
    out.failed = co_await refused(junk.back(), round + 1);
    if (!out.failed.empty()) co_return out;
    for (auto& j : junk) {
      j.first.reset(0);
      j.second.stop(0);
    }
  }
  co_return out;
}

// A further Team viewer may open a stream that waits for its registration before its control
// stream (packets reorder, or are lost, at join): the control stream is still served, the
// registration succeeds, and the held stream is served then. Streams past the bound of those
// that wait are refused, and reset ones do not make room: the viewer is still registered and
// its first held stream served.
TEST_F(SessionRights, AFurtherTeamViewersHeldStreamBeforeItsControlStreamIsServedOnceRegistered) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  start(x.display(), true);
  const auto lease = terms("user-1", "control", true, true);
  Joined first = viewer(lease);
  struct Case {
    const char* what;
    std::uint8_t tag;
    int junk_rounds;  // of streams reset past the bound, after the held stream
  };
  // All of it within the half second the host gives a further Team viewer for its capabilities:
  // a few dozen streams, not the hundreds a peer could send, so that the sanitizer build's
  // slower loop also has them all in first.
  for (const Case c : {Case{"session tools", 11, 0}, Case{"input", 2, 0},
                       Case{"session tools, then streams reset past the bound", 11, 2}}) {
    SCOPED_TRACE(c.what);
    // What came back on the held stream: the tools' reply, or whether the input stream's first
    // cursor record says it takes input.
    auto held_first = [](qz_test::Banner b, qz_test::IssuedGrant g, const qz_test::team::ViewerKey& key,
                         Case c) -> asio::awaitable<std::string> {
      qz_test::ViewerLink v = co_await qz_test::connect_viewer(b);
      (void)co_await qz_test::team::present_lease(v, g, key);
      auto held = co_await qz_test::open_tagged(v.connection, c.tag);
      if (c.tag == 11) {
        const std::vector<std::uint8_t> version(1, st::kVersion);
        co_await held.first.write_all(version);
        co_await st::write_json(held.first, st::Request(st::action::Participants{}));
      }
      JunkRounds junk = co_await reset_streams_past_the_bound(v.connection, c.junk_rounds);
      if (!junk.failed.empty()) co_return junk.failed;
      Joined j{std::move(v), {}};
      co_await open_control(j);
      if (junk.last) {
        const std::string last = co_await refused(*junk.last, c.junk_rounds);
        if (!last.empty()) co_return last;
      }
      std::string got;
      if (c.tag == 11) {
        std::array<std::uint8_t, 1> version{};
        co_await held.second.read_exact(version);
        got = (co_await st::read_json<st::Reply>(held.second)).to_json();
      } else {
        got = (co_await qz_test::next_cursor(held.second)) == pc::CursorMsg(pc::Mode{1}) ? "input" : "no input";
      }
      leave(j);
      co_return got;
    };
    const std::string expected = c.tag == 11 ? participants_json({"Owner", "Owner"}) : "input";
    EXPECT_EQ(within(rt_, held_first(banner_, fake_.issue_grant(key_.public_key(), lease), key_, c)), expected)
        << host_->all();
    // The host says it before it refuses the stream the test saw refused; the line may still be
    // in the pipe then.
    const std::string dropping = "streams already wait for its registration; dropping the ones after them";
    if (c.junk_rounds > 0) {
      EXPECT_TRUE(host_->said(dropping)) << host_->all();
    } else {
      EXPECT_EQ(host_->all().find(dropping), std::string::npos) << host_->all();
    }
  }
  leave(first);
  stop();
}

// A viewer may open stream after stream: a further Team viewer's thousands of tool streams, one
// after another, are each answered, and the session goes on serving it.
TEST_F(SessionRights, AFurtherTeamViewersThousandsOfToolStreamsAreEachAnswered) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  start(x.display(), true);
  const auto lease = terms("user-1", "control", true, true);
  Joined first = viewer(lease);
  Joined further = viewer(lease);
  const int kStreams = 2000;
  const std::string expected = participants_json({"Owner", "Owner"});
  // Each answer is waited for on its own: the bound is for one stream's answer, not for how fast
  // thousands of them go by on a loaded machine.
  int answered = 0;
  std::string last;
  for (; answered < kStreams; ++answered) {
    try {
      // The plain bound: the failure below prints the host's lines once.
      last = ::within(rt_, ask(further.link.connection, st::Request(st::action::Participants{})));
    } catch (const std::runtime_error& e) {
      last = e.what();  // no answer within the bound
    }
    if (last != expected) break;
  }
  EXPECT_EQ(answered, kStreams) << "stream " << answered << ": " << last << host_->all();
  EXPECT_FALSE(further.link.connection.close_reason()) << host_->all();
  leave(further);
  leave(first);
  stop();
}

}  // namespace
