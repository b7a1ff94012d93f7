// Every setting the launcher's page writes into the viewer's `config` must reach qz-client as an
// option its parser accepts: an unknown one is only reported as "ignoring", so the user's setting
// would silently do nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "client/session/conf.hpp"
#include "client/session/options.hpp"
#include "stream/setting_catalogue.hpp"

namespace {

using namespace qz_stream::settings;

// Keys of config that only the launcher reads.
const std::vector<std::string_view> kLauncherOnly = {"auto-start", "auto-host", "no-trust-prompt",
                                                     "hotkey-accept-all", "hotkey-kick-all"};
// Read by the viewer's audio output from the file itself, never passed as options.
const std::vector<std::string_view> kReadFromFile = {"audio-output-device", "audio-volume"};

const std::map<std::string_view, std::string> kTextSamples = {
    {"window", "1600x900"},     {"local-display", "0"},        {"display-name", "Ann"},
    {"gamepad-deadzone", "10"}, {"client-port", "0"},          {"signal", "127.0.0.1:9"},
    {"signal-fp", std::string(64, 'a')}, {"audio-output-device", "hw:0"}, {"audio-volume", "50"},
};

std::vector<const SettingField*> config_fields() {
  std::vector<const SettingField*> out;
  for (auto group : {client_fields(), hotkey_fields(), account_fields(), gamepad_fields()}) {
    for (const auto& f : group) out.push_back(&f);
  }
  for (const auto& f : network_fields()) {
    if (network_field_in_client(f)) out.push_back(&f);
  }
  return out;
}

std::vector<std::string> stored_values(const SettingField& f) {
  if (f.kind == SettingKind::Toggle) return {f.inverted ? "off" : ""};
  if (f.kind == SettingKind::Choice) {
    std::vector<std::string> out;
    for (const auto& c : f.choices) {
      if (!c.value.empty()) out.emplace_back(c.value);
    }
    return out;
  }
  if (f.key.starts_with("hotkey-")) return {std::string(f.hint == "none" ? "Ctrl+Alt+F12" : f.hint)};
  const auto it = kTextSamples.find(f.key);
  if (it == kTextSamples.end()) ADD_FAILURE() << "no sample value for " << f.key;
  return {it == kTextSamples.end() ? "" : it->second};
}

bool listed(const std::vector<std::string_view>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

TEST(ClientSettingKeys, EveryKeyThePageWritesIsAnOptionOfTheViewer) {
  for (const SettingField* f : config_fields()) {
    if (listed(kLauncherOnly, f->key)) continue;
    // The page refuses every edit of a setting this platform does not have, so none is written.
    if (f->unavailable) continue;
    for (const auto& value : stored_values(*f)) {
      Conf doc;
      write(doc, *f, value);
      ASSERT_TRUE(doc.has(f->key)) << f->key;
      const auto args = qz_stream::clientconf::parse(doc.to_text());
      if (listed(kReadFromFile, f->key)) {
        EXPECT_TRUE(args.empty()) << f->key;
        continue;
      }
      qz_client::linux::ClientOptions options;
      std::string error, printed;
      {
        qz_base::log::ScopedSink sink([&](bool, const std::string& line) { printed += line + "\n"; });
        try {
          qz_client::linux::parse_arguments(args, options);
        } catch (const qz_base::Error& e) {
          error = e.what();
        }
      }
      EXPECT_EQ(printed.find("ignoring"), std::string::npos) << f->key << " = " << value << ": " << printed;
      EXPECT_EQ(error, "") << f->key << " = " << value;
    }
  }
}

}  // namespace
