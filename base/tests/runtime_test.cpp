/*
 * Runs coroutines on the multi-thread and current-thread runtimes and checks how their results,
 * exceptions, cancellation and shutdown reach the caller. Tasks are spawned and then joined,
 * aborted or detached, while blocking work goes to separate threads and its outcome returns to the
 * awaiting coroutine. Channels and latches, not sleeps, fix the order of events between the test
 * thread, workers and blocking threads. Several coroutines take channels by reference, so those
 * tasks must end, through a join or a shutdown, before the channels leave scope.
 */
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/thread.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qz_base::Runtime;

// A type of its own lets the tests ask whether the original cause can still be found after it was
// wrapped in a context message and carried across threads.
class HostGone : public qz_base::ErrorType<HostGone> {
 public:
  HostGone() : ErrorType("host gone") {}
};

asio::awaitable<int> answer() { co_return 42; }

// The co_return after the throw is never reached, but it makes this function a coroutine. Without
// it the exception would leave the call itself, before spawn had a task to store it in.
asio::awaitable<int> fail_with_context() {
  throw qz_base::Error("lookup host", HostGone());
  co_return 0;
}

asio::awaitable<std::unique_ptr<int>> move_only() { co_return std::make_unique<int>(7); }

TEST(Runtime, JoinGivesTheResultOrRethrowsTheTaskException) {
  for (bool multi : {true, false}) {
    SCOPED_TRACE(multi ? "multi-thread" : "current-thread");
    auto rt = multi ? Runtime::multi_thread({.name = "qz-test", .workers = 2}) : Runtime::current_thread();
    auto ok = rt.spawn("answer", answer());
    EXPECT_EQ(rt.block_on(ok.join()), 42);
    EXPECT_TRUE(ok.is_finished());

    // A unique_ptr cannot be copied, so this line compiles only if block_on moves the result all
    // the way out.
    auto ptr = rt.block_on(move_only());
    ASSERT_TRUE(ptr);
    EXPECT_EQ(*ptr, 7);

    auto bad = rt.spawn("lookup", fail_with_context());
    try {
      rt.block_on(bad.join());
      FAIL() << "no exception";
    } catch (const qz_base::Error& e) {
      EXPECT_TRUE(qz_base::has<HostGone>(e)) << "the error's type was lost";
      EXPECT_STREQ(e.what(), "lookup host: host gone");
    }
  }
}

// The first result is returned only from the catch block, so 42 in the test proves both that the
// first join gave the value and that the second one threw. The handle is borrowed, which is sound
// because block_on keeps the caller waiting until this coroutine ends.
asio::awaitable<int> join_twice(qz_base::JoinHandle<int>& h) {
  int first = co_await h.join();
  try {
    co_await h.join();
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "task answer was joined already");
    co_return first;
  }
  ADD_FAILURE() << "second join gave a value";
  co_return -1;
}

TEST(Runtime, AResultIsTakenOnce) {
  auto rt = Runtime::multi_thread({.workers = 2});
  auto h = rt.spawn("answer", answer());
  EXPECT_EQ(rt.block_on(join_twice(h)), 42);
}

// Notes the thread before, during and after a piece of blocking work. Equal executors show that
// the coroutine resumes where it belongs. The name check shows a return to the worker group and
// not to the same thread, since either of the two workers is expected to report "qz-net".
asio::awaitable<std::string> names_on_threads() {
  std::string worker = qz_base::current_thread_name();
  bool worker_is_runtime = qz_base::on_runtime_thread();
  auto ex_before = co_await asio::this_coro::executor;
  auto [blocking, blocking_is_runtime] = co_await qz_base::spawn_blocking([] {
    return std::make_pair(qz_base::current_thread_name(), qz_base::on_runtime_thread());
  });
  auto ex_after = co_await asio::this_coro::executor;
  EXPECT_TRUE(ex_before == ex_after);
  EXPECT_TRUE(worker_is_runtime);
  EXPECT_FALSE(blocking_is_runtime);
  // Back on a worker of our own runtime, not on the blocking thread.
  EXPECT_EQ(qz_base::current_thread_name(), worker);
  co_return worker + "/" + blocking;
}

TEST(Runtime, WorkersAndBlockingThreadsCarryTheirNames) {
  auto rt = Runtime::multi_thread({.name = "qz-net", .workers = 2, .blocking_thread_name = "qz-net-lookup"});
  EXPECT_EQ(rt.block_on(names_on_threads()), "qz-net/qz-net-lookup");
}

asio::awaitable<int> blocking_work(int x) {
  // The lambda can stand inside the co_await here because it captures a plain int, which has
  // nothing to destroy.
  co_return co_await qz_base::spawn_blocking([x] { return x * 2; });
}

asio::awaitable<void> blocking_failure() {
  co_await qz_base::spawn_blocking([] { throw qz_base::Error("read file", HostGone()); });
}

TEST(SpawnBlocking, ResultAndExceptionComeBackToTheCoroutine) {
  for (bool multi : {true, false}) {
    SCOPED_TRACE(multi ? "multi-thread" : "current-thread");
    auto rt = multi ? Runtime::multi_thread({.workers = 2}) : Runtime::current_thread();
    EXPECT_EQ(rt.block_on(blocking_work(21)), 42);
    try {
      rt.block_on(blocking_failure());
      FAIL() << "no exception";
    } catch (const qz_base::Error& e) {
      EXPECT_TRUE(qz_base::has<HostGone>(e));
      EXPECT_STREQ(e.what(), "read file: host gone");
    }
  }
}

// Three jobs that each note the thread they ran on and whether another job was running.
asio::awaitable<void> three_jobs(std::mutex& m, std::set<std::thread::id>& threads, std::atomic<int>& running,
                                 std::atomic<bool>& overlap) {
  auto job = [&] {
    // fetch_add returns the count before the addition, so a job that enters while another is still
    // inside reads 1 and records the overlap.
    if (running.fetch_add(1) != 0) overlap = true;
    {
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
    }
    running.fetch_sub(1);
  };
  auto rt = co_await qz_base::current_runtime();
  // Each piece of work is wrapped in a task so that all three can be pending together. Awaiting
  // them directly one after another would keep them apart whatever the pool's bound was. The job
  // refers to this function's reference parameters, so the three joins also keep the test's
  // variables in use no longer than they live.
  auto a = rt.spawn("a", qz_base::spawn_blocking(job));
  auto b = rt.spawn("b", qz_base::spawn_blocking(job));
  auto c = rt.spawn("c", qz_base::spawn_blocking(job));
  co_await a.join();
  co_await b.join();
  co_await c.join();
}

TEST(SpawnBlocking, PoolNeverExceedsItsBound) {
  // Three workers let the tasks submit their work at the same time, which leaves the limit of one
  // blocking thread as the thing that keeps the jobs apart.
  auto rt = Runtime::multi_thread({.workers = 3, .max_blocking_threads = 1});
  std::mutex m;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<bool> overlap{false};
  rt.block_on(three_jobs(m, threads, running, overlap));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(overlap);
}

TEST(SpawnBlocking, RefusedOutsideARuntime) {
  asio::io_context io;
  auto f = asio::co_spawn(io, blocking_work(1), asio::use_future);
  // The context has to run before the future is read: no other thread drives it, so get() would
  // wait forever. The exception thrown in the coroutine is stored in the future and comes out of
  // get().
  io.run();
  try {
    f.get();
    FAIL() << "spawn_blocking ran without a runtime";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "not running on a runtime");
  }
}

// Returns -1 when the receive ends without a value, which keeps that case apart from the positive
// numbers the tests send.
asio::awaitable<int> wait_for_value(qz_base::Receiver<int>& rx) {
  auto v = co_await rx.recv();
  co_return v.value_or(-1);
}

TEST(JoinHandle, AbortCancelsAWaitingTask) {
  for (bool multi : {true, false}) {
    SCOPED_TRACE(multi ? "multi-thread" : "current-thread");
    auto rt = multi ? Runtime::multi_thread({.workers = 2}) : Runtime::current_thread();
    auto [tx, rx] = qz_base::bounded_channel<int>(1);
    auto h = rt.spawn("waiter", wait_for_value(rx));
    // With several workers the abort can arrive before or after the task reaches its receive, and
    // both must end in Cancelled. The join below also ends the task's use of rx, which is
    // destroyed before rt because it was declared later.
    h.abort();
    try {
      rt.block_on(h.join());
      FAIL() << "the aborted task gave a value";
    } catch (const qz_base::Cancelled& e) {
      EXPECT_EQ(e.message(), "task waiter was cancelled");
    }
    // The cancelled receive took nothing.
    ASSERT_TRUE(tx.try_send(1).sent());
    EXPECT_EQ(rx.try_recv().value, 1);
  }
}

// The two latches hold the work at a known point: `started` tells the test that it is on a
// blocking thread, and `release` keeps it there until the test lets go. The work shares ownership
// of both, so they outlive whichever side finishes first.
asio::awaitable<int> blocking_then_value(std::shared_ptr<std::latch> started, std::shared_ptr<std::latch> release) {
  // Named first: a capturing lambda written inside the co_await is destroyed twice by g++ 12.
  auto work = [started, release] {
    started->count_down();
    release->wait();
  };
  co_await qz_base::spawn_blocking(std::move(work));
  co_return 42;  // no wait left after the abort: the task ends with its value
}

TEST(JoinHandle, AbortedTaskThatStillEndsWithAValueKeepsIt) {
  auto rt = Runtime::multi_thread({.workers = 2});
  auto started = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  auto h = rt.spawn("answer", blocking_then_value(started, release));
  // Without this wait the abort could come before the work had started, and the task might then be
  // cancelled instead of ending with 42.
  started->wait();
  h.abort();  // the blocking wait does not give way to it
  release->count_down();
  EXPECT_EQ(rt.block_on(h.join()), 42);
}

asio::awaitable<void> send_later(qz_base::OneshotReceiver<int> go, qz_base::UnboundedSender<int> out) {
  auto v = co_await go.recv();
  (void)out.send(v.value_or(-1));
}

TEST(JoinHandle, DroppingTheHandleDetaches) {
  auto rt = Runtime::multi_thread({.workers = 2});
  auto [go_tx, go_rx] = qz_base::oneshot_channel<int>();
  auto [out_tx, out_rx] = qz_base::unbounded_channel<int>();
  {
    auto h = rt.spawn("detached", send_later(std::move(go_rx), std::move(out_tx)));
  }
  // The handle is already destroyed here and the task still needs this value to go on, so a 5 on
  // the other channel shows that it outlived its handle.
  ASSERT_TRUE(go_tx.send(5));
  EXPECT_EQ(out_rx.recv_blocking(), 5);
}

asio::awaitable<void> fail_after_signal(qz_base::UnboundedSender<int> started) {
  (void)started.send(1);
  throw qz_base::Error("refresh relay", HostGone());
  co_return;
}

TEST(JoinHandle, DetachedFailureIsPrintedOnce) {
  testing::internal::CaptureStderr();
  {
    auto rt = Runtime::multi_thread({.workers = 2});
    auto [tx, rx] = qz_base::unbounded_channel<int>();
    rt.spawn("relay-refresh", fail_after_signal(std::move(tx))).detach();
    EXPECT_EQ(rx.recv_blocking(), 1);
    // The task ends without suspending after its signal, so shutdown's abort cannot overtake it.
    EXPECT_TRUE(rt.shutdown(10s));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "task relay-refresh failed: refresh relay: host gone\n");
}

// Covers two endings that must stay silent: a detached task cancelled by shutdown, and a failure
// whose exception was already delivered through join.
TEST(JoinHandle, AbortedAndJoinedFailuresAreNotPrinted) {
  testing::internal::CaptureStderr();
  {
    auto rt = Runtime::multi_thread({.workers = 2});
    auto [tx, rx] = qz_base::bounded_channel<int>(1);
    rt.spawn("waiter", wait_for_value(rx)).detach();  // aborted by shutdown
    auto joined = rt.spawn("lookup", fail_with_context());
    // Joining hands the exception to the caller, who is then the one to report it; printing it as
    // well would report it twice.
    EXPECT_THROW(rt.block_on(joined.join()), qz_base::Error);
    EXPECT_TRUE(rt.shutdown(10s));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

asio::awaitable<int> recv_after_send(qz_base::UnboundedSender<int>& tx, qz_base::Receiver<int>& rx) {
  (void)tx.send(3);
  auto v = co_await rx.recv();
  co_return v.value_or(-1);
}

TEST(CurrentThreadRuntime, TasksRunOnlyInsideBlockOnOnTheCaller) {
  auto rt = Runtime::current_thread();
  auto [tx, rx] = qz_base::unbounded_channel<int>();
  auto [tx2, rx2] = qz_base::unbounded_channel<std::thread::id>();
  // The sender is a parameter and not a capture because parameters are moved into the coroutine's
  // own frame, while captures stay in the lambda object, which the coroutine does not keep alive.
  auto record = [](qz_base::UnboundedSender<std::thread::id> out) -> asio::awaitable<void> {
    (void)out.send(std::this_thread::get_id());
    co_return;
  };
  auto h = rt.spawn("record", record(std::move(tx2)));
  // Nothing runs the task until a thread drives the runtime.
  EXPECT_EQ(rx2.try_recv().status, qz_base::RecvStatus::Empty);
  EXPECT_EQ(rt.block_on(recv_after_send(tx, rx)), 3);
  // The earlier block_on ends with its own coroutine, which need not mean that the recording task
  // has run. The join makes sure of it before the channel is read.
  rt.block_on(h.join());
  EXPECT_EQ(rx2.try_recv().value, std::this_thread::get_id());
}

asio::awaitable<void> recv_from_thread(qz_base::Receiver<int>& rx, int& got) {
  auto v = co_await rx.recv();
  got = v.value_or(-1);
}

TEST(CurrentThreadRuntime, WakesForAPlainThreadsSend) {
  auto rt = Runtime::current_thread();
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  int got = 0;
  // The thread gets its own copy of the sender, and the original stays in the test, so the channel
  // does not close when the producer ends. The send may come before or after the receiver starts
  // to wait; both orders must give 11.
  qz_base::Thread producer("qz-producer", [tx = tx] { (void)tx.send_blocking(11); });
  rt.block_on(recv_from_thread(rx, got));
  producer.join();
  EXPECT_EQ(got, 11);
}

asio::awaitable<void> nested_block_on(Runtime& rt) { rt.block_on(answer()); co_return; }

TEST(Runtime, BlockOnIsRefusedOnARuntimeThread) {
  auto rt = Runtime::multi_thread({.workers = 2});
  auto other = Runtime::multi_thread({.workers = 1});
  try {
    // The inner call targets a different runtime, so the refusal has to depend on the calling
    // thread and not on which runtime is asked to block.
    rt.block_on(nested_block_on(other));
    FAIL() << "block_on ran on a runtime thread";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "block_on would block a runtime thread");
  }
}

TEST(Runtime, ShutdownAbortsTasksAndRefusesNewOnes) {
  auto rt = Runtime::multi_thread({.name = "qz-net", .workers = 2});
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  auto waiting = rt.spawn("waiter", wait_for_value(rx));
  EXPECT_TRUE(rt.shutdown(10s));
  // A true result from shutdown means that the tasks have ended, so the handle must report
  // finished without a join.
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_TRUE(rt.shutdown(10s));  // later calls give the first result
  try {
    (void)rt.spawn("late", answer());
    FAIL() << "spawn after shutdown";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "runtime qz-net is shut down");
  }
}

TEST(Runtime, CurrentThreadShutdownRunsTheAbortedTasksToTheirEnd) {
  auto rt = Runtime::current_thread();
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  auto waiting = rt.spawn("waiter", wait_for_value(rx));
  EXPECT_FALSE(waiting.is_finished());
  // No block_on has driven this runtime, so the task is still pending. Shutdown has to run it to
  // its cancelled end itself, as there is no worker thread to do so.
  EXPECT_TRUE(rt.shutdown(10s));
  EXPECT_TRUE(waiting.is_finished());
}

asio::awaitable<void> stuck_in_blocking_work(std::shared_ptr<std::latch> started, std::shared_ptr<std::latch> release) {
  // Named first: a capturing lambda written inside the co_await is destroyed twice by g++ 12.
  auto work = [started, release] {
    started->count_down();
    release->wait();
  };
  co_await qz_base::spawn_blocking(std::move(work));
}

TEST(Runtime, ShutdownThatRunsOutOfTimeAbandonsStuckWorkSafely) {
  auto started = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  {
    auto rt = Runtime::multi_thread({.workers = 2});
    auto h = rt.spawn("stuck", stuck_in_blocking_work(started, release));
    // The work must already occupy a blocking thread. If it were still queued, shutdown could
    // cancel it and would have nothing left to run out of time on.
    started->wait();
    // The blocking work cannot end before `release`, so no time-out is long enough.
    EXPECT_FALSE(rt.shutdown(0ms));
    EXPECT_FALSE(h.is_finished());
  }
  // The runtime object is gone; the blocking thread finishes now and completes into the
  // abandoned, stopped runtime rather than into freed memory.
  release->count_down();
}

asio::awaitable<void> signal_then_block(qz_base::UnboundedSender<std::string> out, std::shared_ptr<std::latch> started,
                                        std::shared_ptr<std::latch> release) {
  (void)out.send("submitting");
  // Named first: a capturing lambda written inside the co_await is destroyed twice by g++ 12.
  auto work = [started, release] {
    started->count_down();
    release->wait();
  };
  co_await qz_base::spawn_blocking(std::move(work));
}

// Reports over the channel whether the work ran or was cancelled. The exception is thrown again
// after the report so that the task itself still ends as cancelled.
asio::awaitable<void> queued_blocking_work(qz_base::UnboundedSender<std::string> out) {
  (void)out.send("submitting");
  try {
    auto work = [out] { (void)out.send("ran"); };
    co_await qz_base::spawn_blocking(std::move(work));
  } catch (const qz_base::Cancelled& e) {
    (void)out.send(e.message());
    throw;
  }
}

// Releases the first blocking job only once shutdown has aborted it, that is after the pool
// was closed.
asio::awaitable<void> release_on_abort(qz_base::Receiver<int>& never, std::shared_ptr<std::latch> release) {
  try {
    (void)co_await never.recv();
  } catch (...) {
    // Frees the only blocking thread. While the first job held it, shutdown could not bring its
    // tasks to an end and would use up its time limit.
    release->count_down();
    throw;
  }
}

TEST(Runtime, ShutdownCancelsBlockingWorkThatHasNotStarted) {
  // A single blocking thread makes the second job queue behind the first, which is the state this
  // test needs when shutdown begins.
  auto rt = Runtime::current_thread({.max_blocking_threads = 1});
  auto started = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  auto [out_tx, out_rx] = qz_base::unbounded_channel<std::string>();
  // The test keeps never_tx and sends nothing on it, so the receive can end only through the abort
  // and not because the channel closed.
  auto [never_tx, never_rx] = qz_base::bounded_channel<int>(1);

  auto first = rt.spawn("first", signal_then_block(out_tx, started, release));
  EXPECT_EQ(rt.block_on(out_rx.recv()), "submitting");  // the only blocking thread is taken
  auto queued = rt.spawn("queued", queued_blocking_work(out_tx));
  EXPECT_EQ(rt.block_on(out_rx.recv()), "submitting");  // its work waits behind the first
  auto releaser = rt.spawn("releaser", release_on_abort(never_rx, release));

  EXPECT_TRUE(rt.shutdown(10s));
  EXPECT_TRUE(queued.is_finished());
  // Both "submitting" messages were taken above, so the next one has to be the queued task's
  // report.
  auto r = out_rx.try_recv();
  ASSERT_EQ(r.status, qz_base::RecvStatus::Value);
  EXPECT_EQ(*r.value, "blocking work was cancelled");
  EXPECT_EQ(out_rx.try_recv().status, qz_base::RecvStatus::Empty);  // and it never ran
}

asio::awaitable<int> spawn_child() {
  auto rt = co_await qz_base::current_runtime();
  auto child = rt.spawn("child", answer());
  // The child is awaited and not passed to block_on, which is refused on a runtime thread. The sum
  // is 42 + 1 = 43.
  co_return co_await child.join() + 1;
}

TEST(Runtime, TasksSpawnThroughTheCurrentRuntime) {
  auto rt = Runtime::multi_thread({.workers = 2});
  EXPECT_EQ(rt.block_on(spawn_child()), 43);
}

}  // namespace
