#include "launcher/support/viewer_card.hpp"

#include "base/secret.hpp"
#include "base/utf8.hpp"

namespace qz_launcher::support_view {

std::vector<RecentRow> recent_rows(const std::vector<qz_stream::support_runtime::RecentConnection>& list) {
  std::vector<RecentRow> out;
  for (const auto& e : list) {
    if (out.size() == kRecentRows) break;
    const bool plain = e.name.empty() || e.name == e.public_id;
    out.push_back({e.public_id, plain ? e.public_id : e.name + " · " + e.public_id});
  }
  return out;
}

void pick_recent(State& s, const RecentRow& row) { s.partner_id = row.public_id; }

void begin_rename(State& s, const qz_stream::support_runtime::RecentConnection& entry) {
  s.rename_target = entry.public_id;
  s.rename_text = entry.name == entry.public_id ? std::string() : entry.name;
}

void cancel_rename(State& s) {
  s.rename_target.reset();
  s.rename_text.clear();
}

bool delete_recent(State& s, std::string_view public_id, const RecentEdits& edits) {
  try {
    edits.remove(public_id);
    return true;
  } catch (...) {
    s.viewer_status = "Cannot delete the recent ID";
    return false;
  }
}

bool save_rename(State& s, const RecentEdits& edits) {
  if (!s.rename_target) return false;
  const std::string_view name = qz_base::utf8::trim(s.rename_text);
  if (name.empty() || name.size() > 64 || qz_base::utf8::has_control(name)) {
    s.viewer_status = "The name is empty or too long";
    return false;
  }
  try {
    edits.rename(*s.rename_target, name);
  } catch (...) {
    s.viewer_status = "Cannot save the recent connection name";
    return false;
  }
  cancel_rename(s);
  return true;
}

bool connect_request(State& s, AccountMode mode, std::optional<std::string> viewer_token) {
  switch (mode) {
    case AccountMode::Busy:
      qz_base::wipe(viewer_token);
      return false;
    case AccountMode::SignedOut:
      qz_base::wipe(viewer_token);
      s.begin_viewer(false);
      return true;
    case AccountMode::SignedIn:
      s.start_viewer(std::move(viewer_token));
      return false;
  }
  return false;
}

}  // namespace qz_launcher::support_view
