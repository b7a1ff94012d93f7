// The rules that decide whether the panel may show a snapshot and act on an older one, and the
// ordinary session's numbering of its viewers and its all-or-nobody stop.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/overlay/owned.hpp"
#include "host/overlay/snapshot.hpp"

namespace {

using namespace qz_stream::linux_host_wing;

// The id comes first because it is what the tests vary, while the struct itself holds scope,
// generation, id in that order. The default generation 3 equals the one `snap` uses, so plain keys
// fit a plain snapshot and `key(2, 8)` or `key(2, 7, 4)` differs in exactly one part.
ParticipantKey key(std::uint64_t id, std::uint64_t scope = 7, std::uint64_t generation = 3) {
  return {scope, generation, id};
}

// A null list stands for the whole session, which is not the same as a list with nobody in it: the
// first is valid, the second is refused.
Snapshot snap(std::optional<std::vector<ParticipantKey>> p, std::uint64_t generation = 3, Bounds b = {0, 0, 800, 600}) {
  return Snapshot{std::move(p), generation, b};
}

TEST(WingSnapshot, Validity) {
  std::vector<ParticipantKey> twenty;
  for (std::uint64_t i = 1; i <= 20; ++i) twenty.push_back(key(i));
  std::vector<ParticipantKey> twenty_one = twenty;
  // Its key is distinct and of the right scope and generation, so the count alone makes this list
  // invalid.
  twenty_one.push_back(key(21));
  struct Case {
    const char* name;
    Snapshot s;
    bool valid;
  } cases[] = {
      {"whole session", snap(std::nullopt), true},
      {"generation 0", snap(std::nullopt, 0), false},
      {"one participant", snap(std::vector{key(1)}), true},
      {"empty list", snap(std::vector<ParticipantKey>{}), false},
      {"duplicate key", snap(std::vector{key(1), key(2), key(1)}), false},
      {"mixed scope", snap(std::vector{key(1), key(2, 8)}), false},
      {"mixed generation", snap(std::vector{key(1), key(2, 7, 4)}), false},
      {"twenty", snap(twenty), true},
      {"twenty-one", snap(twenty_one), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.valid(), c.valid) << c.name;
}

// What was shown must still be contained in what is there now: a newcomer does no harm, but a
// shown participant who left, or bounds that moved or changed size, make it stale. Whole session
// and list do not stand in for each other in either direction.
TEST(WingSnapshot, StillCurrent) {
  const Snapshot one = snap(std::vector{key(1)});
  struct Case {
    const char* name;
    Snapshot shown, current;
    bool still;
  } cases[] = {
      {"same", one, one, true},
      {"a participant joined", one, snap(std::vector{key(1), key(2)}), true},
      {"the participant left", one, snap(std::vector{key(2)}), false},
      {"bounds moved", one, snap(std::vector{key(1)}, 3, {800, 0, 800, 600}), false},
      {"resolution changed", one, snap(std::vector{key(1)}, 3, {0, 0, 1024, 768}), false},
      {"another generation", one, snap(std::vector{key(1)}, 4), false},
      {"both whole", snap(std::nullopt), snap(std::nullopt), true},
      {"whole against list", snap(std::nullopt), one, false},
      {"list against whole", one, snap(std::nullopt), false},
      {"invalid current", one, snap(std::vector{key(1), key(1)}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Snapshot::still_current(c.shown, c.current), c.still) << c.name;
}

TEST(WingSnapshot, BoundsFromCapture) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y, w, h;
    std::optional<Bounds> want;
  } cases[] = {
      {-0.5, 2.5, 800, 600, Bounds{-1, 3, 800, 600}},
      {0, 0, 0.4, 10, std::nullopt},
      {0, 0, 0.6, 10, std::nullopt},
      {0, 0, 1.5, 10, Bounds{0, 0, 2, 10}},
      {std::nan(""), 0, 10, 10, std::nullopt},
      {0, inf, 10, 10, std::nullopt},
      {2147483648.0, 0, 10, 10, std::nullopt},
      {-2147483648.0, 0, 10, 10, Bounds{std::numeric_limits<std::int32_t>::min(), 0, 10, 10}},
      {0, 0, 4294967296.0, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bounds::from_capture(c.x, c.y, c.w, c.h), c.want) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
}

// The selection counts from 1, so with two monitors 1 gives (1920, 0) and 2 gives (0, -200). 0 and
// 9 match no entry and still yield an origin from the list, and a negative coordinate comes
// through unchanged.
TEST(WingSnapshot, SelectionOrigin) {
  const std::vector<MonitorOrigin> two{{1920, 0}, {0, -200}};
  const std::vector<MonitorOrigin> one{{100, 50}};
  struct Case {
    const std::vector<MonitorOrigin>* monitors;
    std::uint8_t selected;
    double x, y;
  } cases[] = {
      {&two, 0, 0, -200},  {&two, 1, 1920, 0}, {&two, 2, 0, -200}, {&two, 9, 0, -200},
      {&one, 0, 100, 50},  {&one, 1, 100, 50},
  };
  for (const auto& c : cases) {
    const MonitorOrigin o = selection_origin(*c.monitors, c.selected);
    EXPECT_EQ(o.x, c.x) << int(c.selected);
    EXPECT_EQ(o.y, c.y) << int(c.selected);
  }
  // With no monitors at all the origin falls back to (0, 0), whatever was selected.
  const MonitorOrigin none = selection_origin({}, 3);
  EXPECT_EQ(none.x, 0);
  EXPECT_EQ(none.y, 0);
}

// A viewer connection: equal only to itself, closed once with a code and reason.
struct FakeConnection {
  struct State {
    std::optional<std::pair<std::uint64_t, std::string>> closed;
  };
  // Copies share this state, so a test's own `a` shows a close made through the copy in `list`,
  // and the two compare equal.
  std::shared_ptr<State> s = std::make_shared<State>();
  bool operator==(const FakeConnection& o) const { return s == o.s; }
  void close(std::uint64_t code, std::string_view reason) const {
    // The first close wins; a later one leaves the recorded code and reason as they were.
    if (!s->closed) s->closed = std::pair{code, std::string(reason)};
  }
  std::optional<std::string> close_reason() const {
    return s->closed ? std::optional(s->closed->second) : std::nullopt;
  }
};

class Owned : public ::testing::Test {
 protected:
  // The session's callbacks read these members on each call, so a test changes what the session
  // sees by assigning to them. They are declared before `owned` and so outlive it.
  std::vector<FakeConnection> list;
  CaptureSelection selection{0, 1280, 720};
  bool selection_busy = false;
  // 42 is the session's generation and turns up in every key checked below. The list callback
  // always has an answer here; the selection callback returns nothing to mean that the selection
  // is held just now.
  OwnedSession<FakeConnection> owned{[this] { return std::optional(list); },
                                     CaptureGeometry{{{0, 0}},
                                                     [this]() -> std::optional<CaptureSelection> {
                                                       if (selection_busy) return std::nullopt;
                                                       return selection;
                                                     }},
                                     42};

  // Taking the snapshot is also what makes the session look at the current list, so a test calls
  // this after each change of viewers. No snapshot gives an empty result.
  std::vector<std::uint64_t> ids() {
    std::vector<std::uint64_t> out;
    auto s = owned.snapshot().snapshot;
    if (!s) return out;
    for (const auto& k : *s->participants) out.push_back(k.id);
    return out;
  }
};

TEST_F(Owned, NumbersViewersOnceAndNeverReusesAnId) {
  FakeConnection a, b;
  list = {a, b};
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2}));
  // The remaining viewer moves to the front of the list but keeps 2: an id belongs to the
  // connection, not to its position.
  list = {b};
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{2}));
  FakeConnection back;  // the first viewer again, on a new connection
  list = {b, back};
  // The newcomer gets 3 although 1 is free again, so a request made for the old viewer 1 cannot
  // hit somebody else.
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{2, 3}));
  auto s = owned.snapshot().snapshot;
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->valid());
  EXPECT_EQ(s->bounds, (Bounds{0, 0, 1280, 720}));
  EXPECT_EQ((*s->participants)[0], (ParticipantKey{kOwnedScope, 42, 2}));
}

// Nothing past twenty viewers or for an empty capture; busy, not nothing, while the selection is
// held, which tells nothing of who is there.
TEST_F(Owned, NoSnapshotPastTwentyViewersAndBusyWhileTheSelectionIsHeld) {
  // Each added element is default-constructed with a state of its own, so these are 21 different
  // viewers, not one repeated.
  list.resize(21);
  EXPECT_FALSE(owned.snapshot().snapshot);
  EXPECT_FALSE(owned.snapshot().busy);
  list.resize(20);
  EXPECT_TRUE(owned.snapshot().snapshot);
  selection_busy = true;
  EXPECT_FALSE(owned.snapshot().snapshot);
  EXPECT_TRUE(owned.snapshot().busy);
  selection_busy = false;
  // An empty capture is a definite answer, so `busy` stays false, unlike the held selection above.
  selection.width = 0;
  EXPECT_FALSE(owned.snapshot().snapshot);
  EXPECT_FALSE(owned.snapshot().busy);
}

TEST_F(Owned, DisconnectsAllNamedOrNobody) {
  FakeConnection a, b, c;
  list = {a, b, c};
  // Numbers a, b and c while all are present; the requests below are cut from this one snapshot.
  const Snapshot shown = *owned.snapshot().snapshot;
  Snapshot two = shown;
  two.participants->resize(2);  // a and b

  list = {a, c};  // b left
  EXPECT_FALSE(owned.disconnect(two));
  // a was still there and named, but the missing b stops the whole request before anybody is
  // closed.
  EXPECT_FALSE(a.close_reason());

  list = {a, b, c};
  selection.width = 1024;  // another resolution: the request is stale
  EXPECT_FALSE(owned.disconnect(two));
  selection.width = 1280;

  // A closed connection counts as gone even while the list holds it, so the request for a and b is
  // refused again.
  b.close(5, "gone");  // closed but still listed
  EXPECT_FALSE(owned.disconnect(two));
  EXPECT_FALSE(a.close_reason());

  Snapshot first = shown;
  first.participants->resize(1);
  // Only the named viewer has to be present: b being closed does not matter to a request for a
  // alone, and c stays connected.
  EXPECT_TRUE(owned.disconnect(first));
  ASSERT_TRUE(a.s->closed);
  EXPECT_EQ(a.s->closed->first, 0u);
  EXPECT_EQ(a.s->closed->second, "stopped by local host");
  EXPECT_FALSE(c.close_reason());

  Snapshot whole = shown;
  // Without a list the request names nobody in particular, and this session refuses it rather than
  // stopping everyone.
  whole.participants.reset();
  EXPECT_FALSE(owned.disconnect(whole));
}

}  // namespace
