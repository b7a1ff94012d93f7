/*
 * Keeps the list of saved connections in a small text file of [name] sections and key = value
 * lines. Each change reads the whole file, edits the list in memory and writes it all back:
 * read_text and parse on the way in, unwritable, to_text and write_file on the way out. Entries
 * are matched by identity, not by section name. A missing file counts as an empty list, while an
 * unreadable one stops the change before anything is written. No lock is held between the read and
 * the write.
 */
#include "launcher/settings/connections.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "stream/configdir.hpp"

namespace qz_stream::connections {

namespace {

// A hand-edited list of computers is a few kilobytes; a file far beyond that is not one.
constexpr std::uintmax_t kMaxFileBytes = 4u << 20;

// A type of its own, so that read_text can tell a failure, which must block writing, from a
// missing file, which must not.
struct Unreadable {
  std::string why;
};

constexpr std::string_view kHeader =
    "# Quenzel connections. Edited by the connection window, and safe to\n"
    "# edit by hand.\n"
    "#\n"
    "# host      a name the signalling directory resolves\n"
    "# address   ip:port for a machine the directory does not know\n"
    "# fingerprint  the certificate approved for that address\n"
    "# scale     actual | fit\n";

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool hex64(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A decimal of at most 64 bits with an optional '+': nothing else.
std::optional<std::uint64_t> number(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = std::uint64_t(c - '0');
    // Tests before multiplying, so `out` never wraps. With 1844674407370955161 so far, a next
    // digit 5 gives exactly the 64-bit maximum and a 6 is refused.
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

// A repeated key overwrites the earlier value, except for a damaged fingerprint. Unknown keys are
// ignored, and since to_text writes just the known ones, they are gone after the next save.
void set_field(Connection& c, std::string_view key, std::string_view value) {
  const std::string v(value);
  if (key == "host") {
    c.host = v;
  } else if (key == "address") {
    c.address = v;
  } else if (key == "model") {
    c.model = v;
  } else if (key == "seen-address") {
    c.seen_address = v;
  } else if (key == "seen-fingerprint") {
    c.seen_fingerprint = v;
  } else if (key == "fingerprint") {
    // A damaged pin is not a pin: the earlier value (if any) stays.
    if (!hex64(value)) return;
    std::string lower = v;
    // Stored in lower case so that one certificate written in either case gives the same text.
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    c.fingerprint = std::move(lower);
  } else if (key == "scale") {
    // An unrecognised word clears the field, even when an earlier line had set it. The two fields
    // below and the numbers behave the same way.
    c.scale = value == "fit" ? std::optional(Scale::Fit) : value == "actual" ? std::optional(Scale::Actual) : std::nullopt;
  } else if (key == "fullscreen") {
    c.fullscreen = value == "true" ? std::optional(true) : value == "false" ? std::optional(false) : std::nullopt;
  } else if (key == "display") {
    c.display = number(value);
  } else if (key == "last") {
    c.last = number(value);
  }
}

// The file's text; none when it does not exist; why not when it exists but cannot be taken as a
// list of connections.
std::variant<std::monostate, std::string, Unreadable> read_text(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // The call may report a missing file through `ec` as well, so that one code is let through to
  // the test below.
  if (ec && ec != std::errc::no_such_file_or_directory) return Unreadable{ec.message()};
  if (!std::filesystem::exists(status)) return std::monostate{};
  // Checked before opening, because opening a named pipe, for example, could block.
  if (!std::filesystem::is_regular_file(status)) return Unreadable{"it is not a regular file"};
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Unreadable{ec.message()};
  // Checked before reading, so a huge file is never loaded. Exactly 4194304 bytes is still
  // accepted.
  if (size > kMaxFileBytes) return Unreadable{"it is larger than 4 MiB"};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unreadable{std::generic_category().message(errno)};
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return Unreadable{"it could not be read to its end"};
  std::string out = std::move(text).str();
  // One invalid sequence rejects the whole file rather than just its line, and the callers then
  // leave the file alone.
  if (!qz_base::utf8::is_valid(out)) return Unreadable{"it is not UTF-8 text"};
  return out;
}

// The whole text under a temporary name in the same directory, then renamed over the file;
// why not, when it was not (the old file is then as it was).
// The file is written only when every name and value reads back as the line it was written as:
// a name that a directory or a peer gave, with a line break in it, would otherwise add sections
// and keys of its own (a saved connection with an address and a pinned certificate the user never
// approved).
std::optional<std::string> unwritable(const std::vector<Connection>& connections) {
  for (const auto& c : connections) {
    // Lists just the free-text fields. Scale, fullscreen, display and last are written from fixed
    // words or digits and cannot contain a line break. A new text field must be added here as well
    // as in to_text.
    const std::pair<std::string_view, const std::optional<std::string>*> values[] = {
        {"host", &c.host},
        {"address", &c.address},
        {"fingerprint", &c.fingerprint},
        {"seen-address", &c.seen_address},
        {"seen-fingerprint", &c.seen_fingerprint},
        {"model", &c.model},
    };
    // Trimmed as to_text trims it, so a line break at the very end of a name is dropped there and
    // only one inside is refused.
    if (qz_base::utf8::has_control(trim(c.name))) {
      return std::string("refusing to save a line break or control character in the name of a connection");
    }
    for (const auto& [key, value] : values) {
      if (*value && qz_base::utf8::has_control(**value)) {
        return fmt::format("refusing to save a line break or control character in the {} of a connection", key);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> write_file(const std::filesystem::path& path, const std::string& text) {
  const auto failed = [&](int error) {
    return fmt::format("could not write {}: {}", path.string(), std::generic_category().message(error));
  };
  std::error_code ec;
  // The result is not examined here: if the directory is still missing, the open below fails and
  // reports it.
  std::filesystem::create_directories(path.parent_path(), ec);
  // The temporary file shares the target's directory because rename cannot cross file systems.
  const auto tmp = path.parent_path() / fmt::format(".connections-{:016x}.tmp", qz_base::random_u64());
  // O_EXCL makes an existing file of that name an error instead of something to write into.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // A write may take only part of the data, so the next round continues after the bytes already
    // written.
    done += std::size_t(n);
  }
  // Closing can report a late write error, so it counts too, unless an earlier error is already
  // held. The rename happens only when everything before it succeeded.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error == 0) return std::nullopt;
  ::unlink(tmp.c_str());
  return failed(error);
}

}  // namespace

// The key by which entries are found, replaced and removed: host, else address, else section name.
// Section [office] with host = pc1 is therefore found as "pc1". The result refers into `c` and
// must not outlive it.
const std::string& identity(const Connection& c) {
  if (c.host) return *c.host;
  if (c.address) return *c.address;
  return c.name;
}

std::vector<Connection> parse(std::string_view text) {
  std::vector<Connection> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a line break; the remaining text is then set to empty, which ends the
    // loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // Each header starts a new entry, even when its name was seen before, so duplicates stay
      // separate.
      out.push_back(Connection{std::string(trim(line.substr(1, line.size() - 2)))});
      continue;
    }
    const auto eq = line.find('=');
    // Lines without '=' and keys ahead of the first header are skipped, as there is no entry for
    // them to belong to.
    if (eq == std::string_view::npos || out.empty()) continue;
    // Splits at the first '=', so a value may contain further ones.
    set_field(out.back(), trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return out;
}

std::string to_text(const std::vector<Connection>& connections) {
  std::string out(kHeader);
  const auto line = [&](std::string_view key, std::string_view value) { out += fmt::format("{} = {}\n", key, value); };
  for (const auto& c : connections) {
    const std::string_view name = trim(c.name);
    // A section without a name is left out together with its values, so an entry read from "[]"
    // disappears at the next save.
    if (name.empty()) continue;
    out += fmt::format("\n[{}]\n", name);
    if (c.host) line("host", *c.host);
    if (c.address) line("address", *c.address);
    if (c.fingerprint) line("fingerprint", *c.fingerprint);
    if (c.scale) line("scale", *c.scale == Scale::Actual ? "actual" : "fit");
    if (c.fullscreen) line("fullscreen", *c.fullscreen ? "true" : "false");
    if (c.display) line("display", std::to_string(*c.display));
    if (c.last) line("last", std::to_string(*c.last));
    if (c.seen_address) line("seen-address", *c.seen_address);
    if (c.seen_fingerprint) line("seen-fingerprint", *c.seen_fingerprint);
    if (c.model) line("model", *c.model);
  }
  return out;
}

std::optional<File> File::profile() {
  auto path = qz_stream::configdir::file("connections");
  if (!path) return std::nullopt;
  return File(std::move(*path));
}

// Gives the entries, or an empty list with the reason when the file was unreadable. A missing file
// gives an empty list without a reason, which lets the first save create it.
File::Reading File::read() const {
  auto text = read_text(path_);
  if (auto* why = std::get_if<Unreadable>(&text)) {
    return {{}, fmt::format("{} could not be read ({}); it is left as it is", path_.string(), why->why)};
  }
  if (auto* s = std::get_if<std::string>(&text)) return {parse(*s), std::nullopt};
  return {};
}

// Drops the reason, so an unreadable file looks empty here. Code that goes on to write must call
// read instead.
std::vector<Connection> File::load() const { return read().connections; }

std::optional<Connection> File::find(std::string_view id) const {
  for (auto& c : load()) {
    // Moving out is fine because the loaded list is a temporary that ends with this loop. With
    // duplicates, the first one wins.
    if (identity(c) == id) return std::move(c);
  }
  return std::nullopt;
}

std::optional<std::string> File::touch(std::string_view id, std::uint64_t now) const {
  auto [list, unreadable] = read();
  if (unreadable) return unreadable;
  for (auto& c : list) {
    if (identity(c) == id) {
      c.last = now;
      return write_all(list);
    }
  }
  Connection added{std::string(id)};
  // Setting the host makes identity return `id`, so the next touch updates this entry instead of
  // adding another.
  added.host = std::string(id);
  added.last = now;
  list.push_back(std::move(added));
  return write_all(list);
}

std::optional<std::string> File::upsert(const Connection& connection) const {
  auto [list, unreadable] = read();
  if (unreadable) return unreadable;
  const std::string& id = identity(connection);
  bool replaced = false;
  for (auto& c : list) {
    if (identity(c) == id) {
      // Replaces the whole record, so fields the caller left unset are lost from the file. Later
      // duplicates of the same identity stay.
      c = connection;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.push_back(connection);
  return write_all(list);
}

std::optional<std::string> File::remove(std::string_view id) const {
  auto [list, unreadable] = read();
  if (unreadable) return unreadable;
  const auto before = list.size();
  std::erase_if(list, [&](const Connection& c) { return identity(c) == id; });
  // Nothing matched, so the file is not rewritten, nor created when it was missing. Otherwise all
  // duplicates of the identity are gone.
  if (list.size() == before) return std::nullopt;
  return write_all(list);
}

std::optional<std::string> File::write_all(const std::vector<Connection>& connections) const {
  // One refused value in any entry stops the save of the whole list, before the file is touched.
  if (auto refusal = unwritable(connections)) return refusal;
  return write_file(path_, to_text(connections));
}

// This and the functions below look up the profile's file afresh at each call; without one,
// lookups find nothing.
std::vector<Connection> load() {
  const auto f = File::profile();
  return f ? f->load() : std::vector<Connection>{};
}
std::optional<Connection> find(std::string_view id) {
  const auto f = File::profile();
  return f ? f->find(id) : std::nullopt;
}
std::optional<std::string> touch(std::string_view id) {
  const auto f = File::profile();
  return f ? f->touch(id, now_seconds()) : std::nullopt;
}
std::optional<std::string> upsert(const Connection& connection) {
  const auto f = File::profile();
  return f ? f->upsert(connection) : std::nullopt;
}
std::optional<std::string> remove(std::string_view id) {
  const auto f = File::profile();
  return f ? f->remove(id) : std::nullopt;
}

std::uint64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return s < 0 ? 0 : std::uint64_t(s);
}

std::string describe_in(std::optional<std::uint64_t> last, bool english) {
  return describe_at(last, english, now_seconds());
}

std::string describe_at(std::optional<std::uint64_t> last, bool english, std::uint64_t now) {
  if (!last) return {};
  const auto local = [](std::uint64_t secs) {
    std::tm tm{};
    // The cap keeps a huge number from the file from turning negative in the signed conversion.
    const std::time_t t = std::time_t(std::min<std::uint64_t>(secs, std::uint64_t(INT64_MAX)));
    localtime_r(&t, &tm);
    return tm;
  };
  const std::tm at = local(*last);
  const std::tm today = local(now);
  // The test keeps the unsigned subtraction from wrapping during the first day of 1970.
  const std::tm yesterday = local(now < 86400 ? 0 : now - 86400);
  // Turns 0..23 into a twelve-hour clock: 0 shows as 12, 12 stays 12 and 13 becomes 1.
  const int hour = at.tm_hour == 0 ? 12 : at.tm_hour > 12 ? at.tm_hour - 12 : at.tm_hour;
  const bool pm = at.tm_hour >= 12;
  const std::string time = english ? fmt::format("{}:{:02} {}", hour, at.tm_min, pm ? "PM" : "AM")
                                   : fmt::format("{} {}:{:02}", pm ? "오후" : "오전", hour, at.tm_min);
  const auto same_day = [&](const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
  };
  if (same_day(at, today)) return fmt::format("{} {}", english ? "Today" : "오늘", time);
  if (same_day(at, yesterday)) return fmt::format("{} {}", english ? "Yesterday" : "어제", time);
  // tm_mon counts from 0 and tm_year from 1900, so 15:04 on 7 March 2024 reads "3/7/24 3:04 PM" in
  // English. Times later than today take this form too.
  return fmt::format("{}/{}/{:02} {}", at.tm_mon + 1, at.tm_mday, (at.tm_year + 1900) % 100, time);
}

}  // namespace qz_stream::connections
