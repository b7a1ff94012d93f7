// The application's hold on the support page: signing out stops the page's viewers with the
// sign-out as their reason.
#include <gtest/gtest.h>

#include "launcher/shell/app.hpp"
#include "launcher/support/page_state.hpp"
#include "launcher/shell/tests/signed_in.hpp"
#include "launcher/support/tests/fake_services.hpp"

namespace {

using namespace qz_launcher_test;

TEST(SupportPageInTheApp, SigningOutStopsTheSupportViewers) {
  // Opened as main opens it, signed in on a loopback directory where nothing listens (the
  // streams and the list fetch its start opens are refused there), the support page on fakes.
  qz_launcher::App app;
  SignedInProfile saved("wss://127.0.0.1:9");
  app.forget_team_registration = [] {};  // the runner's own company registration stays
  app.effects.check_registration = [] { return std::optional<qz_stream::team_host::CheckedRegistration>(); };
  app.effects.service_status = [] { return std::uint8_t(0); };
  app.effects.refresh_team_workspaces = [] {};
  answer_profile_refresh(app, qz_signal::login::AccountProfile{});
  auto services = std::make_shared<FakeServices>();
  ASSERT_TRUE(sign_in_as_the_launcher_opens(app, true, services));
  auto viewer = std::make_shared<FakeViewer>();
  app.support_page->viewers.push_back(sv::ViewerChild{std::make_unique<FakeViewerHandle>(viewer)});
  app.support_page->viewer_password = "typed";
  qz_launcher::Action out;
  out.kind = qz_launcher::Action::Kind::SignOut;
  app.apply(out);
  EXPECT_EQ(viewer->stopped, rt::ViewerStopReason::explicit_sign_out);
  EXPECT_TRUE(app.support_page->viewers.empty());
  EXPECT_TRUE(app.support_page->viewer_password.empty());
  // The page's start at launch queued its host lookup on the fake, and the queued work holds the
  // page's services, as the fake holds the work: let it go with the test.
  services->workers.clear();
}

}  // namespace
