/*
 * Decides at start whether this process may host, and keeps the state of a support host child: the
 * launch record, the published window with its generation, and the stopped flag.
 * init_host_from_stdin stores the record for one take_host_config and starts a thread that ends
 * the window when the launcher goes. claim_mutex_ orders publishing against that ending, and
 * window_mutex_ guards the pair itself; where both are held, the claim is taken first. Most free
 * functions at the end are shortcuts to the process-wide instance or the checks used at start.
 */
#include "host/support/child.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include "stream/hostlock.hpp"
#include "stream/support/events.hpp"
#include "stream/configdir.hpp"
#include "stream/support/broker.hpp"

namespace qz_stream::support_runtime {

namespace {

constexpr std::string_view kSupportHost = "--support-host-stdin";

}  // namespace

SupportChild& SupportChild::process() {
  static SupportChild child;
  return child;
}

void SupportChild::init_host_from_stdin(const std::vector<std::string>& args, int fd, const ChildPlaces& places) {
  // The capabilities query must be the sole argument to skip the checks; beside another argument
  // it has no effect here.
  if (args.size() == 1 && args[0] == "--managed-host-capabilities") return;
  const auto config_dir = places.config_dir ? places.config_dir : configdir::dir();
  if (std::find(args.begin(), args.end(), kSupportHost) != args.end()) {
    // Set before the checks, so host_enabled() is already true if one of them throws.
    host_enabled_.store(true);
    if (team_policy(config_dir)) qz_base::fail("Team external support is not enabled by organization policy");
    // The capture lock is in the ordinary session directory, whatever profile this child runs in.
    ensure_capture_lock_clear(places.session_dir ? places.session_dir : qz_stream::hostlock::session_dir_name());
    LaunchConfig config = read_config_from(fd);
    validate_host_config(config);
    set_host_config(std::move(config));
    // Started only after the record has been read, because the thread reads the same descriptor
    // and would otherwise compete for its bytes. It is detached and keeps `this`, so the object
    // must outlive it.
    std::thread([this, fd] { watch_launcher(fd, qz_base::default_clock()); }).detach();
    return;
  }
  // Only looked at: an ordinary host never makes the support identity folder.
  const bool marker = places.identity_dir ? has_required_marker_in(*places.identity_dir) : host_authentication_required();
  // A team policy works the opposite way here: it bars a support host above, but lets an ordinary
  // host start although the marker is present.
  if (marker && !team_policy(config_dir)) {
    qz_base::fail("This installation requires authenticated ID support; legacy Personal hosting is disabled");
  }
}

LaunchConfig SupportChild::take_host_config() {
  std::lock_guard lock(config_mutex_);
  if (!config_) qz_base::fail("support host already prepared");
  LaunchConfig out = std::move(*config_);
  // Moving out leaves the optional engaged, so without the reset a second call would return an
  // emptied record instead of failing.
  config_.reset();
  return out;
}

void SupportChild::set_host_config(LaunchConfig config) {
  std::lock_guard lock(config_mutex_);
  config_ = std::move(config);  // an earlier record wipes itself as it goes
}

// Returns a copy of the pair, so the window stays alive for the caller after the lock is released,
// though it may be replaced or stopped meanwhile.
std::optional<std::pair<std::uint64_t, std::shared_ptr<support_auth::HostWindow>>> SupportChild::host_window() const {
  std::lock_guard lock(window_mutex_);
  return window_;
}

// On false nothing is stored. On true an earlier pair is replaced, without its window being
// stopped here.
bool SupportChild::publish_window(std::uint64_t generation, std::shared_ptr<support_auth::HostWindow> window) {
  // Under the claim, as the launcher watcher decides: a window published after the child was
  // stopped would never be stopped.
  std::lock_guard claim(claim_mutex_);
  if (stopped()) return false;
  std::lock_guard lock(window_mutex_);
  window_ = std::pair{generation, std::move(window)};
  return true;
}

// True asks the caller to try again later: the launcher has detached and retire_if_idle has
// returned true, so nothing is stopped yet. False means that the stopped flag is set and any
// current window has been told to stop.
bool SupportChild::finish_anonymous_host_owner_exit(bool detached) {
  std::lock_guard claim(claim_mutex_);
  const auto current = host_window();
  if (current && detached && current->second->retire_if_idle()) return true;
  // Set even when no window exists yet, so that a later publish_window returns false.
  set_stopped();
  // The window's relay goes with it once the window tasks own one.
  if (current) current->second->stop();
  return false;
}

// Blocks until the launcher's end says something. End of input (n == 0) counts as detached and is
// retried every 200 ms for as long as the window allows; a byte of any value, or a read error
// other than EINTR, stops the child on the first pass.
void SupportChild::watch_launcher(int fd, qz_base::Clock& clock) {
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  const bool detached = n == 0;
  while (finish_anonymous_host_owner_exit(detached)) clock.block_until(clock.now() + std::chrono::milliseconds(200));
}

// Reports only for the window that is still the published one, so a late call for a replaced
// window cannot emit under the new generation. The generation is copied under the lock, and the
// reporting runs after its release.
void SupportChild::notify_host_connected_with_controls_for(const std::shared_ptr<support_auth::HostWindow>& window,
                                                           bool host_controls_ready) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(window_mutex_);
    if (!window_ || window_->second != window) return;
    generation = window_->first;
  }
  if (window->is_stopped()) return;
  window->report_connected();
  emit_generation(generation, EventConnected{window->binding().public_id, host_controls_ready});
}

void SupportChild::notify_host_connected() {
  if (const auto current = host_window()) notify_host_connected_with_controls_for(current->second, false);
}

void init_host_from_stdin() { SupportChild::process().init_host_from_stdin(process_arguments(), STDIN_FILENO); }

bool host_enabled() { return SupportChild::process().host_enabled(); }

std::shared_ptr<support_auth::HostWindow> host_window() {
  auto current = SupportChild::process().host_window();
  return current ? std::move(current->second) : nullptr;
}

void notify_host_connected() { SupportChild::process().notify_host_connected(); }

std::vector<std::string> process_arguments() {
  // The kernel keeps them NUL-separated; a bound keeps a pathological command line from being
  // read whole.
  constexpr std::size_t kMaxArguments = 1 << 20;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) qz_base::fail("read the process arguments");
  // One byte more than the limit, so that 1048577 bytes read reveals an overlong command line
  // while exactly 1048576 still passes.
  std::string text(kMaxArguments + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short read sets eof and fail, which is the normal case here; only bad() means a real read
  // error.
  if (in.bad()) qz_base::fail("read the process arguments");
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMaxArguments) qz_base::fail("process arguments too long");
  text.resize(got);
  std::vector<std::string> args;
  std::size_t start = 0;
  // Splits at each NUL and keeps empty arguments: "a\0\0b\0" gives "a", "" and "b". The final NUL
  // adds none, since start then equals the size.
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    args.emplace_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

bool host_authentication_required(const std::optional<std::filesystem::path>& session_dir) {
  if (!session_dir) return false;
  const std::filesystem::path dir = *session_dir / kIdentityDir;
  std::error_code ec;
  // Does not follow a link, so a symlink at this path is refused as not a directory. A missing
  // folder means not required, while other lookup errors are thrown rather than taken for a no.
  const auto status = std::filesystem::symlink_status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw qz_base::IoError(ec);
  if (!std::filesystem::exists(status)) return false;
  if (!std::filesystem::is_directory(status)) qz_base::fail("{} is not a directory", dir.string());
  return has_required_marker_in(dir);
}

bool host_authentication_required() { return host_authentication_required(qz_stream::hostlock::session_dir()); }

bool host_requires_approval() {
  const auto current = SupportChild::process().host_window();
  // False also while no window is published.
  return current && current->second->approval_gate() != nullptr;
}

void ensure_capture_lock_clear(const std::optional<std::filesystem::path>& dir) {
  if (!dir) qz_base::fail("capture lock path is unavailable");
  std::ifstream in(*dir / "capture.lock");
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == ' '; }), text.end());
  if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return;  // not a process id: no live host is named
  }
  const long pid = std::stol(text);
  // Ten digits reach 9999999999, which fits a 64-bit long, so ids above 2147483647 are dropped
  // here before the cast. Our own id is no conflict.
  if (pid <= 0 || pid > 0x7fffffff || pid == ::getpid()) return;
  // Judged as every reader of the lock judges it (the launcher and the other hosts).
  if (qz_stream::hostlock::may_be_host(static_cast<std::int32_t>(pid))) {
    qz_base::fail("host process {} is already running", pid);
  }
}

// Null stands for no policy, which is also the answer without a config directory.
managed_session::PolicyRef team_policy(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return nullptr;
  return managed_session::load_host_policy_at(*config_dir / managed_session::kPolicyFile);
}

}  // namespace qz_stream::support_runtime
