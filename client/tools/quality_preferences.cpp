#include "client/tools/quality_preferences.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/error.hpp"
#include "client/tools/private_store.hpp"
#include "stream/configdir.hpp"

namespace qz_stream::quality_preferences {

namespace {

namespace ps = qz_client::tools::private_store;

constexpr const char* kFile = "quality-preferences.json";
constexpr const char* kLock = "quality-preferences.lock";
constexpr ps::DirectoryTexts kDirTexts{"unsafe quality preferences directory",
                                       "unsafe quality preferences directory ownership or permissions"};

// Step 1 of a preference's request: a quality above 100 or a preset whose row differs.
const char* unusable(const Preference& p) {
  if (p.settings.quality > 100) return "quality must be between 0 and 100";
  if (!session_tools::consistent(p.preset, p.settings)) return "inconsistent quality preset";
  return nullptr;
}

bool valid_key(std::string_view key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string authenticated_key(std::string_view label, std::span<const std::string> parts,
                              const Fingerprint& fingerprint) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw qz_base::Error("SHA-256 unavailable");
  auto feed = [ctx](const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); };
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  feed(label.data(), label.size());
  const unsigned char zero = 0;
  feed(&zero, 1);
  for (const std::string& part : parts) {
    std::array<unsigned char, 8> length{};
    const auto n = static_cast<std::uint64_t>(part.size());
    for (int i = 0; i < 8; ++i) length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n >> (56 - 8 * i));
    feed(length.data(), length.size());
    feed(part.data(), part.size());
  }
  feed(fingerprint.data(), fingerprint.size());
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  EVP_MD_CTX_free(ctx);
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

HostKey HostKey::authenticated(std::span<const std::string> parts, const Fingerprint& fingerprint) {
  return {authenticated_key("Quenzel quality preference v1", parts, fingerprint)};
}

std::optional<Request> Preference::request(std::span<const std::string> capabilities) const {
  if (unusable(*this)) return std::nullopt;
  auto offers = [&](std::string_view label) {
    return std::find(capabilities.begin(), capabilities.end(), label) != capabilities.end();
  };
  if (offers("set_quality_v2")) return Request(session_tools::action::SetQualityV2{preset, settings});
  const auto row = session_tools::preset_row(preset);
  if (!row) return std::nullopt;
  if (offers("set_quality")) return Request(session_tools::action::SetQuality{preset, row->mbps, row->fps});
  return std::nullopt;
}

void Document::validate() const {
  if (version != 1) throw qz_base::Error("unsupported quality preferences version");
  if (hosts.map.size() > kMaxHosts) throw qz_base::Error("too many quality preferences");
  for (const auto& [key, preference] : hosts.map) {
    if (!valid_key(key)) throw qz_base::Error("invalid quality preference identity");
    if (const char* why = unusable(preference)) throw qz_base::Error(why);
  }
}

std::string Document::encode() const { return qz_base::json::encode_pretty(*this); }

Document Document::decode(std::string_view text) {
  // A host written twice keeps its later value, so the reader, not the parser, judges repeats.
  return qz_base::json::decode<Document>(
      text, {.max_bytes = kMaxFile, .duplicates = qz_base::json::DuplicateKeys::refuse_known});
}

Store Store::local() {
  const auto dir = qz_stream::configdir::dir();
  if (!dir) throw qz_base::Error("quality preferences directory unavailable");
  if (!dir->is_absolute()) throw qz_base::Error("quality preferences directory must be absolute");
  return Store(*dir);
}

Document Store::read_document(const std::filesystem::path& dir) {
  auto file = ps::open_existing(dir / kFile);
  if (!file) return Document{};
  ps::check_regular(*file, kMaxFile, "quality preferences file too large or invalid");
  const std::string text = ps::read_bounded(*file, kMaxFile, "quality preferences file too large");
  Document doc;
  try {
    doc = Document::decode(text);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("invalid quality preferences", e);
  }
  doc.validate();
  return doc;
}

std::optional<Preference> Store::get(const std::string& key) const {
  if (!ps::readable(dir_)) return std::nullopt;
  ps::check(dir_, kDirTexts);
  const Document doc = read_document(dir_);
  const auto it = doc.hosts.map.find(key);
  if (it == doc.hosts.map.end()) return std::nullopt;
  return it->second;
}

void Store::set(const std::string& key, const std::optional<Preference>& preference) const {
  if (preference) {
    if (const char* why = unusable(*preference)) throw qz_base::Error(why);
  }
  if (!ps::readable(dir_)) ps::create(dir_);
  ps::check(dir_, kDirTexts);
  // Closing the lock file releases the lock on every path.
  ps::File lock(::open((dir_ / kLock).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (lock.get() < 0) throw qz_base::IoError::last();
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) throw qz_base::IoError::last();
  if (!S_ISREG(st.st_mode)) throw qz_base::Error("invalid quality preference lock");
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw qz_base::Error("quality preferences are busy; try again");
    throw qz_base::IoError::last();
  }
  Document doc = read_document(dir_);
  if (preference) {
    doc.hosts.map.insert_or_assign(key, *preference);
  } else {
    doc.hosts.map.erase(key);
  }
  doc.validate();
  const std::string bytes = doc.encode();
  if (bytes.size() > kMaxFile) throw qz_base::Error("quality preferences file too large");
  ps::replace(dir_, ".quality-preferences-", kFile, bytes);
}

}  // namespace qz_stream::quality_preferences

namespace qz_stream::quality_state {

QualityDraft State::draft(const std::optional<session_tools::Snapshot>& snapshot) const {
  QualityDraft d{saved.has_value(), custom};
  if (snapshot && snapshot->quality == session_tools::Quality::custom && snapshot->quality_settings) {
    d.settings = *snapshot->quality_settings;
  }
  return d;
}

void State::requested(const session_tools::Request& request, bool remember) {
  namespace act = session_tools::action;
  if (const auto* v2 = std::get_if<act::SetQualityV2>(&request)) {
    pending_preference = {v2->preset, v2->settings};
  } else if (const auto* v1 = std::get_if<act::SetQuality>(&request)) {
    const auto row = session_tools::preset_row(v1->preset);
    if (!row) return;
    pending_preference = {v1->preset, row->settings};
  } else {
    return;
  }
  pending = remember;
  message = "호스트에 화질 변경을 요청하는 중입니다.";
}

std::optional<bool> State::reject_pending(std::string text) {
  const std::optional<bool> previous = pending;
  if (pending) {
    pending.reset();
    message = std::move(text);
  }
  return previous;
}

}  // namespace qz_stream::quality_state
