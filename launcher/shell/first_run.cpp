/*
 * Reads, checks and writes the local receipt of the first-run review, and keeps the matching state
 * in memory. Loading turns failures into an error text on an otherwise fresh state, while starting
 * and withdrawing throw to their caller. Both of those read the file again, edit a copy, save it
 * against what was read, and change the state only afterwards, so a throw on the way leaves the
 * state as it was.
 */
#include "launcher/shell/first_run.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <imgui.h>

#include "base/error.hpp"
#include "base/parse.hpp"
#include "launcher/shell/brand.hpp"
#include "launcher/shell/first_run_copy.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "stream/configdir.hpp"

namespace qz_launcher::first_run {

namespace fs = std::filesystem;
using qz_stream::settings::Conf;

namespace {

// A missing key never equals the wanted text, so absent entries fail the check.
bool is(const Conf& c, const char* key, std::string_view want) { return c.get(key) == want; }

bool language_code(const Conf& c, const char* key) {
  const auto v = c.get(key);
  return v == "en" || v == "ko" || v == "ja";
}

// True for a number other than zero; text that does not parse counts as no stamp and is not an
// error.
bool stamp(const Conf& c, const char* key) {
  const auto v = c.get(key);
  if (!v) return false;
  try {
    return qz_base::parse_u128(*v) != 0;
  } catch (const qz_base::Error&) {
    return false;
  }
}

std::string current_code() {
  switch (i18n::resolved()) {
    case i18n::kKorean: return "ko";
    case i18n::kJapanese: return "ja";
    default: return "en";
  }
}

// Runs after a save has gone through, so a failure to read back gives an empty document and does
// not make the finished save look failed.
Conf reread(const fs::path& path) {
  try {
    return read(path);
  } catch (const qz_base::Error&) {
    return Conf();
  }
}

}  // namespace

fs::path receipt_path() {
  const auto dir = qz_stream::configdir::dir();
  if (!dir) throw qz_base::Error("Quenzel profile directory is unavailable");
  return *dir / "first-run-review.conf";
}

Conf read(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the receipt's place is refused below as not
  // a regular file. A file that does not exist is the normal first run and gives an empty
  // document.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Conf();
    throw qz_base::IoError(std::error_code(errno, std::generic_category())).context("read " + path.string());
  }
  if (!S_ISREG(st.st_mode)) throw qz_base::Error("review receipt must be a regular file");
  return Conf::try_load(path);
}

// The versions must equal the built-in constants, so changing one of them makes every earlier
// receipt invalid and the review incomplete again. Either marketing choice is accepted. The keys
// for the marketing review time, the initial preference and the DPA are written on start but not
// required here.
bool receipt_valid(const Conf& c) {
  return is(c, "schema", "quenzel-local-draft-review-1") && is(c, "document-status", "review-draft-not-effective") &&
         is(c, "eula-version", kEulaVersion) && is(c, "privacy-version", kPrivacyVersion) &&
         is(c, "eula-agreed", "true") && is(c, "privacy-acknowledged", "true") && language_code(c, "eula-language") &&
         language_code(c, "privacy-language") && stamp(c, "eula-reviewed-at-unix-ms") &&
         stamp(c, "privacy-reviewed-at-unix-ms") && is(c, "marketing-version", kMarketingVersion) &&
         language_code(c, "marketing-language") &&
         (is(c, "marketing-local-preference", "true") || is(c, "marketing-local-preference", "false")) &&
         stamp(c, "marketing-changed-at-unix-ms") &&
         is(c, "marketing-scope", "this-installation-only-no-delivery-permission");
}

std::string now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) throw qz_base::Error("the system clock is before 1970");
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

State State::load() {
  try {
    // The path is worked out before load_from is entered, so its failure needs the catch here;
    // load_from handles its own.
    return load_from(receipt_path());
  } catch (const qz_base::Error& e) {
    State s;
    s.error = e.chain();
    return s;
  }
}

State State::load_from(const std::optional<fs::path>& path) {
  State s;
  try {
    if (!path) throw qz_base::Error("Quenzel profile directory is unavailable");
    Conf doc = read(*path);
    s.complete = receipt_valid(doc);
    // The preference counts only from a valid receipt; a broken one reads as no consent to
    // marketing.
    s.marketing = s.complete && doc.get("marketing-local-preference") == "true";
    s.receipt = std::move(doc);
  } catch (const qz_base::Error& e) {
    s = State();
    s.error = e.chain();
  }
  return s;
}

void State::start() { start_at(receipt_file ? *receipt_file : receipt_path(), now()); }

// The time t must be a decimal number other than zero, or the next load will find the receipt
// invalid.
void State::start_at(const fs::path& path, const std::string& t) {
  if (!eula_checked || !privacy_checked) throw qz_base::Error("both required reviews must be selected");
  const Conf before = read(path);
  // Working on a copy carries over entries this code does not know.
  Conf doc = before;
  const std::string code = current_code();
  const std::string mk = marketing ? "true" : "false";
  const std::pair<const char*, std::string> keys[] = {
      {"schema", "quenzel-local-draft-review-1"},
      {"document-status", "review-draft-not-effective"},
      {"eula-version", kEulaVersion},
      {"privacy-version", kPrivacyVersion},
      {"eula-agreed", "true"},
      {"privacy-acknowledged", "true"},
      {"eula-language", code},
      {"privacy-language", code},
      {"eula-reviewed-at-unix-ms", t},
      {"privacy-reviewed-at-unix-ms", t},
      {"marketing-version", kMarketingVersion},
      {"marketing-language", code},
      {"marketing-local-preference", mk},
      {"marketing-reviewed-at-unix-ms", t},
      {"marketing-initial-preference", mk},
      {"marketing-changed-at-unix-ms", t},
      {"marketing-scope", "this-installation-only-no-delivery-permission"},
      {"dpa-reference-version", kDpaVersion},
      {"dpa-executed", "false"},
  };
  for (const auto& [k, v] : keys) doc.set(k, v);
  // A withdrawal left from an earlier receipt would contradict the choice being recorded now.
  doc.remove("marketing-withdrawn-at-unix-ms");
  doc.save_changes(path, before);
  receipt = reread(path);
  complete = true;
  // The background pass looks at this flag to begin the work that waited for the consent.
  accepted_now = true;
  error.reset();
}

void State::withdraw() { withdraw_at(receipt_file ? *receipt_file : receipt_path(), now()); }

void State::withdraw_at(const fs::path& path, const std::string& t) {
  const Conf before = read(path);
  // Judged by the file as it is now, not by the receipt in memory, which may be out of date.
  if (!receipt_valid(before)) throw qz_base::Error("review receipt is missing or invalid");
  Conf doc = before;
  // The initial preference and the review times stay as they were. With "false" and a fresh change
  // time the receipt still passes receipt_valid, so withdrawing does not bring the first-run
  // review back.
  doc.set("marketing-local-preference", "false");
  doc.set("marketing-language", current_code());
  doc.set("marketing-changed-at-unix-ms", t);
  doc.set("marketing-withdrawn-at-unix-ms", t);
  doc.save_changes(path, before);
  receipt = reread(path);
  marketing = false;
}

}  // namespace qz_launcher::first_run
