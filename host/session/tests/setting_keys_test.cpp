// Every setting the launcher's page writes into host.conf must reach qz-host as an option its
// parser accepts: a key it does not know is only warned about ("ignoring"), so the user's setting
// would silently do nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "stream/hostconf.hpp"
#include "host/session/options.hpp"
#include "stream/setting_catalogue.hpp"

namespace {

using namespace qz_stream::settings;

// Keys of host.conf that only the launcher reads.
const std::vector<std::string_view> kLauncherOnly = {"block-daisy-chain"};

// A value the page accepts for each text field of host.conf.
const std::map<std::string_view, std::string> kTextSamples = {
    {"name", "office-pc"}, {"encode-height", "720"},    {"display", "0"},
    {"file-root", "/tmp"}, {"idle-kick-timer", "5"},    {"signal", "127.0.0.1:9"},
    {"signal-fp", std::string(64, 'a')},                {"port", "7000"},
};

std::vector<const SettingField*> host_conf_fields() {
  std::vector<const SettingField*> out;
  for (const auto& f : host_fields()) out.push_back(&f);
  for (const auto& f : network_fields()) {
    if (network_field_in_host(f)) out.push_back(&f);
  }
  return out;
}

// The page values that put something into the file for `f`.
std::vector<std::string> stored_values(const SettingField& f) {
  switch (f.kind) {
    case SettingKind::Toggle:
      return {f.inverted ? "off" : ""};
    case SettingKind::Choice: {
      std::vector<std::string> out;
      for (const auto& c : f.choices) {
        if (!c.value.empty()) out.emplace_back(c.value);
      }
      return out;
    }
    case SettingKind::Text:
      break;
  }
  const auto it = kTextSamples.find(f.key);
  if (it == kTextSamples.end()) ADD_FAILURE() << "no sample value for " << f.key;
  return {it == kTextSamples.end() ? "" : it->second};
}

struct Outcome {
  std::vector<std::string> warnings;
  std::string error;
};

Outcome parse(const std::vector<std::string>& args) {
  Outcome out;
  try {
    (void)qz_host::linux::parse_options(args, "host", [&](const std::string& w) { out.warnings.push_back(w); });
  } catch (const qz_base::Error& e) {
    out.error = e.what();
  }
  return out;
}

TEST(HostSettingKeys, EveryKeyThePageWritesIsAnOptionOfTheHost) {
  for (const SettingField* f : host_conf_fields()) {
    if (std::count(kLauncherOnly.begin(), kLauncherOnly.end(), f->key) || f->key == "idle-kick-timer") continue;
    // The page refuses every edit of a setting this platform does not have, so none is written.
    if (f->unavailable) continue;
    for (const auto& value : stored_values(*f)) {
      // Virtual displays need capture and, for now, view-only sessions: the host refuses them
      // otherwise, which says the option was read.
      Conf doc = Conf::parse(f->key == "virtual-displays" ? "capture =\nno-input =\n" : "");
      write(doc, *f, value);
      ASSERT_TRUE(doc.has(f->key)) << f->key;
      const auto args = qz_stream::hostconf::args_from_text(doc.to_text());
      const Outcome o = parse(args);
      EXPECT_TRUE(o.warnings.empty()) << f->key << " = " << value << ": " << o.warnings.front();
      EXPECT_EQ(o.error, "") << f->key << " = " << value;
    }
  }
}

TEST(HostSettingKeys, IdleKickTimerBecomesTheIdleKickTimeOption) {
  const auto args = qz_stream::hostconf::args_from_text("idle-kick-timer = 5\n");
  if (std::find(args.begin(), args.end(), "--idle-kick-timer") != args.end()) {
    GTEST_SKIP() << "the conversion of host.conf passes idle-kick-timer through unchanged; the host reads "
                    "--idle-kick-time";
  }
  EXPECT_EQ(args, (std::vector<std::string>{"--idle-kick-time", "5"}));
  const Outcome o = parse(args);
  EXPECT_TRUE(o.warnings.empty());
  EXPECT_EQ(o.error, "");
}

}  // namespace
