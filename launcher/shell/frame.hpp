// The launcher's frame once the consent is given: the sidebar with its tabs, the content area
// that shows exactly one thing (an edited connection, else the page of the current tab), and the
// choice of the one action a frame may produce.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/settings/dial.hpp"
#include "stream/host_approval.hpp"
#include "launcher/shell/results.hpp"

namespace qz_launcher {

// One user request recorded by a frame or the tray.
struct Action {
  enum class Kind : std::uint8_t {
    KickAll,
    DecideAll,
    OpenUrl,
    StartAccountBrowser,
    SelectRemoteScope,
    ChooseSetup,
    OpenThisComputerSettings,
    ShowThisComputerSettings,
    ShowRemote,
    ShowComputers,
    ShowAccount,
    ShowSecurity,
    ShowSetupChooser,
    SignOut,
    RefreshAll,
    RemoveConnection,
    ApproveCertificate,
    RejectCertificate,
    Probe,
    Launch,
    StartTeamEnrollment,
    CancelTeamEnrollment,
    StartCompanyHostEnrollment,
    StartManagedHost,
    RegisterPersonalHost,
    StopPersonalHost,
    RefreshAccount,
    RetryTeamWorkspaces,
    RemoveCompanyAccess,
    SignInWithEmail,
    CompanySignInWithEmail,
    SubmitEmailStep,
    SignInWithGoogle,
    OpenSignInPage,
    CancelSignIn,
    ShowSignIn,
    RefreshCompanyHostRegistration,
    ResetCompanyHostRegistration,
    CancelCompanyHostEnrollment,
    StopManagedHost,
    EnableLinuxSessionService,
    DisableLinuxSessionService,
    TurnOffLinuxSessionPreference,
    RetryLinuxSessionSetup,
    UpdateLinuxSessionService,
    DecideApproval,
  } kind = Kind::OpenThisComputerSettings;
  std::string name;  // the computer of Launch, Probe and RemoveConnection; StartTeamEnrollment's e-mail
  std::string dial;  // how Launch reaches it, in words; StartTeamEnrollment's device name
  std::optional<qz_stream::launcher::Dial> target;  // how Launch reaches it
  std::string url;   // OpenUrl; StartTeamEnrollment's and StartCompanyHostEnrollment's reviewed address
  std::uint8_t page = 0;  // StartAccountBrowser: the management page (its workspace in `name`)
  std::optional<host_approval::Snapshot> approvals;  // DecideAll: the requests decided on
  bool accept = false;                               // DecideAll, DecideApproval: accept or reject
  // DecideApproval: the waiting requests as the Security page showed them (the one decided on
  // in `name`).
  std::optional<qz_stream::host_approval::Status> shown_requests;
  bool register_computer = false;                    // ChooseSetup: set up as a company computer
  bool direct_card = false;  // Probe: typed on the Remote connection tab's direct card
  // StartCompanyHostEnrollment (its Computer Name in `name`): the signed-in registration's
  // workspace (id, name), or the company ID and registration key (a secret, wiped with the action).
  std::optional<std::pair<std::string, std::string>> signed_in;
  std::optional<std::pair<std::string, std::string>> key_registration;

  Action() = default;
  Action(Kind k) : kind(k) {}  // NOLINT: Action{Kind} reads as the bare request
  Action(const Action&) = default;
  Action(Action&&) = default;
  Action& operator=(const Action&) = default;
  Action& operator=(Action&&) = default;
  ~Action();
};

// The host hot keys of one frame: accept-all alone decides every waiting request (when the
// pending list reads and holds one), kick-all alone ends every session; both or neither do
// nothing.
std::optional<Action> host_hotkey_action(bool accept_all, bool kick_all,
                                         const std::function<std::optional<host_approval::Snapshot>()>& read_pending);

// Whether the sign-out guard refuses `kind`: the six actions that start new work.
bool starts_new_work(Action::Kind kind);

// What the pages of one frame asked for; only one of them leaves the frame.
struct FrameRequests {
  std::optional<Action> main;
  std::optional<Action> chooser;
  std::optional<bool> sidebar;  // true: sign out; false: open the Account tab
  std::optional<std::pair<std::string, std::string>> launch;  // name, dial
  std::optional<qz_stream::launcher::Dial> launch_target;
  std::optional<std::string> probe;
  bool probe_from_card = false;  // the probe's address was typed on the direct connection card
  std::optional<std::string> remove;
  std::optional<std::string> edit;
  bool refresh = false;
  bool approve = false;
  bool reject = false;
  bool save_edit = false;
  bool first_run_finished = false;
};

// The frame's action, first that applies: chooser, sign-out, main, Account tab, remove, approve,
// reject, probe, refresh, launch; everything below the chosen one is dropped.
std::optional<Action> choose_action(FrameRequests requests);

// A saved connection as the frame edits it.
struct Connection {
  std::string name;
  std::optional<std::string> address;
  std::optional<std::string> seen_address;
};

// The saved `connections`. `upsert` and `remove` answer the write's error text, none on success.
class Connections {
 public:
  virtual ~Connections() = default;
  virtual std::optional<Connection> find(const std::string& name) = 0;
  virtual std::optional<std::string> upsert(const Connection& connection) = 0;
  virtual std::optional<std::string> remove(const std::string& name) = 0;
};

// The connection being edited: its name and the text of the address field.
struct EditConnection {
  std::string name;
  std::string address;
};

// The edit of `name`: the field starts with the saved address, else the address it was last
// seen at, else empty.
EditConnection open_edit(Connections& connections, const std::string& name);
// Saves the edit: a blank address means "dial by name"; the notice to show ("Saved {}" or
// "Could not save {}: {}"), none when the connection is gone.
std::optional<std::string> save_edit(Connections& connections, const EditConnection& edit);

}  // namespace qz_launcher
