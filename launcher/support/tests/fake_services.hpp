// The support page's neighbours as scripted fakes on a manual clock: host windows whose events,
// liveness and standalone child a test sets, viewer children, the controls window, the capture
// checks, and workers that run only when the test says so.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "launcher/support/identity.hpp"
#include "launcher/support/neighbours.hpp"
#include "tests/support/temp_folder.hpp"

namespace qz_launcher_test {

namespace sv = qz_launcher::support_view;
namespace rt = qz_stream::support_runtime;

// The test and the handle share this record, so a test can still read the flags after the page has
// destroyed its window. The defaults describe a healthy host: running, with a standalone child,
// and willing to release.
struct FakeHost {
  std::deque<rt::SupportEvent> events;
  bool running = true;
  bool stopped = false;
  bool dropped = false;
  bool marked_released = false;
  std::optional<std::pair<pid_t, bool>> child = std::pair<pid_t, bool>{4242, true};
  bool release_fails = false;
  bool release_asked = false;
  bool exited = false;
  std::string password;
};

// Holds no state of its own: each call reads or marks the shared record.
class FakeHostHandle final : public sv::HostWindowHandle {
 public:
  explicit FakeHostHandle(std::shared_ptr<FakeHost> host) : host_(std::move(host)) {}
  // Marks that the page let go of the window. It is separate from `stopped`, because a window can
  // be dropped without being asked to stop.
  ~FakeHostHandle() override { host_->dropped = true; }
  std::vector<rt::SupportEvent> take_events() override {
    // Copy, then clear: each scripted event is delivered once, and events pushed later wait for
    // the next call.
    std::vector<rt::SupportEvent> out(host_->events.begin(), host_->events.end());
    host_->events.clear();
    return out;
  }
  bool is_running() override { return host_->running; }
  void stop() override { host_->stopped = true; }
  std::optional<std::pair<pid_t, bool>> standalone_child_id() override { return host_->child; }
  void release_standalone_for_enrollment() override {
    // Recorded before the scripted failure, so a test can tell a refused release from one that was
    // not requested.
    host_->release_asked = true;
    if (host_->release_fails) qz_base::fail("release refused");
  }
  bool standalone_exited() override { return host_->exited; }
  void mark_released_for_enrollment() override { host_->marked_released = true; }

 private:
  std::shared_ptr<FakeHost> host_;
};

struct FakeViewer {
  std::deque<rt::SupportEvent> events;
  // A raw wait status, not an exit code: a child that exits with 1 is scripted as 256 (1 << 8).
  // Empty means it still runs.
  std::optional<int> exit;
  bool wait_fails = false;
  // Stays empty until the page asks for a stop, so a test can tell a child that ended by itself
  // from one that was stopped.
  std::optional<rt::ViewerStopReason> stopped;
  std::optional<rt::LaunchConfig> config;
};

class FakeViewerHandle final : public sv::ViewerChildHandle {
 public:
  explicit FakeViewerHandle(std::shared_ptr<FakeViewer> v) : v_(std::move(v)) {}
  std::vector<rt::SupportEvent> take_events() override {
    std::vector<rt::SupportEvent> out(v_->events.begin(), v_->events.end());
    v_->events.clear();
    return out;
  }
  std::optional<int> try_wait() override {
    if (v_->wait_fails) qz_base::fail("wait failed");
    return v_->exit;
  }
  void stop_for(rt::ViewerStopReason reason) override { v_->stopped = reason; }

 private:
  std::shared_ptr<FakeViewer> v_;
};

// Outlives the individual controls windows. `stop` therefore stays set after a window closes
// unless the page clears it, `shown` counts the windows handed out, and `open` those alive now.
struct FakeWingState {
  std::atomic<bool> stop{false};
  int shown = 0;
  int open = 0;
};

class FakeWing final : public sv::SupportWing {
 public:
  explicit FakeWing(std::shared_ptr<FakeWingState> s) : s_(std::move(s)) { ++s_->open; }
  ~FakeWing() override { --s_->open; }
  std::atomic<bool>& stop_requested() override { return s_->stop; }

 private:
  std::shared_ptr<FakeWingState> s_;
};

// Calls the page makes are recorded here and answered from the fields a test sets beforehand.
// Nothing runs on another thread: queued work runs inside run_workers on the test's own thread.
class FakeServices final : public sv::Services {
 public:
  qz_base::ManualClock manual;
  qz_test::TempFolder profile{"qz-support-page"};
  // Built from `profile`, so it has to stay declared after it: members are initialized in
  // declaration order.
  std::filesystem::path conf = profile.path / "launcher.conf";
  std::deque<std::function<void()>> workers;
  // What the next starts give: a host, or an error to throw (std::make_exception_ptr keeps its
  // type). Empty: a fresh host.
  std::deque<std::variant<std::shared_ptr<FakeHost>, std::exception_ptr>> starts;
  std::vector<std::shared_ptr<FakeHost>> hosts;
  // One entry for each start that was attempted, failed ones included. `hosts` gets an entry just
  // for the fake windows that came up, so the two can differ in length.
  std::vector<rt::LaunchConfig> start_configs;
  std::vector<std::shared_ptr<std::atomic<bool>>> holds;
  // By default the computer has no existing ID, so a test that wants one replaces this before the
  // workers run.
  std::function<std::string()> lookup = []() -> std::string { throw rt::ExistingHostIdentityMissing(); };
  int lookups = 0;
  std::shared_ptr<FakeWingState> wing = std::make_shared<FakeWingState>();
  bool wing_fails = false;
  // Set: the controls window comes from here (a test's real one) instead of the fake.
  std::function<std::unique_ptr<sv::SupportWing>()> real_wing;
  std::vector<std::shared_ptr<FakeViewer>> viewers;
  bool spawn_fails = false;
  std::optional<pid_t> owner;
  bool owner_fails = false;
  bool allowed = true;
  bool lock_clear = true;
  int passwords = 0;

  qz_base::Clock& clock() override { return manual; }
  void run_worker(std::function<void()> work) override { workers.push_back(std::move(work)); }
  // Runs the workers queued so far (and those they queue).
  void run_workers() {
    while (!workers.empty()) {
      // Taken off the queue before it runs, so work that it queues in turn lands behind the rest
      // and the loop reaches it too.
      auto w = std::move(workers.front());
      workers.pop_front();
      w();
    }
  }
  std::pair<qz_stream::attended_preferences::Store, qz_stream::attended_preferences::Preferences> load_preferences()
      override {
    return qz_stream::attended_preferences::Store::at(conf);
  }
  std::string support_authority() override { return "https://broker.test/"; }
  // Pads the counter to eight digits: the first password is Pw00000001, ten characters like a real
  // one, and each call gives a different one.
  std::string generate_password() override { return fmt::format("Pw{:08}", ++passwords); }
  // Set: windows come from here (a test's real ones) instead of the fake hosts.
  std::function<std::unique_ptr<sv::HostWindowHandle>(const rt::LaunchConfig&, std::shared_ptr<std::atomic<bool>>)>
      real_start;
  std::unique_ptr<sv::HostWindowHandle> start_attended_window(const rt::LaunchConfig& config,
                                                              std::shared_ptr<std::atomic<bool>> hold) override {
    // Recorded before a scripted error can be thrown, so the length of this list counts attempts.
    start_configs.push_back(config);
    holds.push_back(hold);
    if (real_start) return real_start(config, hold);
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    if (!starts.empty()) {
      // A scripted result is used up even when it is an error; the start after it takes the next
      // entry.
      auto next = std::move(starts.front());
      starts.pop_front();
      if (auto* e = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*e);
      host = std::get<std::shared_ptr<FakeHost>>(next);
    }
    // Lets a test compare the password a window was started with against the one the page shows.
    host->password = config.password;
    hosts.push_back(host);
    return std::make_unique<FakeHostHandle>(host);
  }
  std::string existing_host_public_id(qz_base::Duration) override {
    // Counted before the lookup can throw, so failed lookups count as well.
    ++lookups;
    return lookup();
  }
  std::unique_ptr<sv::SupportWing> show_wing() override {
    // A failure comes before the count, so `shown` leaves out windows that could not be opened.
    if (wing_fails) qz_base::fail("no display");
    ++wing->shown;
    if (real_wing) return real_wing();
    return std::make_unique<FakeWing>(wing);
  }
  std::unique_ptr<sv::ViewerChildHandle> spawn_viewer(const rt::LaunchConfig& config) override {
    // A failed spawn leaves no entry in `viewers`.
    if (spawn_fails) qz_base::fail("marker missing");
    auto v = std::make_shared<FakeViewer>();
    v->config = config;
    viewers.push_back(v);
    return std::make_unique<FakeViewerHandle>(v);
  }
  std::optional<pid_t> capture_owner() override {
    if (owner_fails) qz_base::fail("capture lock unreadable");
    return owner;
  }
  bool standalone_enrollment_allowed() override { return allowed; }
  void ensure_capture_lock_clear() override {
    if (!lock_clear) qz_base::fail("host process 7 is already running");
  }
};

}  // namespace qz_launcher_test
