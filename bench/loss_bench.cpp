// The whole system under packet loss: qz-host in one network namespace, qz-client (its window on
// a private Xvfb with Mesa's software Vulkan driver) in another, joined by a VDE hub and a
// wirefilter that delays 15 ms each way (a 30 ms round trip; this kernel has no netem), with
// nftables dropping UDP at random in each direction, streaming the 720p60 synthetic pattern. A
// viewer on another machine waits for the person at a capturing host to approve it, so the
// painted desktop on Xvfb with a window moving across it runs on loopback, with this user's own
// viewer, without delay, the viewer dropping the same share of what it receives. For each
// loss rate and each picture it prints
// the frames displayed per second, the longest freeze, the 95th-percentile frame interval, the
// frames the viewer repaired and abandoned, the key frames the host sent, the frames the host
// dropped or datagrams the connection refused, the mean bitrate, and the datagrams the namespaces'
// kernels dropped (full socket buffers or tap queues: losses of the machine, not of the rule). A last row streams 1080p60
// on loopback, where the software encoder needs more than a frame interval here, and compares
// the frames displayed with the frames the host completed.
//
// Rows named "direct" join the namespaces by a veth pair instead, with no added delay, at 854x480
// and 1280x720 and up to 20 % loss, QZ_BENCH_RUNS times each (3 when unset).
//
// QZ_MEDIA_CONGESTION (passed on to both programs) picks the QUIC controller to compare;
// QZ_BENCH_ROWS runs only the rows whose names contain it; QZ_BENCH_LOGS=DIR keeps each row's
// host and viewer output there (with QZ_TRACE_RECOVERY=1 they say what started each key frame).
//
// Needs root, ip, nft, vde_switch, wirefilter, Xvfb and a Vulkan device; says which is missing
// otherwise. Every namespace, tap and helper it makes is removed when it ends.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
// The programs sit beside this one in the build's bin folder.
std::string sibling(const char* name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}
}  // namespace
#define QZ_HOST_BIN sibling("qz-host")
#include "tests/harness/test_pattern.hpp"
#include "base/thread.hpp"
#include "bench/frame_times.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"

namespace {

constexpr int kW = 1280, kH = 720;
constexpr int kWarmUpSeconds = 3;
constexpr int kSeconds = 10;

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::optional<std::string> missing_facility() {
  if (::geteuid() != 0) return "needs root (network namespaces)";
  for (const char* tool : {"ip", "nft", "vde_switch", "wirefilter"}) {
    if (!have(tool)) return std::string("needs ") + tool;
  }
  if (auto why = qz_test::Xvfb::missing()) return why;
  return std::nullopt;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The hub and the wirefilter pass each datagram over a Unix datagram socket, whose send buffer is
// the kernel's default (about 208 KB, some 90 datagrams of 1,200 bytes) and cannot be set per
// namespace: a key frame sent back to back was cut there, so rows of "0 %" were not lossless. The
// default is raised while the two programs make their sockets and put back at once (the same
// guard puts it back when starting fails), so only their sockets keep the larger buffer.
class RaisedSocketDefault {
 public:
  RaisedSocketDefault() {
    std::ifstream in(kPath), max_in("/proc/sys/net/core/wmem_max");
    long max = 0;
    if (!(in >> old_) || !(max_in >> max)) return;
    const long want = std::min<long>(std::max<long>(max, old_), 4L << 20);
    if (want > old_ && write(want)) raised_ = true;
  }
  ~RaisedSocketDefault() {
    if (raised_) write(old_);
  }
  RaisedSocketDefault(const RaisedSocketDefault&) = delete;
  RaisedSocketDefault& operator=(const RaisedSocketDefault&) = delete;

 private:
  static constexpr const char* kPath = "/proc/sys/net/core/wmem_default";
  static bool write(long value) {
    std::ofstream out(kPath);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  long old_ = 0;
  bool raised_ = false;
};

// Two namespaces, host and viewer, joined by the hub and the delaying wirefilter, or directly by
// a veth pair when no delay is asked for; no route leads out of them. The loss rule is replaced
// for each row.
class LossyPath {
 public:
  explicit LossyPath(int one_way_delay_ms = 15)
      : tag_("qzloss-" + std::to_string(::getpid()) + (one_way_delay_ms == 0 ? "d" : "")), dir_(tag_) {
    host_ns_ = tag_ + "-h";
    viewer_ns_ = tag_ + "-v";
    if (one_way_delay_ms == 0) {
      ok_ = run("ip netns add " + host_ns_) == 0 && run("ip netns add " + viewer_ns_) == 0 &&
            run("ip -n " + host_ns_ + " link add qh type veth peer name qv netns " + viewer_ns_) == 0;
      bring_up();
      return;
    }
    const std::string d = dir_.path().string();
    std::optional<RaisedSocketDefault> raised{std::in_place};
    ok_ = run("ip netns add " + host_ns_) == 0 && run("ip netns add " + viewer_ns_) == 0 &&
          run("ip netns exec " + host_ns_ + " vde_switch --hub --tap qh -s " + d + "/hub -d -p " + d + "/hub.pid") == 0 &&
          wait_for(d + "/hub/ctl") &&
          run("ip netns exec " + viewer_ns_ + " wirefilter -v " + d + "/hub:tap://qv -d " +
              std::to_string(one_way_delay_ms) + " --daemon --pidfile " + d +
              "/wire.pid") == 0 &&
          wait_for(d + "/wire.pid");
    for (int i = 0; ok_ && i < 50 && run("ip -n " + viewer_ns_ + " link show qv >/dev/null 2>&1") != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    raised.reset();
    bring_up();
  }
  ~LossyPath() {
    for (const char* pid_file : {"/hub.pid", "/wire.pid"}) {
      std::ifstream in(dir_.path().string() + pid_file);
      pid_t pid = 0;
      if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
    }
    run("ip netns del " + host_ns_ + " 2>/dev/null");
    run("ip netns del " + viewer_ns_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  // Random loss of UDP in each direction, on the viewer's side of the wire.
  bool set_loss(int percent) {
    run("ip netns exec " + viewer_ns_ + " nft delete table inet qzloss 2>/dev/null");
    if (percent == 0) return true;
    const std::string p = std::to_string(percent);
    return run("ip netns exec " + viewer_ns_ + " nft -f - <<'EOF'\ntable inet qzloss {\n"
               "  chain in { type filter hook input priority 0; meta l4proto udp numgen random mod 100 < " + p +
               " drop; }\n  chain out { type filter hook output priority 0; meta l4proto udp numgen random mod 100 < " +
               p + " drop; }\n}\nEOF") == 0;
  }
  const std::string& host_ns() const { return host_ns_; }
  const std::string& viewer_ns() const { return viewer_ns_; }
  // Datagrams the kernels of both namespaces dropped so far (socket buffers full, taps' queues):
  // losses that are the machine's, not the loss rule's.
  double kernel_drops() const {
    double total = 0;
    for (const auto& [ns, tap] : {std::pair{host_ns_, "qh"}, std::pair{viewer_ns_, "qv"}}) {
      total += udp_errors(ns) + tap_drops(ns, tap);
    }
    return total;
  }

 private:
  static std::string output(const std::string& command) {
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
      ::pclose(p);
    }
    return text;
  }
  // RcvbufErrors + SndbufErrors of the Udp line of /proc/net/snmp as the namespace sees it.
  static double udp_errors(const std::string& ns) {
    std::istringstream in(output("ip netns exec " + ns + " cat /proc/net/snmp"));
    std::string line, names;
    while (std::getline(in, line)) {
      if (line.rfind("Udp: ", 0) != 0) continue;
      if (names.empty()) {
        names = line;
        continue;
      }
      std::istringstream n(names), v(line);
      std::string name, value;
      double sum = 0;
      while (n >> name && v >> value) {
        if (name == "RcvbufErrors" || name == "SndbufErrors") sum += std::atof(value.c_str());
      }
      return sum;
    }
    return 0;
  }
  static double tap_drops(const std::string& ns, const std::string& tap) {
    const std::string base = "ip netns exec " + ns + " cat /sys/class/net/" + tap + "/statistics/";
    return std::atof(output(base + "rx_dropped").c_str()) + std::atof(output(base + "tx_dropped").c_str());
  }

 public:

 private:
  // Addresses on both ends and every link up.
  void bring_up() {
    ok_ = ok_ && run("ip -n " + host_ns_ + " addr add 10.204.0.1/24 dev qh") == 0 &&
          run("ip -n " + viewer_ns_ + " addr add 10.204.0.2/24 dev qv") == 0 &&
          run("ip -n " + host_ns_ + " link set lo up") == 0 && run("ip -n " + viewer_ns_ + " link set lo up") == 0 &&
          run("ip -n " + host_ns_ + " link set qh up") == 0 && run("ip -n " + viewer_ns_ + " link set qv up") == 0;
  }
  static bool wait_for(const std::string& path) {
    for (int i = 0; i < 50; ++i) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string tag_;
  qz_test::TempDir dir_;
  std::string host_ns_, viewer_ns_;
  bool ok_ = false;
};

using qz_bench::percentile;
using qz_bench::read_times;

// The number after `key` in a status line, 0 when absent.
double field(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  if (at == std::string::npos) return 0;
  return std::atof(line.c_str() + at + key.size());
}

struct Row {
  std::string name;
  double fps = 0, freeze_ms = 0, p95_ms = 0;
  double repaired = 0, abandoned = 0, keys = 0, dropped = 0, mbps = 0;
  double host_fps = 0, encode_ms = 0, shown_share = 0, estimate = 0;
  double kernel_drops = 0;  // datagrams the namespaces' kernels dropped during the row
  std::string worst;  // where the longest freeze went
  std::string error;
};

// A window moving over a painted desktop, redrawn every 16 ms, until stopped.
class MovingWindow {
 public:
  explicit MovingWindow(const std::string& display) : display_(display) {
    thread_ = qz_base::Thread("qz-bench-paint", [this] { paint(); });
  }
  ~MovingWindow() {
    stop_ = true;
    thread_.join();
  }

 private:
  void paint() {
    ::setenv("DISPLAY", display_.c_str(), 1);
    qz_test::XClient x;
    const auto desktop = x.paint([](int px, int py) { return qz_test::bands(px, py, kW, kH); });
    constexpr int ww = 320, wh = 200;
    std::vector<std::uint8_t> window(std::size_t{ww} * wh * 4);
    for (int y = 0; y < wh; ++y) {
      for (int x2 = 0; x2 < ww; ++x2) {
        const bool title = y < 24;
        const std::uint8_t v = title ? 60 : static_cast<std::uint8_t>(200 + (x2 * 7 + y * 3) % 40);
        auto* p = &window[(std::size_t{static_cast<std::size_t>(y)} * ww + x2) * 4];
        p[0] = title ? 160 : v;
        p[1] = v;
        p[2] = title ? 40 : v;
        p[3] = 0;
      }
    }
    std::vector<std::uint8_t> strip;
    int n = 0, px = 0, py = 0;
    while (!stop_) {
      // Restore the desktop under the old place, then draw the window at the new one.
      strip.assign(std::size_t{ww} * wh * 4, 0);
      for (int y = 0; y < wh; ++y) {
        std::copy_n(&desktop[(std::size_t(py + y) * kW + px) * 4], ww * 4, &strip[std::size_t(y) * ww * 4]);
      }
      x.put(static_cast<std::int16_t>(px), static_cast<std::int16_t>(py), ww, wh, strip);
      ++n;
      px = (n * 6) % (kW - ww);
      py = (n * 3) % (kH - wh);
      x.put(static_cast<std::int16_t>(px), static_cast<std::int16_t>(py), ww, wh, window);
      x.sync();
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  }
  std::string display_;
  std::atomic<bool> stop_{false};
  qz_base::Thread thread_;
};

// One run: a host (in its namespace, or on loopback) and a viewer for warm-up + measured seconds.
// QZ_BENCH_ROWS limits the run to the rows whose names contain it (for a quick look at one).
bool wanted(const std::string& name) {
  const char* only = std::getenv("QZ_BENCH_ROWS");
  return only == nullptr || name.find(only) != std::string::npos;
}

Row measure(const std::string& name, const LossyPath* path, std::vector<std::string> host_args,
            std::map<std::string, std::string> host_env, const std::string& viewer_display, int viewer_drop = 0) {
  Row row;
  row.name = name;
  const double drops_before = path ? path->kernel_drops() : 0;
  qz_test::TempDir dir("qz-loss-bench");
  const auto host_times = dir.path() / "host-times";
  const auto viewer_times = dir.path() / "viewer-times";
  host_env["QUENZEL_FRAME_TIMES"] = host_times.string();
  std::vector<std::string> host_argv, viewer_argv;
  std::string host_program = sibling("qz-host"), viewer_program = sibling("qz-client");
  if (path) {
    host_argv = {"netns", "exec", path->host_ns(), host_program};
    viewer_argv = {"netns", "exec", path->viewer_ns(), viewer_program};
    host_program = viewer_program = "ip";
  }
  host_argv.insert(host_argv.end(), host_args.begin(), host_args.end());
  qz_test::HostProcess host(host_argv, host_env, host_program);
  const auto listening = host.line("O qz-host listening on ");
  const auto fp = host.line("O fingerprint: ");
  if (!listening || !fp) {
    row.error = "qz-host did not start: " + host.all();
    return row;
  }
  const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);
  const std::string address = path ? "10.204.0.1" : "127.0.0.1";
  viewer_argv.insert(viewer_argv.end(),
                     {"--connect", address + ":" + std::to_string(banner.port), "--fp", *fp, "--no-audio", "--no-input",
                      "--window", std::to_string(kW) + "x" + std::to_string(kH)});
  if (viewer_drop > 0) viewer_argv.insert(viewer_argv.end(), {"--drop", std::to_string(viewer_drop / 100.0)});
  qz_test::HostProcess client(viewer_argv,
                              {{"QUENZEL_FRAME_TIMES", viewer_times.string()}, {"DISPLAY", viewer_display}},
                              viewer_program);
  // The viewer prints one "recv fps" line a second with the assembler's running totals.
  // It runs for a fixed time whatever it shows: a viewer that stops presenting is a result too.
  std::vector<std::string> received;
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds + kSeconds + 3));
  client.signal(SIGTERM);
  client.wait();
  while (auto line = client.line("O recv fps ")) received.push_back(*line);
  host.signal(SIGTERM);
  host.wait();
  if (path) row.kernel_drops = path->kernel_drops() - drops_before;
  std::vector<std::string> host_lines;
  while (auto line = host.line("O fps ")) host_lines.push_back(*line);
  // QZ_BENCH_LOGS=DIR keeps both programs' whole output per row, to see where a freeze went.
  if (const char* logs = std::getenv("QZ_BENCH_LOGS")) {
    std::string key = name;
    std::replace(key.begin(), key.end(), ' ', '_');
    std::ofstream(std::filesystem::path(logs) / (key + ".host.txt")) << host.all();
    std::ofstream(std::filesystem::path(logs) / (key + ".viewer.txt")) << client.all();
    std::error_code ignored;
    std::filesystem::copy_file(host_times, std::filesystem::path(logs) / (key + ".host-times"),
                               std::filesystem::copy_options::overwrite_existing, ignored);
    std::filesystem::copy_file(viewer_times, std::filesystem::path(logs) / (key + ".viewer-times"),
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }

  const auto presented = read_times(viewer_times);
  const auto captured = read_times(host_times);
  if (presented.size() < 2) {
    row.error = "the viewer presented nothing: " + client.all().substr(0, 3000);
    return row;
  }
  long long first = presented.begin()->second.at(0);
  for (const auto& [id, v] : presented) first = std::min(first, v.at(0));
  const long long from = first + kWarmUpSeconds * 1'000'000'000LL;
  const long long to = from + kSeconds * 1'000'000'000LL;
  std::vector<std::pair<long long, std::uint64_t>> shown;  // present instant, frame id
  std::uint64_t first_id = 0, last_id = 0;
  for (const auto& [id, v] : presented) {
    if (v.empty() || v[0] < from || v[0] > to) continue;
    shown.emplace_back(v[0], id);
    if (first_id == 0) first_id = id;
    last_id = id;
  }
  std::sort(shown.begin(), shown.end());
  std::vector<double> gaps;
  // The stretch before the first and after the last picture of the window counts as frozen too.
  long long previous = from;
  std::uint64_t previous_id = 0;
  double worst = -1;
  for (const auto& [t, id] : shown) {
    const double gap = static_cast<double>(t - previous) / 1e6;
    gaps.push_back(gap);
    if (gap > worst && previous_id != 0) {
      worst = gap;
      // Where the worst freeze went: the frame shown after it, when the host made and sent it.
      const auto b = captured.find(id);
      const auto before = captured.find(id - 1);
      const bool key = b != captured.end() && before != captured.end() && b->second.size() >= 3 &&
                       before->second.size() >= 3 && b->second[2] > before->second[2];
      row.worst = "after #" + std::to_string(previous_id) + " came #" + std::to_string(id) + (key ? " (key)" : "");
      if (b != captured.end() && b->second.size() >= 2) {
        char text[160];
        std::snprintf(text, sizeof text, ": made %+.0f ms, sent %+.0f ms, shown %+.0f ms after #%llu was shown",
                      static_cast<double>(b->second[0] - previous) / 1e6, static_cast<double>(b->second[1] - previous) / 1e6,
                      gap, static_cast<unsigned long long>(previous_id));
        row.worst += text;
      }
    }
    previous = t;
    previous_id = id;
  }
  gaps.push_back(static_cast<double>(to - previous) / 1e6);
  row.fps = static_cast<double>(shown.size()) / kSeconds;
  row.freeze_ms = *std::max_element(gaps.begin(), gaps.end());
  row.p95_ms = percentile(gaps, 0.95);
  // Key frames: the host's running count in its frame-times lines, over the same frames.
  double keys_from = -1, keys_to = 0;
  std::uint64_t made = 0;
  for (auto it = captured.lower_bound(first_id); it != captured.end() && it->first <= last_id; ++it) {
    ++made;
    if (it->second.size() >= 3) {
      if (keys_from < 0) keys_from = static_cast<double>(it->second[2]);
      keys_to = static_cast<double>(it->second[2]);
    }
  }
  row.keys = keys_from < 0 ? 0 : keys_to - keys_from;
  row.shown_share = made ? static_cast<double>(shown.size()) / static_cast<double>(made) : 0;
  if (received.size() > static_cast<std::size_t>(kWarmUpSeconds)) {
    const std::string& a = received[kWarmUpSeconds - 1];
    const std::string& b = received[std::min(received.size() - 1, static_cast<std::size_t>(kWarmUpSeconds + kSeconds))];
    row.repaired = field(b, "fec-recovered ") - field(a, "fec-recovered ");
    row.abandoned = field(b, "abandoned ") - field(a, "abandoned ");
  }
  // The host's once-a-second lines of the measured stretch (after the warm-up).
  double mbps = 0, host_fps = 0, encode = 0, n = 0;
  for (std::size_t i = kWarmUpSeconds; i < host_lines.size() && n < kSeconds; ++i, ++n) {
    const std::string& l = host_lines[i];
    host_fps += std::atof(l.c_str());
    row.dropped += field(l, "send-failed ");
    encode += field(l, "encode ");
    row.estimate += field(l, "target ");
    // The bitrate is the number between the bar before it and " Mbps out".
    if (const auto at = l.find(" Mbps out"); at != std::string::npos) mbps += std::atof(l.c_str() + l.rfind('|', at) + 1);
  }
  if (n > 0) {
    row.mbps = mbps / n;
    row.host_fps = host_fps / n;
    row.encode_ms = encode / n;
    row.estimate /= n;
  }
  return row;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void print(const Row& r) {
  if (!r.error.empty()) {
    std::printf("%-28s error: %s\n", r.name.c_str(), r.error.c_str());
  } else {
    std::printf("%-28s %6.1f %9.0f %6.1f %8.1f %8.0f %9.0f %5.0f %8.0f %6.1f %6.1f %7.1f %7.1f %6.0f%% %6.0f\n",
                r.name.c_str(), r.fps, r.freeze_ms, r.freeze_ms * 60.0 / 1000.0, r.p95_ms, r.repaired, r.abandoned, r.keys, r.dropped, r.mbps,
                r.estimate, r.host_fps, r.encode_ms, r.shown_share * 100, r.kernel_drops);
    if (!r.worst.empty()) std::printf("%-28s   longest freeze: %s\n", "", r.worst.c_str());
  }
  std::fflush(stdout);
}

void WholeSystemLoss(benchmark::State& state) {
  if (auto why = missing_facility()) {
    state.SkipWithError(why->c_str());
    return;
  }
  for (auto _ : state) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    qz_test::Xvfb viewer_x("1920x1080x24");
    qz_test::Xvfb desktop_x(std::to_string(kW) + "x" + std::to_string(kH) + "x24");
    LossyPath path;
    if (!path.ok()) {
      state.SkipWithError("could not build the namespaces, the hub or the wirefilter");
      return;
    }
    const char* cc = std::getenv("QZ_MEDIA_CONGESTION");
    std::printf("whole system, 30 ms round trip (rows named direct: none added), random UDP loss each way; %d s "
                "measured after %d s; QUIC controller "
                "%s; load %s\n",
                kSeconds, kWarmUpSeconds, cc ? cc : "default", load().c_str());
    std::printf("%-28s %6s %9s %6s %8s %8s %9s %5s %8s %6s %6s %7s %7s %7s %6s\n", "row", "fps", "freeze_ms", "frames", "p95_ms",
                "repaired", "abandoned", "keys", "dropped", "Mbps", "est", "host_fps", "enc_ms", "shown", "kdrops");
    std::vector<Row> rows;
    auto synthetic_at = [](int w, int h) {
      return std::vector<std::string>{"--width", std::to_string(w), "--height", std::to_string(h), "--fps", "60",
                                      "--mbps",  "12",              "--encoder", "sw",            "--port", "0"};
    };
    const std::vector<std::string> synthetic = synthetic_at(kW, kH);
    const std::vector<std::string> desktop = {"--capture", "--fps", "60", "--mbps", "12", "--encoder", "sw",
                                              "--port", "0"};
    for (int loss : {0, 1, 3, 5, 10}) {
      if (!path.set_loss(loss)) {
        state.SkipWithError("could not set the loss rule");
        return;
      }
      const std::string name = "720p60 synthetic " + std::to_string(loss) + "%";
      if (!wanted(name)) continue;
      rows.push_back(measure(name, &path, synthetic, {}, viewer_x.display()));
      print(rows.back());
    }
    path.set_loss(0);
    // The same path without added delay (a veth pair), at two sizes, several runs a rate: here
    // the loss alone decides, and a freeze is whatever recovery costs beyond the network.
    {
      const char* runs_text = std::getenv("QZ_BENCH_RUNS");
      const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 3;
      std::optional<LossyPath> direct;
      const std::pair<int, int> sizes[] = {{854, 480}, {1280, 720}};
      for (const auto& [w, h] : sizes) {
        for (int loss : {0, 1, 5, 10, 20}) {
          for (int r = 1; r <= runs; ++r) {
            const std::string name = std::to_string(h) + "p60 direct " + std::to_string(loss) + "% #" + std::to_string(r);
            if (!wanted(name)) continue;
            if (!direct) direct.emplace(0);
            if (!direct->ok() || !direct->set_loss(loss)) {
              state.SkipWithError("could not build the direct path or set its loss rule");
              return;
            }
            rows.push_back(measure(name, &*direct, synthetic_at(w, h), {}, viewer_x.display()));
            print(rows.back());
          }
        }
      }
    }
    {
      MovingWindow window(desktop_x.display());
      for (int loss : {0, 1, 3, 5, 10}) {
        const std::string name = "720p60 desktop lo rx " + std::to_string(loss) + "%";
        if (!wanted(name)) continue;
        rows.push_back(measure(name, nullptr, desktop, {{"DISPLAY", desktop_x.display()}}, viewer_x.display(), loss));
        print(rows.back());
      }
    }
    path.set_loss(0);
    // The encoder slower than the frame interval: 1080p60 on loopback.
    if (wanted("1080p60 synthetic loopback")) {
      rows.push_back(measure("1080p60 synthetic loopback", nullptr,
                             {"--width", "1920", "--height", "1080", "--fps", "60", "--mbps", "12", "--encoder", "sw",
                              "--port", "0"},
                             {}, viewer_x.display()));
      print(rows.back());
    }
    std::printf("load after: %s\n", load().c_str());
    for (const auto& r : rows) {
      if (!r.error.empty()) continue;
      std::string key = r.name;
      std::replace(key.begin(), key.end(), ' ', '_');
      state.counters[key + "_fps"] = r.fps;
      state.counters[key + "_freeze_ms"] = r.freeze_ms;
    }
  }
}
BENCHMARK(WholeSystemLoss)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
