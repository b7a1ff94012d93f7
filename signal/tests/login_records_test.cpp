// The pure parts of the sign-in and relay-credential requests: the relay list a TURN answer
// gives, and the check of an issued credential.
#include <gtest/gtest.h>

#include "signal/login.hpp"

namespace {

using qz_signal::login::CredentialKind;
using qz_signal::login::DeviceInfo;
using qz_signal::login::IssuedDevice;
using qz_signal::login::TurnBody;

TEST(TurnConfigFrom, RelayServers) {
  struct Case {
    const char* what;
    std::vector<std::string> urls;
    std::string primary;
    std::vector<std::string> further;
  };
  const Case cases[] = {
      {"udp kept, tcp and turns dropped, 3478 first",
       {"turn:198.51.100.9:3478?transport=udp", "turn:198.51.100.9:3478?transport=tcp", "turns:198.51.100.9:5349",
        "turn:198.51.100.8:80"},
       "198.51.100.9:3478",
       {"198.51.100.8:80"}},
      {"none usable", {"turns:a:5349", "stun:a:3478", "turn:a:3478?transport=tcp"}, "default.example:3478", {}},
      {"absent", {}, "default.example:3478", {}},
      {"query and no query are one server", {"turn:b:3478?transport=udp", "turn:b:3478"}, "b:3478", {}},
      {"byte order inside each group", {"turn:z:80", "turn:c:3478", "turn:a:81", "turn:b:3478"}, "b:3478",
       {"c:3478", "a:81", "z:80"}},
      {"scheme matched exactly", {"TURN:x:3478", "turn:y:1"}, "y:1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto config = qz_signal::login::turn_config_from(TurnBody{"u", "p", c.urls}, "default.example:3478");
    EXPECT_EQ(config.server, c.primary);
    EXPECT_EQ(config.fallback_servers, c.further);
    EXPECT_EQ(config.username, "u");
    EXPECT_EQ(config.credential, "p");
  }
}

TEST(TurnBodyReading, Rules) {
  struct Case {
    const char* text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"username":"u","credential":"p"})", ""},
      {R"({"username":"u","credential":"p","urls":[],"ttl":86400})", ""},
      {R"({"username":"u","username":"v","credential":"p"})", "duplicate field `username`"},
      {R"({"credential":"p"})", "missing field `username`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    try {
      (void)qz_base::json::decode<TurnBody>(std::string_view(c.text));
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(ValidateIssuedKind, Checks) {
  const DeviceInfo host{"d1", "o1", "desk", CredentialKind::Host};
  const DeviceInfo viewer{"d2", "o1", "laptop", CredentialKind::Viewer};
  struct Case {
    const char* what;
    IssuedDevice issued;
    CredentialKind expected;
    std::string error;
  };
  const Case cases[] = {
      {"good", {"tok", host}, CredentialKind::Host, ""},
      {"surrounding spaces pass", {"  tok  ", host}, CredentialKind::Host, ""},
      {"no device", {"tok", std::nullopt}, CredentialKind::Host, "the directory did not identify the issued device"},
      {"wrong kind", {"tok", viewer}, CredentialKind::Host, "the directory issued a viewer credential for a host sign-in"},
      {"only spaces", {" \t ", host}, CredentialKind::Host, "the issued credential is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    try {
      qz_signal::login::validate_issued_kind(c.issued, c.expected);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST(IssuedDeviceReading, DeviceMayBeNullAndKindIsStrict) {
  EXPECT_FALSE(qz_base::json::decode<IssuedDevice>(std::string_view(R"({"token":"t","device":null})")).device);
  EXPECT_THROW((void)qz_base::json::decode<IssuedDevice>(std::string_view(
                   R"({"token":"t","device":{"id":"a","org_id":"b","name":"c","kind":"admin"}})")),
               std::exception);
}

TEST(PrivateChannel, CredentialsNeverGoInTheClear) {
  // A plain-http address that is not loopback is refused before anything is sent.
  for (const char* dir : {"ws://192.0.2.1:9/v1/registry", "http://directory.example"}) {
    SCOPED_TRACE(dir);
    try {
      (void)qz_signal::login::fetch_turn_credentials_blocking(dir, "secret");
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "refusing to send the device credential without TLS to an address that is not loopback");
    }
    try {
      (void)qz_signal::login::poll_token_blocking(dir, "device-code");
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "refusing to send the device credential without TLS to an address that is not loopback");
    }
  }
}

}  // namespace
