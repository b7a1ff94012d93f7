// The "key = value" settings files of every program (`config`, `host.conf`, `launcher.conf`, ...).
//
// Users edit these files by hand, several programs read them and the launcher rewrites them, so
// the document keeps every line in order: comments, blank lines and lines it does not understand
// survive a rewrite. A line is an entry when, after trimming, it does not start with '#' and has
// a non-empty key before its first '='; the value is the trimmed rest (it may hold '=' and '#').
// Keys compare byte for byte; the last entry of a key wins. A file is written through a private
// temporary file and a rename, never through a symbolic link, and `save_changes` applies only the
// keys this program changed, so edits that another program made meanwhile are kept.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qz_stream::settings {

// One line of a document.
struct Line {
  // An entry; key and value are trimmed.
  struct KeyValue {
    std::string key;
    std::string value;
    bool operator==(const KeyValue&) const = default;
  };
  // Any other line, as read (untrimmed, without its line end).
  struct Verbatim {
    std::string text;
    bool operator==(const Verbatim&) const = default;
  };

  std::variant<KeyValue, Verbatim> content;

  static Line key_value(std::string key, std::string value) { return Line{KeyValue{std::move(key), std::move(value)}}; }
  static Line verbatim(std::string text) { return Line{Verbatim{std::move(text)}}; }
  const KeyValue* entry() const noexcept { return std::get_if<KeyValue>(&content); }
  const Verbatim* verbatim_line() const noexcept { return std::get_if<Verbatim>(&content); }
  bool operator==(const Line&) const = default;
};

class Conf {
 public:
  // Checks a merged document before `save_changes_checked` writes it; throws to refuse.
  using Check = std::function<void(const Conf&)>;

  Conf() = default;

  // Reads a file's text. Never fails.
  static Conf parse(std::string_view text);
  // The file's text: "key = value", "key =" for an empty value, verbatim lines as they are,
  // every line ending in a line feed.
  std::string to_text() const;

  const std::vector<Line>& lines() const noexcept { return lines_; }

  // The value of the last entry with `key`.
  std::optional<std::string> get(std::string_view key) const;
  bool has(std::string_view key) const;
  // Collapses every entry of `key` into one entry with `value` where the first one stood, or
  // appends it at the end when there was none. Never fails.
  void set(std::string_view key, std::string_view value);
  // Removes every entry with `key`; verbatim lines stay.
  void remove(std::string_view key);

  // Reads a UTF-8 file. A missing file is an empty document; any other failure (a directory,
  // no permission, bytes that are not UTF-8) is thrown.
  static Conf try_load(const std::filesystem::path& path);
  // Like try_load, with every failure read as an empty document.
  static Conf load(const std::filesystem::path& path) noexcept;

  // Writes the whole document to `path` through a temporary file in the same directory (given
  // the old file's permission bits), flushed and renamed into place. A symbolic link at `path`
  // is refused ("refusing to replace a settings symlink"), and so is a document whose text would
  // say something else when read back (an entry whose key is not `is_valid_key`, a value holding
  // a line feed, text that is not UTF-8). After a failure `path` is the old file, whole.
  void save(const std::filesystem::path& path) const;

  // Called on the edited document with the baseline it was loaded as: re-reads the file and
  // applies only the keys whose value differs between baseline and edit (set, or removed when
  // the edit no longer has them); writes only when something changed. Returns the document as
  // written, or as found when there was nothing to write. A read failure writes nothing.
  Conf save_changes(const std::filesystem::path& path, const Conf& baseline) const;
  // Like save_changes, with `check` run on the merged document first (also when nothing
  // changed); when it throws, its error is passed on and nothing is written.
  Conf save_changes_checked(const std::filesystem::path& path, const Conf& baseline, const Check& check) const;

  bool operator==(const Conf&) const = default;

 private:
  // The merged document and whether any key changed.
  std::pair<Conf, bool> merge_into_current(const std::filesystem::path& path, const Conf& baseline) const;

  std::vector<Line> lines_;
};

// A check for save_changes_checked from a validation that answers with a message text (or
// nothing when the document is fine): the message becomes an I/O error of the kind invalid input.
Conf::Check message_check(std::function<std::optional<std::string>(const Conf&)> validate);

// A key that a written file reads back as the same key: not empty, no '=' or line feed, no
// white space at either end, not starting with '#'.
bool is_valid_key(std::string_view key);

// The viewer's settings file, `config` in the profile directory.
std::filesystem::path client_path();
// The host's settings file, `host.conf` in the profile directory.
std::filesystem::path host_path();

}  // namespace qz_stream::settings
