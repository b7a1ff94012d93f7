/*
 * Checks how saved connections, directory announcements, registered hosts and team hosts become
 * the rows of the launcher list. Each builder takes plain lists and returns rows holding an id, a
 * status and an optional dial target, and no network or file is involved. The expectations also
 * fix the order, with saved entries first for the directory lists and last for registered hosts.
 * An empty dial means that the row is shown but cannot be connected to.
 */
#include "launcher/settings/rows.hpp"

#include <gtest/gtest.h>

namespace qz_stream::launcher {
namespace {

using connections::Connection;
using qz_launcher::account_effects::TeamHost;
using qz_launcher::viewer_launch::DirectoryHost;
using State = Status::State;

const std::string kFp(64, 'a');

// The fingerprint is left out by default, since whether an address can be dialled depends on
// having one.
Connection saved(std::string name, std::optional<std::string> host, std::optional<std::string> address,
                 std::optional<std::string> fp = std::nullopt) {
  Connection c{std::move(name)};
  c.host = std::move(host);
  c.address = std::move(address);
  c.fingerprint = std::move(fp);
  return c;
}

TEST(Rows, SavedAndAnnouncedHostsMerge) {
  // The saved and the seen address differ on purpose, and only the seen one has a fingerprint, so
  // the row shows which pair was used.
  Connection seen = saved("Seen", std::nullopt, "10.0.0.7:7000");
  seen.seen_address = "10.0.0.8:7000";
  seen.seen_fingerprint = kFp;
  const std::vector<Connection> list = {
      saved("Desk", "desk", std::nullopt),                           // announced: online by name
      saved("Gone", "gone", std::nullopt),                           // not announced: offline, no dial
      saved("Addr", std::nullopt, "10.0.0.5:7000", kFp),             // a saved address
      saved("NoPin", std::nullopt, "10.0.0.6:7000"),                 // no pin and no seen pair
      seen,                                                          // dialled at what was seen
  };
  // desk matches a saved host by name, other has the address saved under Addr, and new matches
  // nothing.
  const std::vector<DirectoryHost> announced = {{"desk", "192.0.2.1:7000"}, {"other", "10.0.0.5:7000"}, {"new", "192.0.2.9:1"}};
  const auto r = rows(list, announced);
  // Five saved entries in their own order, followed by the one announced host that matched none of
  // them.
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].id, "saved:desk");
  EXPECT_EQ(r[0].dial, (Dial{Dial::Named{"desk"}}));
  // The entry has no address of its own, so the one shown comes from the announcement, while the
  // dial still goes by name.
  EXPECT_EQ(r[0].address, "192.0.2.1:7000");
  EXPECT_TRUE(r[0].online);
  EXPECT_EQ(r[1].status.state, State::Offline);
  EXPECT_FALSE(r[1].dial);
  EXPECT_EQ(r[2].status.state, State::SavedAddress);
  EXPECT_EQ(r[2].dial, (Dial{Dial::Address{"10.0.0.5:7000", kFp}}));
  EXPECT_EQ(r[2].detail, "10.0.0.5:7000");
  // An address without an approved fingerprint gives no dial target, and the row's address is left
  // empty as well.
  EXPECT_FALSE(r[3].dial);
  EXPECT_EQ(r[3].address, "");
  EXPECT_EQ(r[4].dial, (Dial{Dial::Address{"10.0.0.8:7000", kFp}}));
  // "other" shares a saved address, so only "new" is added.
  EXPECT_EQ(r[5].id, "announced:new");
  EXPECT_TRUE(r[5].hosted);
  EXPECT_EQ(r[5].dial, (Dial{Dial::Named{"new"}}));
}

TEST(Rows, HostedDirectoryDialsSavedNamesByNameOnly) {
  // Has a host name as well as a pinned address, so a fallback to the address would be visible.
  Connection both = saved("Both", "laptop", "10.0.0.5:7000", kFp);
  const auto r = hosted_rows({both, saved("Addr", std::nullopt, "10.0.0.6:7000", kFp)}, {{"x", "1.1.1.1:1"}});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].id, "hosted:laptop");
  // laptop is not announced. Its pinned address could be dialled on its own, but with a host name
  // present it is not used here.
  EXPECT_FALSE(r[0].dial);
  EXPECT_EQ(r[0].status.state, State::StatusUnavailable);
  EXPECT_EQ(r[1].id, "saved:10.0.0.6:7000");
  // An entry with nothing but an address keeps its saved id and is not counted as hosted, even in
  // this list.
  EXPECT_FALSE(r[1].hosted);
  EXPECT_EQ(r[2].id, "hosted:x");
}

TEST(Rows, RegisteredHostsThenSavedAddresses) {
  using qz_signal::login::RegisteredHost;
  RegisteredHost on{"h1", "Desk", std::string("desk"), true, true, std::nullopt, std::string("linux")};
  RegisteredHost blank{"h2", "Blank", std::string(""), true, true, std::nullopt, std::string("Linux")};
  // Has no value for whether it is online, which must read as status unavailable and not as
  // offline.
  RegisteredHost unknown{"h3", "Maybe", std::nullopt, std::nullopt, true, std::nullopt, std::nullopt};
  RegisteredHost off{"h4", "Off", std::nullopt, false, true, std::nullopt, std::string("windows")};
  const auto r = registered_rows({saved("Named", "desk", std::nullopt), saved("Addr", std::nullopt, "10.0.0.5:7000")},
                                 {on, blank, unknown, off});
  // Four registered hosts plus Addr. The saved entry named Named adds no row, because its host
  // desk is already registered.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].id, "registered:h1");
  EXPECT_EQ(r[0].dial, (Dial{Dial::Named{"desk"}}));
  EXPECT_EQ(r[0].os, OperatingSystem::Linux);
  EXPECT_FALSE(r[1].dial) << "online with an empty connection name";
  // System names are matched with their case: linux is recognised and Linux is not.
  EXPECT_EQ(r[1].os, OperatingSystem::Unknown) << "capitalised";
  EXPECT_EQ(r[2].status.state, State::StatusUnavailable);
  EXPECT_EQ(r[3].status.state, State::Offline);
  EXPECT_EQ(r[4].id, "saved:10.0.0.5:7000");
  EXPECT_FALSE(r[4].dial) << "no pin saved";
}

TEST(Rows, TeamHostStates) {
  const std::int64_t now = 1'000'000;
  // The base host has control and may be joined, so each case below changes only what it is about.
  const auto host = [](TeamHost::Status s) {
    TeamHost h;
    h.id = "h";
    h.name = "Host";
    h.status = s;
    h.control = true;
    h.can_join = true;
    return h;
  };
  struct Case {
    const char* what;
    TeamHost host;
    State want;
    bool online;
    bool dial;
  };
  TeamHost busy_view = host(TeamHost::Status::Online);
  busy_view.control = false;
  TeamHost viewers = host(TeamHost::Status::Online);
  viewers.active_count = 2;
  TeamHost no_join = host(TeamHost::Status::Online);
  no_join.can_join = false;
  // The status is still Offline. The reason text turns it into the more specific state.
  TeamHost desktop = host(TeamHost::Status::Offline);
  desktop.unavailable_reason = "desktop_unavailable";
  TeamHost full = host(TeamHost::Status::Full);
  full.active_count = 3;
  full.max_clients = 3;
  TeamHost expired = host(TeamHost::Status::Online);
  expired.guest = true;
  // Access ends at the given moment and not after it: an end equal to now has expired, while now +
  // 1 in the guest case still connects.
  expired.access_expires_at = now;
  TeamHost guest = host(TeamHost::Status::Online);
  guest.guest = true;
  guest.access_expires_at = now + 1;
  // A guest with no end time is treated as expired, not as unlimited.
  TeamHost guest_no_expiry = host(TeamHost::Status::Online);
  guest_no_expiry.guest = true;
  // Online and dial are separate answers. A full or view-only host counts as online but has no
  // dial target, while a busy one counts as neither.
  const Case cases[] = {
      {"online", host(TeamHost::Status::Online), State::Online, true, true},
      {"view only", busy_view, State::ViewOnly, true, false},
      {"viewers", viewers, State::OnlineWithViewers, true, true},
      {"cannot join", no_join, State::Online, true, false},
      {"offline", host(TeamHost::Status::Offline), State::Offline, false, false},
      {"desktop", desktop, State::DesktopUnavailable, false, false},
      {"busy", host(TeamHost::Status::Busy), State::Busy, false, false},
      {"update", host(TeamHost::Status::UpdateRequired), State::UpdateRequired, false, false},
      {"full", full, State::ConnectionsFull, true, false},
      {"guest expiring this millisecond", expired, State::GuestAccessExpired, false, false},
      {"guest", guest, State::Online, true, true},
      {"guest without an end", guest_no_expiry, State::GuestAccessExpired, false, false},
  };
  for (const auto& c : cases) {
    // One host per call, so the row at index 0 belongs to the case at hand.
    const auto r = team_rows("w1", {c.host}, now);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status.state, c.want) << c.what;
    EXPECT_EQ(r[0].online, c.online) << c.what;
    EXPECT_EQ(r[0].dial.has_value(), c.dial) << c.what;
    EXPECT_EQ(r[0].id, "team:w1:h");
    if (c.dial) {
      EXPECT_EQ(r[0].dial, (Dial{Dial::Team{"w1", "h"}}));
    }
  }
  // The active count appears as viewers in the status, the client limit as max, and a guest's end
  // time is passed through unchanged.
  EXPECT_EQ(team_rows("w1", {viewers}, now)[0].status.viewers, 2u);
  EXPECT_EQ(team_rows("w1", {full}, now)[0].status.max, 3u);
  EXPECT_EQ(team_rows("w1", {guest}, now)[0].access_expiry, now + 1);
}

}  // namespace
}  // namespace qz_stream::launcher
