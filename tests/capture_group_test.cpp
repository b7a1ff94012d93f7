// Several viewers of one desktop share one real session worker: the persistent host's service
// group registry makes the group over the broker's group capture, the worker runs under a private
// Xvfb, and the test is the root supervisor (it hands the worker's sockets to the route state,
// leases the route and reports the reap) and the viewers (they act only through their capture
// handles, decode what they receive and report every frame retired).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/bounded_wait.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/decode/decoder.hpp"
#include "host/persistent/service_groups.hpp"
#include "host/persistent/tests/group_connection.hpp"
#include "host/persistent/tests/lease_fixtures.hpp"
#include "host/worker/route.hpp"
#include "proto/frame_payload.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/test_pattern.hpp"
#include "tests/harness/thread.hpp"
#include "tests/harness/x11_recorder.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/supervisor/broker.hpp"

namespace {

namespace psg = qz_stream::persistent_service_groups;
namespace pc = qz_stream::persistent_capture;
namespace wm = qz_stream::windows_media_ipc;
namespace hc = wm::host_command;
namespace ipc = qz_stream::linux_session_ipc;
namespace leases = qz_test::leases;
using namespace std::chrono_literals;

constexpr int kW = 320, kH = 240;
constexpr std::uint64_t kRoute = 7;

// The supervisor's side: the route state, its serial, and a lease renewed every 200 ms while
// the route's worker runs (a lease lasts one second).
class Supervisor {
 public:
  explicit Supervisor(std::uint32_t uid) : uid_(uid) {
    auto [tx, rx] = qz_base::watch_channel<std::uint64_t>(0);
    serial_.emplace(std::move(tx));
    serial_rx_.emplace(std::move(rx));
  }
  ~Supervisor() { stop_renewing(); }

  qz_base::WatchReceiver<std::uint64_t> serial() const { return *serial_rx_; }
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<ipc::RouteState> state = std::make_shared<ipc::RouteState>();

  void apply(const char* op, std::uint64_t route, std::uint32_t pid, std::vector<ipc::OwnedFd> fds = {}) {
    const std::uint64_t now = ipc::boot_ms();
    {
      std::lock_guard lock(*mutex);
      state->apply({1, op, route, now, now + 1000, pid, uid_, "user"}, std::move(fds), now, uid_);
    }
    (void)serial_->send(serial_->get() + 1);
  }
  // Hands the worker's broker ends over (duplicates: the process object keeps its own).
  void attach(const qz_test::WorkerProcess& worker, std::uint64_t route = kRoute, bool pending = true) {
    std::vector<ipc::OwnedFd> fds;
    fds.emplace_back(::fcntl(worker.control(), F_DUPFD_CLOEXEC, 3));
    fds.emplace_back(::fcntl(worker.media(), F_DUPFD_CLOEXEC, 3));
    if (pending) apply("pending", route, 0);
    apply("worker", route, static_cast<std::uint32_t>(worker.pid()), std::move(fds));
    apply("lease", route, static_cast<std::uint32_t>(worker.pid()));
    const auto pid = static_cast<std::uint32_t>(worker.pid());
    stop_ = false;
    renewer_ = qz_test::TestThread("the supervisor's lease renewals", [this, pid, route] {
      std::unique_lock lock(renew_mutex_);
      auto last = std::chrono::steady_clock::now();
      while (!stop_) {
        renew_changed_.wait_for(lock, 200ms, [&] { return stop_; });
        if (stop_) return;
        const auto t = std::chrono::steady_clock::now();
        longest_gap_ms_ = std::max<std::int64_t>(
            longest_gap_ms_, std::chrono::duration_cast<std::chrono::milliseconds>(t - last).count());
        last = t;
        try {
          apply("lease", route, pid);
        } catch (const std::exception& e) {
          renewal_error_ = e.what();
          return;
        }
      }
    });
  }
  // What a failure shows of the renewals: a lease lasts one second, so a gap near it or a
  // renewal refused lets the worker be fenced as on a real lapse.
  std::string renewals() {
    std::lock_guard lock(renew_mutex_);
    return fmt::format("the supervisor's longest gap between lease renewals: {} ms (a lease lasts 1000 ms){}\n",
                       longest_gap_ms_, renewal_error_.empty() ? "" : "; renewal refused: " + renewal_error_);
  }
  void stop_renewing() {
    {
      std::lock_guard lock(renew_mutex_);
      stop_ = true;
    }
    renew_changed_.notify_all();
    if (renewer_.joinable()) renewer_.join();
  }

 private:
  std::uint32_t uid_;
  std::optional<qz_base::WatchSender<std::uint64_t>> serial_;
  std::optional<qz_base::WatchReceiver<std::uint64_t>> serial_rx_;
  qz_test::TestThread renewer_;
  std::mutex renew_mutex_;
  std::condition_variable renew_changed_;
  bool stop_ = false;
  std::int64_t longest_gap_ms_ = 0;
  std::string renewal_error_;
};

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// How the route's worker ends once the last viewer left. The group's stop reaches it and it ends
// with 0; or the owner lease set, which closes with its last participant, is seen closed by the
// group's next tick before the stop arrives, the group is fenced and drops the worker's link, and
// the worker ends with 1 on its closed link. A crash, a sanitizer's report or no end fails.
void expect_worker_ended_with_the_group(qz_test::WorkerProcess& worker, const std::string& log) {
  const auto status = worker.wait(20s);
  const std::string text = read_file(log);
  ASSERT_TRUE(status) << "the worker did not end within 20 s\n" << text;
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
  if (*status == 0) return;
  EXPECT_EQ(*status, 1) << text;
  // What the worker says when the link went from under it: a write, a read, or its reader's end.
  const bool link_closed = text.find("Broken pipe") != std::string::npos ||
                           text.find("unexpected end of file") != std::string::npos ||
                           text.find("Linux worker control channel stopped") != std::string::npos;
  EXPECT_TRUE(link_closed) << "a worker that did not stop cleanly ended on its closed link\n" << text;
}

struct Viewer {
  std::shared_ptr<leases::Lease> lease;
  std::shared_ptr<qz_test::group::FakeConnection> connection;
  pc::PersistentCapture capture;

  std::size_t next_event() {
    auto e = capture.events.recv_blocking();
    return e ? e->index() : 99;
  }
};

// The group's world: the supervisor with the route's worker, the broker over its route state,
// the registry, and the viewers it admitted and started. Members go in reverse order, so the
// runtime's tasks end before the supervisor and the workers.
//
// The supervisor watches its worker as a real one does: a worker that ended by itself is reaped
// and the desktop gets a new worker under a new route, on which the group opens its next epoch.
// A worker ends so when its permit lapsed, which a loaded machine can cause by holding the broker
// or the worker back for longer than a lease lasts; the group is then right to fence it, and the
// steps below go on on the next epoch. The test's own route changes and the group's stop hold the
// watch. A worker ends with the thread that started it, so replacements start from the watch's
// thread, which lasts as long as the rig.
struct Rig {
  qz_test::TempDir dir{"qz-capture-group"};
  std::string log = (dir.path() / "worker.log").string();
  qz_test::WorkerOptions options = [this] {
    ::chmod(dir.path().c_str(), 0777);  // a worker dropped to another uid writes its log here
    qz_test::WorkerOptions o;
    o.program = QZ_HOST_BIN;
    o.route = kRoute;
    o.log = log;
    return o;
  }();
  std::unique_ptr<qz_test::WorkerProcess> worker = std::make_unique<qz_test::WorkerProcess>(options);
  std::vector<std::unique_ptr<qz_test::WorkerProcess>> ended_workers;
  std::uint64_t route = kRoute;
  Supervisor supervisor{worker->uid()};
  // The broker checks that its parent is still the supervisor it started under: here that is
  // the test's own parent.
  std::shared_ptr<ipc::Broker> broker = ipc::Broker::over_routes(
      supervisor.mutex, supervisor.state, supervisor.serial(), static_cast<int>(::getppid()), worker->uid());
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-capture-group", .workers = 2});
  psg::PersistentServiceGroups groups = psg::PersistentServiceGroups::create(rt.handle());
  psg::CaptureFactory factory = [broker = broker, handle = rt.handle()](
                                    psg::OwnerLeaseSetView owners) -> boost::asio::awaitable<pc::PersistentCapture> {
    co_return broker->capture_group(owners, false, handle);
  };
  std::vector<Viewer> viewers;

  Rig() {
    supervisor.attach(*worker);
    watch_ = qz_test::TestThread("the supervisor's watch over its worker", [this] { watch(); });
  }
  // What a failed step shows: the renewals, the workers replaced, and the workers' log.
  std::string seen() {
    std::lock_guard lock(workers_mutex_);
    return supervisor.renewals() + replaced_ + read_file(log);
  }
  ~Rig() {
    {
      std::lock_guard lock(workers_mutex_);
      watching_ = false;
      done_ = true;
    }
    watch_changed_.notify_all();
    if (watch_.joinable()) watch_.join();
    rt.shutdown(5s);
  }

  // The test moves the supervisor to a new route: the current worker is killed and reaped there,
  // and the new route's worker handed over.
  void change_route() {
    std::lock_guard lock(workers_mutex_);
    supervisor.stop_renewing();
    supervisor.apply("pending", ++route, 0);
    const auto pid = static_cast<std::uint32_t>(worker->pid());
    worker->signal(SIGKILL);
    (void)worker->wait(20s);
    supervisor.apply("reaped", route, pid);
    start_worker();
  }
  // Before the viewers leave: the worker the group's stop ends is reaped by the test, and the stop
  // must find that worker attached (the group takes its sockets a tick after the route names it).
  // The watch's thread stays, as a worker it started ends with it.
  void stop_watching() {
    std::lock_guard lock(workers_mutex_);
    watching_ = false;
    const auto pid = static_cast<std::uint32_t>(worker->pid());
    auto attached = [&] {
      std::lock_guard routes(*supervisor.mutex);
      const ipc::RouteState& s = *supervisor.state;
      return s.route == route && s.worker && s.worker->pid == pid && !s.worker_streams;
    };
    qz_base::poll_bounded(
        fmt::format("the group to attach the worker pid {} of route {}", pid, route), attached, [&] {
          std::lock_guard routes(*supervisor.mutex);
          const ipc::RouteState& s = *supervisor.state;
          return fmt::format("route {}, worker {}, its sockets {}\n{}", s.route, s.worker ? s.worker->pid : 0,
                             s.worker_streams ? "not taken" : "taken", replaced_);
        });
  }
  // The exit statuses of the workers that ended by themselves and were replaced, in order.
  std::vector<int> self_ended() {
    std::lock_guard lock(workers_mutex_);
    return self_ended_;
  }
  // The stopped worker, ended and waited for, is reported reaped under the next route.
  void report_reaped(std::uint32_t pid) {
    std::lock_guard lock(workers_mutex_);
    supervisor.stop_renewing();
    supervisor.apply("pending", ++route, 0);
    supervisor.apply("reaped", route, pid);
  }

  // Viewers 1 (a Team owner), 2 (a non-owner with control), 3 (attended) up to `count`, admitted
  // by the registry, each sending its start.
  void admit_and_start(int count) {
    for (int n = 1; n <= count; ++n) {
      auto lease = leases::lease(n);
      auto view = n == 1 ? leases::owner(lease) : n == 2 ? leases::control(lease) : leases::attended(lease);
      auto connection = std::make_shared<qz_test::group::FakeConnection>();
      connection->binding = leases::binding_bytes(*lease);
      auto capture = rt.block_on(groups.attach({lease->session, view, connection, connection->binding}, factory));
      viewers.push_back({lease, connection, std::move(capture)});
    }
    for (auto& v : viewers) {
      v.capture.command(
          hc::Start{{qz_test::default_config(kW, kH), {v.lease->session, leases::binding_bytes(*v.lease)}}});
    }
  }

 private:
  // Callers hold workers_mutex_.
  void start_worker() {
    options.route = route;
    auto next = std::make_unique<qz_test::WorkerProcess>(options);
    supervisor.attach(*next, route, false);
    ended_workers.push_back(std::exchange(worker, std::move(next)));
  }
  void watch() {
    std::unique_lock lock(workers_mutex_);
    while (!done_) {
      watch_changed_.wait_for(lock, 50ms, [&] { return done_; });
      if (!watching_) continue;
      const auto pid = static_cast<std::uint32_t>(worker->pid());
      const auto status = worker->wait(0ms);
      if (!status) continue;
      supervisor.stop_renewing();
      supervisor.apply("pending", ++route, 0);
      supervisor.apply("reaped", route, pid);
      start_worker();
      self_ended_.push_back(*status);
      replaced_ += fmt::format("the worker pid {} ended by itself with status {}: replaced under route {}\n", pid,
                               *status, route);
    }
  }

  std::mutex workers_mutex_;
  std::condition_variable watch_changed_;
  bool watching_ = true, done_ = false;
  std::string replaced_;
  std::vector<int> self_ended_;
  qz_test::TestThread watch_;
};

TEST(CaptureGroup, ThreeViewersShareOneRealWorkerFromFirstKeyFrameToTheReap) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("320x240x24");
  qz_test::XClient painter;
  const auto painted = painter.paint([](int px, int py) { return qz_test::bands(px, py, kW, kH); });
  // The group's own lines, kept as well as shown: they say why it dropped a worker.
  std::mutex lines_mutex;
  std::string group_lines;
  qz_base::log::ScopedSink sink([&](bool error_stream, const std::string& line) {
    {
      std::lock_guard lock(lines_mutex);
      group_lines += line + "\n";
    }
    std::fprintf(error_stream ? stderr : stdout, "%s\n", line.c_str());
  });
  Rig rig;
  // The epochs after the first that a lapse explains: one for each drop of a worker that stopped
  // on its lapsed permit (reason 2) or that the replacement's route change found still attached,
  // and one for each route change of the supervisor's that replaced a worker which had ended by
  // itself in order; none once the group dropped a worker for any other reason or a worker ended
  // otherwise.
  auto explained_epochs = [&]() -> std::optional<std::size_t> {
    std::size_t drops = 0, lapsed = 0, moved = 0;
    {
      std::lock_guard lock(lines_mutex);
      for (auto at = group_lines.find(" dropped at epoch "); at != std::string::npos;
           at = group_lines.find(" dropped at epoch ", at + 1)) {
        ++drops;
        const auto line = std::string_view(group_lines).substr(at, group_lines.find('\n', at) - at);
        if (line.ends_with(": the worker stopped (reason 2)")) ++lapsed;
        if (line.find(": the desktop moved to route ") != std::string_view::npos) ++moved;
      }
    }
    const auto ended = rig.self_ended();
    if (drops != lapsed + moved || (moved > 0 && ended.empty()) ||
        std::ranges::any_of(ended, [](int status) { return status != 0; })) {
      return std::nullopt;
    }
    return drops + ended.size();
  };
  rig.admit_and_start(3);
  auto& viewers = rig.viewers;
  const auto& log = rig.log;
  // Every viewer's first epoch comes to its Ready. A worker held back past its permit's second
  // (a loaded machine stalls it or the group's task) ends on the lapse before it is ready, as it
  // must; the group drops it, the supervisor replaces it and the group opens the next epoch, where
  // the viewers go on. A further epoch for any other reason fails the step.
  for (auto& v : viewers) {
    ASSERT_EQ(v.next_event(), 1u) << "Epoch 1\n" << rig.seen();
    std::size_t further = 0;
    for (auto e = v.next_event(); e != 2u; e = v.next_event()) {
      ASSERT_EQ(e, 1u) << "Ready\n" << rig.seen();
      ++further;
      const auto explained = explained_epochs();
      ASSERT_TRUE(explained && further <= *explained)
          << "epoch " << further + 1 << " before Ready, " << (explained ? *explained : 0)
          << " explained by a lapsed permit\n" << rig.seen();
    }
  }

  // Every viewer gets the same packets, a key frame first, and they decode to the screen.
  std::optional<qz_client::linux::Decode> decoder;
  std::optional<qz_codec_core::DecodedFrame> picture;
  for (int i = 0; i < 60 && !picture; ++i) {
    auto got = viewers[0].capture.media.recv_blocking();
    ASSERT_TRUE(got);
    for (std::size_t k = 1; k < viewers.size(); ++k) {
      EXPECT_EQ(viewers[k].capture.media.recv_blocking().value_or(nullptr).get(), got->get());
    }
    std::uint64_t id = 0;
    std::span<const std::uint8_t> payload;
    if (auto* key = std::get_if<wm::ConfiguredKeyframe>(&**got)) {
      id = key->frame_id;
      payload = key->payload;
    } else if (auto* frame = std::get_if<wm::VideoFrame>(&**got)) {
      ASSERT_TRUE(decoder) << "a delta frame before the key frame";
      id = frame->frame_id;
      payload = frame->payload;
    }
    if (id == 0) continue;  // a cursor
    auto parsed = qz_proto::frame_payload::parse(payload);
    ASSERT_TRUE(parsed);
    if (!decoder) {
      ASSERT_TRUE(parsed->config) << "the first frame is the configured key frame";
      decoder.emplace(qz_client::linux::Decode::open(qz_client::linux::build_config(*parsed->config), "software"));
    }
    picture = decoder->decode(parsed->access_unit);
    for (auto& v : viewers) v.capture.note_frame_retired(1, id);
  }
  ASSERT_TRUE(picture) << rig.seen();
  EXPECT_LT(qz_test::luma_error(*picture, painted, kW, kH), 6.0);

  // The viewers leave; the last departure stops the group, which ends once the worker is reaped.
  rig.stop_watching();
  const auto pid = static_cast<std::uint32_t>(rig.worker->pid());
  for (auto& v : viewers) v.capture.close();
  expect_worker_ended_with_the_group(*rig.worker, log);
  rig.report_reaped(pid);
  EXPECT_NO_THROW(rig.rt.block_on(rig.groups.shutdown()));
  EXPECT_FALSE(rig.broker->capture_active->load());
}

// A viewer's send path as far as the group sees it: every frame packet it takes is offered and
// then retired at once; it remembers the first frame of each epoch it saw.
class Pump {
 public:
  explicit Pump(pc::PersistentCapture& capture)
      : capture_(capture),
        // It reads for as long as the viewer is in the group, as a viewer's send path does.
        thread_("a viewer's frame pump", [this] { run(); }, qz_test::TestThread::Waits::AsInProgram) {}
  ~Pump() {
    capture_.media.close();
    thread_.join();
  }
  // The latest epoch past `epoch` whose frame arrived, and its first frame (waits for one); none
  // when the viewer left first.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> after(std::uint64_t epoch) {
    std::unique_lock lock(mutex_);
    qz_base::wait_bounded(
        changed_, lock, fmt::format("a frame of an epoch after {} at the viewer", epoch),
        [&] { return (!anchors_.empty() && anchors_.rbegin()->first > epoch) || ended_; },
        [&] { return fmt::format("frames of {} epochs", anchors_.size()); });
    if (anchors_.empty() || anchors_.rbegin()->first <= epoch) return std::nullopt;
    return *anchors_.rbegin();
  }

 private:
  void run() {
    while (auto packet = capture_.media.recv_blocking()) {
      std::uint64_t epoch = 0, id = 0;
      if (auto* key = std::get_if<wm::ConfiguredKeyframe>(&**packet)) {
        epoch = key->epoch, id = key->frame_id;
      } else if (auto* frame = std::get_if<wm::VideoFrame>(&**packet)) {
        epoch = frame->epoch, id = frame->frame_id;
      }
      if (id == 0) continue;  // cursors are not tracked
      std::uint64_t anchor = 0;
      {
        std::lock_guard lock(mutex_);
        anchor = anchors_.contains(epoch) ? anchors_.at(epoch) : id;
      }
      try {
        capture_.note_frame_offered(epoch, id, anchor);
        capture_.note_frame_retired(epoch, id);
      } catch (const std::exception&) {
        break;  // the group let this viewer go
      }
      // Known only once offered, so that an input opened on it follows the offer.
      std::lock_guard lock(mutex_);
      anchors_.emplace(epoch, anchor);
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pc::PersistentCapture& capture_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::uint64_t> anchors_;
  bool ended_ = false;
  qz_test::TestThread thread_;
};

// The next event of `v` of type T (others are skipped), or none when its queue ended.
template <class T>
std::optional<T> next_of(Viewer& v) {
  while (auto e = v.capture.events.recv_blocking()) {
    if (auto* t = std::get_if<T>(&*e)) return *t;
  }
  return std::nullopt;
}

TEST(CaptureGroup, TwoViewersShareHeldKeysAndARouteChangeOpensTheNextEpoch) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("320x240x24", {"-r"});  // no autorepeat: every key event is an injection
  qz_test::XRecorder recorder;
  Rig rig;
  rig.admit_and_start(2);
  auto& viewers = rig.viewers;
  const auto& log = rig.log;
  for (auto& v : viewers) ASSERT_TRUE(next_of<wm::session_event::Ready>(v)) << rig.seen();
  std::vector<std::unique_ptr<Pump>> pumps;
  for (auto& v : viewers) pumps.push_back(std::make_unique<Pump>(v.capture));

  // Each viewer opens its input on the first frame it was offered.
  std::vector<std::uint64_t> epochs(viewers.size(), 0);
  auto open_input = [&] {
    for (std::size_t k = 0; k < viewers.size(); ++k) {
      const auto latest = pumps[k]->after(0);
      if (!latest) return false;
      if (latest->first != epochs[k]) viewers[k].capture.enable_input(latest->first, latest->second);
      epochs[k] = latest->first;
    }
    return true;
  };
  ASSERT_TRUE(open_input()) << "a viewer left before its first frame\n" << rig.seen();

  // Both press the same key and let it go: it goes down once, and the first release is swallowed
  // while the other viewer still holds it. A viewer's input is handled in its order, so a marker
  // key it presses next shows that what it sent before was handled. A permit that lapses releases
  // what its participant holds, rightly, and a press after it goes down again: a machine that
  // holds the broker or the worker back for longer than a permit lasts does that, and the worker's
  // log says so. A round with a lapse is played again on other letters; one without must be exact.
  struct Round {
    std::uint32_t keysym;
    std::size_t downs_after_both_pressed = 0, ups_after_first_release = 0, downs = 0, ups = 0;
    bool lapsed = false;
    bool exact() const { return downs_after_both_pressed == 1 && ups_after_first_release == 0 && downs == 1 && ups == 1; }
  };
  std::vector<Round> rounds;
  std::vector<std::uint64_t> sequences(viewers.size(), 0);
  auto occurrences = [](const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // What a loaded machine leaves in the log and the rig: lapsed permits, workers replaced.
  auto lapses = [&] {
    const std::string seen = rig.seen();
    return occurrences(seen, "input permit of participant") + occurrences(seen, "ended by itself");
  };
  using Kind = qz_test::XEventRecord::Kind;
  auto count = [&](std::uint32_t keysym, Kind kind) {
    const auto& records = recorder.drain();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const auto& e) {
      return e.kind == kind && e.keysym == keysym;
    }));
  };
  auto reached = [&](std::uint32_t keysym, Kind kind) {
    return recorder.wait_for([&](const auto&) { return count(keysym, kind) >= 1; });
  };
  auto send = [&](std::size_t k, std::uint16_t usage, bool down) {
    viewers[k].capture.command(hc::Input{epochs[k], ++sequences[k], wm::InputEvent::key(usage, down)});
  };
  // Letters are HID usages from 4 (a) and keysyms from 'a'.
  auto tap = [&](std::size_t k, std::uint16_t usage) {
    send(k, usage, true);
    send(k, usage, false);
    return reached(static_cast<std::uint32_t>('a' + usage - 4), Kind::KeyDown);
  };
  auto round = [&](std::uint16_t letter, std::uint16_t marker1, std::uint16_t marker2) {
    const auto keysym = static_cast<std::uint32_t>('a' + letter - 4);
    Round r{keysym};
    const std::size_t lapses_before = lapses();
    send(0, letter, true);
    if (reached(keysym, Kind::KeyDown)) {
      send(1, letter, true);
      const bool first = tap(1, marker1);
      r.downs_after_both_pressed = count(keysym, Kind::KeyDown);
      send(0, letter, false);
      const bool second = first && tap(0, marker2);
      r.ups_after_first_release = count(keysym, Kind::KeyUp);
      send(1, letter, false);
      if (second) (void)reached(keysym, Kind::KeyUp);
    }
    r.downs = count(keysym, Kind::KeyDown);
    r.ups = count(keysym, Kind::KeyUp);
    r.lapsed = lapses() > lapses_before;
    return r;
  };
  auto report = [&] {
    std::string out;
    for (const auto& r : rounds) {
      out += fmt::format("round on '{}': {} down once both pressed, {} up after the first release, {} down and {} up "
                         "in all{}\n",
                         static_cast<char>(r.keysym), r.downs_after_both_pressed, r.ups_after_first_release, r.downs,
                         r.ups, r.lapsed ? " (a permit lapsed or a worker ended during it)" : "");
    }
    return out + rig.seen();
  };
  for (std::uint16_t n = 0; n < 3; ++n) {
    // a with the markers z and y, then b with x and w, then c with v and u
    rounds.push_back(round(4 + n, 29 - 2 * n, 28 - 2 * n));
    if (rounds.back().exact() || !rounds.back().lapsed) break;
    ASSERT_TRUE(open_input()) << "a viewer left\n" << report();
  }
  ASSERT_TRUE(rounds.back().exact()) << (rounds.back().lapsed ? "every round met a lapse\n" : "") << report();

  // The supervisor moves to a new route: the old worker goes, is reaped, and the new route's
  // worker opens the next epoch, whose frames reach both viewers from a key frame on.
  const auto before = *std::max_element(epochs.begin(), epochs.end());
  rig.change_route();
  for (auto& v : viewers) {
    std::optional<wm::session_event::Epoch> epoch;
    while ((epoch = next_of<wm::session_event::Epoch>(v)) && epoch->epoch <= before) {
    }
    ASSERT_TRUE(epoch) << "no epoch after " << before << "\n" << rig.seen();
  }
  for (auto& p : pumps) EXPECT_TRUE(p->after(before)) << "no frame of an epoch after " << before << "\n" << rig.seen();

  // The last departure stops the group on the new worker's reap.
  rig.stop_watching();
  const auto pid = static_cast<std::uint32_t>(rig.worker->pid());
  for (auto& v : viewers) v.capture.close();
  expect_worker_ended_with_the_group(*rig.worker, log);
  rig.report_reaped(pid);
  EXPECT_NO_THROW(rig.rt.block_on(rig.groups.shutdown()));
  pumps.clear();
}

}  // namespace
