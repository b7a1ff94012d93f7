// The X11 CLIPBOARD selection of this machine's desktop, on a thread of its own
// ("qz-clipboard-x11"): offers the text given to set() as the selection's owner, and reports
// text that other programs put there (XFixes tells when the owner changes).
//
// Text only: TARGETS, UTF8_STRING, TEXT and STRING are answered (STRING with "?" for what is
// not Latin-1). Copies offered piecemeal (INCR) are put together; one larger than 1 MiB is left
// alone rather than shared short. No X failure stops anything else: the thread says why in one line and ends.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread.hpp"

namespace qz_stream::clipboard_x11 {

namespace detail {
struct Shared {
  std::mutex mutex;
  std::deque<std::string> to_offer;  // set()
  std::deque<std::string> copied;    // what the desktop copied, for poll()
  bool owner_gone = false;
  std::atomic<bool> stop{false};
};
}  // namespace detail

class Clipboard {
 public:
  // Starts the selection thread (when it cannot start: one line, and a clipboard that shares
  // nothing).
  Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;
  // Stops the selection thread.
  ~Clipboard();

  void set(std::string text);
  // The newest text copied on the desktop since the last poll; older ones are dropped.
  std::optional<std::string> poll();

 private:
  std::shared_ptr<detail::Shared> shared_;
  qz_base::Thread thread_;
};

// One byte per character: the code point below 256, else "?" (invalid UTF-8 counts as one "?").
std::string to_latin1(const std::string& utf8);
// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes);

}  // namespace qz_stream::clipboard_x11
