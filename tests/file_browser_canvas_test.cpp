// The file browser's canvas drawn headless (toolkit frames without a GPU, the toolkit's own font)
// over the model with the test in the worker's place: the pointer presses and drags at the
// canvas's fixed places, and what the model does or sends is checked.
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "client/files/canvas.hpp"
#include "client/files/window.hpp"
#include "tests/support/played_browser.hpp"

namespace {

using namespace qz_test::played_browser;
using vfb::Side;

// Textures are handles only; the glyphs wanted are noted.
struct FakeHost : vfb::DrawHost {
  void* create_texture(std::uint32_t, std::uint32_t, const std::vector<std::uint8_t>& rgba,
                       const std::string& label) override {
    labels.push_back(label);
    EXPECT_EQ(rgba.size(), 64u * 64u * 4u);
    return reinterpret_cast<void*>(labels.size());
  }
  void want_text(std::string_view text) override { wanted.emplace_back(text); }
  std::vector<std::string> labels;
  std::vector<std::string> wanted;
};

struct Point {
  float x, y;
};
// Centres of the canvas's controls (the canvas starts at the window's top-left corner).
Point pane_origin(Side side) { return side == Side::Local ? Point{20, 90} : Point{510, 90}; }
Point toolbar(Side side, int i) { return {pane_origin(side).x + 16 + 34.0f * i + 17, pane_origin(side).y + 94}; }
Point new_folder_button(Side side) { return {pane_origin(side).x + 311, pane_origin(side).y + 94}; }
Point delete_button(Side side) { return {pane_origin(side).x + 412, pane_origin(side).y + 94}; }
Point row(Side side, int i) { return {pane_origin(side).x + 16 + 60, pane_origin(side).y + 144 + 26.0f * i + 11}; }
constexpr Point kSend{442, 38}, kReceive{558, 38}, kCancel{829, 673}, kClose{933, 673}, kOutside{500, 60};

class Canvas : public ::testing::Test {
 protected:
  Canvas() {
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {1280, 800};
    io.DeltaTime = 1.0f / 60;
    io.KeyMap[ImGuiKey_Enter] = 13;
    io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  }
  ~Canvas() override { ImGui::DestroyContext(ctx_); }

  void frame() {
    ImGui::NewFrame();
    vfb::draw_browser(*m_.model, "host-1", host_);
    ImGui::Render();
  }
  void move(Point p) {
    ImGui::GetIO().MousePos = {p.x, p.y};
    frame();
  }
  void press(bool down) {
    ImGui::GetIO().MouseDown[0] = down;
    frame();
  }
  void click(Point p, bool ctrl = false) {
    ImGui::GetIO().KeyCtrl = ctrl;
    move(p);
    press(true);
    press(false);
    ImGui::GetIO().KeyCtrl = false;
    frame();
  }
  void drag(Point from, Point to) {
    move(from);
    press(true);
    move({(from.x + to.x) / 2, (from.y + to.y) / 2});
    move(to);
    press(false);
    frame();
  }
  // A button of a dialog window, the `index`-th of its row below the first line.
  Point dialog_button(const char* window, int index) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    EXPECT_NE(w, nullptr) << window;
    if (!w) return {0, 0};
    const ImGuiStyle& style = ImGui::GetStyle();
    const float line = ImGui::GetFrameHeight();
    float x = w->DC.CursorStartPos.x;
    const char* labels[] = {index < 2 ? (std::string_view(window) == "새 폴더" ? "만들기" : "삭제") : "", "취소"};
    for (int i = 0; i < index; ++i) x += ImGui::CalcTextSize(labels[i]).x + style.FramePadding.x * 2 + style.ItemSpacing.x;
    const float first = std::string_view(window) == "새 폴더" ? line : ImGui::GetTextLineHeight();
    return {x + 4, w->DC.CursorStartPos.y + first + style.ItemSpacing.y + line / 2};
  }
  void type(const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame();
  }
  void enter() {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[13] = true;
    frame();
    io.KeysDown[13] = false;
    frame();
  }
  // Both panes listed: three local files, a remote folder and two remote files.
  void listed(bool box = false) {
    m_.model->bind(live_.session(box));
    remote_ = {Entry{"docs", true, 0, 1'700'000'000, "d"}, file_entry("r1"), file_entry("r2")};
    m_.settle(files(3), remote_, {offer("box/a", "a"), offer("box/b", "b")});
    frame();
  }
  template <class W>
  std::vector<W> sent() {
    std::vector<W> out;
    for (auto& w : m_.take()) {
      if (auto* x = std::get_if<W>(&w)) out.push_back(std::move(*x));
    }
    return out;
  }

  ImGuiContext* ctx_ = ImGui::CreateContext();
  FakeHost host_;
  LiveConnection live_;
  PlayedModel m_;
  std::vector<Entry> remote_;
};

TEST_F(Canvas, RowSelectionByClickAndCtrlClick) {
  listed();
  auto& sel = m_.model->local_selection;
  click(row(Side::Local, 1));
  EXPECT_EQ(sel, (std::set<std::size_t>{1}));
  click(row(Side::Local, 2), true);
  click(row(Side::Local, 0), true);
  EXPECT_EQ(sel, (std::set<std::size_t>{0, 1, 2}));
  click(row(Side::Local, 1), true);  // removes only that row
  EXPECT_EQ(sel, (std::set<std::size_t>{0, 2}));
  click(row(Side::Local, 2));  // a plain click leaves one
  EXPECT_EQ(sel, (std::set<std::size_t>{2}));
  click(row(Side::Local, 5));  // below the last row: nothing
  EXPECT_EQ(sel, (std::set<std::size_t>{2}));
  EXPECT_TRUE(m_.model->remote_selection.empty());
  // Both icons were loaded once, under their names.
  EXPECT_EQ(host_.labels, (std::vector<std::string>{"file-browser-transfer", "browser-monitor"}));
}

TEST_F(Canvas, DraggingRowsBetweenPanes) {
  struct Case {
    const char* name;
    Side from;
    std::vector<std::size_t> selected;
    int row;
    Point to;
    std::vector<std::string> labels;  // of the jobs queued
    bool upload;
    Point display = {1280, 800};
    float wheel_right = 0;  // turns of the sideways wheel over the canvas before the drag
  };
  // A window the person shrank: the canvas scrolls, and the panes reach past its edges.
  constexpr Point kShrunk{700, 500};
  const Case cases[] = {
      {"an unselected row drags alone", Side::Local, {0, 2}, 1, row(Side::Remote, 4), {"f001"}, true},
      {"a selected row drags the selection", Side::Local, {0, 2}, 2, row(Side::Remote, 0), {"f000", "f002"}, true},
      {"remote rows onto the local pane download", Side::Remote, {}, 2, row(Side::Local, 3), {"r2"}, false},
      {"onto its own pane: nothing", Side::Local, {}, 1, row(Side::Local, 2), {}, true},
      {"outside both panes: nothing", Side::Local, {}, 1, kOutside, {}, true},
      {"past the right edge, over where the remote pane runs on: nothing", Side::Local, {}, 1, {750, 300}, {}, true,
       kShrunk},
      {"past the bottom edge, over where the remote pane runs on: nothing", Side::Local, {}, 1, {600, 505}, {}, true,
       kShrunk},
      {"shrunk, onto the part of the remote pane it shows", Side::Local, {}, 1, {600, 300}, {"f001"}, true, kShrunk},
      // Last: the canvas keeps its scroll for the rows after it.
      {"scrolled, past the left edge over where the local pane runs on: nothing", Side::Remote, {}, 2, {-30, 300}, {},
       false, kShrunk, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayedModel fresh;
    std::swap(m_.model, fresh.model);
    std::swap(m_.jobs, fresh.jobs);
    std::swap(m_.events, fresh.events);
    listed();
    auto& sel = c.from == Side::Local ? m_.model->local_selection : m_.model->remote_selection;
    sel = std::set<std::size_t>(c.selected.begin(), c.selected.end());
    ImGui::GetIO().DisplaySize = {c.display.x, c.display.y};
    frame();
    Point from = row(c.from, c.row);
    if (c.wheel_right > 0) {
      move(kOutside);
      ImGui::GetIO().MouseWheelH = -c.wheel_right;
      frame();
      // The rows moved left with the canvas, as far as the remote pane's shown part did.
      ASSERT_TRUE(m_.model->remote_rect);
      const float scrolled = pane_origin(Side::Remote).x - m_.model->remote_rect->x;
      ASSERT_GT(scrolled, 100) << "the canvas did not scroll sideways";
      from.x -= scrolled;
    }
    drag(from, c.to);
    EXPECT_FALSE(m_.model->drag);
    std::vector<std::string> labels;
    for (const auto& r : m_.model->rows) {
      labels.push_back(r.label);
      EXPECT_EQ(r.upload, c.upload);
    }
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(sel, std::set<std::size_t>(c.selected.begin(), c.selected.end())) << "a drag keeps the selection";
  }
}

TEST_F(Canvas, DoubleClickOpensFoldersOnly) {
  listed();
  ASSERT_TRUE(m_.take().empty());
  click(row(Side::Remote, 1));
  click(row(Side::Remote, 1));  // a file: selected, nothing opened
  EXPECT_TRUE(sent<vfb::work::ListRemote>().empty());
  click(row(Side::Remote, 0));
  click(row(Side::Remote, 0));
  const auto lists = sent<vfb::work::ListRemote>();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].path, "docs");
  EXPECT_EQ(m_.model->remote_dir, "docs");
  EXPECT_EQ(m_.model->remote_back, std::vector<std::string>{""});
}

TEST_F(Canvas, RemoteToolbarWithoutASession) {
  // Navigation only changes the remembered folder; nothing is asked of a host.
  frame();
  m_.take();
  m_.model->navigate_remote("a/b", true);
  click(toolbar(Side::Remote, 1));
  EXPECT_EQ(m_.model->remote_dir, "a");
  click(toolbar(Side::Remote, 1));
  EXPECT_EQ(m_.model->remote_dir, "");
  click(toolbar(Side::Remote, 1));  // at the top: nothing
  EXPECT_EQ(m_.model->remote_dir, "");
  EXPECT_EQ(m_.model->remote_back, (std::vector<std::string>{"", "a/b", "a"}));
  click(toolbar(Side::Remote, 0));  // back, without remembering
  EXPECT_EQ(m_.model->remote_dir, "a");
  EXPECT_EQ(m_.model->remote_back, (std::vector<std::string>{"", "a/b"}));
  EXPECT_TRUE(sent<vfb::work::ListRemote>().empty());
  // New folder and Delete stay shut on both panes.
  m_.model->local_selection = {0};
  for (Side side : {Side::Local, Side::Remote}) {
    click(new_folder_button(side));
    click(delete_button(side));
  }
  EXPECT_FALSE(m_.model->new_folder);
  EXPECT_FALSE(m_.model->delete_confirm);
}

TEST_F(Canvas, FileBoxModeLeavesOnlyRefresh) {
  listed(true);
  ASSERT_TRUE(m_.model->box_mode());
  m_.model->remote_selection = {0};
  for (int i = 0; i < 3; ++i) click(toolbar(Side::Remote, i));
  click(new_folder_button(Side::Remote));
  click(delete_button(Side::Remote));
  EXPECT_TRUE(m_.take().empty());
  EXPECT_FALSE(m_.model->new_folder);
  EXPECT_FALSE(m_.model->delete_confirm);
  click(toolbar(Side::Remote, 3));
  EXPECT_EQ(sent<vfb::work::ListBox>().size(), 1u);
}

TEST_F(Canvas, SendAndReceiveButtons) {
  m_.model->bind(live_.session());
  frame();
  m_.model->local_selection = {0};
  click(kSend);  // the panes are not listed yet
  EXPECT_TRUE(m_.model->rows.empty());
  m_.settle(files(3), {file_entry("r1")});
  m_.model->local_selection = {0, 2};
  click(kSend);
  ASSERT_EQ(m_.model->rows.size(), 2u);
  EXPECT_TRUE(m_.model->rows[0].upload);
  m_.model->remote_selection = {0};
  click(kReceive);
  ASSERT_EQ(m_.model->rows.size(), 3u);
  EXPECT_FALSE(m_.model->rows[2].upload);
  EXPECT_TRUE(m_.model->active);
  click(kCancel);
  EXPECT_TRUE(m_.model->queue.empty());
  EXPECT_TRUE(m_.model->active->cancel->load());
  EXPECT_FALSE(m_.model->close_requested);
  click(kClose);
  EXPECT_TRUE(m_.model->close_requested);
}

TEST_F(Canvas, NewFolderDialog) {
  listed();
  m_.take();
  const auto token_before = m_.model->mutation_token;
  click(new_folder_button(Side::Remote));
  ASSERT_TRUE(m_.model->new_folder);
  EXPECT_FALSE(token_before->load()) << "the old token is dropped, not set";
  EXPECT_NE(m_.model->mutation_token, token_before);
  frame();
  type("..");
  click(dialog_button("새 폴더", 0));  // not a valid name: Create stays disabled
  EXPECT_TRUE(m_.model->new_folder);
  EXPECT_TRUE(m_.take().empty());
  m_.model->new_folder->name = "new";
  frame();
  click(dialog_button("새 폴더", 0));
  EXPECT_FALSE(m_.model->new_folder);
  const auto made = sent<vfb::work::MakeFolder>();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "new");
  EXPECT_EQ(made[0].side, Side::Remote);
  EXPECT_EQ(made[0].token, m_.model->mutation_token);
  EXPECT_TRUE(made[0].permit);

  // Navigating elsewhere closes the dialog without creating anything.
  click(new_folder_button(Side::Remote));
  ASSERT_TRUE(m_.model->new_folder);
  m_.model->navigate_remote("docs", true);
  frame();
  EXPECT_FALSE(m_.model->new_folder);
  EXPECT_TRUE(sent<vfb::work::MakeFolder>().empty());
}

TEST_F(Canvas, DeleteDialog) {
  listed();
  m_.model->remote_delete_supported = true;
  m_.model->local_entries[1].delete_token.reset();
  m_.model->local_selection = {0, 1};
  click(delete_button(Side::Local));  // one selected entry has no token
  EXPECT_FALSE(m_.model->delete_confirm);
  m_.model->remote_selection = {1, 2};
  click(delete_button(Side::Remote));
  ASSERT_TRUE(m_.model->delete_confirm);
  frame();
  click(dialog_button("선택한 항목 삭제", 1));  // cancel
  EXPECT_FALSE(m_.model->delete_confirm);
  click(delete_button(Side::Remote));
  frame();
  click(dialog_button("선택한 항목 삭제", 0));
  const auto deleted = sent<vfb::work::Delete>();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].entries, (std::vector<Entry>{remote_[1], remote_[2]}));
  EXPECT_EQ(deleted[0].side, Side::Remote);
  EXPECT_FALSE(m_.model->delete_confirm);
}

TEST_F(Canvas, PathBarNavigatesOnEnterOnly) {
  listed();
  m_.take();
  click({pane_origin(Side::Remote).x + 200, pane_origin(Side::Remote).y + 57});
  type("docs");
  click(kOutside);  // leaving without Enter: the text stays, nothing is listed
  EXPECT_EQ(m_.model->remote_path_text, "/docs");
  EXPECT_TRUE(sent<vfb::work::ListRemote>().empty());
  click({pane_origin(Side::Remote).x + 200, pane_origin(Side::Remote).y + 57});
  type("/x");
  enter();
  const auto lists = sent<vfb::work::ListRemote>();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].path, "docs/x");
}

TEST_F(Canvas, FileBoxDragsOfferFilesOnly) {
  m_.model->bind(live_.session(true));
  std::vector<Entry> local = files(2);
  local.insert(local.begin(), Entry{"album", true, 0, 1'700'000'000, "d"});
  m_.settle(local, {}, {offer("box/a", "a")});
  frame();
  drag(row(Side::Local, 0), row(Side::Remote, 1));  // a folder: refused with its notice
  EXPECT_TRUE(m_.model->rows.empty());
  EXPECT_EQ(m_.notice(), "파일함은 파일만 지원합니다");
  drag(row(Side::Local, 2), row(Side::Remote, 1));
  ASSERT_EQ(m_.model->rows.size(), 1u);
  m_.settle(local, {});
  ASSERT_EQ(m_.transfers.size(), 1u);
  EXPECT_TRUE(m_.transfers[0].job.file_box) << "an upload into the File box is an offer";
  EXPECT_EQ(m_.transfers[0].job.label, "f001");
}

// A drag from the desktop is reported at the pointer inside the window, the scroll bars
// included: in a shrunk window the bar beside the remote pane is not the pane.
TEST_F(Canvas, DesktopDragsFindTheRemotePaneOnlyWhereItShows) {
  listed();
  ImGui::GetIO().DisplaySize = {700, 500};
  // The toolkit sizes scroll bars by the window's size of the frame before.
  frame();
  frame();
  const struct {
    const char* name;
    Point at;
    bool over_remote;
  } cases[] = {
      {"on the part of the remote pane the window shows", {600, 300}, true},
      {"on the vertical scroll bar, over where the remote pane runs on", {694, 300}, false},
      {"on the horizontal scroll bar, over where the remote pane runs on", {600, 494}, false},
      {"on the local pane", {200, 300}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_.model->hover_external(c.at.x, c.at.y);
    EXPECT_EQ(m_.model->external_hover.has_value(), c.over_remote);
  }
}

TEST(BrowserWindowSize, FirstSizeFromTheMonitor) {
  namespace fb = qz_stream::viewer_file_browser::native;
  struct Case {
    std::optional<fb::Monitor> monitor;
    qz_gpu::shell::Size size;
  };
  const Case cases[] = {
      {fb::Monitor{1280, 800, 1}, {1000, 700}},
      {fb::Monitor{1024, 600, 1}, {976, 514}},
      {fb::Monitor{1920, 1080, 2}, {912, 454}},
      {fb::Monitor{40, 60, 1}, {1, 1}},  // the room for panels leaves nothing: one point
      {std::nullopt, {1000, 700}},
  };
  for (const Case& c : cases) {
    const auto got = fb::initial_size(c.monitor);
    EXPECT_EQ(got, c.size) << (c.monitor ? c.monitor->width : 0) << "x" << (c.monitor ? c.monitor->height : 0);
  }
}

}  // namespace
