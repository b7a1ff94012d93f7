#include "host/session/participants.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/error.hpp"
#include "stream/display_name.hpp"
#include "stream/private_files.hpp"
#include "stream/hostlock.hpp"

namespace qz_stream::host_participants {

using namespace std::chrono_literals;

Status Status::make(const std::vector<std::optional<std::string>>& names) {
  Status s;
  s.pid = static_cast<std::uint32_t>(::getpid());
  s.updated_ms = host_actions::now_ms();
  for (const auto& name : names) {
    if (s.viewers.size() == kMaxListed) break;
    s.viewers.push_back(Participant{name ? display_name::sanitize(*name) : std::nullopt});
  }
  return s;
}

std::optional<std::filesystem::path> path_for(std::uint32_t pid) {
  auto dir = hostlock::session_dir();
  if (!dir) return std::nullopt;
  return *dir / fmt::format("host-participants-{}.json", pid);
}

namespace {

// Creates the missing directories of `dir`, each 0700.
void make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) throw qz_base::IoError::last();
  }
}

}  // namespace

void write_status_at(const std::filesystem::path& path, const Status& status) {
  const std::string json = qz_base::json::encode(status);
  if (json.size() > kMaxBytes) {
    throw qz_base::IoError(qz_base::IoKind::InvalidData, "participants file larger than 4096 bytes");
  }
  make_private_dirs(path.parent_path());
  host_actions::write_private_file(path.parent_path(), path.filename().string(), json, kMaxBytes);
}

void write_status(const Status& status) {
  auto path = path_for(status.pid);
  if (!path) throw qz_base::Error("host runtime directory missing");
  write_status_at(*path, status);
}

std::unique_ptr<Publisher> Publisher::start(Names names, std::optional<std::filesystem::path> path) {
  std::unique_ptr<Publisher> p(new Publisher());
  p->names_ = std::move(names);
  p->path_ = path ? std::move(path) : path_for(static_cast<std::uint32_t>(::getpid()));
  try {
    Publisher* raw = p.get();
    p->thread_.emplace("qz-participants", [raw] { raw->run(); });
  } catch (const std::exception&) {
    // No thread, no file; the session goes on.
  }
  return p;
}

void Publisher::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    try {
      const Status status = Status::make(names_());
      if (!path_) throw qz_base::Error("host runtime directory missing");
      write_status_at(*path_, status);
    } catch (const std::exception&) {
      // Tried again on the next pass.
    }
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, 500ms, [this] { return stop_; })) return;
  }
}

Publisher::~Publisher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_) {
    try {
      thread_->join();
    } catch (const std::exception&) {
    }
  }
  if (path_) {
    std::error_code ec;
    std::filesystem::remove(*path_, ec);
  }
}

}  // namespace qz_stream::host_participants
