/*
 * Moves batches of datagrams through one non-blocking UDP socket with recvmmsg and sendmmsg.
 * Receiving sorts STUN messages out to a separate handler and packs the rest into the front of the
 * caller's slots; sending merges runs of equal-sized datagrams into segmented sends. The try_
 * calls do not wait: when they stop short, the caller arms the matching async_wait_ call and tries
 * again once the socket is ready. Whether segmentation is used is remembered across sends.
 */
#include "net/quic/socket.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <vector>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/ip/v6_only.hpp>

#include "base/error.hpp"
#include "net/stun.hpp"

namespace qz_net::quic {

namespace {

constexpr std::size_t kBatch = 64;
constexpr int kReceiveBuffer = 8 << 20;
constexpr int kSendBuffer = 4 << 20;

void set_buffer(int fd, int force_option, int option, int bytes) {
  // Privileged processes may go past the system's maximum; others get what the system allows.
  if (::setsockopt(fd, SOL_SOCKET, force_option, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
  }
}

}  // namespace

// Results are ignored: a socket that gets smaller buffers than the 8 MiB and 4 MiB asked for still
// works.
void size_media_buffers(int fd) {
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, kReceiveBuffer);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, kSendBuffer);
}

UdpSocket::UdpSocket(boost::asio::any_io_executor executor, const udp::endpoint& local, OtherDatagramHandler other)
    : socket_(executor), other_(std::move(other)) {
  boost::system::error_code ec;
  socket_.open(local.protocol(), ec);
  // Must come before bind, as the option cannot be changed on a bound socket. With it, an IPv6
  // socket takes no IPv4 traffic. Each step runs only if the previous ones succeeded, so `ec`
  // holds the first failure.
  if (!ec && local.address().is_v6()) socket_.set_option(boost::asio::ip::v6_only(true), ec);
  if (!ec) socket_.bind(local, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) {
    throw qz_base::IoError(std::error_code(ec.value(), std::system_category()));
  }
  size_media_buffers(socket_.native_handle());
  // Asked after bind, so that a `local` with port 0 yields the port the system picked.
  local_ = socket_.local_endpoint(ec);
  if (ec) throw qz_base::IoError(std::error_code(ec.value(), std::system_category()));
}

UdpSocket::~UdpSocket() = default;

boost::asio::any_io_executor UdpSocket::get_executor() { return socket_.get_executor(); }

udp::endpoint UdpSocket::local_endpoint() const { return local_; }

// Returns how many slots at the front hold datagrams; 0 can also mean that everything read was
// STUN or truncated.
std::size_t UdpSocket::try_receive(std::span<RecvSlot> slots) {
  std::size_t delivered = 0;
  while (delivered < slots.size()) {
    const std::size_t want = std::min(slots.size() - delivered, kBatch);
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_storage, kBatch> addrs{};
    for (std::size_t i = 0; i < want; ++i) {
      RecvSlot& slot = slots[delivered + i];
      iov[i] = {slot.buffer.data(), slot.buffer.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    const int n = ::recvmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return delivered;
      // An interruption or an error left by an unreachable peer does not mean the socket is
      // broken, so the read is simply repeated.
      if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      throw qz_base::IoError::last();
    }
    if (n == 0) return delivered;
    // Compact the QUIC datagrams to the front; hand the others to their owner.
    std::size_t kept = delivered;
    for (int i = 0; i < n; ++i) {
      RecvSlot& slot = slots[delivered + static_cast<std::size_t>(i)];
      // The datagram was longer than the slot's buffer and its tail is gone, so it is dropped.
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      udp::endpoint from;
      std::memcpy(from.data(), &addrs[i], std::min<std::size_t>(msgs[i].msg_hdr.msg_namelen, sizeof(sockaddr_storage)));
      const std::span<const std::uint8_t> bytes(slot.buffer.data(), msgs[i].msg_len);
      if (stun::is_stun_message(bytes)) {
        // `bytes` points into a slot that a later datagram may overwrite, so the handler must copy
        // what it wants to keep.
        if (other_) other_(bytes, from);
        continue;
      }
      // `kept` never passes the slot being read, so no unread datagram is overwritten. If the
      // second of three is STUN, the third moves to slot 1 and `kept` ends at 2. The copy needs
      // each earlier buffer to be large enough for a later slot's datagram.
      RecvSlot& out = slots[kept];
      if (&out != &slot) std::memcpy(out.buffer.data(), slot.buffer.data(), msgs[i].msg_len);
      out.size = msgs[i].msg_len;
      out.from = from;
      ++kept;
    }
    delivered = kept;
    // Compares what the kernel returned, not what was kept: fewer than asked for means the queue
    // was drained, which saves a call that would only say EAGAIN.
    if (static_cast<std::size_t>(n) < want) return delivered;
  }
  return delivered;
}

// Signals readiness once and reads nothing; it must be armed again for each wait.
void UdpSocket::async_wait_receive(std::function<void(boost::system::error_code)> handler) {
  socket_.async_wait(udp::socket::wait_read, std::move(handler));
}

// Returns how many leading items are dealt with, including ones skipped after a refusal; the
// caller offers the rest again later.
std::size_t UdpSocket::try_send(std::span<const SendItem> items) {
  // Consecutive datagrams of one size to one address go out as one segmented send (UDP GSO):
  // the kernel cuts them apart again, so the receiver sees the same datagrams, and the sender
  // pays one trip through the stack per group instead of per datagram.
  constexpr std::size_t kMaxSegments = 64;
  // Keeps a group within what one UDP send can carry. At 1200 bytes a group stops at 54 datagrams
  // (64800 bytes), before the 64-segment limit.
  constexpr std::size_t kMaxGroupBytes = 65000;
  struct Group {
    std::size_t first = 0;
    std::size_t count = 0;
  };
  std::size_t sent = 0;
  while (sent < items.size()) {
    std::array<Group, kBatch> groups{};
    std::size_t ngroups = 0;
    std::size_t at = sent;
    while (at < items.size() && ngroups < kBatch) {
      Group g{at, 1};
      const std::size_t seg = items[at].data.size();
      std::size_t bytes = seg;
      if (gso_) {
        while (at + g.count < items.size() && g.count < kMaxSegments && g.count < kBatch) {
          const SendItem& next = items[at + g.count];
          // Sizes 1200, 1200, 500, 1200 to one address form a group of three, closed by the 500,
          // and then a group of one.
          if (next.to != items[at].to || next.data.size() > seg || bytes + next.data.size() > kMaxGroupBytes) break;
          bytes += next.data.size();
          ++g.count;
          if (next.data.size() < seg) break;  // a shorter datagram can only end a group
        }
      }
      groups[ngroups++] = g;
      at += g.count;
    }
    std::array<mmsghdr, kBatch> msgs{};
    // One entry per datagram, up to 64 groups of 64, hence the heap. It is sized up front because
    // the message headers keep pointers into it.
    std::vector<iovec> iov(at - sent);
    std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kBatch> control{};
    for (std::size_t i = 0; i < ngroups; ++i) {
      const Group& g = groups[i];
      for (std::size_t j = 0; j < g.count; ++j) {
        const SendItem& item = items[g.first + j];
        iov[g.first - sent + j] = {const_cast<std::uint8_t*>(item.data.data()), item.data.size()};
      }
      msghdr& h = msgs[i].msg_hdr;
      h.msg_iov = &iov[g.first - sent];
      h.msg_iovlen = g.count;
      h.msg_name = const_cast<sockaddr*>(items[g.first].to.data());
      h.msg_namelen = static_cast<socklen_t>(items[g.first].to.size());
      // A lone datagram carries no segment size, so it goes out as an ordinary send.
      if (g.count > 1) {
        h.msg_control = control[i].data();
        h.msg_controllen = control[i].size();
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg = static_cast<std::uint16_t>(items[g.first].data.size());
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
    }
    const int n = ::sendmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(ngroups), MSG_DONTWAIT);
    // sendmmsg reports an error only when the first message fails; a later failure shows as a
    // smaller count. The error therefore belongs to groups[0].
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return sent;
      if (errno == EINTR) continue;
      if (errno == EIO && gso_ && groups[0].count > 1) {
        // The route cannot segment for us: send one by one from now on.
        gso_ = false;
        // `sent` has not moved, so the same items are regrouped, now one per message.
        continue;
      }
      // The first datagram was refused for its own sake (size, route, address family): skip it.
      sent += groups[0].count;
      continue;
    }
    // `n` counts groups, not datagrams: with groups of 3 and 1, n = 1 advances `sent` by 3, and
    // the next round regroups from there.
    for (int i = 0; i < n; ++i) sent += groups[static_cast<std::size_t>(i)].count;
  }
  return sent;
}

void UdpSocket::async_wait_send(std::function<void(boost::system::error_code)> handler) {
  socket_.async_wait(udp::socket::wait_write, std::move(handler));
}

// Pending waits complete with operation_aborted, so their handlers still run.
void UdpSocket::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace qz_net::quic
