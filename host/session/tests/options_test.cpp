// qz-host's command line: roles, lab checks, options and their cross-checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "host/session/dispatch.hpp"
#include "host/session/options.hpp"

namespace {

using qz_host::Args;
using qz_host::RoleKind;
using qz_host::linux::parse_options;

// The dispatch's services, each call written down: the support child's start and the
// authentication demand answer as a case says; the Team role arguments pass through.
struct FakeDispatch {
  // Names are added in call order and compared as a whole list, so a service called twice, too
  // early or not at all shows up as a mismatch.
  std::vector<std::string> calls;
  // Does nothing by default; a case puts in a function that throws to act out a refused launch
  // record.
  std::function<void()> init = [] {};
  std::function<bool()> required = [] { return false; };
  // What run_host was given. It stays empty when the dispatch stops earlier, and also when the
  // host runs with no arguments; the "host" entry in calls tells the two apart.
  Args ran;

  // The returned functions hold a pointer to this object, so it must outlive them. They look up
  // init and required when called, so a case may replace either one after construction.
  qz_host::DispatchServices services() {
    qz_host::DispatchServices s;
    s.print_capabilities = [this] { calls.push_back("capabilities"); };
    s.init_host_from_stdin = [this] {
      // Written down before init runs, so a start that throws still leaves its "init" entry; the
      // refused launch record is expected as exactly {"init"}.
      calls.push_back("init");
      init();
    };
    s.authentication_required = [this] {
      // Noted before the answer for the same reason: an unreadable marker throws from required and
      // the step must still be in the list.
      calls.push_back("authentication");
      return required();
    };
    s.dispatch_host_args = [this](Args args) {
      calls.push_back("team");
      // Hands the arguments back as a Run with no managed runtime, which makes the dispatch go on
      // to run_host with them.
      return qz_stream::team_host::HostDispatch(qz_stream::team_host::Run{std::move(args), std::nullopt});
    };
    s.run_host = [this](Args args, std::optional<qz_stream::team_host::ManagedHostRuntime>) {
      calls.push_back("host");
      // Kept so that a case can see which arguments the earlier steps removed, such as
      // --support-host-stdin.
      ran = std::move(args);
      return 0;
    };
    return s;
  }
};

// The role detection and, for the roles it leaves to the dispatch, the dispatch itself.
std::string role_error(const Args& args, FakeDispatch& fake) {
  // Both steps sit in one try block, so a refusal by the role detection and one by the dispatch
  // come back the same way; the calls in fake tell which it was. A role refused by decide_role
  // leaves that list empty.
  try {
    auto role = qz_host::decide_role(args);
    // Other roles skip the dispatch and give an empty error. The exit code is dropped, because the
    // cases judge the run by the error, the calls and the arguments passed on.
    if (role.kind == RoleKind::Dispatch) (void)qz_host::dispatch_args(std::move(role.args), fake.services());
  } catch (const qz_base::Error& e) {
    // Other exception types are not caught here, so they fail the test instead of passing for a
    // refusal.
    return e.what();
  }
  return {};
}

// For cases that look at the text alone: the start succeeds and no authentication is demanded, so
// neither service adds an error of its own.
std::string role_error(const Args& args) {
  FakeDispatch fake;
  return role_error(args, fake);
}

TEST(HostRoles, RefusalsComeWithTheirFixedTexts) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{"--linux-session-host", "--port", "7000"}, "Linux persistent service roles require exactly one argument"},
      {{"--linux-session-hostx"}, "Linux persistent service roles require exactly one argument"},
      {{"--linux-session-worker", "--capture"}, "Linux persistent service roles require exactly one argument"},
      {{"--linux-session-service", "--capture"}, "--linux-session-service must be the only argument"},
      {{"--managed-host-capabilities", "--capture"}, "--managed-host-capabilities must be the only argument"},
      {{"--support-host-stdin", "--support-host-stdin"}, "invalid support host role"},
      {{"--support-host-stdin=x"}, "invalid support host role"},
      {{"--lab-loopback"}, "lab modes are currently supported only by the macOS host"},
      {{"--lab-loopback", "--capture"}, "--capture is not allowed in lab mode"},
      {{"--lab-loopback", "--lab-loopback"}, "--lab-loopback may only be specified once"},
      {{"--lab-bind", "8.8.8.8", "--lab-peer", "10.0.0.2"}, "--lab-bind must be an RFC1918 IPv4 address"},
      {{"--lab-bind", "10.0.0.1"}, "--lab-bind requires --lab-peer"},
      {{"--lab-peer", "10.0.0.1"}, "--lab-peer requires --lab-bind"},
      {{"--lab-bind"}, "--lab-bind requires an RFC1918 IPv4 address"},
      {{"--lab-bind", "ten"}, "--lab-bind requires an RFC1918 IPv4 address: invalid IPv4 address syntax"},
      {{"--lab-loopback", "--lab-bind", "10.0.0.1", "--lab-peer", "10.0.0.2"},
       "--lab-loopback conflicts with --lab-bind and --lab-peer"},
      {{"--lab-replay-ack-trim"}, "--lab-replay-ack-trim requires --lab-loopback or --lab-bind/--lab-peer"},
      {{"--lab-bounded-pacing=1"}, "--lab-bounded-pacing takes no value"},
      {{"--lab-bounded-pacing"}, "--lab-bounded-pacing requires --lab-loopback or --lab-bind/--lab-peer"},
      {{"--width", "1280"}, ""},
  };
  // The first argument labels a failure, so a row needs at least one argument: front() on an empty
  // list is undefined.
  for (const auto& c : cases) EXPECT_EQ(role_error(c.args), c.error) << c.args.front();
}

TEST(HostRoles, RoleChoice) {
  EXPECT_EQ(qz_host::decide_role({"--linux-session-host"}).kind, RoleKind::PersistentHost);
  EXPECT_EQ(qz_host::decide_role({"--linux-session-worker"}).kind, RoleKind::SessionWorker);
  const auto service = qz_host::decide_role({"--linux-session-service"});
  EXPECT_EQ(service.kind, RoleKind::SessionService);
  // The service role brings a fixed argument list of its own in place of the one it was started
  // with.
  EXPECT_EQ(service.args, (Args{"--require-managed-host", "--capture", "--capture-backend", "x11"}));
  EXPECT_EQ(qz_host::decide_role({"--width", "640"}).kind, RoleKind::Dispatch);
  // The count of 4 covers both flags with their values. The two addresses come from different
  // private ranges, which is accepted.
  const auto pair = qz_host::parse_lab_mode({"--lab-bind", "192.168.1.2", "--lab-peer", "172.16.0.9"}, 4);
  // An ASSERT, because std::get on the next line would throw if the result held another
  // alternative.
  ASSERT_TRUE(std::holds_alternative<qz_host::LabPair>(pair));
  EXPECT_EQ(std::get<qz_host::LabPair>(pair).peer.to_string(), "172.16.0.9");
  // Only the first `count` arguments are read.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(qz_host::parse_lab_mode({"--width", "--lab-loopback"}, 1)));
}

// The dispatch's steps in their order: the capability probe before anything is read; the
// support child's start (which reads the launch record) before the installation is asked about
// browser hosting; lab modes after both; the Team role arguments, then the host, last.
TEST(HostDispatch, StepsInTheirOrder) {
  const std::string refused = "browser hosting is unavailable in anonymous support mode";
  struct Case {
    const char* name;
    Args args;
    std::function<void()> init;
    std::function<bool()> required;
    std::vector<std::string> calls;
    std::string error;
    Args ran;
  };
  const auto fine = [] {};
  const auto record_refused = [] { qz_base::fail("invalid support IPC frame"); };
  const auto yes = [] { return true; };
  const auto no = [] { return false; };
  // The return type is spelled out because the body has no return statement: it would be deduced
  // as void, which does not convert to std::function<bool()>.
  const auto unreadable = []() -> bool { qz_base::fail("invalid support protection marker"); };
  const Case cases[] = {
      {"probe", {"--managed-host-capabilities"}, record_refused, unreadable, {"capabilities"}, "", {}},
      {"support", {"--width", "8", "--support-host-stdin"}, fine, no, {"init", "authentication", "team", "host"}, "",
       {"--width", "8"}},
      {"ordinary", {"--capture"}, fine, no, {"init", "authentication", "team", "host"}, "", {"--capture"}},
      {"launch record refused", {"--support-host-stdin", "--browser-host"}, record_refused, yes, {"init"},
       "invalid support IPC frame", {}},
      {"browser hosting refused", {"--support-host-stdin", "--browser-host"}, fine, yes, {"init", "authentication"},
       refused, {}},
      {"browser hosting refused before lab modes", {"--browser-host", "--lab-loopback"}, fine, yes,
       {"init", "authentication"}, refused, {}},
      {"browser hosting without the demand", {"--browser-host"}, fine, no, {"init", "authentication", "team", "host"},
       "", {"--browser-host"}},
      {"an appended value is another argument", {"--browser-host=1"}, fine, yes,
       {"init", "authentication", "team", "host"}, "", {"--browser-host=1"}},
      {"marker unreadable", {"--lab-loopback"}, fine, unreadable, {"init", "authentication"},
       "invalid support protection marker", {}},
      {"lab mode", {"--lab-loopback"}, fine, no, {"init", "authentication"},
       "lab modes are currently supported only by the macOS host", {}},
      {"role refused before the record", {"--support-host-stdin=x"}, record_refused, no, {}, "invalid support host role",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each row, since calls and ran would otherwise carry over from the row
    // before.
    FakeDispatch fake;
    fake.init = c.init;
    fake.required = c.required;
    // This has to come first: it runs the dispatch that fills the calls and arguments checked
    // below.
    EXPECT_EQ(role_error(c.args, fake), c.error);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(fake.ran, c.ran);
  }
}

// Start-up's role checks, in their order, before anything is opened.
TEST(HostStartRoles, RefusalsInTheirOrder) {
  using qz_host::linux::StartRoles;
  struct Case {
    StartRoles roles;
    std::string error;
  };
  // Roles left out of a row keep their defaults. Rows that break two rules at once fix the order:
  // with authentication demanded and local approval set, the authentication text wins; with both
  // owner options set and no managed host, --kick-on-owner-disconnect is named before
  // --require-local-approval. Support together with a managed host is refused even though either
  // one alone satisfies the authentication demand.
  const Case cases[] = {
      {{}, ""},
      {{.support = true, .managed = true, .authentication_required = true}, "anonymous support is unavailable on Team hosts"},
      {{.authentication_required = true}, "this installation requires authenticated support or Team hosting"},
      {{.authentication_required = true, .require_local_approval = true},
       "this installation requires authenticated support or Team hosting"},
      {{.support = true, .authentication_required = true}, ""},
      {{.managed = true, .authentication_required = true, .kick_on_owner_disconnect = true, .require_local_approval = true},
       ""},
      {{.kick_on_owner_disconnect = true, .require_local_approval = true},
       "--kick-on-owner-disconnect requires a managed Team host"},
      {{.support = true, .require_local_approval = true}, "--require-local-approval requires a managed Team host"},
  };
  // The rows have no names, so the index identifies a failing one.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string error;
    try {
      qz_host::linux::check_start_roles(cases[i].roles);
    } catch (const qz_base::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, cases[i].error) << "case " << i;
  }
  // The second argument is the error text for an empty list; with two ports given it goes unused
  // and the first port is returned.
  EXPECT_EQ(qz_host::linux::first_media_port({7000, 7001}, "none"), 7000);
  try {
    (void)qz_host::linux::first_media_port({}, "managed host has no bound media endpoint");
    // Reached only if the call returned; without it the test would pass when nothing is thrown.
    ADD_FAILURE() << "no port was refused";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "managed host has no bound media endpoint");
  }
}

// The result of one parse. After a refusal, parsed keeps its default values and must not be read
// as options, while warnings given before the refusal remain.
struct Parsed {
  std::string error;
  qz_host::linux::ParsedOptions parsed;
  std::vector<std::string> warnings;
};

Parsed parse(const Args& args) {
  Parsed p;
  try {
    // "box" is handed in as the host name to use when the arguments name none, which is why the
    // row without arguments expects it in o.name.
    p.parsed = parse_options(args, "box", [&](const std::string& line) { p.warnings.push_back(line); });
  } catch (const qz_base::Error& e) {
    p.error = e.what();
  }
  return p;
}

TEST(HostOptions, ValuesAndRefusals) {
  using qz_codec_core::Chroma;
  using qz_codec_core::Codec;
  // A row either expects an error or may look at the parsed options; check is nullptr where
  // acceptance alone is the point.
  struct Case {
    Args args;
    std::string error;
    std::function<void(const qz_host::linux::HostRunOptions&)> check;
  };
  // Limits are tried on both sides. 70000 does not fit a 16-bit port. A tenth of 600 Mbit/s is
  // exactly the 60 Mbit/s ceiling, while 601 gives 60.1 and is refused. A repeated option takes
  // its last value, so --fps 30 --fps 50 gives 50. For --encode-height 720, a 30x2000 picture
  // scales to 30 * 720 / 2000 = 10.8 wide, reported as 10 and below the 16 pixel minimum. The
  // --virtual-displays rows add one missing condition at a time until the last is accepted.
  const Case cases[] = {
      {{}, "", [](const auto& o) {
         EXPECT_EQ(o.width, 1280u);
         EXPECT_EQ(o.height, 720u);
         EXPECT_EQ(o.fps, 60u);
         EXPECT_EQ(o.mbps, 12u);
         EXPECT_EQ(o.port, 7000);
         EXPECT_EQ(o.name, "box");
         EXPECT_TRUE(o.input && o.clipboard && o.audio);
         EXPECT_EQ(qz_host::linux::preferred_codec(o), Codec::Hevc);
       }},
      {{"--port", "70000"}, "number too large to fit in target type", nullptr},
      {{"--fps", "-1"}, "invalid digit found in string", nullptr},
      {{"--fps", ""}, "cannot parse integer from empty string", nullptr},
      {{"--fps", "+30"}, "", [](const auto& o) { EXPECT_EQ(o.fps, 30u); }},
      {{"--fps", "30", "--fps", "50"}, "", [](const auto& o) { EXPECT_EQ(o.fps, 50u); }},
      {{"--width"}, "missing value", nullptr},
      {{"--codec", "AUTO"}, "", [](const auto& o) { EXPECT_FALSE(o.codec); }},
      {{"--codec", "vp9"}, "unknown codec \"vp9\" (expected h264 or hevc)", nullptr},
      {{"--capture-backend", "X11"}, "",
       [](const auto& o) { EXPECT_EQ(o.capture_backend, qz_host::linux::CaptureBackend::X11); }},
      {{"--capture-backend", "Wayland"}, "",
       [](const auto& o) { EXPECT_EQ(o.capture_backend, qz_host::linux::CaptureBackend::Portal); }},
      {{"--capture-backend", "drm"}, "unknown backend \"drm\" (expected auto, x11 or pipewire)", nullptr},
      {{"--chroma", "444", "--codec", "h264"}, "--chroma 420-10, 444, and 444-10 require --codec hevc", nullptr},
      {{"--chroma", "444"}, "", [](const auto& o) { EXPECT_EQ(o.chroma, Chroma::Yuv444_8); }},
      {{"--chroma", "444", "--encoder", "sw"}, "", [](const auto& o) {
         // With the software encoder and no codec named, 4:4:4 gives way to 4:2:0 and H.264
         // without an error. The next row shows that a codec named outright is kept.
         EXPECT_EQ(o.chroma, Chroma::Yuv420_8);
         EXPECT_EQ(qz_host::linux::preferred_codec(o), Codec::H264);
       }},
      {{"--encoder", "sw", "--codec", "hevc"}, "",
       [](const auto& o) { EXPECT_EQ(qz_host::linux::preferred_codec(o), Codec::Hevc); }},
      {{"--chroma", "422", "--codec", "hevc"},
       "the Linux NVENC host does not encode 4:2:2; use --chroma 420, 420-10, 444, or 444-10", nullptr},
      {{"--virtual-displays"}, "--virtual-displays requires --capture", nullptr},
      {{"--virtual-displays", "--capture", "--capture-backend", "x11"},
       "--virtual-displays requires a Wayland ScreenCast portal, not X11", nullptr},
      {{"--virtual-displays", "--capture", "--display", "1"},
       "--virtual-displays creates one portal output; --display must be 0", nullptr},
      {{"--virtual-displays", "--capture"},
       "--virtual-displays is view-only until Wayland input is supported; also pass --no-input", nullptr},
      {{"--virtual-displays", "--capture", "--no-input"}, "", [](const auto& o) { EXPECT_TRUE(o.virtual_displays); }},
      {{"--fec", "sometimes"}, "--fec expects adaptive, fixed or off, got \"sometimes\"", nullptr},
      // The sender's estimate runs from a tenth of the bitrate up to 60 Mbit/s.
      {{"--mbps", "1"}, "", [](const auto& o) { EXPECT_EQ(o.mbps, 1u); }},
      {{"--mbps", "0"}, "--mbps 0: the host takes at least 1 Mbit/s (its encoder and sender cannot start from 0)",
       nullptr},
      {{"--mbps", "600"}, "", [](const auto& o) { EXPECT_EQ(o.mbps, 600u); }},
      {{"--mbps", "601"},
       "--mbps 601: the host takes at most 600 Mbit/s (its sender estimates from a tenth of it up to 60 Mbit/s)",
       nullptr},
      // Picture sizes: the bounds, then what the software encoder takes of the sizes tried first.
      {{"--width", "0"}, "--width 0: the host takes picture sides of 1 to 16384 pixels", nullptr},
      {{"--height", "16385"}, "--height 16385: the host takes picture sides of 1 to 16384 pixels", nullptr},
      {{"--width", "15"}, "--width 15: the software encoder cannot take it (picture 15x720 is smaller than 16x16)",
       nullptr},
      {{"--width", "16", "--height", "16"}, "", nullptr},
      {{"--width", "3841", "--height", "2161"}, "", nullptr},  // encoded at 3840x2160
      {{"--height", "3842", "--width", "720", "--encoder", "sw"},
       "--height 3842: the software encoder cannot take it (picture 720x3842 is larger than 3840x2160)", nullptr},
      // The automatic choice may start on a smaller size of the ladder; the software encoder may not.
      {{"--width", "16384", "--height", "9216"}, "", nullptr},
      {{"--width", "16384", "--height", "9216", "--encoder", "sw"},
       "--width 16384: the software encoder cannot take it (picture 16384x9216 is larger than 3840x2160)", nullptr},
      {{"--width", "4000"}, "--width 4000: the software encoder cannot take it (picture 4000x720 is larger than 3840x2160)",
       nullptr},
      {{"--width", "30", "--height", "2000", "--encode-height", "720"},
       "--encode-height 720: the software encoder cannot take it (picture 10x720 is smaller than 16x16)", nullptr},
      // NVENC and a captured desktop bring their own limits and sizes.
      {{"--width", "4000", "--encoder", "nvenc"}, "", nullptr},
      {{"--width", "4000", "--capture"}, "", nullptr},
      {{"--width", "0", "--capture"}, "--width 0: the host takes picture sides of 1 to 16384 pixels", nullptr},
      {{"--key-path", "--width", "--no-audio"}, "", [](const auto& o) {
         EXPECT_EQ(o.width, 1280u);  // the value of --key-path is consumed whatever it looks like
         // Shows that --key-path took exactly one argument: --no-audio behind it still counts as
         // an option.
         EXPECT_FALSE(o.audio);
       }},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    // Joins the arguments into a label, since the table has a row with none and front() could not
    // be used here.
    std::string label = c.args.empty() ? "(none)" : "";
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(p.error, c.error) << label;
    // The options are looked at only after a successful parse, so a refusal does not add failures
    // about default values. The second test is needed because calling an empty std::function
    // throws.
    if (p.error.empty() && c.check) c.check(p.parsed.options);
  }
}

TEST(HostOptions, UnknownArgumentsAreReportedOneByOne) {
  // "bar" gets its own warning because an unknown option is not assumed to take a value. Parsing
  // goes on after both, so --logout still takes effect.
  const Parsed p = parse({"--foo", "bar", "--logout"});
  EXPECT_EQ(p.warnings, (std::vector<std::string>{"ignoring --foo", "ignoring bar"}));
  EXPECT_TRUE(p.parsed.logout);
}

TEST(HostOptions, HostNameDefault) {
  using qz_host::linux::default_host_name;
  // The surrounding blanks and the newline are trimmed and the name is put in lower case.
  EXPECT_EQ(default_host_name(std::string("  Studio-PC \n"), std::nullopt), "studio-pc");
  EXPECT_EQ(default_host_name(std::string("   "), std::string("other")), "host");  // blank: no file read
  // With no first name the second is used, trimmed in the same way; lower case reaches beyond
  // ASCII, so Ä becomes ä.
  EXPECT_EQ(default_host_name(std::nullopt, std::string("ÄRBEIT\n")), "ärbeit");
  // A lone 0xff byte is not valid UTF-8. Such a name counts as absent and the second one is used,
  // unlike the blank name above, which ends at "host".
  EXPECT_EQ(default_host_name(std::string("\xff"), std::string("fallback\n")), "fallback");
  EXPECT_EQ(default_host_name(std::nullopt, std::nullopt), "host");
}

}  // namespace
