/*
 * Checks the audio card's state: how it reads the saved volume, lists outputs, runs the speaker
 * test and words its notices. Where a test needs a known result, lambdas in `Jobs` stand in for
 * the sound system. `update` takes in the configuration, `refresh` or `test` starts a job, and
 * `finish` keeps calling `update` until the state is no longer busy; results are read after that.
 */
#include "base/bounded_wait.hpp"
#include "launcher/settings/audio_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"

namespace {

using namespace qz_launcher::audio_view;
using qz_stream::settings::Conf;

// Jobs whose results the test hands over when it wants.
struct Gate {
  // Must stay declared before `opened`, whose initializer takes its future from this promise. The
  // future is shared so that a copyable job can wait on it.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

// Drives the state as repeated frames would: a finished job's result is taken in by `update`, so
// waiting without calling it would not end. The wait is bounded, so a stuck job fails the test
// instead of hanging it.
void finish(State& state, const Conf& config) {
  qz_base::poll_bounded(
      "the audio card's jobs to finish",
      [&] {
        if (!state.busy()) return true;
        state.update(config);
        return false;
      },
      [] { return std::string("it still busy"); });
}

class AudioCard : public ::testing::Test {
 protected:
  // The expectations compare English text, so the language is fixed before each test.
  void SetUp() override { qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish); }
};

TEST_F(AudioCard, SavedVolumeAsTheSliderShowsIt) {
  struct Case {
    std::optional<std::string> text;
    std::uint8_t shown;
    bool invalid;
  };
  // An absent or empty value counts as the default of 100 and is not an error. A leading plus is
  // accepted, so "+50" shows 50. Text out of range or not a number also shows 100, but flagged
  // invalid: "101" gives 100 and true.
  const Case cases[] = {{std::nullopt, 100, false}, {"", 100, false},  {"+50", 50, false}, {"0", 0, false},
                        {"101", 100, true},         {"-1", 100, true}, {"+", 100, true},   {"abc", 100, true}};
  for (const auto& c : cases) {
    Conf conf;
    if (c.text) conf.set("audio-volume", *c.text);
    const auto v = saved_volume(conf);
    EXPECT_EQ(v.shown, c.shown) << c.text.value_or("(absent)");
    EXPECT_EQ(v.invalid, c.invalid) << c.text.value_or("(absent)");
  }
}

TEST_F(AudioCard, DiscoveryListsOutputsAndFlagsNamesThatCannotBeToldApart) {
  Jobs jobs;
  // Two outputs share the name USB, so a saved "USB" cannot tell which is meant. The chooser then
  // offers the empty entry and "Desk", leaving out both.
  jobs.output_names = [] { return std::vector<std::string>{"Desk", "USB", "USB"}; };
  State state(jobs);
  const Conf saved_usb = Conf::parse("audio-output-device = USB\n");
  state.update(saved_usb);
  EXPECT_EQ(state.notices(saved_usb),
            (std::vector<Notice>{{"Refresh outputs to discover available devices.", false},
                                 {"Saved named output has not been checked. Refresh outputs or explicitly test it.", false}}));
  EXPECT_EQ(state.notices(Conf{}), (std::vector<Notice>{{"Refresh outputs to discover available devices.", false}}));
  state.refresh();
  finish(state, saved_usb);
  EXPECT_TRUE(state.refreshed);
  EXPECT_EQ(state.chooser_names(), (std::vector<std::string>{"", "Desk"}));
  EXPECT_EQ(state.notices(saved_usb),
            (std::vector<Notice>{{"USB (2 outputs; ambiguous)", false},
                                 {"The saved name matches multiple outputs. Select System Default or rename devices so "
                                  "each output has a distinct name.",
                                  true}}));
  // A failed discovery keeps the last list.
  State failing(Jobs{[]() -> std::vector<std::string> { throw std::runtime_error("no sound card"); }, {}});
  // Filled by hand so that there is an earlier list for the failed discovery to keep.
  failing.outputs = {"Desk"};
  failing.refresh();
  finish(failing, Conf{});
  EXPECT_EQ(failing.discovery_error, "no sound card");
  EXPECT_EQ(failing.outputs, (std::vector<std::string>{"Desk"}));
}

TEST_F(AudioCard, ATestResultForPreferencesThatChangedIsDropped) {
  auto gate = std::make_shared<Gate>();
  Jobs jobs;
  // The job blocks on the gate, so `touched` is certain to come while the test is still running.
  jobs.test = [gate](const qz_stream::audio_out::OutputPreferences&) { gate->opened.wait(); };
  State state(jobs);
  const Conf conf = Conf::parse("audio-volume = 40\n");
  state.update(conf);
  state.test();
  ASSERT_TRUE(state.testing());
  state.touched();  // the slider moved while the tone played
  gate->open.set_value();
  finish(state, conf);
  EXPECT_FALSE(state.test_status.has_value());

  // A new gate is needed because a promise can be set just once.
  auto gate2 = std::make_shared<Gate>();
  jobs.test = [gate2](const qz_stream::audio_out::OutputPreferences& prefs) {
    gate2->opened.wait();
    // Ties the result to the configuration: a job given a volume other than the saved 40 would
    // throw, and the success text below would not appear.
    if (prefs.volume != 40) throw std::runtime_error("wrong preferences");
  };
  State second(jobs);
  second.update(conf);
  second.test();
  gate2->open.set_value();
  finish(second, conf);
  ASSERT_TRUE(second.test_status.has_value());
  EXPECT_EQ(second.test_status->text, "Speaker test finished. Confirm that you heard the tone from the intended output.");
  EXPECT_FALSE(second.test_status->error);
}

TEST_F(AudioCard, InvalidSavedPreferencesBlockTheTest) {
  State state;
  const Conf conf = Conf::parse("audio-volume = 101\n");
  state.update(conf);
  EXPECT_FALSE(state.saved.has_value());
  // With no valid saved preferences no job starts, so the state is not busy right after the call
  // and nothing has to be waited for.
  state.test();
  EXPECT_FALSE(state.busy());
  const auto notices = state.notices(conf);
  ASSERT_GE(notices.size(), 2u);
  EXPECT_TRUE(notices[0].error);
  EXPECT_TRUE(notices[0].text.starts_with("Saved audio preferences are invalid: ")) << notices[0].text;
}

TEST_F(AudioCard, AJobThatEndsWithoutAResultSaysSo) {
  Jobs jobs;
  // An int is not a std::exception and carries no message, so the card shows its fixed text
  // instead.
  jobs.output_names = []() -> std::vector<std::string> { throw 7; };  // escapes the job's own catch
  State state(jobs);
  state.refresh();
  finish(state, Conf{});
  EXPECT_EQ(state.discovery_error, "Output discovery stopped unexpectedly. Refresh to try again.");
}

// The page's own jobs on ALSA's null output, chosen by name as the viewer would choose it.
TEST_F(AudioCard, TheSpeakerTestOnTheNullOutputFinishes) {
  State state;
  const Conf conf = Conf::parse("audio-output-device = null\naudio-volume = 30\n");
  state.update(conf);
  state.refresh();
  finish(state, conf);
  // The null output depends on the ALSA configuration of the computer, so the test is skipped
  // where discovery does not list it. The refresh has to finish first, as the list is filled by
  // it.
  if (std::find(state.outputs.begin(), state.outputs.end(), "null") == state.outputs.end()) {
    GTEST_SKIP() << "ALSA lists no null output here" << (state.discovery_error ? ": " + *state.discovery_error : "");
  }
  state.test();
  ASSERT_TRUE(state.testing());
  finish(state, conf);
  ASSERT_TRUE(state.test_status.has_value());
  EXPECT_EQ(state.test_status->text, "Speaker test finished. Confirm that you heard the tone from the intended output.");
  EXPECT_FALSE(state.test_status->error);
}

TEST_F(AudioCard, DrawsHeadlessAndHidesOutsideItsSearchWords) {
  qz_launcher::kit::Harness harness;
  State state(Jobs{[] { return std::vector<std::string>{"Desk"}; }, [](const auto&) {}});
  const Conf conf;
  std::optional<Edit> edit;
  harness.frame([&] { edit = draw(state, conf, ""); });
  EXPECT_FALSE(edit.has_value());
  harness.frame([&] { edit = draw(state, conf, "gamepad"); });
  EXPECT_FALSE(edit.has_value());
}

}  // namespace
