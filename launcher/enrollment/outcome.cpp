/*
 * Runs enrollment work on a private runtime and reduces a failure to a small number, which selects
 * a fixed sentence. on_own_runtime catches the exception and passes it to the classifier it was
 * given. A classifier asks for known error types first, then flattens the error with
 * own_error_text and lets first_row search that text for phrases. Phrase rows and sentences are
 * tied by number alone, so a renumbering must change both, as well as code that compares the
 * numbers. The viewer and host numberings are separate: rate limiting is 7 in one and 9 in the
 * other.
 */
#include "launcher/enrollment/outcome.hpp"

#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "signal/http.hpp"
#include "stream/enrollment/cancellation.hpp"

namespace qz_launcher::enrollment {
namespace {

namespace te = qz_stream::team_enrollment;

// A row matches when the text holds any one of `any`, or all of `all` (when that is given).
struct Row {
  std::initializer_list<std::string_view> any;
  std::uint8_t outcome;
  std::initializer_list<std::string_view> all = {};
};

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

// The first matching row wins, so a row with a specific phrase must stand before one whose phrase
// is part of it.
std::uint8_t first_row(std::string_view text, std::initializer_list<Row> rows, std::uint8_t fallback) {
  for (const Row& row : rows) {
    for (std::string_view phrase : row.any) {
      if (contains(text, phrase)) return row.outcome;
    }
    // Starts false for a row without `all`; otherwise the empty list would count as fully matched
    // and that row would catch every text.
    bool every = row.all.size() > 0;
    for (std::string_view phrase : row.all) every = every && contains(text, phrase);
    if (every) return row.outcome;
  }
  return fallback;
}

// This level's text as far as this system wrote it.
std::string_view own_level(const qz_base::Error& level) {
  // An IoError with a code carries the system's reason. The empty result makes own_error_text skip
  // the level; an IoError without a code keeps its message.
  if (const auto* io = dynamic_cast<const qz_base::IoError*>(&level); io && io->code()) return {};
  if (dynamic_cast<const qz_signal::http::HttpError*>(&level)) {
    // "error sending request for url (URL): REASON": the address and the reason are not ours.
    std::string_view text = level.message();
    // "error sending request for url (X): certificate has expired" is cut to "error sending
    // request", so the "expired" row cannot match it. An HttpError without this marker keeps its
    // whole message.
    if (auto cut = text.find(" for url ("); cut != std::string_view::npos) return text.substr(0, cut);
  }
  return level.message();
}

template <class T>
const T* find_in(const std::exception& error) {
  // An exception that is not a qz_base::Error has no chain to search and gives null, so the type
  // checks simply do not match.
  const auto* chain = dynamic_cast<const qz_base::Error*>(&error);
  return chain != nullptr ? qz_base::find<T>(*chain) : nullptr;
}

}  // namespace

std::string own_error_text(const std::exception& error) {
  std::string text;
  if (const auto* chain = dynamic_cast<const qz_base::Error*>(&error)) {
    // Levels that give no text are skipped before the separator is added: "Save", an empty level
    // and "Denied" become "save: denied".
    for (const qz_base::Error* level = chain; level != nullptr; level = level->source()) {
      std::string_view own = own_level(*level);
      if (own.empty()) continue;
      if (!text.empty()) text += ": ";
      text += own;
    }
  } else {
    text = error.what();
  }
  for (char& c : text) {
    // Only ASCII letters change, whatever the locale. Phrases in the rows must therefore be
    // written in lower case, or they cannot match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Runs body on the calling thread and returns only after the runtime has been shut down, so
// whatever body refers to in the caller stays alive throughout.
std::uint8_t on_own_runtime(const char* name, std::uint8_t success, std::uint8_t (*classify)(const std::exception&),
                            const std::function<void(qz_base::Runtime&)>& body, const OwnRuntimeEnd& end) {
  std::uint8_t outcome = success;
  std::optional<qz_base::Runtime> runtime;
  try {
    // Built inside the try, so a failure to create the runtime is classified like a failure of the
    // body. The optional then stays empty and the shutdown is skipped.
    runtime.emplace(qz_base::Runtime::multi_thread({.name = name, .workers = 2}));
    body(*runtime);
  } catch (const std::exception& e) {
    outcome = classify(e);
  }
  // Comes before the shutdown, which may wait as long as the drain; a listener would otherwise
  // hear the outcome only after that wait.
  if (end.told) end.told(outcome);
  if (runtime) {
    try {
      runtime->shutdown(end.drain);
    } catch (const std::exception& e) {
      // An outcome already told must stay as it was, so a failed shutdown is ignored then. Without
      // a listener it replaces the outcome, even a success.
      if (!end.told) outcome = classify(e);
    }
  }
  return outcome;
}

// The two type checks come before the text search, so a cancellation or an unsaved approval is
// recognized whatever its wording. Text that matches no row gives 9, the contact failure.
TeamEnrollmentOutcome classify_team_enrollment_error(const std::exception& error) {
  if (te::is_enrollment_cancelled(error)) return 0;
  if (find_in<te::ApprovedNotSaved>(error) != nullptr) return 8;
  const std::string text = own_error_text(error);
  return first_row(text,
                   {
                       {{"invalid team enrollment expiration", "team enrollment response contained an invalid expiration"}, 1},
                       {{"expired"}, 2},
                       {{"denied", "forbidden"}, 3},
                       {{"already exists; refusing to overwrite or reassign it"}, 5},
                       {{"another team enrollment is already using"}, 6},
                       {{"temporarily rate limited"}, 7},
                       {{"team enrollment is not enabled", "http 404", "http 405", "http 501", "not implemented"}, 4},
                   },
                   9);
}

CompanyHostEnrollmentOutcome classify_company_host_enrollment_error(const std::exception& error) {
  if (te::is_enrollment_cancelled(error)) return 0;
  if (find_in<te::ExistingCompanyRegistration>(error) != nullptr) return 6;
  // An approval that could not be saved splits in two: 7 tells the user to stop hosting first, 11
  // only to remove the new asset.
  if (const auto* unsaved = find_in<te::ApprovedNotSaved>(error)) return unsaved->host_running() ? 7 : 11;
  const std::string text = own_error_text(error);
  // Order matters: "registration key expired" must give 15 before the plain "expired" row gives 2,
  // and the broad row for 4 stands last so that more specific phrases win. The row for 7 also uses
  // `all`, because a varying part can stand between its two phrases: "host process 41 is running"
  // matches. Text without a match gives 17.
  return first_row(text,
                   {
                       {{"invalid team enrollment expiration", "team enrollment response contained an invalid expiration"}, 1},
                       {{"employee sign-in is no longer authorized", "employee sign-in is required"}, 12},
                       {{"employee sign-in belongs to a different directory"}, 13},
                       {{"computer registration requests are not supported"}, 14},
                       {{"computer registration request is unavailable"}, 13},
                       {{"team id or registration key was rejected", "registration key expired",
                         "registration key is no longer available"},
                        15},
                       {{"team key registration is not supported"}, 16},
                       {{"expired"}, 2},
                       {{"denied", "forbidden"}, 3},
                       {{"already exists; refusing to overwrite or reassign it"}, 5},
                       {{"because the host is running"}, 7, {"host process ", " is running"}},
                       {{"another team enrollment is already using"}, 8},
                       {{"temporarily rate limited"}, 9},
                       {{"host identity", "identity-path", "configuration directory", "capture lock"}, 10},
                       {{"team enrollment is not enabled", "http 404", "http 405", "http 501", "not implemented"}, 4},
                   },
                   17);
}

const char* team_enrollment_outcome_text(TeamEnrollmentOutcome outcome) {
  // The position is the outcome number, so a sentence inserted in the middle would shift all those
  // after it.
  static constexpr std::array<const char*, 10> kText = {
      "Company enrollment was cancelled on this device. If you already approved it, remove the device from company "
      "settings before retrying.",
      "The company registration time is invalid. Check this device's date and time, then try again. If it persists, "
      "contact your company administrator.",
      "The email confirmation expired. Log in again for a new link.",
      "Company access was denied. Ask a company administrator if you still need access.",
      "Company enrollment is unavailable on this server.",
      "This device already has company access. Reload company access to view your workspaces.",
      "Another company enrollment is already running. Wait for it to finish, then try again.",
      "Company enrollment is temporarily busy. Wait a moment, then try again.",
      "Company access was approved but could not be saved. Remove that device from company settings before retrying.",
      "Could not contact company enrollment. Check the connection and try again.",
  };
  // The success value 10 is out of range too and would read as the contact failure, so success has
  // to be handled before this is called.
  return kText[outcome < kText.size() ? outcome : 9];
}

const char* company_host_enrollment_outcome_text(CompanyHostEnrollmentOutcome outcome) {
  // Indexed by the host numbering, which must agree with classify_company_host_enrollment_error.
  // For example, 15 is the rejected company ID or key.
  static constexpr std::array<const char*, 18> kText = {
      "Company Host registration was cancelled on this computer. If an administrator already approved it, remove the "
      "new asset on the website before retrying.",
      "The company registration time is invalid. Check this computer's date and time, then try again. If it persists, "
      "contact your company administrator.",
      "The registration request expired. Start registration again.",
      "Company Host registration was denied. Ask a company administrator if this computer still needs access.",
      "Company Host registration is unavailable on this server.",
      "A Host registration already exists. Quenzel did not overwrite it. Check the saved registration below.",
      "A company computer with this name is already registered. Automatic registration was paused. Check the existing "
      "registration on the company website or contact an administrator.",
      "Hosting is running. Stop it before registering. If approval already completed, remove the newly approved asset "
      "on the website before retrying.",
      "Another device registration is already running. Wait for it to finish, then try again.",
      "Company Host registration is temporarily busy. Wait a moment, then try again.",
      "The local Host identity or secure storage could not be used. Fix the existing Host files before retrying.",
      "The company Host was approved but could not be saved. Remove that asset on the website before retrying.",
      "Employee company access is no longer authorized. Sign in again, then request registration.",
      "The company could not accept this registration request. Refresh company access and try again.",
      "Employee registration requests are not available on this server. Use Administrator setup below.",
      "The company ID or registration key was rejected. Ask an administrator for a new key.",
      "Company key registration is not available on this server. Use Administrator setup below.",
      "Could not contact company Host registration. Check the connection and try again.",
  };
  // Success (18) and stale (19) both fall back to 17; apply_company_host_enrollment returns for
  // those two before it asks for a sentence.
  return kText[outcome < kText.size() ? outcome : 17];
}

}  // namespace qz_launcher::enrollment
