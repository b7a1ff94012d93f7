// The host's side of the file-transfer protocol: one operation per stream (list, get, put,
// mkdir, delete) against the session's shared folder, at most 4 streams at once per process.
// A stream that finds no slot free is refused ("file transfer busy"), not queued; but the slots
// are shared between connections: when it comes from a connection holding less than its share
// (4 divided by the connections holding or asking for slots, at least 1), the connection holding
// the most above its share gives up its newest stream for it, so that no viewer, however slowly
// its transfers go, keeps another viewer out.
//
// Each stream's serving step runs on a blocking thread (every file operation there blocks) and
// drives its stream steps, each under a 30 s limit, on the runtime; it calls the guard before
// and after every step, so a viewer whose file sharing ends mid-transfer is stopped at the next
// chunk. A failure is answered with one error frame carrying only its outermost message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "stream/file_transfer/root.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_stream::file_transfer {

using SharedRoot = std::shared_ptr<const qz_stream::file_transfer_fs::FileRoot>;
// Whether the viewer may still use file sharing; called from any thread, many times a transfer.
using Guard = std::function<bool()>;

inline constexpr std::size_t kTransferSlots = 4;

// Serves one file-transfer stream (read from its first control frame on) in a task of its own
// on `rt` and returns at once. Without a root every stream is answered "file transfer access
// denied".
void spawn_server_guarded(const qz_base::RuntimeHandle& rt, SharedRoot root, qz_net::quic::Connection connection,
                          qz_net::quic::SendStream send, qz_net::quic::RecvStream recv, Guard guard,
                          qz_base::Clock& clock = qz_base::default_clock());
// The same with a guard that always allows.
void spawn_server(const qz_base::RuntimeHandle& rt, SharedRoot root, qz_net::quic::Connection connection,
                  qz_net::quic::SendStream send, qz_net::quic::RecvStream recv);

// Points where a test sees or steers a serving step; empty outside tests.
struct ServerHooks {
  // Before each chunk of a download is read from the file, with the bytes sent so far.
  std::function<void(std::uint64_t)> before_download_chunk;
  // When a read of an upload's content begins (on the runtime), with the moment on the server's
  // clock at which its limit ends it.
  std::function<void(qz_base::Instant)> upload_read_limit;
  // After a serving step has ended and given back its slot.
  std::function<void()> after_step;
};
ServerHooks& server_hooks();

}  // namespace qz_stream::file_transfer
