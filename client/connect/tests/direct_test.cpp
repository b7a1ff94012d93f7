// The pure parts of the viewer's lookups: fingerprint text, punch-candidate choice, the mapping
// wait, the plain form of a lookup, the port-mapping switch and the advertised addresses.
#include "client/connect/direct.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/connect/signal_lookup.hpp"

namespace {

using namespace std::chrono_literals;
using qz_net::stunsock::ReflexiveObservation;
using qz_signal::direct::IpFamily;
using qz_signal::direct::PunchCandidates;
using Endpoint = boost::asio::ip::udp::endpoint;
namespace ip = boost::asio::ip;

Endpoint ep(const char* text) { return qz_net::reach::parse_socket_address(text); }
ip::address addr(const char* text) { return ip::make_address(text); }

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const qz_base::Error& e) {
    return e.chain();
  }
  return "";
}

TEST(ParseFingerprint, AcceptsBothCasesAndSurroundingSpaceOnly) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  qz_net::Fingerprint aa;
  aa.fill(0xaa);
  EXPECT_EQ(qz_signal::direct::parse_fingerprint(lower), aa);
  EXPECT_EQ(qz_signal::direct::parse_fingerprint("  " + upper + "\n"), aa);
  const std::string mixed = "00ff10" + std::string(58, '0');
  EXPECT_EQ(qz_signal::direct::parse_fingerprint(mixed)[1], 0xff);

  struct Row {
    std::string text;
    std::string error;
  };
  const std::vector<Row> rows = {
      {std::string(63, 'a'), "invalid host fingerprint"},
      {std::string(65, 'a'), "invalid host fingerprint"},
      {std::string(62, 'a') + "\xc3\xa9", "invalid host fingerprint"},
      {std::string(63, 'a') + "g", "invalid digit found in string"},
      {"+a" + std::string(62, 'a'), "invalid digit found in string"},
      {std::string(31, 'a') + " " + std::string(32, 'a'), "invalid digit found in string"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error_of([&] { qz_signal::direct::parse_fingerprint(row.text); }), row.error) << row.text;
  }
}

TEST(CandidatesForSource, PicksTheFirstSourceThatMatchesACandidate) {
  struct Row {
    std::string name;
    std::vector<Endpoint> candidates;
    std::vector<ReflexiveObservation> sources;
    PunchCandidates expected;
  };
  const std::vector<Row> rows = {
      {"nothing", {}, {}, {}},
      {"three IPv4 candidates, no source: the first two",
       {ep("1.1.1.1:5000"), ep("2.2.2.2:5000"), ep("3.3.3.3:5000")},
       {},
       {{"1.1.1.1:5000", "2.2.2.2:5000"}, IpFamily::V4, std::nullopt}},
      {"IPv6 only without source",
       {ep("[2a00::1]:5000")},
       {},
       {{"[2a00::1]:5000"}, IpFamily::V6, std::nullopt}},
      {"a source whose public IP is a candidate: only candidates of that IP",
       {ep("1.1.1.1:5000"), ep("2.2.2.2:5000"), ep("2.2.2.2:6000")},
       {{ep("9.9.9.9:1"), addr("10.0.0.9")}, {ep("2.2.2.2:7000"), addr("10.0.0.2")}},
       {{"2.2.2.2:5000", "2.2.2.2:6000"}, IpFamily::V4, addr("10.0.0.2")}},
      {"a source of the other family or unspecified is passed over",
       {ep("1.1.1.1:5000")},
       {{ep("1.1.1.1:5000"), addr("::5")}, {ep("1.1.1.1:5000"), addr("0.0.0.0")}},
       {{"1.1.1.1:5000"}, IpFamily::V4, std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(qz_signal::direct::candidates_for_source(row.candidates, row.sources), row.expected);
  }
}

TEST(MappingWaitBudget, ZeroOnlyForAUsableReadyStunObservation) {
  const ReflexiveObservation usable{ep("1.1.1.1:5000"), addr("10.0.0.2")};
  struct Row {
    std::string name;
    std::vector<ReflexiveObservation> observations;
    bool ready;
    qz_base::Duration budget;
  };
  const std::vector<Row> rows = {
      {"not ready", {usable}, false, 10s},
      {"no observation", {}, true, 10s},
      {"usable", {usable}, true, 0s},
      {"no source", {{ep("1.1.1.1:5000"), std::nullopt}}, true, 10s},
      {"loopback source", {{ep("1.1.1.1:5000"), addr("127.0.0.1")}}, true, 10s},
      {"unspecified source", {{ep("1.1.1.1:5000"), addr("0.0.0.0")}}, true, 10s},
      {"multicast source", {{ep("1.1.1.1:5000"), addr("224.0.0.5")}}, true, 10s},
      {"source of the other family", {{ep("1.1.1.1:5000"), addr("2a00::1")}}, true, 10s},
      {"public address with port 80", {{ep("1.1.1.1:80"), addr("10.0.0.2")}}, true, 10s},
      {"private public address", {{ep("192.168.1.2:5000"), addr("10.0.0.2")}}, true, 10s},
      {"the second observation is usable", {{ep("1.1.1.1:80"), addr("10.0.0.2")}, usable}, true, 0s},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(qz_signal::direct::mapping_wait_budget(row.observations, row.ready), row.budget) << row.name;
  }
}

TEST(SafeLookup, KeepsOnlyTheNameOfALookup) {
  const qz_signal::Request full = qz_signal::Lookup{"desk", {"1.2.3.4"}, {"1.2.3.4:5000"}, std::string(32, 'a')};
  EXPECT_EQ(qz_signal::direct::safe_lookup(full), (qz_signal::Request{qz_signal::Lookup{"desk", {}, {}, std::nullopt}}));
  EXPECT_FALSE(qz_signal::direct::safe_lookup(qz_signal::Request{qz_signal::List{}}));
}

TEST(PunchToken, Is32LowercaseHexDigitsAndFreshEachTime) {
  const auto a = qz_signal::direct::make_punch_token();
  const auto b = qz_signal::direct::make_punch_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

// A profile directory of its own, so that settings files are the test's.
class Profile : public ::testing::Test {
 protected:
  Profile() {
    dir_ = std::filesystem::temp_directory_path() / ("qz-viewconn-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    old_ = std::getenv("QUENZEL_PROFILE_DIR") ? std::optional<std::string>(std::getenv("QUENZEL_PROFILE_DIR")) : std::nullopt;
    ::setenv("QUENZEL_PROFILE_DIR", dir_.c_str(), 1);
  }
  ~Profile() override {
    if (old_) {
      ::setenv("QUENZEL_PROFILE_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("QUENZEL_PROFILE_DIR");
    }
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / name) << text;
  }
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

TEST_F(Profile, PortMappingSwitch) {
  using qz_stream::signal_client::upnp_enabled_from;
  struct Row {
    std::string name;
    std::string config;
    std::optional<std::string> env;
    std::vector<std::string> args;
    bool on;
  };
  const std::vector<Row> rows = {
      {"default", "", std::nullopt, {"qz-client"}, true},
      {"environment 0 beats --upnp", "", "0", {"qz-client", "--upnp"}, false},
      {"environment true is not 1", "", "true", {"qz-client"}, false},
      {"empty environment", "", "", {"qz-client"}, false},
      {"environment 1 beats the settings file", "no-upnp = true\n", "1", {"qz-client"}, true},
      {"--no-upnp wins wherever it stands", "", std::nullopt, {"qz-client", "--upnp", "--no-upnp"}, false},
      {"--upnp beats the settings file", "no-upnp = true\n", std::nullopt, {"qz-client", "--upnp"}, true},
      {"a no-upnp entry counts whatever its value", "no-upnp = false\n", std::nullopt, {"qz-client"}, false},
  };
  for (const auto& row : rows) {
    write("config", row.config);
    EXPECT_EQ(upnp_enabled_from(false, row.env, row.args), row.on) << row.name;
  }
  // The host reads host.conf, not the viewer's file.
  write("config", "no-upnp = 1\n");
  write("host.conf", "");
  EXPECT_TRUE(upnp_enabled_from(true, std::nullopt, {"qz-host"}));
}

TEST(AdvertisedAddresses, ExternalEntriesFirstThenUsableInterfaces) {
  using qz_stream::signal_client::advertised_addresses;
  const std::vector<Endpoint> any4 = {ep("0.0.0.0:7000")};
  const std::vector<ip::address> ifs = {addr("127.0.0.1"), addr("169.254.1.1"), addr("10.1.2.3"), addr("1.2.3.4"),
                                        addr("fe80::1"), addr("2a00::5")};
  struct Row {
    std::string name;
    std::vector<Endpoint> bound;
    std::string external;
    std::vector<ip::address> interfaces;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"interfaces of the bound family, loopback and link-local skipped", any4, "", ifs,
       {"10.1.2.3:7000", "1.2.3.4:7000"}},
      {"external entries: port 80, private and other-family ones skipped; repeats kept", any4,
       " 8.8.8.8:9000, 8.8.8.8:80,192.168.1.1:9000,[2a00::9]:9000,8.8.8.8:9000,,", {},
       {"8.8.8.8:9000", "8.8.8.8:9000"}},
      {"an interface equal to an external entry is not repeated", any4, "1.2.3.4:7000", ifs,
       {"1.2.3.4:7000", "10.1.2.3:7000"}},
      {"a socket bound to one address advertises only it", {ep("10.1.2.3:7000")}, "", ifs, {"10.1.2.3:7000"}},
      {"IPv6 in normal form", {ep("[::]:7000")}, "[2a00:0::7]:9000", ifs, {"[2a00::7]:9000", "[2a00::5]:7000"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(advertised_addresses(7000, row.bound, row.external, row.interfaces), row.expected) << row.name;
  }
  std::vector<ip::address> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(ip::make_address("1.2.3." + std::to_string(i)));
  EXPECT_EQ(advertised_addresses(7000, any4, "", twenty).size(), 12u);
}

TEST(SplitCandidates, RelayAddressesAreNotDirectCandidates) {
  qz_signal::HostInfo host;
  host.media_addr = "1.2.3.4:7000";
  host.candidates = {"5.6.7.8:7000", "9.9.9.9:3478"};
  host.relay_addrs = {"9.9.9.9:3478"};
  const auto [direct, relay] = qz_stream::signal_client::split_candidates(host);
  EXPECT_EQ(direct, std::vector<std::string>{"5.6.7.8:7000"});
  EXPECT_EQ(relay, std::vector<std::string>{"9.9.9.9:3478"});
  host.candidates.clear();
  EXPECT_EQ(qz_stream::signal_client::split_candidates(host).first, std::vector<std::string>{"1.2.3.4:7000"});
}

}  // namespace
