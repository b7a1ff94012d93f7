/*
 * Builds the rows of the computer list from plain vectors, giving each an id, a status and, where
 * the data allows it, a dial target. `rows` merges saved connections with announced hosts;
 * `hosted_rows` calls it and then adjusts the result, so a change to `rows` reaches both lists.
 * `registered_rows` and `team_rows` build theirs separately, from account and workspace data. The
 * functions share no state, and their output follows the order of their inputs. A row can be
 * online and still have no `dial`, so neither may be derived from the other.
 */
#include "launcher/settings/rows.hpp"

#include <chrono>
#include <limits>

namespace qz_stream::launcher {

namespace {

using connections::Connection;
using State = Status::State;
using qz_launcher::account_effects::TeamHost;
using qz_launcher::viewer_launch::DirectoryHost;

Status state(State s) {
  Status out;
  out.state = s;
  return out;
}

std::string last_used(const Connection& c, bool english) { return connections::describe_in(c.last, english); }

}  // namespace

OperatingSystem operating_system(const std::optional<std::string>& text) {
  if (!text) return OperatingSystem::Unknown;
  if (*text == "macos") return OperatingSystem::MacOs;
  if (*text == "linux") return OperatingSystem::Linux;
  if (*text == "windows") return OperatingSystem::Windows;
  return OperatingSystem::Unknown;
}

std::vector<Row> rows(const std::vector<Connection>& saved, const std::vector<DirectoryHost>& announced, bool english) {
  std::vector<Row> out;
  for (const auto& c : saved) {
    Row row;
    const DirectoryHost* match = nullptr;
    // A match needs the exact host name, and the first announced host with it wins. A connection
    // saved without a host name never matches here, even when its address is announced.
    if (c.host) {
      for (const auto& h : announced) {
        if (h.name == *c.host) {
          match = &h;
          break;
        }
      }
    }
    if (match) {
      row.dial = Dial{Dial::Named{*c.host}};
      row.online = true;
      row.status = state(State::Online);
    } else {
      // An address without its fingerprint gives no dial target. The saved pair goes before the
      // seen pair and the two are never mixed: a saved address lacking a fingerprint is not
      // completed with a seen one.
      if (c.address && c.fingerprint) {
        row.dial = Dial{Dial::Address{*c.address, *c.fingerprint}};
      } else if (c.seen_address && c.seen_fingerprint) {
        row.dial = Dial{Dial::Address{*c.seen_address, *c.seen_fingerprint}};
      }
      row.status = state(c.host ? State::Offline : State::SavedAddress);
    }
    row.id = "saved:" + connections::identity(c);
    row.directory_host = c.host.value_or("");
    row.name = c.name;
    row.detail = connections::identity(c);
    if (match) {
      row.address = match->address;
    } else if (row.dial) {
      // `std::get` cannot throw here: without a match, an address is the only kind of target set
      // above.
      row.address = std::get<Dial::Address>(row.dial->target).address;
    }
    row.last_used = last_used(c, english);
    out.push_back(std::move(row));
  }
  for (const auto& h : announced) {
    bool named = false;
    for (const auto& c : saved) {
      // An equal address is enough to leave the announced host out, so a computer saved by address
      // alone is not listed a second time under its announced name.
      if ((c.host && *c.host == h.name) || (c.address && *c.address == h.address)) {
        named = true;
        break;
      }
    }
    if (named) continue;
    Row row;
    row.id = "announced:" + h.name;
    row.dial = Dial{Dial::Named{h.name}};
    row.name = row.detail = row.directory_host = h.name;
    row.address = h.address;
    row.online = row.hosted = true;
    row.status = state(State::Online);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<Row> hosted_rows(const std::vector<Connection>& saved, const std::vector<DirectoryHost>& announced,
                             bool english) {
  auto out = rows(saved, announced, english);
  for (auto& row : out) {
    bool saved_host = false;
    for (const auto& c : saved) {
      // Rows are tied back to the saved list through `detail`, so changing what `rows` puts there
      // also changes which rows are treated as saved hosts here.
      if (c.host && *c.host == row.detail) {
        saved_host = true;
        break;
      }
    }
    // The hosted directory answers for every name it knows: an address saved beside a name is
    // not dialled behind its back.
    if (saved_host) {
      if (row.dial && std::holds_alternative<Dial::Address>(row.dial->target)) row.dial.reset();
      // `rows` marks an unannounced saved host Offline; in this list the same host shows
      // StatusUnavailable instead.
      if (!row.online) row.status = state(State::StatusUnavailable);
    }
    // Tested after the reset above. A row dialled by address that belongs to no saved host fails
    // both tests and keeps its "saved:" id and its unhosted state.
    const bool by_name = row.dial && std::holds_alternative<Dial::Named>(row.dial->target);
    if (saved_host || by_name) {
      row.id = "hosted:" + row.detail;
      row.hosted = true;
    }
  }
  return out;
}

std::vector<Row> registered_rows(const std::vector<Connection>& saved,
                                 const std::vector<qz_signal::login::RegisteredHost>& registered, bool english) {
  std::vector<Row> out;
  for (const auto& h : registered) {
    Row row;
    for (const auto& c : saved) {
      if (!c.host) continue;
      // A saved host may hold either the connection name or the registered name. The first that
      // fits lends only its last-used text; status and dial target come from the account's data.
      if ((h.connection_name && *c.host == *h.connection_name) || *c.host == h.name) {
        row.last_used = last_used(c, english);
        break;
      }
    }
    // `online` has three states: an empty one equals neither true nor false and ends in
    // StatusUnavailable.
    if (h.online == true) {
      row.status = state(State::Online);
      row.online = true;
      if (h.connection_name && !h.connection_name->empty()) row.dial = Dial{Dial::Named{*h.connection_name}};
    } else if (h.online == false) {
      row.status = state(State::Offline);
    } else {
      row.status = state(State::StatusUnavailable);
    }
    row.id = "registered:" + h.id;
    row.name = h.name;
    row.detail = h.id;
    row.address = h.connection_name.value_or("");
    row.os = operating_system(h.operating_system);
    row.hosted = true;
    out.push_back(std::move(row));
  }
  for (const auto& c : saved) {
    // Connections saved under a host name are left out, whether or not a registered host matched
    // them above.
    if (c.host || !c.address) continue;
    Row row;
    row.id = "saved:" + *c.address;
    if (c.fingerprint) row.dial = Dial{Dial::Address{*c.address, *c.fingerprint}};
    row.name = c.name;
    row.detail = row.address = *c.address;
    row.last_used = last_used(c, english);
    row.status = state(State::SavedAddress);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<Row> team_rows(const std::string& workspace, const std::vector<TeamHost>& hosts, std::int64_t now_ms) {
  std::vector<Row> out;
  for (const auto& h : hosts) {
    Row row;
    // A guest without an expiry time counts as expired, and the limit itself is already too late:
    // access ending at 5000 is over when `now_ms` is 5000. Testing this before the switch keeps an
    // expired guest's row offline and without a dial target, whatever the host reports.
    if (h.guest && (!h.access_expires_at || *h.access_expires_at <= now_ms)) {
      row.status = state(State::GuestAccessExpired);
    } else {
      switch (h.status) {
        case TeamHost::Status::Online:
          row.online = true;
          // Without control the row is online but gets no dial target, whatever `can_join` says.
          if (!h.control) {
            row.status = state(State::ViewOnly);
          } else {
            if (h.active_count && *h.active_count != 0) {
              row.status = state(State::OnlineWithViewers);
              row.status.viewers = *h.active_count;
            } else {
              row.status = state(State::Online);
            }
            // Only an explicit true gives a target; an empty `can_join` counts as false.
            if (h.can_join == true) row.dial = Dial{Dial::Team{workspace, h.id}};
          }
          break;
        case TeamHost::Status::Offline:
          row.status = state(h.unavailable_reason == "desktop_unavailable" ? State::DesktopUnavailable : State::Offline);
          break;
        case TeamHost::Status::Busy: row.status = state(State::Busy); break;
        case TeamHost::Status::UpdateRequired: row.status = state(State::UpdateRequired); break;
        case TeamHost::Status::Full:
          // A full host still counts as online, yet gets no dial target.
          row.status = state(State::ConnectionsFull);
          row.status.count = h.active_count;
          row.status.max = h.max_clients;
          row.online = true;
          break;
      }
    }
    row.id = "team:" + workspace + ":" + h.id;
    row.name = h.name;
    row.detail = h.id;
    row.address = h.public_id.value_or("");
    if (h.guest) row.access_expiry = h.access_expires_at;
    row.os = operating_system(h.operating_system);
    row.hosted = true;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<Row> team_rows(const std::string& workspace, const std::vector<TeamHost>& hosts) {
  // Read once per call, so all guests of one list are judged at the same instant.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return team_rows(workspace, hosts, ms < 0 ? 0 : std::int64_t(ms));
}

}  // namespace qz_stream::launcher
