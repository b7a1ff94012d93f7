#include "host/persistent/lease_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace {

namespace pa = qz_stream::persistent_authorization;
namespace ms = qz_stream::managed_session;
namespace ss = qz_stream::support_session;
using namespace std::chrono_literals;

// A lease whose end and remaining time the test controls.
struct Lease {
  std::string session, workspace = "ws", host = "h", binding;
  bool owner = true, clipboard = true;
  std::string permission = "control";
  std::chrono::nanoseconds remaining = 60s;
  std::atomic<bool> ended{false};
};

struct ManagedSource final : ms::ManagedLeaseView::Source {
  std::shared_ptr<Lease> lease;
  explicit ManagedSource(std::shared_ptr<Lease> l) : lease(std::move(l)) {}
  ms::ManagedLeaseProof live_proof() const override {
    if (lease->ended) qz_base::fail("managed authorization revoked");
    return {lease->remaining,
            {lease->session, lease->workspace, lease->host, "user", lease->permission, lease->clipboard, lease->owner,
             lease->binding},
            1'900'000'000'000};
  }
};

struct AttendedSource final : ss::AuthenticatedSupportView::Source {
  std::shared_ptr<Lease> lease;
  explicit AttendedSource(std::shared_ptr<Lease> l) : lease(std::move(l)) {}
  ss::AttendedProof live_proof() const override {
    if (lease->ended) qz_base::fail("attended admission revoked");
    return {lease->session, lease->workspace, lease->host, lease->binding, lease->remaining, 1'900'000'000'000};
  }
};

std::shared_ptr<Lease> lease(int n) {
  auto l = std::make_shared<Lease>();
  l->session = "session-" + std::to_string(n);
  l->binding = std::string(60, 'a') + std::to_string(1000 + n);
  return l;
}

pa::ParticipantLeaseView owner(std::shared_ptr<Lease> l) {
  return pa::ParticipantLeaseView::team_owner(ms::ManagedLeaseView(std::make_shared<ManagedSource>(std::move(l))));
}
pa::ParticipantLeaseView control(std::shared_ptr<Lease> l) {
  l->owner = false;
  return pa::ParticipantLeaseView::managed_control(ms::ManagedLeaseView(std::make_shared<ManagedSource>(std::move(l))));
}
pa::ParticipantLeaseView attended(std::shared_ptr<Lease> l) {
  return pa::ParticipantLeaseView::attended(ss::AuthenticatedSupportView(std::make_shared<AttendedSource>(std::move(l))));
}

// Each test takes fresh generation pairs: a pair names one group per process.
pa::OwnerLeaseSetView fresh_set() {
  static std::atomic<std::uint64_t> next{100};
  return pa::OwnerLeaseSetView::new_empty(7, next++);
}

std::string join_error(pa::OwnerLeaseSetView& set, const pa::ParticipantLeaseView& view) {
  try {
    (void)set.join(view);
    return "";
  } catch (const qz_base::Error& e) {
    return e.what();
  }
}

TEST(OwnerLeaseSet, GenerationPairsAreNonzeroAndUsedOnce) {
  EXPECT_THROW(pa::OwnerLeaseSetView::new_empty(0, 1), qz_base::Error);
  EXPECT_THROW(pa::OwnerLeaseSetView::new_empty(1, 0), qz_base::Error);
  auto set = pa::OwnerLeaseSetView::new_empty(3, 1);
  EXPECT_EQ(set.generations(), (std::pair<std::uint64_t, std::uint64_t>{3, 1}));
  try {
    (void)pa::OwnerLeaseSetView::new_empty(3, 1);
    ADD_FAILURE() << "a reused pair was accepted";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "owner group generation reused");
  }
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
  ended->ended = true;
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
      {"ended lease", attended(ended), "attended admission revoked"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_error(set, c.view), c.error) << c.what;

  // A control view is built only over a live non-owner control lease.
  auto owner_lease = lease(9);
  try {
    (void)pa::ParticipantLeaseView::managed_control(ms::ManagedLeaseView(std::make_shared<ManagedSource>(owner_lease)));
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
  ended->ended = false;
  EXPECT_EQ(join_error(set, attended(ended)), "");

  // A stand-in view with no lease behind it refuses.
  EXPECT_EQ(join_error(set, pa::ParticipantLeaseView::team_owner(ms::ManagedLeaseView())),
            "managed lease views are not available on this host");
}

TEST(OwnerLeaseSet, TwentyParticipantsFillTheSetAndADeadOneMakesRoom) {
  auto set = fresh_set();
  std::vector<std::shared_ptr<Lease>> leases;
  for (int i = 0; i < 20; ++i) {
    leases.push_back(lease(i));
    (void)set.join(owner(leases.back()));
  }
  EXPECT_EQ(join_error(set, owner(lease(20))), "owner group full");
  leases[4]->ended = true;
  auto key = set.join(owner(lease(21)));
  EXPECT_EQ(key.participant_generation, 21u) << "generations are never reused";
}

TEST(OwnerLeaseSet, QueriesFollowTheLiveAuthorization) {
  auto set = fresh_set();
  auto lo = lease(1), lc = lease(2), la = lease(3);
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
  lo->binding = std::string(64, 'a');
  EXPECT_TRUE(set.matches_binding(ko, lo->session, binding));
  EXPECT_FALSE(set.matches_binding(ko, lc->session, binding));
  binding[31] = 0xab;
  EXPECT_FALSE(set.matches_binding(ko, lo->session, binding));

  auto longest = set.remaining();
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->key, kc);
  EXPECT_EQ(longest->remaining, 90s);

  // A foreign key is unknown, whatever its participant number.
  pa::ParticipantKey foreign{ko.machine_generation, ko.group_generation + 1000, ko.participant_generation};
  EXPECT_EQ(set.participant_ui_purpose(foreign), pa::kPurposeNone);
  EXPECT_FALSE(set.remove(foreign));

  // An ended lease answers negatively at once, and pruning removes it.
  lc->ended = true;
  EXPECT_EQ(set.participant_ui_purpose(kc), pa::kPurposeNone);
  EXPECT_FALSE(set.participant_remaining(kc));
  EXPECT_EQ(set.remaining()->key, ko);
  EXPECT_EQ(set.prune_dead(), std::vector<pa::ParticipantKey>{}) << "remaining() already pruned it";
  la->ended = true;
  EXPECT_EQ(set.prune_dead(), std::vector<pa::ParticipantKey>{ka});
  EXPECT_FALSE(set.is_closed());
}

TEST(OwnerLeaseSet, TheLastDepartureClosesTheSetForGood) {
  struct Case {
    const char* how;
    void (*end)(pa::OwnerLeaseSetView&, const pa::ParticipantKey&, Lease&);
  } cases[] = {
      {"remove", [](pa::OwnerLeaseSetView& s, const pa::ParticipantKey& k, Lease&) { EXPECT_TRUE(s.remove(k)); }},
      {"prune", [](pa::OwnerLeaseSetView& s, const pa::ParticipantKey&, Lease& l) {
         l.ended = true;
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
