// A private desktop-audio world for one test: a D-Bus session bus of its own, PipeWire and
// WirePlumber under it, a null sink as the default output, all in a temporary directory, and
// this process pointed at them (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS). Every process is
// ended by its own pid when the environment goes.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/harness/process.hpp"

namespace qz_test {

class PipeWireEnv {
 public:
  static std::optional<std::string> missing() {
    for (const char* p : {"dbus-daemon", "pipewire", "wireplumber", "pw-play", "pw-record"}) {
      if (!find_program(p)) return std::string(p) + " is not installed (packages dbus, pipewire, pipewire-bin, wireplumber)";
    }
    return std::nullopt;
  }

  PipeWireEnv() {
    const auto& root = dir_.path();
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(root / "config/pipewire/pipewire.conf.d");
    std::filesystem::create_directories(root / "state");
    std::ofstream(root / "config/pipewire/pipewire.conf.d/qz-test-sink.conf")
        << "context.objects = [\n"
           "  { factory = adapter\n"
           "    args = { factory.name = support.null-audio-sink node.name = \"qz-test-sink\"\n"
           "             node.description = \"test sink\" media.class = Audio/Sink object.linger = true\n"
           "             audio.position = [ FL FR ] audio.rate = 48000 } }\n"
           "]\n";
    bus_ = root / "bus";
    std::ofstream(root / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << bus_.string()
        << "</listen><auth>EXTERNAL</auth>\n"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    env_ = {{"XDG_RUNTIME_DIR", (root / "run").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_.string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"PIPEWIRE_RUNTIME_DIR", (root / "run").string()}};

    // The bus prints its address once it listens.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    dbus_ = Child::spawn({"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork", "--print-address=3"},
                         env_, {{fds[1], 3}}, root / "dbus.log");
    ::close(fds[1]);
    std::string address;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') address += ch;
    ::close(fds[0]);
    if (address.empty()) throw std::runtime_error("dbus-daemon did not start");

    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    pipewire_ = Child::spawn({"pipewire"}, env_, {}, root / "pipewire.log");
    wait_for_socket(root / "run" / "pipewire-0");
    wireplumber_ = Child::spawn({"wireplumber"}, env_, {}, root / "wireplumber.log");
    wait_for_default_sink();
  }

  ~PipeWireEnv() {
    wireplumber_.stop();
    pipewire_.stop();
    dbus_.stop();
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::map<std::string, std::string>& env() const { return env_; }

  // Runs a PipeWire tool in this environment until it ends; returns its exit status.
  // A tool that does not end fails with what the world's tools wrote last: their log is gone
  // with the world's folder afterwards.
  int run(const std::vector<std::string>& argv) {
    Child tool = Child::spawn(argv, env_, {}, dir_.path() / "tools.log");
    try {
      return tool.wait();
    } catch (const qz_base::WaitExpired&) {
      std::ifstream in(dir_.path() / "tools.log");
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (log.size() > 2000) log = "…" + log.substr(log.size() - 2000);
      std::fprintf(stderr, "the PipeWire tools' log ends:\n%s\n", log.c_str());
      throw;
    }
  }
  Child spawn(const std::vector<std::string>& argv) { return Child::spawn(argv, env_, {}, dir_.path() / "tools.log"); }

 private:
  // Waits (on directory events, never a timed sleep) until the socket accepts connections.
  static void wait_for_socket(const std::filesystem::path& path) {
    int in = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(in, path.parent_path().c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(s);
      if (ok) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::close(in);
        throw std::runtime_error("pipewire did not open its socket");
      }
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        (void)::read(in, buf, sizeof buf);
      }
    }
    ::close(in);
  }

  // A stream opened before the session manager has taken the test sink as the default finds no
  // node to connect to, so the environment is handed over only once WirePlumber names it.
  void wait_for_default_sink() {
    const auto out = dir_.path() / "default-sink.txt";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::filesystem::remove(out);
      const int code = Child::spawn({"wpctl", "inspect", "@DEFAULT_AUDIO_SINK@"}, env_, {}, out).wait();
      std::ifstream f(out);
      const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (code == 0 && text.find("qz-test-sink") != std::string::npos) return;
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("wireplumber did not take qz-test-sink as the default sink: " + text);
      }
      // The session manager offers no event to wait on from here; ask again shortly.
      ::poll(nullptr, 0, 20);
    }
  }

  TempDir dir_{"qz-pw"};
  std::filesystem::path bus_;
  std::map<std::string, std::string> env_;
  Child dbus_, pipewire_, wireplumber_;
};

// A 16-bit PCM WAV file of `channels` interleaved channels at 48 kHz.
inline void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples, int channels) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(48000);
  u32(48000u * 2u * static_cast<std::uint32_t>(channels));
  u16(static_cast<std::uint16_t>(2 * channels));
  u16(16);
  f.write("data", 4);
  u32(data);
  f.write(reinterpret_cast<const char*>(samples.data()), data);
}

// The samples of a 16-bit PCM WAV file (the first "data" chunk), or none.
inline std::optional<std::vector<std::int16_t>> read_wav(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::string(bytes.data(), 4) != "RIFF") return std::nullopt;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t len;
    std::memcpy(&len, &bytes[at + 4], 4);
    if (std::string(&bytes[at], 4) == "data") {
      std::size_t n = std::min<std::size_t>(len, bytes.size() - at - 8) / 2;
      std::vector<std::int16_t> out(n);
      std::memcpy(out.data(), &bytes[at + 8], n * 2);
      return out;
    }
    at += 8 + len + (len & 1);
  }
  return std::nullopt;
}

}  // namespace qz_test
