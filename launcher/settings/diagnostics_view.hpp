// The "Permissions and connection diagnostics" card of the Security page: what the launcher can
// say about its own permissions, a readiness refresh, five status rows and the export of a small
// plain-text report for the user to review and share.
//
// On Linux the launcher has no permission preflights of its own, so a refresh records fixed
// answers and the time it was made. The report holds only the version, the OS, the probe scope,
// status codes and times; it is written only to a new private file and never replaces one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace qz_launcher::diagnostics_view {

enum class Probe : std::uint8_t { NotChecked, UnknownCheckRequired, OtherOsProbe };
enum class Service : std::uint8_t { NotChecked, OtherOsService };

struct Readiness {
  Probe screen_recording = Probe::NotChecked;
  Probe accessibility = Probe::NotChecked;
  Probe local_network = Probe::NotChecked;
  Probe microphone = Probe::NotChecked;
  Service protected_service = Service::NotChecked;
};

// The outcome of the last save, kept as its catalogue key and its one value so that a change of
// display language shows it in the new language.
struct ExportMessage {
  std::string key;
  std::string name;
  std::string value;
  std::string english() const;
  std::string shown() const;
};

class State {
 public:
  explicit State(qz_base::Clock& clock = qz_base::default_clock());

  // "Refresh readiness": records this platform's answers and when they were taken.
  void refresh();
  // The report as it would be written now.
  std::string report_text() const;
  // Opens the export panel with a fresh proposed path beside the viewer's `config`.
  void begin_export();
  void cancel_export() { export_path.reset(); }
  // "Save report": writes the report to a new file at the export path (never an existing one,
  // never through a link, mode 0600). Success closes the panel; failure keeps it open.
  void save_report();
  // Draws the export panel while the export path is present.
  void draw_export();

  std::optional<std::uint64_t> observed_at;  // Unix seconds of the last refresh
  std::optional<ExportMessage> message;      // the outcome of the last save
  std::optional<std::string> export_path;    // present while the export panel is open
  std::optional<qz_base::Instant> observation_instant;
  std::optional<Readiness> readiness;

  // Whole seconds since the refresh (0 before one).
  std::uint64_t age_seconds() const;

 private:
  std::uint64_t unix_seconds() const;

  qz_base::Clock* clock_;
};

// The page; true when the user asked to export (the Security page then calls begin_export).
bool draw(State& state);
// One status row: the title and status on a line, the detail text wrapped below.
void status_row(std::string_view title, std::string_view status, std::string_view detail);

// The page text of a status, and its code in the report.
std::string_view status_text(Probe probe);
std::string_view status_text(Service service);
std::string_view status_code(Probe probe);
std::string_view status_code(Service service);

}  // namespace qz_launcher::diagnostics_view
