// The "Audio playback" card of the Settings page: the outputs this computer offers, the choice
// among them, the playback volume and a short test tone on the saved output. Discovery and the
// test each run on a short-lived thread of their own and send one result, which the page picks
// up without waiting while it is drawn. The page never writes `config` itself: it returns at
// most one edit a frame, which the settings page saves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stream/audio_out.hpp"
#include "stream/settings.hpp"

namespace qz_launcher::audio_view {

struct JobResult {
  struct Outputs {
    std::vector<std::string> names;
  };
  struct DiscoveryFailed {
    std::string text;
  };
  struct Tested {
    std::optional<std::string> failure;
  };
  std::variant<Outputs, DiscoveryFailed, Tested> value;
};

// The one-result channel of a job: the thread's result, and whether the thread has ended.
struct JobSlot {
  std::mutex mutex;
  std::optional<JobResult> result;
  bool ended = false;
};

// What the jobs run; the audio layer's own by default.
struct Jobs {
  std::function<std::vector<std::string>()> output_names = [] { return qz_stream::audio_out::output_device_names(); };
  std::function<void(const qz_stream::audio_out::OutputPreferences&)> test = [](const auto& prefs) {
    qz_stream::audio_out::test_output(prefs);
  };
};

struct Edit {
  struct Device {
    std::string name;  // empty: System Default
  };
  struct Volume {
    std::uint8_t percent = 100;
  };
  std::variant<Device, Volume> value;
};

struct Notice {
  std::string text;  // shown through the catalogue
  bool error = false;
  bool operator==(const Notice&) const = default;
};

class State {
 public:
  explicit State(Jobs jobs = {}) : jobs_(std::move(jobs)) {}

  // Step one of every frame: the saved preferences, then a finished job's result.
  void update(const qz_stream::settings::Conf& config);
  void refresh();
  void test();
  bool busy() const { return job_ != nullptr; }
  bool discovering() const { return job_ && job_kind_ == Kind::Discovery; }
  bool testing() const { return job_ && job_kind_ == Kind::Test; }

  // The notices the card shows now, in order (for the page and its tests).
  std::vector<Notice> notices(const qz_stream::settings::Conf& config) const;
  // The entries of the output chooser: System Default, then every name listed once.
  std::vector<std::string> chooser_names() const;

  std::vector<std::string> outputs;
  std::optional<std::string> discovery_error;
  std::optional<Notice> test_status;
  std::optional<qz_stream::audio_out::OutputPreferences> saved;
  std::uint64_t revision = 0;
  bool previewing = false;
  std::uint8_t preview_volume = 100;
  bool refreshed = false;

  // Called by the page when it returns an edit or the slider moves.
  void touched();

 private:
  enum class Kind { Discovery, Test };
 public:
  // While a job runs the page wants another frame soon, so that the result shows without input.
  bool wants_redraw() const { return busy(); }

 private:
  void start(Kind kind);

  Jobs jobs_;
  std::shared_ptr<JobSlot> job_;
  Kind job_kind_ = Kind::Discovery;
  std::uint64_t job_revision_ = 0;
  bool saved_invalid_ = false;
  std::string saved_error_;
};

// The card; the edit to save, or none. Draws nothing (but still updates) when `search` does not
// match the card's words.
std::optional<Edit> draw(State& state, const qz_stream::settings::Conf& config, std::string_view search);
void notice(std::string_view text, bool error);

// The saved volume as the slider shows it: 100 for an absent, empty or invalid text.
struct SavedVolume {
  std::uint8_t shown = 100;
  bool invalid = false;
};
SavedVolume saved_volume(const qz_stream::settings::Conf& config);

}  // namespace qz_launcher::audio_view
