#include "host/worker/group_task.hpp"

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/select.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "host/persistent/capture.hpp"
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
  // While no worker is attached the loop waits on idle queues instead: never ready, never closed.
  auto [idle_event_tx, idle_events] = qz_base::bounded_channel<EventItem>(1);
  auto [idle_media_tx, idle_media] = qz_base::bounded_channel<MediaItem>(1);
  // A reader ends after handing over its read failure; while a stop keeps the worker until its
  // reap, that reader's queue stays closed, which only silences its source.
  bool link_events_open = false, link_media_open = false;
  auto drop_link = [&] {
    if (!link) return;
    std::unique_ptr<WorkerLink> old = std::move(link);
    old.reset();  // shuts the sockets down and joins the readers
  };

  std::function<void(std::optional<persistent_capture::CaptureStatistics>)> publish;
  if (setup.statistics) {
    auto tx = std::make_shared<qz_base::WatchSender<std::optional<persistent_capture::CaptureStatistics>>>(
        std::move(*setup.statistics));
    publish = [tx](std::optional<persistent_capture::CaptureStatistics> s) { (void)tx->send(std::move(s)); };
  }
  std::function<void(persistent_capture::ClipboardPacket)> clipboard_packet;
  std::function<void(std::uint64_t)> clipboard_epoch;
  if (setup.clipboard_commands && setup.clipboard_packets && setup.clipboard_epoch) {
    auto packets = std::make_shared<qz_base::Sender<persistent_capture::ClipboardPacket>>(std::move(*setup.clipboard_packets));
    auto epoch = std::make_shared<qz_base::WatchSender<std::uint64_t>>(std::move(*setup.clipboard_epoch));
    // The desktop's clipboard never waits for a viewer: a full bridge gives up its oldest text
    // for the newest, a gone one drops it.
    clipboard_packet = [packets](persistent_capture::ClipboardPacket p) {
      (void)packets->send_displacing_oldest(std::move(p));
    };
    clipboard_epoch = [epoch](std::uint64_t e) { (void)epoch->send(e); };
  }
  // Stands in for the clipboard command queue without a bridge: never ready, never closed.
  auto [idle_clip_tx, idle_clip] = qz_base::bounded_channel<persistent_capture::ClipboardCommand>(1);
  const bool clipboard_wanted = static_cast<bool>(clipboard_packet);
  bool clipboard_open = clipboard_wanted;
  CaptureGroupCore core(CaptureGroupCore::Setup{
      setup.owners, setup.group, setup.routes, setup.root_pid, setup.host_uid,
      [&](SessionEvent e) {
        if (!setup.events.try_send(std::move(e)).sent()) qz_base::fail("group event channel full or closed");
      },
      [&](std::pair<OwnedFd, OwnedFd> streams, const LiveRoute& lease, std::uint64_t epoch) {
        for (int fd : {streams.first.get(), streams.second.get()}) qz_host::worker::fdio::set_nonblocking(fd);
        link = std::make_unique<WorkerLink>(std::move(streams), lease, epoch);
        link_events_open = link_media_open = true;
        return GroupParticipants::Write([&](wmi::WorkerCommand c) { link->write(c, clock); });
      },
      drop_link, &clock, std::move(publish), std::move(clipboard_packet), std::move(clipboard_epoch)});

  qz_base::Instant next_tick = clock.now() + kGroupTick;
  bool tools_open = true;  // a closed tool channel only disables its source
  bool serial_woke = false;
  for (;;) {
    core.check_statistics();
    qz_base::RecvResult<HostCommand> command;
    qz_base::RecvResult<linux_session_tools::ToolCall> call;
    qz_base::RecvResult<persistent_capture::ClipboardCommand> clip;
    qz_base::RecvResult<EventItem> event;
    qz_base::RecvResult<MediaItem> media;
    qz_base::ReserveResult<SharedMedia> room;
    bool serial_changed = false;
    std::vector<qz_base::WaitSource> sources{
        qz_base::WaitSource{true,
                            [&] {
                              if (setup.route_serial.is_closed() && !setup.route_serial.has_changed()) {
                                qz_base::fail("root route watch closed");
                              }
                              serial_changed = serial_woke || setup.route_serial.has_changed();
                              serial_woke = false;
                              if (serial_changed) (void)setup.route_serial.get_and_update();
                              return serial_changed;
                            },
                            // changed() marks the change seen: keep it for the poll after the wake.
                            [&]() -> boost::asio::awaitable<void> {
                              serial_woke = co_await setup.route_serial.changed();
                            }},
        qz_base::deadline_source(clock, next_tick),
        qz_base::receive_source(setup.tools, call, tools_open && !core.stopping()),
        qz_base::receive_source(setup.commands, command),
        qz_base::receive_source(link ? link->events() : idle_events, event,
                                link && link_events_open && core.epoch() != 0),
        qz_base::reserve_source(setup.media, room, core.has_pending_media()),
        qz_base::receive_source(link ? link->media() : idle_media, media,
                                link && link_media_open && !core.has_pending_media() && core.worker_ready()),
        qz_base::receive_source(clipboard_wanted ? *setup.clipboard_commands : idle_clip, clip, clipboard_open),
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
        if (!command.value) {
          if (core.group_stopped()) co_return;
          qz_base::fail("group command channel closed");
        }
        core.command(std::move(*command.value));
        break;
      case 7:
        if (clip.value) {
          core.clipboard_command(*clip.value);
        } else {
          clipboard_open = false;  // a closed clipboard queue only disables its source
        }
        break;
      case 4:
        if (!event.value) {
          link_events_open = false;
          break;
        }
        core.worker_event(event.value->route, event.value->pid, event.value->epoch, event.value->event);
        break;
      case 5: {
        if (!room.reserved()) qz_base::fail("group media channel closed");
        if (auto packet = core.take_pending_media()) {
          (void)room.reservation->send(std::make_shared<const MediaPacket>(std::move(*packet)));
        }
        break;
      }
      case 6:
        if (!media.value) {
          link_media_open = false;
          break;
        }
        core.worker_media(media.value->route, media.value->epoch, std::move(media.value->packet));
        break;
    }
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Ends the group task's claim on the broker, however the task ends.
struct CaptureClaim {
  explicit CaptureClaim(std::shared_ptr<std::atomic<bool>> flag) : active(std::move(flag)) {}
  CaptureClaim(const CaptureClaim&) = delete;
  std::shared_ptr<std::atomic<bool>> active;
  ~CaptureClaim() { active->store(false); }
};

// The claim is a parameter, so that it goes with the task's frame even if the task never runs.
boost::asio::awaitable<void> run_group_capture(GroupTaskSetup setup, qz_base::Sender<SessionEvent> events,
                                               qz_base::WatchSender<bool> revoked,
                                               std::unique_ptr<CaptureClaim> claim) {
  (void)claim;  // held to the end of the frame
  std::exception_ptr failure;
  try {
    co_await group_task(std::move(setup));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The participants hear only that the capture failed; why is said here, once.
    const auto error = qz_base::to_error(failure);
    qz_base::log::warn("persistent capture group failed: {}", error ? error->chain() : std::string("unknown error"));
    (void)events.try_send(windows_media_ipc::session_event::Failed{});
  }
  (void)revoked.send(true);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qz_stream::linux_session_ipc::group

namespace qz_stream::linux_session_ipc {

std::shared_ptr<Broker> Broker::over_routes(std::shared_ptr<std::mutex> mutex, std::shared_ptr<RouteState> routes,
                                            qz_base::WatchReceiver<std::uint64_t> serial, int root_pid,
                                            std::uint32_t host_uid) {
  std::shared_ptr<Broker> b(new Broker());
  b->routes_mutex = std::move(mutex);
  b->routes = std::move(routes);
  b->route_serial = std::move(serial);
  b->root_pid = root_pid;
  b->host_uid = host_uid;
  return b;
}

persistent_capture::PersistentCapture Broker::capture_group(const persistent_authorization::OwnerLeaseSetView& owners,
                                                            bool clipboard, const qz_base::RuntimeHandle& runtime,
                                                            qz_base::Clock* clock) {
  bool idle = false;
  if (!capture_active->compare_exchange_strong(idle, true)) qz_base::fail("persistent capture already active");
  windows_media_ipc::GenerationPair generations;
  try {
    generations = owners.generations();
  } catch (...) {
    capture_active->store(false);
    throw;
  }
  auto [commands_tx, commands_rx] = qz_base::bounded_channel<windows_media_ipc::HostCommand>(windows_media_ipc::kNativeCommandQueue);
  auto [tools_tx, tools_rx] = qz_base::bounded_channel<linux_session_tools::ToolCall>(2);
  auto [events_tx, events_rx] = qz_base::bounded_channel<windows_media_ipc::SessionEvent>(windows_media_ipc::kGroupEventQueue);
  auto [media_tx, media_rx] = qz_base::bounded_channel<windows_media_ipc::SharedMedia>(2);
  auto [revoked_tx, revoked_rx] = qz_base::watch_channel<bool>(false);
  auto [stats_tx, stats_rx] = qz_base::watch_channel<std::optional<persistent_capture::CaptureStatistics>>(std::nullopt);
  group::GroupTaskSetup setup{route_serial,         generations,          {routes_mutex, routes}, owners,
                              std::move(commands_rx), events_tx,          std::move(media_tx),   std::move(tools_rx),
                              root_pid,             host_uid,             clock,
                              std::move(stats_tx)};
  std::optional<persistent_capture::MacClipboardBridge> bridge;
  if (clipboard) {
    auto [clip_tx, clip_rx] = qz_base::bounded_channel<persistent_capture::ClipboardCommand>(2);
    auto [packet_tx, packet_rx] = qz_base::bounded_channel<persistent_capture::ClipboardPacket>(2);
    auto [epoch_tx, epoch_rx] = qz_base::watch_channel<std::uint64_t>(0);
    setup.clipboard_commands.emplace(std::move(clip_rx));
    setup.clipboard_packets.emplace(std::move(packet_tx));
    setup.clipboard_epoch.emplace(std::move(epoch_tx));
    bridge = persistent_capture::MacClipboardBridge{std::move(clip_tx), std::move(packet_rx), std::move(epoch_rx)};
  }
  qz_base::JoinHandle<void> task;
  try {
    task = runtime.spawn("qz-group-capture", group::run_group_capture(std::move(setup), std::move(events_tx),
                                                                      std::move(revoked_tx),
                                                                      std::unique_ptr<group::CaptureClaim>(
                                                                          new group::CaptureClaim(capture_active))));
  } catch (...) {
    capture_active->store(false);
    throw;
  }
  auto capture = persistent_capture::PersistentCapture::from_group_parts(
      std::move(commands_tx), std::move(events_rx), std::move(media_rx), std::move(revoked_rx), std::move(task),
      std::move(bridge));
  capture.statistics = std::move(stats_rx);
  capture.tools = linux_session_tools::LinuxToolBridge{std::move(tools_tx), std::nullopt, nullptr, std::nullopt};
  return capture;
}

}  // namespace qz_stream::linux_session_ipc
