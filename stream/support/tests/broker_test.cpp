// The broker client's authority rule, its installation key file and window identifiers.
#include <gtest/gtest.h>

#include "stream/support/tests/helpers.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "stream/private_files.hpp"
#include "stream/support/broker.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
namespace fs = std::filesystem;

using qz_test::message_of;

TEST(SupportBrokerAuthority, Rule) {
  struct Case {
    const char* text;
    const char* normalised;  // nullptr: refused with "invalid support authority"
  };
  const Case cases[] = {
      {"https://broker.example", "https://broker.example/"},
      {"https://broker.example/", "https://broker.example/"},
      {"HTTPS://Broker.Example:443/", "https://broker.example:443/"},
      {"https://broker.example/v3", nullptr},
      {"https://user@broker.example/", nullptr},
      {"https://broker.example/?q=1", nullptr},
      {"https://broker.example/#f", nullptr},
      {"http://broker.example/", nullptr},
      {"http://localhost:8080", "http://localhost:8080/"},
      {"http://[::1]/", "http://[::1]/"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"ftp://broker.example/", nullptr},
  };
  for (const auto& c : cases) {
    if (c.normalised == nullptr) {
      const std::string m = message_of([&] { rt::authority(c.text); });
      EXPECT_FALSE(m.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(rt::authority_text(rt::authority(c.text)), c.normalised) << c.text;
  }
  EXPECT_EQ(message_of([] { rt::authority("https://broker.example/v3"); }), "invalid support authority");
  EXPECT_EQ(message_of([] { rt::authority("http://broker.example/"); }), "invalid support authority");
}

struct KeyFileTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("qz-support-keys-" + qz_stream::host_actions::random_id());
  KeyFileTest() { fs::create_directories(dir); fs::permissions(dir, fs::perms::owner_all); }
  ~KeyFileTest() override { fs::remove_all(dir); }
  void write(const fs::path& path, const std::string& text, fs::perms mode) {
    std::ofstream(path) << text;
    fs::permissions(path, mode);
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(KeyFileTest, MadeOnceSharedByEqualAuthoritiesAndKept) {
  const std::string a = rt::authority_text(rt::authority("https://broker.example"));
  const std::string b = rt::authority_text(rt::authority("https://broker.example/"));
  const auto first = rt::installation_key_in(dir, a);
  const auto again = rt::installation_key_in(dir, b);
  EXPECT_EQ(first.public_key, again.public_key);
  EXPECT_EQ(rt::installation_key_path(dir, a), rt::installation_key_path(dir, b));
  EXPECT_NE(rt::installation_key_path(dir, a), rt::installation_key_path(dir, "https://other.example/"));
  EXPECT_TRUE(std::regex_match(rt::installation_key_path(dir, a).filename().string(),
                               std::regex("installation-[0-9a-f]{24}\\.json")));
  const auto path = rt::installation_key_path(dir, a);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(KeyFileTest, BadFilesAreErrorsAndStayUntouched) {
  const std::string authority = "https://broker.example/";
  const auto path = rt::installation_key_path(dir, authority);
  std::string ints31 = "[";
  for (int i = 0; i < 31; ++i) ints31 += (i ? ",1" : "1");
  ints31 += "]";
  struct Case {
    const char* name;
    std::string text;
    fs::perms mode;
  };
  const Case cases[] = {
      {"31 numbers", ints31, fs::perms::owner_read | fs::perms::owner_write},
      {"over 512 bytes", std::string(513, ' '), fs::perms::owner_read | fs::perms::owner_write},
      {"readable by the group", "[" + std::string("1") + "]", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
  };
  for (const auto& c : cases) {
    write(path, c.text, c.mode);
    EXPECT_FALSE(message_of([&] { rt::installation_key_in(dir, authority); }).empty()) << c.name;
    EXPECT_EQ(read(path), c.text) << c.name;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, c.mode) << c.name;
  }
}

TEST(SupportBrokerIds, WindowIdsAreVersionFourUuids) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = rt::fresh_window_id();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, rt::fresh_window_id());
}

TEST(SupportBrokerApi, ViewerTokenForm) {
  const auto url = rt::authority("https://broker.example");
  auto key = [] {
    std::array<std::uint8_t, 32> seed{};
    return qz_stream::support_auth::crypto::SigningKey::from_seed(seed);
  };
  EXPECT_EQ(message_of([&] { rt::Api::create(url, key(), std::string(63, 'a')); }), "invalid viewer sign-in");
  EXPECT_EQ(message_of([&] { rt::Api::create(url, key(), std::string(64, 'g')); }), "invalid viewer sign-in");
  EXPECT_NO_THROW(rt::Api::create(url, key(), std::string(32, 'a') + std::string(32, 'F')));
  const auto api = rt::Api::create(url, key(), std::nullopt);
  EXPECT_EQ(message_of([&] { api->request("viewer/poll", nullptr); }), "sign in to connect with an ID and password");
  const auto prepared = api->request("window/open", nullptr);
  EXPECT_EQ(prepared.url, "https://broker.example/v3/support/window/open");
  EXPECT_FALSE(prepared.bearer);
}

}  // namespace
