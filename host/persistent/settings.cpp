#include "host/persistent/run.hpp"

#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "codec/core.hpp"
#include "host/send/linkpolicy.hpp"

namespace qz_host::linux_persistent {

namespace {

using Args = std::vector<std::string>;

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool one_of(std::string_view a, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (a == n) return true;
  }
  return false;
}

// The saved settings are walked left to right: a setting that takes a value consumes the next
// saved argument, a later one overrides an earlier one.
class Walk {
 public:
  Walk(const Args& args, const std::function<void(const std::string&)>& warn) : args_(args), warn_(warn) {}

  PersistentHostSettings run() {
    for (i_ = 0; i_ < args_.size(); ++i_) step(args_[i_]);
    check_ranges();
    return s_;
  }

 private:
  const std::string& value(const std::string& name) {
    if (i_ + 1 >= args_.size()) qz_base::fail("missing {} value", name);
    return args_[++i_];
  }

  template <class T>
  T number(const std::string& name, const char* context) {
    const std::string& v = value(name);
    return qz_base::with_context(context, [&] { return qz_base::parse_int<T>(v); });
  }

  void step(const std::string& a) {
    if (a == "--fps") s_.fps = number<std::uint32_t>(a, "invalid host fps");
    else if (a == "--mbps") s_.mbps = number<std::uint32_t>(a, "invalid host bitrate");
    else if (a == "--port") s_.port = number<std::uint16_t>(a, "invalid host port");
    else if (a == "--encode-height") s_.encode_height = number<std::uint32_t>(a, "invalid encode height");
    else if (a == "--fec") s_.fec = static_cast<std::uint8_t>(qz_stream::linkpolicy::fec_from_str(value(a)));
    else if (a == "--congestion") {
      s_.congestion = static_cast<std::uint8_t>(qz_stream::linkpolicy::congestion_from_str(value(a)));
    } else if (a == "--chroma") chroma_ = qz_codec_core::chroma_from_str(value(a));
    else if (a == "--codec") codec(value(a));
    else if (a == "--encoder") encoder(value(a));
    else if (a == "--capture-backend") {
      const std::string& v = value(a);
      if (v != "x11" && v != "auto") qz_base::fail("persistent Linux host requires X11 capture");
    } else if (a == "--display") {
      if (value(a) != "0") qz_base::fail("persistent Linux host currently supports display zero only");
    } else if (a == "--idle-kick-time") {
      if (value(a) != "0") qz_base::fail("persistent Linux host does not support idle kick");
    } else if (a == "--upnp") s_.upnp = true;
    else if (a == "--no-upnp") s_.upnp = false;
    else if (a == "--stay-awake") s_.stay_awake = true;
    else if (a == "--no-clipboard") s_.clipboard = false;
    else if (a == "--require-local-approval") s_.require_local_approval = true;
    else if (one_of(a, {"--file-root", "--name", "--width", "--height", "--signal", "--signal-fp", "--key-path",
                        "--external-address"})) {
      (void)value(a);
    } else if (one_of(a, {"--capture", "--no-audio", "--idr-only", "--log-keys", "--log-input", "--show-cursor",
                          "--no-prestart-displays"})) {
    } else if (one_of(a, {"--no-input", "--lock-desktop", "--adaptive-scale", "--allow-microphone",
                          "--virtual-displays", "--kick-on-owner-disconnect"})) {
      qz_base::fail("{} is not supported by the persistent Linux host", a);
    } else {
      // A value that followed an unknown setting is reported as a setting of its own.
      warn_(fmt::format("persistent Linux host ignores saved setting {}", a));
    }
  }

  void codec(const std::string& v) {
    if (ascii_lower(v) == "auto") {
      s_.codec = static_cast<std::uint8_t>(qz_codec_core::Codec::H264);
      s_.codec_chosen = false;
      return;
    }
    s_.codec = static_cast<std::uint8_t>(qz_codec_core::codec_from_str(v));
    s_.codec_chosen = true;
  }

  void encoder(const std::string& raw) {
    const std::string v = ascii_lower(raw);
    if (v == "auto") s_.encoder = 0;
    else if (v == "nvenc") s_.encoder = 1;
    else if (one_of(v, {"sw", "cpu", "openh264", "software"})) s_.encoder = 4;
    else qz_base::fail("unsupported persistent Linux encoder {}", v);
  }

  void check_ranges() const {
    if (s_.port == 0) qz_base::fail("persistent host port must be nonzero");
    if (s_.fps < 1 || s_.fps > 60) qz_base::fail("persistent host fps out of range");
    if (s_.mbps < 1 || s_.mbps > 100) qz_base::fail("persistent host bitrate out of range");
    if (chroma_ != qz_codec_core::Chroma::Yuv420_8) {
      qz_base::fail("persistent Linux worker currently requires 8-bit 4:2:0 video");
    }
    if (s_.encode_height && (*s_.encode_height < 2 || *s_.encode_height > 8192)) {
      qz_base::fail("persistent Linux encode height out of range");
    }
  }

  const Args& args_;
  const std::function<void(const std::string&)>& warn_;
  std::size_t i_ = 0;
  PersistentHostSettings s_;
  qz_codec_core::Chroma chroma_ = qz_codec_core::Chroma::Yuv420_8;
};

}  // namespace

PersistentHostSettings settings_from_args(const Args& args, const std::function<void(const std::string&)>& warn) {
  return Walk(args, warn).run();
}

PersistentHostSettings settings_from_args(const Args& args) {
  return settings_from_args(args, [](const std::string& line) { qz_base::log::warn(line); });
}

}  // namespace qz_host::linux_persistent
