// The user's own list of computers, kept in the profile's "connections" file: computers reached
// by a name the directory resolves, and computers reached directly at an address with the
// certificate the user approved. The file is meant to be safe to edit by hand, so reading never
// fails: what does not parse is dropped (and missing from the next rewrite). A file that exists
// but cannot be read as text at all (not UTF-8, too large, not a file) reads as no connections
// and is never rewritten: a rewrite would lose every computer saved in it.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz_stream::connections {

enum class Scale : std::uint8_t { Actual, Fit };

struct Connection {
  std::string name;  // the section header
  std::optional<std::string> host;
  std::optional<std::string> address;
  std::optional<std::string> fingerprint;  // 64 lower-case hex digits
  std::optional<Scale> scale;
  std::optional<bool> fullscreen;
  std::optional<std::uint64_t> display;
  std::optional<std::uint64_t> last;  // seconds since the Unix epoch
  std::optional<std::string> seen_address;
  std::optional<std::string> seen_fingerprint;
  std::optional<std::string> model;
  bool operator==(const Connection&) const = default;
};

// How a connection is found, replaced and deleted: its host, else its address, else its name.
const std::string& identity(const Connection& connection);

// The file's text read as a list (never fails).
std::vector<Connection> parse(std::string_view text);
// The written form: the header comment, then each connection with a non-blank name.
std::string to_text(const std::vector<Connection>& connections);

// The file at one path. Every operation reads the whole file and, when it changes something,
// writes the whole file again (a temporary renamed over it, so a reader never sees half of it).
// An unreadable file reads as empty and every change to it is refused with why; a write that
// failed leaves the old file whole and answers why (none: written, or nothing to write), so that
// the caller does not report it as saved.
class File {
 public:
  explicit File(std::filesystem::path path) : path_(std::move(path)) {}
  // "connections" in the profile directory; none without a profile directory.
  static std::optional<File> profile();

  const std::filesystem::path& path() const { return path_; }
  // The list, and why not when the file exists but could not be read (the list is then empty and
  // the file must not be rewritten from it).
  struct Reading {
    std::vector<Connection> connections;
    std::optional<std::string> unreadable;
  };
  Reading read() const;
  std::vector<Connection> load() const;
  std::optional<Connection> find(std::string_view identity) const;
  // Stamps the first match's `last` with `now`, or appends {name = host = identity, last = now}.
  std::optional<std::string> touch(std::string_view identity, std::uint64_t now) const;
  // Replaces the first connection of the same identity in place, or appends.
  std::optional<std::string> upsert(const Connection& connection) const;
  // Deletes every connection of that identity; rewrites only when one went.
  std::optional<std::string> remove(std::string_view identity) const;
  std::optional<std::string> write_all(const std::vector<Connection>& connections) const;

 private:
  std::filesystem::path path_;
};

// The same on the profile's file (nothing is found and nothing written without a profile).
std::vector<Connection> load();
std::optional<Connection> find(std::string_view identity);
std::optional<std::string> touch(std::string_view identity);
std::optional<std::string> upsert(const Connection& connection);
std::optional<std::string> remove(std::string_view identity);

// Seconds since the Unix epoch on the wall clock, 0 before 1970.
std::uint64_t now_seconds();

// When a connection was last used, in English (true) or Korean (false), in the local time zone:
// "Today 3:07 PM", "Yesterday 9:00 AM", else "3/3/24 3:07 PM" ("오늘 오후 3:07" in Korean).
// Empty when it never was.
std::string describe_in(std::optional<std::uint64_t> last, bool english);
// The same against a given current time (seconds since the epoch).
std::string describe_at(std::optional<std::uint64_t> last, bool english, std::uint64_t now);

}  // namespace qz_stream::connections
