#include "host/persistent/input_owners.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qz_stream::persistent_input_owners;
using qz_stream::windows_media_ipc::InputEvent;

const ParticipantKey kA{3, 4, 1}, kB{3, 4, 2};

struct Owners {
  PersistentInputOwners t = *PersistentInputOwners::create(3, 4);
  std::uint64_t sa = 0, sb = 0;
  Owners() {
    EXPECT_EQ(t.register_participant(kA), InputOwnerStatus::Accepted);
    EXPECT_EQ(t.register_participant(kB), InputOwnerStatus::Accepted);
    EXPECT_TRUE((std::holds_alternative<std::pair<Releases, std::uint64_t>>(t.begin_epoch(1))));
    for (auto k : {kA, kB}) {
      EXPECT_TRUE(std::holds_alternative<Releases>(t.open_stream(k, 1)));
      EXPECT_EQ(t.presented(k, 1, true), InputOwnerStatus::Accepted);
    }
  }
  // What goes to the desktop for one event: the event, "none", or the refusal's number.
  std::string apply(const ParticipantKey& k, const InputEvent& e) {
    auto r = t.apply(k, 1, 1, k == kA ? ++sa : ++sb, e);
    if (auto* s = std::get_if<InputOwnerStatus>(&r)) return "refused " + std::to_string(int(*s));
    const auto& ev = std::get<std::optional<InputEvent>>(r);
    return ev ? "inject" : "none";
  }
};

TEST(PersistentInputOwners, SharedKeys) {
  Owners o;
  const auto down = InputEvent::key(4, true), up = InputEvent::key(4, false);
  EXPECT_EQ(o.apply(kA, down), "inject");
  EXPECT_EQ(o.apply(kB, down), "none") << "already held by A";
  EXPECT_EQ(o.apply(kA, up), "none") << "B still holds it";
  EXPECT_EQ(o.apply(kB, up), "inject");
  EXPECT_EQ(o.apply(kA, down), "inject");
  EXPECT_EQ(o.apply(kA, down), "inject") << "a repeat";
  EXPECT_EQ(o.apply(kB, up), "none") << "B does not hold it";
  // open_stream with a higher stream gives back what was held and starts numbering again.
  auto r = o.t.open_stream(kA, 2);
  ASSERT_TRUE(std::holds_alternative<Releases>(r));
  EXPECT_EQ(std::get<Releases>(r), (Releases{InputEvent::key(4, false)}));
  EXPECT_EQ(o.t.open_stream(kA, 2), (Outcome<Releases>{InputOwnerStatus::StaleStream}));
  EXPECT_EQ(std::get<std::optional<InputEvent>>(o.t.apply(kA, 2, 1, 1, InputEvent::pointer(1, 1))),
            InputEvent::pointer(1, 1));
}

TEST(PersistentInputOwners, Refusals) {
  struct Case {
    const char* name;
    InputEvent event;
    bool accepted;
  };
  const Case cases[] = {
      {"usage 3", InputEvent::key(3, true), false},       {"usage 232", InputEvent::key(232, true), false},
      {"usage 4", InputEvent::key(4, true), true},        {"usage 231", InputEvent::key(231, true), true},
      {"wheel -1200", InputEvent::wheel(-1200), true},    {"wheel -1201", InputEvent::wheel(-1201), false},
      {"button 0", InputEvent::button_event(0, true), false}, {"button 4", InputEvent::button_event(4, true), false},
  };
  for (const auto& c : cases) {
    Owners o;
    EXPECT_EQ(o.apply(kA, c.event).rfind("refused", 0) != 0, c.accepted) << c.name;
  }
  Owners o;
  EXPECT_EQ(o.apply(kA, InputEvent::key(4, true)), "inject");
  auto next = o.t.begin_epoch(2);
  ASSERT_TRUE((std::holds_alternative<std::pair<Releases, std::uint64_t>>(next)));
  EXPECT_EQ(std::get<0>(std::get<std::pair<Releases, std::uint64_t>>(next)), (Releases{InputEvent::key(4, false)}));
  EXPECT_EQ(o.t.apply(kA, 1, 2, 1, InputEvent::pointer(0, 0)), (Outcome<std::optional<InputEvent>>{InputOwnerStatus::NotPresented}));
  EXPECT_EQ(o.t.presented(kA, 1, true), InputOwnerStatus::StaleEpoch);
  PersistentInputOwners full = *PersistentInputOwners::create(3, 4);
  for (std::uint64_t p = 1; p <= 20; ++p) EXPECT_EQ(full.register_participant({3, 4, p}), InputOwnerStatus::Accepted);
  EXPECT_EQ(full.register_participant({3, 4, 21}), InputOwnerStatus::Full);
  ASSERT_TRUE(std::holds_alternative<Releases>(full.remove({3, 4, 5})));
  EXPECT_EQ(full.register_participant({3, 4, 5}), InputOwnerStatus::StaleParticipant);
  EXPECT_FALSE(PersistentInputOwners::create(0, 4));
}

}  // namespace
