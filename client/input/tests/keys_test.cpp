// Key codes and the key map file, from tables of cases.
#include <gtest/gtest.h>

#include <fstream>

#include "base/log.hpp"
#include "client/input/client_key.hpp"
#include "client/input/keymap.hpp"

namespace {

namespace km = qz_stream::keymap;
using qz_stream::client_key::window_key_to_hid;

struct Lines {
  std::vector<std::string> lines;
  qz_base::log::ScopedSink sink{[this](bool, const std::string& l) { lines.push_back(l); }};
};

TEST(ClientKey, PhysicalKeysHaveTheirUsagesAndTheRestNone) {
  EXPECT_EQ(window_key_to_hid("KeyA"), 0x04);
  EXPECT_EQ(window_key_to_hid("Digit0"), 0x27);
  EXPECT_EQ(window_key_to_hid("Digit9"), 0x26);
  EXPECT_EQ(window_key_to_hid("ShiftLeft"), 0xE1);
  EXPECT_EQ(window_key_to_hid("F12"), 0x45);
  EXPECT_EQ(window_key_to_hid("CapsLock"), 0x39);
  for (const char* none : {"Insert", "NumLock", "Numpad1", "PrintScreen", "F13", "ContextMenu", "", "keya"}) {
    EXPECT_FALSE(window_key_to_hid(none)) << none;
  }
  EXPECT_EQ(qz_stream::client_key::code_of_scancode(4), "KeyA");
  EXPECT_EQ(qz_stream::client_key::code_of_scancode(0x49), "Insert");
}

TEST(KeyMap, NumbersAndKeyNames) {
  struct N {
    const char* text;
    std::optional<std::uint32_t> want;
  } numbers[] = {{"31", 31},        {"+31", 31},          {"0x1F", 31}, {"0X+1f", 31}, {"+0x1F", std::nullopt},
                 {"-1", std::nullopt}, {"", std::nullopt}, {"0x", std::nullopt}, {"4294967295", 4294967295u},
                 {"4294967296", std::nullopt}, {" 7 ", 7}};
  for (const auto& n : numbers) EXPECT_EQ(km::parse_number(n.text), n.want) << n.text;
  struct H {
    const char* text;
    std::optional<std::uint16_t> want;
  } names[] = {{"a", 0x04},      {"Z", 0x1D},      {"4", 0x21},       {"0", 0x27},    {"0x4", 0x04},
               {"F12", 0x45},    {"f+1", 0x3A},    {"f13", 0x68},     {"f24", 0x73},  {"f25", std::nullopt},
               {"CtrlLeft", 0xE0}, {"commandright", 0xE7}, {"hanja", 0x91}, {"0x10000", std::nullopt},
               {"12", std::nullopt}, {"", std::nullopt}};
  for (const auto& h : names) EXPECT_EQ(km::parse_hid(h.text), h.want) << h.text;
}

TEST(KeyMap, FileLinesWithTheirProblemsOnePerLine) {
  Lines out;
  auto map = km::KeyMap::parse("km",
                               "# whole-line comment\n"
                               "a = 1 # before any section\n"
                               "[CLIENT]\n"
                               "CapsLock = CtrlLeft  # Caps Lock is a Control\n"
                               "a = 4\n"
                               "f25 = a\n"
                               "native:-1 = a\n"
                               "native:0x+1F = b\n"
                               "native:+0x1F = a\n"
                               "=\n"
                               "q = nosuch\n"
                               "no equals sign\n"
                               "[Host]\r\n"
                               "a = 38\n"
                               "a = x38\n"
                               "[other]\n"
                               "b = c\n");
  const std::vector<std::string> want = {
      "km:2: entry before any [client]/[host] section; ignored",
      "km:6: unknown source key \"f25\"",
      "km:7: unknown source key \"native:-1\"",
      "km:9: unknown source key \"native:+0x1F\"",
      "km:10: unknown source key \"\"",
      "km:11: unknown HID usage \"nosuch\"",
      "km:12: expected `key = value`, got \"no equals sign\"",
      "km:15: host targets are numeric virtual keycodes, got \"x38\"",
      "km:16: unknown section [other]; entries below are ignored",
      "km:17: entry before any [client]/[host] section; ignored",
  };
  EXPECT_EQ(out.lines, want);
  EXPECT_EQ(map.client_entries(), 3u);
  EXPECT_EQ(map.host_entries(), 1u);
  EXPECT_EQ(map.remap_outgoing(km::kNoNative, 0x39), 0xE0);
  EXPECT_EQ(map.remap_outgoing(km::kNoNative, 0x04), 0x21) << "the value 4 is the digit key";
  EXPECT_EQ(map.remap_outgoing(31, std::nullopt), 0x05);
  EXPECT_EQ(map.remap_outgoing(km::kNoNative, 0x06), 0x06);
  EXPECT_EQ(map.remap_outgoing(km::kNoNative, std::nullopt), std::nullopt);
}

TEST(KeyMap, NativeEntriesWinAndKeysWithoutAUsageNeedOne) {
  Lines out;
  auto map = km::KeyMap::parse("km", "[client]\nnative:0x42 = a\nb = c\nnative:118 = insert\n");
  EXPECT_EQ(map.remap_outgoing(0x42, 0x05), 0x04);
  EXPECT_EQ(map.remap_outgoing(0x43, 0x05), 0x06);
  EXPECT_EQ(map.remap_outgoing(118, window_key_to_hid("Insert")), 0x49);
  EXPECT_EQ(map.remap_outgoing(119, window_key_to_hid("Insert")), std::nullopt);
  EXPECT_TRUE(out.lines.empty());
}

TEST(KeyMap, LoadingAMissingFileIsSilentAndAFileIsCounted) {
  Lines out;
  const auto dir = std::filesystem::temp_directory_path() / ("qz-keymap-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto none = km::KeyMap::load(dir / "keymap");
  EXPECT_EQ(none.client_entries(), 0u);
  EXPECT_TRUE(out.lines.empty());
  {
    std::ofstream f(dir / "keymap");
    f << "[CLIENT]\nCapsLock = CtrlLeft\n";
  }
  auto map = km::KeyMap::load(dir / "keymap");
  EXPECT_EQ(map.remap_outgoing(km::kNoNative, 0x39), 0xE0);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], "keymap " + (dir / "keymap").string() + ": 1 client, 0 host entries");
  {
    std::ofstream f(dir / "keymap");
    f << "[client]\na = \xC3\x28\n";
  }
  EXPECT_EQ(km::KeyMap::load(dir / "keymap").client_entries(), 0u);
  EXPECT_EQ(out.lines.size(), 2u);
  std::filesystem::remove_all(dir);
}

}  // namespace
