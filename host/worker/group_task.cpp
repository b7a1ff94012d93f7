#include "host/worker/group_task.hpp"

#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/select.hpp"
#include "base/thread.hpp"
#include "host/worker/fdio.hpp"

namespace qz_stream::linux_session_ipc::group {

namespace wmi = windows_media_ipc;

namespace {

struct EventItem {
  std::uint64_t route = 0;
  std::uint32_t pid = 0;
  std::uint64_t epoch = 0;
  std::optional<WorkerEvent> event;  // none: the read failed
};
struct MediaItem {
  std::uint64_t route = 0;
  std::uint64_t epoch = 0;
  std::optional<MediaPacket> packet;  // none: the read failed
};

// One attached worker: its sockets, its two reader threads and the queues they fill. The queues
// belong to the worker, so dropping it closes them and a reader parked on a full queue ends too.
class WorkerLink {
 public:
  WorkerLink(std::pair<OwnedFd, OwnedFd> streams, const LiveRoute& lease, std::uint64_t epoch)
      : control_(std::move(streams.first)), media_(std::move(streams.second)) {
    auto [etx, erx] = qz_base::bounded_channel<EventItem>(kWorkerQueue);
    auto [mtx, mrx] = qz_base::bounded_channel<MediaItem>(kWorkerQueue);
    events_rx_.emplace(std::move(erx));
    media_rx_.emplace(std::move(mrx));
    const int control = control_.get(), media_fd = media_.get();
    events_ = qz_base::Thread("qz-group-events", [control, tx = std::move(etx), route = lease.route,
                                                  pid = lease.pid, epoch] {
      for (;;) {
        EventItem item{route, pid, epoch, std::nullopt};
        bool failed = false;
        try {
          item.event = wmi::read_worker_event(control);
        } catch (const std::exception&) {
          failed = true;
        }
        if (item.event && std::holds_alternative<wmi::EncodeStats>(*item.event)) {
          // Statistics are the only worker events that may be lost to a full queue.
          (void)tx.try_send(std::move(item));
          continue;
        }
        if (!tx.send_blocking(std::move(item)) || failed) return;
      }
    });
    media_thread_ = qz_base::Thread("qz-group-media", [media_fd, tx = std::move(mtx), route = lease.route, epoch] {
      for (;;) {
        MediaItem item{route, epoch, std::nullopt};
        bool failed = false;
        try {
          item.packet = wmi::read_media_packet(media_fd);
        } catch (const std::exception&) {
          failed = true;
        }
        if (!tx.send_blocking(std::move(item)) || failed) return;
      }
    });
  }
  WorkerLink(const WorkerLink&) = delete;
  WorkerLink& operator=(const WorkerLink&) = delete;
  ~WorkerLink() {
    // Wake the readers out of their reads and their queues, and wait for both before the
    // descriptors close, so that no read can reach a number the process has reused.
    ::shutdown(control_.get(), SHUT_RDWR);
    ::shutdown(media_.get(), SHUT_RDWR);
    events_rx_.reset();
    media_rx_.reset();
    events_.join();
    media_thread_.join();
  }

  void write(const wmi::WorkerCommand& command, const qz_base::Clock& clock) {
    const auto limit = std::holds_alternative<wmi::ClipboardSet>(command) ? std::chrono::milliseconds(2000)
                                                                          : kWorkerWriteLimit;
    try {
      wmi::write_worker_command(control_.get(), command, clock.now() + limit);
    } catch (const qz_base::TimedOut&) {
      qz_base::fail("worker write timeout");
    }
  }

  const qz_base::Receiver<EventItem>& events() const { return *events_rx_; }
  const qz_base::Receiver<MediaItem>& media() const { return *media_rx_; }

 private:
  OwnedFd control_, media_;
  std::optional<qz_base::Receiver<EventItem>> events_rx_;
  std::optional<qz_base::Receiver<MediaItem>> media_rx_;
  qz_base::Thread events_, media_thread_;
};

}  // namespace

// g++ 12 at -O2 takes this coroutine's frame for one made by the global operator new and warns
// that Asio's frame allocator frees it (a false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<void> group_task(GroupTaskSetup setup) {
  qz_base::Clock& clock = setup.clock ? *setup.clock : qz_base::default_clock();
  std::unique_ptr<WorkerLink> link;
  // Stand-ins for the worker queues while no worker is attached: never ready, never closed.
  auto [idle_event_tx, idle_events] = qz_base::bounded_channel<EventItem>(1);
  auto [idle_media_tx, idle_media] = qz_base::bounded_channel<MediaItem>(1);
  auto drop_link = [&] {
    if (!link) return;
    std::unique_ptr<WorkerLink> old = std::move(link);
    old.reset();  // shuts the sockets down and joins the readers
  };

  CaptureGroupCore core(CaptureGroupCore::Setup{
      setup.owners, setup.group, setup.routes, setup.root_pid, setup.host_uid,
      [&](SessionEvent e) {
        if (!setup.events.try_send(std::move(e)).sent()) qz_base::fail("group event channel full or closed");
      },
      [&](std::pair<OwnedFd, OwnedFd> streams, const LiveRoute& lease, std::uint64_t epoch) {
        for (int fd : {streams.first.get(), streams.second.get()}) qz_host::worker::fdio::set_nonblocking(fd);
        link = std::make_unique<WorkerLink>(std::move(streams), lease, epoch);
        return GroupParticipants::Write([&](wmi::WorkerCommand c) { link->write(c, clock); });
      },
      drop_link, &clock});

  qz_base::Instant next_tick = clock.now() + kGroupTick;
  bool tools_open = true;  // a closed tool channel only disables its source
  for (;;) {
    qz_base::RecvResult<HostCommand> command;
    qz_base::RecvResult<linux_session_tools::ToolCall> call;
    qz_base::RecvResult<EventItem> event;
    qz_base::RecvResult<MediaItem> media;
    qz_base::ReserveResult<MediaPacket> room;
    bool serial_changed = false;
    std::vector<qz_base::WaitSource> sources{
        qz_base::WaitSource{true,
                            [&] {
                              if (setup.route_serial.is_closed() && !setup.route_serial.has_changed()) {
                                qz_base::fail("root route watch closed");
                              }
                              serial_changed = setup.route_serial.has_changed();
                              if (serial_changed) (void)setup.route_serial.get_and_update();
                              return serial_changed;
                            },
                            [&]() -> boost::asio::awaitable<void> { (void)co_await setup.route_serial.changed(); }},
        qz_base::deadline_source(clock, next_tick),
        qz_base::receive_source(setup.tools, call, tools_open && !core.stopping()),
        qz_base::receive_source(setup.commands, command),
        qz_base::receive_source(link ? link->events() : idle_events, event, link && core.epoch() != 0),
        qz_base::reserve_source(setup.media, room, core.has_pending_media()),
        qz_base::receive_source(link ? link->media() : idle_media, media,
                                link && !core.has_pending_media() && core.worker_attached()),
    };
    const std::size_t which = co_await qz_base::biased_wait(sources);
    switch (which) {
      case 0:
        core.route_changed();
        break;
      case 1: {
        // Missed ticks are skipped, not bunched.
        const auto now = clock.now();
        while (next_tick <= now) next_tick += kGroupTick;
        core.tick();
        break;
      }
      case 2:
        if (call.value) {
          core.tool_call(std::move(*call.value));
        } else {
          tools_open = false;
        }
        break;
      case 3:
        if (!command.value) qz_base::fail("group command channel closed");
        core.command(std::move(*command.value));
        break;
      case 4:
        if (!event.value) qz_base::fail("worker event channel closed");
        core.worker_event(event.value->route, event.value->pid, event.value->epoch, event.value->event);
        break;
      case 5: {
        if (!room.reserved()) qz_base::fail("group media channel closed");
        if (auto packet = core.take_pending_media()) (void)room.reservation->send(std::move(*packet));
        break;
      }
      case 6:
        if (!media.value) qz_base::fail("worker media channel closed");
        core.worker_media(media.value->route, media.value->epoch, std::move(media.value->packet));
        break;
    }
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace qz_stream::linux_session_ipc::group
