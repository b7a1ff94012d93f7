// A group backend for tests that answers every group command the way the broker's task does:
// joins, leaves and the stop barrier (unless told never to acknowledge a stop); it counts the
// group starts and stops it sees.
#pragma once

#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "host/persistent/capture_ipc.hpp"

namespace qz_test::group {

namespace wm = qz_stream::windows_media_ipc;

// Answers joins, leaves and the stop like the broker's task; ends when the group lets go.
inline boost::asio::awaitable<void> answering_backend(qz_base::Receiver<wm::HostCommand> commands,
                                                      qz_base::Sender<wm::SessionEvent> events,
                                                      qz_base::Sender<wm::SharedMedia> media,  // kept open, never used
                                                      bool acknowledges_stop,
                                                      std::shared_ptr<qz_base::WatchSender<int>> stops,
                                                      std::shared_ptr<qz_base::WatchSender<int>> starts = nullptr) {
  (void)media;
  for (;;) {
    auto next = co_await commands.recv();
    if (!next) co_return;
    if (auto* join = std::get_if<wm::host_command::JoinParticipant>(&*next)) {
      (void)events.try_send(wm::session_event::ParticipantJoined{join->key});
    } else if (auto* leave = std::get_if<wm::host_command::LeaveParticipant>(&*next)) {
      (void)events.try_send(wm::session_event::ParticipantLeft{leave->key});
    } else if (std::holds_alternative<wm::host_command::StartGroup>(*next)) {
      if (starts) (void)starts->modify([](int& n) { ++n; });
    } else if (auto* stop = std::get_if<wm::host_command::StopGroup>(&*next)) {
      (void)stops->modify([](int& n) { ++n; });
      if (acknowledges_stop) (void)events.try_send(wm::session_event::GroupStopped{stop->generations});
    }
  }
}

}  // namespace qz_test::group
