/*
 * Parses line-based settings text into an ordered list of lines, edits it in memory and writes it
 * back through a temporary file that is renamed over the target. Lines that are not key and value
 * pairs are kept, so comments and blank lines survive an edit. When a key occurs more than once,
 * lookups use its last entry. Saving changes reloads the file first and applies just the keys that
 * differ from a baseline, so edits made elsewhere to other keys are kept. Failures surface as
 * IoError, except in the noexcept load, which falls back to an empty document.
 */
#include "stream/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <unordered_set>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/full_write.hpp"
#include "base/utf8.hpp"
#include "stream/configdir.hpp"

namespace qz_stream::settings {

namespace {

using qz_base::IoError;
using qz_base::IoKind;
using qz_base::utf8::trim;

using qz_base::Fd;

std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is not a failure, so the
      // read is retried.
      if (errno == EINTR) continue;
      throw IoError::last();
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Splits at the first '=', so "a = b=c" gives key "a" and value "b=c". A '#' counts as a comment
// only at the start of the trimmed line; later in a value it is kept as text. Lines with no '=' or
// with nothing before it are stored untrimmed.
Line classify(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.empty() || t.front() == '#') return Line::verbatim(std::string(line));
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return Line::verbatim(std::string(line));
  const std::string_view key = trim(t.substr(0, eq));
  if (key.empty()) return Line::verbatim(std::string(line));
  return Line::key_value(std::string(key), std::string(trim(t.substr(eq + 1))));
}

// A document is written only when every entry reads back as the same key with the same value
// on a single line; a line feed in a value would otherwise split into lines of its own (and
// could plant a key that the user never set).
void check_writable(const std::vector<Line>& lines, const std::string& text) {
  for (const Line& line : lines) {
    const auto* kv = line.entry();
    if (kv == nullptr) continue;
    // Conf::set takes its key unchecked, so a bad one is first caught here.
    if (!is_valid_key(kv->key)) throw IoError(IoKind::InvalidInput, "refusing to save an invalid settings key");
    if (kv->value.find('\n') != std::string::npos) {
      throw IoError(IoKind::InvalidInput, fmt::format("refusing to save a line feed in the value of {}", kv->key));
    }
  }
  // Our reader refuses such a file, so writing it would lose every setting in it.
  if (!qz_base::utf8::is_valid(text)) throw IoError(IoKind::InvalidInput, "refusing to save settings that are not valid UTF-8");
}

// "<stem>.<ext>.tmp-<pid>-<nanos>" beside the target; `conf` stands in for a missing extension.
std::filesystem::path temporary_path(const std::filesystem::path& target) {
  // For "host.conf" the stem is "host" and the extension "conf"; for "config" the extension is
  // empty and the name starts "config.conf.tmp-". Staying in the target's directory keeps the
  // later rename within one filesystem.
  const std::filesystem::path name = target.filename();
  const std::string ext_with_dot = name.extension().native();
  std::string ext = ext_with_dot.empty() ? std::string("conf") : ext_with_dot.substr(1);
  if (!qz_base::utf8::is_valid(ext)) ext = "conf";
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count, so it is clamped to 0.
  const long long nanos = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::string tmp = fmt::format("{}.{}.tmp-{}-{}", name.stem().native(), ext, static_cast<long long>(::getpid()), nanos);
  return target.parent_path() / tmp;
}

}  // namespace

// Accepts just the keys that classify reads back unchanged: a leading '#' would turn the entry
// into a comment, an '=' would end the key early, and outer whitespace would be trimmed off. Inner
// spaces and a later '#' are allowed.
bool is_valid_key(std::string_view key) {
  return !key.empty() && key.front() != '#' && key.find_first_of("=\n") == std::string_view::npos &&
         trim(key).size() == key.size();
}

// A final line feed ends the last line and does not start an empty one: "a=1\n" and "a=1" both
// give one line, and empty text gives none.
Conf Conf::parse(std::string_view text) {
  Conf conf;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    conf.lines_.push_back(classify(line));
  }
  return conf;
}

std::string Conf::to_text() const {
  std::string out;
  for (const Line& line : lines_) {
    if (const auto* kv = line.entry()) {
      out += kv->key;
      // An empty value is written without a trailing space, and "key =" reads back as an empty
      // value, which is different from an absent key.
      out += kv->value.empty() ? " =" : " = ";
      out += kv->value;
    } else {
      // A carriage return at the end would merge into the line end we add and vanish on the
      // next read; leaving it out here makes one rewrite final.
      std::string_view text = line.verbatim_line()->text;
      while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      out += text;
    }
    out += '\n';
  }
  return out;
}

// Searches from the end, so with "a = 1" followed by "a = 2" the result is "2".
std::optional<std::string> Conf::get(std::string_view key) const {
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (const auto* kv = it->entry(); kv != nullptr && kv->key == key) return kv->value;
  }
  return std::nullopt;
}

bool Conf::has(std::string_view key) const {
  return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) {
    const auto* kv = l.entry();
    return kv != nullptr && kv->key == key;
  });
}

// Leaves exactly one entry of the key, at the place of its first occurrence. With the lines a=1,
// b=2, a=3, setting a to 9 finds index 0, erases both entries and inserts at 0, giving a=9, b=2. A
// new key goes to the end.
void Conf::set(std::string_view key, std::string_view value) {
  const auto is_key = [&](const Line& l) {
    const auto* kv = l.entry();
    return kv != nullptr && kv->key == key;
  };
  const auto first = std::find_if(lines_.begin(), lines_.end(), is_key);
  if (first == lines_.end()) {
    lines_.push_back(Line::key_value(std::string(key), std::string(value)));
    return;
  }
  // No entry of the key stands before the first one, so its index survives the removal.
  const auto index = first - lines_.begin();
  std::erase_if(lines_, is_key);
  lines_.insert(lines_.begin() + index, Line::key_value(std::string(key), std::string(value)));
}

// Drops every duplicate too; removing just the last would bring an earlier value back into effect.
void Conf::remove(std::string_view key) {
  std::erase_if(lines_, [&](const Line& l) {
    const auto* kv = l.entry();
    return kv != nullptr && kv->key == key;
  });
}

Conf Conf::try_load(const std::filesystem::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    // A missing file counts as an empty document, so a first run needs no special case; other open
    // errors are thrown.
    if (errno == ENOENT) return Conf();
    throw IoError::last();
  }
  Fd fd(raw);
  const std::string text = read_all(fd.get());
  if (!qz_base::utf8::is_valid(text)) throw IoError(IoKind::InvalidData, "settings file is not valid UTF-8");
  return parse(text);
}

// The caller cannot tell an unreadable file from an empty one. The merge before a save therefore
// uses try_load, where such a file stops the save instead of being replaced by the edited keys
// alone.
Conf Conf::load(const std::filesystem::path& path) noexcept {
  try {
    return try_load(path);
  } catch (...) {
    return Conf();
  }
}

void Conf::save(const std::filesystem::path& path) const {
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. The rename below would replace the
  // link, not the file it points to.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    throw IoError(IoKind::InvalidInput, "refusing to replace a settings symlink");
  }
  // The text is built and checked before anything on disk is touched, so a refused document leaves
  // no directory or temporary file behind.
  const std::string text = to_text();
  check_writable(lines_, text);

  if (path.empty()) throw IoError::from_errno(ENOENT);
  const std::filesystem::path name = path.filename();
  // A path such as "dir/" has an empty file name.
  if (name.empty() || name == "." || name == "..") {
    throw IoError(IoKind::InvalidInput, "settings path does not name a file");
  }

  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw IoError(ec);
  }

  const std::filesystem::path tmp = temporary_path(path);
  // Exclusive and without following links, so nothing that already sits at the name is used.
  const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) throw IoError::last();
  Fd fd(raw);
  // From here on the temporary file exists, so any failure has to unlink it before the exception
  // goes on.
  try {
    // The old mode is copied while the new file is still empty, so the settings are not written
    // under wider permissions. If there is no old file, the mode stays 0666 less the umask.
    struct stat old {};
    if (::lstat(path.c_str(), &old) == 0) {
      // A private file stays private.
      if (!S_ISLNK(old.st_mode) && ::fchmod(fd.get(), old.st_mode & 07777) != 0) throw IoError::last();
    } else if (errno != ENOENT) {
      throw IoError::last();
    }
    qz_base::write_fully(fd.get(), text);
    // The data is flushed before the rename, so that the final name does not come to refer to
    // contents that have not reached storage.
    if (::fsync(fd.get()) != 0) throw IoError::last();
    // The rename replaces the target in one step: a reader opening the path gets either the old
    // file or the complete new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw IoError::last();
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

// A three-way merge. If the baseline has port=1, this document port=2 and the file now holds
// port=1 and fec=5, the result is port=2 and fec=5. The flag tells whether this document differs
// from the baseline, not whether the result differs from the file.
std::pair<Conf, bool> Conf::merge_into_current(const std::filesystem::path& path, const Conf& baseline) const {
  Conf current = try_load(path);
  // These views point into the lines of this document and the baseline, neither of which is
  // modified here; `current` is a separate document and can be edited freely.
  std::vector<std::string_view> keys;
  std::unordered_set<std::string_view> seen;
  for (const Conf* doc : {this, &baseline}) {
    for (const Line& line : doc->lines_) {
      if (const auto* kv = line.entry(); kv != nullptr && seen.insert(kv->key).second) keys.push_back(kv->key);
    }
  }
  bool changed = false;
  for (std::string_view key : keys) {
    const auto edited = get(key);
    // An untouched key keeps whatever the file holds now, even if that has changed since the
    // baseline was read.
    if (edited == baseline.get(key)) continue;
    changed = true;
    if (edited) {
      current.set(key, *edited);
    } else {
      // The baseline had the key and this document does not, so it was removed by the edit.
      current.remove(key);
    }
  }
  return {std::move(current), changed};
}

Conf Conf::save_changes(const std::filesystem::path& path, const Conf& baseline) const {
  auto [merged, changed] = merge_into_current(path, baseline);
  if (changed) merged.save(path);
  // `merged` is a structured binding, which a plain return would copy; the move avoids that.
  return std::move(merged);
}

Conf Conf::save_changes_checked(const std::filesystem::path& path, const Conf& baseline, const Check& check) const {
  auto [merged, changed] = merge_into_current(path, baseline);
  // Runs on the merged document, which includes values changed on disk in the meantime, and runs
  // even when nothing is to be saved. An exception from it leaves the file as it was.
  check(merged);
  if (changed) merged.save(path);
  return std::move(merged);
}

// Adapts a validator that returns a message into a check that throws it as InvalidInput; no
// message means the save may go ahead.
Conf::Check message_check(std::function<std::optional<std::string>(const Conf&)> validate) {
  return [validate = std::move(validate)](const Conf& merged) {
    if (auto message = validate(merged)) throw IoError(IoKind::InvalidInput, std::move(*message));
  };
}

std::filesystem::path client_path() { return configdir::file_or_relative("config"); }

std::filesystem::path host_path() { return configdir::file_or_relative("host.conf"); }

}  // namespace qz_stream::settings
