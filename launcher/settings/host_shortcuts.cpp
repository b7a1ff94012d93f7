/*
 * Detects presses of the launcher's stored shortcuts and serves the running host's waiting
 * requests from a half-second cache. launcher_host_hotkey parses the chord, maps its key name to a
 * scan code and marks a matching press as used, so a second call in that frame does not fire.
 * cached_host_pending keeps one PendingCache over live_pending for all its callers.
 */
#include "launcher/settings/host_shortcuts.hpp"

#include <SDL_scancode.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "stream/host_approval.hpp"
#include "stream/hotkeys.hpp"
#include "stream/setting_catalogue.hpp"

namespace qz_launcher::settings_view {

using namespace std::chrono_literals;

namespace {

// The window's keys arrive by their physical position (the toolkit's key slots are the scan
// codes), which is what a chord names.
std::optional<int> scancode_of(std::string_view code) {
  // SDL numbers the letters in a row, so KeyC is SDL_SCANCODE_A + 2.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return SDL_SCANCODE_A + (code[3] - 'A');
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    // SDL places 0 after 9, so it needs its own case; Digit3 is SDL_SCANCODE_1 + 2.
    return code[5] == '0' ? SDL_SCANCODE_0 : SDL_SCANCODE_1 + (code[5] - '1');
  }
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    const std::string digits(code.substr(1));
    // Checking the digits first keeps stoi from throwing. F12 maps to SDL_SCANCODE_F1 + 11; F0,
    // F01 and F13 give none.
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) && digits[0] != '0') {
      const int n = std::stoi(digits);
      if (n >= 1 && n <= 12) return SDL_SCANCODE_F1 + (n - 1);
    }
    return std::nullopt;
  }
  static constexpr std::pair<std::string_view, int> kNamed[] = {
      {"Backspace", SDL_SCANCODE_BACKSPACE}, {"Enter", SDL_SCANCODE_RETURN}, {"Space", SDL_SCANCODE_SPACE},
      {"Tab", SDL_SCANCODE_TAB},             {"Delete", SDL_SCANCODE_DELETE}, {"Escape", SDL_SCANCODE_ESCAPE},
  };
  for (const auto& [name, scancode] : kNamed) {
    if (name == code) return scancode;
  }
  return std::nullopt;
}

}  // namespace

bool launcher_host_hotkey(const qz_stream::settings::Conf& config, std::string_view key) {
  ImGuiIO& io = ImGui::GetIO();
  if (io.WantTextInput) return false;
  const auto fields = qz_stream::settings::hotkey_fields();
  const auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.key == key; });
  if (field == fields.end()) return false;
  const auto chord = qz_stream::hotkeys::Chord::parse(qz_stream::settings::read(config, *field));
  if (!chord) return false;
  const auto scancode = scancode_of(chord->key);
  // The false turns key repeat off, so a held key fires once.
  if (!scancode || !ImGui::IsKeyPressed(*scancode, false)) return false;
  const qz_stream::hotkeys::Held held{io.KeyCtrl, io.KeyAlt, io.KeyShift, io.KeySuper};
  if (!qz_stream::hotkeys::matches(chord, chord->key, held)) return false;
  // Consumed: the key counts as held since an earlier frame for the rest of this one.
  io.KeysDownDuration[*scancode] = std::max(io.KeysDownDuration[*scancode], 1.0f);
  return true;
}

std::optional<Snapshot> PendingCache::get() {
  // Held during the read as well, so concurrent callers wait for one read and share its result.
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  if (!last_ || now - *last_ >= 500ms) {
    try {
      value_ = read_();
    } catch (const std::exception&) {
      // No host, or a status that cannot be trusted now: nothing is shown until the next read.
      value_.reset();
    }
    // Set after a failure too; otherwise a missing host would be read again on every frame.
    last_ = now;
  }
  return value_;
}

Snapshot live_pending() {
  const auto live = qz_stream::host_approval::read_pending();
  Snapshot shown{live.pid, live.nonce, {}};
  for (const auto& p : live.pending) shown.request_ids.push_back(p.id);
  return shown;
}

std::optional<Snapshot> cached_host_pending() {
  static PendingCache cache(qz_base::default_clock(), live_pending);
  return cache.get();
}

}  // namespace qz_launcher::settings_view
