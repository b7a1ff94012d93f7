// The Computers tab: a header with the scope switch, an optional notice, the list of computers
// (search, filter chips, sections) and, by the window's width, the selected computer's detail
// panel, an inspector column or a compact summary card. The page keeps its small state between
// frames and hands back what the user asked for; the shell turns that into one action.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/settings/rows.hpp"
#include "launcher/shell/frame.hpp"

namespace qz_launcher::computers_view {

using qz_stream::launcher::Dial;
using qz_stream::launcher::Row;
using Scope = std::optional<std::string>;  // none: the personal space, else a workspace id

struct State {
  std::string search;
  std::optional<std::string> selected_id;
  std::optional<Scope> remembered;  // none: never drawn
  std::array<bool, 4> sections{};   // open: recent, mine/assigned, saved addresses, offline
  bool initialised = false;
  bool add_address = false;
  std::uint8_t filter = 0;  // 0 all, 1 online, 2 offline
  // Where the last frame drew each visible row (id, centre in points), for tests that click them.
  std::vector<std::pair<std::string, ImVec2>> drawn_rows;
  // ... and of "+ Add" and the add-address form's host field, port field and Connect button.
  struct Targets {
    ImVec2 add, host, port, connect;
  } targets;
};

// What the user asked for in one frame (at most one is applied).
struct Outcome {
  std::optional<std::pair<std::string, Dial>> launch;
  std::optional<std::string> edit;
  std::optional<std::string> remove;
  std::optional<std::string> probe;
  std::optional<Action> scope;
  bool refresh = false;
};

enum class Source : std::uint8_t { Personal, Company };
struct Selection {
  const Row* row = nullptr;  // none selected
  Source source = Source::Personal;
};

// --- what the drawing decides, kept apart so that it is checked without a frame ---

enum class Layout : std::uint8_t { Narrow, Medium, Wide };
struct PageWidth {
  float width = 0;  // W
  Layout layout = Layout::Narrow;
};
PageWidth page_width(float available);

// The frame's start: first-draw flags, a scope change (clears the selection, the form and the
// filter) and the selection rule (a vanished row is dropped; with nothing selected and the form
// closed, the first online row, else the first row).
void start_frame(State& state, const Scope& scope, const std::vector<Row>& rows);

// A row's section: 2 saved address, 3 not online, 1 no last use, else 0.
int section_of(const Row& row);
// The search text trimmed and lower-cased.
std::string list_query(std::string_view search);
// Whether the row passes the query (name, stored address, detail or last use) and the filter.
bool listed(const Row& row, const std::string& query, std::uint8_t filter);

struct Section {
  int index = 0;
  std::vector<const Row*> rows;
  bool open = false;
};
// The sections drawn, in order (no saved addresses in a company workspace; a section without
// matches is skipped while a query or filter is set).
std::vector<Section> list_sections(const State& state, const std::vector<Row>& rows, bool company);

// The probe request of the add-address form: the trimmed host when it holds ":", else host and
// trimmed port joined by ":", else the host alone; none for a blank host.
std::optional<std::string> add_address_request(std::string_view host, std::string_view port);

// "—" for no address; a company public id of twelve digits in groups of three; else as stored.
std::string display_address(const Row& row);
// A row of the saved list that offers Edit and Delete.
bool saved_address_row(const Row& row);
// The detail panel's one-line summary of a selected row.
std::string summary_line(const Row& row, Source source, const std::optional<std::string>& workspace_name);
std::string os_name(qz_stream::launcher::OperatingSystem os);

// How the Security page says a row's identity is decided: the certificate pinned for its
// address, or who vouches for the computer when it is dialled. The fingerprint is data and is
// never translated.
struct IdentityLine {
  std::string text;
  float size = 11.5f;
  ImU32 colour = 0;
  bool monospace = false;
};
// A host registered to the signed-in account, whose registration the account's website manages.
bool managed_on_website(const Row& row);
IdentityLine identity_line(const Row& row);

// --- drawing ---

Outcome draw(State& state, const Scope& scope, const std::vector<Row>& personal_rows,
             const std::vector<account_effects::TeamWorkspace>& workspaces,
             const std::optional<std::string>& workspace_name, const std::vector<Row>& company_rows,
             std::string& host_text, std::string& port_text, const std::string& notice);

void toolbar_command_buttons(State& state, Outcome& outcome, bool offer_add);
void list_panel(ImVec2 min, ImVec2 max, State& state, const std::vector<Row>& rows, bool company, Outcome& outcome);
void detail_panel(ImVec2 min, ImVec2 max, State& state, Selection selection,
                  const std::optional<std::string>& workspace_name, std::string& host_text, std::string& port_text,
                  Outcome& outcome);
void inspector(Selection selection, const std::optional<std::string>& workspace_name, Outcome& outcome);
void inspector_field(std::string_view caption, const std::string& value);
// One computer of the Security page's identity list: a white card with the row's title row and
// its identity line.
void identity_card(const Row& row);

}  // namespace qz_launcher::computers_view
