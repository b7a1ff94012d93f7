// Another program reading the credential store, for tests of what a busy store does to a sign-in.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "stream/account.hpp"

namespace qz_test {

// Holds the store's lock from its start until someone else has come to read while it is held:
// opened the lock file and closed it again, which that reader does only once its try at the lock
// has failed. (Letting go at the open alone races that try, which may then find the lock free.)
// 20 s at most.
class StoreReader {
 public:
  explicit StoreReader(const std::filesystem::path& dir)
      // Another program that finds the store held by this process's own threads for a moment
      // (the launcher reads it in the background too) asks again, as the programs themselves do.
      : watch_(::inotify_init1(IN_CLOEXEC)),
        lock_(qz_stream::account::asking_again_while_busy(
            [&] { return qz_stream::account::CredentialLock::acquire(dir); }, std::chrono::seconds(10))) {
    if (watch_ < 0 || ::inotify_add_watch(watch_, dir.c_str(), IN_OPEN | IN_CLOSE) < 0) {
      qz_base::fail("no watch on the store");
    }
    thread_ = std::thread([this] {
      alignas(inotify_event) char events[4096];
      pollfd p{watch_, POLLIN, 0};
      bool closed_again = false;
      while (!closed_again && ::poll(&p, 1, 20'000) > 0) {
        const ssize_t n = ::read(watch_, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(events + at);
          if (e->len > 0 && std::string_view(e->name) == ".credential.lock") {
            if (e->mask & IN_OPEN) saw_another_ = true;
            if ((e->mask & IN_CLOSE) && saw_another_) closed_again = true;
          }
          at += ssize_t(sizeof(inotify_event) + e->len);
        }
      }
      lock_.reset();
    });
  }
  ~StoreReader() {
    thread_.join();
    ::close(watch_);
  }
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;
  // Set before the lock goes: whoever got the lock next finds it set.
  bool saw_another() const { return saw_another_; }

 private:
  int watch_;
  std::optional<qz_stream::account::CredentialLock> lock_;
  std::atomic<bool> saw_another_{false};
  std::thread thread_;
};

}  // namespace qz_test
