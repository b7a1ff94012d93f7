/*
 * Feeds the gateway functions invented route tables, gateway texts and interface lists, so the
 * expected answers do not depend on the machine that runs the tests. Two small builders assemble
 * lines in the Linux IPv4 and IPv6 route table formats, and default_route_in must pick a router
 * from them or throw. Interfaces are passed as a callable: kInterfaces describes one fixed
 * machine, and some tests swap in a callable that throws to see who swallows the error and who
 * lets it through. The final test alone reads the real interfaces of the host.
 */
#include "net/gateway.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace {

namespace gateway = qz_net::gateway;
namespace ip = boost::asio::ip;
using gateway::DefaultGateway;
using gateway::Endpoint;
using gateway::InterfaceAddress;

// A machine with eth0 (index 2: an IPv4 address, a link-local and two global IPv6 addresses, one
// unique-local), wlan0 (index 3, one global IPv6), and "tun9" with no listed address at all.
std::vector<InterfaceAddress> fixture_interfaces() {
  // The order within eth0 matters: fd00::20 and 2001:db8::20 stand before 2a01:4f8::20, so a
  // search that simply took the first IPv6 address would fail the media address test. "ghost" has
  // an address but no index, to show that being listed is not enough.
  return {
      {"lo", ip::make_address("127.0.0.1"), 1},
      {"eth0", ip::make_address("192.168.1.20"), 2},
      {"eth0", ip::make_address("fd00::20"), 2},
      {"eth0", ip::make_address("2001:db8::20"), 2},
      {"eth0", ip::make_address("2a01:4f8::20"), 2},
      {"eth0", ip::make_address("2a01:4f8::21"), 2},
      {"wlan0", ip::make_address("2a02:8100::5"), 3},
      {"ghost", ip::make_address("10.9.9.9"), std::nullopt},
  };
}
// Holds the function itself, not its result, so the list is built when the code under test calls
// it.
const gateway::InterfaceList kInterfaces = fixture_interfaces;

constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string route_line(const std::string& iface, const std::string& dest, const std::string& gw,
                       const std::string& flags, const std::string& metric, const std::string& mask) {
  return iface + "\t" + dest + "\t" + gw + "\t" + flags + "\t0\t0\t" + metric + "\t" + mask + "\t0\t0\t0\n";
}

// Unlike the IPv4 table, the address digits here are in network order, the metric is hex and the
// interface name comes last. The source prefix is fixed at zero.
std::string v6_line(const std::string& dest, const std::string& plen, const std::string& hop,
                    const std::string& metric, const std::string& flags, const std::string& iface) {
  return dest + " " + plen + " 00000000000000000000000000000000 00 " + hop + " " + metric +
         " 00000001 00000000 " + flags + " " + iface + "\n";
}

const std::string kZero32(32, '0');

TEST(GatewayTable, Ipv4PicksTheBestUsableDefaultRoute) {
  // A row holds either the server as "address:port" or an empty string for a table that must be
  // refused.
  struct Case {
    const char* name;
    std::string table;
    std::string server;  // empty: "no usable default gateway"
  };
  const Case cases[] = {
      {"the example line", std::string(kRouteHeader) + route_line("eth0", "00000000", "0101A8C0", "0003", "100", "00000000"),
       "192.168.1.1:5351"},
      {"smallest metric wins wherever it stands",
       std::string(kRouteHeader) + route_line("eth0", "00000000", "0101A8C0", "0003", "600", "00000000") +
           route_line("eth0", "00000000", "FE01A8C0", "0003", "100", "00000000"),
       "192.168.1.254:5351"},
      {"equal metrics: the first line wins",
       route_line("eth0", "00000000", "0101A8C0", "0003", "100", "00000000") +
           route_line("eth0", "00000000", "FE01A8C0", "0003", "100", "00000000"),
       "192.168.1.1:5351"},
      {"on-link default route (no gateway bit) is ignored",
       route_line("eth0", "00000000", "0101A8C0", "0001", "0", "00000000"), ""},
      {"public router refused", route_line("eth0", "00000000", "017100CB", "0003", "100", "00000000"), ""},
      {"VPN split routes are not default routes",
       route_line("eth0", "00000000", "0101A8C0", "0003", "50", "00000080") +
           route_line("eth0", "00000080", "0101A8C0", "0003", "50", "00000080"),
       ""},
      {"interface without listed address", route_line("tun9", "00000000", "0101A8C0", "0003", "1", "00000000"), ""},
      {"interface with listed address but no index",
       route_line("ghost", "00000000", "0101A8C0", "0003", "1", "00000000"), ""},
      {"numeric interface name is its own index",
       route_line("7", "00000000", "0100000A", "0003", "1", "00000000"), "10.0.0.1:5351"},
      {"CRLF lines and a last line without newline",
       "eth0 00000000 0101A8C0 0003 0 0 +100 00000000\r\n" + std::string("eth0 00000000 FE01A8C0 0003 0 0 5 00000000"),
       "192.168.1.254:5351"},
      {"a negative metric disqualifies", route_line("eth0", "00000000", "0101A8C0", "0003", "-1", "00000000"), ""},
      {"a metric beyond 32 bits disqualifies",
       route_line("eth0", "00000000", "0101A8C0", "0003", "4294967296", "00000000"), ""},
      {"a bad hex gateway disqualifies", route_line("eth0", "00000000", "0101A8CG", "0003", "1", "00000000"), ""},
      {"a short line disqualifies", "eth0 00000000 0101A8C0 0003 0 0 1\n", ""},
      {"empty table", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.server.empty()) {
      try {
        // The second argument selects the table format: true here for IPv4, false in the IPv6
        // test.
        gateway::default_route_in(c.table, true, kInterfaces);
        ADD_FAILURE() << "expected a failure";
      } catch (const qz_base::Error& e) {
        EXPECT_STREQ(e.what(), "no usable default gateway");
      }
    } else {
      const auto gw = gateway::default_route_in(c.table, true, kInterfaces);
      std::ostringstream text;
      // Streaming the endpoint checks address and port in one comparison, and a failure prints
      // both in readable form.
      text << gw.server;
      EXPECT_EQ(text.str(), c.server);
    }
  }
}

TEST(GatewayTable, Ipv4ResultCarriesTheInterfaceIndex) {
  const auto gw = gateway::default_route_in(route_line("eth0", "00000000", "0101A8C0", "0003", "100", "00000000"),
                                            true, kInterfaces);
  // The route line names just "eth0"; the 2 can come only from the interface list.
  EXPECT_EQ(gw.interface, 2u);
  EXPECT_EQ(gw.server.address(), ip::make_address("192.168.1.1"));
}

TEST(GatewayTable, Ipv6RoutesAndScopes) {
  // Hop fields need 32 hex digits: 4 + 27 + 1 here and 8 + 23 + 1 for the next one.
  const std::string fe80_1 = "fe80" + std::string(27, '0') + "1";
  const std::string doc_1 = "20010db8" + std::string(23, '0') + "1";
  struct Case {
    const char* name;
    std::string table;
    std::optional<DefaultGateway> want;
  };
  // A link-local router is meaningless without its interface, so fe80::1 must carry scope 2, while
  // a global router keeps scope 0 and reports the interface separately. Prefix "40" is hex for 64,
  // hence no default route. Flags ending in 2 instead of 3 lack the up bit. Metrics compare as
  // hex: 0xff is 255 and beats 0x400, which is 1024, so wlan0 with index 3 wins from the second
  // line. Putting "1" before fe80_1 gives 33 digits, too many for an address.
  const Case cases[] = {
      {"link-local router gets the interface as scope",
       v6_line(kZero32, "00", fe80_1, "00000400", "00450003", "eth0"),
       DefaultGateway{Endpoint(ip::address_v6(ip::make_address_v6("fe80::1").to_bytes(), 2), 5351), 2}},
      {"global router has scope 0", v6_line(kZero32, "00", doc_1, "00000400", "00450003", "eth0"),
       DefaultGateway{Endpoint(ip::make_address("2001:db8::1"), 5351), 2}},
      {"on-link route (next hop ::) is skipped", v6_line(kZero32, "00", kZero32, "00000400", "00450003", "eth0"),
       std::nullopt},
      {"not a default prefix", v6_line(kZero32, "40", fe80_1, "00000400", "00450003", "eth0"), std::nullopt},
      {"route down", v6_line(kZero32, "00", fe80_1, "00000400", "00450002", "eth0"), std::nullopt},
      {"lower hex metric wins",
       v6_line(kZero32, "00", fe80_1, "00000400", "00450003", "eth0") +
           v6_line(kZero32, "00", doc_1, "000000ff", "00450003", "wlan0"),
       DefaultGateway{Endpoint(ip::make_address("2001:db8::1"), 5351), 3}},
      {"multicast next hop refused",
       v6_line(kZero32, "00", "ff02" + std::string(27, '0') + "1", "00000400", "00450003", "eth0"), std::nullopt},
      {"next hop longer than 128 bits", v6_line(kZero32, "00", "1" + fe80_1, "00000400", "00450003", "eth0"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.want) {
      EXPECT_THROW(gateway::default_route_in(c.table, false, kInterfaces), qz_base::Error);
      continue;
    }
    const auto gw = gateway::default_route_in(c.table, false, kInterfaces);
    EXPECT_EQ(gw.server, c.want->server);
    // Checked apart from the endpoint so that a wrong scope shows up as two differing numbers.
    EXPECT_EQ(gw.server.address().to_v6().scope_id(), c.want->server.address().to_v6().scope_id());
    EXPECT_EQ(gw.interface, c.want->interface);
  }
}

TEST(GatewayParse, ChecksScopeAddressAndRouterClass) {
  // `index` is the interface the caller asks for, with 0 meaning none given; `interface` is the
  // one the parsed gateway must report.
  struct Case {
    const char* text;
    std::uint32_t index;
    const char* error;  // null: success with `interface`
    std::uint32_t interface;
  };
  const Case cases[] = {
      {"fe80::1%eth9", 2, "invalid gateway scope", 0},
      {"fe80::1%3", 2, "gateway scope does not match its interface", 0},
      {"fe80::1%3", 0, nullptr, 3},
      {"fe80::1%eth0", 2, nullptr, 2},
      {"fe80::1%+3", 0, nullptr, 3},
      {"router.lan", 2, "gateway must be a numeric IP", 0},
      {"192.168.1", 2, "gateway must be a numeric IP", 0},
      {"203.0.113.1", 2, "gateway is not a usable local router", 0},
      {"172.32.0.1", 2, "gateway is not a usable local router", 0},
      {"172.31.255.254", 0, nullptr, 0},
      {"10.1.2.3", 0, nullptr, 0},
      {"::", 2, "gateway is not a usable local router", 0},
      {"::1", 2, "gateway is not a usable local router", 0},
      {"ff02::1", 2, "gateway is not a usable local router", 0},
      {"::ffff:192.168.1.1", 2, "gateway is not a usable local router", 0},
      {"fe80::1", 0, "gateway is not a usable local router", 0},
      {"fd00::1", 4, nullptr, 4},
      {"2a01:4f8::1", 4, nullptr, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " index " + std::to_string(c.index));
    if (c.error) {
      try {
        gateway::parse_gateway_in(c.text, c.index, kInterfaces);
        ADD_FAILURE() << "expected " << c.error;
      } catch (const qz_base::Error& e) {
        EXPECT_EQ(e.message(), c.error);
      }
    } else {
      const auto gw = gateway::parse_gateway_in(c.text, c.index, kInterfaces);
      EXPECT_EQ(gw.interface, c.interface);
      EXPECT_EQ(gw.server.port(), 5351);
    }
  }
}

TEST(GatewayParse, NumericIpErrorKeepsTheParserCause) {
  try {
    gateway::parse_gateway_in("not-an-ip", 2, kInterfaces);
    FAIL();
  } catch (const qz_base::Error& e) {
    // The short message hides what the address parser said, so the original error must stay
    // reachable through source().
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.message(), "gateway must be a numeric IP");
  }
}

TEST(GatewayInterfaces, IndexByNameOrNumber) {
  EXPECT_EQ(gateway::interface_index("eth0", kInterfaces), 2u);
  // No interface 7 is listed: a positive number is taken as the index without being looked up.
  EXPECT_EQ(gateway::interface_index("+7", kInterfaces), 7u);
  // "0" is a name to look up, not an index.
  EXPECT_EQ(gateway::interface_index("0", kInterfaces), std::nullopt);
  EXPECT_EQ(gateway::interface_index("ghost", kInterfaces), std::nullopt);
  // Names must match in full; a prefix of "eth0" finds nothing.
  EXPECT_EQ(gateway::interface_index("eth", kInterfaces), std::nullopt);
  // A failing list makes a name lookup come back empty instead of throwing, and a number still
  // resolves.
  const gateway::InterfaceList broken = []() -> std::vector<InterfaceAddress> {
    throw qz_base::IoError(qz_base::IoKind::Other, "enumeration failed");
  };
  EXPECT_EQ(gateway::interface_index("eth0", broken), std::nullopt);
  EXPECT_EQ(gateway::interface_index("12", broken), 12u);
}

TEST(GatewayIpv6Local, PicksTheGlobalMediaAddressOnTheGatewayInterface) {
  // The address carries no scope, so the interface field is what ties this gateway to eth0.
  const DefaultGateway eth0{Endpoint(ip::make_address("fe80::1"), 5351), 2};
  // Bound to ::: the first global address of eth0 in the system's order (not fd00::, not
  // 2001:db8::).
  auto local = gateway::ipv6_local_in(eth0, Endpoint(ip::make_address("::"), 40000), kInterfaces);
  EXPECT_EQ(local, Endpoint(ip::make_address("2a01:4f8::20"), 40000));
  // Bound to the second global address: that one.
  local = gateway::ipv6_local_in(eth0, Endpoint(ip::make_address("2a01:4f8::21"), 40001), kInterfaces);
  EXPECT_EQ(local, Endpoint(ip::make_address("2a01:4f8::21"), 40001));

  struct Bad {
    Endpoint local;
    DefaultGateway gw;
    const char* error;
  };
  // The first address is global but belongs to wlan0, the next two are on eth0 but not global.
  // Then one side of the pair is IPv4, which is reported as a family mismatch. In the last row no
  // listed address has index 9.
  const Bad bad[] = {
      {Endpoint(ip::make_address("2a02:8100::5"), 40000), eth0,
       "no global IPv6 media address on the gateway interface"},
      {Endpoint(ip::make_address("fd00::20"), 40000), eth0, "no global IPv6 media address on the gateway interface"},
      {Endpoint(ip::make_address("2001:db8::20"), 40000), eth0,
       "no global IPv6 media address on the gateway interface"},
      {Endpoint(ip::make_address("0.0.0.0"), 40000), eth0, "IPv6 mapping family mismatch"},
      {Endpoint(ip::make_address("::"), 40000), DefaultGateway{Endpoint(ip::make_address("192.168.1.1"), 5351), 2},
       "IPv6 mapping family mismatch"},
      {Endpoint(ip::make_address("::"), 40000), DefaultGateway{Endpoint(ip::make_address("fe80::1"), 5351), 9},
       "no global IPv6 media address on the gateway interface"},
  };
  for (const auto& b : bad) {
    try {
      gateway::ipv6_local_in(b.gw, b.local, kInterfaces);
      ADD_FAILURE() << "expected " << b.error;
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(e.message(), b.error);
    }
  }
}

TEST(GatewayIpv6Local, EnumerationErrorPassesThrough) {
  const gateway::InterfaceList broken = []() -> std::vector<InterfaceAddress> {
    throw qz_base::IoError::from_errno(ENOMEM);
  };
  const DefaultGateway eth0{Endpoint(ip::make_address("fe80::1"), 5351), 2};
  // In contrast to interface_index, the error must arrive with its own type, so that a system
  // failure is not mistaken for a missing address.
  EXPECT_THROW(gateway::ipv6_local_in(eth0, Endpoint(ip::make_address("::"), 40000), broken), qz_base::IoError);
}

TEST(GatewayGlobalRule, Classes) {
  struct Case {
    const char* address;
    bool global;
  };
  // The rows sit at the borders of the rule: 2001:1ff::1 is the last block of 2001::/23 and
  // refused, 2001:200::1 follows it and is accepted. 4000::1 lies just past 2000::/3. 3fff::1 is
  // refused although its neighbour 3ffe::1 is accepted.
  const Case cases[] = {
      {"2001:200::1", true}, {"2001:1ff::1", false}, {"2001:db8::1", false}, {"2002::1", false},
      {"3fff::1", false},    {"3ffe::1", true},      {"4000::1", false},     {"fc00::1", false},
      {"fe80::1", false},    {"2a00::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateway::is_global_v6(ip::make_address_v6(c.address)), c.global) << c.address;
  }
}

// The machine's own interface list: loopback is there and has an index.
TEST(GatewaySystem, InterfaceListHasLoopbackWithIndex) {
  const auto list = gateway::interface_addresses();
  bool found = false;
  for (const auto& entry : list) {
    // Entries starting with FE 80, the link-local form, must not appear in the list.
    EXPECT_FALSE(entry.address.is_v6() && entry.address.to_v6().to_bytes()[0] == 0xFE &&
                 entry.address.to_v6().to_bytes()[1] == 0x80);
    if (entry.address == ip::make_address("127.0.0.1")) {
      found = true;
      EXPECT_TRUE(entry.index.has_value());
      // Looking the name up again without passing a list must lead back to the same index.
      EXPECT_EQ(gateway::interface_index(entry.name), entry.index);
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
