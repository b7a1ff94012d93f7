// A stand-in for the installed session service as the attended control socket sees it: the real
// attended server with this computer's own trust checks, whose windows are recorded instead of
// published. Each activation is told "ready" at once; each activation and cancellation is one
// line on standard output ("listening" first). Ends on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <mutex>

#include "base/runtime.hpp"
#include "host/support/attended_server.hpp"

namespace {

namespace at = qz_stream::linux_service_attended;
namespace rt = qz_stream::support_runtime;

void say(const std::string& line) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Windows : at::AttendedWindows {
  explicit Windows(qz_base::UnboundedSender<at::ProtectedAttendedEvent> tx) : events(std::move(tx)) {}
  boost::asio::awaitable<void> activate(rt::LaunchConfig config, std::uint64_t generation) override {
    say("activate:" + std::to_string(generation) + (config.public_id || config.viewer_token ? " carrying an id" : ""));
    (void)events.send({rt::EventReady{"123456789012", 1}, generation});
    co_return;
  }
  void cancel(std::uint64_t generation, bool, bool) override { say("cancel:" + std::to_string(generation)); }
  qz_base::UnboundedSender<at::ProtectedAttendedEvent> events;
};

}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    auto runtime = qz_base::Runtime::multi_thread({.name = "attended-service", .workers = 2});
    auto [tx, rx] = qz_base::unbounded_channel<at::ProtectedAttendedEvent>();
    auto server = at::Server::start(runtime.handle(), std::make_shared<Windows>(std::move(tx)), std::move(rx));
    say("listening");
    int signal = 0;
    sigwait(&set, &signal);
  } catch (const std::exception& e) {
    say(std::string("error: ") + e.what());
    return 1;
  }
  return 0;
}
