// Viewers waiting for the local user's decision, beside admission: a viewer that needs the
// person at the desktop to approve it waits on a task of its own, so that neither the accept
// loop nor a session's replacement wait is held while it does. Meanwhile the host user's own
// viewer, approved viewers and viewers coming back are admitted as usual. Approved viewers come
// out of the room for whichever of those two is accepting at the time.
//
// Bounds: every waiting viewer holds one request of the gate, whose limit covers them all; at
// most two wait from one source address; an address whose request the person refused is not
// asked about again for 30 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/session/approval.hpp"
#include "host/session/peer.hpp"
#include "host/session/replace.hpp"

namespace qz_host::linux {

inline constexpr std::size_t kWaitingPerAddress = 2;
inline constexpr std::chrono::seconds kRefusalMemory{30};

class WaitingRoom : public std::enable_shared_from_this<WaitingRoom> {
 public:
  // One viewer's request for approval.
  struct Request {
    std::shared_ptr<qz_stream::session_peer::Peer> peer;
    std::string source;   // the address the bounds count by (its IP, without the port)
    std::string address;  // as the lines and the prompt name it ("ip:port")
    std::string permission;  // "control" or "view"
    bool clipboard = false;
  };

  // `clock` (the machine's when null) times the refusal memory.
  static std::shared_ptr<WaitingRoom> make(qz_base::RuntimeHandle runtime,
                                           std::shared_ptr<qz_stream::host_approval::Gate> gate,
                                           qz_base::Clock* clock = nullptr);

  // Refused at once and closed (no prompt) when the address was refused less than 30 s ago
  // (code 3 "host denied local approval"), when two from the address wait already (code 2 "too
  // many connections waiting") or when the gate's queue is full (code 3 "local approval queue is
  // full"). Otherwise the request waits on its own task: refused, timed out or abandoned, the
  // viewer is closed with code 3 and the reason; approved, `approved` is called.
  void enter(Request request, std::function<void()> approved);

  // An approved viewer handed on to be admitted next.
  void hand_on(qz_stream::replace::Replacement viewer);
  // Completes once an approved viewer can be taken (it is not taken here, so that a wait that
  // loses a race loses nothing).
  boost::asio::awaitable<void> ready() const;
  // The oldest approved viewer still connected; none when there is none.
  std::optional<qz_stream::replace::Replacement> take();

  std::size_t waiting() const;
  std::size_t waiting_from(const std::string& source) const;

 private:
  WaitingRoom(qz_base::RuntimeHandle runtime, std::shared_ptr<qz_stream::host_approval::Gate> gate,
              qz_base::Clock* clock);
  static boost::asio::awaitable<void> wait(std::shared_ptr<WaitingRoom> self, Request request,
                                           std::function<void()> approved);
  void leave(const std::string& source);
  void remember_refusal(const std::string& source);
  void forget_old_refusals(qz_base::Instant now);

  qz_base::RuntimeHandle runtime_;
  std::shared_ptr<qz_stream::host_approval::Gate> gate_;
  qz_base::Clock* clock_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> waiting_;  // by source, only those with viewers waiting
  std::size_t total_ = 0;
  std::map<std::string, qz_base::Instant> refused_;  // by source, when the person last refused
  std::optional<qz_base::UnboundedSender<qz_stream::replace::Replacement>> approved_tx_;
  std::optional<qz_base::Receiver<qz_stream::replace::Replacement>> approved_rx_;
};

}  // namespace qz_host::linux
