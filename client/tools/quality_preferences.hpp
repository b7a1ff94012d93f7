// The viewer's saved quality per host: the host key derived from the host's authenticated
// identity, the saved preference, the document "quality-preferences.json" of the profile
// directory and the store that reads it and rewrites it under the lock file
// "quality-preferences.lock"; and the quality state the session dialogs keep for the bound host.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream/session_tools/records.hpp"

namespace qz_stream::quality_preferences {

using session_tools::Quality;
using session_tools::QualitySettings;
using session_tools::Request;
using Fingerprint = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxFile = 262'144;
inline constexpr std::size_t kMaxHosts = 1024;

// 64 lowercase hexadecimal digits of SHA-256 over "{label}\0", each part with its 64-bit
// big-endian length, and the pinned certificate fingerprint.
std::string authenticated_key(std::string_view label, std::span<const std::string> parts, const Fingerprint& fingerprint);

struct HostKey {
  std::string text;
  static HostKey authenticated(std::span<const std::string> parts, const Fingerprint& fingerprint);
  friend bool operator==(const HostKey&, const HostKey&) = default;
};

struct Preference {
  Quality preset = Quality::auto_;
  QualitySettings settings;
  friend bool operator==(const Preference&, const Preference&) = default;

  // The request that asks a host with these capabilities for the preference; none when the
  // preference is unusable or the host offers no fitting request.
  std::optional<Request> request(std::span<const std::string> capabilities) const;
};
QZ_JSON_RECORD_DENY_UNKNOWN(Preference, preset, settings)

// The hosts of the document by key; a key written twice keeps its later value.
struct Hosts {
  std::map<std::string, Preference> map;
  friend bool operator==(const Hosts&, const Hosts&) = default;
};

struct Document {
  std::uint8_t version = 1;
  Hosts hosts;
  friend bool operator==(const Document&, const Document&) = default;

  void validate() const;
  // The file's exact indented layout.
  std::string encode() const;
  static Document decode(std::string_view text);
};
QZ_JSON_RECORD_DENY_UNKNOWN(Document, version, hosts)

class Store {
 public:
  explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // The store of the current profile; throws when there is none or it is not absolute.
  static Store local();

  std::optional<Preference> get(const std::string& key) const;
  // Saves, or forgets with none.
  void set(const std::string& key, const std::optional<Preference>& preference) const;
  static Document read_document(const std::filesystem::path& dir);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace qz_stream::quality_preferences


template <>
struct qz_base::json::Codec<qz_stream::quality_preferences::Hosts> {
  using Hosts = qz_stream::quality_preferences::Hosts;
  using Map = std::map<std::string, qz_stream::quality_preferences::Preference>;
  static std::string expecting() { return "a map"; }
  static void decode(ValueRef v, Hosts& out, Source source) {
    if (!v.is_object()) v.invalid_type(expecting());
    out.map.clear();
    for (const Member m : v.members()) {
      qz_stream::quality_preferences::Preference p;
      Codec<qz_stream::quality_preferences::Preference>::decode(m.value(), p, source);
      out.map.insert_or_assign(std::string(m.key()), p);
    }
  }
  static void encode(Writer& w, const Hosts& v) { Codec<Map>::encode(w, v.map); }
  static void debug(std::string& out, const Hosts& v) { Codec<Map>::debug(out, v.map); }
};

namespace qz_stream::quality_state {

using quality_preferences::Preference;
using session_tools::QualitySettings;

struct QualityDraft {
  bool remember = false;
  QualitySettings settings;
};

struct State {
  std::string message;
  std::optional<Preference> saved;
  QualitySettings custom{session_tools::ColorQuality::true_color, 70, session_tools::VideoStreaming::adaptive};
  std::optional<bool> pending;
  Preference pending_preference;

  QualityDraft draft(const std::optional<session_tools::Snapshot>& snapshot) const;
  void requested(const session_tools::Request& request, bool remember);
  std::optional<bool> reject_pending(std::string message);
};

}  // namespace qz_stream::quality_state
