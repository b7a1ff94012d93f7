/*
 * Plays a scripted file host and its viewer's connection over loopback QUIC in one process.
 * connect makes both endpoints, joins them and starts serve, which hands each stream the viewer
 * opens to a play coroutine of its own, so a stalled stream does not hold up the next. play
 * records the request, copies the current script and runs its steps in order. One mutex guards the
 * script, the recorded requests and the stall count, which the test shares with the coroutines.
 */
#include "tests/support/scripted_file_host.hpp"

#include <array>
#include <chrono>

#include "net/identity.hpp"

namespace qz_test {

namespace asio = boost::asio;
namespace quic = qz_net::quic;

ScriptedFileHost::ScriptedFileHost(qz_base::RuntimeHandle rt) : rt_(std::move(rt)) {}

ScriptedFileHost::~ScriptedFileHost() { close(); }

// The checks skip handles that are not set, so this also works when connect never ran or stopped
// partway.
void ScriptedFileHost::close() {
  if (viewer_) viewer_.close(0, "test done");
  if (server_) server_.close(0, "test done");
  if (client_ep_) client_ep_.close(0, "test done");
  if (server_ep_) server_ep_.close(0, "test done");
}

void ScriptedFileHost::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

// The count covers every stream so far and is never reset: after one stall, waiting for the next
// takes n = 2. Throws after 30 seconds.
void ScriptedFileHost::wait_stalls(int n) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stalls_ >= n; })) {
    throw std::runtime_error("the viewer never reached the host's stall");
  }
}

std::vector<std::string> ScriptedFileHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

asio::awaitable<void> ScriptedFileHost::connect() {
  auto ex = rt_.executor();
  const quic::udp::endpoint local(asio::ip::address_v4::loopback(), 0);
  // Made once a process and shared by its hosts; the client is configured below with this
  // identity's fingerprint.
  static const auto identity = qz_net::Identity::generate();
  server_ep_ = quic::Endpoint::bind(ex, local, identity.server_config(qz_net::transport_config()));
  client_ep_ = quic::Endpoint::bind(ex, local);
  client_ep_.set_default_client_config(qz_net::client_config(identity.fingerprint(), qz_net::transport_config()));
  auto incoming = server_ep_.accept();
  viewer_ = co_await client_ep_.connect(server_ep_.local_address());
  auto accepted = co_await std::move(incoming);
  server_ = *accepted;
  co_await server_.handshake();
  rt_.spawn("scripted-host", serve()).detach();
}

// The serving coroutines are detached and may outlive the host object, whose close only ends the
// connection: they work on copies of its connection and runtime, and touch its members only while
// a viewer's stream is being played, when the test still holds the host.
asio::awaitable<void> ScriptedFileHost::serve() {
  const quic::Connection server = server_;
  const qz_base::RuntimeHandle rt = rt_;
  for (;;) {
    quic::BiStream s;
    try {
      s = co_await server.accept_bi();
    } catch (const std::exception&) {
      co_return;
    }
    rt.spawn("scripted-stream", play(server, std::move(s))).detach();
  }
}

asio::awaitable<void> ScriptedFileHost::play(quic::Connection server, quic::BiStream s) {
  try {
    std::array<std::uint8_t, 5> head{};
    co_await s.second.read_exact(head);
    // head[0] is the tag, read but not compared; the other four bytes are the body's length,
    // highest first: 0, 0, 1, 44 gives 300.
    const std::size_t n = std::size_t{head[1]} << 24 | std::size_t{head[2]} << 16 | std::size_t{head[3]} << 8 | head[4];
    std::vector<std::uint8_t> body(n);
    co_await s.second.read_exact(body);
    Script script;
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(body.begin(), body.end());
      // A copy, so the lock is not held across the awaits below and a later set_script leaves this
      // stream's steps alone.
      script = script_;
    }
    for (auto& step : script) {
      switch (step.kind) {
        case ScriptStep::Bytes: co_await s.first.write_all(step.bytes); break;
        case ScriptStep::Frame: {
          std::vector<std::uint8_t> frame(4);
          const auto len = static_cast<std::uint32_t>(step.bytes.size());
          for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
          frame.insert(frame.end(), step.bytes.begin(), step.bytes.end());
          co_await s.first.write_all(frame);
          break;
        }
        case ScriptStep::Finish: co_await s.first.finish(); break;
        case ScriptStep::ReadToEnd: (void)co_await s.second.read_to_end(std::size_t{1} << 32); break;
        case ScriptStep::Stall: {
          {
            std::lock_guard lock(mutex_);
            // Raised under the mutex that wait_stalls checks it with, so the wake-up cannot be
            // missed.
            ++stalls_;
          }
          changed_.notify_all();
          // Holds the stream open until the viewer gives it up or goes away.
          (void)co_await s.second.read_to_end(std::size_t{1} << 32);
          (void)co_await server.closed();
          break;
        }
      }
    }
  } catch (const std::exception&) {
  }
}

}  // namespace qz_test
