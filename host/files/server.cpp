#include "host/files/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/shown_text.hpp"

namespace qz_stream::file_transfer {

namespace asio = boost::asio;
namespace fs = qz_stream::file_transfer_fs;
using qz_base::Error;
using qz_base::IoError;

namespace {

// The path of an entry the host is to create: its name is shown to the host's user as it is,
// so it holds no control character and no direction override ("invalid relative file path").
void check_new_entry(std::string_view path) {
  const auto parts = fs::components(path, false);
  if (!qz_base::shown_text::as_stored(parts.back())) fs::invalid_path();
}

// The process-wide transfer slots, taken without waiting.
class Permit {
 public:
  static std::optional<Permit> try_take() {
    int free = slots().load();
    while (free > 0) {
      if (slots().compare_exchange_weak(free, free - 1)) return Permit();
    }
    return std::nullopt;
  }
  Permit(Permit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (held_) slots().fetch_add(1);
  }

 private:
  Permit() = default;
  static std::atomic<int>& slots() {
    static std::atomic<int> free{static_cast<int>(kTransferSlots)};
    return free;
  }
  bool held_ = true;
};

// One stream's serving step, on a blocking thread.
class Step {
 public:
  Step(qz_base::RuntimeHandle rt, fs::FileRoot const& root, qz_net::quic::Connection connection,
       qz_net::quic::SendStream send, qz_net::quic::RecvStream recv, Guard guard, qz_base::Clock& clock)
      : rt_(std::move(rt)),
        root_(root),
        connection_(std::move(connection)),
        send_(std::move(send)),
        recv_(std::move(recv)),
        guard_(std::move(guard)),
        clock_(clock) {}

  void run() {
    try {
      operate();
    } catch (const std::exception& e) {
      // A closed connection abandons the stream; anything else is answered with the outermost
      // message only (the causes beneath it stay on this host).
      if (!connection_.close_reason()) {
        const auto* error = dynamic_cast<const Error*>(&e);
        try {
          respond(ErrorResponse{error ? error->message() : std::string(e.what())});
        } catch (const std::exception&) {
        }
      }
    }
    finish();
  }

  // The guard combined with the connection's state.
  bool allowed() const { return !connection_.close_reason() && guard_(); }

 private:
  void check(const char* message) const {
    if (!allowed()) throw Error(message);
  }
  void guard_step() const { check("file sharing grant revoked"); }

  void respond(Response response) {
    const auto bytes = encode_frame(ResponseFrame{kVersion, std::move(response)});
    write(bytes);
  }
  void write(std::span<const std::uint8_t> bytes) { drive(rt_, write_bytes(send_, clock_, bytes)); }
  void read(std::span<std::uint8_t> out) { drive(rt_, read_bytes(recv_, clock_, out)); }
  void finish() {
    try {
      drive(rt_, qz_base::timeout(clock_, kStepTimeout, send_.finish()));
    } catch (const std::exception&) {
    }
  }

  template <class F>
  static auto named(const char* step, F&& f) {
    try {
      return f();
    } catch (const Error& e) {
      throw Error(step, e);
    }
  }

  void operate() {
    std::array<std::uint8_t, 4> prefix{};
    read(prefix);
    std::vector<std::uint8_t> body(frame_length(prefix, kFrameMax));
    read(body);
    const RequestFrame frame = decode_request(body);
    guard_step();
    if (frame.version != kVersion) throw Error("unsupported file transfer protocol version");
    check("file sharing path unavailable");
    std::visit([this](const auto& request) { carry_out(request); }, frame.request);
  }

  void carry_out(const List& r) {
    (void)fs::components(r.path, true);
    guard_step();
    auto entries = named("list directory", [&] { return root_.list(r.path); });
    guard_step();
    respond(ListingResponse{Listing{r.path, std::move(entries), true}});
  }

  void carry_out(const Mkdir& r) {
    check_new_entry(r.path);
    guard_step();
    named("create directory", [&] { root_.mkdir(r.path); });
    guard_step();
    respond(Done{});
  }

  void carry_out(const Delete& r) {
    (void)fs::components(r.path, false);
    named("delete entry", [&] { root_.delete_with_guard(r.path, r.expected_token, [this] { return allowed(); }); });
    guard_step();
    respond(Done{});
  }

  void carry_out(const Get& r) {
    (void)fs::components(r.path, false);
    guard_step();
    fs::Fd file = named("open source file", [&] { return root_.open_regular(r.path); });
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw IoError::last();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kTransferLimit) throw Error("file exceeds transfer limit");
    guard_step();
    respond(Ready{size});
    Sha256 digest;
    // Two batches: this thread reads, checks and hashes the next one chunk by chunk while the
    // runtime writes the one before to the stream.
    BatchBuffers buffers;
    std::optional<StartedStep<void>> writing;
    for (std::uint64_t sent = 0; sent < size;) {
      const auto batch = buffers.next(size - sent);
      const std::size_t ready = fill_download_batch(file.get(), sent, batch, digest, writing);
      if (writing) writing->wait();
      writing.emplace(rt_, write_chunks(batch.first(ready)));
      sent += ready;
    }
    if (writing) writing->wait();
    guard_step();
    const auto sum = digest.finish();
    write(sum);
  }

  void carry_out(const Put& r) {
    check_new_entry(r.path);
    if (r.size > kTransferLimit) throw Error("file exceeds transfer limit");
    guard_step();
    auto pending = named("create destination file", [&] { return root_.create_pending(r.path); });
    guard_step();
    respond(Ready{r.size});
    Sha256 digest;
    // Two batches: the runtime reads the next one from the stream, chunk by chunk and each under
    // the guard, while this thread hashes and stores the one before.
    BatchBuffers buffers;
    std::optional<StartedStep<void>> reading;
    std::uint64_t requested = 0;
    auto read_chunk = [this](std::span<std::uint8_t> chunk) -> asio::awaitable<void> {
      guard_step();
      co_await read_bytes(recv_, clock_, chunk);
    };
    auto start_read = [&] {
      const auto batch = buffers.next(r.size - requested);
      requested += batch.size();
      reading.emplace(rt_, each_chunk(batch, read_chunk));
    };
    if (r.size > 0) start_read();
    for (std::uint64_t got = 0; got < r.size;) {
      const auto batch = buffers.filled(r.size - got);
      reading->wait();
      reading.reset();
      got += batch.size();
      guard_step();
      if (requested < r.size) start_read();
      digest.add(batch);
      write_whole(pending.fd(), batch);
    }
    std::array<std::uint8_t, kDigestSize> theirs{};
    read(theirs);
    const auto ours = digest.finish();
    if (CRYPTO_memcmp(ours.data(), theirs.data(), kDigestSize) != 0) throw Error("upload integrity check failed");
    guard_step();
    named("publish destination file",
          [&] { fs::unix::PendingFile::commit_with_guard(std::move(pending), [this] { return allowed(); }); });
    respond(Done{});
  }

  // Fills `batch` from the file chunk by chunk (guard; read; guard; hash), from content offset
  // `sent`; returns its size. A failure first sends the chunks that passed their checks (after
  // the write still under way), so the viewer sees whole chunks and then the error, as one
  // chunk at a time would.
  std::size_t fill_download_batch(int fd, std::uint64_t sent, std::span<std::uint8_t> batch, Sha256& digest,
                                  std::optional<StartedStep<void>>& writing) {
    std::size_t filled = 0;
    try {
      while (filled < batch.size()) {
        guard_step();
        if (server_hooks().before_download_chunk) server_hooks().before_download_chunk(sent + filled);
        const auto chunk = batch.subspan(filled, std::min(kChunk, batch.size() - filled));
        read_whole(fd, chunk);
        guard_step();
        digest.add(chunk);
        filled += chunk.size();
      }
    } catch (const std::exception&) {
      try {
        if (writing) {
          writing->wait();
          writing.reset();
        }
        if (filled > 0) drive(rt_, write_chunks(batch.first(filled)));
      } catch (const std::exception&) {
      }
      throw;
    }
    return filled;
  }

  asio::awaitable<void> write_chunks(std::span<const std::uint8_t> bytes) {
    co_await each_chunk(bytes, [this](std::span<const std::uint8_t> chunk) { return write_bytes(send_, clock_, chunk); });
  }

  static void read_whole(int fd, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error("source file changed during download");
      got += static_cast<std::size_t>(n);
    }
  }

  static void write_whole(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw IoError::last();
      done += static_cast<std::size_t>(n);
    }
  }

  qz_base::RuntimeHandle rt_;
  const fs::FileRoot& root_;
  qz_net::quic::Connection connection_;
  qz_net::quic::SendStream send_;
  qz_net::quic::RecvStream recv_;
  Guard guard_;
  qz_base::Clock& clock_;
};

asio::awaitable<void> refuse(qz_net::quic::SendStream send, qz_base::Clock& clock, std::string message) {
  try {
    const auto bytes = encode_frame(ResponseFrame{kVersion, ErrorResponse{std::move(message)}});
    co_await write_bytes(send, clock, bytes);
    co_await qz_base::timeout(clock, kStepTimeout, send.finish());
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> stream_task(SharedRoot root, qz_net::quic::Connection connection, qz_net::quic::SendStream send,
                                  qz_net::quic::RecvStream recv, Guard guard, qz_base::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto permit = Permit::try_take();
  if (!permit) {
    co_await refuse(std::move(send), clock, "file transfer busy");
    co_return;
  }
  if (!root) {
    co_await refuse(std::move(send), clock, "file transfer access denied");
    co_return;
  }
  auto rt = co_await qz_base::current_runtime();
  auto [done_tx, done_rx] = qz_base::oneshot_channel<int>();
  auto step = std::make_shared<Step>(rt, *root, connection, std::move(send), std::move(recv), std::move(guard), clock);
  // The step owns the slot, the folder and the stream until it ends, whoever stops waiting.
  auto serve = [](std::shared_ptr<Step> step, SharedRoot root, Permit permit,
                  qz_base::OneshotSender<int> done) -> asio::awaitable<void> {
    auto work = [step] { step->run(); };
    try {
      co_await qz_base::spawn_blocking(std::move(work));
    } catch (const std::exception&) {
    }
    step.reset();
    root.reset();
    { Permit released = std::move(permit); }
    if (server_hooks().after_step) server_hooks().after_step();
    (void)done.send(0);
  };
  rt.spawn("qz-file-serve", serve(std::move(step), std::move(root), std::move(*permit), std::move(done_tx))).detach();
  // Whichever ends first decides: a closed connection abandons the stream (the step sees the
  // closed connection at its next stream step and answers nothing).
  auto closed = connection.closed();
  auto finished = done_rx.recv();
  (void)co_await (std::move(closed) || std::move(finished));
}

}  // namespace

ServerHooks& server_hooks() {
  static ServerHooks hooks;
  return hooks;
}

void spawn_server_guarded(const qz_base::RuntimeHandle& rt, SharedRoot root, qz_net::quic::Connection connection,
                          qz_net::quic::SendStream send, qz_net::quic::RecvStream recv, Guard guard,
                          qz_base::Clock& clock) {
  rt.spawn("qz-file-stream",
           stream_task(std::move(root), std::move(connection), std::move(send), std::move(recv), std::move(guard), clock))
      .detach();
}

void spawn_server(const qz_base::RuntimeHandle& rt, SharedRoot root, qz_net::quic::Connection connection,
                  qz_net::quic::SendStream send, qz_net::quic::RecvStream recv) {
  spawn_server_guarded(rt, std::move(root), std::move(connection), std::move(send), std::move(recv),
                       [] { return true; });
}

}  // namespace qz_stream::file_transfer
