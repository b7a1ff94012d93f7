// The first-run consent: the receipt's validity, acceptance and withdrawal, and the welcome
// screen driven through the headless harness.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/parse.hpp"
#include "launcher/shell/first_run.hpp"
#include "launcher/shell/first_run_copy.hpp"
#include "launcher/shell/harness.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz_launcher::first_run;
using qz_stream::settings::Conf;

// Builds its receipt through the real accept path rather than from a literal: both required boxes
// are ticked, start_at saves under a fixed time stamp, and the file is read back. The cases below
// therefore check what the launcher writes. A file already at the path is not cleared first, which
// the test of kept lines relies on.
Conf accepted(const fs::path& path, bool marketing = true) {
  State s;
  s.eula_checked = s.privacy_checked = true;
  s.marketing = marketing;
  s.start_at(path, "1766836800000");
  return read(path);
}

// Each row alters one key of a receipt known to be valid, so a wrong verdict points at that key
// alone. The rejected versions and scopes are near misses, such as a last letter in the other case
// or one character cut off, which a prefix or case-blind comparison would let through. The rows
// with the dpa keys and marketing's initial and reviewed keys show that these do not count towards
// validity.
TEST(FirstRun, ReceiptValidity) {
  qz_test::TempDir dir("qz-first-run");
  const Conf good = accepted(dir.path() / "first-run-review.conf");
  // Without a valid starting point every row that expects false would pass for the wrong reason,
  // so the test stops here.
  ASSERT_TRUE(receipt_valid(good));
  struct Case {
    const char* key;
    std::optional<const char*> value;  // none: the line is removed
    bool valid;
  } cases[] = {
      {"schema", "quenzel-local-draft-review-2", false},
      {"document-status", "review-draft-not-effectivE", false},
      {"eula-version", "QZ EULA 20261108 DRAFT 03", false},
      {"privacy-version", "QZ PRIVACY 20261108 DRAFT 0", false},
      {"marketing-version", "QZ MARKETING LOCAL PREFERENCE 20261108 DRAFT 02", false},
      {"marketing-scope", "this-installation-only-no-delivery-permissio", false},
      {"eula-agreed", "True", false},
      {"privacy-acknowledged", "false", false},
      {"eula-language", "KO", false},
      {"privacy-language", "", false},
      {"marketing-language", "jp", false},
      {"marketing-local-preference", "yes", false},
      {"eula-reviewed-at-unix-ms", "0", false},
      {"privacy-reviewed-at-unix-ms", "-5", false},
      {"marketing-changed-at-unix-ms", "", false},
      {"eula-reviewed-at-unix-ms", "340282366920938463463374607431768211456", false},  // 2^128
      {"eula-reviewed-at-unix-ms", "340282366920938463463374607431768211455", true},   // 2^128 - 1
      {"eula-reviewed-at-unix-ms", "+17", true},
      {"eula-reviewed-at-unix-ms", std::nullopt, false},
      {"dpa-executed", std::nullopt, true},
      {"dpa-executed", "maybe", true},
      {"marketing-initial-preference", std::nullopt, true},
      {"marketing-reviewed-at-unix-ms", "garbage", true},
      {"dpa-reference-version", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's change from reaching the next.
    Conf doc = good;
    if (c.value) {
      doc.set(c.key, *c.value);
    } else {
      doc.remove(c.key);
    }
    EXPECT_EQ(receipt_valid(doc), c.valid) << c.key << " = " << (c.value ? *c.value : "(missing)");
  }
}

// The file starts with a comment, a foreign key and an old withdrawal stamp, and acceptance is
// then saved over it with marketing declined.
TEST(FirstRun, AcceptanceWritesTheKeysInOrderAndKeepsOtherLines) {
  qz_test::TempDir dir("qz-first-run");
  const fs::path path = dir.path() / "first-run-review.conf";
  std::ofstream(path) << "# kept\nother = 1\nmarketing-withdrawn-at-unix-ms = 5\n";
  const Conf doc = accepted(path, false);
  std::vector<std::string> keys;
  // Only lines that hold an entry give a key, so the comment line is missing from this list and is
  // checked by itself at the end.
  for (const auto& line : doc.lines()) {
    if (const auto* e = line.entry()) keys.push_back(e->key);
  }
  // The foreign key comes first because it keeps its place in the file, and the receipt's keys
  // follow it in this exact order.
  const std::vector<std::string> want = {"other",
                                         "schema",
                                         "document-status",
                                         "eula-version",
                                         "privacy-version",
                                         "eula-agreed",
                                         "privacy-acknowledged",
                                         "eula-language",
                                         "privacy-language",
                                         "eula-reviewed-at-unix-ms",
                                         "privacy-reviewed-at-unix-ms",
                                         "marketing-version",
                                         "marketing-language",
                                         "marketing-local-preference",
                                         "marketing-reviewed-at-unix-ms",
                                         "marketing-initial-preference",
                                         "marketing-changed-at-unix-ms",
                                         "marketing-scope",
                                         "dpa-reference-version",
                                         "dpa-executed"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(doc.get("marketing-local-preference"), "false");
  EXPECT_EQ(doc.get("marketing-initial-preference"), "false");
  // Accepting anew drops the stamp of an earlier withdrawal, even when marketing is declined this
  // time.
  EXPECT_FALSE(doc.has("marketing-withdrawn-at-unix-ms"));
  EXPECT_EQ(doc.lines().front(), qz_stream::settings::Line::verbatim("# kept"));
}

// Withdrawal changes only the marketing choice: the two required reviews stay in force and the
// user is not sent back to the welcome screen's consent.
TEST(FirstRun, WithdrawalKeepsTheReceiptValid) {
  qz_test::TempDir dir("qz-first-run");
  const fs::path path = dir.path() / "first-run-review.conf";
  State none = State::load_from(path);
  EXPECT_FALSE(none.complete);
  // With no receipt loaded there is nothing to withdraw from, so the call throws.
  EXPECT_THROW(none.withdraw_at(path, "1"), qz_base::Error);
  accepted(path, true);
  State s = State::load_from(path);
  ASSERT_TRUE(s.complete);
  EXPECT_TRUE(s.marketing);
  // The stamp is 100000 ms after the acceptance, and withdrawing updates the state in memory as
  // well as the file.
  s.withdraw_at(path, "1766836900000");
  const Conf doc = read(path);
  EXPECT_TRUE(receipt_valid(doc));
  EXPECT_FALSE(s.marketing);
  EXPECT_EQ(doc.get("marketing-local-preference"), "false");
  EXPECT_EQ(doc.get("marketing-withdrawn-at-unix-ms"), doc.get("marketing-changed-at-unix-ms"));
  // Without both required reviews nothing is saved.
  State unticked;
  unticked.eula_checked = true;
  try {
    unticked.start_at(dir.path() / "other.conf", "1");
    // Reached only when start_at returns without throwing.
    ADD_FAILURE() << "saved without the privacy review";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.chain(), "both required reviews must be selected");
  }
  // The refusal has to come before the file is opened for writing, or an empty receipt would be
  // left behind.
  EXPECT_FALSE(fs::exists(dir.path() / "other.conf"));
}

TEST(FirstRun, ReceiptThatIsNoRegularFileIsRefused) {
  qz_test::TempDir dir("qz-first-run");
  const fs::path as_dir = dir.path() / "dir";
  fs::create_directory(as_dir);
  // The link's target is a complete, valid receipt, so the refusal can only come from the path
  // being a link and not from what it leads to.
  const fs::path target = dir.path() / "target.conf";
  accepted(target);
  const fs::path link = dir.path() / "link";
  fs::create_symlink(target, link);
  for (const fs::path& p : {as_dir, link}) {
    State s = State::load_from(p);
    EXPECT_FALSE(s.complete) << p;
    EXPECT_EQ(s.error, "review receipt must be a regular file") << p;
  }
}

// The receipt's time stamps may be as large as 2^128 - 1, which is what inverting a 128-bit zero
// gives. One more must throw instead of wrapping round to 0, and a leading plus sign is accepted
// while a minus is not.
TEST(FirstRun, Unsigned128BitTimeStamps) {
  EXPECT_EQ(qz_base::parse_u128("+17"), 17u);
  EXPECT_EQ(qz_base::parse_u128("340282366920938463463374607431768211455"), ~static_cast<unsigned __int128>(0));
  EXPECT_THROW(qz_base::parse_u128("340282366920938463463374607431768211456"), qz_base::ParseIntError);
  EXPECT_THROW(qz_base::parse_u128("-1"), qz_base::ParseIntError);
  EXPECT_THROW(qz_base::parse_u128(""), qz_base::ParseIntError);
}

// The welcome screen through scripted clicks: the accept button does nothing until both required
// boxes are ticked; then one click saves the receipt and the frame reports it.
TEST(FirstRun, WelcomeScreenSavesOnlyWithBothRequiredReviews) {
  qz_test::TempDir dir("qz-first-run");
  qz_launcher::kit::Harness h(qz_launcher::i18n::kKorean);
  State s;
  s.receipt_file = dir.path() / "first-run-review.conf";
  bool finished = false;
  // The result is gathered with |= because a click may draw more than one frame, and a later frame
  // that returns false must not erase the one that reported the save.
  auto page = [&] { finished |= s.draw(1); };
  h.frame(page);
  h.frame(page);
  // Tick the EULA box only: clicks over the lower half of the column (where the accept button
  // lies) do nothing.
  s.eula_checked = true;
  // Sweeps x = 580 from y = 400 to 516 in steps of 4, so the test needs no exact button position.
  for (float y = 400; y < 520; y += 4) h.click(ImVec2(1160 / 2, y), page);
  EXPECT_FALSE(finished);
  EXPECT_FALSE(s.complete);
  s.privacy_checked = true;
  // The same sweep now has to hit the button, and it stops at the first click that finishes so
  // that nothing is clicked after the save.
  for (float y = 400; y < 520 && !finished; y += 4) h.click(ImVec2(1160 / 2, y), page);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(s.complete);
  EXPECT_TRUE(receipt_valid(read(*s.receipt_file)));
  // The receipt records the language the screen was shown in, here the harness's Korean.
  EXPECT_EQ(read(*s.receipt_file).get("eula-language"), "ko");
}

}  // namespace

namespace {

// Each full document is its own text in its own language: it names its version label and no
// other's, and marketing's entry is the Privacy Policy.
TEST(FirstRun, EveryDocumentHasItsFullTextInEveryLanguage) {
  namespace copy = qz_launcher::first_run_copy;
  // Indexed by document number: 0 is the EULA, 1 the privacy policy, 2 marketing, which shares the
  // privacy label, and 3 the DPA.
  const char* labels[4] = {kEulaVersion, kPrivacyVersion, kPrivacyVersion, kDpaVersion};
  for (const copy::Copy* c : {&copy::en(), &copy::ko(), &copy::ja()}) {
    for (int d = 0; d < 4; ++d) {
      const std::string_view full = c->full[d];
      // The size counts bytes, not characters, so Korean and Japanese text reaches the bound with
      // fewer characters than English.
      ASSERT_GT(full.size(), 2000u) << "document " << d;
      EXPECT_NE(full.find(labels[d]), std::string_view::npos) << "document " << d;
      for (const char* other : {kEulaVersion, kPrivacyVersion, kDpaVersion}) {
        // Compares the label's text, not its pointer. Documents 1 and 2 thus both skip the privacy
        // label and are searched for the other two.
        if (std::string_view(other) != labels[d]) {
          EXPECT_EQ(full.find(other), std::string_view::npos) << d << " " << other;
        }
      }
      // The full text is not the summary again.
      for (const auto& s : c->summaries[d]) EXPECT_EQ(full.find(s.body), std::string_view::npos) << s.body;
    }
    EXPECT_EQ(c->full[2], c->full[1]);
  }
  EXPECT_NE(copy::en().full[0], copy::ko().full[0]);
  EXPECT_NE(copy::ko().full[0], copy::ja().full[0]);
}

// "Open full document" replaces the summaries with the document's whole text in a scroll area
// that scrolls, and the view closes as before; in every language the launcher has.
TEST(FirstRun, OpenFullDocumentShowsTheWholeTextScrollable) {
  for (auto language : {qz_launcher::i18n::kEnglish, qz_launcher::i18n::kKorean, qz_launcher::i18n::kJapanese}) {
    qz_launcher::kit::Harness h(language);
    for (std::uint8_t doc : {0, 1, 2, 3}) {
      State s;
      auto page = [&] { s.draw(1); };
      s.open_document = doc;
      // The targets are filled in by drawing, so some frames must run before the test reads where
      // to click.
      for (int i = 0; i < 4; ++i) h.frame(page);
      ASSERT_FALSE(s.show_full);
      ASSERT_GT(s.targets.full[1], 0.0f);
      // Copied now because the frames after the click overwrite the targets with the full view's
      // own measurements.
      const float summary = s.targets.document_height;
      EXPECT_GT(summary, 0.0f);
      h.click(ImVec2(s.targets.full[0], s.targets.full[1]), page);
      for (int i = 0; i < 3; ++i) h.frame(page);
      ASSERT_TRUE(s.show_full) << "language " << int(language) << " document " << int(doc);
      EXPECT_GT(s.targets.document_height, 2 * summary) << "language " << int(language) << " document " << int(doc);
      EXPECT_GT(s.targets.document_scroll_max, 0.0f) << "the full text does not scroll";
      // The close button stays where the summary had it.
      h.click(ImVec2(s.targets.close[0], s.targets.close[1]), page);
      h.frame(page);
      // Documents are numbered 0 to 3, so 4 stands for none open.
      EXPECT_EQ(s.open_document, 4) << "language " << int(language) << " document " << int(doc);
    }
  }
}

}  // namespace
