#include "launcher/remote/viewer_launch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "launcher/shell/app.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/tests/child_doubles.hpp"
#include "tests/harness/process.hpp"

namespace qz_launcher::viewer_launch {
namespace {

using qz_launcher_test::ended_child;
using qz_launcher_test::wait_exited;
using qz_stream::launcher::Dial;
using Args = std::vector<std::string>;

TEST(ViewerLaunch, ArgumentsPerDial) {
  const std::string fp(64, 'b');
  struct Case {
    const char* what;
    ViewerLaunchPlan plan;
    Args args;
    bool team, touch;
  };
  const Case cases[] = {
      {"address", ViewerLaunchPlan::address("10.0.0.5:7000", fp), {"--connect", "10.0.0.5:7000", "--fp", fp}, false, true},
      {"team", ViewerLaunchPlan::team("w1", "h1"), {"--team-workspace", "w1", "--team-host", "h1"}, true, false},
      {"named without a directory pin", ViewerLaunchPlan::named("desk", "wss://d.example/v1", std::nullopt),
       {"--signal", "wss://d.example/v1", "--host", "desk"}, false, true},
      {"named with a pin", ViewerLaunchPlan::named("desk", "quic://d.example:443", fp),
       {"--signal", "quic://d.example:443", "--host", "desk", "--signal-fp", fp}, false, true},
      // A name the directory sends stays the value of its option.
      {"a name like an option", ViewerLaunchPlan::named("--help", "wss://d", std::nullopt),
       {"--signal", "wss://d", "--host", "--help"}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.plan.args, c.args) << c.what;
    EXPECT_EQ(c.plan.team_key.has_value(), c.team) << c.what;
    EXPECT_EQ(c.plan.touch_connection, c.touch) << c.what;
    EXPECT_FALSE(c.plan.target_name) << c.what;
  }
  EXPECT_EQ(ViewerLaunchPlan::team("w1", "h1").team_key, (TeamKey{"w1", "h1"}));
}

TEST(ViewerLaunch, DuplicateViewersOfATeamHost) {
  using Status = account_effects::TeamHost::Status;
  const auto host = [](std::optional<std::uint32_t> active, std::optional<std::uint32_t> max) {
    account_effects::TeamHost h;
    h.id = "h1";
    h.status = Status::Online;
    h.control = true;
    h.can_join = true;
    h.active_count = active;
    h.max_clients = max;
    return h;
  };
  struct Case {
    const char* what;
    std::vector<account_effects::TeamHost> hosts;
    std::uint64_t running;
    bool stale = false;
    std::string workspace = "w1";
    bool want;
  };
  auto view_only = host(0, 2);
  view_only.control = false;
  auto cannot_join = host(0, 2);
  cannot_join.can_join = std::nullopt;
  auto busy = host(0, 2);
  busy.status = Status::Busy;
  const Case cases[] = {
      {"max 2, none active, one running", {host(0, 2)}, 1, false, "w1", true},
      {"max 2, none active, two running", {host(0, 2)}, 2, false, "w1", false},
      {"directory counts more than run", {host(1, 2)}, 1, false, "w1", true},
      {"directory full", {host(2, 2)}, 1, false, "w1", false},
      {"max 21", {host(0, 21)}, 1, false, "w1", false},
      {"max 20", {host(0, 20)}, 1, false, "w1", true},
      {"max 0", {host(0, 0)}, 1, false, "w1", false},
      {"active count absent", {host(std::nullopt, 2)}, 1, false, "w1", false},
      {"max absent", {host(0, std::nullopt)}, 1, false, "w1", false},
      {"stale list", {host(0, 2)}, 1, true, "w1", false},
      {"another workspace selected", {host(0, 2)}, 1, false, "w2", false},
      {"nothing running", {host(0, 2)}, 0, false, "w1", false},
      {"view only", {view_only}, 1, false, "w1", false},
      {"cannot join", {cannot_join}, 1, false, "w1", false},
      {"busy", {busy}, 1, false, "w1", false},
      {"running above 32 bits", {host(0, 20)}, std::uint64_t(1) << 40, false, "w1", false},
  };
  for (const auto& c : cases) {
    TeamList list{c.workspace, true, c.stale, false, false, &c.hosts};
    EXPECT_EQ(may_launch_additional_team_viewer({"w1", "h1"}, c.running, list), c.want) << c.what;
  }
  const std::vector<account_effects::TeamHost> ok = {host(0, 2)};
  for (auto flag : {&TeamList::loaded, &TeamList::refreshing, &TeamList::unverified}) {
    TeamList list{"w1", true, false, false, false, &ok};
    list.*flag = !(list.*flag);
    EXPECT_FALSE(may_launch_additional_team_viewer({"w1", "h1"}, 1, list));
  }
}

TEST(ViewerLaunch, DaisyChainBlockOnlyForTheExactValue) {
  const auto conf = [](std::optional<std::string> value) {
    qz_stream::settings::Conf c;
    if (value) c.set("block-daisy-chain", *value);
    return c;
  };
  const auto no_host = [] { return LiveHost(std::optional<std::uint32_t>()); };
  const auto a_host = [] { return LiveHost(std::optional<std::uint32_t>(4242)); };
  struct Case {
    std::optional<std::string> value;
    std::function<LiveHost()> live;
    std::optional<std::string> want;
  };
  const std::string hosting = "Daisy-chaining is blocked while this machine is hosting";
  const std::string unknown = "Cannot check for a running host; daisy-chaining stays blocked: lock unreadable";
  const auto unreadable = [&] { return LiveHost(unknown); };
  const Case cases[] = {
      {"never", a_host, hosting},
      {"never", no_host, std::nullopt},
      {"never", unreadable, unknown},
      {"Never", unreadable, std::nullopt},
      {" never", unreadable, std::nullopt},
      {"allow", a_host, std::nullopt},
      {std::nullopt, unreadable, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daisy_chain_refusal(conf(c.value), c.live), c.want) << c.value.value_or("(absent)");
  }
}

TEST(ViewerLaunch, ReapsEndedViewersAndNamesTeamTargetsOnce) {
  struct Case {
    const char* what;
    std::vector<const char*> scripts;  // each a viewer of the same Team target
    bool steal = false;
    bool failed;
  };
  const Case cases[] = {
      {"exit 0", {"exit 0"}, false, false},
      {"exit 1", {"exit 1"}, false, true},
      {"killed by a signal", {"kill -9 $$"}, false, true},
      {"two of one target", {"exit 0", "exit 0"}, false, false},
      {"status read elsewhere", {"exit 0"}, true, true},
  };
  for (const auto& c : cases) {
    std::vector<ViewerChild> children;
    for (const char* s : c.scripts) children.push_back({TeamKey{"w1", "h1"}, ended_child(s, c.steal)});
    const pid_t running = qz_launcher_test::spawn_sh("exec sleep 100000");  // ends only when killed
    children.push_back({std::nullopt, running});
    const auto reaped = reap_viewer_children(children);
    EXPECT_EQ(reaped.failed, c.failed) << c.what;
    EXPECT_EQ(reaped.team_exits, (std::vector<TeamKey>{{"w1", "h1"}})) << c.what;
    ASSERT_EQ(children.size(), 1u) << c.what;
    EXPECT_EQ(children[0].pid, running);
    ::kill(running, SIGKILL);
    wait_exited(running);
    EXPECT_TRUE(reap_viewer_children(children).failed);
    EXPECT_TRUE(children.empty());
  }
}

// A viewer program that writes what it was given and exits with the status its first argument
// ends in ("…:3" exits 3).
struct FakeViewer {
  qz_test::TempDir dir;
  std::filesystem::path program = dir.path() / "qz-client";
  std::filesystem::path record = dir.path() / "record";
  FakeViewer() {
    std::ofstream(program) << "#!/bin/sh\n"
                              "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf 'name=%s\\n' \"$QZ_VIEWER_TARGET_NAME\"; } > "
                           << record.string() << ".tmp\nmv " << record.string() << ".tmp " << record.string()
                           << "\nexit 0\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  std::vector<std::string> recorded() const {
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

struct LaunchingApp {
  FakeViewer viewer;
  qz_test::TempDir profile;
  App app;
  LaunchingApp() {
    app.viewer_program = [this] { return std::optional(viewer.program); };
    app.connections_file = qz_stream::connections::File(profile.path() / "connections");
    // The background pass runs as after the consent; no settings path, so it reads no credential.
    app.first_run.complete = true;
    app.host_settings_path = profile.path() / "host.conf";
    app.live_host = [] { return LiveHost(std::optional<std::uint32_t>()); };
    app.hosted_signed_out = [] { return false; };
  }
  void wait_all() {
    for (const auto& c : app.viewer_children) wait_exited(c.pid);
  }
  std::string file() const {
    std::ifstream in(profile.path() / "connections");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(ViewerLaunch, AppStartsTheViewerWithItsArgumentsAndName) {
  LaunchingApp f;
  const std::string fp(64, 'c');
  f.app.launch("Office", Dial{Dial::Address{"10.0.0.5:7000", fp}});
  EXPECT_EQ(f.app.notice, "Opening Office…");
  ASSERT_EQ(f.app.viewer_children.size(), 1u);
  f.wait_all();
  EXPECT_EQ(f.viewer.recorded(), (Args{"--connect", "10.0.0.5:7000", "--fp", fp, "name=Office"}));
  // The use is recorded under the row's name (added when nothing matched).
  const auto saved = f.app.connections_file->find("Office");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->last);
  // The next frame's pass collects it without a word (exit 0).
  f.app.notice.clear();
  f.app.process_background();
  EXPECT_TRUE(f.app.viewer_children.empty());
  EXPECT_EQ(f.app.notice, "");

  // A name from the Team service that looks like an option stays a value.
  f.app.launch("--evil", Dial{Dial::Team{"--team-host", "--connect"}});
  f.wait_all();
  EXPECT_EQ(f.viewer.recorded(), (Args{"--team-workspace", "--team-host", "--team-host", "--connect", "name=--evil"}));
  EXPECT_FALSE(f.app.connections_file->find("--evil")) << "Team launches touch no saved connection";
}

// The Computers page's rows follow a later connect: the row launched shows its new last use, also
// when its saved connection carries a name other than its identity (renamed by hand, or its
// address edited since it was saved), and no second entry appears beside it.
TEST(ViewerLaunch, ALaunchStampsTheSavedConnectionItsRowCameFrom) {
  const std::string fp(64, 'c');
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"saved by approval", "[10.0.0.7:7000]\naddress = 10.0.0.7:7000\nfingerprint = " + fp + "\n"},
      {"renamed by hand", "[My desk]\naddress = 10.0.0.7:7000\nfingerprint = " + fp + "\n"},
      {"address edited", "[10.0.0.7:7100]\naddress = 10.0.0.7:7000\nfingerprint = " + fp + "\n"},
      {"renamed, one of two", "[Lab]\naddress = 10.0.0.9:7000\nfingerprint = " + fp + "\n\n[My desk]\naddress = "
                              "10.0.0.7:7000\nfingerprint = " + fp + "\n"},
  };
  for (const auto& c : cases) {
    LaunchingApp f;
    std::ofstream(f.profile.path() / "connections") << c.file;
    const auto before = f.app.personal_rows();
    const auto row = std::find_if(before.begin(), before.end(),
                                  [](const auto& r) { return r.address == "10.0.0.7:7000"; });
    ASSERT_NE(row, before.end()) << c.what;
    EXPECT_EQ(row->last_used, "") << c.what;
    f.app.launch(row->name, row->dial);
    f.wait_all();
    const auto after = f.app.personal_rows();
    ASSERT_EQ(after.size(), before.size()) << c.what << ": the launch added a row\n" << f.file();
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].id, before[i].id) << c.what;
      if (after[i].id == row->id) {
        EXPECT_NE(after[i].last_used, "") << c.what << ": the launched row shows no use\n" << f.file();
      } else {
        EXPECT_EQ(after[i].last_used, "") << c.what << ": another row was stamped";
      }
    }
  }
}

// A saved list that exists but cannot be read (a stray Latin-1 byte, a file past the size
// limit) lists no computers, and nothing that would rewrite it may: a launch still opens its
// viewer but leaves the file byte for byte, and says the list was not updated; a removal is
// refused with the reason.
TEST(ViewerLaunch, AnUnreadableSavedListIsNeverRewritten) {
  const std::string fp(64, 'c');
  const std::string latin1 = "[Caf\xe9]\naddress = 10.0.0.7:7000\nfingerprint = " + fp + "\n\n[nas]\nhost = nas\n";
  std::string oversized = "[nas]\nhost = nas\n";
  oversized.resize((4u << 20) + 1, '#');
  struct Case {
    const char* what;
    std::string file;
    Action action;
    std::string notice_start, reason;
  };
  Action launch(Action::Kind::Launch);
  launch.name = "10.0.0.7:7000";
  launch.target = Dial{Dial::Address{"10.0.0.7:7000", fp}};
  Action remove(Action::Kind::RemoveConnection);
  remove.name = "nas";
  const Case cases[] = {
      {"a launch, Latin-1", latin1, launch, "Opening 10.0.0.7:7000… The saved connections were not updated: ",
       "(it is not UTF-8 text); it is left as it is"},
      {"a launch, over the limit", oversized, launch,
       "Opening 10.0.0.7:7000… The saved connections were not updated: ", "(it is larger than 4 MiB)"},
      {"a removal, Latin-1", latin1, remove, "Could not remove nas: ", "(it is not UTF-8 text)"},
  };
  for (const auto& c : cases) {
    LaunchingApp f;
    std::ofstream(f.profile.path() / "connections", std::ios::binary) << c.file;
    EXPECT_TRUE(f.app.personal_rows().empty()) << c.what;
    // The Computers page says why its saved computers are missing.
    {
      qz_launcher::kit::Harness h;
      f.app.tab = 1;
      const std::string texts = h.logged_frame([&] {
        FrameRequests r;
        f.app.draw_frame(r);
      });
      EXPECT_NE(texts.find("Saved computers are not listed: " + (f.profile.path() / "connections").string()),
                std::string::npos)
          << c.what << "\n" << texts;
    }
    f.app.apply(c.action);
    f.wait_all();
    EXPECT_EQ(f.file(), c.file) << c.what << ": the saved list was rewritten";
    EXPECT_EQ(f.app.notice.rfind(c.notice_start, 0), 0u) << c.what << ": " << f.app.notice;
    EXPECT_NE(f.app.notice.find(c.reason), std::string::npos) << c.what << ": " << f.app.notice;
    EXPECT_NE(f.app.notice.find((f.profile.path() / "connections").string()), std::string::npos) << f.app.notice;
    if (c.action.kind == Action::Kind::Launch) {
      EXPECT_EQ(f.viewer.recorded(), (Args{"--connect", "10.0.0.7:7000", "--fp", fp, "name=10.0.0.7:7000"}))
          << c.what << ": the viewer still opens";
    }
  }
  // A readable file is stamped as before.
  LaunchingApp f;
  std::ofstream(f.profile.path() / "connections") << "[nas]\nhost = nas\n";
  f.app.apply(launch);
  f.wait_all();
  EXPECT_EQ(f.app.notice, "Opening 10.0.0.7:7000…");
  EXPECT_TRUE(f.app.connections_file->find("10.0.0.7:7000"));
  EXPECT_TRUE(f.app.connections_file->find("nas"));
}

TEST(ViewerLaunch, AppRefusals) {
  const std::string fp(64, 'c');
  struct Case {
    const char* what;
    std::optional<Dial> dial;
    std::function<void(LaunchingApp&)> setup;
    std::string notice;
  };
  const Case cases[] = {
      {"no dial", std::nullopt, [](LaunchingApp&) {}, "No address known for desk"},
      {"signed out, by name", Dial{Dial::Named{"desk"}}, [](LaunchingApp& f) { f.app.hosted_signed_out = [] { return true; }; },
       "Sign in to connect to your account's devices"},
      {"signed out, an address saved with a host", Dial{Dial::Address{"10.0.0.5:7000", fp}},
       [](LaunchingApp& f) {
         f.app.hosted_signed_out = [] { return true; };
         qz_stream::connections::Connection c{"desk"};
         c.host = "desk";
         f.app.connections_file->upsert(c);
       },
       "Sign in to connect to your account's devices"},
      {"by name without a directory", Dial{Dial::Named{"desk"}}, [](LaunchingApp&) {},
       "No directory configured — cannot dial by name"},
      {"daisy-chain blocked", Dial{Dial::Address{"10.0.0.5:7000", fp}},
       [](LaunchingApp& f) {
         std::ofstream(f.app.host_settings_path) << "block-daisy-chain = never\n";
         f.app.live_host = [] { return LiveHost(std::optional<std::uint32_t>(4242)); };
       },
       "Daisy-chaining is blocked while this machine is hosting"},
      {"the program is missing", Dial{Dial::Address{"10.0.0.5:7000", fp}},
       [](LaunchingApp& f) { std::filesystem::remove(f.viewer.program); }, "Could not start "},
      {"own path unknown", Dial{Dial::Address{"10.0.0.5:7000", fp}},
       [](LaunchingApp& f) {
         f.app.viewer_program = [] { return std::optional<std::filesystem::path>(); };
         f.app.notice = "unchanged";
       },
       "unchanged"},
  };
  for (const auto& c : cases) {
    LaunchingApp f;
    c.setup(f);
    const std::string before = f.file();
    f.app.launch("desk", c.dial);
    EXPECT_EQ(f.app.notice.substr(0, c.notice.size()), c.notice) << c.what;
    EXPECT_TRUE(f.app.viewer_children.empty()) << c.what;
    EXPECT_EQ(f.file(), before) << c.what << ": a refused launch leaves the saved connections alone";
  }
  // Signed out, an address that was never saved with a host still starts.
  LaunchingApp f;
  f.app.hosted_signed_out = [] { return true; };
  f.app.launch("10.0.0.5:7000", Dial{Dial::Address{"10.0.0.5:7000", fp}});
  EXPECT_EQ(f.app.notice, "Opening 10.0.0.5:7000…");
  f.wait_all();
}

TEST(ViewerLaunch, AppRefusesASecondViewerOfATeamHostAndNoticesAFailedOne) {
  LaunchingApp f;
  std::ofstream(f.viewer.program) << "#!/bin/sh\nexec sleep 100000\n";
  std::filesystem::permissions(f.viewer.program, std::filesystem::perms::owner_all);
  f.app.selected_workspace = "w1";
  f.app.team_hosts_loaded = true;
  account_effects::TeamHost h;
  h.id = "h1";
  h.status = account_effects::TeamHost::Status::Online;
  h.control = true;
  h.can_join = true;
  h.active_count = 0;
  h.max_clients = 2;
  f.app.team_hosts = {h};
  std::vector<std::string> refreshed;
  f.app.effects.refresh_team_hosts = [&](const std::string& w) { refreshed.push_back(w); };
  const Dial team{Dial::Team{"w1", "h1"}};
  f.app.launch("Desk", team);
  f.app.launch("Desk", team);
  EXPECT_EQ(f.app.notice, "Opening Desk…") << "max 2 with one running";
  f.app.launch("Desk", team);
  EXPECT_EQ(f.app.notice, "A session for Desk is already opening");
  ASSERT_EQ(f.app.viewer_children.size(), 2u);
  // Both end by a signal: the list goes stale, one refresh starts, the failure is told.
  for (const auto& c : f.app.viewer_children) ::kill(c.pid, SIGTERM);
  f.wait_all();
  f.app.process_background();
  EXPECT_TRUE(f.app.viewer_children.empty());
  EXPECT_EQ(f.app.notice, "Could not connect. Check that the computer is running and screen recording is allowed.");
  EXPECT_TRUE(f.app.team_rows_stale);
  EXPECT_EQ(refreshed, (std::vector<std::string>{"w1"}));
}

}  // namespace
}  // namespace qz_launcher::viewer_launch
