// The Security tab: who waits for local approval and who is connected to the host running on
// this computer, and what the running host reports of its policy against the saved settings.
// The page reads the host's two private channels (approval requests, local actions) at most
// twice a second, follows one disconnect request until the host answers it, and asks before
// disconnecting. Decisions on requests leave the frame as an action the application carries out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "launcher/settings/rows.hpp"
#include "launcher/settings/diagnostics_view.hpp"
#include "launcher/settings/state.hpp"
#include "launcher/shell/frame.hpp"
#include "stream/host_actions.hpp"
#include "signal/login.hpp"
#include "stream/host_approval.hpp"

namespace qz_launcher::security_view {

namespace approval = qz_stream::host_approval;
namespace actions = qz_stream::host_actions;

// Where the page reads and writes: this user's running host, or a test's directories.
struct Channels {
  approval::Channel approval = approval::Channel::local();
  actions::Channel actions = actions::Channel::local();
};

struct State {
  diagnostics_view::State diagnostics;
  std::optional<approval::Status> approvals;  // the waiting requests as last read
  std::optional<actions::Snapshot> actions;   // the connected viewers and the policy as last read
  // The disconnect being confirmed: the status as it was when asked, and the one viewer (none:
  // every viewer of that status).
  struct Confirm {
    actions::Snapshot shown;
    std::optional<std::string> target;
  };
  std::optional<Confirm> confirm;
  // The disconnect waiting for the host's answer, and when it was sent.
  struct Ticket {
    actions::RequestTicket ticket;
    qz_base::Instant sent;
  };
  std::optional<Ticket> ticket;
  std::optional<std::string> notice;
  std::optional<qz_base::Instant> refreshed_at;  // none: read on the next frame
};

// A disconnect not answered within this long is given up.
inline constexpr auto kDisconnectPatience = std::chrono::seconds(8);

// Every frame's first step: the two channels read again when 500 ms have passed (or a read was
// asked for), then the pending disconnect's answer looked for.
void refresh(State& state, const Channels& channels, qz_base::Clock& clock);

// "{permission} · {clipboard}" of a waiting request.
std::string requested_access(const approval::PendingEntry& request);

// A request's expiry line and whether it has expired, at `now_ms` (none: the clock could not be
// read, and nothing has expired).
struct Expiry {
  std::string line;
  bool expired = false;
};
Expiry expiry(const approval::PendingEntry& request, std::optional<std::uint64_t> now_ms);

// The first eight bytes of a connection identifier (all of a shorter one).
std::string short_connection(std::string_view target_id);

// Whole seconds since the host wrote its status at `written_ms`; 0 for a time ahead of the clock
// or without one.
std::uint64_t report_age_seconds(std::uint64_t written_ms, std::optional<std::uint64_t> now_ms);

// "On", "Off" or "Not reported".
std::string on_off(std::optional<bool> value);

// The policy card's rows: the host's reported value against the saved `host.conf` (none when it
// could not be loaded), and whether both are known and differ.
struct PolicyRow {
  std::string name;
  std::optional<bool> reported;
  std::optional<bool> saved;
  bool differs = false;
};
std::vector<PolicyRow> policy_rows(const actions::RuntimePolicy& policy, const qz_stream::settings::Conf* saved);

// The dialog's "Disconnect": the request for the confirmed viewer(s) of the status as it was
// shown; its ticket or the reason it was not sent become the page's notice. The dialog closes.
void submit_disconnect(State& state, const Channels& channels, qz_base::Clock& clock);

// The application's part of "Approve connection" and "Reject": the decision on one request of
// the snapshot as it was shown, and the page's notice of it; the channels are read again next.
void decide(State& state, const approval::Status& shown, const std::string& request_id, bool approve,
            const Channels& channels);

struct Inputs {
  std::optional<std::string> email;  // the verified signed-in account
  // The configured directory, the selected company and the account's teams (their roles), for
  // the account-management links; `browser_pending` while such a request runs.
  std::optional<std::string> directory;
  std::optional<std::string> workspace;
  std::vector<qz_signal::login::AccountTeam> teams;
  bool browser_pending = false;
  std::optional<std::string> browser_message;  // the account-management request's status line
  const settings_view::SettingsState* settings = nullptr;
  std::optional<std::uint64_t> now_ms;  // the wall clock in Unix milliseconds
  // The computers list as the Computers page shows it, for the certificate identity list.
  std::vector<qz_stream::launcher::Row> rows;
};

// The page, drawn after `refresh`. Its action: a DecideApproval, an account-management page
// (StartAccountBrowser), or opening the host settings. "Refresh access status" reloads the
// settings page's files when nothing is edited there and reads the host again.
std::optional<Action> draw(State& state, const Inputs& inputs, const Channels& channels, qz_base::Clock& clock,
                           settings_view::SettingsState* settings_to_reload = nullptr);

}  // namespace qz_launcher::security_view
