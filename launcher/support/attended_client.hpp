// The launcher's end of the persistent service's attended control socket: with the service
// installed, the service (not a host child of ours) serves the attended support window. Before
// any launch setting crosses the socket the client proves that this computer's enrollment is for
// this user, that this user's unlocked local desktop is the active one, that the control
// directory and its socket are that user's alone and that the process at the other end is the
// installed service; after the service accepted, it checks the peer once more. Then the window's
// events flow to the owner until the window ends or the owner stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "stream/configdir.hpp"
#include "stream/support/attended_frames.hpp"
#include "stream/support/events.hpp"
#include "stream/support/launch.hpp"
#include "stream/trust.hpp"

namespace qz_launcher::support {

namespace rt = qz_stream::support_runtime;
namespace trust = qz_stream::linux_service_attended::trust;

inline constexpr int kAttendedReadSeconds = 3;
inline constexpr int kAttendedWriteSeconds = 1;

// Writes one message as a frame on a blocking socket; the JSON text is wiped on every path.
// "invalid attended frame size" outside 1 to 4096 bytes (nothing is written then).
void write_frame_sync(int fd, const std::string& json);

template <class T>
void write_sync(int fd, const T& message) {
  std::string json = qz_base::json::encode(message);
  struct Wipe {
    std::string& text;
    ~Wipe() { qz_base::wipe(text); }
  } wipe{json};
  write_frame_sync(fd, json);
}

// Reads one frame's body from a blocking socket: "invalid attended frame size" for a declared
// length of 0 or above 4096 (no body byte is read), the system's error for a time-out or an
// early end. The body is wiped when released.
qz_base::SecretBytes read_frame_sync(int fd);

template <class T>
T read_sync(int fd) {
  const qz_base::SecretBytes body = read_frame_sync(fd);
  return rt::read_attended_message<T>(body.span());
}

// Where the client looks and what it trusts. Production uses the defaults; tests point the
// checks at fixtures and give their own clock and profile root.
struct ClientOptions {
  trust::Checks checks = trust::Checks::system();
  qz_stream::configdir::ProfileRoot profile = qz_stream::configdir::profile_root();
  qz_base::Clock* clock = &qz_base::default_clock();
};

// One attended window served by the installed service. Not copyable; dropping it stops it.
class ClientWindow {
 public:
  // The checks, the exchange and the second checks, then the window is live. Blocks for at most
  // the socket's time-outs; every failure closes what was opened and leaves no thread behind.
  static std::unique_ptr<ClientWindow> connect(const rt::LaunchConfig& config, ClientOptions options = {});
  ~ClientWindow();
  ClientWindow(const ClientWindow&) = delete;
  ClientWindow& operator=(const ClientWindow&) = delete;

  // Ends the window from here: a Stop only when the window was still live, then the socket is
  // shut down (which ends the event reader). Harmless when repeated.
  void stop();

  // The window's events in the service's order, then one `stopped`, then the channel's end.
  qz_base::Receiver<rt::SupportEvent>& events() { return events_; }
  // True while the window is live on this connection; shared with the event reader.
  const std::shared_ptr<std::atomic<bool>>& active() const { return active_; }
  std::uint64_t generation() const { return generation_; }

 private:
  ClientWindow(int fd, std::string challenge, std::uint64_t generation);
  void start_reader(int duplicate, qz_base::UnboundedSender<rt::SupportEvent> sender);

  int fd_ = -1;
  std::string challenge_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(true);
  qz_base::Receiver<rt::SupportEvent> events_;
  std::thread reader_;
};

}  // namespace qz_launcher::support
