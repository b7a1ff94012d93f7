#include "signal/message.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace qz_signal {
namespace {

std::string read_error(std::string_view text) {
  try {
    (void)read_response(text);
  } catch (const qz_base::json::Error& e) {
    return e.reason();
  }
  return "<no error>";
}

HostAnnounce announce() {
  HostAnnounce a;
  a.name = "desk";
  a.fingerprint = std::string(64, 'a');
  a.media_port = 9000;
  a.width = 1920;
  a.height = 1080;
  a.logical_width = 1920;
  a.logical_height = 1080;
  a.fps = 60;
  a.source = "x11";
  a.local_addrs = {"192.168.1.2:9000"};
  return a;
}

TEST(RequestWrite, ExactTexts) {
  struct Case {
    const char* what;
    Request request;
    std::string json;
  };
  HostAnnounce with_os = announce();
  with_os.operating_system = "Debian 12";
  Lookup full{"desk", {"10.0.0.1"}, {"10.0.0.1:5000", "[::1]:5000"}, std::string("abc\"d")};
  HostTelemetry t{12.5f, 0.1f, 1e300, 0, 99, 3};
  const Case cases[] = {
      {"list", List{}, R"({"type":"list"})"},
      {"watch", Watch{}, R"({"type":"watch"})"},
      {"bare lookup", Lookup{"desk", {}, {}, std::nullopt}, R"({"type":"lookup","name":"desk"})"},
      {"full lookup", full,
       R"({"type":"lookup","name":"desk","peer_ips":["10.0.0.1"],"peer_addrs":["10.0.0.1:5000","[::1]:5000"],"punch_token":"abc\"d"})"},
      {"register without os", announce(),
       R"({"type":"register","name":"desk","fingerprint":")" + std::string(64, 'a') +
           R"(","media_port":9000,"width":1920,"height":1080,"logical_width":1920,"logical_height":1080,"fps":60,"source":"x11","local_addrs":["192.168.1.2:9000"],"relay_addrs":[]})"},
      {"register with os last", with_os,
       R"({"type":"register","name":"desk","fingerprint":")" + std::string(64, 'a') +
           R"(","media_port":9000,"width":1920,"height":1080,"logical_width":1920,"logical_height":1080,"fps":60,"source":"x11","local_addrs":["192.168.1.2:9000"],"relay_addrs":[],"operating_system":"Debian 12"})"},
      {"telemetry", t,
       R"({"type":"telemetry","cpu":12.5,"memory":0.1,"rx_bps":1e+300,"tx_bps":0.0,"uptime_secs":99,"sessions":3})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.request), c.json) << c.what;
    // What a directory reads back is what was sent.
    EXPECT_EQ(read_request(to_json(c.request)), c.request) << c.what;
  }
}

TEST(RequestWrite, NonFiniteTelemetryIsNullAndDoesNotReadBack) {
  HostTelemetry t;
  t.cpu = std::numeric_limits<float>::quiet_NaN();
  t.rx_bps = std::numeric_limits<double>::infinity();
  const std::string json = to_json(Request{t});
  EXPECT_EQ(json, R"({"type":"telemetry","cpu":null,"memory":0.0,"rx_bps":null,"tx_bps":0.0,"uptime_secs":0,"sessions":0})");
  const std::string host =
      R"({"type":"host","name":"a","fingerprint":"f","media_addr":"1.2.3.4:5","width":1,"height":1,"fps":1,"source":"s","telemetry":{"cpu":null}})";
  EXPECT_NE(read_error(host).find("invalid type: null"), std::string::npos) << read_error(host);
}

TEST(Frame, LengthLimitAtTheBoundary) {
  // {"type":"lookup","name":"<x...>"} is 27 bytes of structure around the name.
  const std::size_t overhead = to_json(Request{Lookup{"", {}, {}, std::nullopt}}).size();
  Lookup exact{std::string(kMaxFrameBody - overhead, 'x'), {}, {}, std::nullopt};
  const auto frame = encode(Request{exact});
  ASSERT_EQ(frame.size(), 65540u);
  EXPECT_EQ(frame[0], 0x00);
  EXPECT_EQ(frame[1], 0x01);
  EXPECT_EQ(frame[2], 0x00);
  EXPECT_EQ(frame[3], 0x00);
  EXPECT_EQ(std::string(frame.begin() + 4, frame.end()), to_json(Request{exact}));

  exact.name.push_back('x');
  try {
    (void)encode(Request{exact});
    FAIL() << "a 65537-byte body was framed";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.message(), "message too large: 65537 bytes");
  }
}

TEST(Frame, DeclaredLength) {
  struct Case {
    std::array<std::uint8_t, 4> header;
    std::optional<std::size_t> length;
    const char* error;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0, nullptr},
      {{0, 1, 0, 0}, 65536, nullptr},
      {{0, 1, 0, 1}, std::nullopt, "declared length 65537 exceeds limit"},
      {{0xff, 0xff, 0xff, 0xff}, std::nullopt, "declared length 4294967295 exceeds limit"},
  };
  for (const auto& c : cases) {
    if (c.length) {
      EXPECT_EQ(frame_body_length(c.header), *c.length);
    } else {
      try {
        (void)frame_body_length(c.header);
        ADD_FAILURE() << "accepted " << c.error;
      } catch (const qz_base::Error& e) {
        EXPECT_EQ(e.message(), c.error);
      }
    }
  }
}

constexpr const char* kHost =
    R"("name":"desk","fingerprint":"ff","media_addr":"1.2.3.4:5","width":1920,"height":1080,"fps":60,"source":"x11")";

TEST(ResponseRead, Variants) {
  struct Case {
    std::string json;
    Response expected;
  };
  HostInfo minimal{"desk", "ff", "1.2.3.4:5", {}, {}, 1920, 1080, 0, 0, 60, "x11", {}, 0};
  HostInfo full = minimal;
  full.candidates = {"10.0.0.2:5"};
  full.relay_addrs = {"9.9.9.9:1"};
  full.logical_width = 1280;
  full.telemetry = HostTelemetry{12.0f, 50.5f, 1, 2, 3, 4};
  full.telemetry_age_secs = 7;
  const Case cases[] = {
      {R"({"type":"registered","observed_addr":"1.2.3.4:1"})", Registered{"1.2.3.4:1", false}},
      {R"({"observed_addr":"1.2.3.4:1","accepts_telemetry":true,"type":"registered"})", Registered{"1.2.3.4:1", true}},
      {std::string(R"({"type":"host",)") + kHost + "}", minimal},
      {std::string("{") + kHost + R"(,"type":"host","operating_system":"x"})", minimal},
      {std::string(R"({"type":"host",)") + kHost +
           R"(,"candidates":["10.0.0.2:5"],"relay_addrs":["9.9.9.9:1"],"logical_width":1280,)"
           R"("telemetry":{"cpu":12,"memory":50.5,"rx_bps":1,"tx_bps":2,"uptime_secs":3,"sessions":4,"gpu":1},"telemetry_age_secs":7})",
       full},
      {R"({"type":"hosts","hosts":[]})", Hosts{}},
      {std::string(R"({"type":"hosts","hosts":[{"type":"x",)") + kHost + "}]}", Hosts{{minimal}}},
      {R"({"type":"inventory_ready","extra":[1,2],"more":{}})", InventoryReady{}},
      {R"({"type":"inventory_changed","x":1})", InventoryChanged{}},
      {R"({"type":"telemetry_every","seconds":4294967295})", TelemetryEvery{4294967295u}},
      {R"({"type":"not_found","name":"desk"})", NotFound{"desk"}},
      {R"({"type":"error","message":"no"})", DirectoryError{"no"}},
      {R"({"type":"incoming","viewer_ip":"1.1.1.1","viewer_addr":null,"punch_ttl_ms":null})",
       Incoming{"1.1.1.1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"type":"incoming","viewer_ip":"1.1.1.1","viewer_addr":"1.1.1.1:2","punch_token":"t","punch_expires_at_ms":18446744073709551615,"punch_ttl_ms":5})",
       Incoming{"1.1.1.1", "1.1.1.1:2", "t", 18446744073709551615ull, 5}},
      {R"({"type":"from_the_future","name":7,"hosts":null})", UnknownReply{}},
      {R"({"type":"unknown"})", UnknownReply{}},
      {"\t\r\n {\"type\":\"inventory_ready\"} \n", InventoryReady{}},
      // Also accepted: the array form, tag first and fields in order.
      {R"(["not_found","desk"])", NotFound{"desk"}},
      {R"(["registered","1.2.3.4:1"])", Registered{"1.2.3.4:1", false}},
      // Repeated unknown keys are skipped.
      {R"({"type":"not_found","x":1,"x":2,"name":"desk"})", NotFound{"desk"}},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(read_response(c.json), c.expected) << c.json;
      const std::string_view text = c.json;
      EXPECT_EQ(read_response(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
                c.expected)
          << c.json;
    } catch (const qz_base::Error& e) {
      ADD_FAILURE() << c.json << ": " << e.what();
    }
  }
}

TEST(ResponseRead, Failures) {
  struct Case {
    std::string json;
    std::string reason;  // the start of the reader's text
  };
  const std::string host_without_fps =
      R"({"name":"desk","fingerprint":"ff","media_addr":"1.2.3.4:5","width":1920,"height":1080,"source":"x11"})";
  const Case cases[] = {
      {R"({"observed_addr":"x"})", "missing field `type`"},
      {R"({"type":"registered","type":"registered","observed_addr":"x"})", "duplicate field `type`"},
      {R"({"type":7})", "invalid type: integer `7`"},
      {R"({"type":"registered"})", "missing field `observed_addr`"},
      {R"({"type":"registered","observed_addr":"a","observed_addr":"b"})", "duplicate field `observed_addr`"},
      {R"({"type":"registered","observed_addr":"a","accepts_telemetry":null})", "invalid type: null"},
      {R"({"type":"registered","observed_addr":null})", "invalid type: null"},
      {R"({"type":"telemetry_every","seconds":30.0})", "invalid type: floating point `30.0`"},
      {R"({"type":"telemetry_every","seconds":-1})", "invalid value: integer `-1`"},
      {R"({"type":"telemetry_every","seconds":4294967296})", "invalid value: integer `4294967296`"},
      {R"({"type":"incoming"})", "missing field `viewer_ip`"},
      {R"({"type":"incoming","viewer_ip":"a","punch_ttl_ms":18446744073709551616})", "invalid type"},
      {std::string(R"({"type":"host",)") + kHost + R"(,"telemetry":null})", "invalid type: null"},
      {std::string(R"({"type":"host",)") + kHost + R"(,"candidates":["a",1]})", "invalid type: integer `1`"},
      {std::string(R"({"type":"host",)") + kHost + R"(,"telemetry":{"cpu":1,"cpu":2}})", "duplicate field `cpu`"},
      {R"({"type":"host","fingerprint":"f"})", "missing field `name`"},
      {R"({"type":"host","name":"a","width":1})", "missing field `fingerprint`"},
      {R"({"type":"host","name":"a","fingerprint":"f","media_addr":"m","width":1,"fps":1,"source":"s"})",
       "missing field `height`"},
      {R"({"type":"hosts","hosts":[)" + host_without_fps + "]}", "missing field `fps`"},
      {R"({"type":"hosts","hosts":[7]})", "invalid type: integer `7`"},
      {R"({"type":"hosts"})", "missing field `hosts`"},
      {R"("registered")", "invalid type: string \"registered\""},
      {"[]", "invalid length 0"},
      {"", "EOF while parsing a value"},
      {R"({"type":"inventory_ready"} x)", "trailing characters"},
      {R"({"type":"inventory_ready"}{})", "trailing characters"},
      {"\xEF\xBB\xBF{\"type\":\"inventory_ready\"}", ""},
      {R"({"type":"error","message":"\ud800"})", "lone leading surrogate"},
      {"{\"type\":\"error\",\"message\":\"\xff\"}", "invalid unicode code point"},
      {R"({"type":"error","message":"a",})", "trailing comma"},
  };
  for (const auto& c : cases) {
    const std::string got = read_error(c.json);
    EXPECT_NE(got, "<no error>") << c.json;
    EXPECT_EQ(got.rfind(c.reason, 0), 0u) << c.json << " gave " << got;
  }
}

TEST(ResponseRead, NestingLimit) {
  auto nested = [](int depth) {
    // The outer object is level 1; "x" holds depth-1 arrays.
    return std::string(R"({"type":"inventory_ready","x":)") + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(read_response(nested(127)), Response{InventoryReady{}});
  EXPECT_EQ(read_error(nested(128)), "recursion limit exceeded");
}

TEST(ResponseRead, ErrorsCarryThePosition) {
  try {
    (void)read_response("{\"type\":\"registered\",\n\"observed_addr\":5}");
    FAIL();
  } catch (const qz_base::json::Error& e) {
    EXPECT_TRUE(e.has_position());
    EXPECT_EQ(e.line(), 2u);
  }
}

TEST(ResponseDebug, Texts) {
  HostInfo h{"desk", "ff", "1.2.3.4:5", {"a"}, {}, 1, 2, 0, 0, 3, "s\"q", {}, 0};
  struct Case {
    Response response;
    std::string text;
  };
  const Case cases[] = {
      {InventoryReady{}, "InventoryReady"},
      {InventoryChanged{}, "InventoryChanged"},
      {UnknownReply{}, "Unknown"},
      {NotFound{"desk"}, R"(NotFound { name: "desk" })"},
      {DirectoryError{"bad\nthing"}, R"(Error { message: "bad\nthing" })"},
      {Registered{"1.2.3.4:1", false}, R"(Registered { observed_addr: "1.2.3.4:1", accepts_telemetry: false })"},
      {TelemetryEvery{30}, "TelemetryEvery { seconds: 30 }"},
      {h, R"(Host(HostInfo { name: "desk", fingerprint: "ff", media_addr: "1.2.3.4:5", candidates: ["a"], )"
          R"(relay_addrs: [], width: 1, height: 2, logical_width: 0, logical_height: 0, fps: 3, source: "s\"q", )"
          R"(telemetry: HostTelemetry { cpu: 0.0, memory: 0.0, rx_bps: 0.0, tx_bps: 0.0, uptime_secs: 0, sessions: 0 }, )"
          R"(telemetry_age_secs: 0 }))"},
      {Incoming{"1.1.1.1", std::nullopt, "0123456789abcdef0123456789abcdef", 5, std::nullopt},
       R"(Incoming { viewer_ip: "1.1.1.1", viewer_addr: None, punch_token: Some(<redacted>), )"
       R"(punch_expires_at_ms: Some(5), punch_ttl_ms: None })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(c.response), c.text);
}

TEST(DirectCandidates, Table) {
  struct Case {
    std::vector<std::string> candidates;
    std::string media;
    std::vector<std::string> relays;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, "1.2.3.4:5", {}, {"1.2.3.4:5"}},
      {{}, "1.2.3.4:5", {"1.2.3.4:5"}, {}},
      {{"10.0.0.1:5", "9.9.9.9:1", "10.0.0.1:5"}, "m", {"9.9.9.9:1"}, {"10.0.0.1:5", "10.0.0.1:5"}},
      {{"[2001:db8:0:0:0:0:0:1]:7", "[2001:db8::2]:7"}, "m", {"[2001:db8::1]:7"}, {"[2001:db8::2]:7"}},
      // Same address, other port: kept.
      {{"[2001:db8::1]:8"}, "m", {"[2001:db8::1]:7"}, {"[2001:db8::1]:8"}},
      // Unparsable entries match only by text.
      {{"not an address", "host:1"}, "m", {"not an address"}, {"host:1"}},
      // An IPv4-mapped IPv6 address is another family than the IPv4 one.
      {{"[::ffff:1.2.3.4]:5"}, "m", {"1.2.3.4:5"}, {"[::ffff:1.2.3.4]:5"}},
      // Leading zeros are not an address in dotted form.
      {{"01.2.3.4:5"}, "m", {"1.2.3.4:5"}, {"01.2.3.4:5"}},
  };
  for (const auto& c : cases) {
    HostInfo h;
    h.candidates = c.candidates;
    h.media_addr = c.media;
    h.relay_addrs = c.relays;
    const HostInfo before = h;
    EXPECT_EQ(h.direct_candidates(), c.expected) << c.media;
    EXPECT_EQ(h, before);
  }
}

TEST(Directive, Classes) {
  EXPECT_TRUE(is_directive(TelemetryEvery{5}));
  EXPECT_TRUE(is_directive(Incoming{}));
  EXPECT_TRUE(is_directive(UnknownReply{}));
  EXPECT_FALSE(is_directive(DirectoryError{"x"}));
  EXPECT_FALSE(is_directive(NotFound{"x"}));
  EXPECT_FALSE(is_directive(InventoryReady{}));
  EXPECT_FALSE(is_directive(Hosts{}));
}

}  // namespace
}  // namespace qz_signal
