// The Settings tab of the launcher's own frame, drawn headless from an application object: the
// texts the page drew (as the GUI toolkit's text log captures what it renders), its buttons by
// catalogue key, and clicks applied as the window applies a frame's action.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/shell/app.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"

namespace qz_launcher_test {

struct SettingsFrame {
  qz_launcher::kit::Harness h{qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 3200)};
  qz_launcher::App app;
  // What the last frame rendered as text, in the toolkit's log form: a line per row of the page,
  // the items of one row separated by blanks.
  std::string texts;
  SettingsFrame() {
    qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish);
    app.first_run.complete = true;
    app.setup_prompt = 2;
    app.tab = 4;
    app.settings_section = 2;  // Host
    app.forget_team_registration = [] {};  // the runner's own company registration stays
    app.effects.check_registration = []() -> std::optional<qz_stream::team_host::CheckedRegistration> {
      return std::nullopt;
    };
    app.effects.service_status = [] { return std::uint8_t(0); };
  }
  void draw() {
    qz_launcher::FrameRequests r;
    app.draw_frame(r);
    if (auto a = app.finish_frame(std::move(r))) app.apply(*a);
  }
  void frame() { texts = h.logged_frame([&] { draw(); }); }
  bool shows(const std::string& text) const { return texts.find(text) != std::string::npos; }
  // A button by its catalogue key (the label drawn is its text in the language).
  bool has_button(const std::string& key) { return h.kit().button_centres.count(qz_launcher::i18n::text(key)) > 0; }
  // Clicks the button drawn for `key` (the action is applied in the frame that completes
  // the click), then draws the frame that shows what it did.
  void click(const std::string& key) {
    const std::string label = qz_launcher::i18n::text(key);
    ASSERT_TRUE(has_button(key)) << label;
    const ImVec2 at = h.kit().button_centres.at(label);
    h.click(at, [&] { draw(); });
    frame();
  }
};

}  // namespace qz_launcher_test
