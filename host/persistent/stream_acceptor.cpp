#include "host/persistent/stream_acceptor.hpp"

#include <array>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "host/files/server.hpp"
#include "host/session/helpers.hpp"
#include "stream/session_tools/exchange.hpp"

namespace qz_host::linux_persistent::persistent {

namespace asio = boost::asio;
namespace st = qz_stream::session_tools;
namespace lst = qz_stream::linux_session_tools;

namespace {

void refuse(qz_net::quic::BiStream& stream) {
  stream.second.stop(0);
  stream.first.reset(0);
}

// The acceptor's tasks: aborted together when the acceptor ends or is aborted.
class TaskSet {
 public:
  explicit TaskSet(qz_base::RuntimeHandle runtime) : runtime_(std::move(runtime)) {}
  TaskSet(const TaskSet&) = delete;
  ~TaskSet() {
    for (auto& t : tasks_) t.abort();
  }
  void spawn(std::string name, asio::awaitable<void> body) {
    std::erase_if(tasks_, [](const qz_base::JoinHandle<void>& t) { return t.is_finished(); });
    tasks_.push_back(runtime_.spawn(std::move(name), std::move(body)));
  }

 private:
  qz_base::RuntimeHandle runtime_;
  std::vector<qz_base::JoinHandle<void>> tasks_;
};

// One of the tool-stream permits, given back when the tools task ends.
class ToolPermit {
 public:
  static std::optional<ToolPermit> take(const std::shared_ptr<std::atomic<int>>& free) {
    int n = free->load();
    while (n > 0 && !free->compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) return std::nullopt;
    return ToolPermit(free);
  }
  ToolPermit(ToolPermit&& other) noexcept : free_(std::move(other.free_)) {}
  ToolPermit& operator=(ToolPermit&&) = delete;
  ~ToolPermit() {
    if (free_) free_->fetch_add(1);
  }

 private:
  explicit ToolPermit(std::shared_ptr<std::atomic<int>> free) : free_(std::move(free)) {}
  std::shared_ptr<std::atomic<int>> free_;
};

// The reply to one request: the bridge's, or its refusal as an error reply.
asio::awaitable<st::Reply> tool_reply(const std::optional<lst::LinuxToolBridge>& bridge, st::Request request,
                                      const qz_net::quic::Connection& connection, const qz_base::WatchReceiver<bool>& revoked,
                                      qz_base::Clock& clock) {
  const auto limit = st::deadline_of(request);
  try {
    std::optional<lst::LinuxToolBridge> scoped = bridge;
    if (scoped) {
      // Served only while the viewer's connection stands and its capture is not revoked.
      auto allowed = [connection, revoked]() { return !connection.close_reason() && !revoked.get(); };
      scoped->scope = std::make_shared<const std::function<bool()>>(std::move(allowed));
    }
    auto asked = lst::LinuxToolBridge::request(scoped ? &*scoped : nullptr, std::move(request), clock);
    co_return co_await qz_base::timeout(clock, limit, std::move(asked));
  } catch (const qz_base::TimedOut&) {
    co_return st::Reply::error(
        "remote action timed out; it may already have executed. Check the remote computer before repeating it");
  } catch (const qz_base::Error& e) {
    co_return st::Reply::error(e.message());
  }
}

asio::awaitable<void> serve_tools(qz_net::quic::BiStream stream, ToolPermit permit,
                                  std::optional<lst::LinuxToolBridge> bridge, qz_net::quic::Connection connection,
                                  qz_base::WatchReceiver<bool> revoked, qz_base::Clock& clock) {
  (void)permit;
  st::Request request;
  try {
    auto read = st::read_one_request(stream.second);
    request = co_await qz_base::timeout(clock, kToolRequestLimit, std::move(read));
  } catch (const qz_base::TimedOut&) {
    qz_base::log::warn("session tool request timed out");
    co_return;
  } catch (const std::exception&) {
    co_return;  // not a request: no reply
  }
  st::Reply reply = co_await tool_reply(bridge, std::move(request), connection, revoked, clock);
  try {
    auto write = st::write_one_reply(stream.first, reply);
    co_await qz_base::timeout(clock, kToolReplyLimit, std::move(write));
  } catch (const qz_base::TimedOut&) {
    qz_base::log::warn("session tool reply timed out");
  } catch (const std::exception&) {
  }
}

struct Acceptor {
  StreamSetup setup;
  qz_base::Clock& clock;
  TaskSet tasks;
  std::shared_ptr<std::atomic<int>> tool_permits = std::make_shared<std::atomic<int>>(static_cast<int>(kToolStreams));
  bool epoch_input_taken = false;

  void clipboard(qz_net::quic::BiStream stream) {
    if (!setup.clipboard || setup.clipboard->busy->exchange(true)) return refuse(stream);
    auto queued = setup.clipboard->streams.try_send(std::move(stream));
    if (!queued.sent()) {
      setup.clipboard->busy->store(false);
      if (queued.value) refuse(*queued.value);
    }
  }

  void epoch_input(qz_net::quic::BiStream stream) {
    if (epoch_input_taken) {
      setup.connection.close(3, "duplicate persistent input stream");
      return;
    }
    epoch_input_taken = true;
    tasks.spawn("qz-epoch-input", run_epoch_input_reader(std::move(stream.second), setup.epoch_input, setup.events));
    tasks.spawn("qz-cursor-out", run_cursor_writer(std::move(stream.first), setup.cursor));
  }

  void files(qz_net::quic::BiStream stream) {
    // Asked per stream: an owner whose lease lapsed, a revoked capture or a replaced folder gets
    // no check, and the server without a root answers "file transfer access denied".
    std::optional<qz_stream::linux_session_tools::FileTransferAccess> access;
    if (setup.file_root && setup.file_access && *setup.file_access) access = (*setup.file_access)();
    if (access && *access) {
      qz_stream::file_transfer::spawn_server_guarded(*setup.runtime, setup.file_root, setup.connection,
                                                     std::move(stream.first), std::move(stream.second),
                                                     std::move(*access), clock);
      return;
    }
    qz_stream::file_transfer::spawn_server(*setup.runtime, nullptr, setup.connection, std::move(stream.first),
                                           std::move(stream.second));
  }

  void tools_stream(qz_net::quic::BiStream stream) {
    auto permit = ToolPermit::take(tool_permits);
    if (!permit) return refuse(stream);
    tasks.spawn("qz-persist-tools",
                serve_tools(std::move(stream), std::move(*permit), setup.tools, setup.connection, setup.revoked, clock));
  }

  void dispatch(std::uint8_t tag, qz_net::quic::BiStream stream) {
    switch (tag) {
      case kTagInput:
        setup.connection.close(3, "persistent epoch input required");
        return;
      case kTagClipboard: return clipboard(std::move(stream));
      case kTagEpochInput: return epoch_input(std::move(stream));
      case kTagFiles: return files(std::move(stream));
      case kTagTools: return tools_stream(std::move(stream));
      default: return refuse(stream);
    }
  }
};

}  // namespace

asio::awaitable<void> run_stream_acceptor(StreamSetup setup) {
  if (!setup.runtime) qz_base::fail("the stream acceptor needs a runtime for its stream tasks");
  qz_base::Clock& clock = setup.clock ? *setup.clock : qz_base::default_clock();
  qz_base::RuntimeHandle runtime = *setup.runtime;
  Acceptor acceptor{std::move(setup), clock, TaskSet(runtime)};
  for (;;) {
    qz_net::quic::BiStream stream;
    try {
      stream = co_await acceptor.setup.connection.accept_bi();
    } catch (const qz_net::quic::ConnectionError&) {
      co_return;  // the connection ended
    }
    std::optional<std::uint8_t> known;
    std::uint8_t tag = 0;
    try {
      tag = co_await qz_stream::host_session::read_stream_tag(stream.second, known, kTagLimit, clock);
    } catch (const std::exception&) {
      continue;  // no tag in time: the stream is dropped
    }
    acceptor.dispatch(tag, std::move(stream));
  }
}

asio::awaitable<void> run_cursor_writer(qz_net::quic::SendStream send, qz_base::WatchReceiver<CursorNote> cursor) {
  try {
    while (co_await cursor.changed()) {
      const CursorNote note = cursor.get_and_update();
      if (note.epoch == 0 || !note.cursor) continue;
      std::vector<std::uint8_t> record(8);
      for (int i = 0; i < 8; ++i) record[i] = static_cast<std::uint8_t>(note.epoch >> (8 * i));
      std::vector<std::uint8_t> body;
      qz_proto::cursor::encode(*note.cursor, body);
      record.insert(record.end(), body.begin(), body.end());
      co_await send.write_all(std::span<const std::uint8_t>(record));
    }
  } catch (const std::exception&) {
    // The viewer stopped the stream or the connection ended.
  }
}

}  // namespace qz_host::linux_persistent::persistent
