// The streams a persistent viewer opens after its control stream, each named by its first byte:
// 3 clipboard, 6 epoch input (with the cursor shapes of the epoch back on it), 10 file transfer,
// 11 session tools. Ordinary input (2) and a second epoch input stream close the whole
// connection: input must carry the capture epoch, and two streams of it could interleave
// epochs. Anything else is reset alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/persistent/control.hpp"
#include "host/persistent/streams.hpp"
#include "host/tools/bridge.hpp"
#include "net/quic/endpoint.hpp"
#include "proto/cursor.hpp"
#include "stream/file_transfer/root.hpp"

namespace qz_host::linux_persistent::persistent {

inline constexpr std::uint8_t kTagInput = 2, kTagClipboard = 3, kTagEpochInput = 6, kTagFiles = 10, kTagTools = 11;
inline constexpr std::size_t kToolStreams = 4;
inline constexpr auto kTagLimit = std::chrono::seconds(2);
inline constexpr auto kToolRequestLimit = std::chrono::seconds(10);
inline constexpr auto kToolReplyLimit = std::chrono::seconds(10);

// The cursor shape of the viewer's current epoch; epoch 0 writes nothing.
struct CursorNote {
  std::uint64_t epoch = 0;
  std::optional<qz_proto::cursor::CursorMsg> cursor;
};

// Where clipboard streams go when the capture has a clipboard bridge: one served at a time.
struct ClipboardStreams {
  qz_base::Sender<qz_net::quic::BiStream> streams;  // capacity 1
  std::shared_ptr<std::atomic<bool>> busy;
};

struct StreamSetup {
  std::optional<qz_base::RuntimeHandle> runtime;  // required: the per-stream tasks run on it
  qz_net::quic::Connection connection;
  std::optional<qz_stream::linux_session_tools::LinuxToolBridge> tools;
  // The viewer's shared folder and what each file stream asks for access; without both every
  // file stream is answered "file transfer access denied".
  std::shared_ptr<const qz_stream::file_transfer_fs::FileRoot> file_root;
  std::optional<qz_stream::linux_session_tools::FileTransferProvider> file_access;
  qz_base::WatchReceiver<bool> revoked;
  std::optional<ClipboardStreams> clipboard;
  qz_base::Sender<std::vector<std::uint8_t>> epoch_input;
  qz_base::Sender<NetworkEvent> events;
  qz_base::WatchReceiver<CursorNote> cursor;
  qz_base::Clock* clock = nullptr;  // the machine's when null
};

// Accepts the viewer's streams until the connection ends; the tasks it started for them end
// with it (they are aborted when it is).
boost::asio::awaitable<void> run_stream_acceptor(StreamSetup setup);

// Writes each new cursor shape of a nonzero epoch: the epoch as 8 bytes little-endian, then the
// cursor record. Ends at a write error or when the watch's sender is gone.
boost::asio::awaitable<void> run_cursor_writer(qz_net::quic::SendStream send, qz_base::WatchReceiver<CursorNote> cursor);

}  // namespace qz_host::linux_persistent::persistent
