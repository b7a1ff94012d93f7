// The file browser's worker gives a remote listing 8 seconds, on its clock, whatever the host
// does later: the scripted file host stays silent.
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "client/files/worker.hpp"
#include "tests/support/scripted_file_host.hpp"

namespace {

namespace vfb = qz_stream::viewer_file_browser;
using vfb::Event;
using vfb::Work;

constexpr vfb::SessionKey kKey{1, 2, 3};

TEST(BrowserWorker, AListingNotBackIn8SecondsTimesOutThoughTheHostAnswersLater) {
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  qz_test::ScriptedFileHost host(rt.handle());
  rt.block_on(host.connect());
  host.set_script({qz_test::ScriptStep::stall()});
  qz_base::ManualClock clock;
  auto [jobs_tx, jobs_rx] = qz_base::bounded_channel<Work>(8);
  auto [events_tx, events_rx] = qz_base::unbounded_channel<Event>();
  qz_base::Thread thread("qz-file-browser", [rx = std::move(jobs_rx), tx = std::move(events_tx), &clock]() mutable {
    vfb::worker(std::move(rx), std::move(tx), clock);
  });
  ASSERT_TRUE(jobs_tx.try_send(vfb::work::ListRemote{1, vfb::Permit::from({host.viewer(), kKey, false}), ""}).sent());
  host.wait_stalls(1);
  clock.wait_for_sleepers(2);  // the step's own limit and the listing's
  clock.advance(vfb::kListingLimit);
  auto event = events_rx.recv_blocking();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<std::string>(event->result), "목록 요청 시간 초과");
  { auto drop = std::move(jobs_tx); }
  thread.join();
  host.close();
}

}  // namespace
