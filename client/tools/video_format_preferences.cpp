/*
 * Keeps one small JSON document per host key, written by set and read back by get, each checking
 * the directory before it touches a file. No directory or file means no saved choice; a malformed,
 * oversized or unknown document throws, and the caller shows that as a message.
 */
#include "client/tools/video_format_preferences.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "client/tools/private_store.hpp"
#include "stream/configdir.hpp"

namespace qz_stream::video_format_preferences {

namespace {

namespace ps = qz_client::tools::private_store;

constexpr ps::DirectoryTexts kDirTexts{"unsafe video format preferences directory",
                                       "unsafe video format preferences directory ownership or permissions"};

std::string file_name(const std::string& key) { return fmt::format("video-format-{}.json", key); }

}  // namespace

HostKey HostKey::authenticated(std::span<const std::string> parts, const quality_preferences::Fingerprint& fingerprint) {
  return {quality_preferences::authenticated_key("Quenzel video format preference v1", parts, fingerprint)};
}

Store Store::local() {
  const auto dir = qz_stream::configdir::dir();
  if (!dir) throw qz_base::Error("video format preferences directory unavailable");
  // A relative path would change with the working directory.
  if (!dir->is_absolute()) throw qz_base::Error("video format preferences directory must be absolute");
  return Store(*dir);
}

std::optional<VideoFormat> Store::get(const std::string& key) const {
  if (!ps::readable(dir_)) return std::nullopt;
  ps::check(dir_, kDirTexts);
  auto file = ps::open_existing(dir_ / file_name(key));
  if (!file) return std::nullopt;
  ps::check_regular(*file, kMaxFile, "invalid video format preference file");
  // The limit holds again while reading, as the file may grow after the check.
  const std::string text = ps::read_bounded(*file, kMaxFile, "video format preference file too large");
  Document doc;
  try {
    doc = qz_base::json::decode<Document>(text, {.max_bytes = kMaxFile});
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("invalid video format preference", e);
  }
  // The record refuses unknown fields, so a document with additional ones already fails in decode.
  if (doc.version != 1) throw qz_base::Error("unsupported video format preference version");
  return doc.format;
}

void Store::set(const std::string& key, VideoFormat format) const {
  // Only a write creates the directory; get leaves the disk as it is.
  if (!ps::readable(dir_)) ps::create(dir_);
  ps::check(dir_, kDirTexts);
  const std::string bytes = qz_base::json::encode(Document{1, format});
  // The same limit as in get, so nothing is written that could not be read back.
  if (bytes.size() > kMaxFile) throw qz_base::Error("video format preference too large");
  ps::replace(dir_, ".video-format-", file_name(key), bytes);
}

}  // namespace qz_stream::video_format_preferences
