// A program whose worker thread makes an HTTP request while the program is already ending: its
// main returns while the worker waits, and the worker is let go only from the last of the exit
// handlers, after those that libraries registered when they were first used. Exits 0 when the
// request ended (it is refused: nothing listens on the port) and the worker with it; a library
// torn down under the worker crashes the program instead.
#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "signal/http.hpp"

namespace {

std::mutex mutex;
std::condition_variable cv;
bool go = false;
std::thread worker;

void let_the_worker_go() {
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  cv.notify_all();
  worker.join();
  std::fputs("the worker's request ended\n", stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  // Registered before any library's: run after all of theirs.
  std::atexit(let_the_worker_go);
  // A first use of OpenSSL, as the program's own work makes before it ends.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return 2;
  worker = std::thread([] {
    std::unique_lock lock(mutex);
    // Let go within moments of main's return; a minute without it is a fault of this program.
    if (!cv.wait_for(lock, std::chrono::seconds(60), [] { return go; })) {
      std::fputs("the worker waited 60 s and the last exit handler never let it go\n", stdout);
      return;
    }
    lock.unlock();
    try {
      qz_signal::http::Request request;
      qz_signal::http::Limits limits;
      limits.total = std::chrono::milliseconds(5000);
      (void)request.perform("http://127.0.0.1:9/", limits);
    } catch (const std::exception&) {
      // Refused, as expected: what matters is that the worker got through it.
    }
  });
  return 0;
}
