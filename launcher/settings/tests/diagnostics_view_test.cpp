/*
 * Exercises the diagnostics page state on a manual clock: what the report says before and after a
 * refresh, how it is saved, and which paths are refused. A save takes its target from export_path
 * and leaves its outcome in message. Success clears the path, while failure keeps it, which is how
 * the panel knows whether to stay open. The last test draws the page and the panel in a headless
 * harness.
 */
#include "launcher/settings/diagnostics_view.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/file_text.hpp"
#include "tests/support/temp_folder.hpp"
#include "launcher/shell/harness.hpp"
#include "stream/settings.hpp"

namespace {

using namespace std::chrono_literals;
using qz_launcher::diagnostics_view::State;

// Builds the complete expected report, so an added, dropped or reordered line fails the
// comparison. The refreshed flag switches the five check lines between not_checked and their
// results, while the two closing lines stay the same either way.
std::string report(std::string_view observed, std::string_view age, std::string_view exported, bool refreshed) {
  const char* probe = refreshed ? "macos_probe_not_applicable" : "not_checked";
  const char* unknown = refreshed ? "unknown_check_required" : "not_checked";
  const char* service = refreshed ? "macos_service_not_applicable" : "not_checked";
  std::string out = "Quenzel diagnostic report (schema 1)\nVersion: 0.1.0\nOS: linux\nProbe scope: launcher process only\n";
  out += "Observed at (Unix seconds, UTC): " + std::string(observed) + "\n";
  out += "Observation age (seconds): " + std::string(age) + "\n";
  out += "Exported at (Unix seconds, UTC): " + std::string(exported) + "\n";
  out += std::string("Screen Recording: ") + probe + "\nAccessibility: " + probe + "\nLocal Network: " + unknown +
         "\nMicrophone: " + unknown + "\nProtected service configuration: " + service + "\n";
  out += "Host permissions: not verified\nService runtime: not checked\n";
  return out;
}

class Diagnostics : public ::testing::Test {
 protected:

  qz_base::ManualClock clock_;  // Unix time 1700000000
  qz_test::TempFolder folder_{"qz-diagnostics"};
  // Declared after folder_ because members are initialised in that order and this one copies the
  // folder's path.
  std::filesystem::path dir_ = folder_.path;
};

TEST_F(Diagnostics, ReportLinesBeforeAndAfterARefresh) {
  State state(clock_);
  EXPECT_EQ(state.report_text(), report("not checked", "not checked", "1700000000", false));
  state.refresh();
  EXPECT_EQ(state.report_text(), report("1700000000", "0", "1700000000", true));
  // Half seconds are dropped: 7.5 seconds after the refresh the age reads 7 and the export time
  // ends in 07. The observation time stays put until the next refresh.
  clock_.advance(7500ms);
  EXPECT_EQ(state.report_text(), report("1700000000", "7", "1700000007", true));
  state.refresh();
  EXPECT_EQ(state.report_text(), report("1700000007", "0", "1700000007", true));
}

TEST_F(Diagnostics, ASecondSaveToTheSamePathFailsAndKeepsTheFirstFile) {
  State state(clock_);
  state.refresh();
  const std::string path = (dir_ / "report.txt").string();
  state.export_path = path;
  state.save_report();
  ASSERT_TRUE(state.message.has_value());
  EXPECT_EQ(state.message->english(), "Diagnostic report saved to " + path);
  EXPECT_FALSE(state.export_path.has_value());
  const std::string first = qz_test::file_text(path);
  EXPECT_EQ(first, report("1700000000", "0", "1700000000", true));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 keeps the permission bits along with setuid, setgid and sticky. The report must
  // be readable and writable by its owner and nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Moving the clock makes a second report differ from the first, with an age of 3. The file
  // comparison at the end would therefore reveal an overwrite.
  clock_.advance(3s);
  state.export_path = path;
  state.save_report();
  ASSERT_TRUE(state.message.has_value());
  EXPECT_EQ(state.message->english(), "Report was not saved: File exists (os error 17)");
  EXPECT_EQ(state.export_path, path);  // the panel stays open with the path as typed
  EXPECT_EQ(qz_test::file_text(path), first);
}

TEST_F(Diagnostics, PathsThatAreRefused) {
  // The link dangles, because target.txt does not exist. A save that followed it would create the
  // target, which is checked after the loop.
  std::filesystem::create_symlink(dir_ / "target.txt", dir_ / "link.txt");
  // In turn: a symbolic link, a file in a directory that does not exist, and a path that is itself
  // a directory.
  const std::string refused[] = {(dir_ / "link.txt").string(), (dir_ / "missing" / "r.txt").string(),
                                 dir_.string()};
  for (const auto& path : refused) {
    // A new State for each path, so that a message left by the previous refusal cannot satisfy the
    // check.
    State state(clock_);
    state.export_path = path;
    state.save_report();
    ASSERT_TRUE(state.message.has_value());
    EXPECT_TRUE(state.message->english().starts_with("Report was not saved: ")) << path << ": " << state.message->english();
    EXPECT_EQ(state.export_path, path);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "target.txt"));  // nothing written through the link
}

TEST_F(Diagnostics, ExportPanelProposesANameBesideTheViewerSettings) {
  State state(clock_);
  // Sets an earlier outcome by hand. The message keeps its template and value apart, and english()
  // puts /x in place of {path}.
  state.message = qz_launcher::diagnostics_view::ExportMessage{"Diagnostic report saved to {path}", "path", "/x"};
  state.begin_export();
  const auto dir = qz_stream::settings::client_path().parent_path();
  // A client path without a parent gives a bare file name, so the expectation has to cover both
  // forms. The number is the clock's current Unix time.
  const auto expected = dir.empty() ? std::filesystem::path("Quenzel-diagnostics-1700000000.txt")
                                    : dir / "Quenzel-diagnostics-1700000000.txt";
  EXPECT_EQ(state.export_path, expected.string());
  state.cancel_export();
  EXPECT_FALSE(state.export_path.has_value());
  ASSERT_TRUE(state.message.has_value());  // cancelling keeps the last outcome
  EXPECT_EQ(state.message->english(), "Diagnostic report saved to /x");
}

TEST_F(Diagnostics, PageAndPanelDrawHeadless) {
  qz_launcher::kit::Harness harness;
  State state(clock_);
  bool asked = false;
  // No input reaches this frame, so draw must report that nothing was asked for.
  harness.frame([&] { asked = qz_launcher::diagnostics_view::draw(state); });
  EXPECT_FALSE(asked);
  state.refresh();
  state.begin_export();
  harness.frame([&] {
    qz_launcher::diagnostics_view::draw(state);
    state.draw_export();
  });
  // Drawing the panel without a click neither saves nor cancels.
  EXPECT_TRUE(state.export_path.has_value());
}

}  // namespace
