// The launcher's directory streams: the mailboxes' rules, and a worker following the inventory
// stream fake on loopback with every wait on a manual clock the test moves: live and changed,
// the back-off and its reset after a long live connection, the silence rule, and a stop during
// a back-off.
#include <chrono>
#include <fstream>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <mutex>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "launcher/remote/directory_sync.hpp"
#include "launcher/shell/app.hpp"
#include "signal/transport.hpp"
#include "stream/account.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/fakes/inventory_events.hpp"

namespace {

namespace ds = qz_launcher::directory_sync;
using namespace std::chrono_literals;

// Counts the wakes a worker sends and lets the test wait for the next ones.
struct Wakes {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  ds::Wake wake() {
    return [this] {
      std::lock_guard lock(mutex);
      ++count;
      cv.notify_all();
    };
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] { return count >= n; });
  }
};

TEST(DirectoryMailboxes, StreamNewsAndOneWakePerTake) {
  int wakes = 0;
  const ds::Wake wake = [&] { ++wakes; };
  ds::StreamMailbox mailbox;
  for (int i = 0; i < 10; ++i) mailbox.publish(ds::kChanged, wake);
  EXPECT_EQ(wakes, 1);
  auto news = mailbox.take();
  EXPECT_TRUE(news.changed);
  EXPECT_EQ(news.status, 0);
  EXPECT_FALSE(mailbox.take().changed);

  struct Case {
    std::vector<std::uint8_t> events;
    std::uint8_t status;
    bool changed;
  } cases[] = {
      {{ds::kLive}, 1, true},
      {{ds::kLive, ds::kTransient}, 2, false},  // a failure clears a change not yet taken
      {{ds::kUnsupported}, 3, false},
      {{ds::kRejected}, 4, false},
      {{ds::kTransient, ds::kLive, ds::kChanged}, 1, true},
  };
  for (const auto& c : cases) {
    ds::StreamMailbox m;
    wakes = 0;
    for (auto e : c.events) m.publish(e, wake);
    EXPECT_EQ(wakes, 1);
    const auto taken = m.take();
    EXPECT_EQ(taken.status, c.status);
    EXPECT_EQ(taken.changed, c.changed);
  }
}

TEST(DirectoryMailboxes, TheNewestGenerationOfTheListWins) {
  const auto publish = [](ds::SnapshotMailbox& m, std::uint64_t generation, std::string text) {
    m.publish(ds::Snapshot{generation, ds::SnapshotFailure{true, std::move(text)}});
  };
  struct Case {
    std::uint64_t first, second;
    const char* kept;
  } cases[] = {{5, 4, "first"}, {5, 5, "second"}, {4, 6, "second"}};
  for (const auto& c : cases) {
    ds::SnapshotMailbox m;
    publish(m, c.first, "first");
    publish(m, c.second, "second");
    EXPECT_TRUE(m.mark_woken());
    EXPECT_FALSE(m.mark_woken());
    const auto taken = m.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::get<ds::SnapshotFailure>(taken->outcome).text, c.kept);
    EXPECT_FALSE(m.take());
    EXPECT_TRUE(m.mark_woken());  // taking cleared it
  }
}

class DirectoryStream : public ::testing::Test {
 protected:
  void SetUp() override { fake.accept_credential("viewer-cred"); }

  std::pair<ds::Key, ds::Source> personal() {
    ds::PersonalSource source;
    source.address = fake.base();
    source.credential = "viewer-cred";
    ds::Key key;
    key.source = fake.base();
    key.digest = ds::credential_digest("viewer-cred");
    return {std::move(key), ds::Source(std::move(source))};
  }
  // The next news of slot 0 once the worker woke the test.
  ds::StreamMailbox::Taken next_news() {
    EXPECT_TRUE(wakes.wait_for(++seen)) << "the worker sent no news";
    return state.mailbox(0)->take();
  }
  // The back-off the worker sleeps now.
  qz_base::Duration parked_wait() {
    clock.wait_for_sleepers(1);
    return *clock.next_deadline() - clock.now();
  }

  qz_test::FakeInventoryEvents fake{false};
  qz_base::ManualClock clock;
  Wakes wakes;
  int seen = 0;
  ds::State state{wakes.wake(), &clock};
};

TEST_F(DirectoryStream, LiveThenChanged) {
  ASSERT_TRUE(state.replace(0, personal()));
  auto news = next_news();
  EXPECT_EQ(news.status, 1);
  EXPECT_TRUE(news.changed);
  fake.change();
  news = next_news();
  EXPECT_EQ(news.status, 0);
  EXPECT_TRUE(news.changed);
  EXPECT_EQ(fake.authorizations().back(), "Bearer viewer-cred");
  // The same source again keeps the worker.
  EXPECT_FALSE(state.replace(0, personal()));
  EXPECT_EQ(state.workers_started(), 1u);
}

TEST_F(DirectoryStream, BackOffResetAfterALongLiveConnectionAndAStopDuringTheWait) {
  fake.script(qz_test::InventoryScript{.refuse_status = 503});
  ASSERT_TRUE(state.replace(0, personal()));
  for (auto expected : {1s, 2s}) {
    EXPECT_EQ(next_news().status, 2);
    EXPECT_EQ(parked_wait(), expected);
    if (expected == 2s) {
      // The next connection goes live and then hears nothing more, pings unanswered.
      using Item = qz_test::InventoryItem;
      fake.script(qz_test::InventoryScript{
          .items = {Item{.payload = R"({"version":1,"type":"ready"})"}, Item{.kind = Item::Kind::Silence}}});
    }
    clock.advance(expected);
  }
  EXPECT_EQ(next_news().status, 1);
  // Pings every 25 s (the first at once); at 100 s more than 75 s have passed without a sign of
  // life, and the stream ends as passing trouble.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(parked_wait(), 25s) << i;
    clock.advance(25s);
  }
  EXPECT_EQ(next_news().status, 2);
  // It had been live for more than 30 s: the back-off starts from 1 s again, not 4 s.
  EXPECT_EQ(parked_wait(), 1s);
  // Let go of during the wait, the worker ends at once: its sleep is abandoned.
  const auto attempts = fake.authorizations().size();
  EXPECT_TRUE(state.replace(0, std::nullopt));
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (clock.sleepers() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(clock.sleepers(), 0u);
  clock.advance(60s);
  EXPECT_EQ(fake.authorizations().size(), attempts);
}

// Whether every worker that the test's App started and stopped ended with its tasks (its
// stream, and that stream's reader): one that did not keeps its connection for the rest of the
// process. Checked once the App has gone, which joins the workers.
class WorkerEnds {
 public:
  WorkerEnds()
      : sink_([this](bool, const std::string& line) {
          std::lock_guard lock(mutex_);
          if (line.find("did not end in time") != std::string::npos) late_.push_back(line);
        }) {}
  std::vector<std::string> late() const {
    std::lock_guard lock(mutex_);
    return late_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> late_;
  qz_base::log::ScopedSink sink_;
};

// The App against a self-hosted directory over QUIC: the stream goes live, which refreshes the
// personal list; a host that registers, and then leaves, changes it, each change told by the
// stream. The program's profile is its own (launcher_team_test.cpp declares it).
TEST(DirectorySyncInTheApp, TheStreamKeepsThePersonalListCurrent) {
  const WorkerEnds ends;
  qz_test::FakeDirectory directory(qz_test::DirectoryCarrier::Quic);
  const auto settings = std::filesystem::temp_directory_path() / ("qz-dsync-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(settings) << "signal = " << directory.address() << "\nsignal-fp = " << directory.fingerprint() << "\n";
  qz_base::ManualClock clock;
  auto app = std::make_unique<qz_launcher::App>();
  app->clock = &clock;
  app->first_run.complete = true;
  app->client_settings_path = settings;
  app->effects.refresh_profile = [] {};
  std::atomic<int> wakes{0};
  app->sync_wake = [&] { ++wakes; };
  const auto until = [&](const char* what, const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << what;
      std::this_thread::yield();
      app->process_background();
    }
  };
  app->reconcile_directory_sync();
  ASSERT_TRUE(app->directory_streams->mailbox(0));
  until("live", [&] { return app->personal_source.live; });
  until("the first list", [&] { return app->notice == "No hosts registered in the directory"; });
  until("the wakes of the stream and of the list", [&] { return wakes.load() >= 2; });

  auto rt = qz_base::Runtime::multi_thread({.name = "qz-dsync-host", .workers = 1});
  std::optional<decltype(rt.block_on(qz_signal::transport::connect(directory.address(), directory.fingerprint(),
                                                                   std::nullopt)))>
      host;
  host.emplace(rt.block_on(qz_signal::transport::connect(directory.address(), directory.fingerprint(), std::nullopt)));
  qz_signal::HostAnnounce announce;
  announce.name = "desk";
  announce.fingerprint = std::string(64, 'a');
  announce.media_port = 9000;
  rt.block_on(host->first.send(qz_signal::Request{announce}));
  until("the host listed", [&] { return app->hosts.size() == 1; });
  EXPECT_EQ(app->hosts[0].name, "desk");
  rt.block_on(host->first.close());
  until("the host gone", [&] { return app->hosts.empty() && !app->personal_source.in_flight; });
  // The host's connection goes before its runtime, which then ends its tasks: nothing of the
  // QUIC link is left for the leak checker.
  host.reset();
  (void)rt.shutdown(std::chrono::seconds(5));
  // One stream all along; unchanged settings keep it.
  app->reconcile_directory_sync();
  EXPECT_EQ(app->directory_streams->workers_started(), 1u);
  app.reset();
  EXPECT_EQ(ends.late(), std::vector<std::string>{});
  std::filesystem::remove(settings);
}

// The hosted personal stream follows the saved credential: a new credential replaces the worker
// (the key's digest changed), unless another program holds the credential store at that moment,
// when nothing changes until the next reconcile.
TEST(DirectorySyncInTheApp, ANewCredentialReplacesTheStreamButABusyStoreChangesNothing) {
  const WorkerEnds ends;
  qz_test::FakeInventoryEvents events{false};
  events.accept_credential("cred-1");
  events.accept_credential("cred-2");
  const auto dir = *qz_stream::configdir::dir();
  std::filesystem::create_directories(dir);
  const auto settings = dir / "sync-viewer.conf";
  // The fake's "http://127.0.0.1:P" names a hosted-form directory whose events are on loopback.
  std::ofstream(settings) << "signal = ws://" << events.base().substr(7) << "/v1/registry\n";
  qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, "cred-1");
  qz_base::ManualClock clock;
  auto app = std::make_unique<qz_launcher::App>();
  app->clock = &clock;
  app->client_settings_path = settings;
  app->sync_wake = [] {};
  // The upgrades the fake has seen, once there are `n` of them (20 s at most).
  const auto authorizations = [&](std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (events.authorizations().size() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    return events.authorizations();
  };
  app->reconcile_directory_sync();
  app->reconcile_directory_sync();
  EXPECT_EQ(app->directory_streams->workers_started(), 1u);
  const auto generation = app->directory_generation;
  // The first stream reaches the fake before it is replaced: a worker let go of earlier would
  // never dial, and the fake would see one credential only.
  ASSERT_EQ(authorizations(1), std::vector<std::optional<std::string>>{"Bearer cred-1"});

  qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, "cred-2");
  {
    const auto held = qz_stream::account::CredentialLock::acquire(dir);
    app->reconcile_directory_sync();
    EXPECT_EQ(app->directory_streams->workers_started(), 1u);
    EXPECT_EQ(app->directory_generation, generation);
  }
  app->reconcile_directory_sync();
  EXPECT_EQ(app->directory_streams->workers_started(), 2u);
  EXPECT_EQ(app->directory_generation, generation + 1);
  const auto seen = authorizations(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.back(), "Bearer cred-2");
  app.reset();
  EXPECT_EQ(ends.late(), std::vector<std::string>{});
  qz_stream::account::forget_token_for(qz_stream::account::Role::Viewer);
  std::filesystem::remove(settings);
}

}  // namespace
