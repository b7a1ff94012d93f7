// qz-test-supervisor: a test tool (never installed) that stands in for the root supervisor and the
// persistent host's broker, so that a person can run a desktop-session worker and see what it
// sends.
//
//   qz-test-supervisor worker [--seconds N] [--out FILE.h264] [--group] [--type WORD]
//                             [--route R] [--program PATH-TO-qz-host]
//
// worker: makes the two socket pairs, starts the worker with its environment (root drops to a free
// uid), configures it, renews a 1000 ms permit every 250 ms (each once the worker has read what
// came before), types WORD once the worker is ready, sends Stop after N seconds, prints every
// event and writes the video as Annex B.
//
//   qz-test-supervisor route [--case NAME] [--probe PATH]
//
// route (root): the root supervisor's side of the persistent host's link against the probe, which
// attaches as a test uid and prints the route state after each datagram.
//
//   qz-test-supervisor host [--display :N] [--route-change-after S] [--route R] [--home DIR]
//                           [--program PATH] [--worker-program PATH] [--worker-log FILE]
//                           [--profile DIR] [--leave-after S]
//
// host (root): starts the persistent host as the test user with no display and one worker at a
// time on the desktop's display (DISPLAY by default), and keeps the host's route state; with
// --route-change-after the worker is swapped under a new route. SIGTERM stops the host, then the
// worker; the exit status is the host's. --profile gives the host QUENZEL_PROFILE_DIR (an
// enrolled test profile) instead of the profile in its home. --leave-after stops the worker and
// exits after S seconds with the host still running, as a root supervisor that died would.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/supervisor/broker.hpp"
#include "tests/supervisor/host.hpp"
#include "tests/supervisor/route.hpp"

namespace {

namespace wm = qz_stream::windows_media_ipc;

struct Options {
  int seconds = 10;
  std::string out;
  bool group = false;
  std::string type;
  std::uint64_t route = 7;
  std::string program = QZ_HOST_BIN;
};

int usage() {
  std::fputs("usage: qz-test-supervisor worker [--seconds N] [--out FILE] [--group] [--type WORD] [--route R] "
             "[--program PATH]\n       qz-test-supervisor route [--case NAME] [--probe PATH]   (as root)\n"
             "       qz-test-supervisor host [--display :N] [--route-change-after S] [--route R] [--home DIR]\n"
             "                               [--program PATH] [--worker-program PATH] [--worker-log FILE]\n"
             "                               [--profile DIR] [--leave-after S]   (as root)\n",
             stderr);
  return 2;
}

std::optional<std::uint16_t> usage_of(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(4 + (c - 'a'));
  if (c >= '1' && c <= '9') return static_cast<std::uint16_t>(30 + (c - '1'));
  if (c == '0') return 39;
  return std::nullopt;
}

// Reads the options after the mode, handing each to `take` with a way to read its value; 0, or
// the exit status for an unknown option (with the usage) or a malformed one.
using Take = std::function<bool(const std::string& name, const std::function<std::string()>& value)>;
int read_options(int argc, char** argv, const Take& take) {
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return argv[++i];
      };
      if (!take(a, value)) return usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qz-test-supervisor: %s\n", e.what());
    return 2;
  }
  return 0;
}

// A mode's body; what escapes it is printed and ends the supervisor with 1.
int guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qz-test-supervisor: %s\n", e.what());
    return 1;
  }
}

int run_worker(const Options& o) {
  qz_test::WorkerOptions wo;
  wo.program = o.program;
  wo.route = o.route;
  qz_test::WorkerProcess worker(wo);
  std::printf("worker pid=%d uid=%u route=%llu\n", worker.pid(), worker.uid(),
              static_cast<unsigned long long>(o.route));
  std::fflush(stdout);
  const std::uint64_t epoch = 1;
  const wm::ParticipantKey key{1, 1, 1};
  const wm::LinuxUserPrincipal principal{worker.uid(), o.route};
  if (o.group) {
    worker.send(wm::ConfigureGroup{epoch, 1, 1, qz_test::default_config(), principal});
  } else {
    worker.send(wm::Configure{epoch, qz_test::default_config(), principal});
  }
  std::mutex print;
  std::atomic<bool> ready{false}, stopped{false};
  std::thread events([&] {
    while (auto e = worker.event(std::chrono::hours(1))) {
      {
        std::lock_guard lock(print);
        std::printf("%s\n", qz_test::describe(*e).c_str());
        std::fflush(stdout);
      }
      if (std::holds_alternative<wm::Ready>(*e)) ready = true;
      if (std::holds_alternative<wm::Stopped>(*e)) stopped = true;
    }
  });
  std::thread media([&] {
    std::ofstream file;
    if (!o.out.empty()) file.open(o.out, std::ios::binary | std::ios::trunc);
    std::uint64_t frames = 0, cursors = 0;
    while (auto p = worker.packet(std::chrono::hours(1))) {
      std::span<const std::uint8_t> payload;
      if (auto* k = std::get_if<wm::ConfiguredKeyframe>(&*p)) {
        std::lock_guard lock(print);
        std::printf("%s\n", qz_test::describe(*p).c_str());
        std::fflush(stdout);
        payload = k->payload;
      } else if (auto* v = std::get_if<wm::VideoFrame>(&*p)) {
        payload = v->payload;
      } else {
        ++cursors;
        continue;
      }
      ++frames;
      if (file) {
        std::vector<std::uint8_t> annexb;
        qz_test::append_annexb(payload, annexb);
        file.write(reinterpret_cast<const char*>(annexb.data()), static_cast<std::streamsize>(annexb.size()));
      }
    }
    std::lock_guard lock(print);
    std::printf("media ended: frames=%llu cursors=%llu\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(cursors));
  });
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sequence = 0;
  bool typed = false, registered = false;
  try {
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(o.seconds) && !stopped) {
      // The worker still starting, or busy: the permit waits until it has read what came before.
      while (qz_test::unread(worker) > 0 && !stopped) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      worker.send(qz_test::permit_now(epoch, !o.group));
      if (o.group) {
        if (!registered) {
          worker.send(wm::RegisterParticipant{key, epoch, 1});
          registered = true;
        }
        worker.send(qz_test::participant_permit_now(key, epoch, 1, true));
      }
      if (ready && !typed && !o.type.empty()) {
        typed = true;
        for (char c : o.type) {
          auto u = usage_of(c);
          if (!u) continue;
          for (bool down : {true, false}) {
            const auto ev = wm::InputEvent::key(*u, down);
            if (o.group) {
              worker.send(wm::ParticipantInput{key, epoch, 1, ++sequence, ev});
            } else {
              worker.send(wm::Input{epoch, ++sequence, ev});
            }
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!stopped) worker.send(wm::Stop{epoch});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "broker: %s\n", e.what());
  }
  const auto status = worker.wait(std::chrono::seconds(5));
  events.join();
  media.join();
  std::printf("worker exit status %s\n", status ? std::to_string(*status).c_str() : "none (still running)");
  return status && *status == 0 ? 0 : 1;
}

int run_host(int argc, char** argv) {
  qz_test::host_mode::Options o;
  o.program = QZ_HOST_BIN;
  o.worker = QZ_HOST_BIN;
  if (const char* d = std::getenv("DISPLAY")) o.display = d;
  const int bad = read_options(argc, argv, [&o](const std::string& a, const std::function<std::string()>& value) {
    if (a == "--display") {
      o.display = value();
    } else if (a == "--route-change-after") {
      o.route_change_after = std::stoi(value());
    } else if (a == "--leave-after") {
      o.leave_after = std::stoi(value());
    } else if (a == "--route") {
      o.route = std::stoull(value());
    } else if (a == "--home") {
      o.home = value();
    } else if (a == "--program") {
      o.program = value();
    } else if (a == "--worker-program") {
      o.worker = value();
    } else if (a == "--worker-log") {
      o.worker_log = value();
    } else if (a == "--profile") {
      o.profile = value();
    } else {
      return false;
    }
    return true;
  });
  if (bad) return bad;
  return guarded([&o] { return qz_test::host_mode::run(o); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "route") {
    std::string name = "table", probe = QZ_ROUTE_PROBE_BIN;
    for (int i = 2; i + 1 < argc; i += 2) {
      const std::string a = argv[i];
      if (a == "--case") {
        name = argv[i + 1];
      } else if (a == "--probe") {
        probe = argv[i + 1];
      } else {
        return usage();
      }
    }
    return guarded([&] { return qz_test::route_mode::run(name, probe); });
  }
  if (mode == "host") return run_host(argc, argv);
  if (mode != "worker") return usage();
  Options o;
  const int bad = read_options(argc, argv, [&o](const std::string& a, const std::function<std::string()>& value) {
    if (a == "--seconds") {
      o.seconds = std::stoi(value());
    } else if (a == "--out") {
      o.out = value();
    } else if (a == "--group") {
      o.group = true;
    } else if (a == "--type") {
      o.type = value();
    } else if (a == "--route") {
      o.route = std::stoull(value());
    } else if (a == "--program") {
      o.program = value();
    } else {
      return false;
    }
    return true;
  });
  if (bad) return bad;
  return guarded([&o] { return run_worker(o); });
}
