// The datagram socket a QUIC endpoint runs over.
//
// The application owns the UDP socket, so QUIC can share one port with STUN, TURN and
// rendezvous traffic: the socket implementation reads every datagram, keeps those that belong to
// other owners and hands only the rest to QUIC. The QUIC library greases the fixed bit of its
// packets, so a first-byte test cannot tell QUIC apart; STUN is recognised strictly instead
// (qz_net::stun::is_stun_message) and everything else is QUIC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace qz_net::quic {

using boost::asio::ip::udp;

// A buffer to receive one datagram into; try_receive fills `size` and `from`, and sets
// `relayed` when the socket unwrapped the datagram from a relay that forwarded it for `from`.
struct RecvSlot {
  std::span<std::uint8_t> buffer;
  std::size_t size = 0;
  udp::endpoint from;
  bool relayed = false;
};

// How a datagram goes to its peer. A connection answers the way its peer's last packet that it
// accepted reached it; what no connection sends goes the way the socket knows the address.
enum class Route : std::uint8_t { ByAddress, Direct, Relayed };

struct SendItem {
  std::span<const std::uint8_t> data;
  udp::endpoint to;
  Route route = Route::ByAddress;
};

// Driven by one endpoint, from one strand: implementations need no locking of their own for the
// endpoint's calls.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  virtual boost::asio::any_io_executor get_executor() = 0;
  virtual udp::endpoint local_endpoint() const = 0;
  // Without waiting: fills `slots` with waiting QUIC datagrams and returns how many (0 when none
  // waits). A datagram larger than its slot is dropped. Throws on a socket failure.
  virtual std::size_t try_receive(std::span<RecvSlot> slots) = 0;
  // Calls `handler` once a datagram may be waiting (or with an error once the socket is closed).
  virtual void async_wait_receive(std::function<void(boost::system::error_code)> handler) = 0;
  // Without waiting: sends `items` in order for as long as the socket takes them and returns how
  // many it took. A datagram the network refuses (too large, no route) counts as taken: UDP may
  // lose it anyway.
  virtual std::size_t try_send(std::span<const SendItem> items) = 0;
  // Calls `handler` once the socket may take more.
  virtual void async_wait_send(std::function<void(boost::system::error_code)> handler) = 0;
  virtual void close() = 0;
};

// Asks the kernel for the media socket's buffers: 8 MiB to receive, 4 MiB to send. A key frame
// arrives as a burst of a few hundred datagrams; with the system's default buffer (about 208 KB)
// a reader delayed by a few milliseconds loses part of it. Privileged processes get the full size;
// others get what net.core.rmem_max and wmem_max allow.
void size_media_buffers(int fd);

// Receives the datagrams that are not QUIC (STUN today), with their sender.
using OtherDatagramHandler = std::function<void(std::span<const std::uint8_t>, const udp::endpoint&)>;

// A plain UDP socket. STUN messages go to `other` (dropped when it is empty); the rest is QUIC.
class UdpSocket final : public DatagramSocket {
 public:
  // Binds `local` and sets large kernel buffers. Throws IoError when binding fails.
  UdpSocket(boost::asio::any_io_executor executor, const udp::endpoint& local, OtherDatagramHandler other = {});
  ~UdpSocket() override;

  boost::asio::any_io_executor get_executor() override;
  udp::endpoint local_endpoint() const override;
  std::size_t try_receive(std::span<RecvSlot> slots) override;
  void async_wait_receive(std::function<void(boost::system::error_code)> handler) override;
  std::size_t try_send(std::span<const SendItem> items) override;
  void async_wait_send(std::function<void(boost::system::error_code)> handler) override;
  void close() override;

  // The socket itself, for sending non-QUIC datagrams from the same port.
  udp::socket& native() noexcept { return socket_; }

 private:
  udp::socket socket_;
  udp::endpoint local_;
  OtherDatagramHandler other_;
  bool gso_ = true;
};

}  // namespace qz_net::quic
