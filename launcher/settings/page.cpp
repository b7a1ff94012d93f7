/*
 * Draws the settings page and writes changed values back through SettingsState. draw_settings
 * paints the section buttons, the search field and the section's cards; catalogue_card calls
 * draw_catalog, which sorts entries into groups and has setting_row draw each one, with
 * draw_editor saving the value or holding a draft. SettingsState carries the section, search text,
 * drafts and errors from frame to frame, the last two kept per setting key and target file. Clicks
 * that lead elsewhere come back as one optional Action for the caller to carry out.
 */
#include "launcher/settings/page.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/utf8.hpp"
#include "launcher/remote/page_controls.hpp"
#include "launcher/settings/company_name.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/kit_context.hpp"
#include "launcher/shell/tab_icons.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"
#include "stream/clipboard_x11.hpp"
#include "stream/configdir.hpp"

namespace qz_launcher::settings_view {

namespace {

using qz_stream::settings::SettingField;
using qz_stream::settings::SettingKind;

constexpr ImU32 kDarkGrey = theme::rgb(0x555553);
constexpr ImU32 kGreen = theme::rgb(0x02693E);
constexpr ImU32 kBoxBorder = theme::rgb(0xCDCDC9);
constexpr ImU32 kWarmTint = theme::rgb(0xF4F3EF);
constexpr float kRowGap = 14.0f;

// A text at a size and colour, wrapped at `wrap_x` (screen x; 0: the window's edge).
void put(std::string_view text, fonts::Family family, float size, ImU32 colour, float wrap_width = 0) {
  fonts::note_text(text);
  ImGui::PushFont(fonts::font(family, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // Without a width of its own the text wraps where its card wraps (else at the window's edge).
  const float enclosing = ImGui::GetCurrentWindow()->DC.TextWrapPos;
  // wrap_width is a distance from the cursor, turned here into a window position: cursor 18 and
  // width 300 wrap at 318. ImGui reads a negative position as no wrapping and 0 as the window's
  // edge, so max turns an unset enclosing wrap into the edge.
  ImGui::PushTextWrapPos(wrap_width > 0 ? ImGui::GetCursorPosX() + wrap_width : std::max(0.0f, enclosing));
  // Drawn unformatted and with an end pointer, so a percent sign in the text is harmless and the
  // view needs no terminating zero.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// The widths of a row's text and control: side by side with a gap of 24 when two is true,
// otherwise stacked, each at the full width.
struct Columns {
  bool two = true;
  float text_w = 1;
  float control_w = 1;
};
// At 800 wide the control gets min(320, 240) = 240 and the text 800 - 240 - 24 = 536; at 560 they
// get 224 and 312. Below 540 the row is stacked. The width is at least 1, so a collapsed window
// gives no zero or negative size.
Columns columns() {
  const float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  if (w >= 540) {
    const float control = std::min(0.4f * w, 240.0f);
    return {true, w - control - 24, control};
  }
  return {false, w, w};
}

// Particular keys are tested first because their effect differs from that of an ordinary saved
// value; other keys are described by the files they go to. targets must not be empty. The result
// is English and still has to go through tr.
std::string_view destination_hover(std::string_view key, const std::vector<SettingsTarget>& targets) {
  if (key == "auto-host") return "Saved startup preference. Used when this launcher next opens; saving does not start a host.";
  if (key == "auto-start") {
    return "Saving requests an Open at Login update now. The OS status above reports registration; launch occurs at "
           "your next login.";
  }
  if (key == "hotkey-accept-all" || key == "hotkey-kick-all") {
    return "Saved launcher shortcut. Used for the next key press while the launcher is focused and no text field is "
           "being edited.";
  }
  if (key == "block-daisy-chain") {
    return "Saved launcher policy. Checked before the next outward connection; it does not reconfigure a running host.";
  }
  if (targets.size() == 2) {
    return "Viewer and user host configurations · next viewer connection and ordinary host restart. Runtime applied "
           "values are not verified.";
  }
  if (targets[0] == SettingsTarget::Client) return "Viewer configuration · next connection. Runtime applied value is not verified.";
  return "User host configuration · restart the ordinary host. Runtime applied value is not verified.";
}

// Drops the row's save errors for each of its targets, and the page-wide notice with them. Load
// errors stay, because they concern the whole file and an edit does not cure them.
void clear_row_errors(SettingsState& state, const std::string& key, const std::vector<SettingsTarget>& targets) {
  for (auto t : targets) state.field_errors.erase({key, t});
  state.notice.reset();
}

// The row's editor in the control rectangle.
void draw_editor(SettingsState& state, const SettingField& field, const std::vector<SettingsTarget>& targets,
                 ImVec2 min, ImVec2 max, const std::string& saved_value, bool differs) {
  const std::string key(field.key);
  // One draft serves the whole row, stored under the first target even when the row writes two
  // files; setting_row looks it up under the same key.
  const FieldKey draft_key{key, targets[0]};
  // The target is part of the widget id, so rows for the same setting in different files keep
  // separate ImGui state.
  const std::string id = key + "#" + std::to_string(int(targets[0]));
  ImGui::PushID(id.c_str());
  ImGui::SetCursorScreenPos(min);
  switch (field.kind) {
    case SettingKind::Toggle: {
      // An empty value means on. Switching off writes "off", and switching on writes the empty
      // value again.
      bool on = saved_value.empty();
      const bool before = on;
      const auto r = ui_icons::toggle(min, max, "switch", on, tr(field.label));
      // Where the switch is, for the tests and window runs that flip a row.
      kit::current().button_centres["switch:" + key] = ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
      if (on != before) {
        const auto written = state.write_and_save(field, on ? "" : "off", targets);
        // first is the result for the client file; the login registration is told whether that
        // save succeeded.
        if (key == "auto-start") state.sync_open_at_login(written.first);
      }
      break;
    }
    case SettingKind::Choice: {
      std::vector<SelectOption> options;
      for (const auto& c : qz_stream::settings::choices(field)) options.push_back({c.value, tr(c.label)});
      const auto picked =
          select("choice", min, max, saved_value, options, tr(qz_stream::settings::choice_label(field, saved_value)));
      if (picked) {
        // Picking the value already shown still writes in two cases: the two files differ and have
        // to be brought together, or the empty default was picked while the first target's
        // configuration still has an entry for the key.
        const bool needed =
            *picked != saved_value || differs || (picked->empty() && state.saved(targets[0]).has(field.key));
        if (needed) {
          state.write_and_save(field, *picked, targets);
        } else {
          // Nothing needs writing, but the user has settled on the saved value, so an error from
          // an earlier attempt no longer applies.
          clear_row_errors(state, key, targets);
        }
      }
      break;
    }
    case SettingKind::Text: {
      const auto draft = state.drafts.find(draft_key);
      // A draft wins over the saved value. It lives in the state and not in the widget, so unsaved
      // text is still there after a visit to another section.
      std::string shown = draft != state.drafts.end() ? draft->second : saved_value;
      const auto r = text_field("##text", shown, tr(field.hint), max.x - min.x);
      // Where the field is, for the tests and window runs that type into a row.
      kit::current().button_centres["field:" + key] = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
      // Editing ends with Enter, Escape, Tab or a click anywhere else; that is leaving the field.
      const bool left = r.deactivated;
      if (r.changed) {
        // Typing changes only the draft; the files are written when the field is left or Enter is
        // pressed.
        state.drafts[draft_key] = shown;
        clear_row_errors(state, key, targets);
      }
      // The key slots are filled by scancode: Escape is read through its mapped slot.
      if ((r.focused || left) && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
        state.drafts.erase(draft_key);
        clear_row_errors(state, key, targets);
        if (r.focused) ImGui::SetWindowFocus(nullptr);
      } else if (left || r.submitted) {
        // Looked up again because this frame's typing may have created the draft after the first
        // lookup.
        const auto now = state.drafts.find(draft_key);
        const std::string typed = now != state.drafts.end() ? now->second : shown;
        const std::string value(qz_base::utf8::trim(typed));
        // Compared after trimming, so " 5 " over a saved "5" drops the draft without a write. When
        // the two files differ, leaving the field writes even an unchanged value, which gives both
        // files the shown one.
        if (value == saved_value && !differs) {
          state.drafts.erase(draft_key);
        } else {
          const auto [client_written, host_written] = state.write_and_save(field, value, targets);
          bool all = true;
          // Only the row's own targets count, so a host-only row does not depend on the client
          // result. After a failed write the draft stays, and the typed text is not lost.
          for (auto t : targets) all = all && (t == SettingsTarget::Client ? client_written : host_written);
          if (all) state.drafts.erase(draft_key);
        }
      }
      break;
    }
  }
  ImGui::PopID();
}

// The files the launcher and the programs it starts read, each under its name; nothing here
// opens or edits them.
void configuration_files(const SettingsState& state) {
  // ImGui adds its item spacing after the dummy, so subtracting it makes the whole step 10: with a
  // spacing of 4 the dummy is 6 high. The other spacers written this way work alike.
  ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
  const std::pair<std::string_view, std::filesystem::path> rows[] = {
      {"Client", state.path(SettingsTarget::Client)},
      {"Host", state.path(SettingsTarget::Host)},
      {"Connections", qz_stream::configdir::file_or_relative("connections")},
      {"Keymap", qz_stream::configdir::file_or_relative("keymap")},
  };
  const float width = ImGui::GetContentRegionAvail().x;
  for (const auto& [label, path] : rows) {
    // The label and then the path on one line, which wraps when both do not fit.
    const std::string shown_label = tr(label);
    // Bytes of a file name that are not UTF-8 are shown as U+FFFD.
    const std::string shown_path = qz_stream::clipboard_x11::lossy_utf8(path.native());
    // Both texts are measured in the family and size that put uses below; change them together, or
    // the one-line test no longer fits what is drawn.
    ImGui::PushFont(fonts::font(fonts::Family::Proportional, 12.5f));
    const float label_w = ImGui::CalcTextSize(shown_label.c_str()).x;
    ImGui::PopFont();
    ImGui::PushFont(fonts::font(fonts::Family::Monospace, 11.0f));
    const float path_w = ImGui::CalcTextSize(shown_path.c_str()).x;
    ImGui::PopFont();
    put(shown_label, fonts::Family::Proportional, 12.5f, theme::rgb(0x555553));
    // Label 60, gap 8 and path 300 need 368: in a width of 400 they share a line, in 350 the path
    // starts on the next one.
    if (label_w + 8 + path_w <= width) ImGui::SameLine(0, 8);
    put(shown_path, fonts::Family::Monospace, 11.0f, theme::kSecondary);
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
  }
}

// The reference card frame: a title, then the body.
void titled_card(std::string_view title, const std::function<void()>& body) {
  card(1.0f, [&] {
    put(tr(title), fonts::Family::Semibold, 15.0f, theme::kText);
    body();
  });
  ImGui::Dummy(ImVec2(0, 12));
}

// The catalogue card's frame, drawn as vector shapes: it is as tall as every row of a section, so
// the kit's rasterised card surface would exceed its texture cache and be painted again each frame.
void tall_card(std::string_view title, const std::function<void()>& body) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The card's height is known only after its body is laid out, so the body goes into channel 1
  // first and the background into channel 0 later; merging puts channel 0 underneath. ImGui does
  // not allow nested splits, so the body must not split this draw list itself.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(0, 18 - ImGui::GetStyle().ItemSpacing.y));
  // The card keeps 18 free on each side: the indent makes the left margin, while the wrap position
  // and the content limit make the right one. The item width therefore loses 36.
  ImGui::Indent(18);
  ImGui::PushItemWidth(width - 36);
  ImGui::PushTextWrapPos(kit::wrap_at_screen_x(start.x + width - 18));
  {
    const kit::ContentRight inside(start.x + width - 18);
    put(tr(title), fonts::Family::Semibold, 15.0f, theme::kText);
    body();
  }
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::Unindent(18);
  ImGui::EndGroup();
  kit::note_card_extent(title, ImGui::GetItemRectMax().x, start.x + width - 18);
  // The rectangle here is that of the group just ended. It has to be read before the next Dummy,
  // which becomes the last item in its place.
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + 18);
  ImGui::Dummy(ImVec2(0, 18 - ImGui::GetStyle().ItemSpacing.y));
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(start, end, theme::kWhite, 16.0f);
  draw->AddRect(start, end, theme::kOutline, 16.0f);
  draw->ChannelsMerge();
  ImGui::Dummy(ImVec2(0, 12));
}

// The map holds views into the catalogue rows and tr keeps it for the life of the process, so the
// rows must stay in place just as long.
std::unordered_map<std::string_view, std::string_view> english_index() {
  std::unordered_map<std::string_view, std::string_view> out;
  for (const auto& row : i18n::rows()) out.emplace(row.en, row.key);  // the earliest row wins
  return out;
}

// Draws the entries of one group. drew is set as soon as something appears and is never cleared
// here, so draw_catalog can tell after all groups whether a search came up empty.
void group_body(SettingsState& state, audio_view::State& audio, std::string_view group,
                const std::vector<CatalogEntry>& entries, bool audio_here, std::optional<Action>& action,
                bool& drew) {
  put(tr(group_description(group)), fonts::Family::Proportional, 12.5f, theme::kSecondary,
      ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(0, 4));
  for (const auto& e : entries) {
    if (catalog_section(e) != group) continue;
    const std::string_view key = e.field->key;
    // These two have no ordinary row; the audio block below edits them.
    if (key == "audio-volume" || key == "audio-output-device") continue;
    // The host's computer name is not edited on this page. A search shows a link to the
    // registration screen instead; without a search the entry is passed over and does not count as
    // drawn.
    if (key == "name" && e.targets[0] == SettingsTarget::Host) {
      if (search_active(state.search)) {
        put(tr("Computer Name · Manage this in this computer’s registration screen."), fonts::Family::Proportional,
            12.5f, theme::kSecondary);
        if (ui_icons::action_row(tr("Computer name and registration"),
                                 tr("Change the computer name on this computer's registration screen."),
                                 ui_icons::ActionIcon::Monitor, ui_icons::ActionTrailing::Chevron)
                .clicked) {
          Action a;
          a.kind = Action::Kind::ShowThisComputerSettings;
          action = a;
        }
        drew = true;
      }
      continue;
    }
    setting_row(state, *e.field, e.targets, row_note(e));
    drew = true;
  }
  if (group == "Audio playback" && audio_here) {
    if (auto edit = audio_view::draw(audio, state.client, "")) {
      const auto& fields = qz_stream::settings::client_fields();
      // The result of find_if is dereferenced directly, so a key passed here must be present in
      // client_fields.
      auto find = [&](std::string_view k) -> const SettingField& {
        return *std::find_if(fields.begin(), fields.end(), [&](const SettingField& f) { return f.key == k; });
      };
      if (auto* device = std::get_if<audio_view::Edit::Device>(&edit->value)) {
        state.write_and_save(find("audio-output-device"), device->name, {SettingsTarget::Client});
      } else if (auto* volume = std::get_if<audio_view::Edit::Volume>(&edit->value)) {
        state.write_and_save(find("audio-volume"), std::to_string(volume->percent), {SettingsTarget::Client});
      }
    }
    // The loop above skips these two keys, so setting_row never shows their save errors; they are
    // shown here under the audio controls.
    for (std::string_view k : {"audio-output-device", "audio-volume"}) {
      const auto it = state.field_errors.find({std::string(k), SettingsTarget::Client});
      if (it != state.field_errors.end()) put(it->second, fonts::Family::Proportional, 11.5f, theme::kError);
    }
    drew = true;
  }
}

}  // namespace

// Goes from English to the catalogue key and from the key to the display language. Text with no
// English row is handed to i18n::text unchanged. The index is built once, on the first call, and
// does not pick up rows added later.
std::string tr(std::string_view english) {
  static const auto index = english_index();
  const auto it = index.find(english);
  return i18n::text(it == index.end() ? english : it->second);
}

// Keeps a foldable group open while a search is on or while one of its entries has a draft, a save
// error or a target file that failed to load, so that none of these is hidden. A host file that
// cannot be read thus opens each group with a host entry.
bool group_held_open(const SettingsState& state, std::string_view group, const std::vector<CatalogEntry>& entries) {
  if (search_active(state.search)) return true;
  for (const auto& e : entries) {
    if (catalog_section(e) != group) continue;
    for (auto t : e.targets) {
      const FieldKey k{std::string(e.field->key), t};
      if (state.drafts.count(k) || state.field_errors.count(k) || state.load_errors.count(t)) return true;
    }
  }
  return false;
}

// A hand-drawn drop-down: an invisible button takes the click and the shapes are painted over its
// area. A value comes back only in the frame an option is clicked, and it may equal the current
// one, so the caller decides whether anything changed.
std::optional<std::string> select(const char* id, ImVec2 min, ImVec2 max, std::string_view current,
                                  const std::vector<SelectOption>& options, std::string_view current_label) {
  ImGui::PushID(id);
  ImGui::SetCursorScreenPos(min);
  // ImGui asserts on an invisible button of zero size, hence the minimum of 1 each way.
  const bool clicked = ImGui::InvisibleButton("box", ImVec2(std::max(1.0f, max.x - min.x), std::max(1.0f, max.y - min.y)));
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, max, hovered ? kWarmTint : theme::kWhite, 11.0f);
  draw->AddRect(min, max, kBoxBorder, 11.0f);
  ImFont* font = fonts::font(fonts::Family::Proportional, 13.5f);
  // The 48 is 14 before the text and 34 kept free for the triangle. The tooltip below shows the
  // whole label when it is cut here.
  const std::string label = elide(font, 13.5f, current_label, std::max(1.0f, max.x - min.x - 48));
  fonts::note_text(current_label);
  draw->AddText(font, 13.5f, ImVec2(min.x + 14, (min.y + max.y - 13.5f) / 2), theme::kText, label.c_str());
  const float cx = max.x - 20, cy = (min.y + max.y) / 2;
  draw->AddTriangleFilled(ImVec2(cx - 5, cy - 2), ImVec2(cx + 5, cy - 2), ImVec2(cx, cy + 4), theme::kSecondary);
  if (hovered) ImGui::SetTooltip("%s", std::string(current_label).c_str());
  if (clicked) ImGui::OpenPopup("popup");
  std::optional<std::string> picked;
  // The current option first, the others in their order.
  std::vector<const SelectOption*> order;
  // The list holds pointers into options, which stay valid for this call. If no option equals
  // current, the order is unchanged and no row is marked as selected.
  for (const auto& o : options) {
    if (o.value == current) order.insert(order.begin(), &o);
  }
  for (const auto& o : options) {
    if (o.value != current) order.push_back(&o);
  }
  // Rows of 34, gaps of 2 and padding of 6 at top and bottom: four options need 136 + 6 + 12 =
  // 154. The empty case is separate because size() - 1 would wrap around at zero.
  const float rows_h = order.empty() ? 0 : order.size() * 34.0f + (order.size() - 1) * 2.0f + 12.0f;
  const ImVec2 vmin = ImGui::GetMainViewport()->WorkPos;
  const ImVec2 vsize = ImGui::GetMainViewport()->WorkSize;
  const float height = std::max(46.0f, std::min(rows_h, vsize.y - 16));
  // The middle of the first row lies 6 + 17 = 23 below the popup's top, so the current option
  // opens right over the box.
  float top = cy - 23;
  // Keeps the popup 8 away from the viewport's edges. The inner max stops the upper bound from
  // falling below the lower one in a very small window, where std::clamp is undefined.
  top = std::clamp(top, vmin.y + 8, std::max(vmin.y + 8, vmin.y + vsize.y - 8 - height));
  // Set on each call, open or not: BeginPopup uses up these values even when the popup is closed,
  // so they do not reach the next window.
  ImGui::SetNextWindowPos(ImVec2(min.x, top));
  ImGui::SetNextWindowSize(ImVec2(max.x - min.x, height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, 2));
  if (ImGui::BeginPopup("popup")) {
    for (const SelectOption* o : order) {
      const bool selected = o->value == current;
      fonts::note_text(o->label);
      ImGui::PushStyleColor(ImGuiCol_Header, theme::kBlue);
      ImGui::PushStyleColor(ImGuiCol_HeaderHovered, selected ? theme::kBlue : kWarmTint);
      ImGui::PushStyleColor(ImGuiCol_Text, selected ? theme::kWhite : theme::kText);
      ImGui::PushFont(fonts::font(selected ? fonts::Family::Semibold : fonts::Family::Proportional, 13.5f));
      const std::string shown = (selected ? "✓ " : "") + o->label;
      fonts::note_text(shown);
      // The part after ## is not displayed but belongs to the id, so two options with the same
      // label remain distinct.
      if (ImGui::Selectable((shown + "##" + o->value).c_str(), selected, 0, ImVec2(0, 34))) {
        picked = o->value;
        ImGui::CloseCurrentPopup();
      }
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", o->label.c_str());
      ImGui::PopFont();
      ImGui::PopStyleColor(3);
    }
    ImGui::EndPopup();
  }
  ImGui::PopStyleVar(2);
  ImGui::PopID();
  return picked;
}

// Draws the label, reserves the row's height and returns the screen rectangle where the caller is
// to put its control. At 800 wide the control spans x offsets 560 to 800 and is 38 high; in a
// stacked row it starts 22.5 below the label's top and takes the full width.
std::pair<ImVec2, ImVec2> labeled_control_row(std::string_view label) {
  const Columns c = columns();
  const std::string text = tr(label);
  fonts::note_text(text);
  ImFont* font = fonts::font(fonts::Family::Semibold, 14.5f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const std::string shown = elide(font, 14.5f, text, std::max(40.0f, c.text_w));
  if (c.two) {
    ImGui::GetWindowDrawList()->AddText(font, 14.5f, ImVec2(at.x, at.y + (38 - 14.5f) / 2), theme::kText, shown.c_str());
    ImGui::Dummy(ImVec2(c.text_w + 24 + c.control_w, 38));
    return {ImVec2(at.x + c.text_w + 24, at.y), ImVec2(at.x + c.text_w + 24 + c.control_w, at.y + 38)};
  }
  ImGui::GetWindowDrawList()->AddText(font, 14.5f, at, theme::kText, shown.c_str());
  ImGui::Dummy(ImVec2(c.text_w, 14.5f + 8 + 38));
  return {ImVec2(at.x, at.y + 14.5f + 8), ImVec2(at.x + c.control_w, at.y + 14.5f + 8 + 38)};
}

// Draws one setting: label, help with its warnings, errors, then the editor beside or below them.
// The value shown is that of targets[0], so the list must not be empty; a second target is only
// compared with it, and a save goes to both.
void setting_row(SettingsState& state, const SettingField& field, const std::vector<SettingsTarget>& targets,
                 std::string_view note) {
  const Columns c = columns();
  const SettingsTarget primary = targets[0];
  const std::string key(field.key);
  const std::string saved_value = qz_stream::settings::read(state.saved(primary), field);
  std::optional<std::string> other;
  if (targets.size() == 2) other = qz_stream::settings::read(state.saved(targets[1]), field);
  const bool differs = other && *other != saved_value;
  bool any_load_error = false;
  for (auto t : targets) any_load_error = any_load_error || state.load_errors.count(t);

  std::string description = tr(field.help);
  if (state.drafts.count({key, primary})) description += "\n" + tr("Unsaved edit: Enter or leaving this field saves; Escape discards.");
  if (state.load_errors.count(primary)) {
    description += "\n" + tr("Configuration could not be read. Only a default or previously loaded baseline is "
                             "available; the current saved value is not verified.");
  }
  if (!note.empty()) description += "\n" + tr(note);
  if (differs) {
    // When a file failed to load, the compared values are defaults or older ones, so this wording
    // makes no claim about what the files hold now.
    if (any_load_error) {
      description += "\n" + tr("The available viewer and host values differ. At least one configuration could not be "
                               "read, so the current saved files cannot be compared. Reload before reconciling.");
    } else {
      description += "\n" + i18n::fill_placeholders(
                                tr("The saved host value is {}. Save the shown value to reconcile the files; runtime "
                                   "values are not verified."),
                                std::vector<i18n::Arg>{{"0", qz_stream::settings::choice_label(field, *other)}});
    }
  }
  // The load and save errors of the row's targets on one line. An identical text is taken once, so
  // two files failing for the same reason do not repeat it.
  std::vector<std::string> errors;
  for (auto t : targets) {
    for (const auto* map : {&state.load_errors}) {
      const auto it = map->find(t);
      if (it != map->end() && std::find(errors.begin(), errors.end(), it->second) == errors.end()) errors.push_back(it->second);
    }
    const auto it = state.field_errors.find({key, t});
    if (it != state.field_errors.end() && std::find(errors.begin(), errors.end(), it->second) == errors.end()) {
      errors.push_back(it->second);
    }
  }
  std::string error_line;
  for (const auto& e : errors) error_line += (error_line.empty() ? "" : " ") + e;

  const ImVec2 top = ImGui::GetCursorScreenPos();
  // Grouped so that the height of the wrapped description and errors can be read back afterwards;
  // the control's position and the row's end depend on it.
  ImGui::BeginGroup();
  ImFont* label_font = fonts::font(fonts::Family::Semibold, 14.5f);
  const std::string label = tr(field.label);
  fonts::note_text(label);
  ImGui::GetWindowDrawList()->AddText(label_font, 14.5f, top, theme::kText,
                                      elide(label_font, 14.5f, label, std::max(40.0f, c.text_w)).c_str());
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + 22));
  put(description, fonts::Family::Proportional, 12.5f, theme::kSecondary, c.text_w);
  if (!error_line.empty()) put(error_line, fonts::Family::Proportional, 11.5f, theme::kError, c.text_w);
  ImGui::EndGroup();
  const float text_bottom = ImGui::GetItemRectMax().y;
  // Covers the text column only, so this tooltip does not compete with the one a drop-down shows
  // over its own box.
  const bool hovered = ImGui::IsMouseHoveringRect(top, ImVec2(top.x + c.text_w, text_bottom));
  ImVec2 cmin, cmax;
  float bottom = 0;
  if (c.two) {
    cmin = ImVec2(top.x + c.text_w + 24, top.y);
    cmax = ImVec2(cmin.x + c.control_w, top.y + 38);
    // The row ends below the taller part: text 70 high gives top + 70, text 30 high gives top +
    // 38.
    bottom = std::max(text_bottom, top.y + 38);
  } else {
    cmin = ImVec2(top.x, text_bottom + 8);
    cmax = ImVec2(top.x + c.control_w, cmin.y + 38);
    bottom = cmax.y;
  }
  if (hovered) ImGui::SetTooltip("%s", tr(destination_hover(field.key, targets)).c_str());
  draw_editor(state, field, targets, cmin, cmax, saved_value, differs);
  // The editor leaves the cursor wherever its widget ended, so the next row's start is set
  // outright. The empty item makes ImGui count the moved cursor in the size of the content.
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom + kRowGap));
  ImGui::Dummy(ImVec2(0, 0));
}

// Without a search this draws the selected section alone; with one it goes through all sections,
// keeps the matching entries and puts the section's title above them.
void draw_catalog(SettingsState& state, audio_view::State& audio, std::optional<Action>& action) {
  const bool searching = search_active(state.search);
  const auto all = build_catalog();
  bool drew = false;
  for (const auto& s : sections()) {
    if (!searching && s.section != state.section) continue;
    std::vector<CatalogEntry> entries;
    for (const auto& e : all) {
      if (e.section == s.section && (!searching || catalog_matches(e, state.search))) entries.push_back(e);
    }
    bool audio_here = false;
    if (s.section == SettingsSection::ConnectionDefaults) {
      // The audio block is not an ordinary row, so it can be called for in two ways: by a search
      // on its own words or by one of its two settings being among the entries. It may therefore
      // appear in a section whose entry list is empty.
      audio_here = text_search_matches(kAudioWords, state.search) ||
                   std::any_of(entries.begin(), entries.end(), [](const CatalogEntry& e) {
                     return e.field->key == "audio-volume" || e.field->key == "audio-output-device";
                   });
    }
    if (entries.empty() && !audio_here) continue;
    if (searching) put(tr(s.title), fonts::Family::Semibold, 17.0f, theme::kText);
    // Collects each group once, in the order of its first entry.
    std::vector<std::string_view> groups;
    for (const auto& e : entries) {
      const auto g = catalog_section(e);
      if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    }
    if (audio_here && std::find(groups.begin(), groups.end(), "Audio playback") == groups.end()) {
      groups.push_back("Audio playback");
    }
    if (s.section == SettingsSection::ConnectionDefaults) {
      static const std::string_view order[] = {"Window and input", "Connection permissions", "Audio playback",
                                               "Keyboard shortcuts", "Game controllers"};
      // A group missing from the list gets rank 5, one past the last, and so comes after the named
      // ones; the stable sort keeps such groups in their earlier order.
      auto rank = [](std::string_view g) { return std::find(std::begin(order), std::end(order), g) - std::begin(order); };
      std::stable_sort(groups.begin(), groups.end(), [&](auto a, auto b) { return rank(a) < rank(b); });
    }
    for (const auto group : groups) {
      // Section and group both enter the id, so groups of the same name in two sections remember
      // their folding separately.
      ImGui::PushID(s.internal.data(), s.internal.data() + s.internal.size());
      ImGui::PushID(group.data(), group.data() + group.size());
      const bool collapsible = group == "Keyboard shortcuts" || group == "Game controllers";
      bool open = true;
      if (collapsible) {
        ImGui::PushID("settings-catalog-section");
        ImGuiStorage* storage = ImGui::GetStateStorage();
        const ImGuiID remembered = ImGui::GetID("open");
        // A foldable group starts closed. The state lives in ImGui's window storage, not in
        // SettingsState.
        bool stored = storage->GetBool(remembered, false);
        const bool forced = group_held_open(state, group, entries);
        ImGui::PushFont(fonts::font(fonts::Family::Semibold, 14.5f));
        const std::string title = tr(group);
        fonts::note_text(title);
        // The header is told its state on each frame, so ImGui's own toggle would not last; a
        // click takes effect through the stored flag flipped below.
        ImGui::SetNextItemOpen(forced || stored, ImGuiCond_Always);
        ImGui::TreeNodeEx(title.c_str(), ImGuiTreeNodeFlags_NoTreePushOnOpen | ImGuiTreeNodeFlags_SpanAvailWidth);
        ImGui::PopFont();
        // A click on the header or its triangle flips the remembered state, except while the
        // group is held open by the search or by a pending edit.
        if (!forced && ImGui::IsItemToggledOpen()) stored = !stored;
        // Being forced open does not change the remembered flag, so the group returns to the
        // user's own choice once the search or pending edit is gone.
        storage->SetBool(remembered, stored);
        open = forced || stored;
        ImGui::PopID();
      } else {
        put(tr(group), fonts::Family::Semibold, 14.5f, theme::kText);
      }
      if (open) group_body(state, audio, group, entries, audio_here, action, drew);
      ImGui::Dummy(ImVec2(0, 8));
      ImGui::PopID();
      ImGui::PopID();
    }
  }
  // catalogue_card adds the About block after this call, so a search that matches only its words
  // is not reported as empty.
  if (!drew && !text_search_matches(kAboutWords, state.search)) {
    put(tr("No matching settings."), fonts::Family::Proportional, 12.5f, theme::kSecondary);
  }
}

std::string_view login_status_text(const std::optional<qz_stream::login_item::LoginItemStatus>& status) {
  using S = qz_stream::login_item::LoginItemStatus;
  // An empty optional equals neither value, so an unknown status falls through to "Unavailable".
  if (status == S::Enabled) return "Enabled";
  if (status == S::Disabled) return "Disabled";
  return "Unavailable";
}

// Saves first and switches second, so after a failed write the display keeps the old language and
// still agrees with the stored preference. A value other than ko, ja or en selects the system
// language.
bool choose_language(SettingsState& state, std::string_view value, const std::filesystem::path& preferences) {
  const i18n::Language language = value == "ko"   ? i18n::kKorean
                                  : value == "ja" ? i18n::kJapanese
                                  : value == "en" ? i18n::kEnglish
                                                  : i18n::kSystem;
  try {
    i18n::save_language(preferences, language);
  } catch (const std::exception&) {
    state.status_note = "Could not save the display language. Please try again.";
    return false;
  }
  i18n::set_language(language);
  state.status_note.reset();
  return true;
}

void draw_language_row(SettingsState& state, const std::function<void()>& language_changed) {
  put(tr("Choose the launcher display language. Changes apply immediately."), fonts::Family::Proportional, 12.5f,
      theme::kText);
  ImGui::Dummy(ImVec2(0, 5));
  // The language names are left untranslated, so users can find their own whatever language is
  // displayed now.
  const std::vector<SelectOption> options = {
      {"system", tr("System default")}, {"en", "English"}, {"ko", "한국어"}, {"ja", "日本語"}};
  const i18n::Language chosen = i18n::preference();
  const std::string current(i18n::language_code(chosen));
  // Stays at the system default's label when no option matches the stored code.
  std::string current_label = options[0].label;
  for (const auto& o : options) {
    if (o.value == current) current_label = o.label;
  }
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = std::min(240.0f, std::max(1.0f, ImGui::GetContentRegionAvail().x));
  const auto picked = select("launcher-ui-language", at, ImVec2(at.x + width, at.y + 38), current, options, current_label);
  // select leaves the cursor wherever its own items put it, so it is set below the box again, 38
  // high plus a gap of 5.
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 38 + 5));
  ImGui::Dummy(ImVec2(0, 0));
  // The callback runs only after a successful save, and an empty one is skipped.
  if (picked && choose_language(state, *picked, i18n::preferences_path()) && language_changed) language_changed();
  if (state.status_note) put(tr(*state.status_note), fonts::Family::Proportional, 12.0f, theme::kSecondary);
}

namespace {

Action make(Action::Kind kind) {
  Action a;
  a.kind = kind;
  return a;
}

void about_block(const SettingsState& state, std::optional<Action>& action) {
  const bool searching = search_active(state.search);
  // Opened on each frame of a search, so a match inside the block is visible without a click.
  if (searching) ImGui::SetNextItemOpen(true, ImGuiCond_Always);
  if (!ImGui::CollapsingHeader(tr("About & Updates").c_str())) return;
  remote_view::about_updates_body(action);
}

void catalogue_card(SettingsState& state, audio_view::State& audio, std::optional<Action>& action) {
  const bool searching = search_active(state.search);
  const SectionText& s = section_text(state.section);
  tall_card(searching ? "Search results" : s.title, [&] {
    ImGui::Dummy(ImVec2(0, 4));
    put(tr(searching ? "Matching items across all settings." : s.description), fonts::Family::Proportional, 12.5f,
        theme::kSecondary);
    if (state.section == SettingsSection::General && !searching) {
      put(tr("OPEN AT LOGIN STATUS"), fonts::Family::Proportional, 11.0f, theme::kSecondary);
      put(tr(login_status_text(state.login_status)), fonts::Family::Proportional, 12.5f, kDarkGrey);
    }
    // Shown whichever section is selected, since a file that failed to load affects rows in
    // several of them.
    for (auto t : {SettingsTarget::Client, SettingsTarget::Host}) {
      if (auto it = state.load_errors.find(t); it != state.load_errors.end()) {
        put(it->second, fonts::Family::Proportional, 12.0f, theme::kError);
      }
    }
    if (state.notice) put(*state.notice, fonts::Family::Proportional, 12.0f, theme::kError);
    if (state.section == SettingsSection::Host && !searching) {
      if (ui_icons::action_row(tr("Connection requests and viewers"), i18n::text("연결 승인과 현재 접속자 관리"),
                               ui_icons::ActionIcon::Monitor, ui_icons::ActionTrailing::Chevron)
              .clicked) {
        action = make(Action::Kind::ShowSecurity);
      }
      if (state.status_note) put(tr(*state.status_note), fonts::Family::Proportional, 11.5f, theme::kSecondary);
    }
    if (state.section == SettingsSection::General && !searching && state.login_note) {
      put(tr(*state.login_note), fonts::Family::Proportional, 12.0f, theme::kError);
    }
    ImGui::Dummy(ImVec2(0, 6));
    draw_catalog(state, audio, action);
    if ((state.section == SettingsSection::General && !searching) ||
        (searching && text_search_matches(kAboutWords, state.search))) {
      about_block(state, action);
    }
  });
}

void host_cards(const PageInputs& inputs, std::optional<Action>& action) {
  titled_card("Connection method", [&] {
    put(tr("Manage incoming connections by ID and temporary password from Remote. Enable or disable this separately "
           "from personal or company computer registration."),
        fonts::Family::Proportional, 12.5f, theme::kSecondary, ImGui::GetContentRegionAvail().x);
    if (ui_icons::action_row(tr("Receive remote connections"), i18n::text("ID와 임시 비밀번호 관리"),
                             ui_icons::ActionIcon::Link, ui_icons::ActionTrailing::Chevron)
            .clicked) {
      action = make(Action::Kind::ShowRemote);
    }
    ImGui::Dummy(ImVec2(0, 8));
    put(tr("Manage access settings for account-registered computers below. Set up unattended access in the "
           "corresponding registration screen."),
        fonts::Family::Proportional, 12.5f, theme::kSecondary, ImGui::GetContentRegionAvail().x);
  });
  titled_card("Host settings scope", [&] {
    ImGui::Dummy(ImVec2(0, 4));
    put(tr("These settings save this user's host.conf. Restart the ordinary host to apply them. Unattended hosting is "
           "configured separately."),
        fonts::Family::Proportional, 12.5f, theme::kSecondary, ImGui::GetContentRegionAvail().x);
  });
  if (inputs.show_personal_hosting) {
    titled_card("My space · Personal hosting", [&] {
      ImGui::Dummy(ImVec2(0, 4));
      put(tr("Make this computer available in your account’s personal space. Company registration is a separate action."),
          fonts::Family::Proportional, 12.5f, theme::kSecondary, ImGui::GetContentRegionAvail().x);
      ImGui::Dummy(ImVec2(0, 8));
      // Busy is tested before running, so neither start nor stop can be clicked while a change is
      // under way.
      if (inputs.personal_busy) {
        ImGui::BeginDisabled();
        ui_icons::ActionButton("처리 중…").ui();
        ImGui::EndDisabled();
      } else if (inputs.personal_running) {
        put(tr("Host process running locally"), fonts::Family::Proportional, 12.5f, kGreen);
        if (ui_icons::ActionButton("호스팅 중지").ui().clicked) action = make(Action::Kind::StopPersonalHost);
      } else {
        put(tr(inputs.personal_registered ? "Hosting off" : "Not yet enabled"), fonts::Family::Proportional, 11.5f,
            theme::kSecondary);
        if (ui_icons::ActionButton("호스팅 켜기").ui().clicked) action = make(Action::Kind::RegisterPersonalHost);
      }
      // An empty optional prints no line at all, which keeps "not known" apart from "offline".
      if (inputs.personal_inventory) {
        // Not translated: the directory's own words for this computer's entry.
        put(*inputs.personal_inventory ? "Account inventory: online" : "Account inventory: offline",
            fonts::Family::Proportional, 11.5f, theme::kSecondary);
      }
      if (inputs.personal_status) put(*inputs.personal_status, fonts::Family::Proportional, 11.5f, theme::kSecondary);
    });
  }
  put(tr("Choosing a company space and registering this computer as a company asset are separate actions. Request "
         "registration below or use a registration key."),
      fonts::Family::Proportional, 12.5f, theme::kSecondary, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(0, 12));
  if (inputs.company_card) {
    // Assigned only when the card returns an action, so a click on one of the cards above is not
    // wiped out.
    if (auto card_action = inputs.company_card()) action = std::move(card_action);
    ImGui::Dummy(ImVec2(0, 12));
  }
}

}  // namespace

// Draws the whole page for one frame and returns the action clicked, if there was one. The section
// buttons, search field and clear button come before the cards, so the cards already follow a
// change made in the same frame.
std::optional<Action> draw_settings(SettingsState& state, audio_view::State& audio, const PageInputs& inputs) {
  std::optional<Action> action;
  view_title(tr("Settings"), tr("Manage defaults for this computer and new connections."));
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Four buttons share the width left by three gaps: with 400 available and a spacing of 8 each
  // gets 94, while 800 would give 194 and is held at 144.
  const float button_w = std::clamp((ImGui::GetContentRegionAvail().x - 3 * spacing) / 4, 72.0f, 144.0f);
  for (const auto& s : sections()) {
    // General starts the line and the others join it, which relies on sections() listing General
    // first.
    if (s.section != SettingsSection::General) ImGui::SameLine();
    ImGui::PushID(static_cast<int>(s.section));
    if (ui_icons::choice_button(tr(s.title), state.section == s.section, button_w).clicked) state.section = s.section;
    ImGui::PopID();
  }
  const float field_w = std::max(1.0f, ImGui::GetContentRegionAvail().x - 96 - spacing);
  const ImVec2 field_at = ImGui::GetCursorScreenPos();
  text_field("##settings-search", state.search, tr("Search setting names or descriptions"), field_w);
  const ImVec2 after = ImGui::GetCursorScreenPos();
  // The clear button is placed by hand to the right of the field, for which 96 was left free; the
  // cursor then goes back to where the field had left it.
  ImGui::SetCursorScreenPos(ImVec2(field_at.x + field_w + spacing, field_at.y));
  ui_icons::ActionButton clear("지우기");  // "Clear"
  if (clear.ui().clicked) state.search.clear();
  ImGui::SetCursorScreenPos(after);
  ImGui::Dummy(ImVec2(0, 4));
  // The cards scroll in a child of their own while the title, buttons and search field stay in
  // place. ImGui requires EndChild whatever BeginChild returned, so there must be no early return
  // in between.
  ImGui::BeginChild("settings", ImVec2(0, 0), false);
  const bool searching = search_active(state.search);
  if (state.section == SettingsSection::General && !searching) {
    titled_card("Language", [&] { draw_language_row(state, inputs.language_changed); });
    if (inputs.show_initial_setup) {
      titled_card("Initial setup", [&] {
        ImGui::Dummy(ImVec2(0, 4));
        put(tr("Choose whether to connect to another computer or explicitly register this computer as a company "
               "asset. Select your account space from Remote or Computers."),
            fonts::Family::Proportional, 12.5f, theme::kSecondary, ImGui::GetContentRegionAvail().x);
        ImGui::Dummy(ImVec2(0, 12));
        if (ui_icons::action_row(tr("Change initial setup"), i18n::text("계정 공간과 이 컴퓨터 등록 선택"),
                                 ui_icons::ActionIcon::Settings, ui_icons::ActionTrailing::Chevron)
                .clicked) {
          action = make(Action::Kind::ShowSetupChooser);
        }
      });
    }
  }
  if (state.section == SettingsSection::Host && !searching) host_cards(inputs, action);
  catalogue_card(state, audio, action);
  if (state.section == SettingsSection::Advanced && !searching) {
    const std::string files = tr("Configuration files");
    const bool open = ImGui::CollapsingHeader(files.c_str());
    // Reads the rectangle of the header just drawn, so it must come before configuration_files
    // adds further items.
    kit::current().button_centres[files] = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2, (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
    if (open) configuration_files(state);
  }
  ImGui::EndChild();
  return action;
}

}  // namespace qz_launcher::settings_view
