/*
 * Checks the table of editable settings: which keys exist, which values an edit may take, how a
 * value is stored in a `Conf` and how it is labelled. `field` finds a row by key, and the tests
 * pass that row to `validate_edit`, `write`, `read`, `choices` or `choice_label`. Validation also
 * receives the saved document, because some values are allowed or refused depending on another
 * key. An empty value is meaningful throughout: it usually stands for the default, and for toggles
 * it means on.
 */
#include "stream/setting_catalogue.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace qz_stream::settings;

// Searches the groups in the order listed and returns the first match, so a key present in both a
// host and a client group yields the host row. The loop works on a copy of each group, so the
// returned reference relies on groups being views of rows that outlive the call. An unknown key
// throws, which fails the test that asked for it.
const SettingField& field(std::string_view key) {
  for (auto group : {host_fields(), client_fields(), hotkey_fields(), account_fields(), gamepad_fields(),
                     network_fields()}) {
    for (const auto& f : group) {
      if (f.key == key) return f;
    }
  }
  throw std::runtime_error("no field " + std::string(key));
}

// `count` is the number of repeats, not bytes: a two-byte unit repeated 32 times gives 64 bytes.
std::string utf8_repeat(std::string_view unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(SettingCatalogue, GroupsHoldEveryKeyOnceInTheirFiles) {
  // The sizes are pinned, so adding or removing a row means changing the number here too.
  EXPECT_EQ(host_fields().size(), 27u);
  EXPECT_EQ(client_fields().size(), 23u);
  EXPECT_EQ(hotkey_fields().size(), 14u);
  EXPECT_EQ(account_fields().size(), 4u);
  EXPECT_EQ(gamepad_fields().size(), 5u);
  EXPECT_EQ(network_fields().size(), 7u);
  // Within one file a key must not be edited by two rows.
  std::set<std::string_view> host, client;
  for (const auto& f : host_fields()) EXPECT_TRUE(host.insert(f.key).second) << f.key;
  for (auto group : {client_fields(), hotkey_fields(), account_fields(), gamepad_fields()}) {
    for (const auto& f : group) EXPECT_TRUE(client.insert(f.key).second) << f.key;
  }
  // A network row can belong to the host file, the client file or both, so it is tested against
  // each set it claims. `signal` is in both, while `port` and `client-port` each stay on their own
  // side.
  for (const auto& f : network_fields()) {
    if (network_field_in_host(f)) {
      EXPECT_TRUE(host.insert(f.key).second) << f.key;
    }
    if (network_field_in_client(f)) {
      EXPECT_TRUE(client.insert(f.key).second) << f.key;
    }
  }
  EXPECT_TRUE(host.count("signal") && client.count("signal") && host.count("port") && !client.count("port"));
  EXPECT_TRUE(client.count("client-port") && !host.count("client-port"));
}

TEST(SettingCatalogue, ValidateEditTable) {
  // The document is empty so that no saved partner value influences these results.
  Conf empty;
  struct Case {
    std::string key;
    std::string value;
    std::optional<std::string> message;
  };
  const std::string bad_name = "computer name must be 128 characters or fewer";
  // The rows sit on the edges of each rule. A plus sign is accepted in a port but a leading space
  // is not, and 4294967296 is one more than a 32-bit unsigned number can hold. Length limits use
  // different units: `name` counts UTF-16 units, whereas `display-name` and `audio-output-device`
  // count bytes, so 32 two-byte letters exactly fill the 64 bytes. An empty value passes for `fps`
  // but not for `audio-codec`, whose message then shows two spaces.
  const std::vector<Case> cases = {
      {"privacy-mode", "", "Privacy Mode is not available on this platform"},
      {"privacy-mode", "off", "Privacy Mode is not available on this platform"},
      {"fps", "25", "unsupported value 25 for Initial Frame Rate"},
      {"fps", "30", std::nullopt},
      {"fps", "", std::nullopt},
      {"audio-codec", "", "unsupported value  for Audio Codec"},
      {"port", "0", "host port must be between 1 and 65535"},
      {"port", "65535", std::nullopt},
      {"port", "65536", "host port must be between 1 and 65535"},
      {"port", "+80", std::nullopt},
      {"port", " 80", "host port must be between 1 and 65535"},
      {"port", "-1", "host port must be between 1 and 65535"},
      {"client-port", "0", std::nullopt},
      {"client-port", "65536", "client port must be between 0 and 65535"},
      {"encode-height", "0", "value must be a positive number"},
      {"encode-height", "4294967296", "value must be a positive number"},
      {"window", "1600X900", "window size must be WIDTHxHEIGHT"},
      {"window", "0x900", "window width and height must be positive numbers"},
      {"window", "1600x", "window width and height must be positive numbers"},
      {"window", "1600x900", std::nullopt},
      {"display", "-1", "display must be a non-negative number"},
      {"local-display", "0", std::nullopt},
      {"idle-kick-timer", "5", std::nullopt},
      {"idle-kick-timer", "5m", "idle timer must be a non-negative number"},
      {"audio-volume", "100", std::nullopt},
      {"audio-volume", "101", "audio volume must be a whole number from 0 to 100"},
      {"gamepad-deadzone", "90", std::nullopt},
      {"gamepad-deadzone", "0.5", std::nullopt},
      {"gamepad-deadzone", "90.1", "deadzone must be between 0 and 90 percent"},
      {"gamepad-deadzone", "-1", "deadzone must be between 0 and 90 percent"},
      {"gamepad-deadzone", "NaN", "deadzone must be between 0 and 90 percent"},
      {"name", " pc", "computer name must not have leading or trailing spaces"},
      {"name", utf8_repeat("\xF0\x9F\x98\x80", 64), std::nullopt},   // 128 UTF-16 units
      {"name", utf8_repeat("\xF0\x9F\x98\x80", 65), bad_name},       // 130 units
      {"name", utf8_repeat("a", 129), bad_name},
      {"name", "pc\x01x", "computer name must not contain control characters"},
      {"file-root", "relative/dir", "file transfer folder must be an absolute path without control characters or edge spaces"},
      {"file-root", "/srv/share", std::nullopt},
      {"signal-fp", std::string(64, 'A'), std::nullopt},
      {"signal-fp", std::string(63, 'a'), "fingerprint must be exactly 64 hexadecimal characters"},
      {"signal-fp", std::string(63, 'a') + "g", "fingerprint must be exactly 64 hexadecimal characters"},
      {"display-name", std::string(65, 'a'), "display name must be at most 64 UTF-8 bytes, without edge spaces or control characters"},
      {"display-name", utf8_repeat("\xC3\xA9", 32), std::nullopt},
      {"audio-output-device", std::string(513, 'a'), "output device name must be at most 512 bytes without control characters or edge spaces"},
      {"audio-output-device", "hw:0 ", "output device name must be at most 512 bytes without control characters or edge spaces"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_edit(empty, field(c.key), c.value), c.message) << c.key << " = '" << c.value << "'";
  }
}

TEST(SettingCatalogue, EncoderCodecAndChromaAreCheckedAgainstTheSavedPartner) {
  struct Case {
    std::string saved;  // the document's text
    std::string key;
    std::string value;
    bool ok;
  };
  // The rule holds in both directions: a saved codec limits the chroma, and a saved chroma limits
  // the codec. "auto" and an empty codec are compatible with the partners here, since the choice
  // stays open. For example, a saved `chroma = 444` refuses `h264`, which supports only 4:2:0 at 8
  // bits.
  const std::vector<Case> cases = {
      {"encoder = sw\n", "codec", "hevc", false},
      {"encoder = sw\n", "codec", "h264", true},
      {"encoder = sw\n", "codec", "", true},
      {"codec = HEVC\n", "encoder", "sw", false},  // case is ignored
      {"codec = auto\n", "encoder", "sw", true},
      {"codec = h264\n", "chroma", "420-10", false},
      {"codec = h264\n", "chroma", "420", true},
      {"codec = auto\n", "chroma", "444-10", true},
      {"chroma = 444\n", "codec", "h264", false},
  };
  for (const auto& c : cases) {
    auto message = validate_edit(Conf::parse(c.saved), field(c.key), c.value);
    EXPECT_EQ(!message.has_value(), c.ok) << c.saved << c.key << "=" << c.value << ": " << message.value_or("");
  }
  // The table checks only whether an edit is refused; the wording is checked once for each of the
  // two rules.
  EXPECT_EQ(validate_edit(Conf::parse("encoder = sw\n"), field("codec"), "hevc"),
            "CPU encoding requires Automatic or H.264 Video Codec");
  EXPECT_EQ(validate_edit(Conf::parse("codec = h264\n"), field("chroma"), "420-10"),
            "H.264 supports 4:2:0 8-bit only; choose HEVC or Automatic for 10-bit or 4:4:4");
}

TEST(SettingCatalogue, ReadAndWriteOfTheSpecialToggles) {
  struct Case {
    std::string before;
    std::string key;
    std::string value;
    std::string after;
  };
  // Toggles are stored by the presence of a key, and which state leaves a key behind differs
  // between them. `capture` is present when on, while `no-upnp` is present when off, and turning
  // it on removes `upnp` as well. `auto-host` writes one of two opposite keys and drops the
  // others, so the file cannot hold contradicting entries after a write. For an ordinary key such
  // as `fps`, an empty value removes the line and a new value replaces it in place.
  const std::vector<Case> cases = {
      {"auto-personal-host =\nauto-host =\n", "auto-host", "off", "automatic-team-host-disabled =\n"},
      {"automatic-team-host-disabled =\nauto-personal-host = 1\n", "auto-host", "", "auto-host =\n"},
      {"# keep\nupnp =\nno-upnp =\n", "no-upnp", "", "# keep\n"},
      {"upnp =\n", "no-upnp", "off", "no-upnp =\n"},
      {"capture =\n", "capture", "off", ""},
      {"", "capture", "", "capture =\n"},
      {"no-audio =\n", "no-audio", "", ""},
      {"fps = 30\n", "fps", "", ""},
      {"fps = 30\nname = a\n", "fps", "120", "fps = 120\nname = a\n"},
  };
  for (const auto& c : cases) {
    Conf doc = Conf::parse(c.before);
    write(doc, field(c.key), c.value);
    EXPECT_EQ(doc.to_text(), c.after) << c.key << "=" << c.value << " on " << c.before;
    // Reading back must give the value just written, also for toggles whose stored key means the
    // opposite.
    EXPECT_EQ(read(doc, field(c.key)), c.value) << c.key;
  }
  // Host Automatically is On unless it was switched off, whatever its own key says.
  EXPECT_EQ(read(Conf{}, field("auto-host")), "");
  // With both keys in the file, the one that switches hosting off wins.
  EXPECT_EQ(read(Conf::parse("auto-host =\nautomatic-team-host-disabled =\n"), field("auto-host")), "off");
  EXPECT_EQ(read(Conf::parse("no-input =\n"), field("no-input")), "off");
  EXPECT_EQ(read(Conf{}, field("no-input")), "");
}

TEST(SettingCatalogue, ChoicesAndLabels) {
  // The order is part of the expectation: here the empty, default value comes second, while for
  // `capture` it comes first.
  EXPECT_EQ(choices(field("fullscreen")),
            (std::vector<OwnedChoice>{{"off", "Windowed"}, {"", "Fullscreen"}}));
  EXPECT_EQ(choices(field("capture")), (std::vector<OwnedChoice>{{"", "On"}, {"off", "Off"}}));
  EXPECT_EQ(choices(field("fps")).size(), 3u);
  // A free-text field offers no choices, so an empty list distinguishes it from a field with a
  // fixed set.
  EXPECT_TRUE(choices(field("name")).empty());
  struct Case {
    std::string key, value, label;
  };
  // An unlisted number still gets its unit, so a saved 25 reads "25 fps" although validation
  // refuses it, and "+25" keeps its sign. Text that is no number is shown unchanged for `fps`, but
  // `renderer` and `block-daisy-chain` mark an unknown value as unsupported. For a toggle, a value
  // that is not empty, such as "x", reads as Off.
  const std::vector<Case> cases = {
      {"fps", "", "60 fps"},          {"fps", "25", "25 fps"},          {"fps", "+25", "+25 fps"},
      {"mbps", "15", "15 Mbps"},      {"fps", "fast", "fast"},          {"renderer", "metal", "Unsupported: metal"},
      {"renderer", "gl", "gl"},       {"block-daisy-chain", "owner", "Unsupported: owner"},
      {"capture", "", "On"},          {"capture", "x", "Off"},          {"name", "pc", "pc"},
  };
  for (const auto& c : cases) EXPECT_EQ(choice_label(field(c.key), c.value), c.label) << c.key << "=" << c.value;
}

}  // namespace
