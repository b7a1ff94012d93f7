/*
 * Draws the support page afresh each frame from State and PageInputs, and turns clicks into State
 * operations or into fields of PageResult for the caller. draw applies the account mode first,
 * then lays out the host and viewer cards, the name editor and the direct connection card inside
 * one scrolling child. The card functions measure their width and hand a body function to
 * support_reference_card. Because the bodies change State while drawing, statement order decides
 * whether a change shows in this frame or the next. An optional PageLayout receives the positions
 * and responses of the main controls.
 */
#include "launcher/support/page_view.hpp"

#include <string.h>

#include <algorithm>

#include "base/secret.hpp"
#include "launcher/remote/remote_view.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/support/direct_card.hpp"
#include "launcher/support/reference_card.hpp"

namespace qz_launcher::support_view {

namespace {

// Texts are looked up by their catalogue keys, most of which are the Korean wording.
using material::Colour;
using material::rgb;
namespace pal = ui_icons::palette;

constexpr Colour kHostAccent = rgb(56, 89, 249);
constexpr Colour kDivider = rgb(232, 232, 229);
constexpr Colour kIconHover = rgb(241, 242, 248);
constexpr Colour kIconDisabled = rgb(199, 199, 195);
constexpr Colour kIconIdle = rgb(119, 119, 115);

// Takes a catalogue key. Text that is already translated or formatted goes straight to
// wrapped_text, so that it is not looked up a second time.
void say(std::string_view key, float size, Colour colour, fonts::Family family = fonts::Family::Proportional) {
  wrapped_text(i18n::text(key), size, im_colour(colour), family);
}

void divider() {
  ImGui::Dummy(ImVec2(0, 4));
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImGui::GetWindowDrawList()->AddLine(a, ImVec2(a.x + w, a.y), im_colour(kDivider), 0.7f);
  ImGui::Dummy(ImVec2(0, 5));
}

// A 29 x 38 click target with a 15 x 15 icon.
ui_icons::Response icon_button(const char* id, std::string_view icon, std::string_view hover, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 b(a.x + 29, a.y + 38);
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(29, 38));
  ui_icons::Response r;
  r.min = a;
  r.max = b;
  // ImGui reports a disabled item as not hovered unless asked otherwise, so a disabled icon gets
  // neither the hover fill nor the tooltip.
  r.hovered = ImGui::IsItemHovered();
  r.clicked = clicked && enabled && !ui_disabled();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const bool live = enabled && !ui_disabled();
  if (r.hovered && live) draw->AddRectFilled(a, b, im_colour(kIconHover), 6.0f);
  const Colour tint = !live ? kIconDisabled : r.hovered ? kHostAccent : kIconIdle;
  const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  ui_icons::action_artwork(draw, ImVec2(c.x - 7.5f, c.y - 7.5f), ImVec2(c.x + 7.5f, c.y + 7.5f), icon, tint);
  if (r.hovered) ImGui::SetTooltip("%s", i18n::text(hover).c_str());
  ImGui::EndDisabled();
  return r;
}

// A text in a box of the given width and height, vertically centred.
void boxed_text(std::string_view text, float width, float height, float size, fonts::Family family, Colour colour) {
  const ImVec2 a = ImGui::GetCursorScreenPos();
  fonts::note_text(text);
  ImFont* font = fonts::font(family, size);
  const std::string shown = elide(font, size, text, std::max(0.0f, width));
  ImGui::GetWindowDrawList()->AddText(font, size, ImVec2(a.x, a.y + (height - size) / 2), im_colour(colour), shown.c_str());
  ImGui::Dummy(ImVec2(std::max(1.0f, width), height));
}

void host_body(State& s, PageInputs& in, PageLayout* layout, float inner) {
  say("Share your ID and temporary password with the other person.", 12.5f, pal::kSecondary);
  divider();
  field_label("My ID");

  // ID row.
  const float id_width = std::max(0.0f, inner - 34);
  if (s.support_id) {
    boxed_text(grouped_id(*s.support_id), id_width, 32, 22, fonts::Family::Bold, pal::kText);
  } else {
    boxed_text(i18n::text(id_row_text(s)), id_width, 32, 13, fonts::Family::Proportional, pal::kSecondary);
  }
  ImGui::SameLine(0, 4);
  const auto copy_id = icon_button("copy-id", "copy", "Copy ID", s.support_id.has_value());
  // Copies the ID as stored, without the spaces that grouped_id adds for display.
  if (copy_id.clicked && s.support_id) in.copy(*s.support_id);
  if (layout) layout->copy_id_button = copy_id;
  if (!s.blocked && !s.ready && s.lookup_error) say(*s.lookup_error, 12, pal::kSecondary);

  // Password row.
  divider();
  field_label(password_label(s));
  // Worked out once, before the buttons, so the row's text and the eye and copy buttons follow the
  // same answer even if refresh changes the state further down.
  const bool usable = password_usable(s, in.now_ms);
  const std::string row = password_row_text(s, in.now_ms);
  // Room for three icon buttons: 3 x 29 plus the 2 of spacing before the first makes 89, with 1 to
  // spare.
  const float pw_width = std::max(0.0f, inner - 90);
  if (usable) {
    // A usable row is the password or its bullets and must not go through the catalogue; the other
    // branch holds a key that must.
    boxed_text(row, pw_width, 32, 18, fonts::Family::Semibold, pal::kText);
  } else {
    boxed_text(i18n::text(row), pw_width, 32, 13, fonts::Family::Proportional, pal::kSecondary);
  }
  ImGui::SameLine(0, 2);
  const auto eye = icon_button("eye", s.show_host_password ? "eye-off" : "eye",
                               s.show_host_password ? "Hide password" : "Show password", usable);
  // The row above is already drawn, so the switch between password and bullets shows from the next
  // frame.
  if (eye.clicked) s.show_host_password = !s.show_host_password;
  if (layout) layout->eye_button = eye;
  ImGui::SameLine(0, 0);
  // Copies the real password even while the row shows bullets.
  if (icon_button("copy-password", "copy", "Copy password", usable).clicked) in.copy(s.host_password);
  ImGui::SameLine(0, 0);
  const auto refresh = icon_button("refresh", "refresh-cw", refresh_hover(s), refresh_enabled(s));
  if (layout) layout->refresh_button = refresh;
  if (refresh.clicked) s.refresh_host();
  if (s.connected) {
    say(password_for_next(s) ? "Applies after this connection ends. The current connection stays active."
                             : "Keeping the current connection active",
        12, pal::kSecondary);
  }

  // Approval on every connection.
  divider();
  // A change of this setting restarts a running host, so the box is locked while a viewer is
  // connected, a start is pending or enrollment holds the host or is taking it over.
  ImGui::BeginDisabled(s.enrollment_hold || s.handoff || s.connected || s.pending_start);
  bool approval = s.require_approval;
  if (ImGui::Checkbox(i18n::text("매번 이 컴퓨터에서 승인").c_str(), &approval)) {
    const bool before = s.require_approval;
    // save_preferences takes no arguments, so the new value has to be in the state before the
    // call. If saving fails, the old value is put back and the host is not restarted, which keeps
    // the box in step with the saved setting.
    s.require_approval = approval;
    if (!s.save_preferences()) {
      s.require_approval = before;
    } else if (s.host) {
      s.restart_host();
    }
  }
  ImGui::EndDisabled();

  // Actions.
  ImGui::Dummy(ImVec2(0, 6));
  // Tested after the refresh button and the approval box, both of which may have replaced the host
  // in this same frame. A pending start counts as receiving, so it can be switched off before a
  // host exists.
  if (!s.host && !s.pending_start) {
    ui_icons::ActionButton start(i18n::text(s.enabled ? "Retry" : "Start receiving connections"));
    start.primary = true;
    start.accent = kHostAccent;
    const auto r = start.ui();
    if (layout) layout->receive_button = r;
    // Switching receiving on reads unreadable settings again and starts with a fresh count.
    if (r.clicked) s.restart_host();
  } else {
    ui_icons::ActionButton stop(i18n::text("접속받기 끄기"));
    const auto r = stop.ui();
    if (layout) layout->receive_button = r;
    if (r.clicked) s.stop_host();
    // Tested again because a pending start has no host yet, and because the stop just above may
    // have removed it.
    if (s.host) {
      say(s.connected ? "A password generated while connected is queued for the next connection."
                      : "Generating a new password cancels pending requests.",
          11.5f, pal::kSecondary);
    }
  }
  if (s.preferences_error) say(*s.preferences_error, 12, pal::kDanger);
  if (!s.host_status.empty()) {
    divider();
    wrapped_text(support_notice(s.host_status), 12.5f, im_colour(pal::kSecondary));
  }
}

// A password field whose copy of the text is wiped when the frame is done with it.
ui_icons::Response password_field(const char* id, std::string& text, std::string_view hint, bool shown, bool focus) {
  char buffer[256];
  const std::size_t n = std::min(text.size(), sizeof(buffer) - 1);
  std::copy_n(text.data(), n, buffer);
  buffer[n] = 0;
  if (focus) ImGui::SetKeyboardFocusHere();
  const std::string placeholder = i18n::text(hint);
  fonts::note_text(placeholder);
  // With this flag InputText returns true on Enter and not on each edit, which is why changes are
  // found by comparing the buffer with the text.
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
  if (!shown) flags |= ImGuiInputTextFlags_Password;
  ui_icons::Response r;
  r.min = ImGui::GetCursorScreenPos();
  r.submitted = ImGui::InputTextWithHint(id, placeholder.c_str(), buffer, sizeof(buffer), flags);
  r.max = ImGui::GetItemRectMax();
  r.changed = std::string_view(buffer) != text;
  if (r.changed) {
    // Wiped before the assignment, because a shorter new text would otherwise leave the tail of
    // the old one in the string's storage.
    qz_base::wipe(text);
    text = buffer;
  }
  ::explicit_bzero(buffer, sizeof(buffer));
  return r;
}

// Returns whether the caller should begin signing in. Enter in the ID field, Enter in the password
// field and the connect button all feed one request flag, which is acted on once at the end, after
// both fields have taken this frame's typing.
bool viewer_body(State& s, PageInputs& in, const std::vector<qz_stream::support_runtime::RecentConnection>& recent,
                 PageResult& result, PageLayout* layout, float inner) {
  const bool signed_in = in.mode == AccountMode::SignedIn;
  const bool busy = in.mode == AccountMode::Busy;
  say("Sign in to Quenzel, then connect using the other person's ID and password.", 12.5f, pal::kSecondary);
  divider();
  field_label("Partner ID");
  const float field = std::max(1.0f, inner - 34);
  const auto id_field = text_field("##support-partner-id", s.partner_id, "12-digit partner ID", field);
  bool request = id_field.submitted;
  // The cursor is set by hand to put the arrow button right of the field, 4 away and level with
  // its top.
  ImGui::SetCursorScreenPos(ImVec2(id_field.min.x + field + 4, id_field.min.y));
  if (icon_button("support-recent-partners", "chevron-down", "Recent connections", true).clicked) {
    ImGui::OpenPopup("support-recent");
  }
  // Opens 40 below the field's top, just under it. The zero height lets ImGui fit the popup to its
  // rows.
  ImGui::SetNextWindowPos(ImVec2(id_field.min.x, id_field.min.y + 40));
  ImGui::SetNextWindowSize(ImVec2(std::max(1.0f, field - 12), 0));
  if (ImGui::BeginPopup("support-recent")) {
    const auto rows = recent_rows(recent);
    if (rows.empty()) say("No recent connections", 12.5f, pal::kSecondary);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The name and delete buttons carry the same label in each row, so the row index is pushed
      // to keep their ImGui IDs apart.
      ImGui::PushID(static_cast<int>(i));
      const float w = std::max(1.0f, ImGui::GetContentRegionAvail().x - 92);
      if (ImGui::Button(rows[i].label.c_str(), ImVec2(w, 38))) {
        pick_recent(s, rows[i]);
        ImGui::CloseCurrentPopup();
      }
      ImGui::SameLine();
      if (ImGui::Button(i18n::text("이름").c_str())) {
        // The row carries the ID, but renaming needs the full connection entry, so that is found
        // again by ID. If there is no such entry, the popup just closes.
        const auto it = std::find_if(recent.begin(), recent.end(),
                                     [&](const auto& e) { return e.public_id == rows[i].public_id; });
        if (it != recent.end()) begin_rename(s, *it);
        ImGui::CloseCurrentPopup();
      }
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", i18n::text("이름 지정").c_str());
      ImGui::SameLine();
      if (ImGui::Button("×")) {
        ImGui::CloseCurrentPopup();
        // The rows were built before the deletion and still show the entry in this frame, so an
        // immediate redraw is requested to read the list again.
        if (delete_recent(s, rows[i].public_id, in.edits)) result.redraw_now = true;
      }
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", i18n::text("최근 ID 삭제").c_str());
      ImGui::PopID();
    }
    ImGui::EndPopup();
  }
  // Puts the next row at a fixed 42 below the field's top, wherever the arrow button left the
  // cursor.
  ImGui::SetCursorScreenPos(ImVec2(id_field.min.x, id_field.min.y + 42));
  // Runs after the ID field, so it sees this frame's typing, and before the password field and the
  // connect request that depend on the target.
  s.sync_viewer_target();

  field_label("Temporary password");
  ImGui::BeginDisabled(!signed_in);
  // The focus request is used once. While signed out the password field is disabled, so the flag
  // is kept until the user is signed in.
  const bool focus = signed_in && s.focus_viewer_password;
  if (focus) s.focus_viewer_password = false;
  ImGui::SetNextItemWidth(inner);
  const auto pw = password_field("##support-viewer-password", s.viewer_password, "Password provided by the other person",
                                 s.show_viewer_password, focus);
  request = request || pw.submitted;
  ImGui::Checkbox(i18n::text("비밀번호 표시").c_str(), &s.show_viewer_password);
  ImGui::EndDisabled();

  ImGui::Dummy(ImVec2(0, 4));
  ImGui::BeginDisabled(busy);
  ui_icons::ActionButton connect(i18n::text(signed_in ? "연결" : "Sign in and connect"));
  connect.primary = true;
  connect.accent = kPurpleAccent;
  const auto button = connect.ui();
  ImGui::EndDisabled();
  if (layout) layout->connect_button = button;
  request = request || button.clicked;
  bool sign_in = false;
  // A signed-out request goes on without a token, and connect_request decides whether signing in
  // comes first. The token is read at the moment of the request, not on each frame.
  if (request && !busy) {
    std::optional<std::string> token;
    bool readable = true;
    if (signed_in) {
      try {
        token = in.viewer_token();
      } catch (...) {
        // A token that cannot be read drops this request: connect_request is not called and no
        // sign-in is asked for. Catching here also lets the frame reach its matching ImGui End
        // calls.
        readable = false;
      }
    }
    if (readable) sign_in = connect_request(s, in.mode, std::move(token));
  }
  if (!s.viewer_status.empty()) {
    ImGui::Dummy(ImVec2(0, 4));
    wrapped_text(support_notice(s.viewer_status), 12.5f, im_colour(pal::kSecondary));
  }
  return sign_in;
}

void name_editor(State& s, PageInputs& in, PageResult& result) {
  if (!s.rename_target) return;
  const float width = std::min(420.0f, ImGui::GetContentRegionAvail().x);
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width);
  say("Name recent connection", 18, pal::kText, fonts::Family::Semibold);
  wrapped_text(i18n::format_text("상대 ID {id}", {{"id", *s.rename_target}}), 12.5f, im_colour(pal::kSecondary));
  text_field("##support-rename", s.rename_text, "An easy-to-remember name", width);
  // save_rename runs on a click alone, because && stops before it otherwise. A redraw is asked for
  // when it reports success.
  if (ui_icons::ActionButton(i18n::text("Save")).ui().clicked && save_rename(s, in.edits)) result.redraw_now = true;
  ImGui::SameLine();
  if (ui_icons::ActionButton(i18n::text("취소")).ui().clicked) cancel_rename(s);
  ImGui::PopItemWidth();
  ImGui::EndGroup();
}

// A status of several lines (a failed probe says where, a blank line, then why) on the one line
// the card has for it: each run of line breaks becomes one space.
std::string one_line(std::string_view text) {
  std::string out;
  bool in_break = false;
  for (const char c : text) {
    const bool brk = c == '\n' || c == '\r';
    if (brk && !in_break) out += ' ';
    if (!brk) out += c;
    in_break = brk;
  }
  return out;
}

void direct_body(PageInputs& in, PageResult& result, float inner) {
  say("Enter a hostname or IP address to connect directly.", 12.5f, pal::kSecondary);
  ImGui::Dummy(ImVec2(0, 8));
  const float avail = inner;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  bool submit = false;
  if (direct_wide_layout(avail)) {
    // What remains after the port field (96), the button (110) and two gaps. With 600 available
    // and a spacing of 8, the host field gets 378.
    const float host_w = std::max(96.0f, avail - 96 - 110 - 2 * spacing);
    // One caption strip: each caption over its own field.
    const ImVec2 strip = ImGui::GetCursorScreenPos();
    boxed_text(i18n::text("호스트 이름 또는 IP 주소"), host_w, 16, 11, fonts::Family::Proportional, pal::kSecondary);
    ImGui::SetCursorScreenPos(ImVec2(strip.x + host_w + spacing, strip.y));
    boxed_text(i18n::text("포트"), 96, 16, 11, fonts::Family::Proportional, pal::kSecondary);
    // Back to the left edge and 16 down, the height of the caption strip, so that the fields sit
    // directly under their captions.
    ImGui::SetCursorScreenPos(ImVec2(strip.x, strip.y + 16));
    const auto host = remote_view::address_field(*in.direct_host, host_w, submit);
    ImGui::SetCursorScreenPos(ImVec2(host.min.x + host_w + spacing, host.min.y));
    remote_view::port_row(*in.direct_port, 96, 110, submit);
  } else {
    // In the narrow layout the host field shares its line with the 82-wide connect button, and the
    // port takes a full line below.
    const float host_w = std::max(96.0f, avail - 82 - spacing);
    say("호스트 이름 또는 IP 주소", 11, pal::kSecondary);
    const auto host = remote_view::address_field(*in.direct_host, host_w, submit);
    ImGui::SetCursorScreenPos(ImVec2(host.min.x + host_w + spacing, host.min.y));
    remote_view::connect_button(82, submit);
    ImGui::Dummy(ImVec2(0, 8));
    say("포트", 11, pal::kSecondary);
    text_field("##direct-port", *in.direct_port, "Port", avail);
  }
  // Composed after the fields are drawn in both layouts, so the address includes this frame's
  // typing in host and port.
  if (submit) result.probe_address = compose_direct_address(*in.direct_host, *in.direct_port);
  if (!in.direct_status.empty()) {
    ImGui::Dummy(ImVec2(0, 4));
    boxed_text(one_line(in.direct_status), avail, 16, 11, fonts::Family::Proportional, pal::kSecondary);
  }
}

// The body's width inside a card as wide as the space at the cursor.
float card_inner() { return std::max(1.0f, ImGui::GetContentRegionAvail().x - 36); }

void host_card(State& s, PageInputs& in, PageLayout* layout) {
  const float inner = card_inner();
  const ImVec2 at = support_reference_card("Allow connections to this computer", kBlueAccent, {},
                                           [&] { host_body(s, in, layout, inner); });
  if (layout) layout->host_card = at;
}

bool viewer_card(State& s, PageInputs& in, const std::vector<qz_stream::support_runtime::RecentConnection>& recent,
                 PageResult& result, PageLayout* layout) {
  const float inner = card_inner();
  bool sign_in = false;
  // The body must run during this call, since it captures locals by reference and sign_in is
  // returned right after it.
  const ImVec2 at = support_reference_card("Connect to another computer", kPurpleAccent, {}, [&] {
    sign_in = viewer_body(s, in, recent, result, layout, inner);
  });
  if (layout) layout->viewer_card = at;
  return sign_in;
}

void direct_card(PageInputs& in, PageResult& result) {
  // Without both text buffers there is nothing to edit, so the whole card is left out.
  if (in.direct_host == nullptr || in.direct_port == nullptr) return;
  const float inner = card_inner();
  const CardIcon link = [](ImDrawList* draw, ImVec2 c, material::Colour colour) {
    remote_view::paint_chain_link(draw, colour, c);
  };
  (void)support_reference_card("Direct connection", kGreenAccent, link, [&] { direct_body(in, result, inner); });
}

}  // namespace

// Call once per frame inside an ImGui window. The result carries what the page cannot do itself:
// signing in, probing an address and scheduling a redraw.
PageResult draw(State& s, PageInputs& in, PageLayout* layout) {
  PageResult result;
  // Comes before any drawing, so a signed-out frame does not show viewers or typed text that this
  // step clears.
  apply_account_mode(s, in.mode);
  result.redraw_soon = s.wants_redraw();
  // The list is read when signed in; in the other modes it is empty and the popup says there are
  // no recent connections.
  const auto recent = in.mode == AccountMode::SignedIn ? in.recent()
                                                       : std::vector<qz_stream::support_runtime::RecentConnection>{};
  // The return value is ignored because EndChild has to be called whatever BeginChild returns.
  ImGui::BeginChild("support-page", ImVec2(0, 0), false);
  // Scrolled to its end (down at the direct connection card), the page stays at its end as it
  // grows, so the card's status line that a Connect adds under the fields is in view.
  const bool at_end = ImGui::GetScrollMaxY() > 0 && ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
  view_title("Remote connection", "Connect using an ID and temporary password, or an address.");
  const bool busy = in.mode == AccountMode::Busy;
  if (layout) layout->cards_disabled = busy;
  // Covers the host and viewer cards. The name editor and the direct connection card come after
  // EndDisabled and stay usable while the account is busy.
  ImGui::BeginDisabled(busy);
  const float avail = ImGui::GetContentRegionAvail().x;
  if (two_columns(avail)) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 0));
    // Each card measures the space left in its own column, so the cards need no width from here.
    // EndTable may be called just when BeginTable returned true, while the style variable is
    // popped either way.
    if (ImGui::BeginTable("support-cards", 2, ImGuiTableFlags_SizingStretchSame)) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      host_card(s, in, layout);
      ImGui::TableSetColumnIndex(1);
      result.sign_in = viewer_card(s, in, recent, result, layout);
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
  } else {
    host_card(s, in, layout);
    ImGui::Dummy(ImVec2(0, 16));
    result.sign_in = viewer_card(s, in, recent, result, layout);
  }
  ImGui::EndDisabled();
  ImGui::Dummy(ImVec2(0, 16));
  name_editor(s, in, result);
  ImGui::Dummy(ImVec2(0, 16));
  direct_card(in, result);
  // A target past the end is held to it.
  if (at_end) ImGui::SetScrollY(ImGui::GetCursorPosY());
  ImGui::EndChild();
  return result;
}

}  // namespace qz_launcher::support_view
