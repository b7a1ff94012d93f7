#include "net/upnp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "tests/fakes/router.hpp"
#include "tests/fakes/router_env.hpp"

namespace {

namespace portmap = qz_net::portmap;
namespace router = qz_test::router;
namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using portmap::Endpoint;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const qz_base::Error& e) {
    return e.chain(": ");
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// XML

TEST(UpnpXml, RefusesWhatARouterMustNotSend) {
  const std::string refused = "UPnP XML declarations or complexity are not allowed";
  // Exactly 1024 '<': 1 + 1022 + 1.
  std::string exactly = "<r>" + std::string() ;
  for (int i = 0; i < 511; ++i) exactly += "<x></x>";
  exactly += "</r>";
  ASSERT_EQ(std::count(exactly.begin(), exactly.end(), '<'), 1024);
  struct Case {
    const char* name;
    std::string xml;
    std::string error;  // empty: parsed
  };
  const Case cases[] = {
      {"1024 tags", exactly, ""},
      {"1025 tags", exactly + "<!-- -->", refused},
      {"DOCTYPE", "<!DOCTYPE r [<!ENTITY x \"y\">]><r>&x;</r>", refused},
      {"lower-case doctype", "<!doctype r><r/>", refused},
      {"ENTITY alone", "<r><!EnTiTy x 'y'></r>", refused},
      {"NUL byte", std::string("<r>a\0b</r>", 10), refused},
      {"invalid UTF-8", "<r>\xC3\x28</r>", "UPnP XML must use UTF-8"},
      {"overlong UTF-8", "<r>\xC0\xAF</r>", "UPnP XML must use UTF-8"},
      {"surrogate in UTF-8", "<r>\xED\xA0\x80</r>", "UPnP XML must use UTF-8"},
      {"unclosed", "<r><a></r>", "*"},
      {"empty", "", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = error_of([&] { portmap::parse_xml(c.xml); });
    if (c.error == "*") {
      EXPECT_NE(error, "");
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(UpnpXml, TextContainsAndServiceSelection) {
  const auto doc = portmap::parse_xml(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"x\"><s:Body><u:R xmlns:u=\"y\">"
      "<a/><a>  </a><b><![CDATA[ c1 ]]>&amp;t </b><NewInternalPort>\n 40000 \n</NewInternalPort>"
      "</u:R></s:Body></s:Envelope>");
  EXPECT_EQ(doc.name, "Envelope");
  // <a/> has no text: the search goes on and finds the blank one.
  EXPECT_EQ(portmap::text(doc, "a"), "");
  EXPECT_EQ(portmap::text(doc, "b"), "c1 &t");
  EXPECT_EQ(portmap::text(doc, "NewInternalPort"), "40000");
  EXPECT_EQ(portmap::text(doc, "missing"), std::nullopt);
  EXPECT_TRUE(portmap::contains(doc, "Envelope"));
  EXPECT_TRUE(portmap::contains(doc, "R"));
  EXPECT_FALSE(portmap::contains(doc, "u:R"));

  auto service = [](const std::string& type, const std::string& url) {
    return "<service><serviceType>" + type + "</serviceType>" + (url.empty() ? "" : "<controlURL>" + url + "</controlURL>") +
           "</service>";
  };
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"document order decides",
       service("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp") +
           service("urn:schemas-upnp-org:service:WANIPConnection:2", "/ip2"),
       "/ppp"},
      {"unknown type is searched into",
       "<service><serviceType>urn:x:unknown</serviceType>" +
           service("urn:schemas-upnp-org:service:WANIPConnection:1", "/inner") + "</service>",
       "/inner"},
      {"accepted without controlURL is skipped",
       service("urn:schemas-upnp-org:service:WANIPConnection:1", "") +
           service("urn:schemas-upnp-org:service:WANIPConnection:1", "/later"),
       "/later"},
      {"type compared exactly", service("urn:schemas-upnp-org:service:wanipconnection:1", "/x"), std::nullopt},
      {"none", "<device/>", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = portmap::control(portmap::parse_xml("<root>" + c.body + "</root>"));
    EXPECT_EQ(found ? std::optional(found->control_url) : std::nullopt, c.url) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// URLs and entries

TEST(UpnpUrl, OnlyPlainHttpOnTheGateway) {
  const auto g = ip::make_address_v4("192.168.1.1");
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"http://192.168.1.1/rootDesc.xml", true},    {"http://192.168.1.1:5000/d.xml?x=1", true},
      {"http://192.168.1.1:80/", true},             {"https://192.168.1.1/d.xml", false},
      {"HTTP://192.168.1.1/d.xml", false},          {"http://router.lan/d.xml", false},
      {"http://192.168.1.2/d.xml", false},          {"http://user@192.168.1.1/d.xml", false},
      {"http://:pw@192.168.1.1/d.xml", false},      {"http://192.168.1.1/d.xml#frag", false},
      {"http://192.168.1.1:0/d.xml", false},        {"http://192.168.1.1:00/d.xml", false},
      {"http://192.168.001.1/d.xml", false},        {"http://[::ffff:192.168.1.1]/", false},
  };
  for (const auto& c : cases) {
    const auto error = error_of([&] { portmap::gateway_url(c.text, g, nullptr); });
    if (c.ok) {
      EXPECT_EQ(error, "") << c.text;
    } else {
      EXPECT_NE(error, "") << c.text;
    }
  }
  EXPECT_EQ(error_of([&] { portmap::gateway_url("https://192.168.1.1/", g, nullptr); }),
            "UPnP URL is not on the selected gateway");
  const auto base = portmap::gateway_url("http://192.168.1.1:5000/igd/desc.xml", g, nullptr);
  EXPECT_EQ(portmap::gateway_url("ctl/IPConn", g, &base).buffer(), "http://192.168.1.1:5000/igd/ctl/IPConn");
  EXPECT_EQ(portmap::gateway_url("/ctl", g, &base).buffer(), "http://192.168.1.1:5000/ctl");
  EXPECT_EQ(error_of([&] { portmap::gateway_url("http://10.0.0.1/ctl", g, &base); }),
            "UPnP URL is not on the selected gateway");
}

portmap::XmlElement entry_doc(const std::string& client, const std::string& port, const std::string& desc,
                              const std::string& lease) {
  return portmap::parse_xml("<r><NewInternalPort>" + port + "</NewInternalPort><NewInternalClient>" + client +
                            "</NewInternalClient><NewPortMappingDescription>" + desc +
                            "</NewPortMappingDescription><NewLeaseDuration>" + lease + "</NewLeaseDuration></r>");
}

TEST(UpnpEntry, OwnershipLeaseAndCandidates) {
  const Endpoint local(ip::make_address("192.168.1.20"), 40000);
  struct Case {
    const char* name;
    portmap::XmlElement doc;
    bool owned;
  };
  const Case cases[] = {
      {"ours", entry_doc("192.168.1.20", "40000", "Quenzel-abc", "120"), true},
      {"plus sign on the port", entry_doc("192.168.1.20", "+40000", "Quenzel-abc", "120"), true},
      {"another client", entry_doc("192.168.1.21", "40000", "Quenzel-abc", "120"), false},
      {"another port", entry_doc("192.168.1.20", "40001", "Quenzel-abc", "120"), false},
      {"another description", entry_doc("192.168.1.20", "40000", "Quenzel-abd", "120"), false},
      {"description case", entry_doc("192.168.1.20", "40000", "quenzel-abc", "120"), false},
      {"port too large", entry_doc("192.168.1.20", "105536", "Quenzel-abc", "120"), false},
      {"client not an IP", entry_doc("host", "40000", "Quenzel-abc", "120"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(portmap::owned(c.doc, local, "Quenzel-abc"), c.owned) << c.name;

  EXPECT_EQ(portmap::lease_seconds(entry_doc("a", "1", "d", "+60")), 60u);
  EXPECT_EQ(portmap::lease_seconds(entry_doc("a", "1", "d", "0")), 0u);
  EXPECT_EQ(portmap::lease_seconds(entry_doc("a", "1", "d", "-1")), std::nullopt);
  EXPECT_EQ(portmap::lease_seconds(entry_doc("a", "1", "d", "4294967296")), std::nullopt);

  EXPECT_EQ(portmap::candidate_port(0xFFFF, 0), 0xFFFF);
  EXPECT_EQ(portmap::candidate_port(0xFFFF, 1), 0xC000);
  EXPECT_EQ(portmap::candidate_port(0xFFFF, 3), 0xC002);
  EXPECT_EQ(portmap::candidate_port(0x1234, 0), 0xD234);

  const auto a = portmap::mapping_name(local, qz_base::UnixTime(std::chrono::seconds(1)));
  const auto b = portmap::mapping_name(local, qz_base::UnixTime(std::chrono::seconds(1) + std::chrono::nanoseconds(1)));
  EXPECT_EQ(a.description.size(), 8u + 12u);
  EXPECT_EQ(a.description.rfind("Quenzel-", 0), 0u);
  EXPECT_NE(a.description, b.description);
}

// ---------------------------------------------------------------------------------------------
// Discovery and mappings against the fake IGD

class UpnpFixture : public ::testing::Test {
 public:
  UpnpFixture() : env_(std::make_shared<router::FakeEnvironment>(clock_)), igd_(&clock_) {
    env_->set_ssdp(igd_.ssdp_endpoint());
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return rt_.block_on(std::move(op));
  }
  std::string discover_error() {
    auto task = [](std::shared_ptr<router::FakeEnvironment> env) -> asio::awaitable<std::string> {
      try {
        co_await portmap::discover(portmap::MediaRoute{ip::make_address_v4("127.0.0.1"), kLocal}, env);
        co_return "";
      } catch (const qz_base::Error& e) {
        co_return e.chain(": ");
      }
    };
    return run(task(env_));
  }
  portmap::Discovery discover() {
    return run(portmap::discover(portmap::MediaRoute{ip::make_address_v4("127.0.0.1"), kLocal}, env_));
  }

  static inline const Endpoint kLocal{ip::make_address("127.0.0.1"), 40000};
  qz_base::ManualClock clock_;
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-upnp-test", .workers = 2});
  std::shared_ptr<router::FakeEnvironment> env_;
  router::Igd igd_;
  router::Lines lines_;
};

TEST_F(UpnpFixture, DiscoveryFindsTheControlUrl) {
  const auto d = discover();
  EXPECT_EQ(d.gateway.control_url().buffer(), fmt::format("http://127.0.0.1:{}/ctl/IPConn", igd_.http_port()));
  EXPECT_EQ(d.gateway.service_type(), "urn:schemas-upnp-org:service:WANIPConnection:1");
  EXPECT_EQ(d.local, kLocal);
  // One M-SEARCH of exactly 137 bytes.
  const auto searches = igd_.ssdp_service().log().items();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].size(), 137u);
}

TEST_F(UpnpFixture, HostileDescriptionsEndDiscovery) {
  struct Case {
    const char* name;
    std::function<void(router::Igd::Behaviour&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"foreign URLBase", [](auto& b) { b.url_base = "http://10.0.0.1:5000/"; }, "UPnP URL is not on the selected gateway"},
      {"absolute control URL elsewhere", [](auto& b) { b.control_path = "http://127.0.0.2/ctl"; },
       "UPnP URL is not on the selected gateway"},
      {"DOCTYPE", [](auto& b) { b.description_override = "<!DOCTYPE x><root/>"; },
       "UPnP XML declarations or complexity are not allowed"},
      {"no WAN service", [](auto& b) { b.service_type = "urn:schemas-upnp-org:service:Layer3Forwarding:1"; },
       "no IGD WAN connection service"},
      {"oversized body", [](auto& b) { b.description_padding = 70000; }, "UPnP response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    igd_.configure([&](auto& b) {
      b = router::Igd::Behaviour{};
      c.change(b);
    });
    EXPECT_EQ(discover_error(), c.error);
  }
}

TEST_F(UpnpFixture, BodyCapIsExactly65536Bytes) {
  // The comment padding adds its length plus 7 bytes ("<!--" and "-->").
  const std::size_t plain = igd_.description_text().size();
  igd_.configure([&](auto& b) { b.description_padding = 65536 - plain - 7; });
  ASSERT_EQ(igd_.description_text().size(), 65536u);
  EXPECT_EQ(discover_error(), "");
  igd_.configure([&](auto& b) { b.description_padding = 65536 - plain - 6; });
  EXPECT_EQ(discover_error(), "UPnP response too large");
}

TEST_F(UpnpFixture, SsdpFromAnotherLanHostIsIgnored) {
  // Only a second host answers, with a valid LOCATION: discovery waits out its 2 s.
  const std::string reply = "HTTP/1.1 200 OK\r\nLOCATION: " + igd_.location() + "\r\n\r\n";
  router::UdpService other(
      [reply](const router::Bytes&, const router::udp::endpoint&) {
        return std::vector<router::Bytes>{router::Bytes(reply.begin(), reply.end())};
      },
      nullptr, "127.0.0.2");
  env_->set_ssdp(other.endpoint());
  auto task = [](std::shared_ptr<router::FakeEnvironment> env) -> asio::awaitable<std::string> {
    try {
      co_await portmap::discover(portmap::MediaRoute{ip::make_address_v4("127.0.0.1"), kLocal}, env);
      co_return "";
    } catch (const qz_base::Error& e) {
      co_return e.chain(": ");
    }
  };
  auto handle = rt_.spawn("discover", task(env_));
  other.log().wait_for(1);
  EXPECT_EQ(router::advance_to_pause(clock_, 2s), 2s);
  EXPECT_EQ(rt_.block_on(handle.join()), "timed out");
  EXPECT_TRUE(igd_.http_log().items().empty());
}

TEST_F(UpnpFixture, LocationHeaderSpelling) {
  struct Case {
    std::string header;
    bool found;
  };
  const Case cases[] = {{"LOCATION", true}, {"Location", true}, {"location", true}, {"LOCATION ", false},
                        {"X-LOCATION", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string loc = igd_.location();
    igd_.ssdp_service().set_handler([&, loc](const router::Bytes&, const router::udp::endpoint&) {
      const std::string r = "HTTP/1.1 200 OK\r\n" + c.header + ": " + loc + "\r\n\r\n";
      return std::vector<router::Bytes>{router::Bytes(r.begin(), r.end())};
    });
    auto task = [](std::shared_ptr<router::FakeEnvironment> env) -> asio::awaitable<std::string> {
      try {
        co_await portmap::discover(portmap::MediaRoute{ip::make_address_v4("127.0.0.1"), kLocal}, env);
        co_return "";
      } catch (const qz_base::Error& e) {
        co_return e.chain(": ");
      }
    };
    auto handle = rt_.spawn("discover", task(env_));
    if (!c.found) router::advance_to_pause(clock_, 2s);
    EXPECT_EQ(rt_.block_on(handle.join()), c.found ? "" : "timed out");
  }
}

TEST_F(UpnpFixture, AddFaultCarriesTheCode) {
  igd_.configure([](auto& b) { b.add_error = 718; });
  const auto d = discover();
  auto task = [](portmap::Gateway g) -> asio::awaitable<std::string> {
    try {
      co_await g.add(50000, kLocal, "Quenzel-x");
      co_return "";
    } catch (const qz_base::Error& e) {
      co_return e.chain(": ");
    }
  };
  EXPECT_EQ(run(task(d.gateway)), "UPnP add failed: 718");
}

TEST_F(UpnpFixture, AllocationVerifiesTheLease) {
  const auto d = discover();
  struct Case {
    std::optional<std::uint32_t> reported;
    bool ok;
  };
  const Case cases[] = {{0, false}, {59, false}, {121, false}, {3600, false}, {60, true}, {120, true}};
  std::uint16_t base = 0x0100;
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.reported);
    igd_.configure([&](auto& b) { b.reported_lease = c.reported; });
    auto task = [](portmap::Gateway g, std::uint16_t base) -> asio::awaitable<std::string> {
      try {
        co_return std::to_string(co_await portmap::allocate(g, kLocal, "Quenzel-t", base, std::nullopt));
      } catch (const qz_base::Error& e) {
        co_return e.chain(": ");
      }
    };
    const auto result = run(task(d.gateway, base));
    const std::uint16_t port = portmap::candidate_port(base, 0);
    if (c.ok) {
      EXPECT_EQ(result, std::to_string(port));
      EXPECT_EQ(igd_.mappings().count(port), 1u);
    } else {
      EXPECT_EQ(result, "router did not grant a verified finite lease");
      EXPECT_EQ(igd_.mappings().count(port), 0u) << "the refused mapping is deleted";
    }
    base = static_cast<std::uint16_t>(base + 0x10);
  }
}

TEST_F(UpnpFixture, AllocationSkipsTakenAndAvoidedPorts) {
  const auto d = discover();
  const std::uint16_t base = 0x0200;
  // The first candidate carries our own description and address, yet counts as taken.
  igd_.put_mapping(portmap::candidate_port(base, 0), {"127.0.0.1", "40000", "Quenzel-t", 120});
  igd_.put_mapping(portmap::candidate_port(base, 2), {"127.0.0.9", "1234", "other", 120});
  auto task = [](portmap::Gateway g, std::uint16_t base, std::optional<std::uint16_t> avoid) -> asio::awaitable<std::string> {
    try {
      co_return std::to_string(co_await portmap::allocate(g, kLocal, "Quenzel-t", base, avoid));
    } catch (const qz_base::Error& e) {
      co_return e.chain(": ");
    }
  };
  EXPECT_EQ(run(task(d.gateway, base, portmap::candidate_port(base, 1))), std::to_string(portmap::candidate_port(base, 3)));
  // Everything taken or avoided now.
  EXPECT_EQ(run(task(d.gateway, base, portmap::candidate_port(base, 1))), "no free mapping among bounded candidates");
}

// The upkeep: made, checked every 45 s, replaced when the router ignores renewals, and withdrawn.
class MaintainFixture : public UpnpFixture {
 public:
  qz_base::JoinHandle<bool> start(portmap::MappingPublisher publisher) {
    auto d = discover();
    return rt_.spawn("maintain", portmap::maintain(std::move(publisher), std::move(d), 45s, env_));
  }
};

TEST_F(MaintainFixture, DoubleNatRouterPublishesNothing) {
  igd_.configure([](auto& b) { b.external_ip = "10.0.0.2"; });
  auto [publisher, rx] = portmap::mapping_channel();
  auto h = start(std::move(publisher));
  EXPECT_FALSE(rt_.block_on(h.join()));
  EXPECT_EQ(rx.current(), std::nullopt);
  EXPECT_EQ(lines_.count("E UPnP router has no public IPv4 address"), 1u);
}

TEST_F(MaintainFixture, DroppingTheLastHandleWithdrawsAtOnce) {
  auto [publisher, rx] = portmap::mapping_channel();
  auto h = start(std::move(publisher));
  std::optional<portmap::MappingReceiver> handle(std::move(rx));
  EXPECT_TRUE(rt_.block_on(handle->wait_address()));
  const auto published = *handle->current();
  EXPECT_EQ(published.address(), ip::make_address("100.128.57.1"));
  EXPECT_EQ(igd_.mappings().count(published.port()), 1u);
  clock_.wait_for_sleepers(1);
  handle.reset();
  EXPECT_TRUE(rt_.block_on(h.join()));
  EXPECT_TRUE(igd_.mappings().empty());
  EXPECT_EQ(lines_.count("O UPnP mapping released (finite lease also expires after 120s)"), 1u);
}

TEST_F(MaintainFixture, IgnoredRenewalIsReplacedOnAnotherPort) {
  igd_.configure([](auto& b) { b.lease_after_renewal = 100; });
  auto [publisher, rx] = portmap::mapping_channel();
  auto h = start(std::move(publisher));
  EXPECT_TRUE(rt_.block_on(rx.wait_address()));
  const auto first = *rx.current();
  EXPECT_EQ(router::advance_to_pause(clock_, 45s), 45s);
  // After the cycle the new port is published and the old mapping is gone.
  lines_.wait_for(fmt::format("O UPnP router ignored renewal; mapping replaced 100.128.57.1:{} -> 100.128.57.1:{}",
                              first.port(), portmap::candidate_port(static_cast<std::uint16_t>(first.port() + 1), 0)));
  EXPECT_EQ(router::wait_for_pause(clock_, 45s), 45s);
  const auto second = *rx.current();
  EXPECT_NE(second.port(), first.port());
  EXPECT_EQ(igd_.mappings().count(first.port()), 0u);
  EXPECT_EQ(igd_.mappings().count(second.port()), 1u);
  // The WAN address is now written differently: withdrawn at the next check.
  igd_.configure([](auto& b) {
    b.lease_after_renewal.reset();
    b.external_ip = "100.128.057.1";
  });
  router::advance_to_pause(clock_, 45s);
  EXPECT_TRUE(rt_.block_on(h.join()));
  EXPECT_EQ(rx.current(), std::nullopt);
  EXPECT_EQ(lines_.count("E UPnP WAN address changed or could not be verified"), 1u);
  EXPECT_TRUE(igd_.mappings().empty());
}

TEST_F(MaintainFixture, RouteChangeAndForeignEntryWithdraw) {
  struct Case {
    const char* name;
    std::function<void(MaintainFixture&, std::uint16_t)> change;
    std::string line;
    bool deleted;
  };
  const Case cases[] = {
      {"new local address", [](MaintainFixture& f, std::uint16_t) { f.env_->set_local_ip("127.0.0.3"); },
       "E default route changed; rediscovering UPnP mapping", true},
      {"permanent lease reported", [](MaintainFixture& f, std::uint16_t) { f.igd_.configure([](auto& b) { b.reported_lease = 0; }); },
       "E UPnP mapping no longer owned or finite; withdrawing candidate", true},
      {"another program took the port",
       [](MaintainFixture& f, std::uint16_t port) { f.igd_.put_mapping(port, {"127.0.0.9", "5000", "someone", 120}); },
       "E UPnP mapping no longer owned or finite; withdrawing candidate", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_->set_local_ip("127.0.0.1");
    igd_.configure([](auto& b) { b = router::Igd::Behaviour{}; });
    auto [publisher, rx] = portmap::mapping_channel();
    auto h = start(std::move(publisher));
    EXPECT_TRUE(rt_.block_on(rx.wait_address()));
    const auto port = rx.current()->port();
    c.change(*this, port);
    router::advance_to_pause(clock_, 45s);
    EXPECT_TRUE(rt_.block_on(h.join()));
    EXPECT_EQ(rx.current(), std::nullopt);
    EXPECT_GE(lines_.count(c.line), 1u);
    // Only our own entry is ever deleted.
    EXPECT_EQ(igd_.mappings().count(port), c.deleted ? 0u : 1u);
    igd_.configure([](auto& b) { b = router::Igd::Behaviour{}; });
  }
}

}  // namespace
