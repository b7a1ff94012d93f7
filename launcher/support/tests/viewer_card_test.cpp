// The viewer card's logic against a real recent list in a private folder: the first ten rows and
// their labels, naming with its refusals, deleting, and connect requests per account mode.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "launcher/support/tests/fake_services.hpp"
#include "launcher/support/viewer_card.hpp"
#include "stream/private_files.hpp"

namespace {

using namespace qz_launcher_test;

rt::RecentConnection entry(std::string id, std::string name) {
  rt::RecentConnection e;
  e.public_id = std::move(id);
  e.name = std::move(name);
  e.authority = "https://broker.test/";
  return e;
}

struct Card : ::testing::Test {
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  sv::State state = sv::State::load(services);
  qz_test::TempFolder dir{"qz-viewer-card"};
  sv::RecentEdits edits{
      .remove = [this](std::string_view id) { rt::remove_recent_in(dir.path, id); },
      .rename = [this](std::string_view id, std::string_view name) { rt::rename_recent_in(dir.path, id, name); },
  };

  void SetUp() override {
    ::chmod(dir.path.c_str(), 0700);
    qz_stream::host_actions::write_private_json(
        dir.path, rt::kRecentName,
        std::vector<rt::RecentConnection>{entry("111122223333", "Desk"), entry("444455556666", "444455556666")},
        rt::kMaxRecentBytes);
  }
};

TEST_F(Card, OnlyTheFirstTenRecentConnectionsWithTheirLabels) {
  std::vector<rt::RecentConnection> list;
  for (int i = 0; i < 12; ++i) list.push_back(entry(fmt::format("{:012}", i), i == 0 ? "Desk" : i == 1 ? "" : fmt::format("{:012}", i)));
  const auto rows = sv::recent_rows(list);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].label, "Desk · 000000000000");
  EXPECT_EQ(rows[1].label, "000000000001");
  EXPECT_EQ(rows[2].label, "000000000002");
  EXPECT_EQ(rows[9].public_id, "000000000009");
  sv::pick_recent(state, rows[0]);
  EXPECT_EQ(state.partner_id, "000000000000");
}

TEST_F(Card, NamingRefusesBlankLongAndControlNames) {
  struct Case {
    const char* what;
    std::string typed;
    bool saved;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"a name", " Front desk ", true, "Front desk"},
      {"64 bytes", std::string(64, 'n'), true, std::string(64, 'n')},
      {"65 bytes", std::string(65, 'n'), false, ""},
      {"only blanks", "   ", false, ""},
      {"empty", "", false, ""},
      {"a control character", "desk\x01", false, ""},
      {"a C1 control character", "de\xC2\x85sk", false, ""},
      {"a C1 control character at the end, trimmed as white space", "desk\xC2\x85", true, "desk"},
  };
  for (const Case& c : cases) {
    sv::begin_rename(state, rt::read_recent_in(dir.path)[0]);
    EXPECT_EQ(state.rename_text, rt::read_recent_in(dir.path)[0].name) << c.what;
    state.rename_text = c.typed;
    state.viewer_status.clear();
    EXPECT_EQ(sv::save_rename(state, edits), c.saved) << c.what;
    if (c.saved) {
      EXPECT_FALSE(state.rename_target) << c.what;
      EXPECT_EQ(rt::read_recent_in(dir.path)[0].name, c.stored) << c.what;
    } else {
      EXPECT_EQ(state.rename_target, "111122223333") << c.what;
      EXPECT_EQ(state.viewer_status, "The name is empty or too long") << c.what;
    }
  }
  // A name the ID stands for starts the editor empty.
  sv::begin_rename(state, rt::read_recent_in(dir.path)[1]);
  EXPECT_EQ(state.rename_text, "");
  // An entry that went away meanwhile cannot be named; the editor stays open.
  state.rename_target = "999999999999";
  state.rename_text = "Gone";
  EXPECT_FALSE(sv::save_rename(state, edits));
  EXPECT_EQ(state.viewer_status, "Cannot save the recent connection name");
  EXPECT_TRUE(state.rename_target);
  sv::cancel_rename(state);
  EXPECT_FALSE(state.rename_target);
  EXPECT_EQ(state.rename_text, "");
}

TEST_F(Card, DeletingHidesTheEntryAndAFailureSaysSo) {
  EXPECT_TRUE(sv::delete_recent(state, "1111-2222-3333", edits));
  EXPECT_EQ(rt::recent_in(dir.path).size(), 1u);
  EXPECT_FALSE(sv::delete_recent(state, "1111", edits));
  EXPECT_EQ(state.viewer_status, "Cannot delete the recent ID");
}

TEST_F(Card, ConnectRequestsPerAccountMode) {
  state.partner_id = "1111 2222 3333";
  state.sync_viewer_target();
  state.viewer_password = "Abcdefgh23";
  EXPECT_FALSE(sv::connect_request(state, sv::AccountMode::Busy, std::string(64, 'a')));
  EXPECT_TRUE(services->viewers.empty());
  EXPECT_EQ(state.viewer_password, "Abcdefgh23");

  EXPECT_FALSE(sv::connect_request(state, sv::AccountMode::SignedIn, std::string(64, 'b')));
  ASSERT_EQ(services->viewers.size(), 1u);
  const rt::LaunchConfig& config = *services->viewers[0]->config;
  EXPECT_EQ(config.public_id, "111122223333");
  EXPECT_EQ(config.viewer_token, std::string(64, 'b'));
  EXPECT_FALSE(config.require_approval);
  EXPECT_FALSE(config.relay_only);
  EXPECT_EQ(state.viewer_status, "Connecting to the other computer…");
  EXPECT_TRUE(state.viewer_password.empty());

  // An empty password asks for it instead of starting anything.
  EXPECT_FALSE(sv::connect_request(state, sv::AccountMode::SignedIn, std::string(64, 'b')));
  EXPECT_EQ(services->viewers.size(), 1u);
  EXPECT_TRUE(state.focus_viewer_password);
  EXPECT_EQ(state.viewer_status, "Enter the support password provided by the other person");

  // Signed out: the running viewer stops and the user is sent to sign in.
  EXPECT_TRUE(sv::connect_request(state, sv::AccountMode::SignedOut, std::nullopt));
  EXPECT_EQ(services->viewers[0]->stopped, rt::ViewerStopReason::unspecified);
  EXPECT_TRUE(state.viewers.empty());
  EXPECT_EQ(state.viewer_status, "Sign in to Quenzel to connect using an ID and password");
}

}  // namespace
