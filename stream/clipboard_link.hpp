// The link between this machine's X clipboard and one clipboard stream, in both programs: a
// thread ("qz-clipboard") that applies the peer's texts to the desktop and collects the desktop's
// copies, and the stream tasks around it.
//
// Text set from the peer is never sent back (the selection thread ignores its own ownership); a
// copy over 1 MiB is refused whole with one line, never cut.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "net/quic/endpoint.hpp"
#include "proto/clipboard.hpp"

namespace qz_stream::clipboard_link {

using qz_proto::clipboard::ClipboardMsg;

// A peer text the host's stream reader lends the link: the reader reads every record into one
// of a few buffers of its own, and the link copies the text and hands the buffer back. So each
// record's text is made on the link's thread, whichever runtime thread read it: record after
// record made on many threads would each leave their 1 MiB in that thread's allocator arena.
struct LentText {
  std::shared_ptr<std::string> text;
  qz_base::UnboundedSender<std::shared_ptr<std::string>> back;
};

// What the stream reader hands to the link: lent texts (host) or messages with the viewer's
// session generation.
using HostIncoming = qz_base::Receiver<LentText>;
using ViewerIncoming = qz_base::Receiver<std::pair<std::uint64_t, ClipboardMsg>>;
using Incoming = std::variant<HostIncoming, ViewerIncoming>;

struct LocalChange {
  std::string text;
  bool sync = false;
  std::optional<std::uint64_t> generation;
};

struct Controls {
  std::shared_ptr<std::atomic<bool>> sync = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<std::uint64_t>> generation;  // viewer only
};

// The local side of a link; it owns the link thread, which ends and is joined when it is
// released (within a pass of the thread, about 15 ms) or by stop_and_join.
class LocalClipboard {
 public:
  LocalClipboard(qz_base::Receiver<LocalChange> changes, Controls controls, std::shared_ptr<std::atomic<bool>> stop,
                 qz_base::Thread thread)
      : changes_(std::move(changes)), controls_(std::move(controls)), stop_(std::move(stop)),
        thread_(std::move(thread)) {}
  LocalClipboard(LocalClipboard&&) noexcept = default;
  ~LocalClipboard();

  // Stops the link thread and waits for it (and the selection thread it holds) to end. It blocks:
  // callers on the async runtime run it as blocking work.
  void stop_and_join() noexcept;

  struct Next {
    std::optional<std::string> text;
    bool gone = false;  // the link thread has ended
  };
  // The next change that may be sent now (older generations and changes made while sharing was
  // off are dropped).
  Next try_recv();

 private:
  qz_base::Receiver<LocalChange> changes_;
  Controls controls_;
  std::shared_ptr<std::atomic<bool>> stop_;
  qz_base::Thread thread_;
};

// The host's link (no sync, always enabled, no generation).
LocalClipboard start(Incoming incoming);
LocalClipboard start_with_controls(Incoming incoming, Controls controls);

// Reads records until the stream ends; ends with "clipboard stream is unreadable: {}" when a
// header declares more than 1 MiB (before any body exists). Other bad records are skipped with a
// line. The reader has kIncomingQueue buffers: while the link holds them all, no more is read,
// so a viewer that sends faster than the desktop takes its texts is held back by the stream's
// flow control instead of piling records up in this process.
boost::asio::awaitable<void> read_stream(qz_net::quic::RecvStream recv, qz_base::Sender<LentText> out);

// The records the host's reader may have handed over before the link takes them (each up to
// 1 MiB), and its buffers.
inline constexpr std::size_t kIncomingQueue = 2;

// Sends the desktop's copies until the connection closes or the link ends; a write error is
// thrown. The caller keeps the link (and decides where its thread is joined).
boost::asio::awaitable<void> write_stream(qz_net::quic::Connection connection, qz_net::quic::SendStream send,
                                          LocalClipboard& local);

// Reads one record's header and body, or throws the unreadable-stream error; a bad body comes
// back as its error. Shared by both programs' readers.
boost::asio::awaitable<std::variant<ClipboardMsg, qz_proto::clipboard::ClipError>> read_record(
    qz_net::quic::RecvStream& recv);
// The lines for a skipped record.
void report_skipped(const qz_proto::clipboard::ClipError& error);

}  // namespace qz_stream::clipboard_link
