// The launcher's binding of the support page to the system: the capture lock, launcher.conf,
// the broker lookup on a runtime of its own, detached workers, the attended windows and their
// one-time passwords, the support controls window and the support viewer children.
#include <thread>

#include "base/runtime.hpp"
#include "launcher/enrollment/company_host.hpp"
#include "launcher/support/attended.hpp"
#include "launcher/support/children.hpp"
#include "launcher/support/identity.hpp"
#include "launcher/support/neighbours.hpp"
#include "launcher/support/wing.hpp"
#include "stream/managed/capture_lock.hpp"

namespace qz_launcher::support_view {

namespace {

// A support viewer child as the page sees it: its events drained without waiting.
class ViewerProcess final : public ViewerChildHandle {
 public:
  explicit ViewerProcess(support::SupportChild child) : child_(std::move(child)) {}
  std::vector<rt::SupportEvent> take_events() override {
    std::vector<rt::SupportEvent> events;
    for (;;) {
      auto next = child_.try_next();
      if (next.status != qz_base::RecvStatus::Value || !next.value) break;
      events.push_back(std::move(*next.value));
    }
    return events;
  }
  std::optional<int> try_wait() override { return child_.try_wait(); }
  void stop_for(rt::ViewerStopReason reason) override { child_.stop_for(reason); }

 private:
  support::SupportChild child_;
};

class LauncherServices final : public Services {
 public:
  qz_base::Clock& clock() override { return qz_base::default_clock(); }

  void run_worker(std::function<void()> work) override { std::thread(std::move(work)).detach(); }

  std::pair<qz_stream::attended_preferences::Store, qz_stream::attended_preferences::Preferences> load_preferences()
      override {
    return qz_stream::attended_preferences::Store::local();
  }

  std::string support_authority() override { return rt::hosted_support_authority(); }

  std::string generate_password() override { return support::generate_password(); }

  std::unique_ptr<HostWindowHandle> start_attended_window(const rt::LaunchConfig& config,
                                                          std::shared_ptr<std::atomic<bool>> hold) override {
    return support::start_attended_window(config, std::move(hold));
  }

  std::string existing_host_public_id(qz_base::Duration limit) override {
    auto runtime = qz_base::Runtime::multi_thread({.name = "qz-support-id", .workers = 1, .max_blocking_threads = 1});
    qz_base::Clock& c = qz_base::default_clock();
    return runtime.block_on(qz_base::timeout(c, limit, rt::existing_host_public_id()));
  }

  std::unique_ptr<SupportWing> show_wing() override { return qz_stream::linux_support_wing::SupportWing::show(); }

  std::unique_ptr<ViewerChildHandle> spawn_viewer(const rt::LaunchConfig& config) override {
    return std::make_unique<ViewerProcess>(support::spawn_viewer(config));
  }

  std::optional<pid_t> capture_owner() override { return qz_stream::team_host::capture_owner(); }

  bool standalone_enrollment_allowed() override { return enrollment::standalone_enrollment_allowed(); }

  void ensure_capture_lock_clear() override { qz_stream::team_host::ensure_capture_lock_clear(); }
};

}  // namespace

std::shared_ptr<Services> launcher_services() { return std::make_shared<LauncherServices>(); }

}  // namespace qz_launcher::support_view
