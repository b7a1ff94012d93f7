// The "Remote connection" page's state: offering this computer for attended support (a support
// window under this computer's ID and a one-time password, restarted, backed off and stopped by
// the rules below) and connecting to another computer by its ID and password. The frame loop
// calls poll() once a frame; nothing here blocks it: host starts and the ID lookup run on
// workers that answer through one-shot channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "launcher/settings/attended_preferences.hpp"
#include "launcher/support/neighbours.hpp"

namespace qz_launcher::support_view {

// A failed host start in words for the user (a catalogue key).
struct HostStartError {
  enum class Kind : std::uint8_t { Busy, Blocked, Failed };
  Kind kind = Kind::Failed;
  std::string text;
  friend bool operator==(const HostStartError&, const HostStartError&) = default;
};

// The table of start errors: company policy and company credentials block, the start-up codes
// with a text of their own fail with it, another host holding the capture is Busy.
HostStartError classify_host_start_error(const qz_base::Error& error);

// What the ID lookup found: an ID, no ID (no installation yet), or a text for the user.
struct NoExistingId {
  friend bool operator==(const NoExistingId&, const NoExistingId&) = default;
};
using LookupOutcome = std::variant<std::string, NoExistingId, std::string_view>;
// The lookup through `services` under the 8-second limit, its errors turned into the outcome.
LookupOutcome bounded_identity_lookup(Services& services);

struct ViewerChild {
  std::unique_ptr<ViewerChildHandle> child;
};

struct EnrollmentHandoff {
  enum class Outcome : std::uint8_t { Pending = 0, Ready = 1, Failed = 2 };
  qz_base::Instant deadline;
  bool released = false;
  bool exited = false;
  bool cancel = false;
  Outcome outcome = Outcome::Pending;
};

using StartResult = std::variant<std::unique_ptr<HostWindowHandle>, HostStartError>;

class State {
 public:
  // Nothing running; the preferences read (a failure pauses automatic start).
  static State load(std::shared_ptr<Services> services);
  State(State&&) noexcept = default;
  State& operator=(State&&) noexcept = default;
  ~State();

  void poll();
  void start_host();
  void restart_host();
  void refresh_host();
  void stop_host();
  bool save_preferences();
  void sync_viewer_target();
  void begin_viewer(bool signed_in);
  void stop_viewers_for(rt::ViewerStopReason reason);
  // Starts a support viewer for the typed target (after begin_viewer found one); the viewer's
  // sign-in token is the caller's. The typed password is wiped whatever happens.
  void start_viewer(std::optional<std::string> viewer_token);

  // Codes: 0 pending, 1 ready, 2 failed or own idle host, 3 own host with a viewer, 4 cannot
  // be handed over, 5 owner unknown.
  std::uint8_t enrollment_host_state();
  std::uint8_t prepare_enrollment();
  void poll_enrollment_handoff();

  // ---- what the page knows (read by the drawing, written through the operations above) ----
  bool ready = false;
  std::uint64_t expires_at_ms = 0;
  std::unique_ptr<HostWindowHandle> host;
  std::optional<qz_base::OneshotReceiver<StartResult>> pending_start;
  std::optional<qz_base::OneshotReceiver<LookupOutcome>> identity_lookup;
  std::vector<ViewerChild> viewers;
  std::string host_password;
  std::string host_status;
  std::string partner_id;
  std::string viewer_password;
  std::string viewer_status;
  std::string rename_text;
  std::optional<qz_stream::attended_preferences::Store> preferences;
  std::optional<std::string> preferences_error;
  std::optional<std::string> support_id;
  std::optional<std::string> viewer_target;
  std::optional<std::string> rename_target;
  qz_base::Instant next_start_at{};
  std::optional<EnrollmentHandoff> handoff;
  std::optional<qz_base::Instant> ready_deadline;
  std::unique_ptr<SupportWing> wing;
  std::shared_ptr<std::atomic<bool>> start_hold;
  std::optional<std::string> lookup_error;
  bool enrollment_hold = false;
  bool lookup_started = false;
  bool no_existing_id = false;
  bool enabled = true;
  bool notice_is_error = false;
  bool blocked = false;
  bool session_retained = false;
  bool connected = false;
  bool show_host_password = false;
  bool require_approval = false;
  bool show_viewer_password = false;
  bool focus_viewer_password = false;
  std::uint8_t start_attempts = 0;

  // Whether the frame loop should draw again within 500 ms.
  bool wants_redraw() const;

 private:
  explicit State(std::shared_ptr<Services> services);
  struct Marks {
    bool error = false;
    bool restart = false;
  };
  void poll_identity();
  void poll_identity_result();
  void poll_start_result();
  void poll_host_events(Marks& marks);
  void host_event(const rt::SupportEvent& event, Marks& marks);
  void check_window_health(Marks& marks);
  void poll_viewers();
  void drop_window();
  void replace_host_password(std::string next);
  bool id_checks(const std::string& public_id) const;
  std::uint8_t capture_code(bool no_host_pending);
  qz_base::Instant now() const { return services_->clock().now(); }

  std::shared_ptr<Services> services_;
};

}  // namespace qz_launcher::support_view
