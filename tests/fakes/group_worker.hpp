// A desktop-session worker for capture-group tests: the worker's ends of its control and media
// sockets, a thread that collects every command the broker writes, and a script of events and
// media packets (well-formed or not) that the test writes when it chooses. It captures nothing.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "host/worker/frame.hpp"
#include "host/worker/route.hpp"

namespace qz_test {

class FakeGroupWorker {
 public:
  FakeGroupWorker() {
    int control[2], media[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, media) != 0) {
      qz_base::fail("socketpair failed");
    }
    broker_control_ = control[0];
    broker_media_ = media[0];
    control_ = qz_stream::linux_session_ipc::OwnedFd(control[1]);
    media_ = qz_stream::linux_session_ipc::OwnedFd(media[1]);
    reader_ = qz_base::Thread("qz-fake-worker", [this] {
      for (;;) {
        try {
          auto command = qz_stream::windows_media_ipc::read_worker_command(control_.get());
          std::lock_guard lock(mutex_);
          commands_.push_back(std::move(command));
          changed_.notify_all();
        } catch (const std::exception&) {
          std::lock_guard lock(mutex_);
          ended_ = true;
          changed_.notify_all();
          return;
        }
      }
    });
  }
  ~FakeGroupWorker() {
    ::shutdown(control_.get(), SHUT_RDWR);
    reader_.join();
  }

  // The broker's ends, for the route state (control, media); handed over once.
  std::vector<qz_stream::linux_session_ipc::OwnedFd> broker_ends() {
    std::vector<qz_stream::linux_session_ipc::OwnedFd> out;
    out.emplace_back(std::exchange(broker_control_, -1));
    out.emplace_back(std::exchange(broker_media_, -1));
    return out;
  }

  void event(const qz_stream::windows_media_ipc::WorkerEvent& e) {
    const auto frame = qz_stream::windows_media_ipc::encode_worker_event_frame(e);
    write_all(control_.get(), frame);
  }
  void media(const qz_stream::windows_media_ipc::MediaPacket& p) {
    qz_stream::windows_media_ipc::write_media_packet(media_.get(), p);
  }

  // Waits (up to a minute: a broker that never writes is a failed test, not a hung one) until a
  // command satisfies `pred`; returns it, or none when the broker hung up or time ran out.
  std::optional<qz_stream::windows_media_ipc::WorkerCommand> wait_for(
      const std::function<bool(const qz_stream::windows_media_ipc::WorkerCommand&)>& pred) {
    std::unique_lock lock(mutex_);
    std::optional<qz_stream::windows_media_ipc::WorkerCommand> found;
    changed_.wait_for(lock, std::chrono::minutes(1), [&] {
      for (; seen_ < commands_.size(); ++seen_) {
        if (pred(commands_[seen_])) {
          found = commands_[seen_++];
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  // Waits until the broker closed its end of the control socket.
  bool wait_hung_up() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return ended_; });
  }

 private:
  static void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) qz_base::fail("fake worker write failed: {}", n < 0 ? std::strerror(errno) : "nothing written");
      done += static_cast<std::size_t>(n);
    }
  }

  int broker_control_ = -1, broker_media_ = -1;
  qz_stream::linux_session_ipc::OwnedFd control_, media_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<qz_stream::windows_media_ipc::WorkerCommand> commands_;
  std::size_t seen_ = 0;
  bool ended_ = false;
  qz_base::Thread reader_;
};

}  // namespace qz_test
