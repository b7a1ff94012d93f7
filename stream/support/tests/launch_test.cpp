// The launch record: the bounded line, the strict reader and the checks; support IDs; the marker.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "stream/private_files.hpp"
#include "stream/support/launch.hpp"
#include "stream/support/tests/helpers.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
using qz_test::message_of;

// Writes `bytes` into a pipe (closing it afterwards unless told not to) and reads a record.
rt::LaunchConfig read_from(const std::string& bytes) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  try {
    auto config = rt::read_config_from(fds[0]);
    writer.join();
    ::close(fds[0]);
    return config;
  } catch (...) {
    ::close(fds[0]);
    writer.join();
    throw;
  }
}

std::string c_line_of(const rt::LaunchConfig& config) {
  const qz_base::SecretBytes line = rt::launch_line(config);
  return std::string(reinterpret_cast<const char*>(line.data()), line.size());
}

const std::string kHost = R"({"authority":"https://broker.example","public_id":null,"password":"Ab3dE5gH7k"})";

std::string padded_to(std::size_t total) {
  // Trailing white space is allowed after the object; pad the line to `total` bytes with it.
  std::string line = kHost;
  line.append(total - 1 - line.size(), ' ');
  return line + "\n";
}

TEST(SupportLaunch, LineBounds) {
  EXPECT_NO_THROW(read_from(padded_to(4096)));
  EXPECT_EQ(message_of([] { read_from(padded_to(4097)); }), "invalid support IPC frame");
  EXPECT_EQ(message_of([] { read_from(""); }), "invalid support IPC frame");
  EXPECT_EQ(message_of([] { read_from(kHost); }), "invalid support IPC frame");
}

TEST(SupportLaunch, ReadsNothingPastTheLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string bytes = kHost + "\nX";
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const auto config = rt::read_config_from(fds[0]);
  char next = 0;
  EXPECT_EQ(::read(fds[0], &next, 1), 1);
  EXPECT_EQ(next, 'X');
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SupportLaunch, RecordsAndChecks) {
  const std::string token(64, 'a');
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // "" accepted; nullptr: a reader error
  };
  const Case cases[] = {
      {"host defaults", kHost, ""},
      {"extra key", R"({"authority":"https://broker.example","password":"p","extra":1})", nullptr},
      {"no password", R"({"authority":"https://broker.example"})", nullptr},
      {"129-byte password", R"({"authority":"https://broker.example","password":")" + std::string(129, 'p') + "\"}",
       "invalid support password"},
      {"128-byte password", R"({"authority":"https://broker.example","password":")" + std::string(128, 'p') + "\"}", ""},
      {"host with a token", R"({"authority":"https://broker.example","password":"p","viewer_token":")" + token + "\"}",
       "host cannot carry viewer sign-in"},
      {"viewer with a short token",
       R"({"authority":"https://broker.example","public_id":"123456789012","password":"p","viewer_token":")" +
           std::string(63, 'a') + "\"}",
       "sign in to connect with an ID and password"},
      {"viewer with a bad token",
       R"({"authority":"https://broker.example","public_id":"123456789012","password":"p","viewer_token":")" +
           std::string(64, 'g') + "\"}",
       "sign in to connect with an ID and password"},
      {"viewer", R"({"authority":"https://broker.example","public_id":"123456789012","password":"p","viewer_token":")" +
                     token + R"(","relay_only":true})",
       ""},
      {"plain http broker", R"({"authority":"http://broker.example","password":"p"})", "invalid support authority"},
  };
  for (const auto& c : cases) {
    const std::string m = message_of([&] { read_from(c.json + "\n"); });
    if (c.error == nullptr) {
      EXPECT_FALSE(m.empty()) << c.name;
    } else {
      EXPECT_EQ(m, c.error) << c.name;
    }
  }
  const auto host = read_from(kHost + "\n");
  EXPECT_FALSE(host.require_approval);
  EXPECT_FALSE(host.relay_only);
  EXPECT_FALSE(host.viewer_token);
  EXPECT_NO_THROW(rt::validate_host_config(host));
  rt::LaunchConfig relay = host;
  relay.relay_only = true;
  EXPECT_EQ(message_of([&] { rt::validate_host_config(relay); }), "relay-only support is viewer-only");
}

// The line a launcher writes is the line a child reads: members in their order, the optional
// ones only when they say something.
TEST(SupportLaunch, LaunchLineMembers) {
  const std::string token(64, 'a');
  struct Case {
    const char* name;
    rt::LaunchConfig config;
    std::string line;
  };
  auto config = [](std::optional<std::string> id, std::optional<std::string> token, bool approval, bool relay) {
    rt::LaunchConfig c;
    c.authority = "https://broker.example";
    c.public_id = std::move(id);
    c.password = "Ab3dE5gH7k";
    c.viewer_token = std::move(token);
    c.require_approval = approval;
    c.relay_only = relay;
    return c;
  };
  const Case cases[] = {
      {"host", config(std::nullopt, std::nullopt, true, false),
       R"({"authority":"https://broker.example","public_id":null,"password":"Ab3dE5gH7k","require_approval":true})"
       "\n"},
      {"viewer", config("123456789012", token, false, true),
       R"({"authority":"https://broker.example","public_id":"123456789012","password":"Ab3dE5gH7k","viewer_token":")" +
           token + R"(","require_approval":false,"relay_only":true})" + "\n"},
      {"viewer without a token", config("123456789012", std::nullopt, false, false),
       R"({"authority":"https://broker.example","public_id":"123456789012","password":"Ab3dE5gH7k","require_approval":false})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qz_base::SecretBytes line = rt::launch_line(c.config);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(line.data()), line.size()), c.line);
  }
  const rt::LaunchConfig back = read_from(c_line_of(cases[1].config));
  EXPECT_EQ(back.public_id, "123456789012");
  EXPECT_TRUE(back.relay_only);
  EXPECT_EQ(back.viewer_token, token);
}

TEST(SupportLaunch, NormalizeId) {
  EXPECT_EQ(rt::normalize_id("123-456 789\t012"), "123456789012");
  EXPECT_EQ(message_of([] { rt::normalize_id("12345678901"); }), "ID는 숫자 12자리입니다.");
  EXPECT_EQ(message_of([] { rt::normalize_id("12345678901a"); }), "ID는 숫자 12자리입니다.");
}

TEST(SupportLaunch, Marker) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qz-support-marker-" + qz_stream::host_actions::random_id());
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_FALSE(rt::has_required_marker_in(dir));
  auto write = [&](const std::string& text) {
    qz_stream::host_actions::write_private_file(dir, std::string(rt::kMarkerName), text, 4096);
  };
  write("true");
  EXPECT_TRUE(rt::has_required_marker_in(dir));
  write("false");
  EXPECT_EQ(message_of([&] { rt::has_required_marker_in(dir); }), "invalid support protection marker");
  write(std::string(61, ' ') + "true");
  EXPECT_FALSE(message_of([&] { rt::has_required_marker_in(dir); }).empty());
  fs::remove_all(dir);
}

}  // namespace
