// The viewer's command line and saved settings: one table of argument lists.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/connect/reach.hpp"

#include "base/error.hpp"
#include "client/session/options.hpp"
#include "client/session/conf.hpp"

namespace {

using qz_client::linux::ClientOptions;
using qz_client::linux::resolve_options;
using Args = std::vector<std::string>;

const std::string kFp(64, 'a');
const std::string kUsageStart = "usage: qz-client --host <name> --signal <addr> [--signal-fp <hex>]\n   or:";

struct Case {
  const char* name;
  Args args;
  std::string config;  // the saved settings file
  std::string error;   // expected error (prefix for the usage text), empty for success
  std::function<void(const ClientOptions&)> check;
};

TEST(ClientOptions, ArgumentListsAndSavedSettings) {
  const std::vector<Case> cases = {
      {"direct target", {"--connect", "1.2.3.4:7000", "--fp", kFp}, "", "",
       [](const ClientOptions& o) {
         EXPECT_EQ(o.connect, "1.2.3.4:7000");
         EXPECT_EQ(o.fp, kFp);
         EXPECT_EQ(o.burst, 1u);
         EXPECT_FLOAT_EQ(o.gamepad_deadzone, 0.1f);
         EXPECT_TRUE(o.gamepad && o.gamepad_hotplug && o.overlay && o.overlay_warnings);
       }},
      {"later --connect wins over --host", {"--host", "h", "--connect", "1.2.3.4:7000", "--fp", kFp}, "", "",
       [](const ClientOptions& o) {
         EXPECT_TRUE(o.host.empty());
         EXPECT_EQ(o.connect, "1.2.3.4:7000");
       }},
      {"later --host wins and then needs a directory", {"--connect", "1.2.3.4:7000", "--fp", kFp, "--host", "h"}, "",
       "--host needs --signal <addr> to resolve the name against", nullptr},
      {"host with directory", {"--host", "h", "--signal", "dir:443"}, "", "",
       [](const ClientOptions& o) { EXPECT_EQ(o.signal, "dir:443"); }},
      {"63-character fingerprint", {"--connect", "1.2.3.4:7000", "--fp", std::string(63, 'a')}, "", kUsageStart,
       nullptr},
      {"nothing at all", {}, "", kUsageStart, nullptr},
      {"value option followed by an option", {"--host", "--signal", "x"}, "", "--host needs a value", nullptr},
      {"a lone dash is a value", {"--host", "-", "--signal", "s"}, "", "",
       [](const ClientOptions& o) { EXPECT_EQ(o.host, "-"); }},
      {"value option at the end", {"--connect", "1.2.3.4:7000", "--fp"}, "", "--fp needs a value", nullptr},
      {"stray words are skipped", {"hello", "--connect", "1.2.3.4:7000", "--bogus", "--fp", kFp}, "", "", nullptr},
      {"window size", {"--connect", "a:1", "--fp", kFp, "--window", "1600x900"}, "", "",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.window);
         EXPECT_EQ(o.window->first, 1600u);
         EXPECT_EQ(o.window->second, 900u);
       }},
      {"window with capital X", {"--connect", "a:1", "--fp", kFp, "--window", "1600X900"}, "",
       "--window expects WxH, e.g. 1600x900", nullptr},
      {"window of zero width", {"--connect", "a:1", "--fp", kFp, "--window", "0x900"}, "",
       "--window width and height must be positive", nullptr},
      {"window without height", {"--connect", "a:1", "--fp", kFp, "--window", "1600x"}, "",
       "cannot parse integer from empty string", nullptr},
      {"dead zone of 90", {"--connect", "a:1", "--fp", kFp, "--gamepad-deadzone", "90"}, "", "",
       [](const ClientOptions& o) { EXPECT_FLOAT_EQ(o.gamepad_deadzone, 0.9f); }},
      {"dead zone above 90", {"--connect", "a:1", "--fp", kFp, "--gamepad-deadzone", "90.5"}, "",
       "--gamepad-deadzone expects a percentage from 0 to 90", nullptr},
      {"dead zone NaN", {"--connect", "a:1", "--fp", kFp, "--gamepad-deadzone", "NaN"}, "",
       "--gamepad-deadzone expects a percentage from 0 to 90", nullptr},
      {"empty decoder means automatic", {"--connect", "a:1", "--fp", kFp, "--decoder", ""}, "", "",
       [](const ClientOptions& o) { EXPECT_EQ(o.decoder, ""); }},
      {"unknown decoder", {"--connect", "a:1", "--fp", kFp, "--decoder", "gpu\"x"}, "",
       "unsupported decoder \"gpu\\\"x\"", nullptr},
      {"unknown renderer", {"--connect", "a:1", "--fp", kFp, "--renderer", "gl"}, "", "unsupported renderer \"gl\"",
       nullptr},
      {"client port too large", {"--connect", "a:1", "--fp", kFp, "--client-port", "65536"}, "",
       "number too large to fit in target type", nullptr},
      {"seconds with plus sign", {"--connect", "a:1", "--fp", kFp, "--seconds", "+10"}, "", "",
       [](const ClientOptions& o) { EXPECT_EQ(o.seconds, 10u); }},
      {"seconds not a number", {"--connect", "a:1", "--fp", kFp, "--seconds", "1s"}, "", "invalid digit found in string",
       nullptr},
      {"drop and burst", {"--connect", "a:1", "--fp", kFp, "--drop", "0.1", "--burst", "3"}, "", "",
       [](const ClientOptions& o) {
         EXPECT_DOUBLE_EQ(o.drop, 0.1);
         EXPECT_EQ(o.burst, 3u);
       }},
      {"bad drop", {"--connect", "a:1", "--fp", kFp, "--drop", "x"}, "", "invalid float literal", nullptr},
      {"audio codec", {"--connect", "a:1", "--fp", kFp, "--audio-codec", "flac"}, "", "--audio-codec expects opus or pcm",
       nullptr},
      {"gamepad type", {"--connect", "a:1", "--fp", kFp, "--gamepad-type", "switch"}, "",
       "--gamepad-type supports xbox or ds4; Xbox One and Switch Pro are unavailable", nullptr},
      {"flags and their opposites, last wins", {"--connect", "a:1", "--fp", kFp, "--vsync", "--no-vsync", "--no-overlay",
                                                "--gamepad-rumble", "--no-gamepad", "--upnp", "--relay-only"},
       "", "",
       [](const ClientOptions& o) {
         EXPECT_FALSE(o.vsync);
         EXPECT_FALSE(o.overlay);
         EXPECT_TRUE(o.gamepad_rumble);
         EXPECT_FALSE(o.gamepad);
         EXPECT_TRUE(o.relay_only);
       }},
      {"hot key appended as given", {"--connect", "a:1", "--fp", kFp, "--hotkey-menu", "Ctrl+Shift+F1"}, "", "",
       [](const ClientOptions& o) {
         ASSERT_EQ(o.hotkeys.size(), 1u);
         EXPECT_EQ(o.hotkeys[0].first, "hotkey-menu");
         EXPECT_EQ(o.hotkeys[0].second, "Ctrl+Shift+F1");
       }},
      {"hot key without a key", {"--connect", "a:1", "--fp", kFp, "--hotkey-stats", "ctrl+shift"}, "",
       "a hotkey needs a key, not only modifiers", nullptr},
      {"hot key with an unknown key", {"--connect", "a:1", "--fp", kFp, "--hotkey-stats", "ctrl+banana"}, "",
       "unsupported hotkey key \"banana\"", nullptr},
      {"Team launch", {"--team-workspace", "w", "--team-host", "h"}, "", "",
       [](const ClientOptions& o) {
         EXPECT_EQ(o.team_workspace, "w");
         EXPECT_EQ(o.team_host, "h");
       }},
      {"Team launch needs both ids", {"--team-workspace", "w"}, "",
       "Team launch requires both --team-workspace ID and --team-host ID", nullptr},
      {"Team launch with a relay option", {"--team-workspace", "w", "--team-host", "h", "--relay-only"}, "",
       "--team-workspace/--team-host cannot be combined with legacy destination or relay options", nullptr},
      {"Team launch clears saved destination and relay options", {"--team-workspace", "w", "--team-host", "h"},
       "connect = 1.2.3.4:7000\nfp = " + kFp + "\nrelay-only =\nsignal = d:1\n", "",
       [](const ClientOptions& o) {
         EXPECT_TRUE(o.connect.empty());
         EXPECT_TRUE(o.fp.empty());
         EXPECT_TRUE(o.signal.empty());
         EXPECT_FALSE(o.relay_only);
       }},
      {"saved direct target is used", {}, "connect = 1.2.3.4:7000\nfp = " + kFp + "\n", "",
       [](const ClientOptions& o) { EXPECT_EQ(o.connect, "1.2.3.4:7000"); }},
      {"command line --host drops the saved address and fingerprint", {"--host", "h"},
       "connect = 1.2.3.4:7000\nfp = " + kFp + "\nsignal = d:1\n", "",
       [](const ClientOptions& o) {
         EXPECT_TRUE(o.connect.empty());
         EXPECT_TRUE(o.fp.empty());
         EXPECT_EQ(o.host, "h");
         EXPECT_EQ(o.signal, "d:1");
       }},
      {"command line --connect drops the saved host and fingerprint", {"--connect", "5.6.7.8:1"},
       "host = h\nfp = " + kFp + "\n", kUsageStart, nullptr},
      {"command line overrides a saved value", {"--connect", "a:1", "--fp", kFp, "--seconds", "5"}, "seconds = 9\n", "",
       [](const ClientOptions& o) { EXPECT_EQ(o.seconds, 5u); }},
      {"a malformed saved value fails like the command line", {"--connect", "a:1", "--fp", kFp}, "burst = many\n",
       "invalid digit found in string", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = qz_stream::clientconf::parse(c.config);
    try {
      const ClientOptions o = resolve_options(c.args, saved);
      EXPECT_TRUE(c.error.empty()) << "no error, expected " << c.error;
      if (c.check) c.check(o);
    } catch (const qz_base::Error& e) {
      EXPECT_FALSE(c.error.empty()) << e.what();
      if (!c.error.empty()) {
        EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      }
    }
  }
}

TEST(ClientOptions, RoleArgumentStandsAlone) {
  using qz_client::linux::check_role_argument;
  EXPECT_NO_THROW(check_role_argument({"--support-viewer-stdin"}));
  EXPECT_NO_THROW(check_role_argument({"--connect", "a:1"}));
  for (const Args& args : {Args{"--support-viewer-stdin", "--no-audio"}, Args{"--support-viewer-stdin=1"},
                           Args{"--support-viewer-stdinx"}}) {
    try {
      check_role_argument(args);
      ADD_FAILURE() << args[0];
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), "support viewer requires exactly one role argument");
    }
  }
  const auto support = qz_client::linux::viewer_args({"--support-viewer-stdin"}, true, "123456789012");
  EXPECT_EQ(support, (Args{"--connect", "123456789012", "--fp", std::string(64, '0'), "--no-clipboard", "--no-audio"}));
}

TEST(ClientOptions, ADirectAddressThatIsNoSocketAddressSaysWhatIsWrong) {
  using qz_client::linux::check_connect_address;
  for (const char* good : {"127.0.0.1:7000", "192.168.1.20:1", "[::1]:65535", "[2001:db8::5]:7000"}) {
    EXPECT_NO_THROW(check_connect_address(good)) << good;
  }
  struct Bad {
    const char* text;
    const char* error;  // what follows "--connect <quoted text>: "
  };
  const Bad cases[] = {
      {"localhost:7000", "\"localhost\" is a name, not an IP address (this machine is 127.0.0.1)"},
      {"host.example:7000", "\"host.example\" is a name, not an IP address"},
      {"10.0.0.5", "no port"},
      {"localhost", "no port"},
      {"10.0.0.5:", "no port after the \":\""},
      {"10.0.0.5:0", "the port must be a number from 1 to 65535"},
      {"10.0.0.5:70000", "the port must be a number from 1 to 65535"},
      {"10.0.0.5:7000x", "the port must be a number from 1 to 65535"},
      {"999.0.0.1:7000", "\"999.0.0.1\" is not an IPv4 address"},
      {":7000", "no address before the port"},
      {"::1:7000", "an IPv6 address goes in brackets"},
      {"[::1]", "no port after the address"},
      {"[::1]7000", "a \":\" and the port must follow the \"]\""},
      {"[::1:7000", "the \"[\" of an IPv6 address is not closed"},
      {"[nope]:7000", "\"nope\" is not an IPv6 address"},
      {"[fe80::1%eth0]:7000", "an interface zone (%) is not supported"},
      {"[fe80::1%]:7000", "an interface zone (%) is not supported"},
  };
  for (const auto& c : cases) {
    const std::string expected = std::string("--connect \"") + c.text + "\": " + c.error + "; give the host's IP address";
    try {
      check_connect_address(c.text);
      ADD_FAILURE() << c.text << " was taken";
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
    }
  }
}

TEST(ClientConf, SettingsLinesBecomeArguments) {
  struct C {
    const char* text;
    Args expected;
  };
  const std::vector<C> cases = {
      {"fps = 60\nno-upnp =\n", {"--fps", "60", "--no-upnp"}},
      {"display-name =\ndisplay-name = Ann\n", {"--display-name", "Ann"}},
      {"audio-volume = 3\nAudio-Volume = 4\naudio-output-device = x\n", {"--Audio-Volume", "4"}},
      {"   # comment\n\nnoequals\n = v\n", {}},
      {"k = a=b\r\n", {"--k", "a=b"}},
      {"k = v\r\nk = w", {"--k", "v", "--k", "w"}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qz_stream::clientconf::parse(c.text), c.expected);
  }
}

TEST(ClientConf, FailureLabels) {
  using qz_stream::clientconf::connection_failure_label;
  EXPECT_EQ(connection_failure_label(qz_base::Error("session ended", qz_base::Error("No Candidate Reachable"))),
            "No reachable network path \u2014 check network, VPN, or router");
  EXPECT_EQ(connection_failure_label(qz_base::Error("Direct connection failed; retry")),
            "No reachable network path \u2014 check network, VPN, or router");
  EXPECT_EQ(connection_failure_label(qz_base::Error("something else")),
            "Connection failed \u2014 check host status and try again");
  // The connection layer's own kinds, also beneath context, before the text of the chain.
  EXPECT_EQ(connection_failure_label(qz_base::Error("direct connection failed", qz_net::reach::HostIdentityChanged())),
            "Host identity changed \u2014 reopen this host");
  EXPECT_EQ(connection_failure_label(qz_base::Error("direct connection failed", qz_net::reach::HandshakeRejected())),
            "Secure connection rejected \u2014 reconnect explicitly");
  EXPECT_EQ(connection_failure_label(qz_base::Error("resolve selected Team host", qz_net::reach::HostDesktopUnavailable())),
            "Host desktop unavailable \u2014 sign in to a desktop session on the host, then reconnect");
}

}  // namespace
