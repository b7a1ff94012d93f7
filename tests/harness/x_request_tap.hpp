// A display of the test's own in front of an X server of the test's own: every byte passes
// through unchanged, and the tap notes each PutImage request a client sends (its drawable, size
// and place), so a test counts how many uploads a change of the screen cost a program; and each
// Expose event the server sends a client, so that a test tells a repaint the server asked for
// from one the program made of its own accord.
//
// With `hide_big_requests` the tap answers for the server that it has no BIG-REQUESTS (it renames
// the extension in the client's QueryExtension), so clients keep to the core request length of
// 65,535 units and a big image has to go up in several requests. Xvfb cannot switch the
// extension off itself.
//
// It also counts every request by its opcodes, so that a test can wait for a program to have
// made one (a capture reading the screen after a change, say) instead of waiting a while.
//
// Replies and events are copied as they come; the tap reads them only for the Expose events.
// Requests and Expose events are numbered in one order: an Expose the tap saw before a request
// reached the client before the client sent that request.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/harness/x_socket.hpp"

namespace qz_test {

class XRequestTap {
 public:
  struct PutImage {
    std::uint32_t drawable = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint8_t depth = 0;
    std::uint64_t order = 0;  // its place among the requests and Expose events the tap noted
  };
  struct Expose {
    std::uint32_t window = 0;
    std::uint16_t x = 0, y = 0, width = 0, height = 0;
    std::uint16_t count = 0;  // how many more Expose events of the same series follow
    std::uint64_t order = 0;
  };

  // `upstream` is the server's display (":5"), on its local socket.
  explicit XRequestTap(const std::string& upstream, bool hide_big_requests = false)
      : upstream_(std::stoi(upstream.substr(upstream.find(':') + 1))), hide_big_(hide_big_requests) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("tap pipe");
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw std::runtime_error("tap socket");
    // Display numbers far above the ones Xvfb -displayfd hands out; the first free one is ours.
    for (int n = 150; n < 400 && display_.empty(); ++n) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      path_ = path;
      display_ = ":" + std::to_string(n);
    }
    if (display_.empty()) throw std::runtime_error("no free display number for the tap");
    ::chmod(path_.c_str(), 0777);  // programs the test runs as another user connect too
    if (::listen(listen_, 64) != 0) throw std::runtime_error("tap listen");
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  XRequestTap(const XRequestTap&) = delete;
  XRequestTap& operator=(const XRequestTap&) = delete;

  ~XRequestTap() {
    (void)!::write(stop_[1], "x", 1);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (const int fd : fds_) ::close(fd);
    ::close(listen_);
    ::unlink(path_.c_str());
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  // The tap's display, for DISPLAY of the programs under test.
  const std::string& display() const { return display_; }

  // Every PutImage so far, in the order each connection sent them.
  std::vector<PutImage> put_images() const {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  std::vector<PutImage> put_images_to(std::uint32_t drawable) const {
    std::vector<PutImage> out;
    for (const auto& p : put_images()) {
      if (p.drawable == drawable) out.push_back(p);
    }
    return out;
  }
  // How many requests clients sent so far with the major opcode `major` and, for an extension's
  // request, the minor opcode `minor` (the request's second byte).
  std::uint64_t requests_of(std::uint8_t major, std::uint8_t minor = 0) const {
    std::lock_guard lock(mutex_);
    const auto at = counts_.find(key(major, minor));
    return at == counts_.end() ? 0 : at->second;
  }
  // Waits until more than `seen` such requests were sent, for at most `bound`; the count then.
  std::uint64_t wait_for_requests(std::uint8_t major, std::uint8_t minor, std::uint64_t seen,
                                  std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    auto count = [&] {
      const auto at = counts_.find(key(major, minor));
      return at == counts_.end() ? std::uint64_t{0} : at->second;
    };
    counted_.wait_for(lock, bound, [&] { return count() > seen; });
    return count();
  }

  // Every Expose the server sent for `window` so far, in order.
  std::vector<Expose> exposes_of(std::uint32_t window) const {
    std::lock_guard lock(mutex_);
    std::vector<Expose> out;
    for (const auto& e : exposes_) {
      if (e.window == window) out.push_back(e);
    }
    return out;
  }

 private:
  // What the tap knows of one client's request stream.
  struct Reader {
    bool setup = false;
    bool big_endian = false;  // the client's byte order, which the server's answers keep too
    std::uint64_t skip = 0;         // bytes of the current request (or setup) still to pass
    std::vector<std::uint8_t> held;  // a header not yet whole

    std::uint32_t u16(const std::uint8_t* p) const { return big_endian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }
    std::uint32_t u32(const std::uint8_t* p) const {
      return big_endian ? (std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3])
                        : (std::uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]);
    }
  };

  static constexpr std::uint8_t kPutImage = 72;
  // Core requests (below 128) are counted by their major opcode alone: their second byte is data.
  static std::uint16_t key(std::uint8_t major, std::uint8_t minor) {
    return static_cast<std::uint16_t>(major < 128 ? major << 8 : (major << 8) | minor);
  }
  static constexpr std::uint8_t kQueryExtension = 98;
  static constexpr std::uint8_t kReply = 1;
  static constexpr std::uint8_t kExpose = 12;
  static constexpr std::uint8_t kGenericEvent = 35;

  // The byte order of one connection, from the client's setup (the server answers only after it).
  struct Order {
    std::atomic<bool> known{false};
    std::atomic<bool> big_endian{false};
  };

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = connect_x_socket(upstream_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(mutex_);
      fds_.push_back(client);
      fds_.push_back(server);
      auto order = std::make_shared<Order>();
      pumps_.emplace_back([this, client, server, order] { requests(client, server, *order); });
      pumps_.emplace_back([this, client, server, order] { answers(server, client, *order); });
    }
  }

  // Reads what `fd` has, with the descriptors that came along (shared memory segments of MIT-SHM
  // pass as descriptors both ways).
  static ssize_t receive(int fd, std::vector<std::uint8_t>& buffer, std::vector<int>& fds) {
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); n > 0 && c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int v;
        std::memcpy(&v, CMSG_DATA(c) + i * sizeof(int), sizeof v);
        fds.push_back(v);
      }
    }
    return n;
  }

  // Sends all of `p`, the descriptors with its first byte; ours are closed after.
  static bool send_all(int fd, const std::uint8_t* p, std::size_t n, std::vector<int>& fds) {
    bool ok = true;
    while (ok && n > 0) {
      iovec io{const_cast<std::uint8_t*>(p), n};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      if (!fds.empty()) {
        const std::size_t count = std::min<std::size_t>(fds.size(), 16);
        m.msg_control = control;
        m.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * count);
      }
      const ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      if (ok) {
        for (const int d : fds) ::close(d);
        fds.clear();
        p += w;
        n -= std::size_t(w);
      }
    }
    for (const int d : fds) ::close(d);
    fds.clear();
    return ok;
  }

  // The server's side, copied as it comes; the Expose events in it are noted before the client
  // has them.
  void answers(int server, int client, const Order& order) {
    Reader r;
    std::vector<std::uint8_t> buffer(1 << 16);
    std::vector<std::uint8_t> held;
    std::vector<int> fds;
    for (;;) {
      const ssize_t n = receive(server, buffer, fds);
      if (n <= 0) break;
      if (order.known.load()) {
        r.big_endian = order.big_endian.load();
        held.insert(held.end(), buffer.begin(), buffer.begin() + n);
        held.erase(held.begin(), held.begin() + std::ptrdiff_t(scan_answers(r, held)));
      }
      if (!send_all(client, buffer.data(), std::size_t(n), fds)) break;
    }
    for (const int d : fds) ::close(d);
    ::shutdown(server, SHUT_RDWR);
    ::shutdown(client, SHUT_RDWR);
  }

  // Walks the setup answer, replies, errors and events in `data`; returns how many bytes were
  // whole (the rest waits for the next read).
  std::size_t scan_answers(Reader& r, const std::vector<std::uint8_t>& data) {
    std::size_t pos = 0;
    while (pos < data.size()) {
      if (r.skip > 0) {
        const std::uint64_t n = std::min<std::uint64_t>(r.skip, data.size() - pos);
        pos += n;
        r.skip -= n;
        continue;
      }
      const std::uint8_t* p = data.data() + pos;
      const std::size_t have = data.size() - pos;
      if (!r.setup) {
        if (have < 8) break;
        r.skip = 8 + std::uint64_t(r.u16(p + 6)) * 4;
        r.setup = true;
        continue;
      }
      if (have < 32) break;
      const std::uint8_t code = p[0] & 0x7f;
      std::uint64_t length = 32;
      if (p[0] == kReply || code == kGenericEvent) length += std::uint64_t(r.u32(p + 4)) * 4;
      if (code == kExpose) {
        std::lock_guard lock(mutex_);
        exposes_.push_back({r.u32(p + 4), std::uint16_t(r.u16(p + 8)), std::uint16_t(r.u16(p + 10)),
                            std::uint16_t(r.u16(p + 12)), std::uint16_t(r.u16(p + 14)), std::uint16_t(r.u16(p + 16)),
                            next_order_++});
      }
      r.skip = length;
    }
    return pos;
  }

  void requests(int client, int server, Order& order) {
    Reader r;
    std::vector<std::uint8_t> buffer(1 << 16);
    std::vector<int> fds;
    for (;;) {
      const ssize_t n = receive(client, buffer, fds);
      if (n <= 0) break;
      std::vector<std::uint8_t> data = std::move(r.held);
      r.held.clear();
      data.insert(data.end(), buffer.begin(), buffer.begin() + n);
      const std::size_t passed = scan(r, data);
      if (r.setup && !order.known.load()) {
        order.big_endian.store(r.big_endian);
        order.known.store(true);
      }
      r.held.assign(data.begin() + std::ptrdiff_t(passed), data.end());
      // Descriptors wait for the bytes they came with (a held header keeps them for its request).
      if (passed > 0 && !send_all(server, data.data(), passed, fds)) break;
    }
    for (const int d : fds) ::close(d);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }

  // Walks the requests in `data` (rewriting what the tap hides) and returns how many bytes can
  // pass now; the rest is a header the next read completes.
  std::size_t scan(Reader& r, std::vector<std::uint8_t>& data) {
    std::size_t pos = 0;
    while (pos < data.size()) {
      if (r.skip > 0) {
        const std::uint64_t n = std::min<std::uint64_t>(r.skip, data.size() - pos);
        pos += n;
        r.skip -= n;
        continue;
      }
      const std::uint8_t* p = data.data() + pos;
      const std::size_t have = data.size() - pos;
      if (!r.setup) {
        if (have < 12) break;
        r.big_endian = p[0] == 'B';
        const auto pad = [](std::uint32_t v) { return (v + 3) & ~3u; };
        r.skip = 12 + pad(r.u16(p + 6)) + pad(r.u16(p + 8));
        r.setup = true;
        continue;
      }
      if (have < 4) break;
      std::size_t header = 4;
      std::uint64_t length = std::uint64_t(r.u16(p + 2)) * 4;
      if (length == 0) {  // a big request: the length follows in 32 bits
        if (have < 8) break;
        header = 8;
        length = std::uint64_t(r.u32(p + 4)) * 4;
      }
      length = std::max<std::uint64_t>(length, header);
      if (p[0] == kPutImage) {
        if (have < header + 20) break;
        const std::uint8_t* f = p + header;
        std::lock_guard lock(mutex_);
        puts_.push_back({r.u32(f), std::uint16_t(r.u16(f + 8)), std::uint16_t(r.u16(f + 10)),
                         std::int16_t(r.u16(f + 12)), std::int16_t(r.u16(f + 14)), f[17], next_order_++});
      } else if (p[0] == kQueryExtension && hide_big_) {
        const std::size_t name_length = have >= header + 4 ? r.u16(p + header) : 0;
        if (have < header + 4 + name_length) break;
        std::uint8_t* name = data.data() + pos + header + 4;
        if (std::string_view(reinterpret_cast<char*>(name), name_length) == "BIG-REQUESTS") name[0] = 'X';
      }
      // Counted once the request is whole enough to pass (a header cut short comes round again).
      {
        std::lock_guard lock(mutex_);
        ++counts_[key(p[0], p[1])];
      }
      counted_.notify_all();
      r.skip = length;
    }
    return pos;
  }

  int upstream_;  // the server's display number
  bool hide_big_;
  std::string path_;
  std::string display_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::vector<PutImage> puts_;
  std::vector<Expose> exposes_;
  std::map<std::uint16_t, std::uint64_t> counts_;  // under `mutex_`, by key()
  mutable std::condition_variable counted_;
  std::uint64_t next_order_ = 0;  // under `mutex_`
};

}  // namespace qz_test
