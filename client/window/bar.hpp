// The overlay build pass of the main window: the connection card while no picture is shown, the
// window's own title bar (wide, narrow and compact layouts, the host pill, the icon group, the
// window buttons), the status strip, the session menu cascade, the message and connection
// windows and the session notice. It draws with the GUI toolkit inside the overlay's frame and
// hands back chrome actions; it does not act on the viewer itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/overlay/chrome.hpp"
#include "client/overlay/menu.hpp"
#include "client/tools/toolbar.hpp"
#include "client/window/fonts.hpp"
#include "stream/session_tools/records.hpp"

struct ImDrawList;

namespace qz_client::linux {

using ChromeAction = viewer_menu_ui::MenuAction;

struct OverlayInputs {
  struct Card {
    std::string text;
    bool spinning = false;
  };
  std::optional<Card> placeholder;
  bool bar_visible = false;
  linux_chrome_ui::ChromeState chrome;
  std::string host_name;
  std::vector<std::string> display_labels;
  std::uint8_t selected_display = 0;
  std::array<std::string, 6> status_fields;
  bool expanded_bar = true;
  bool maximized = false;
  std::optional<std::string> session_notice;
  // Why a gamepad cannot be used; empty: nothing to say.
  std::string gamepad_warning;
  // The colour-format control's current message (a refusal, a retry), shown under its submenu.
  std::optional<std::string> video_format_message;
  // The remote-resolution submenu: its heading and rows, whether it may open, what to call when
  // it has just opened (the list is asked for then) and when one of its modes is chosen.
  std::optional<std::string> mode_header;
  std::vector<session_dialogs::ModeMenuRow> mode_rows;
  bool modes_allowed = false;
  std::function<void()> modes_opened;
  std::function<void(viewer_menu_ui::ModeRef)> select_mode;
};

// The left edge of the tools toolbar in the expanded bar of a window `width` points wide: 12
// points left of the minimise button, so that it ends where the bar's second control box does.
float toolbar_x(float width, bool expanded_bar);
// The toolbar's top edge in the bar.
inline constexpr float kToolbarTop = 9;

// The texts the overlay draws that never change; their characters are in the first atlas.
std::vector<std::string_view> overlay_fixed_texts();

// The bar's icons, drawn from lines and shapes (no bitmaps to load or scale), by the tools' icon
// set's numbers (16 expand, 17 fold, 24 close, 25 menu, 26 display, 27 zoom in, 28 zoom out,
// 29 fullscreen, 32 minimise, 33 maximise, 34 restore).
void draw_icon(ImDrawList* list, int number, float cx, float cy, float side, std::uint32_t colour);

class OverlayPass {
 public:
  explicit OverlayPass(client_overlay::OverlayFonts& fonts) : fonts_(fonts) {}

  // One frame, inside the toolkit's frame; `menu_open` is read and written.
  std::vector<ChromeAction> build(const OverlayInputs& in, bool& menu_open);

  // The session dialogs of this frame (inside the toolkit's frame): the notice toast and at most
  // one window; the request a button produced, for the tools to send. `busy`: a tools request
  // is outstanding.
  std::optional<session_dialogs::DialogCommand> dialogs(session_dialogs::State& state,
                                                        const std::optional<qz_stream::session_tools::Snapshot>& host,
                                                        bool busy);

  // The message window ("연결 정보" and others): title and text; none when closed.
  std::optional<std::pair<std::string, std::string>> message;
  // A window of the overlay is showing (the message window or a session dialog): keys and text
  // are the overlay's then, not the host's.
  bool dialog_open() const noexcept { return message.has_value() || session_window_; }
  // Whether (x, y) lies over something the overlay drew this frame that takes the pointer (the
  // menu's panels, the message window).
  bool takes_pointer(float x, float y) const;
  // A menu key pressed since the last frame. The toolkit's key state of this version sees only
  // keys still held when a frame begins, so a quick tap would be lost.
  void press_key(viewer_menu_ui::Key key) { keys_.push_back(key); }
  // The tools toolbar in a pill of kToolbarWidth x kToolbarHeight points with its top-left
  // corner at (x, y): four buttons of 29 x 28 points side by side, 3 points in, each with its
  // tooltip; left of it the line about the host's tools check, when there is one and the bar has
  // room for it beside its own controls. The enabled entry clicked this frame, if any.
  std::optional<linux_session_tools::ToolbarEntry> tools_toolbar(
      const std::array<linux_session_tools::ToolbarButton, 4>& buttons, const std::array<std::string, 4>& tooltips,
      const std::optional<std::string>& check_line, float x, float y);
  static constexpr float kToolbarMargin = 3, kToolbarWidth = 4 * 29.0f + 2 * kToolbarMargin,
                         kToolbarHeight = 28.0f + 2 * kToolbarMargin;
  // The whiteboard sidebar along the right edge from `top` down: its header with the close
  // button, the tool strip, the visibility switch, undo, clear and the status line. Clicks act
  // on `tools` at once.
  void board_panel(linux_session_tools::Tools& tools, float top);
  static constexpr float kSidebarWidth = 252.0f;
  static constexpr float kBoardPanelHeight = 602.0f;
  // The open tools panel (whiteboard or File box sidebar, participants popup), the end menu below
  // the toolbar and the key-combination window; clicks act on `tools` at once.
  void tools_panels(linux_session_tools::Tools& tools, float top, bool remote_input, bool session_ready);
  // Session icon `number` from the atlas, `side` points square around (cx, cy) in `colour`;
  // false when the atlas holds no icons (no usable font).
  bool session_icon(int number, float cx, float cy, float side, std::uint32_t colour);
  // The left edge of the menu button's holder and the menu's position of the last frame.
  float menu_x() const noexcept { return menu_x_; }
  // The menu changed what it shows while it was drawn (a submenu opened by hovering): the next
  // frame is to follow at once. Taken once.
  bool take_reshow() noexcept { return std::exchange(reshow_, false); }
  // What the last frame showed (tests read it): the menu's panels with their rows, root first
  // (none while the menu is closed), and the notice lines at the bottom of the window.
  struct DrawnPanel {
    viewer_menu_ui::Rect rect;
    viewer_menu_ui::Panel rows;
    float scroll = 0;  // how far its rows are scrolled up inside the frame
  };
  const std::vector<DrawnPanel>& drawn_menu() const noexcept { return drawn_menu_; }
  const std::vector<std::string>& drawn_notices() const noexcept { return drawn_notices_; }

 private:
  void card(const OverlayInputs& in, float inset);
  void bar(const OverlayInputs& in, bool& menu_open, std::vector<ChromeAction>& out);
  void strip(const OverlayInputs& in);
  void menu(const OverlayInputs& in, bool& menu_open, std::vector<ChromeAction>& out);
  void menu_rows(ImDrawList* l, std::size_t level, const viewer_menu_ui::Panel& panel, const viewer_menu_ui::Rect& rect,
                 float scroll, viewer_menu_ui::Activation& activation);
  // A panel taller than its room scrolls by this much per wheel notch, and keeps at least this
  // much room for its rows.
  static constexpr float kMenuWheelStep = 2 * viewer_menu_ui::kRow, kMenuMinRoom = 64;
  void windows();
  // A one-line window of the notices: `name` identifies it, `pivot_x` 0 anchors it at its left,
  // 0.5 at its centre.
  void notice_line(const char* name, const std::string& text, float x, float y, float pivot_x);
  std::optional<session_dialogs::DialogCommand> dialog_window(
      session_dialogs::State& state, const std::optional<qz_stream::session_tools::Snapshot>& host, bool busy);
  void edit_field(session_dialogs::State& state);
  // The custom quality editor's body; the command of its "적용" button.
  std::optional<session_dialogs::DialogCommand> quality_editor(
      session_dialogs::State& state, const std::optional<qz_stream::session_tools::Snapshot>& host, bool busy);
  bool button(const char* id, float x, float y, float w, float h, float radius, int icon, const char* tooltip,
              bool enabled);
  void text(client_overlay::OverlayFonts::Size size, float x, float y, std::uint32_t colour, std::string_view s,
            const float* clip = nullptr);
  float text_width(client_overlay::OverlayFonts::Size size, std::string_view s);

  // The tools' panels (tools_bar_panels.cpp).
  bool choice_button(float x, float y, float w, float h, std::string_view label, bool enabled);
  void board_rows(linux_session_tools::Tools& tools, float x0, float y0);
  void text_field(linux_session_tools::Tools& tools, float x, float y, float w, float h);
  void box_panel(linux_session_tools::Tools& tools, float left, float top, float width, float height);
  void box_zone(linux_session_tools::Tools& tools, float x, float y, float w, float h);
  void box_card(linux_session_tools::Tools& tools, const qz_stream::session_tools::SharedFile& entry, float x, float y,
                float w, float clip_top, float clip_bottom);
  void participants_popup(linux_session_tools::Tools& tools, float top);
  void shortcuts_window(linux_session_tools::Tools& tools, bool session_ready);
  void end_menu(linux_session_tools::Tools& tools, float right, float top, bool remote_input);
  float box_scroll_ = 0;
  float board_scroll_ = 0;
  float clip_top_ = 0;  // controls above this line (scrolled under a header) take no clicks
  std::optional<std::string> box_menu_;  // the own offer whose menu is open, by path
  struct { float x = 0, y = 0; } box_menu_at_;

  client_overlay::OverlayFonts& fonts_;
  ImDrawList* list_ = nullptr;
  viewer_menu_ui::Cascade cascade_;
  std::vector<viewer_menu_ui::Key> keys_;
  std::uint64_t last_menu_frame_ = 0;
  bool modes_panel_open_ = false;
  std::vector<viewer_menu_ui::Rect> panel_rects_;
  std::vector<float> menu_scroll_;         // per open level
  std::vector<std::size_t> scroll_path_;  // the cascade's path the scrolls belong to
  bool reshow_ = false;
  std::vector<DrawnPanel> drawn_menu_;
  std::vector<std::string> drawn_notices_;
  viewer_menu_ui::Rect message_rect_{};
  viewer_menu_ui::Rect notice_rect_{};
  viewer_menu_ui::Rect session_rect_{};
  viewer_menu_ui::Rect toolbar_rect_{};
  viewer_menu_ui::Rect sidebar_rect_{};
  bool session_window_ = false;
  std::vector<char> edit_buffer_;
  float menu_x_ = 0, menu_button_x_ = 0, menu_button_w_ = 29;
  float controls_right_ = 0;  // the right edge of the bar's middle controls this frame
};

}  // namespace qz_client::linux
