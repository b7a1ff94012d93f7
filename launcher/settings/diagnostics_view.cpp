/*
 * Records fixed readiness answers, turns them into page rows and a plain-text report, and saves
 * that report to a new file. draw paints the page and reports a click on export; the caller then
 * runs begin_export, which sets export_path, and draw_export paints its panel only while that path
 * is present. save_report sends report_text through write_new_file and leaves the outcome in
 * message, which the page and the panel both show. Page texts are catalogue keys translated while
 * drawing, whereas the report uses fixed codes that do not change with the display language.
 */
#include "launcher/settings/diagnostics_view.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <imgui.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/full_write.hpp"
#include "base/utf8.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"
#include "stream/settings.hpp"

namespace qz_launcher::diagnostics_view {

namespace {

constexpr ImU32 kDarkGrey = theme::rgb(0x555553);

struct RowText {
  std::string_view title;
  std::string_view detail;
};
// The first four rows pair by index with the probes array in draw, and the fifth with the
// protected service, so reorder them together. The texts are catalogue keys that status_row
// translates.
constexpr RowText kRows[5] = {
    {"Screen Recording",
     "This probe is specific to macOS. Host capture readiness depends on the OS, desktop session, and capture backend "
     "and has not been checked."},
    {"Accessibility", "This probe is specific to macOS. Host input injection readiness has not been checked."},
    {"Local Network",
     "No reliable preflight is available here. Check OS privacy settings and host connection results; Refresh does "
     "not send a network probe."},
    {"Microphone",
     "Check permission for the process that sends or receives microphone audio. Refresh does not activate a "
     "microphone or camera."},
    {"Protected macOS service",
     "This checks protected configuration and enrollment only. Service execution, capture, input, and applied host "
     "settings are not verified."},
};

// Creates `path` (nothing may exist there, a link included) and writes `text`, flushed to disk.
// A file this call created is removed again when its write or flush fails, so a failed save
// leaves no half report behind and the name can be used again.
void write_new_file(const std::string& path, std::string_view text) {
  // O_EXCL makes the existence test and the creation one step, so a file that appears in between
  // is refused, not truncated. Nothing is unlinked when open fails, because what stands at the
  // path is then not this call's file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw qz_base::IoError::last();
  try {
    qz_base::write_fully(fd, text);
    // A write the kernel accepted can still fail on its way to disk; flushing here brings that
    // error out while the file can still be removed.
    if (::fsync(fd) != 0) throw qz_base::IoError::last();
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  // On Linux the descriptor is released even when close reports EINTR, and the text is already
  // flushed, so that case counts as success. A second close could hit a descriptor another thread
  // has just opened.
  if (::close(fd) != 0 && errno != EINTR) {
    // Taken before unlink, which may overwrite errno.
    const auto error = qz_base::IoError::last();
    ::unlink(path.c_str());
    throw error;
  }
}

void text(std::string_view key, float size, ImU32 colour, fonts::Family family = fonts::Family::Proportional) {
  wrapped_text(i18n::text(key), size, colour, family);
}

}  // namespace

// Returns a catalogue key, not a translation; status_row translates it. The switch has no default,
// so a compiler can warn when a new enumerator is left out.
std::string_view status_text(Probe probe) {
  switch (probe) {
    case Probe::NotChecked:
      return "Not checked";
    case Probe::UnknownCheckRequired:
      return "Unknown · check required";
    case Probe::OtherOsProbe:
      return "macOS probe not applicable";
  }
  return "Not checked";
}

std::string_view status_text(Service service) {
  return service == Service::OtherOsService ? "macOS service check not applicable" : "Not checked";
}

// Fixed codes for the report, kept apart from the page wording: OtherOsProbe is
// "macos_probe_not_applicable" here and "macOS probe not applicable" on the page.
std::string_view status_code(Probe probe) {
  switch (probe) {
    case Probe::NotChecked:
      return "not_checked";
    case Probe::UnknownCheckRequired:
      return "unknown_check_required";
    case Probe::OtherOsProbe:
      return "macos_probe_not_applicable";
  }
  return "not_checked";
}

std::string_view status_code(Service service) {
  return service == Service::OtherOsService ? "macos_service_not_applicable" : "not_checked";
}

// Fills the key itself without a catalogue lookup: "Diagnostic report saved to {path}" with path =
// /tmp/a.txt gives "Diagnostic report saved to /tmp/a.txt".
std::string ExportMessage::english() const {
  const i18n::Arg arg{name, value};
  return i18n::fill_placeholders(key, std::span(&arg, 1));
}

std::string ExportMessage::shown() const { return i18n::format_text(key, {{name, value}}); }

State::State(qz_base::Clock& clock) : clock_(&clock) {}

// A time before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t State::unix_seconds() const {
  const auto since = clock_->unix_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Measured between two now() readings, not from observed_at. Fractions are cut off, so 2999 ms
// reads as 2, and a negative age reads as 0.
std::uint64_t State::age_seconds() const {
  if (!observation_instant) return 0;
  const auto age = clock_->now() - *observation_instant;
  if (age.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
}

void State::refresh() {
  // Filled by position in the member order of Readiness. The first four share one type, so a
  // swapped pair would still compile.
  readiness = Readiness{Probe::OtherOsProbe, Probe::OtherOsProbe, Probe::UnknownCheckRequired,
                        Probe::UnknownCheckRequired, Service::OtherOsService};
  observation_instant = clock_->now();
  observed_at = unix_seconds();
}

// Built anew on each call, so the age and export time in a preview can differ from those in the
// saved file. Before the first refresh the observation lines say "not checked" and the status
// codes are not_checked.
std::string State::report_text() const {
  const Readiness r = readiness.value_or(Readiness{});
  const std::string observed = observed_at ? std::to_string(*observed_at) : "not checked";
  const std::string age = observation_instant ? std::to_string(age_seconds()) : "not checked";
  return fmt::format(
      "Quenzel diagnostic report (schema 1)\n"
      "Version: 0.1.0\n"
      "OS: linux\n"
      "Probe scope: launcher process only\n"
      "Observed at (Unix seconds, UTC): {}\n"
      "Observation age (seconds): {}\n"
      "Exported at (Unix seconds, UTC): {}\n"
      "Screen Recording: {}\n"
      "Accessibility: {}\n"
      "Local Network: {}\n"
      "Microphone: {}\n"
      "Protected service configuration: {}\n"
      "Host permissions: not verified\n"
      "Service runtime: not checked\n",
      observed, age, unix_seconds(), status_code(r.screen_recording), status_code(r.accessibility),
      status_code(r.local_network), status_code(r.microphone), status_code(r.protected_service));
}

// A second call replaces a path the user has edited. The name carries the current second:
// 1700000000 gives Quenzel-diagnostics-1700000000.txt.
void State::begin_export() {
  const std::filesystem::path dir = qz_stream::settings::client_path().parent_path();
  const std::filesystem::path file = fmt::format("Quenzel-diagnostics-{}.txt", unix_seconds());
  // The path is shown and edited as text; bytes that are not UTF-8 are replaced.
  const std::string shown = (dir.empty() ? file : dir / file).string();
  std::string clean;
  // decode gives the length of the character at i, or 0 when the bytes there form none. Only one
  // byte is then skipped, so the bytes 61 FF 62 become a, U+FFFD, b.
  for (std::size_t i = 0; i < shown.size();) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(shown, i, cp);
    if (n == 0) {
      clean += "\xEF\xBF\xBD";
      ++i;
    } else {
      clean.append(shown, i, n);
      i += n;
    }
  }
  export_path = std::move(clean);
}

void State::save_report() {
  if (!export_path) return;
  try {
    write_new_file(*export_path, report_text());
  } catch (const qz_base::Error& e) {
    message = ExportMessage{"Report was not saved: {error}", "error", e.what()};
    return;
  }
  // The message copies the path, so it must be made before the reset.
  message = ExportMessage{"Diagnostic report saved to {path}", "path", *export_path};
  export_path.reset();
}

void status_row(std::string_view title, std::string_view status, std::string_view detail) {
  ImGui::PushFont(fonts::font(fonts::Family::Semibold, 13.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::kText);
  ImGui::TextUnformatted(i18n::text(title).c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::SameLine();
  ImGui::PushFont(fonts::font(fonts::Family::Proportional, 12.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, kDarkGrey);
  ImGui::TextUnformatted(i18n::text(status).c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  text(detail, 12.0f, theme::kSecondary);
}

bool draw(State& state) {
  text("PERMISSIONS & DIAGNOSTICS", 13.0f, theme::kText, fonts::Family::Semibold);
  // One literal per key, as the catalogue holds it.
  // clang-format off
  text("These are launcher permission checks. Host permissions are verified separately; a launcher grant does not prove a host child or protected service has access.", 12.5f, theme::kText);
  // clang-format on
  if (ui_icons::refresh_button(i18n::text("Refresh readiness")).clicked) state.refresh();
  ImGui::SameLine();
  const bool export_asked = ui_icons::ActionButton("Export diagnostic report").ui().clicked;
  // Tested after the refresh button, so a click shows the new age in the same frame.
  if (!state.observation_instant) {
    text("Not checked yet. Refresh runs nonprompting preflights.", 11.5f, theme::kSecondary);
  } else {
    // The unnamed placeholder {} is filled by the argument named "0".
    const std::string age = std::to_string(state.age_seconds());
    wrapped_text(i18n::format_text("Cached check · {} seconds ago. Refresh after changing permissions.", {{"0", age}}),
                 11.5f, theme::kSecondary);
  }
  const Readiness r = state.readiness.value_or(Readiness{});
  const Probe probes[4] = {r.screen_recording, r.accessibility, r.local_network, r.microphone};
  for (int i = 0; i < 4; ++i) status_row(kRows[i].title, status_text(probes[i]), kRows[i].detail);
  status_row(kRows[4].title, status_text(r.protected_service), kRows[4].detail);
  // clang-format off
  text("The exported report contains only Quenzel version, OS, probe scope, status codes, and observation/export times. Review it before sharing.", 11.5f, theme::kSecondary);
  // clang-format on
  if (state.message) wrapped_text(state.message->shown(), 12.0f, theme::kText);
  return export_asked;
}

void State::draw_export() {
  if (!export_path) return;
  ImGui::PushID("diagnostics-export");
  ImGui::BeginGroup();
  const float width = std::min(520.0f, ImGui::GetContentRegionAvail().x);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  text("Export diagnostic report", 13.0f, theme::kText, fonts::Family::Semibold);
  text("Choose a new file path. Existing files are never overwritten.", 12.0f, theme::kSecondary);
  // Edits export_path in place, so a save in this frame uses the text just typed.
  text_field("##export-path", *export_path, "", width);
  if (ImGui::CollapsingHeader(i18n::text("Preview report").c_str())) {
    wrapped_text(report_text(), 12.0f, theme::kText, fonts::Family::Monospace);
  }
  bool cancel = ui_icons::ActionButton("취소").ui().clicked;  // "Cancel"
  ImGui::SameLine();
  ui_icons::ActionButton save_button("보고서 저장");  // "Save report"
  save_button.primary = true;
  const bool save = save_button.ui().clicked;
  // Handled after both buttons are drawn. Either branch may reset export_path, so nothing below
  // may dereference it.
  if (cancel) {
    cancel_export();
  } else if (save) {
    save_report();
  }
  if (message) wrapped_text(message->shown(), 12.0f, theme::kText);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImGui::PopID();
}

}  // namespace qz_launcher::diagnostics_view
