#include "host/persistent/lease_set.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/persistent/tests/lease_fixtures.hpp"

namespace {

using namespace qz_test::leases;

TEST(OwnerLeaseSet, GenerationPairsAreNonzeroAndUsedOnce) {
  auto error = [](std::uint64_t machine, std::uint64_t group) {
    try {
      (void)pa::OwnerLeaseSetView::new_empty(machine, group);
      return std::string();
    } catch (const qz_base::Error& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(error(0, 1), "invalid owner group generation");
  EXPECT_EQ(error(1, 0), "invalid owner group generation");
  auto set = fresh_set(3);
  const auto pair = set.generations();
  EXPECT_EQ(pair.first, 3u);
  EXPECT_EQ(error(pair.first, pair.second), "owner group generation reused");
  set.close();
  EXPECT_EQ(error(pair.first, pair.second), "owner group generation reused") << "not even once the set is closed";
}

TEST(OwnerLeaseSet, ScopeReplaysAndKindsAreRefusedWithoutEnteringTheReplaySets) {
  auto set = fresh_set();
  auto first = lease(1);
  auto key = set.join(owner(first));
  EXPECT_EQ(key.participant_generation, 1u);
  EXPECT_EQ(key.machine_generation, 7u);

  auto outside = lease(2);
  outside->host = "other-host";
  auto same_session = lease(3);
  same_session->session = first->session;
  auto same_binding = lease(4);
  same_binding->binding = first->binding;
  auto not_owner = lease(5);
  not_owner->owner = false;
  auto view_only = lease(6);
  view_only->permission = "view";
  auto ended = lease(7);
  ended->end();
  struct Case {
    const char* what;
    pa::ParticipantLeaseView view;
    const char* error;
  } cases[] = {
      {"other host", attended(outside), "owner lease outside group scope"},
      {"session replay", owner(same_session), "owner session replay"},
      {"binding replay", owner(same_binding), "owner binding replay"},
      {"owner view over a non-owner lease", owner(not_owner), "owner control lease required"},
      {"view permission", owner(view_only), "owner control lease required"},
      {"ended attended admission", attended(ended), "attended admission revoked"},
      {"ended Team lease", owner(ended), "managed authorization revoked"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_error(set, c.view), c.error) << c.what;

  // A control view is built only over a live non-owner control lease.
  auto owner_lease = lease(9);
  try {
    (void)pa::ParticipantLeaseView::managed_control(owner_lease->managed_view());
    ADD_FAILURE() << "an owner lease became a control view";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "non-owner managed control lease required");
  }

  // None of the refused joins entered the replay sets: their sessions and bindings join later.
  outside->host = "h";
  auto again = set.join(attended(outside));
  EXPECT_EQ(again.participant_generation, 2u);
  not_owner->session = "fresh";
  not_owner->binding = std::string(64, 'f');
  auto other = set.join(control(not_owner));
  EXPECT_EQ(other.participant_generation, 3u);
  ended->active->store(true);
  EXPECT_EQ(join_error(set, attended(ended)), "");

  // A view with no admitted connection behind it, or a closed connection, refuses.
  EXPECT_EQ(join_error(set, pa::ParticipantLeaseView::team_owner(ms::ManagedLeaseView())),
            "managed lease has no authenticated identity");
  auto closed = lease(8);
  closed->peer->hang_up();
  EXPECT_EQ(join_error(set, owner(closed)), "managed connection closed");
  EXPECT_EQ(join_error(set, pa::ParticipantLeaseView::attended(ss::AuthenticatedSupportView())),
            "attended support views are not available on this host");
}

TEST(OwnerLeaseSet, TwentyParticipantsFillTheSetAndADeadOneMakesRoom) {
  auto set = fresh_set();
  std::vector<std::shared_ptr<Lease>> leases;
  for (int i = 0; i < 20; ++i) {
    leases.push_back(lease(i));
    (void)set.join(owner(leases.back()));
  }
  EXPECT_EQ(join_error(set, owner(lease(20))), "owner group full");
  leases[4]->end();
  auto key = set.join(owner(lease(21)));
  EXPECT_EQ(key.participant_generation, 21u) << "generations are never reused";
}

TEST(OwnerLeaseSet, QueriesFollowTheLiveAuthorization) {
  auto set = fresh_set();
  auto lo = lease(1), lc = lease(2), la = lease(3);
  lo->binding = std::string(64, 'a');
  lo->clipboard = true;
  lc->clipboard = true;  // a control lease's clipboard flag never reaches the group
  lc->remaining = 90s;
  la->remaining = 30s;
  auto ko = set.join(owner(lo));
  auto kc = set.join(control(lc));
  auto ka = set.join(attended(la));
  EXPECT_EQ(set.participant_ui_purpose(ko), pa::kPurposeOwner);
  EXPECT_EQ(set.participant_ui_purpose(kc), pa::kPurposeControl);
  EXPECT_EQ(set.participant_ui_purpose(ka), pa::kPurposeAttended);
  EXPECT_TRUE(set.participant_tools_allowed(ko));
  EXPECT_FALSE(set.participant_tools_allowed(kc));
  EXPECT_FALSE(set.participant_tools_allowed(ka));
  // Only an owner's lease can carry the clipboard.
  EXPECT_TRUE(set.participant_access(ko, true, true)->clipboard);
  EXPECT_FALSE(set.participant_access(kc, true, true)->clipboard);
  EXPECT_TRUE(set.participant_access(ka, true, true)->input);

  std::array<std::uint8_t, 32> binding{};
  binding.fill(0xaa);
  EXPECT_TRUE(set.matches_binding(ko, lo->session, binding));
  EXPECT_FALSE(set.matches_binding(ko, lc->session, binding));
  binding[31] = 0xab;
  EXPECT_FALSE(set.matches_binding(ko, lo->session, binding));

  auto longest = set.remaining();
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->key, kc);
  EXPECT_GT(longest->remaining, 60s);

  // A foreign key is unknown, whatever its participant number.
  pa::ParticipantKey foreign{ko.machine_generation, ko.group_generation + 1000, ko.participant_generation};
  EXPECT_EQ(set.participant_ui_purpose(foreign), pa::kPurposeNone);
  EXPECT_FALSE(set.remove(foreign));

  // An ended lease answers negatively at once, and pruning removes it.
  lc->end();
  EXPECT_EQ(set.participant_ui_purpose(kc), pa::kPurposeNone);
  EXPECT_FALSE(set.participant_remaining(kc));
  EXPECT_EQ(set.remaining()->key, ko);
  EXPECT_EQ(set.prune_dead(), std::vector<pa::ParticipantKey>{}) << "remaining() already pruned it";
  la->end();
  EXPECT_EQ(set.prune_dead(), std::vector<pa::ParticipantKey>{ka});
  EXPECT_FALSE(set.is_closed());

  // The scope outlives the participant that fixed it.
  auto second = lease(4);
  (void)set.join(owner(second));
  EXPECT_TRUE(set.remove(ko));
  auto elsewhere = lease(5);
  elsewhere->workspace = "other-ws";
  EXPECT_EQ(join_error(set, owner(elsewhere)), "owner lease outside group scope");

  // An owner whose lease withholds the clipboard gets none.
  auto no_clipboard = lease(6);
  no_clipboard->clipboard = false;
  auto kn = set.join(owner(no_clipboard));
  EXPECT_FALSE(set.participant_access(kn, true, true)->clipboard);
  EXPECT_FALSE(set.participant_access(kn, true, false)->clipboard);
}

TEST(OwnerLeaseSet, TheLastDepartureClosesTheSetForGood) {
  struct Case {
    const char* how;
    void (*end)(pa::OwnerLeaseSetView&, const pa::ParticipantKey&, Lease&);
  } cases[] = {
      {"remove", [](pa::OwnerLeaseSetView& s, const pa::ParticipantKey& k, Lease&) { EXPECT_TRUE(s.remove(k)); }},
      {"prune", [](pa::OwnerLeaseSetView& s, const pa::ParticipantKey&, Lease& l) {
         l.end();
         EXPECT_EQ(s.prune_dead().size(), 1u);
       }},
      {"close", [](pa::OwnerLeaseSetView& s, const pa::ParticipantKey&, Lease&) { s.close(); }},
  };
  for (const auto& c : cases) {
    auto set = fresh_set();
    auto l = lease(1);
    auto key = set.join(owner(l));
    c.end(set, key, *l);
    EXPECT_TRUE(set.is_closed()) << c.how;
    EXPECT_EQ(join_error(set, owner(lease(2))), "owner group closed") << c.how;
    EXPECT_FALSE(set.remaining()) << c.how;
    EXPECT_EQ(set.participant_ui_purpose(key), pa::kPurposeNone) << c.how;
  }
}

}  // namespace
