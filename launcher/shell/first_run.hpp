// First-run consent: before anything else the user confirms two required reviews (the End User
// License Agreement and the Privacy Policy) and may opt in to marketing messages. The answer stays
// on this computer as the review receipt `first-run-review.conf` in the profile directory; while
// no valid receipt exists the window shows only the welcome screen and background work stays off.
// The documents are this project's own review drafts with no legal effect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "stream/settings.hpp"

namespace qz_launcher::first_run {

inline constexpr const char* kEulaVersion = "QZ EULA 20261108 DRAFT 02";
inline constexpr const char* kPrivacyVersion = "QZ PRIVACY 20261108 DRAFT 04";
inline constexpr const char* kMarketingVersion = "QZ MARKETING LOCAL PREFERENCE 20261108 DRAFT 01";
inline constexpr const char* kDpaVersion = "QZ DPA 20261108 DRAFT 04";

// The receipt's path in the profile directory; throws "Quenzel profile directory is unavailable".
std::filesystem::path receipt_path();
// The receipt (empty when missing); "review receipt must be a regular file" for anything else at
// the path, links included.
qz_stream::settings::Conf read(const std::filesystem::path& path);
bool receipt_valid(const qz_stream::settings::Conf& receipt);
// Milliseconds since 1970 as decimal text; throws when the clock is before 1970.
std::string now();

struct State {
  std::optional<std::string> error;
  std::optional<qz_stream::settings::Conf> receipt;
  bool complete = false;
  bool accepted_now = false;
  bool eula_checked = false;
  bool privacy_checked = false;
  bool marketing = false;
  bool show_full = false;
  std::uint8_t open_document = 4;  // 0 EULA, 1 Privacy Policy, 2 marketing, 3 DPA, 4 none
  // Where the last frame drew the screen's controls (centres, in points): the three boxes,
  // their "view" buttons, the accept button, the document's close button and the language box. Scripted clicks
  // of the tests aim there.
  struct Targets {
    float boxes[3][2] = {};
    float views[3][2] = {};
    float accept[2] = {};
    float close[2] = {};
    float language[2] = {};  // the language box
    float full[2] = {};      // the document's "Open full document"
    float divider[3] = {};   // the rule under the welcome text: its row, left and right ends
    // The open document's scroll area: the height of what it holds and how far it scrolls.
    float document_height = 0, document_scroll_max = 0;
  } targets;
  // Where the receipt is written (tests); the profile's when unset.
  std::optional<std::filesystem::path> receipt_file;

  // Never fails: a failure is kept in `error`.
  static State load();
  static State load_from(const std::optional<std::filesystem::path>& path);
  // Saves the consent (both required boxes must be ticked); throws what prevented it.
  void start();
  void start_at(const std::filesystem::path& path, const std::string& stamp);
  // Withdraws the stored marketing preference; throws what prevented it.
  void withdraw();
  void withdraw_at(const std::filesystem::path& path, const std::string& stamp);

  // The welcome screen over the whole window; true in the frame in which the consent was saved.
  bool draw(float pixels_per_point);
  // The open document's view, if any.
  void draw_document();
  // The Settings tab's "Documents and marketing preference" card body: the documents again, the
  // stored review record, the marketing preference and its withdrawal, and the last failure.
  void draw_settings_card();
};

}  // namespace qz_launcher::first_run
