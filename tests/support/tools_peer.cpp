/*
 * Runs a QUIC server and a viewer on loopback, each on its own two-worker runtime, so a test can
 * block on one side while the other goes on working. The server's accept loop spawns a task per
 * connection, which spawns one per stream, and a stream's first byte decides who serves it. The
 * scripted peer is a handler on that server and shares its record with the test under a mutex.
 * Both sides close their endpoint before they shut their runtime down.
 */
#include "tests/support/tools_peer.hpp"

#include <array>
#include <chrono>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "host/files/server.hpp"
#include "stream/file_transfer/protocol.hpp"
#include "stream/session_tools/exchange.hpp"
#include "tests/support/temp_root.hpp"

namespace qz_test {

namespace asio = boost::asio;
namespace quic = qz_net::quic;
namespace st = qz_stream::session_tools;

namespace {

asio::ip::udp::endpoint loopback() { return {asio::ip::make_address("127.0.0.1"), 0}; }

// Closing comes first, since the wait is for connections to end. A timeout after one second or an
// error is swallowed, so the handle is emptied either way, while the runtime still runs.
asio::awaitable<void> close_endpoint(quic::Endpoint& endpoint, const char* why) {
  endpoint.close(0, why);
  try {
    auto idle = endpoint.wait_idle();
    co_await qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(1), std::move(idle));
  } catch (const std::exception&) {
  }
  endpoint = quic::Endpoint{};
}

// Parks until the connection ends (a stalled answer).
asio::awaitable<void> park(quic::Connection connection) { (void)co_await connection.closed(); }

}  // namespace

// Members are destroyed in reverse order, so the endpoint and the accept task's handle go before
// the runtime they use. `files_mutex` guards `files`, which the test's thread sets while workers
// read it.
struct ToolsServer::Impl {
  qz_net::Identity identity = qz_net::Identity::generate();
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "test-tools", .workers = 2});
  quic::Endpoint endpoint;
  Handler handler;
  std::optional<qz_base::JoinHandle<void>> accepting;
  std::mutex files_mutex;
  qz_stream::file_transfer::SharedRoot files;

  asio::awaitable<void> serve_connection(quic::Connection connection) {
    try {
      co_await accept_streams(std::move(connection));
    } catch (const std::exception&) {
      // The viewer went away.
    }
  }

  // The loop has no exit of its own: a failing accept_bi ends it by exception, which
  // serve_connection catches. The root is copied once per connection, so a later serve_files does
  // not change this one.
  asio::awaitable<void> accept_streams(quic::Connection connection) {
    co_await connection.handshake();
    qz_stream::file_transfer::SharedRoot root;
    {
      std::lock_guard lock(files_mutex);
      root = files;
    }
    for (;;) {
      quic::BiStream stream = co_await connection.accept_bi();
      // The lambda captures nothing because its coroutine outlives this loop pass: parameters are
      // kept in the coroutine's frame, captures would die with the lambda object.
      auto one = [](Handler h, quic::Connection c, quic::BiStream s, qz_stream::file_transfer::SharedRoot root,
                    qz_base::RuntimeHandle rt) -> asio::awaitable<void> {
        // A stream the viewer abandoned or a connection that ended is the end of that stream.
        try {
          std::array<std::uint8_t, 1> tag{};
          co_await s.second.read_exact(tag);
          // Without a folder, a file-transfer stream fails this test and the next one, and is
          // dropped. The tag is already consumed, so the handler's first read gets the version
          // byte.
          if (tag[0] == qz_stream::file_transfer::kStreamTag && root) {
            qz_stream::file_transfer::spawn_server(rt, root, c, std::move(s.first), std::move(s.second));
            co_return;
          }
          if (tag[0] != st::kStreamTag) co_return;
          co_await h(std::move(c), std::move(s));
        } catch (const std::exception&) {
        }
      };
      runtime.spawn("test-tools-stream", one(handler, connection, std::move(stream), root, runtime.handle())).detach();
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepted = co_await endpoint.accept();
      if (!accepted) co_return;
      runtime.spawn("test-tools-conn", serve_connection(*accepted)).detach();
    }
  }
};

// The handler is set before the accept loop is spawned, as a worker may take a connection at once.
ToolsServer::ToolsServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->endpoint = quic::Endpoint::bind(impl_->runtime.executor(), loopback(),
                                         impl_->identity.server_config(qz_net::control_transport_config()));
  impl_->accepting.emplace(impl_->runtime.spawn("test-tools", impl_->accept_loop()));
}

ToolsServer::~ToolsServer() {
  if (impl_->accepting) impl_->accepting->abort();
  try {
    impl_->runtime.block_on(close_endpoint(impl_->endpoint, "test tools host stopped"));
  } catch (const std::exception&) {
  }
  impl_->runtime.shutdown(std::chrono::seconds(2));
}

asio::ip::udp::endpoint ToolsServer::address() const { return impl_->endpoint.local_address(); }
const qz_net::Fingerprint& ToolsServer::fingerprint() const { return impl_->identity.fingerprint(); }
qz_base::RuntimeHandle ToolsServer::runtime() const { return impl_->runtime.handle(); }

// The folder is opened before the lock is taken, so a failed open throws and leaves the earlier
// root in place.
void ToolsServer::serve_files(const std::string& folder) {
  auto root = open_temp_root(folder);
  std::lock_guard lock(impl_->files_mutex);
  impl_->files = std::move(root);
}

// The length goes out with its highest byte first: 258 with the version gives 1, 0, 0, 1, 2.
std::vector<std::uint8_t> frame_header(std::uint32_t length, bool with_version) {
  std::vector<std::uint8_t> out;
  if (with_version) out.push_back(1);
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(length >> shift));
  return out;
}

std::vector<std::uint8_t> reply_bytes(std::string_view json, std::uint8_t version) {
  std::vector<std::uint8_t> out = frame_header(static_cast<std::uint32_t>(json.size()));
  // The default header starts with the version byte, so only that byte is replaced.
  out[0] = version;
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

std::vector<std::uint8_t> reply_bytes(const st::Reply& reply) { return reply_bytes(reply.to_json()); }

ScriptedToolsPeer::ScriptedToolsPeer(Answer answer)
    : server_([state = state_, answer = std::move(answer)](quic::Connection connection,
                                                           quic::BiStream stream) -> asio::awaitable<void> {
        {
          // Counted before anything is read, so a stream whose request never arrives whole shows
          // in streams() but not in requests().
          std::lock_guard lock(state->mutex);
          ++state->streams;
        }
        std::string body;
        std::array<std::uint8_t, 1> version{};
        co_await stream.second.read_exact(version);
        body = co_await st::read_frame(stream.second);
        {
          std::lock_guard lock(state->mutex);
          state->requests.push_back(body);
        }
        // Runs on a server worker with the lock released, so an answer may call requests(). Two
        // streams can be answered at the same time.
        Script script = answer(body);
        if (!script.bytes.empty()) co_await stream.first.write_all(std::move(script.bytes));
        switch (script.then) {
          case Script::Then::finish: co_await stream.first.finish(); break;
          case Script::Then::reset: stream.first.reset(7); break;
          // Keeps the stream open in this frame, neither finished nor reset, until the connection
          // ends.
          case Script::Then::stall: co_await park(connection); break;
        }
      }) {}

std::vector<std::string> ScriptedToolsPeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t ScriptedToolsPeer::streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams;
}

// Blocks until the handshake is done, so a constructed viewer is connected; a failed connect
// throws from here.
ToolsViewer::ToolsViewer(asio::ip::udp::endpoint server, const qz_net::Fingerprint& fingerprint) {
  endpoint = quic::Endpoint::bind(runtime.executor(), loopback());
  endpoint.set_default_client_config(qz_net::client_config(fingerprint, qz_net::control_transport_config()));
  auto connect = [this, server]() -> asio::awaitable<quic::Connection> {
    quic::Connection c = co_await endpoint.connect(server);
    co_await c.handshake();
    co_return c;
  };
  connection = runtime.block_on(connect());
}

ToolsViewer::~ToolsViewer() {
  connection.close(0, "test viewer done");
  connection = quic::Connection{};
  try {
    runtime.block_on(close_endpoint(endpoint, "test viewer done"));
  } catch (const std::exception&) {
  }
  runtime.shutdown(std::chrono::seconds(2));
}

}  // namespace qz_test
