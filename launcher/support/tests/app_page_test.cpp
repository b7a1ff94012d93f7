// The application's hold on the support page: signing out stops the page's viewers with the
// sign-out as their reason.
#include <gtest/gtest.h>

#include "launcher/shell/app.hpp"
#include "launcher/support/page_state.hpp"
#include "launcher/support/tests/fake_services.hpp"

namespace {

using namespace qz_launcher_test;

TEST(SupportPageInTheApp, SigningOutStopsTheSupportViewers) {
  qz_launcher::App app;
  app.first_run.complete = true;
  app.account_key = qz_launcher::account_effects::AccountKey{"https://directory.test", 7};
  app.forget_team_registration = [] {};  // the runner's own company registration stays
  auto services = std::make_shared<FakeServices>();
  app.support_page = std::make_unique<sv::State>(sv::State::load(services));
  auto viewer = std::make_shared<FakeViewer>();
  app.support_page->viewers.push_back(sv::ViewerChild{std::make_unique<FakeViewerHandle>(viewer)});
  app.support_page->viewer_password = "typed";
  qz_launcher::Action out;
  out.kind = qz_launcher::Action::Kind::SignOut;
  app.apply(out);
  EXPECT_EQ(viewer->stopped, rt::ViewerStopReason::explicit_sign_out);
  EXPECT_TRUE(app.support_page->viewers.empty());
  EXPECT_TRUE(app.support_page->viewer_password.empty());
}

}  // namespace
