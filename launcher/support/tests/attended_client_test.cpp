// The attended client's framing over a socket pair, its refusal in an isolated profile before
// anything is read, and which way an attended window is served. The exchange with a service
// runs in tests/launcher_attended_test.cpp (root fixtures).
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launcher/support/attended.hpp"
#include "launcher/support/attended_client.hpp"
#include "stream/support/tests/helpers.hpp"

namespace {

namespace sc = qz_launcher::support;
namespace rt = qz_stream::support_runtime;
namespace tr = qz_stream::linux_service_attended::trust;
using qz_stream::configdir::ProfileDirError;
using qz_stream::configdir::ProfileRoot;
using qz_test::message_of;

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    ::close(a);
    if (b >= 0) ::close(b);
  }
  void put(const std::string& bytes) const { ASSERT_EQ(::write(a, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // What is waiting on b, without blocking.
  std::string pending() const {
    std::string out(8192, '\0');
    const ssize_t n = ::recv(b, out.data(), out.size(), MSG_DONTWAIT);
    return n > 0 ? out.substr(0, std::size_t(n)) : "";
  }
};

std::string head(std::uint32_t n) {
  return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}
std::string frame(const std::string& body) { return head(std::uint32_t(body.size())) + body; }

// Declared lengths and bodies as read: the record, or the error; a refused length reads no body
// byte (what follows is still there).
TEST(AttendedClientFrames, ReadTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    std::string outcome;
  };
  const std::string ok = R"({"challenge":"c","issued_ms":5})";
  const std::vector<Case> cases = {
      {"a Hello", frame(ok), false, "c@5"},
      {"length 0", head(0) + "xyz", false, "invalid attended frame size|xyz"},
      {"length 4097", head(4097) + "xyz", false, "invalid attended frame size|xyz"},
      {"the stream ends mid-body", head(40) + "{", true, "attended socket closed early|"},
      {"the stream ends mid-length", std::string("\0\0", 2), true, "attended socket closed early|"},
      {"not JSON", head(3) + "abc", false, "invalid attended frame|"},
      {"an Accepted is no Hello", frame(R"({"challenge":"c","generation":12})"), false,
       "invalid attended frame|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.put(c.bytes);
    if (c.close_after) ::shutdown(p.a, SHUT_WR);
    std::string outcome;
    try {
      const auto hello = sc::read_sync<rt::AttendedHello>(p.b);
      outcome = hello.challenge + "@" + std::to_string(hello.issued_ms);
    } catch (const qz_base::Error& e) {
      outcome = e.message() + "|" + p.pending();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(AttendedClientFrames, WritesTheFrameOrNothing) {
  Pair p;
  sc::write_sync(p.a, rt::AttendedStop{"c", 9});
  const std::string body = R"({"challenge":"c","generation":9})";
  EXPECT_EQ(p.pending(), frame(body));
  EXPECT_EQ(message_of([&] { sc::write_sync(p.a, rt::AttendedStop{std::string(4096, 'c'), 9}); }),
            "invalid attended frame size");
  EXPECT_EQ(p.pending(), "");
}

// An isolated profile never reaches the service, and reads nothing to say so: the enrollment
// file here does not exist.
TEST(AttendedClientConnect, RefusedInAnIsolatedProfile) {
  tr::Places places;
  places.enrollment = "/nonexistent/qz-enrollment.json";
  for (const ProfileRoot& root : {ProfileRoot(std::filesystem::path("/tmp/qz-profile")),
                                  ProfileRoot(ProfileDirError::relative("relative"))}) {
    sc::ClientOptions options{tr::Checks(places, {}), root, &qz_base::default_clock()};
    EXPECT_EQ(message_of([&] { (void)sc::ClientWindow::connect(rt::LaunchConfig{}, options); }),
              "installed attended support is unavailable in an isolated profile");
  }
}

// With the service installed every window goes to it (the road's connect); the settings a host
// window may not carry are refused first, and a failed existence question is the error.
TEST(AttendedWindowRoad, ServiceRoadTable) {
  struct Case {
    const char* name;
    std::function<void(rt::LaunchConfig&)> edit;
    std::function<bool()> installed;
    std::string error;
    int connects;
  };
  const auto yes = [] { return true; };
  const std::vector<Case> cases = {
      {"installed", [](rt::LaunchConfig&) {}, yes, "service says no", 1},
      {"relay-only", [](rt::LaunchConfig& c) { c.relay_only = true; }, yes, "relay-only support is viewer-only", 0},
      {"a sign-in token", [](rt::LaunchConfig& c) { c.viewer_token = std::string(64, 'a'); }, yes,
       "host cannot carry viewer sign-in", 0},
      {"a support ID", [](rt::LaunchConfig& c) { c.public_id = "123456789012"; }, yes,
       "invalid host support configuration", 0},
      {"the question fails", [](rt::LaunchConfig&) {},
       []() -> bool { throw qz_base::IoError::from_errno(EACCES); }, "Permission denied (os error 13)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::LaunchConfig config;
    config.authority = "https://broker.test";
    config.password = "Ab3dE5gH7k";
    c.edit(config);
    int connects = 0;
    const sc::AttendedRoad road{c.installed, [&](const rt::LaunchConfig& given) -> std::unique_ptr<sc::ClientWindow> {
                                  ++connects;
                                  EXPECT_EQ(given.password, "Ab3dE5gH7k");
                                  qz_base::fail("service says no");
                                }};
    EXPECT_EQ(message_of([&] { (void)sc::start_attended_window(config, nullptr, road); }), c.error);
    EXPECT_EQ(connects, c.connects);
  }
}

}  // namespace
