#include "launcher/shell/fonts.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "launcher/shell/font_data.hpp"

namespace qz_launcher::fonts {

namespace {

using font_data::Weight;

struct Installed {
  std::map<std::pair<Family, int>, ImFont*> fonts;  // size in hundredths of a point
  std::set<char32_t> wanted;                        // what the atlas was built with
  // Every character a drawn text ever brought. Kept across rebuilds: a text drawn before the last
  // rebuild (a list's own names, a dialog opened earlier) is drawn again later and needs its
  // glyphs in every atlas that follows, not only in the one built right after it came.
  std::set<char32_t> asked;
  bool dirty = false;
};

Installed& installed() {
  static Installed s;
  return s;
}

std::string missing_line(Weight weight, const std::string& path) {
  return weight == Weight::Regular ? "Quenzel font " + path + " unavailable; Korean and Japanese texts cannot be shown"
                                   : "Quenzel font " + path + " unavailable; using the regular Korean and Japanese face";
}

// The CJK collections, read once and kept for the life of the process (the atlas reads them in
// place).
const std::vector<char>* collection(Weight weight, std::vector<std::string>& warnings) {
  static std::mutex mutex;
  // By path: a file is read once for the life of the process and then used in place.
  static std::map<std::string, std::unique_ptr<std::vector<char>>> files;
  static std::set<std::string> warned;
  std::lock_guard lock(mutex);
  const std::string path = font_data::cjk_collection(weight);
  if (auto it = files.find(path); it != files.end()) {
    if (!it->second) warnings.push_back(missing_line(weight, path));
    return it->second.get();
  }
  std::unique_ptr<std::vector<char>> data;
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (!ec && bytes > 0 && in) {
    data = std::make_unique<std::vector<char>>(bytes);
    if (!in.read(data->data(), std::streamsize(bytes))) data.reset();
  }
  if (!data) {
    const std::string line = missing_line(weight, path);
    if (warned.insert(path).second) std::fprintf(stderr, "%s\n", line.c_str());
    warnings.push_back(line);
  }
  auto* raw = data.get();
  files[path] = std::move(data);
  return raw;
}

Weight weight_of(Family f) {
  switch (f) {
    case Family::Semibold: return Weight::Medium;
    case Family::Bold: return Weight::Bold;
    default: return Weight::Regular;
  }
}

std::span<const std::uint8_t> inter_of(Family f) {
  switch (f) {
    case Family::Semibold: return font_data::inter_medium();
    case Family::Bold: return font_data::inter_bold();
    default: return font_data::inter_regular();
  }
}

}  // namespace

const std::vector<Face>& faces() {
  static const std::vector<Face> list = {
      {Family::Proportional, 13.0f}, {Family::Proportional, 11.0f}, {Family::Proportional, 12.0f},
      {Family::Proportional, 14.0f}, {Family::Monospace, 13.0f},    {Family::Semibold, 11.0f},
      {Family::Semibold, 12.5f},     {Family::Semibold, 13.0f},     {Family::Semibold, 14.0f},
      {Family::Semibold, 26.0f},     {Family::Bold, 26.0f},
  };
  return list;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) out.push_back(cp);
    i += ok ? len : 1;
  }
  return out;
}

InstallReport install_fonts(ImGuiIO& io, i18n::Language language, float ppp) {
  InstallReport report;
  Installed& st = installed();
  const auto start = std::chrono::steady_clock::now();
  // The characters: ASCII, the catalogue's texts in the display language (and English, which
  // every language shows in places), and whatever drawn texts brought.
  std::set<char32_t> wanted;
  for (char32_t c = 0x20; c < 0x7F; ++c) wanted.insert(c);
  for (char32_t c : {U'…', U'·', U'—', U'–', U'’', U'“', U'”', U'•', U'×', U'→', U'　'}) wanted.insert(c);
  const i18n::Language lang = language == i18n::kSystem ? i18n::system_language() : language;
  for (const auto& row : i18n::rows()) {
    for (char32_t c : code_points(row.en)) wanted.insert(c);
    const std::string_view local = lang == i18n::kKorean ? row.ko : lang == i18n::kJapanese ? row.ja : row.en;
    for (char32_t c : code_points(local)) wanted.insert(c);
  }
  wanted.insert(st.asked.begin(), st.asked.end());
  report.glyphs = wanted.size();

  ImVector<ImWchar> ranges;
  ImFontGlyphRangesBuilder builder;
  for (char32_t c : wanted) {
    if (c <= 0xFFFF) builder.AddChar(static_cast<ImWchar>(c));
  }
  builder.BuildRanges(&ranges);
  // The atlas keeps a pointer to the ranges: they live with the installation.
  static ImVector<ImWchar> kept_ranges;
  kept_ranges.swap(ranges);

  release(io);
  io.Fonts->Clear();
  st.fonts.clear();
  const bool japanese_first = lang == i18n::kJapanese;
  const int first_face = japanese_first ? font_data::kJapaneseFace : font_data::kKoreanFace;
  const int second_face = japanese_first ? font_data::kKoreanFace : font_data::kJapaneseFace;
  for (const Face& face : faces()) {
    const float px = face.size * ppp;
    // The atlas is told it owns the data so that it does not copy it (a copy of a CJK collection
    // is 20 MB a face); `release` takes that back before the atlas could free it.
    ImFontConfig latin;
    latin.FontDataOwnedByAtlas = true;
    latin.OversampleH = 2;
    latin.OversampleV = 1;
    auto inter = inter_of(face.family);
    std::snprintf(latin.Name, sizeof(latin.Name), "inter %d/%g", int(face.family), double(face.size));
    ImFont* f = io.Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(inter.data()), int(inter.size()), px, &latin,
                                               kept_ranges.Data);
    const std::vector<char>* cjk = collection(weight_of(face.family), report.warnings);
    if (!cjk) cjk = collection(Weight::Regular, report.warnings);
    if (cjk) {
      for (int face_no : {first_face, second_face}) {
        ImFontConfig merge;
        merge.MergeMode = true;
        merge.FontDataOwnedByAtlas = true;
        merge.FontNo = face_no;
        merge.OversampleH = 1;
        merge.OversampleV = 1;
        io.Fonts->AddFontFromMemoryTTF(const_cast<char*>(cjk->data()), int(cjk->size()), px, &merge, kept_ranges.Data);
      }
    }
    st.fonts[{face.family, int(face.size * 100 + 0.5f)}] = f;
  }
  io.FontGlobalScale = 1.0f / ppp;
  io.FontDefault = st.fonts.begin()->second;
  for (auto& [key, f] : st.fonts) {
    if (key.first == Family::Proportional && key.second == 1300) io.FontDefault = f;
  }
  io.Fonts->Build();
  unsigned char* pixels = nullptr;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &report.atlas_width, &report.atlas_height);
  report.atlas_bytes = std::uint64_t(report.atlas_width) * report.atlas_height * 4;
  report.build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  st.wanted = std::move(wanted);
  st.dirty = false;
  return report;
}

void release(ImGuiIO& io) {
  for (ImFontConfig& cfg : io.Fonts->ConfigData) cfg.FontDataOwnedByAtlas = false;
}

ImFont* font(Family family, float size) {
  Installed& st = installed();
  ImFont* best = nullptr;
  int best_diff = 1 << 30;
  const int want = int(size * 100 + 0.5f);
  for (auto& [key, f] : st.fonts) {
    if (key.first != family) continue;
    const int diff = std::abs(key.second - want);
    if (diff < best_diff) {
      best_diff = diff;
      best = f;
    }
  }
  return best ? best : ImGui::GetFont();
}

bool note_text(std::string_view text) {
  Installed& st = installed();
  bool fresh = false;
  for (char32_t c : code_points(text)) {
    if (c >= 0x20 && st.asked.insert(c).second && !st.wanted.count(c)) fresh = true;
  }
  if (fresh) st.dirty = true;
  return fresh;
}

bool needs_rebuild() { return installed().dirty; }

void request_rebuild() { installed().dirty = true; }

bool covers(const ImFont* f, std::string_view text) {
  for (char32_t c : code_points(text)) {
    if (c < 0x20 || c > 0xFFFF) continue;
    if (!const_cast<ImFont*>(f)->FindGlyphNoFallback(static_cast<ImWchar>(c))) return false;
  }
  return true;
}

std::vector<char32_t> missing_glyphs() {
  std::vector<char32_t> out;
  const Installed& st = installed();
  // Every character ever asked for, not only those the atlas was built with: one that a rebuild
  // left out is exactly what a page would show as a box.
  std::set<char32_t> all = st.wanted;
  all.insert(st.asked.begin(), st.asked.end());
  for (const auto& [key, f] : st.fonts) {
    for (char32_t c : all) {
      // Blanks and control characters draw nothing of their own.
      if (c <= 0x20 || c > 0xFFFF || c == U'\u3000') continue;
      if (!f->FindGlyphNoFallback(static_cast<ImWchar>(c))) out.push_back(c);
    }
    if (!out.empty()) break;
  }
  return out;
}

}  // namespace qz_launcher::fonts
