// The launcher's own frame over an App, drawn headless: what the frame drew (by the labels the
// kit records) and the one action a click on it gave, as the window's loop would pass it to
// App::apply.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "launcher/shell/app.hpp"
#include "launcher/shell/harness.hpp"

namespace qz_test {

struct LauncherFrame {
  qz_launcher::kit::Harness h;
  qz_launcher::App& app;
  std::optional<qz_launcher::Action> action;
  // A window `size` big: make it tall enough for the lowest control a test presses to lie in it.
  explicit LauncherFrame(qz_launcher::App& a, ImVec2 size = ImVec2(1160, 760))
      : h(qz_launcher::i18n::kEnglish, 1.0f, size), app(a) {}
  void run() {
    qz_launcher::FrameRequests r;
    app.draw_frame(r);
    if (auto a = app.finish_frame(std::move(r))) action = std::move(a);
  }
  bool drawn(const std::string& label) {
    h.kit().button_centres.clear();
    h.frame([&] { run(); });
    return h.kit().button_centres.count(label) != 0;
  }
  void click(const std::string& label) {
    const auto it = h.kit().button_centres.find(label);
    ASSERT_NE(it, h.kit().button_centres.end()) << label << " was not drawn";
    const ImVec2 at = it->second;
    action.reset();
    h.click(at, [&] { run(); });
  }
  // Draws, clicks `label` and carries out what it gave, which must be an action of `kind`.
  void press(const std::string& label, qz_launcher::Action::Kind kind) {
    ASSERT_TRUE(drawn(label)) << label << " was not drawn";
    click(label);
    ASSERT_TRUE(action) << label << " gave no action";
    ASSERT_EQ(action->kind, kind) << label;
    app.apply(*action);
  }
};

}  // namespace qz_test
