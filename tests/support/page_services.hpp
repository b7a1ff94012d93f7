// The launcher's own services for the support page, but with the test's broker as the support
// authority, the test's launcher.conf, and no existing ID to look up (the broker lookup would go
// to the hosted service): the attended windows, passwords, viewers and controls window are the
// real ones.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>

#include "launcher/support/identity.hpp"
#include "launcher/support/neighbours.hpp"

namespace qz_test {

namespace rt = qz_stream::support_runtime;
using std::filesystem::path;

class BrokerServices final : public qz_launcher::support_view::Services {
 public:
  BrokerServices(std::string authority, path conf) : authority_(std::move(authority)), conf_(std::move(conf)) {}
  qz_base::Clock& clock() override { return real_->clock(); }
  void run_worker(std::function<void()> work) override { real_->run_worker(std::move(work)); }
  std::pair<qz_stream::attended_preferences::Store, qz_stream::attended_preferences::Preferences> load_preferences()
      override {
    return qz_stream::attended_preferences::Store::at(conf_);
  }
  std::string support_authority() override { return authority_; }
  std::string generate_password() override { return real_->generate_password(); }
  std::unique_ptr<qz_launcher::support_view::HostWindowHandle> start_attended_window(
      const rt::LaunchConfig& config, std::shared_ptr<std::atomic<bool>> hold) override {
    return real_->start_attended_window(config, std::move(hold));
  }
  std::string existing_host_public_id(qz_base::Duration) override {
    throw rt::ExistingHostIdentityMissing();
  }
  std::unique_ptr<qz_launcher::support_view::SupportWing> show_wing() override { return real_->show_wing(); }
  std::unique_ptr<qz_launcher::support_view::ViewerChildHandle> spawn_viewer(const rt::LaunchConfig& c) override {
    return real_->spawn_viewer(c);
  }
  std::optional<pid_t> capture_owner() override { return real_->capture_owner(); }
  bool standalone_enrollment_allowed() override { return real_->standalone_enrollment_allowed(); }
  void ensure_capture_lock_clear() override { real_->ensure_capture_lock_clear(); }

 private:
  std::shared_ptr<qz_launcher::support_view::Services> real_ = qz_launcher::support_view::launcher_services();
  std::string authority_;
  path conf_;
};

}  // namespace qz_test
