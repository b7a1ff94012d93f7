#include "launcher/support/attended.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "launcher/enrollment/company_host.hpp"
#include "launcher/support/attended_client.hpp"
#include "launcher/support/children.hpp"
#include "stream/managed/policy.hpp"

namespace qz_launcher::support {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
static_assert(kAlphabet.size() == 57);

// The owned standalone host. The page drains it once a frame, so its events are moved from the
// child's channel as they are asked for, and the running flag drops with the first terminal
// event taken or the end of the child's output.
class StandaloneWindow final : public support_view::HostWindowHandle {
 public:
  explicit StandaloneWindow(SupportChild child) : child_(std::move(child)) {}
  ~StandaloneWindow() override { running_ = false; }

  std::vector<rt::SupportEvent> take_events() override {
    pump();
    return std::exchange(queued_, {});
  }

  bool is_running() override {
    pump();
    return running_;
  }

  void stop() override {
    running_ = false;
    try {
      if (child_) child_->stop_for(rt::ViewerStopReason::unspecified);
    } catch (const std::exception&) {
      // Stopping never fails the page: the child's handle still goes, and its drop reaps it.
    }
    child_.reset();
  }

  std::optional<std::pair<pid_t, bool>> standalone_child_id() override {
    if (!child_) return std::nullopt;
    const bool alive = !child_->try_wait().has_value();
    return std::pair{child_->id(), alive};
  }

  void release_standalone_for_enrollment() override { owned().release_for_enrollment(); }

  bool standalone_exited() override { return owned().try_wait().has_value(); }

  void mark_released_for_enrollment() override {
    if (child_) child_->released = true;
  }

 private:
  SupportChild& owned() {
    if (!child_) qz_base::fail("support host is not an owned standalone child");
    return *child_;
  }

  void pump() {
    if (!child_) return;
    for (;;) {
      auto next = child_->try_next();
      if (next.status == qz_base::RecvStatus::Closed) {
        running_ = false;
        return;
      }
      if (next.status != qz_base::RecvStatus::Value || !next.value) return;
      if (rt::ends_window(*next.value)) running_ = false;
      queued_.push_back(std::move(*next.value));
    }
  }

  std::optional<SupportChild> child_;
  std::vector<rt::SupportEvent> queued_;
  bool running_ = true;
};

// A window of the persistent service. Its running flag is the client's active flag; the handle
// clears it itself before stopping, so an end from here sends no Stop and the service learns of
// it from the connection's end.
class ServiceWindow final : public support_view::HostWindowHandle {
 public:
  explicit ServiceWindow(std::unique_ptr<ClientWindow> client)
      : client_(std::move(client)), running_(client_->active()) {}
  ~ServiceWindow() override { stop(); }

  std::vector<rt::SupportEvent> take_events() override {
    std::vector<rt::SupportEvent> out;
    if (!client_) return out;
    for (;;) {
      auto next = client_->events().try_recv();
      if (next.status != qz_base::RecvStatus::Value || !next.value) return out;
      out.push_back(std::move(*next.value));
    }
  }

  bool is_running() override { return running_->load(); }

  void stop() override {
    running_->store(false);
    if (!client_) return;
    client_->stop();
    client_.reset();
  }

  std::optional<std::pair<pid_t, bool>> standalone_child_id() override { return std::nullopt; }
  void release_standalone_for_enrollment() override { qz_base::fail("support host is not an owned standalone child"); }
  bool standalone_exited() override { qz_base::fail("support host is not an owned standalone child"); }
  void mark_released_for_enrollment() override {}

 private:
  std::unique_ptr<ClientWindow> client_;
  std::shared_ptr<std::atomic<bool>> running_;
};

}  // namespace

std::unique_ptr<support_view::HostWindowHandle> service_window(std::unique_ptr<ClientWindow> client) {
  return std::make_unique<ServiceWindow>(std::move(client));
}

std::optional<char> password_character(unsigned char byte) {
  if (byte >= 4 * kAlphabet.size()) return std::nullopt;
  return kAlphabet[byte % kAlphabet.size()];
}

std::string generate_password() {
  std::string out;
  out.reserve(10);
  unsigned char byte = 0;
  while (out.size() < 10) {
    qz_base::fill_random({&byte, 1});
    if (const auto c = password_character(byte)) out.push_back(*c);
  }
  qz_base::wipe_bytes(&byte, 1);
  return out;
}

std::unique_ptr<support_view::HostWindowHandle> start_attended_window(
    const qz_stream::support_runtime::LaunchConfig& config, std::shared_ptr<std::atomic<bool>> hold,
    const AttendedRoad& road) {
  if (config.relay_only) qz_base::fail("relay-only support is viewer-only");
  if (config.viewer_token) qz_base::fail("host cannot carry viewer sign-in");
  if (config.public_id) qz_base::fail("invalid host support configuration");
  // With the service installed it serves the window, whatever a company policy says: it owns
  // the capture of this desktop.
  const bool installed = road.service_installed ? road.service_installed() : !enrollment::standalone_enrollment_allowed();
  if (installed) {
    return service_window(road.connect ? road.connect(config) : ClientWindow::connect(config));
  }
  // A company computer's own host owns the capture; the page waits for it (its Busy state).
  if (qz_stream::managed_session::load_host_policy()) qz_base::fail("owned Host is starting or unavailable");
  SupportChild child = spawn(config, true);
  child.retain = std::move(hold);
  return std::make_unique<StandaloneWindow>(std::move(child));
}

}  // namespace qz_launcher::support
