#include "stream/login_item_platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/full_write.hpp"
#include "base/utf8.hpp"

namespace qz_stream::login_item_platform {

namespace {

constexpr std::string_view kMarker = "X-Quenzel-Autostart=true";
constexpr int kTempAttempts = 32;

std::atomic<std::uint64_t> g_temp_sequence{0};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string errno_text(int errnum) { return qz_base::IoError::from_errno(errnum).what(); }

// The file's text; none when it does not exist. Throws the reason otherwise.
struct ReadError {
  std::string text;
};
std::optional<std::string> read_text(const std::filesystem::path& path) {
  qz_base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw ReadError{errno_text(errno)};
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ReadError{errno_text(errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // An autostart entry is a few lines; a huge file at this name is not one of ours.
    if (out.size() > (1u << 20)) throw ReadError{"the file is too large for an autostart entry"};
  }
  if (!qz_base::utf8::is_valid(out)) throw ReadError{"stream did not contain valid UTF-8"};
  return out;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

bool skipped_by_desktop(std::string_view text) {
  bool skipped = false;
  for_each_line(text, [&](std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const auto key = qz_base::utf8::trim(line.substr(0, eq));
    const auto value = qz_base::utf8::trim(line.substr(eq + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      skipped = true;
    }
  });
  return skipped;
}

// Writes the entry through an exclusive private temporary file and a rename; throws the reason.
void write_entry(const std::filesystem::path& path, std::string_view text) {
  const auto dir = path.parent_path();
  if (dir.empty()) throw qz_base::Error("missing parent directory");
  std::filesystem::create_directories(dir);  // throws std::filesystem_error
  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kTempAttempts) throw qz_base::Error("could not allocate temporary autostart file");
    const auto seq = g_temp_sequence.fetch_add(1);
    temp = dir / fmt::format(".quenzel.desktop.{}.{}.tmp", ::getpid(), seq);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw >= 0) break;
    if (errno != EEXIST) throw qz_base::IoError::last();
  }
  qz_base::Fd fd(raw);
  try {
    if (::fchmod(fd.get(), 0600) != 0) throw qz_base::IoError::last();
    qz_base::write_fully(fd.get(), text);
    if (::fsync(fd.get()) != 0) throw qz_base::IoError::last();
    fd.close_checked();
    if (::rename(temp.c_str(), path.c_str()) != 0) throw qz_base::IoError::last();
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

bool isolated(const Context& context) { return !context.profile.is_none(); }

// For a path that ends in the mark the kernel gives the link of an executable whose file is
// gone: the path without the mark when a file stands there now, else an empty path. None for a
// path without the mark, or for a file that really has such a name.
std::optional<std::filesystem::path> without_deleted_mark(const std::filesystem::path& launcher) {
  constexpr std::string_view kMark = " (deleted)";
  const std::string& raw = launcher.native();
  if (raw.size() <= kMark.size() || std::string_view(raw).substr(raw.size() - kMark.size()) != kMark) {
    return std::nullopt;
  }
  std::error_code ec;
  if (std::filesystem::exists(launcher, ec)) return std::nullopt;
  std::filesystem::path now(raw.substr(0, raw.size() - kMark.size()));
  if (!std::filesystem::is_regular_file(now, ec)) return std::filesystem::path();
  return now;
}

std::string shown(const std::filesystem::path& path) { return path.string(); }

}  // namespace

Context process_context() {
  Context c;
  c.profile = configdir::profile_root();
  c.xdg_config_home = env("XDG_CONFIG_HOME");
  c.home = env("HOME");
  c.launcher_path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw qz_base::IoError(ec);
    return p;
  };
  return c;
}

std::variant<std::filesystem::path, std::string> autostart_path(const Context& context) {
  std::filesystem::path base;
  if (context.xdg_config_home && !context.xdg_config_home->empty()) {
    base = *context.xdg_config_home;
    if (!base.is_absolute()) return std::string("XDG_CONFIG_HOME must be an absolute path.");
  } else if (context.home && !context.home->empty()) {
    base = std::filesystem::path(*context.home) / ".config";
  } else {
    return std::string("Could not determine the autostart directory because HOME is unset.");
  }
  return base / "autostart" / "quenzel.desktop";
}

std::variant<std::filesystem::path, std::string> autostart_path() { return autostart_path(process_context()); }

bool is_owned(std::string_view text) {
  bool owned = false;
  for_each_line(text, [&](std::string_view line) { owned = owned || qz_base::utf8::trim(line) == kMarker; });
  return owned;
}

LoginItemStatus main_app_status(const Context& context) {
  if (isolated(context)) return LoginItemStatus::Unavailable;
  const auto where = autostart_path(context);
  const auto* path = std::get_if<std::filesystem::path>(&where);
  if (!path) return LoginItemStatus::Unavailable;
  std::optional<std::string> text;
  try {
    text = read_text(*path);
  } catch (const ReadError&) {
    return LoginItemStatus::Unavailable;
  }
  if (!text) return LoginItemStatus::Disabled;
  if (!is_owned(*text)) return LoginItemStatus::Unavailable;
  return skipped_by_desktop(*text) ? LoginItemStatus::Disabled : LoginItemStatus::Enabled;
}

LoginItemStatus main_app_status() { return main_app_status(process_context()); }

std::string exec_value(std::string_view launcher_path) {
  std::string quoted = "\"";
  for (char c : launcher_path) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    escaped += c;
    if (c == '\\') escaped += '\\';
  }
  return escaped;
}

std::optional<std::string> set_main_app_at_login(bool enable, const Context& context) {
  if (isolated(context)) return std::string("Open at Login cannot be changed from an isolated test profile.");
  const auto where = autostart_path(context);
  if (const auto* error = std::get_if<std::string>(&where)) return *error;
  const auto& path = std::get<std::filesystem::path>(where);
  std::filesystem::path launcher;
  try {
    launcher = context.launcher_path();
  } catch (const std::exception& e) {
    return fmt::format("Could not locate the running Quenzel launcher: {}", e.what());
  }
  std::optional<std::string> existing;
  try {
    existing = read_text(path);
  } catch (const ReadError& e) {
    return fmt::format("Could not read {}: {}", shown(path), e.text);
  }
  if (existing && !is_owned(*existing)) {
    return fmt::format("{} is not owned by Quenzel, so it was left unchanged.", shown(path));
  }
  if (!enable) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fmt::format("Could not remove {}: {}", shown(path), errno_text(errno));
    }
    return std::nullopt;
  }
  // A launcher whose file was replaced while it runs (a package upgrade) reads its own path
  // with the kernel's " (deleted)" mark: the entry names the file now at that path, and without
  // one nothing would open at login however the status read.
  if (auto replaced = without_deleted_mark(launcher)) {
    if (replaced->empty()) {
      return std::string(
          "The Quenzel launcher was replaced or removed while it was running. Restart Quenzel, then turn on Open "
          "at Login again.");
    }
    launcher = std::move(*replaced);
  }
  const std::string& raw = launcher.native();
  if (!launcher.is_absolute()) return std::string("The Quenzel launcher path is not absolute.");
  if (!qz_base::utf8::is_valid(raw)) return std::string("The Quenzel launcher path is not valid UTF-8.");
  if (raw.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return std::string("The Quenzel launcher path contains a character that cannot be used in an autostart entry.");
  }
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Quenzel\nExec={} --background\nTerminal=false\n{}\n",
      exec_value(raw), kMarker);
  try {
    write_entry(path, entry);
  } catch (const std::exception& e) {
    return fmt::format("Could not save {}: {}", shown(path), e.what());
  }
  return std::nullopt;
}

std::optional<std::string> set_main_app_at_login(bool enable) {
  return set_main_app_at_login(enable, process_context());
}

}  // namespace qz_stream::login_item_platform
