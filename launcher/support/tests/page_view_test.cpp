// The support page drawn headless: where the cards go at 1160 and 620 points, the busy mode in
// which nothing reacts, the host card's controls, and a connect request while signed out.
#include <gtest/gtest.h>

#include "launcher/shell/harness.hpp"
#include "launcher/support/page_view.hpp"
#include "launcher/support/tests/fake_services.hpp"

namespace {

using namespace qz_launcher_test;
namespace kit = qz_launcher::kit;

ImVec2 centre(const qz_launcher::ui_icons::Response& r) { return ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2); }

struct Drawn {
  explicit Drawn(ImVec2 size = ImVec2(1160, 760)) : h(qz_launcher::i18n::kEnglish, 1.0f, size) {
    in.now_ms = static_cast<std::uint64_t>(services->manual.unix_ms());
    in.recent = [] { return std::vector<rt::RecentConnection>{}; };
    in.copy = [this](std::string_view text) { copied = std::string(text); };
    in.direct_host = &host;
    in.direct_port = &port;
  }
  ~Drawn() { services->workers.clear(); }
  void frame() {
    h.frame([&] { result = sv::draw(state, in, &layout); });
  }
  void click(ImVec2 at) {
    h.click(at, [&] { result = sv::draw(state, in, &layout); });
  }

  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  sv::State state = sv::State::load(services);
  kit::Harness h;
  sv::PageInputs in;
  sv::PageResult result;
  sv::PageLayout layout;
  std::string host, port, copied;
};

TEST(SupportPageView, CardsSideBySideFrom740AndStackedBelow) {
  Drawn wide;
  wide.frame();
  EXPECT_LT(wide.layout.host_card.x, wide.layout.viewer_card.x);
  EXPECT_EQ(wide.layout.host_card.y, wide.layout.viewer_card.y);

  Drawn narrow(ImVec2(620, 1400));
  narrow.frame();
  EXPECT_EQ(narrow.layout.host_card.x, narrow.layout.viewer_card.x);
  EXPECT_GT(narrow.layout.viewer_card.y, narrow.layout.host_card.y);
}

TEST(SupportPageView, InTheBusyModeNothingReacts) {
  for (const auto mode : {sv::AccountMode::Busy, sv::AccountMode::SignedIn}) {
    Drawn d;
    d.in.mode = mode;
    d.state.enabled = false;
    d.frame();
    d.frame();
    d.click(centre(d.layout.receive_button));
    EXPECT_EQ(d.state.pending_start.has_value(), mode != sv::AccountMode::Busy);
    EXPECT_EQ(d.layout.cards_disabled, mode == sv::AccountMode::Busy);
    d.click(centre(d.layout.connect_button));
    EXPECT_FALSE(d.result.sign_in);
  }
}

TEST(SupportPageView, TheEyeShowsTheReadyPasswordAndCopyTakesTheBareId) {
  Drawn d;
  d.in.mode = sv::AccountMode::SignedIn;
  d.state.support_id = "123456789012";
  d.state.enabled = true;
  d.state.ready = true;
  d.state.expires_at_ms = d.in.now_ms + 60'000;
  d.state.host_password = "Ab3dE5gH7k";
  d.state.host = std::make_unique<FakeHostHandle>(std::make_shared<FakeHost>());
  d.frame();
  d.frame();
  EXPECT_FALSE(d.state.show_host_password);
  d.click(centre(d.layout.eye_button));
  EXPECT_TRUE(d.state.show_host_password);
  d.click(centre(d.layout.copy_id_button));
  EXPECT_EQ(d.copied, "123456789012");
  // The refresh control makes a new password and, with nobody connected, a fresh window.
  d.click(centre(d.layout.refresh_button));
  EXPECT_NE(d.state.host_password, "Ab3dE5gH7k");
  EXPECT_TRUE(d.state.pending_start);
}

TEST(SupportPageView, ConnectingWhileSignedOutAsksForSignIn) {
  Drawn d;
  d.in.mode = sv::AccountMode::SignedOut;
  d.state.partner_id = "123456789012";
  d.frame();
  d.frame();
  bool asked = false;
  d.h.click(centre(d.layout.connect_button), [&] { asked = sv::draw(d.state, d.in, &d.layout).sign_in || asked; });
  EXPECT_TRUE(asked);
  EXPECT_EQ(d.state.viewer_status, "Sign in to Quenzel to connect using an ID and password");
  EXPECT_TRUE(d.services->viewers.empty());
}

}  // namespace
