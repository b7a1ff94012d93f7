// What the viewer card and the name editor do with the page state, apart from drawing: the
// recent connections offered under the ID field, picking, naming and deleting one, and a connect
// request in each account mode.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/support/page_state.hpp"
#include "launcher/support/page_text.hpp"
#include "stream/support/recent.hpp"

namespace qz_launcher::support_view {

inline constexpr std::size_t kRecentRows = 10;

struct RecentRow {
  std::string public_id;
  std::string label;
};
// The first ten entries, each labelled with its ID, or "name · ID" when it has a name of its own.
std::vector<RecentRow> recent_rows(const std::vector<qz_stream::support_runtime::RecentConnection>& list);

void pick_recent(State& s, const RecentRow& row);
void begin_rename(State& s, const qz_stream::support_runtime::RecentConnection& entry);
void cancel_rename(State& s);

// The recent-list operations the card calls; the real ones unless a test gives others.
struct RecentEdits {
  std::function<void(std::string_view)> remove = [](std::string_view id) {
    qz_stream::support_runtime::remove_recent(id);
  };
  std::function<void(std::string_view, std::string_view)> rename = [](std::string_view id, std::string_view name) {
    qz_stream::support_runtime::rename_recent(id, name);
  };
};

// True when the entry was deleted (the page then draws again); a failure is the card's notice.
bool delete_recent(State& s, std::string_view public_id, const RecentEdits& edits = {});
// True when the name was stored and the editor closed; a refused or failed name keeps it open.
bool save_rename(State& s, const RecentEdits& edits = {});

// A connect request (Enter in a field or the button). True when the user must sign in first
// (the application then shows its Account tab). Busy: nothing happens. The token is the
// account's viewer credential when signed in; it is wiped in every case.
bool connect_request(State& s, AccountMode mode, std::optional<std::string> viewer_token);

}  // namespace qz_launcher::support_view
