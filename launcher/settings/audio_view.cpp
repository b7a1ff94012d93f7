/*
 * Runs the audio settings section: it shows the saved output and volume, lists outputs and plays a
 * test tone without blocking the interface. Each draw first calls update, which compares the
 * configuration with the last seen preferences and collects the result of a finished background
 * job. Jobs run on a detached thread that shares only a mutex-guarded slot with State, and one job
 * runs at a time. A revision counter, raised by touched, ties a speaker test to the preferences it
 * was started for. Changes are returned as an Edit for the caller to store; nothing here writes
 * the configuration.
 */
#include "launcher/settings/audio_view.hpp"

#include <imgui.h>

#include <algorithm>
#include <map>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "launcher/settings/catalog.hpp"
#include "launcher/settings/page.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"

namespace qz_launcher::audio_view {

namespace {

using qz_stream::audio_out::OutputPreferences;

bool same(const OutputPreferences& a, const OutputPreferences& b) { return a.device == b.device && a.volume == b.volume; }

// Tells unique names from ambiguous ones: "A", "B", "A" gives A = 2 and B = 1. The map also puts
// the names in sorted order, which the chooser and the notices inherit.
std::map<std::string, std::size_t> counts(const std::vector<std::string>& names) {
  std::map<std::string, std::size_t> out;
  for (const auto& n : names) ++out[n];
  return out;
}

}  // namespace

// Reads the volume for display and does not throw on bad text. An absent key counts as "100", and
// one leading "+" is accepted: "+7" and "007" both give 7. "-5", "1000" and "101" give 100 marked
// invalid, so the slider has a usable position while the page can still report the problem.
SavedVolume saved_volume(const qz_stream::settings::Conf& config) {
  const std::string text = config.get("audio-volume").value_or("100");
  if (text.empty()) return {};
  std::string_view v = text;
  if (v.front() == '+') v.remove_prefix(1);
  // At most three digits reach the conversion below, so it can neither overflow nor meet a
  // character it cannot parse.
  if (v.empty() || v.size() > 3 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {100, true};
  }
  const int n = std::stoi(std::string(v));
  if (n > 100) return {100, true};
  return {static_cast<std::uint8_t>(n), false};
}

// Call this whenever the preferences change or are being changed. The old test message goes at
// once, and a test still running is disowned because its start revision no longer matches.
void State::touched() {
  ++revision;
  test_status.reset();
}

// Must run on the interface thread, since only the job slot is guarded by a lock. It returns early
// while a job is still running, leaving the job in place for the next call.
void State::update(const qz_stream::settings::Conf& config) {
  std::optional<OutputPreferences> now;
  try {
    now = OutputPreferences::from_conf(config);
    saved_invalid_ = false;
  } catch (const qz_base::Error& e) {
    saved_invalid_ = true;
    saved_error_ = e.what();
  }
  // Preferences that stop being readable count as a change too: saved becomes empty, which also
  // disables the speaker test until a valid value is stored. Staying unreadable is no further
  // change.
  const bool changed = now ? (!saved || !same(*saved, *now)) : saved.has_value();
  if (changed) {
    saved = now;
    touched();
  }
  if (!job_) return;
  std::optional<JobResult> result;
  bool ended = false;
  {
    // The lock is held just long enough to take the result out, so the worker is never kept
    // waiting while messages are built.
    std::lock_guard lock(job_->mutex);
    result = std::move(job_->result);
    ended = job_->ended;
  }
  // The worker stores its result before it sets ended, in two separate locked steps. A result seen
  // without ended is therefore complete and can be used right away.
  if (!result && !ended) return;
  const Kind kind = job_kind_;
  const std::uint64_t started_at = job_revision_;
  // Frees the place for the next job whatever the outcome. The worker's own reference keeps the
  // slot alive if it has yet to set ended.
  job_.reset();
  if (!result) {
    if (kind == Kind::Discovery) {
      discovery_error = "Output discovery stopped unexpectedly. Refresh to try again.";
    } else if (started_at == revision) {
      test_status = Notice{"Speaker test stopped unexpectedly. You can try again.", true};
    }
    return;
  }
  if (kind == Kind::Test && started_at != revision) return;  // made for preferences no longer saved
  if (auto* found = std::get_if<JobResult::Outputs>(&result->value)) {
    outputs = std::move(found->names);
    refreshed = true;
    discovery_error.reset();
  } else if (auto* failed = std::get_if<JobResult::DiscoveryFailed>(&result->value)) {
    // The names from an earlier successful discovery stay in place, so a failed refresh does not
    // empty the chooser.
    discovery_error = failed->text;
  } else if (auto* tested = std::get_if<JobResult::Tested>(&result->value)) {
    if (tested->failure) {
      test_status = Notice{*tested->failure, true};
    } else {
      test_status = Notice{"Speaker test finished. Confirm that you heard the tone from the intended output.", false};
    }
  }
}

// A request made while another job is pending is ignored, not queued. The outcome arrives later
// through update.
void State::start(Kind kind) {
  if (job_) return;
  auto slot = std::make_shared<JobSlot>();
  std::function<JobResult()> work;
  if (kind == Kind::Discovery) {
    // The function is copied into the closure, so the detached thread never touches State, which
    // may be gone before the thread ends.
    work = [names = jobs_.output_names]() -> JobResult {
      try {
        return {JobResult::Outputs{names()}};
      } catch (const std::exception& e) {
        return {JobResult::DiscoveryFailed{e.what()}};
      }
    };
  } else {
    // The preferences are copied at the start, so an edit made during the test does not alter what
    // is being played.
    work = [test = jobs_.test, prefs = saved.value_or(OutputPreferences{})]() -> JobResult {
      try {
        test(prefs);
        return {JobResult::Tested{}};
      } catch (const std::exception& e) {
        return {JobResult::Tested{std::string(e.what())}};
      }
    };
  }
  try {
    qz_base::Thread thread(kind == Kind::Discovery ? "quenzel-audio-discovery" : "quenzel-speaker-test",
                           [slot, work] {
                             // The slot says the thread ended even when the job threw past its catch.
                             struct Ended {
                               std::shared_ptr<JobSlot> slot;
                               ~Ended() {
                                 std::lock_guard lock(slot->mutex);
                                 slot->ended = true;
                               }
                             } ended{slot};
                             JobResult r = work();
                             // Declared after the ended guard and so destroyed before it: the
                             // mutex is released here before the guard's destructor locks it
                             // again. The opposite order would deadlock.
                             std::lock_guard lock(slot->mutex);
                             slot->result = std::move(r);
                           });
    thread.detach();
  } catch (const std::exception& e) {
    if (kind == Kind::Discovery) {
      discovery_error = std::string("Could not start output discovery: ") + e.what();
    } else {
      test_status = Notice{std::string("Could not start speaker test: ") + e.what(), true};
    }
    return;
  }
  // Recorded only once the thread is running. If the start fails, job_ stays empty and the user
  // can try again at once.
  job_ = std::move(slot);
  job_kind_ = kind;
  job_revision_ = revision;
  if (kind == Kind::Discovery) {
    discovery_error.reset();
  } else {
    test_status.reset();
  }
}

void State::refresh() { start(Kind::Discovery); }

void State::test() {
  // Unreadable preferences block the test, so the tone is not played on a default output the user
  // did not save.
  if (saved) start(Kind::Test);
}

std::vector<std::string> State::chooser_names() const {
  // The empty name stands for the system default and is offered even before any discovery. Names
  // that occur more than once are left out, because a name alone could not say which output is
  // meant.
  std::vector<std::string> out{""};
  for (const auto& [name, count] : counts(outputs)) {
    if (count == 1) out.push_back(name);
  }
  return out;
}

// The order of the messages is the order on screen: invalid preferences, ambiguous names, the
// state of the saved device, then the discovery error.
std::vector<Notice> State::notices(const qz_stream::settings::Conf& config) const {
  std::vector<Notice> out;
  if (saved_invalid_) {
    out.push_back({i18n::format_text("Saved audio preferences are invalid: {error}", {{"error", saved_error_}}), true});
    out.push_back({"Choose System Default or adjust volume to save a valid preference before testing.", false});
  }
  for (const auto& [name, count] : counts(outputs)) {
    if (count > 1) {
      out.push_back({i18n::format_text("{name} ({count} outputs; ambiguous)",
                                       {{"name", name}, {"count", std::to_string(count)}}),
                     false});
    }
  }
  const std::string device = config.get("audio-output-device").value_or("");
  if (!refreshed) out.push_back({"Refresh outputs to discover available devices.", false});
  if (refreshed && !device.empty()) {
    // Exactly one match needs no message. The check uses the list from the last successful
    // refresh, so a device plugged in since then still counts as missing.
    const auto n = std::count(outputs.begin(), outputs.end(), device);
    if (n > 1) {
      out.push_back({"The saved name matches multiple outputs. Select System Default or rename devices so each output "
                     "has a distinct name.",
                     true});
    } else if (n == 0) {
      out.push_back({"The saved output is missing from the last refreshed list. Refresh again, select an available "
                     "output, or choose System Default.",
                     true});
    }
  }
  if (!refreshed && !device.empty()) {
    out.push_back({"Saved named output has not been checked. Refresh outputs or explicitly test it.", false});
  }
  if (discovery_error) out.push_back({*discovery_error, true});
  return out;
}

void notice(std::string_view text, bool error) {
  wrapped_text(settings_view::tr(text), 12.0f, error ? theme::kError : theme::kSecondary);
}

std::optional<Edit> draw(State& state, const qz_stream::settings::Conf& config, std::string_view search) {
  // Comes before the search filter so that a finished job is collected even while the section is
  // filtered out.
  state.update(config);
  if (!settings_view::text_search_matches(settings_view::kAudioWords, search)) return std::nullopt;
  std::optional<Edit> edit;
  // Read once, so the controls share one answer for the whole frame even when a button below
  // starts a job.
  const bool busy = state.busy();
  const std::vector<Notice> before_volume = state.notices(config);
  // Notices up to the discovery error go above the volume row; they were computed in order.
  std::size_t first_after_chooser = 0;
  if (!before_volume.empty() && before_volume.front().text.starts_with("Saved audio preferences are invalid")) {
    notice(before_volume[0].text, true);
    notice(before_volume[1].text, false);
    first_after_chooser = 2;
  }
  {
    const auto [min, max] = settings_view::labeled_control_row("Output device");
    std::vector<settings_view::SelectOption> options;
    for (const auto& name : state.chooser_names()) {
      options.push_back({name, name.empty() ? settings_view::tr("System Default") : name});
    }
    const std::string device = config.get("audio-output-device").value_or("");
    ImGui::BeginDisabled(busy);
    if (auto picked = settings_view::select("audio_output_device", min, max, device, options,
                                            device.empty() ? settings_view::tr("System Default") : device)) {
      edit = Edit{Edit::Device{*picked}};
    }
    ImGui::EndDisabled();
  }
  for (std::size_t i = first_after_chooser; i < before_volume.size(); ++i) {
    notice(before_volume[i].text, before_volume[i].error);
  }
  const SavedVolume vol = saved_volume(config);
  {
    const auto [min, max] = settings_view::labeled_control_row("Playback volume");
    ImGui::SetCursorScreenPos(min);
    // During a drag the configuration still holds the old volume, so the preview has to drive the
    // slider or it would jump back on each frame.
    int value = state.previewing ? state.preview_volume : vol.shown;
    ImGui::BeginDisabled(busy);
    ImGui::SetNextItemWidth(max.x - min.x);
    const bool moved = ImGui::SliderInt("##playback-volume", &value, 0, 100, "%d%%");
    // Both queries refer to the last submitted item and must directly follow the slider.
    const bool released = ImGui::IsItemDeactivatedAfterEdit();
    const bool dragging = ImGui::IsItemActive();
    ImGui::EndDisabled();
    if (moved) {
      state.touched();
      state.previewing = true;
      state.preview_volume = static_cast<std::uint8_t>(value);
    }
    // A drag is saved once, on release: going from 40 to 55 updates the preview on the way and
    // then yields a single edit with 55. A change that leaves the slider inactive is committed at
    // once, as no release would follow.
    if ((released || (moved && !dragging)) && state.previewing) {
      state.previewing = false;
      edit = Edit{Edit::Volume{state.preview_volume}};
    }
    // Puts the cursor below the row by hand, since the slider was placed at an explicit position.
    // The empty item makes ImGui count the new position in the layout.
    ImGui::SetCursorScreenPos(ImVec2(min.x, max.y + ImGui::GetStyle().ItemSpacing.y));
    ImGui::Dummy(ImVec2(0, 0));
  }
  if (vol.invalid) {
    notice("Saved volume is invalid. The slider shows a recovery value of 100%; adjust it to save a valid volume.", true);
  }
  if (state.previewing) notice("Unsaved volume preview. Release the slider to save.", false);
  if (!vol.invalid && vol.shown == 0 && !state.previewing) {
    notice("Saved volume is 0%; playback and the speaker test are silent.", false);
  }
  ImGui::BeginDisabled(busy);
  if (ui_icons::refresh_button(settings_view::tr("Refresh outputs")).clicked) state.refresh();
  ImGui::EndDisabled();
  ImGui::SameLine();
  // The test needs readable saved preferences as well as an idle job slot; refreshing needs only
  // the latter, so outputs can be discovered while the saved values are invalid.
  ImGui::BeginDisabled(busy || !state.saved);
  const auto test_button = ui_icons::ActionButton("스피커 테스트").ui();  // "Test speakers"
  ImGui::EndDisabled();
  if (test_button.hovered) {
    // clang-format off
    ImGui::SetTooltip("%s", i18n::text("Plays a faded 800 ms tone on the saved output at a moderate level scaled by saved volume. Device errors are reported without switching to another output. It does not capture or transmit audio.").c_str());
    // clang-format on
  }
  if (test_button.clicked) state.test();
  if (state.discovering()) notice("Discovering audio outputs…", false);
  if (state.testing()) notice("Playing a short speaker test…", false);
  if (state.test_status) notice(state.test_status->text, state.test_status->error);
  notice("Plays a short test tone on the selected output.", false);
  // An edit outdates any test message before the caller has stored it, so an old success is not
  // shown beside the new choice.
  if (edit) state.touched();
  return edit;
}

}  // namespace qz_launcher::audio_view
