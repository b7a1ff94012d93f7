#include "client/overlay/menu.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qz_client::viewer_menu_ui {

namespace {

MenuNode item(const char* label, std::uint16_t session) { return {NodeKind::Item, label, {0, 0, session}, {}}; }
MenuNode local(const char* label, std::uint8_t code, std::uint8_t param = 0) {
  return {NodeKind::Item, label, {code, param, 0}, {}};
}
MenuNode sub(const char* label, std::vector<MenuNode> children) {
  return {NodeKind::Submenu, label, {}, std::move(children)};
}
MenuNode separator() { return {NodeKind::Separator, "", {}, {}}; }

std::vector<MenuNode> make_tree() {
  return {
      sub("작업", {item("메모 남기기", 500),
                   sub("잠금", {item("지금 잠금", 501), item("세션 종료 시 잠금", 509),
                                item("원격 컴퓨터에서 로그아웃", 502)}),
                   sub("재부팅", {item("재부팅", 503), item("안전 모드로 재부팅", 504)}),
                   item("강제 종료 창 열기", 505),
                   sub("클립보드", {item("클립보드를 키 입력으로 붙여넣기", 507), local("클립보드 자동 동기화", 4),
                                    local("원격으로 한 번 전송", 5), item("원격으로부터 한 번 수신", 506)}),
                   local("키 조합 보내기", 6), local("연결 정보", 7), local("연결 목록 열기", 8),
                   item("원격 업데이트 확인", 520)}),
      sub("보기", {sub("입력 방식", {local("원격 제어", 2), local("보기 전용", 3)}),
                   sub("보기 크기 (이 창)", {local("축소", 9), local("최적 맞춤", 10), local("확대됨", 11),
                                             local("실제 크기", 12), local("확대", 13)}),
                   sub("전송 화질", {item("자동 선택", 514), item("속도 최적화", 515), item("품질 최적화", 516),
                                     item("사용자 지정 설정", 517), separator(), item("사용자 지정 설정 편집…", 523)}),
                   sub("색상 형식", {local("자동 선택", 1, 0), local("4:2:0 8-bit", 1, 1), local("4:2:2 10-bit", 1, 2)}),
                   separator(),
                   local("모니터", kLocalMonitor),
                   item("원격 화면 해상도", kDisplayModes),
                   separator(),
                   item("배경화면 숨기기", 508),
                   local("원격 커서 표시", 15),
                   separator(),
                   local("상태줄 표시/숨기기", 16),
                   local("전체 화면", 17),
                   local("상단 도구막대 접기", 18),
                   local("화면 새로 고침", 19),
                   sub("화면 내용 선택", {item("단일 창 선택...", 512), item("전체 데스크톱 보기", 513)}),
                   {NodeKind::Unavailable, "세션을 탭에 표시", {}, {}}}),
      sub("통신", {item("화이트보드 열기", 522), item("참가자 표시", 519), local("원격 컴퓨터 소리 재생", 20)}),
      sub("파일 & 기타", {local("파일 전송", 21), item("파일 공유", 521), item("대시보드", 518)}),
  };
}

bool is_radio(const MenuAction& a) { return a.code == kLocalColorFormat || (a.code == 0 && a.payload >= 514 && a.payload <= 517); }

bool opens_child(const Row& r) { return r.child && r.enabled; }

std::optional<std::size_t> first_enabled(const Panel& p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!p[i].separator && !p[i].info && p[i].enabled) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> step(const Panel& p, std::optional<std::size_t> from, bool down) {
  std::vector<std::size_t> enabled;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!p[i].separator && !p[i].info && p[i].enabled) enabled.push_back(i);
  }
  if (enabled.empty()) return std::nullopt;
  if (!from) return down ? enabled.front() : enabled.back();
  auto it = std::find(enabled.begin(), enabled.end(), *from);
  if (it == enabled.end()) return down ? enabled.front() : enabled.back();
  const std::size_t k = static_cast<std::size_t>(it - enabled.begin());
  return down ? enabled[(k + 1) % enabled.size()] : enabled[(k + enabled.size() - 1) % enabled.size()];
}

}  // namespace

const std::vector<MenuNode>& session_tree() {
  static const std::vector<MenuNode> tree = make_tree();
  return tree;
}

Panel rows_panel(const std::vector<MenuNode>& nodes, const MenuInput& in, bool show_info) {
  Panel out;
  for (const auto& n : nodes) {
    Row r;
    r.label = n.label;
    switch (n.kind) {
      case NodeKind::Separator: r.separator = true; break;
      case NodeKind::Unavailable: r.enabled = false; break;
      case NodeKind::Submenu:
        r.child = true;
        r.children = &n.children;
        r.show_info = std::string_view(n.label) == "색상 형식";
        break;
      case NodeKind::Item:
        r.action = n.action;
        r.radio = is_radio(n.action);
        r.checked = in.is_checked && in.is_checked(n.action);
        if (n.action.code == kLocalMonitor) {
          r.child = true;
          r.opens = PanelKind::Monitor;
          r.enabled = (!in.is_enabled || in.is_enabled(n.action)) && !in.display_choices.empty();
        } else if (n.action.code == 0 && n.action.payload == kDisplayModes) {
          r.child = true;
          r.opens = PanelKind::Modes;
          r.enabled = in.modes_allowed;
        } else {
          r.enabled = !in.is_enabled || in.is_enabled(n.action);
        }
        break;
    }
    out.push_back(std::move(r));
  }
  if (show_info && !in.info_lines.empty()) {
    Row sep;
    sep.separator = true;
    out.push_back(sep);
    for (const auto& line : in.info_lines) {
      Row r;
      r.label = line;
      r.info = true;
      r.enabled = false;
      out.push_back(std::move(r));
    }
  }
  return out;
}

Panel monitor_panel(const MenuInput& in) {
  Panel out;
  for (const auto& c : in.display_choices) {
    Row r;
    r.label = c.label;
    r.checked = c.checked;
    r.display = c.value;
    out.push_back(std::move(r));
  }
  return out;
}

Panel modes_panel(const MenuInput& in) {
  Panel out;
  if (in.mode_header || in.mode_rows.empty()) {
    Row r;
    r.label = in.mode_header.value_or("지원 해상도 확인 중…");
    r.enabled = false;
    out.push_back(std::move(r));
  }
  for (const auto& m : in.mode_rows) {
    Row r;
    r.label = m.label;
    r.separator = m.separator;
    r.checked = m.checked;
    r.mode = m.mode;
    // A monitor heading is a row nothing can choose.
    r.enabled = m.mode.has_value();
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Panel> Cascade::panels(const std::vector<MenuNode>& root, const MenuInput& in) const {
  std::vector<Panel> out{rows_panel(root, in, false)};
  for (std::size_t k = 0; k < path.size(); ++k) {
    const Panel& parent = out.back();
    if (path[k] >= parent.size() || !opens_child(parent[path[k]])) break;
    const Row& r = parent[path[k]];
    if (r.opens == PanelKind::Monitor) {
      out.push_back(monitor_panel(in));
    } else if (r.opens == PanelKind::Modes) {
      out.push_back(modes_panel(in));
    } else {
      out.push_back(rows_panel(*r.children, in, r.show_info));
    }
  }
  return out;
}

KeyOutcome key(Cascade& c, const std::vector<MenuNode>& root, const MenuInput& in, Key k) {
  KeyOutcome out;
  if (k == Key::Escape) {
    c.path.clear();
    c.selection.clear();
    out.close = true;
    return out;
  }
  c.keyboard = true;
  auto panels = c.panels(root, in);
  // Cut the path where an opening row no longer opens anything.
  c.path.resize(panels.size() - 1);
  c.selection.resize(panels.size());
  const std::size_t level = panels.size() - 1;
  const Panel& deepest = panels[level];
  auto& sel = c.selection[level];
  switch (k) {
    case Key::Left:
      if (level > 0) {
        c.path.pop_back();
        c.selection.pop_back();
      }
      break;
    case Key::Down:
    case Key::Up:
      sel = step(deepest, sel, k == Key::Down);
      break;
    case Key::Right:
    case Key::Enter: {
      std::optional<std::size_t> at = sel;
      if (!at || *at >= deepest.size() || !deepest[*at].enabled) at = first_enabled(deepest);
      if (!at) break;
      sel = at;
      const Row& r = deepest[*at];
      if (opens_child(r)) {
        c.path.push_back(*at);
        Panel child = c.panels(root, in).back();
        c.selection.push_back(first_enabled(child));
      } else if (k == Key::Enter && r.enabled) {
        if (r.display) out.activation.display = r.display;
        if (r.action) out.activation.action = r.action;
        if (r.mode) out.activation.mode = r.mode;
        if (out.activation.action || out.activation.display || out.activation.mode) {
          c.path.clear();
          c.selection.clear();
          out.close = true;
        }
      }
      break;
    }
    default: break;
  }
  return out;
}

float panel_width(float widest_label, float screen_width) {
  const float w = std::max(widest_label + 58.0f, 156.0f);
  return std::min(w, std::max(screen_width - 20.0f, 120.0f));
}

float row_offset(const Panel& panel, std::size_t index) {
  float h = 0;
  for (std::size_t i = 0; i < index && i < panel.size(); ++i) {
    h += panel[i].separator ? kSeparator : panel[i].info ? kInfoLine : kRow;
  }
  return h;
}

float panel_height(const Panel& panel) {
  if (panel.empty()) return kRow + kFrame;
  return row_offset(panel, panel.size()) + kFrame;
}

namespace {

bool inside(const Rect& r, const Rect& bounds) {
  return r.x >= bounds.x && r.y >= bounds.y && r.right() <= bounds.right() && r.bottom() <= bounds.bottom();
}
bool overlaps(const Rect& a, const Rect& b) {
  return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}
bool free_at(const Rect& r, const Rect& bounds, const std::vector<Rect>& placed) {
  if (!inside(r, bounds)) return false;
  return std::none_of(placed.begin(), placed.end(), [&](const Rect& p) { return overlaps(r, p); });
}

}  // namespace

std::optional<Rect> place_child(const Rect& parent, float row_top, float width, float height, const Rect& bounds,
                                const std::vector<Rect>& placed) {
  const float h = std::min(height, bounds.h);
  const float top = std::clamp(row_top - 5.0f, bounds.y, std::max(bounds.y, bounds.bottom() - h));
  const Rect right{parent.right() + 1, top, width, h};
  if (free_at(right, bounds, placed)) return right;
  const Rect left{parent.x - width - 1, top, width, h};
  if (free_at(left, bounds, placed)) return left;
  float lowest = parent.bottom(), highest = parent.y;
  for (const auto& p : placed) {
    lowest = std::max(lowest, p.bottom());
    highest = std::min(highest, p.y);
  }
  const float below = std::max(0.0f, bounds.bottom() - lowest - 1);
  const float above = std::max(0.0f, highest - bounds.y - 1);
  if (std::max(below, above) <= kFrame) return std::nullopt;
  const float x = std::clamp(parent.x, bounds.x, std::max(bounds.x, bounds.right() - width));
  if (above <= below) return Rect{x, lowest + 1, width, std::min(h, below)};
  const float hh = std::min(h, above);
  return Rect{x, highest - 1 - hh, width, hh};
}

std::string actual_format_label(std::uint8_t codec, std::uint8_t chroma) {
  static constexpr const char* kChroma[] = {"4:2:0 8-bit", "4:2:2 10-bit", "4:2:0 10-bit", "4:4:4 8-bit", "4:4:4 10-bit"};
  const char* c = codec == 0 ? "H.264" : codec == 1 ? "HEVC" : "알 수 없는 코덱";
  const char* f = chroma < 5 ? kChroma[chroma] : "알 수 없는 색상 형식";
  return fmt::format("현재 형식: {} · {}", c, f);
}

}  // namespace qz_client::viewer_menu_ui
