// The file browser's model and worker. The model runs headless against a worker the test plays
// (over a real loopback QUIC connection, so a permit is live exactly while it is open); the
// worker runs against the loopback test host (the host's own file server and file root), the
// scripted session-tools peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/parse.hpp"
#include "base/runtime.hpp"
#include "client/files/model.hpp"
#include "client/files/worker.hpp"
#include "client/tools/tools.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/support/loopback_host.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/played_browser.hpp"
#include "tests/support/tools_peer.hpp"

namespace {

namespace asio = boost::asio;
// The names of the browser's records (vfb, st, ft, stdfs, Entry, Event, Work) come with it.
using namespace qz_test::played_browser;

// Each test gets its own live connection and a model with no worker thread behind it. take() hands
// over the jobs the model has sent, and answer(), settle() and finish() play the worker's events
// back, so the test decides the moment and the order in which answers arrive.
class BrowserModelTest : public ::testing::Test {
 protected:
  // Declared before m_, so destroyed after it: the connection outlives the model bound to it.
  LiveConnection live_;
  PlayedModel m_;
};

TEST_F(BrowserModelTest, AnAnswerAfterNavigatingIsDroppedEvenForTheSameFolder) {
  m_.model->bind(live_.session());
  auto sent = m_.take();
  ASSERT_EQ(sent.size(), 2u);  // the local listing, then the remote one
  ASSERT_TRUE(std::holds_alternative<vfb::work::ListRemote>(sent[1]));
  // "/" and the starting "" are both the root, so the path cannot tell the old answer from the new
  // one; the model has to match an answer to the request it belongs to. The true argument records
  // the folder being left, which is why remote_back ends up holding one "".
  m_.model->navigate_remote("/", true);  // the same folder again
  auto again = m_.take();
  ASSERT_EQ(again.size(), 1u);
  m_.answer(sent[1], {}, files(2));
  // poll() returns true for a dropped answer as well: it tells that an event was taken, not that a
  // pane changed.
  EXPECT_TRUE(m_.model->poll());
  EXPECT_FALSE(m_.model->remote_loaded);
  EXPECT_TRUE(m_.model->remote_entries.empty());
  m_.answer(again[0], {}, files(3));
  m_.model->poll();
  EXPECT_TRUE(m_.model->remote_loaded);
  EXPECT_EQ(m_.model->remote_entries.size(), 3u);
  EXPECT_EQ(m_.model->remote_back, std::vector<std::string>{""});

  // An intent made before a refresh is not enqueued after it, though the same files are there.
  m_.answer(sent[0], files(2), {});
  // This listing was asked for before the remote navigation and still counts, since navigating on
  // one side does not make the other side's answer stale.
  m_.model->poll();
  m_.select(vfb::Side::Local, 1);
  const auto intent = m_.model->selection_intent(vfb::Side::Local);
  EXPECT_TRUE(m_.model->intent_current(intent));
  m_.model->refresh_local();
  // The local answer is identical to the one before, so nothing but the refresh itself can have
  // made the intent stale.
  m_.settle(files(2), files(3));
  EXPECT_FALSE(m_.model->intent_current(intent));
  m_.model->enqueue_intent(intent);
  EXPECT_TRUE(m_.model->rows.empty());

  // An item whose size changed since the selection makes the intent stale as a whole.
  m_.select(vfb::Side::Local, 2);
  auto changed = m_.model->selection_intent(vfb::Side::Local);
  // Only the second of the two items is altered, and the intent is refused all the same; no part
  // of it would be queued.
  changed.items[1].size += 1;
  EXPECT_FALSE(m_.model->intent_current(changed));
}

TEST_F(BrowserModelTest, QueueLimits) {
  m_.model->bind(live_.session());
  m_.settle(files(128), files(1));
  // Of 101 jobs the first becomes active at once and 100 wait.
  m_.select(vfb::Side::Local, 101);
  m_.model->enqueue_intent(m_.model->selection_intent(vfb::Side::Local));
  ASSERT_TRUE(m_.model->active);
  ASSERT_EQ(m_.model->queue.size(), 100u);

  // The check made before anything is queued counts waiting jobs and leaves out the active one:
  // 100 + 29 = 129 is over 128, so the whole selection is refused and the queue stays at 100.
  m_.select(vfb::Side::Local, 29);
  m_.model->enqueue_intent(m_.model->selection_intent(vfb::Side::Local));
  EXPECT_EQ(m_.notice(), "한 번에 128개까지 전송할 수 있습니다");
  EXPECT_EQ(m_.model->queue.size(), 100u);

  // 100 + 28 = 128 passes that first check, but the limit applied while adding counts the active
  // job too. After 27 more there are 127 waiting and 1 active, so the 28th is left out with the
  // other notice. Rows follow the jobs taken: 101 + 27 = 128.
  m_.select(vfb::Side::Local, 28);
  m_.model->enqueue_intent(m_.model->selection_intent(vfb::Side::Local));
  EXPECT_EQ(m_.model->queue.size(), 127u);
  EXPECT_EQ(m_.notice(), "전송 대기열은 128개까지 가능합니다");
  EXPECT_EQ(m_.model->rows.size(), 128u);
  EXPECT_EQ(m_.model->rows.front().id, 1u);

  // The job after that pushes the oldest row out; an update for its job changes nothing.
  m_.settle(files(128), files(1));
  ASSERT_EQ(m_.transfers.size(), 1u);
  // One finished job makes room for one more. Its row is the 129th, the list keeps 128, and so the
  // ids run from 2 to 129. The job left out above used up no id.
  m_.finish(m_.transfers[0], std::nullopt);
  m_.model->poll();
  m_.settle(files(128), files(1));
  m_.select(vfb::Side::Local, 1);
  m_.model->enqueue_intent(m_.model->selection_intent(vfb::Side::Local));
  EXPECT_EQ(m_.model->rows.size(), 128u);
  EXPECT_EQ(m_.model->rows.front().id, 2u);
  EXPECT_EQ(m_.model->rows.back().id, 129u);
}

TEST_F(BrowserModelTest, FinishedRowsAndTheirTexts) {
  m_.model->bind(live_.session());
  m_.settle(files(3), files(1));
  m_.select(vfb::Side::Local, 3);
  m_.model->enqueue_intent(m_.model->selection_intent(vfb::Side::Local));
  struct Row {
    std::uint64_t done, total;
    bool cancel;
    std::optional<std::string> error;
    const char* status;
    const char* progress;
  };
  const Row rows[] = {
      {3, 10, false, std::nullopt, "완료", "100%"},  // success is 100% whatever the counters say
      {5, 10, true, "file transfer cancelled", "취소 요청 후 결과", "50%"},
      {20, 10, false, "host went away", "실패", "100%"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Jobs run one at a time, and after a finished transfer the next one waits for the panes to be
    // listed again. The first round only collects the transfer already started; later rounds also
    // answer those listings, without which no further transfer would appear.
    m_.settle(files(3), files(1));
    ASSERT_EQ(m_.transfers.size(), i + 1);
    // Taken anew in each round, after settle(), because adding a transfer may move the earlier
    // ones in memory.
    const auto& t = m_.transfers[i];
    t.progress->store(rows[i].done, rows[i].total);
    // The cancel has to come before the poll, so that the row is seen in its in-between state,
    // still running but asked to stop, before the worker's result arrives.
    if (rows[i].cancel) m_.model->cancel();
    m_.model->poll();
    EXPECT_EQ(m_.model->rows[i].status, rows[i].cancel ? "취소 중" : "전송 중");
    m_.finish(t, rows[i].error);
    m_.model->poll();
    EXPECT_EQ(m_.model->rows[i].status, rows[i].status) << i;
    EXPECT_EQ(m_.model->rows[i].progress, rows[i].progress) << i;
    if (rows[i].cancel) break;  // the cancel dropped the rest of the queue
  }
  // The third job was still waiting when the cancel came, so it never ran: its row is closed by
  // the model alone, at 0%.
  EXPECT_EQ(m_.model->rows[2].status, "취소됨");
  EXPECT_EQ(m_.model->rows[2].progress, "0%");
  // The log line has more text before the tab; matching only its end keeps the test independent of
  // that part.
  EXPECT_TRUE(std::any_of(m_.model->log.begin(), m_.model->log.end(),
                          [](const std::string& line) { return line.ends_with("\t전송 취소: f002"); }));
}

TEST_F(BrowserModelTest, PathBarsRefuseWhatIsNoFolderAndSendNothing) {
  m_.model->bind(live_.session());
  m_.settle({}, {});
  struct Row {
    bool remote;
    std::string target;
    const char* notice;  // "" when accepted
    std::string dir;
  };
  // Slashes alone mean the root, but an empty part beside a name is refused, whether at the end
  // ("docs/") or in the middle ("a//b"). The local rows depend on their order: local_dir is not
  // reset between rows, so the refused relative path must come first to show that "/srv/local" was
  // kept.
  const Row rows[] = {
      {true, "docs/a", "", "docs/a"},       {true, "///", "", ""},
      {true, "", "", ""},                   {true, "docs/", "원격 공유 폴더 안의 경로를 입력하세요", ""},
      {true, "a//b", "원격 공유 폴더 안의 경로를 입력하세요", ""},
      {true, "a/../b", "원격 공유 폴더 안의 경로를 입력하세요", ""},
      {false, "relative/dir", "로컬 폴더의 절대 경로를 입력하세요", "/srv/local"},
      {false, "/srv/other", "", "/srv/other"},
  };
  for (const auto& row : rows) {
    // Cleared for each row, as is remote_dir below; otherwise a notice or folder left by the row
    // before could pass for this row's result.
    m_.model->presentation.notice.reset();
    if (row.remote) {
      m_.model->remote_dir.clear();
      m_.model->navigate_remote(row.target, false);
      EXPECT_EQ(m_.model->remote_dir, row.dir) << row.target;
    } else {
      m_.model->navigate_local(row.target, false);
      EXPECT_EQ(m_.model->local_dir, row.dir) << row.target;
    }
    EXPECT_EQ(m_.notice(), row.notice) << row.target;
    // An accepted path sends exactly one listing and a refused one sends none. The listings taken
    // here are never answered, so the rows also show that a pane still waiting for its listing
    // accepts another path.
    EXPECT_EQ(m_.take().size(), *row.notice ? 0u : 1u) << row.target;
  }
}

TEST_F(BrowserModelTest, FileBoxRulesAndRefusals) {
  m_.model->bind(live_.session(true));
  const std::vector<st::SharedFile> box{offer("file-box-host-1/a.txt", "a.txt"), offer("file-box-host-2/b.txt", "b.txt"),
                                        offer("file-box-host-3/c.txt", "c.txt")};
  std::vector<Entry> local = files(2);
  local.push_back(Entry{"folder", true, 0, 1, "t"});
  m_.settle(local, {}, box);
  ASSERT_TRUE(m_.model->remote_loaded);
  ASSERT_EQ(m_.model->remote_entries.size(), 3u);
  // The entry shows the offer's name, while its last field holds the offer's path. That path, not
  // the name, is what a download of it carries as job.remote further down.
  EXPECT_EQ(m_.model->remote_entries[0], (Entry{"a.txt", false, 10, std::nullopt, "file-box-host-1/a.txt"}));

  m_.model->navigate_remote("docs", true);  // the File box has no folders
  EXPECT_EQ(m_.model->remote_dir, "");
  EXPECT_TRUE(m_.model->remote_back.empty());
  EXPECT_TRUE(m_.take().empty());

  // A folder among an upload's items is refused; the files go on, as File box offers.
  m_.model->local_selection = {1, 2};
  m_.model->enqueue_intent(m_.model->selection_intent(vfb::Side::Local));
  // Index 1 is f001 and index 2 is the folder: one row for the file, and for the folder only a
  // line in the log.
  EXPECT_EQ(m_.model->rows.size(), 1u);
  bool folder_refused = false;
  for (const auto& line : m_.model->log) folder_refused |= line.find("파일함은 파일만 지원합니다") != std::string::npos;
  EXPECT_TRUE(folder_refused);
  m_.settle(local, {}, box);
  ASSERT_EQ(m_.transfers.size(), 1u);
  EXPECT_TRUE(m_.transfers[0].job.file_box);
  // The File box has no folders, so the upload's remote name is the bare file name.
  EXPECT_EQ(m_.transfers[0].job.remote, "f001");

  // Downloads of offers: each finished transfer reads the list again and the next job waits for
  // it; the second offer is gone from it when its turn comes and is refused; the third starts
  // on the next poll.
  m_.model->remote_selection = {0, 1, 2};
  m_.model->enqueue_intent(m_.model->selection_intent(vfb::Side::Remote));
  // The upload is still active, so all three downloads wait. Rows are now 0 for the upload and 1
  // to 3 for a.txt, b.txt and c.txt, which is how rows[2] below comes to be b.txt.
  EXPECT_EQ(m_.model->queue.size(), 3u);
  m_.finish(m_.transfers[0], std::nullopt);
  m_.model->poll();
  m_.settle(local, {}, {box[0], box[2]});
  ASSERT_EQ(m_.transfers.size(), 2u);
  EXPECT_EQ(m_.transfers[1].job.remote, "file-box-host-1/a.txt");
  // The flag marks an upload made as an offer; downloading an offer goes without it.
  EXPECT_FALSE(m_.transfers[1].job.file_box);
  m_.finish(m_.transfers[1], std::nullopt);
  m_.model->poll();
  m_.settle(local, {}, {box[0], box[2]});
  EXPECT_EQ(m_.notice(), "파일함 목록에 없는 파일은 전송할 수 없습니다");
  EXPECT_EQ(m_.model->rows[2].status, "취소됨");
  // Refusing b.txt used up this turn: c.txt is not started by the same poll, so the count stays at
  // 2.
  EXPECT_EQ(m_.transfers.size(), 2u);
  m_.model->poll();
  // take() is called directly instead of settle(), so this transfer is not added to m_.transfers;
  // the active job is looked at instead.
  ASSERT_EQ(m_.take().size(), 1u);  // c.txt started
  EXPECT_EQ(m_.model->active->job.label, "c.txt");
}

TEST_F(BrowserModelTest, BindingAndStaleAnswers) {
  m_.model->bind(live_.session());
  m_.settle(files(2), files(1));
  // A handle of its own on the flag: the rebind below replaces the model's permit, and the old
  // flag could not be reached through the model afterwards.
  const auto first_revoke = m_.model->permit->revoke;
  m_.model->bind(live_.session());  // the same session: nothing changes
  EXPECT_TRUE(m_.take().empty());
  EXPECT_TRUE(m_.model->remote_loaded);

  m_.select(vfb::Side::Local, 2);
  m_.model->enqueue_intent(m_.model->selection_intent(vfb::Side::Local));
  m_.settle(files(2), files(1));
  ASSERT_EQ(m_.transfers.size(), 1u);

  // The same key with the File box flag: a rebind that cancels and revokes.
  m_.model->bind(live_.session(true));
  EXPECT_TRUE(first_revoke->load());
  // All this holds right after bind(), with no answer from the worker: the running transfer is
  // told to stop through its shared flag, and both the active and the waiting row are closed at
  // once.
  EXPECT_TRUE(m_.transfers[0].cancel->load());
  EXPECT_FALSE(m_.model->active);
  EXPECT_EQ(m_.model->rows[0].status, "취소됨");
  EXPECT_EQ(m_.model->rows[1].status, "취소됨");
  EXPECT_EQ(m_.model->rows[1].progress, "0%");
  auto sent = m_.take();
  // Only the remote side is listed again; the local pane does not depend on the session.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<vfb::work::ListBox>(sent[0]));

  // The late answer of the old transfer is dropped without a trace.
  const auto log_lines = m_.model->log.size();
  m_.finish(m_.transfers[0], std::nullopt);
  // The old transfer reports success, yet its row must stay cancelled: the result belongs to a
  // permit that has ended.
  EXPECT_TRUE(m_.model->poll());
  EXPECT_EQ(m_.model->rows[0].status, "취소됨");
  EXPECT_EQ(m_.model->log.size(), log_lines);

  // A File box list that fails the catalogue check.
  m_.answer(sent[0], {}, {}, {offer("x/a", "a"), offer("x/a", "b")});
  m_.model->poll();
  // Both offers carry the path x/a. The list is refused as a whole and nothing of it is shown, but
  // the wait for it ends, so the pane is not left pending.
  EXPECT_EQ(m_.notice(), "잘못된 파일함 목록");
  EXPECT_FALSE(m_.model->remote_loaded);
  EXPECT_FALSE(m_.model->box_pending);

  // Once the connection is gone the permit is not live: no refresh, no job.
  live_.viewer.connection.close(0, "gone");
  m_.model->refresh_remote();
  m_.model->poll();
  // No rebind took place here; the closed connection alone is enough to end the permit.
  EXPECT_FALSE(m_.model->permit_live());
  EXPECT_TRUE(m_.take().empty());
}

TEST_F(BrowserModelTest, DesktopDrops) {
  m_.model->bind(live_.session());
  m_.settle({}, files(1));
  // Set by hand, as nothing is drawn here. It covers x from 500 to 1000 and y from 0 to 700, so
  // (100, 100) lies outside it and (500, 700) is its bottom left corner.
  m_.model->remote_rect = vfb::Rect{500, 0, 500, 700};
  m_.model->hover_external(100, 100);  // over the local pane
  EXPECT_FALSE(m_.model->external_hover);
  // Without a hover over the remote pane first, even a good path is ignored.
  m_.model->drop_external("/home/u/a.txt");
  EXPECT_TRUE(m_.model->rows.empty());

  m_.model->hover_external(500, 700);  // the edge counts
  ASSERT_TRUE(m_.model->external_hover);
  // In turn: a relative path, a "." part, a ".." part, a name that is not valid UTF-8, and a path
  // ending in a slash, which has no file name to upload under.
  const stdfs::path ignored[] = {"relative/a.txt", "/home/./a.txt", "/home/u/../a.txt", "/home/u/bad\xff",
                                 "/home/u/"};
  for (const auto& p : ignored) m_.model->drop_external(p);
  EXPECT_TRUE(m_.model->rows.empty());
  // The ignored drops left the hover in place, so the same hover serves this path.
  m_.model->drop_external("/home/u/a.txt");
  ASSERT_EQ(m_.model->rows.size(), 1u);
  auto sent = m_.take();
  ASSERT_EQ(sent.size(), 1u);
  const auto& job = std::get<vfb::work::Transfer>(sent[0]).job;
  // The model does not look at the disk: the kind only says that the item came from outside, and
  // the worker finds out whether it is a file or a folder.
  EXPECT_EQ(job.kind, vfb::kKindExternal);
  EXPECT_EQ(job.local, "/home/u/a.txt");
  EXPECT_EQ(job.remote, "a.txt");
  EXPECT_TRUE(job.upload);

  // While a pane is pending no hover is taken.
  m_.model->refresh_local();
  // The point is well inside the remote pane and the pane being listed is the local one; that is
  // enough to refuse the hover.
  m_.model->hover_external(600, 100);
  EXPECT_FALSE(m_.model->external_hover);
}

TEST(BrowserSession, TheToolsOfferOneOnlyWhileFileSharingIsPossible) {
  LiveConnection live;
  qz_client::linux::linux_session_tools::Tools tools;
  EXPECT_FALSE(tools.file_browser_session(true));  // no session yet
  tools.sync(5, 6, live.viewer.connection);
  EXPECT_FALSE(tools.file_browser_session(true));  // the host has not offered file transfer
  st::Snapshot snapshot;
  snapshot.capabilities = {"file_transfer"};
  tools.apply_snapshot(snapshot);
  EXPECT_FALSE(tools.file_browser_session(false));
  auto session = tools.file_browser_session(true);
  ASSERT_TRUE(session);
  // The key's last part is the connection's token, which ties the session to this very connection
  // and not only to the two numbers given to sync().
  EXPECT_EQ(session->key, (vfb::SessionKey{5, 6, live.viewer.connection.token()}));
  EXPECT_FALSE(session->file_box);
  // File box mode needs both the File box and its list: a host that takes offers but cannot
  // list them leaves the browser on plain file transfer.
  for (const auto& [caps, box] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"file_transfer", "file_box"}, false},
           {{"file_transfer", "file_box_list"}, false},
           {{"file_transfer", "file_box", "file_box_list"}, true}}) {
    // Each snapshot replaces the capabilities of the one before. Were they added up, the second
    // row would have file_box from the first as well as its own file_box_list, and would wrongly
    // come out true.
    snapshot.capabilities = caps;
    tools.apply_snapshot(snapshot);
    EXPECT_EQ(tools.file_browser_session(true)->file_box, box) << caps.size() << " " << caps.back();
  }
  live.viewer.connection.close(0, "gone");
  EXPECT_FALSE(tools.file_browser_session(true));
}

TEST(BrowserWorker, FileBoxListsAsTheHostAnswers) {
  struct Row {
    const char* what;
    st::Reply reply;
    const char* failure;  // "" when the list is taken
  };
  const std::vector<st::SharedFile> offers{offer("file-box-host-1/a.txt", "a.txt"), offer("file-box-2/b", "b")};
  const Row rows[] = {
      {"two offers", st::Reply::file_box_files(offers), ""},
      {"an error reply", st::Reply::error("File box unavailable"), "파일함 목록을 읽을 수 없습니다"},
      {"another kind", st::Reply::ack("ok"), "파일함 목록을 읽을 수 없습니다"},
      {"a name with a slash", st::Reply::file_box_files({offer("x/a", "a/b")}), "파일함 목록을 읽을 수 없습니다"},
  };
  for (const auto& row : rows) {
    const auto bytes = qz_test::reply_bytes(row.reply);
    // The peer gives the same reply to whatever it is asked. The reply bytes are held by
    // reference, so they are declared before the peer and outlive it.
    qz_test::ScriptedToolsPeer peer([&](const std::string&) { return qz_test::Script{bytes}; });
    qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
    // The true is needed: without the File box right the worker refuses the job before it asks the
    // host, and the peer would see no request.
    auto permit = vfb::Permit::from({viewer.connection, kKey, true});
    const Event e = viewer.runtime.block_on(vfb::run_job(vfb::work::ListBox{permit}, qz_base::default_clock()));
    // Key and scope are set on failures too, so that the model can tell which request an event
    // belongs to.
    EXPECT_EQ(e.session_key, kKey) << row.what;
    EXPECT_TRUE(std::holds_alternative<vfb::scope::Box>(e.scope)) << row.what;
    if (*row.failure) {
      // The host's own error text is not passed on; a refusal, a reply of the wrong kind and a bad
      // name all give the same message.
      EXPECT_EQ(std::get<std::string>(e.result), row.failure) << row.what;
    } else {
      EXPECT_EQ(std::get<vfb::result::Box>(std::get<vfb::ResultData>(e.result)).files, offers) << row.what;
    }
    // One request even when the answer is bad: the worker does not ask again.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_NE(peer.requests()[0].find("file_box_list"), std::string::npos);
  }
}

// ---- the worker ----------------------------------------------------------------------------

void write_file(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before a job reads it.
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string read_file(const stdfs::path& p) {
  // A file that is missing reads as "", so callers compare with text that is not empty.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The worker on its own thread against the loopback test host's file server.
class BrowserWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qz_test::LoopbackHostOptions options;
    options.pictures = false;
    options.file_root = shared_.path.string();
    host_ = std::make_unique<qz_test::LoopbackHost>(options);
    qz_test::Banner banner{host_->port(), qz_base::parse_hex_array<32>(host_->fingerprint_hex())};
    // The coroutine reaches its captures through this lambda object, so the lambda has a name and
    // stays in scope until block_on() returns; calling a temporary one could leave the captures
    // dangling.
    auto body = [&]() -> asio::awaitable<void> {
      link_ = co_await qz_test::connect_viewer(banner);
      control_ = co_await qz_test::open_control(link_);
    };
    rt_.block_on(body());
    auto [jobs_tx, jobs_rx] = qz_base::bounded_channel<Work>(vfb::kJobChannel);
    auto [events_tx, events_rx] = qz_base::unbounded_channel<Event>();
    jobs_ = std::move(jobs_tx);
    events_ = std::move(events_rx);
    // Both channel ends move into the thread and on into worker(), which leaves the fixture with
    // only the sending end for jobs and the receiving end for events.
    thread_ = qz_base::Thread("qz-file-browser", [rx = std::move(jobs_rx), tx = std::move(events_tx)]() mutable {
      vfb::worker(std::move(rx), std::move(tx));
    });
  }
  void TearDown() override {
    // Dropping the sender closes the job channel, and that is what lets worker() return; joining
    // first would wait for ever. The connection is closed only after the join, when no job can be
    // using it, and the runtime goes last.
    jobs_.reset();
    thread_.join();
    link_.connection.close(0, "done");
    link_.endpoint.close(0, "done");
    (void)rt_.shutdown(std::chrono::seconds(5));
  }
  // Made anew on each call, so revoking one permit leaves later ones live; FailureTexts relies on
  // this.
  vfb::Permit permit(bool box = false) {
    return vfb::Permit::from(vfb::Session{link_.connection, kKey, box});
  }
  // Names the folders that a folder or delete job works in. The remote "" is the root of the
  // share, so a folder made with this stamp lands directly in shared_.
  vfb::Stamp stamp() const { return vfb::Stamp{kKey, local_.path, "", 1, 1}; }
  // Runs one job; exactly one event comes back for it.
  Event run(Work w) {
    // Jobs go one at a time, each waiting for its event, so the bounded channel is never full
    // here.
    EXPECT_TRUE(jobs_->try_send(std::move(w)).sent());
    auto event = events_.recv_blocking();
    EXPECT_TRUE(event);
    EXPECT_EQ(events_.try_recv().status, qz_base::RecvStatus::Empty);
    return std::move(*event);
  }
  // Failures come in two forms: most jobs put a text in place of the result data, while a transfer
  // returns data with an optional error inside. Both are turned into one text, with "" for
  // success.
  static std::string failure(const Event& e) {
    if (auto* text = std::get_if<std::string>(&e.result)) return *text;
    if (auto* t = std::get_if<vfb::result::Transfer>(&std::get<vfb::ResultData>(e.result))) return t->error.value_or("");
    return "";
  }
  vfb::work::Transfer transfer(vfb::Job job, bool box_permit = false) {
    return vfb::work::Transfer{7, vfb::fresh_flag(), std::make_shared<vfb::ProgressPair>(), permit(box_permit),
                               std::move(job)};
  }
  // The folders are declared first and so destroyed last, after the host that serves shared_ is
  // gone.
  qz_test::TempFolder shared_{"qz-fb-host"};
  qz_test::TempFolder local_{"qz-fb-viewer"};
  std::unique_ptr<qz_test::LoopbackHost> host_;
  // Declared before link_ and control_, so the runtime object outlives the connection and stream
  // made on it.
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  qz_test::ViewerLink link_;
  qz_net::quic::BiStream control_;
  std::optional<qz_base::Sender<Work>> jobs_;
  qz_base::Receiver<Event> events_;
  qz_base::Thread thread_;
};

TEST_F(BrowserWorkerTest, ListsSortedLocallyAndAsTheHostSentThem) {
  for (const char* f : {"b", "A"}) write_file(local_.path / f, "x");
  for (const char* d : {"a", "B"}) stdfs::create_directory(local_.path / d);
  const Event local = run(vfb::work::ListLocal{4, local_.path});
  EXPECT_FALSE(local.session_key);
  const auto& listed = std::get<vfb::result::Local>(std::get<vfb::ResultData>(local.result));
  std::vector<std::string> names;
  for (const auto& e : listed.entries) names.push_back(e.name);
  // Folders come first, and within each group case is ignored: a, B, then A, b. Plain byte order
  // would put B before a.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "A", "b"}));
  // The generation comes back as it was sent; the model needs it to drop answers to requests it
  // has since replaced. A local listing carries no session key, as it needs no connection.
  EXPECT_EQ(listed.generation, 4u);

  write_file(shared_.path / "docs/r.txt", "abc");
  const Event remote = run(vfb::work::ListRemote{9, permit(), "docs"});
  EXPECT_EQ(remote.session_key, kKey);
  ASSERT_TRUE(remote.revoke);
  const auto& r = std::get<vfb::result::Remote>(std::get<vfb::ResultData>(remote.result));
  EXPECT_EQ(r.listing.path, "docs");
  ASSERT_EQ(r.listing.entries.size(), 1u);
  EXPECT_EQ(r.listing.entries[0].name, "r.txt");
  EXPECT_EQ(failure(run(vfb::work::ListLocal{1, local_.path / "missing"})).empty(), false);
}

TEST_F(BrowserWorkerTest, AHomeBelowALinkedFolderIsResolvedOnceAndListed) {
  stdfs::create_directories(local_.path / "data/home/u");
  write_file(local_.path / "data/home/u/notes.txt", "n");
  stdfs::create_directory_symlink(local_.path / "data/home", local_.path / "home");
  const char* saved = std::getenv("HOME");
  // The text is copied because setenv() may invalidate the pointer from getenv(); after that,
  // saved is only tested for null.
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", (local_.path / "home/u").c_str(), 1);
  // HOME leads through the link home to data/home, and the real path comes back. It has to be
  // resolved here because the worker refuses a listing whose path passes through a link, as the
  // last check shows. HOME is put back before the first check.
  const stdfs::path start = vfb::BrowserModel::default_local_dir();
  if (saved) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(start, local_.path / "data/home/u");
  const Event listed = run(vfb::work::ListLocal{1, start});
  const auto& entries = std::get<vfb::result::Local>(std::get<vfb::ResultData>(listed.result)).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "notes.txt");
  // Below the starting folder no link is followed.
  EXPECT_NE(failure(run(vfb::work::ListLocal{2, local_.path / "home/u"})), "");
}

// The model with its own worker thread: both panes list over the real channels and thread.
TEST_F(BrowserWorkerTest, TheModelDrivesItsOwnWorker) {
  write_file(local_.path / "one.txt", "1");
  // This model starts a worker of its own and leaves the fixture's idle. As a local object it is
  // gone before TearDown closes the connection.
  vfb::BrowserModel model(local_.path);
  model.bind(vfb::Session{link_.connection, kKey, false});
  // The time limit turns a listing that never arrives into a failed check showing the model's
  // notice, instead of a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(model.local_loaded && model.remote_loaded) && std::chrono::steady_clock::now() < deadline) {
    model.poll();
    std::this_thread::yield();
  }
  ASSERT_TRUE(model.local_loaded && model.remote_loaded) << model.presentation.notice.value_or("");
  ASSERT_EQ(model.local_entries.size(), 1u);
  EXPECT_EQ(model.local_entries[0].name, "one.txt");
  EXPECT_EQ(model.presentation.view(std::nullopt, 0, model.permit_live()).first, "준비");
}

TEST_F(BrowserWorkerTest, FoldersDeletionsAndTransfersBothWays) {
  using vfb::Side;
  EXPECT_EQ(failure(run(vfb::work::MakeFolder{vfb::fresh_flag(), Side::Remote, permit(), "made", stamp()})), "");
  EXPECT_TRUE(stdfs::is_directory(shared_.path / "made"));
  // A local folder needs a live permit as well; FailureTexts has the refusal without one.
  EXPECT_EQ(failure(run(vfb::work::MakeFolder{vfb::fresh_flag(), Side::Local, permit(), "mine", stamp()})), "");
  EXPECT_TRUE(stdfs::is_directory(local_.path / "mine"));

  // Three entries, the second without a token: the first goes, the third stays.
  for (const char* f : {"d1", "d2", "d3"}) write_file(local_.path / f, f);
  // The listing supplies the delete tokens, so the entries are taken from it and not built by
  // hand.
  auto listed = std::get<vfb::result::Local>(std::get<vfb::ResultData>(run(vfb::work::ListLocal{1, local_.path}).result));
  std::vector<Entry> three;
  for (const auto& e : listed.entries) {
    if (e.name.starts_with("d")) three.push_back(e);
  }
  ASSERT_EQ(three.size(), 3u);
  three[1].delete_token.reset();
  // Entries are deleted in order and the first failure ends the job: d1 is already gone and is not
  // brought back, d2 is refused for its missing token, and d3 is never reached.
  EXPECT_EQ(failure(run(vfb::work::Delete{vfb::fresh_flag(), Side::Local, permit(), three, stamp()})),
            "파일이 변경되어 삭제할 수 없습니다");
  EXPECT_FALSE(stdfs::exists(local_.path / "d1"));
  EXPECT_TRUE(stdfs::exists(local_.path / "d3"));
  // An empty list is a success that does nothing.
  EXPECT_EQ(failure(run(vfb::work::Delete{vfb::fresh_flag(), Side::Local, permit(), {}, stamp()})), "");

  // A file and a tree up, then down again into another folder.
  write_file(local_.path / "up.bin", std::string(200'000, 'u'));
  write_file(local_.path / "tree/a/b.txt", "b");
  stdfs::create_directories(local_.path / "tree/empty");
  auto up = transfer(vfb::Job{"up.bin", local_.path / "up.bin", "up.bin", 0, true, false, vfb::kKindFile});
  // Kept before the job is moved away; it points to the same pair the worker writes, so the final
  // count can be read afterwards.
  auto progress = up.progress;
  EXPECT_EQ(failure(run(std::move(up))), "");
  EXPECT_EQ(progress->load(), std::make_pair(std::uint64_t{200'000}, std::uint64_t{200'000}));
  // The kind is the one a desktop drop gets, so the worker has to see for itself that this is a
  // folder. It goes into "made", created above.
  EXPECT_EQ(failure(run(transfer(vfb::Job{"tree", local_.path / "tree", "made/tree", 0, true, false,
                                     vfb::kKindExternal}))),
            "");
  EXPECT_EQ(read_file(shared_.path / "made/tree/a/b.txt"), "b");
  // Folders without files are carried over too.
  EXPECT_TRUE(stdfs::is_directory(shared_.path / "made/tree/empty"));
  EXPECT_EQ(failure(run(transfer(vfb::Job{"up.bin", local_.path / "mine/up.bin", "up.bin", 0, false, false,
                                     vfb::kKindFile}))),
            "");
  EXPECT_EQ(read_file(local_.path / "mine/up.bin"), std::string(200'000, 'u'));
  EXPECT_EQ(failure(run(transfer(vfb::Job{"tree", local_.path / "mine/tree", "made/tree", 0, false, false,
                                     vfb::kKindFolder}))),
            "");
  EXPECT_EQ(read_file(local_.path / "mine/tree/a/b.txt"), "b");
  // Downloads never replace: the browser asks no overwrite question.
  EXPECT_NE(failure(run(transfer(vfb::Job{"up.bin", local_.path / "mine/up.bin", "up.bin", 0, false, false,
                                     vfb::kKindFile}))),
            "");
}

TEST_F(BrowserWorkerTest, FailureTexts) {
  using vfb::Side;
  write_file(local_.path / "f.txt", "f");
  stdfs::create_directory(local_.path / "dir");
  auto revoked = permit();
  // Copies of this permit given to jobs below are revoked before the worker sees them.
  revoked.revoke->store(true);
  auto set = vfb::fresh_flag();
  set->store(true);
  auto cancelled = transfer(vfb::Job{"f.txt", local_.path / "f.txt", "f.txt", 0, true, false, vfb::kKindFile});
  cancelled.cancel->store(true);
  auto dead = transfer(vfb::Job{"f.txt", local_.path / "f.txt", "f.txt", 0, true, false, vfb::kKindFile});
  dead.permit = revoked;
  // The label serves as the remote name too, so a row states only what matters to its case.
  auto job = [&](std::string label, stdfs::path local, bool upload, bool box_job, std::uint8_t kind, bool box) {
    return transfer(vfb::Job{label, std::move(local), label, 0, upload, box_job, kind}, box);
  };
  struct Row {
    const char* what;
    Work work;
    const char* text;
  };
  std::vector<Row> rows;
  rows.push_back({"remote listing, revoked", vfb::work::ListRemote{1, revoked, ""}, "연결이 변경되었습니다"});
  // A File box permit does not allow plain listings, and the text is the same as for a revoked
  // one.
  rows.push_back({"remote listing, File box", vfb::work::ListRemote{1, permit(true), ""}, "연결이 변경되었습니다"});
  rows.push_back({"box list, no box", vfb::work::ListBox{permit()}, "파일함 권한이 없습니다"});
  rows.push_back({"folder, token set", vfb::work::MakeFolder{set, Side::Local, permit(), "x", stamp()}, "작업 취소됨"});
  rows.push_back({"folder, no permit", vfb::work::MakeFolder{vfb::fresh_flag(), Side::Local, std::nullopt, "x", stamp()},
                  "연결이 변경되었습니다"});
  rows.push_back({"folder, bad name", vfb::work::MakeFolder{vfb::fresh_flag(), Side::Local, permit(), "a/b", stamp()},
                  "폴더 이름을 확인하세요"});
  rows.push_back({"folder, File box", vfb::work::MakeFolder{vfb::fresh_flag(), Side::Remote, permit(true), "x", stamp()},
                  "파일함에서는 원격 폴더를 만들 수 없습니다"});
  // "dir" was created at the top of the test; the text is the system's own message for EEXIST,
  // passed on unchanged.
  rows.push_back({"folder, exists", vfb::work::MakeFolder{vfb::fresh_flag(), Side::Local, permit(), "dir", stamp()},
                  "File exists (os error 17)"});
  auto bad_stamp = stamp();
  bad_stamp.remote = "a//b";
  rows.push_back({"folder, bad remote folder",
                  vfb::work::MakeFolder{vfb::fresh_flag(), Side::Remote, permit(), "x", bad_stamp}, "잘못된 경로"});
  rows.push_back({"delete, bad name",
                  vfb::work::Delete{vfb::fresh_flag(), Side::Local, permit(), {Entry{"..", false, 0, {}, "t"}}, stamp()},
                  "잘못된 파일 이름"});
  rows.push_back({"delete, File box",
                  vfb::work::Delete{vfb::fresh_flag(), Side::Remote, permit(true), {Entry{"a", false, 0, {}, "t"}},
                                    stamp()},
                  "파일함에서는 원격 항목을 삭제할 수 없습니다"});
  rows.push_back({"transfer, cancelled", std::move(cancelled), "전송 취소됨"});
  // A revoked permit reads as a cancel for a transfer, whereas a listing reports that the
  // connection changed.
  rows.push_back({"transfer, revoked", std::move(dead), "전송 취소됨"});
  // The kind does not say that this is a folder; the worker learns it from the disk before it
  // refuses.
  rows.push_back({"box job, folder", job("dir", local_.path / "dir", true, true, vfb::kKindExternal, true),
                  "파일함은 파일만 지원합니다"});
  rows.push_back({"box job, no box", job("f.txt", local_.path / "f.txt", true, true, vfb::kKindFile, false),
                  "파일함 권한 없음"});
  rows.push_back({"plain upload in box mode", job("f.txt", local_.path / "f.txt", true, false, vfb::kKindFile, true),
                  "파일함에서는 제공된 파일만 전송할 수 있습니다"});
  rows.push_back({"plain folder download in box mode", job("d", local_.path / "d", false, false, vfb::kKindFolder, true),
                  "파일함에서는 제공된 파일만 전송할 수 있습니다"});
  rows.push_back({"drop of /", job("x", "/", true, false, vfb::kKindExternal, false), "상위 폴더 없음"});
  rows.push_back({"drop gone", job("g", local_.path / "gone", true, false, vfb::kKindExternal, false),
                  "전송할 항목을 확인할 수 없습니다"});
  // f.txt exists in the viewer's folder but not in the shared one, so this download gets as far as
  // the host, and the host's own text comes back.
  rows.push_back({"host refusal", job("f.txt", local_.path / "nowhere.txt", false, false, vfb::kKindFile, false),
                  "open source file"});
  // All rows go through the one worker thread in turn, so each also shows that the failure before
  // it did not stop the worker.
  for (auto& row : rows) EXPECT_EQ(failure(run(std::move(row.work))), row.text) << row.what;
}

}  // namespace
