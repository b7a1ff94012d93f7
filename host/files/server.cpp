#include "host/files/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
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

constexpr std::string_view kBusy = "file transfer busy";

// The path of an entry the host is to create: its name is shown to the host's user as it is,
// so it holds no control character and no direction override ("invalid relative file path").
void check_new_entry(std::string_view path) {
  const auto parts = fs::components(path, false);
  if (!qz_base::shown_text::as_stored(parts.back())) fs::invalid_path();
}

// A served stream that may be asked to give its slot up to another connection's stream.
class Yielding {
 public:
  virtual ~Yielding() = default;
  // Ends the stream's serving at once ("file transfer busy"); false once the stream is past
  // the point where that helps anybody (its upload is complete and being published).
  virtual bool yield() = 0;
};

// The process-wide transfer slots, taken without waiting and shared fairly between
// connections. A connection alone may hold them all; but when a stream of another connection
// finds none free while that connection holds less than its share (the slots divided by the
// connections holding or asking for them, at least one), the connection holding the most
// above its share gives up its newest stream for it. So a viewer whose transfers trickle keeps
// no other viewer out, and no connection ever loses its share.
class Slots {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (id_) process().release(id_);
    }

   private:
    friend class Slots;
    explicit Permit(std::uint64_t id) : id_(id) {}
    std::uint64_t id_;
  };

  static Slots& process() {
    static Slots slots;
    return slots;
  }

  std::optional<Permit> take(std::uint64_t connection, std::weak_ptr<Yielding> stream) {
    std::lock_guard lock(mutex_);
    if (held_.size() < kTransferSlots) return hold(connection, std::move(stream));
    std::map<std::uint64_t, std::size_t> counts;
    for (const auto& h : held_) ++counts[h.connection];
    const std::size_t asking = counts.size() + (counts.count(connection) ? 0 : 1);
    const std::size_t share = std::max<std::size_t>(1, kTransferSlots / asking);
    if (counts[connection] >= share) return std::nullopt;
    std::vector<std::pair<std::size_t, std::uint64_t>> over;  // (slots held, connection)
    for (const auto& [c, n] : counts) {
      if (n > share) over.emplace_back(n, c);
    }
    std::sort(over.begin(), over.end(), std::greater<>());
    for (const auto& [n, c] : over) {
      for (auto h = held_.rbegin(); h != held_.rend(); ++h) {
        if (h->connection != c) continue;
        auto victim = h->stream.lock();
        if (!victim || !victim->yield()) continue;
        held_.erase(std::next(h).base());
        return hold(connection, std::move(stream));
      }
    }
    return std::nullopt;
  }

 private:
  struct Held {
    std::uint64_t id;
    std::uint64_t connection;
    std::weak_ptr<Yielding> stream;
  };

  Permit hold(std::uint64_t connection, std::weak_ptr<Yielding> stream) {
    held_.push_back({++next_id_, connection, std::move(stream)});
    return Permit(next_id_);
  }
  void release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(held_, [id](const Held& h) { return h.id == id; });
  }

  std::mutex mutex_;
  std::vector<Held> held_;  // oldest first
  std::uint64_t next_id_ = 0;
};

// One stream's serving step, on a blocking thread.
class Step final : public Yielding {
 public:
  Step(qz_base::RuntimeHandle rt, SharedRoot root, qz_net::quic::Connection connection,
       qz_net::quic::SendStream send, qz_net::quic::RecvStream recv, Guard guard, qz_base::Clock& clock)
      : rt_(std::move(rt)),
        root_(std::move(root)),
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
          // A stream that gave its slot up fails on its stopped stream: it says why.
          respond(ErrorResponse{yielded() ? std::string(kBusy) : error ? error->message() : std::string(e.what())});
        } catch (const std::exception&) {
        }
      }
    }
    finish();
  }

  // The guard combined with the connection's state.
  bool allowed() const { return !connection_.close_reason() && guard_(); }

  // From another stream's task: stops this one's reads at once, and its writes too once it
  // sends content or a listing (no frame can follow those), so its thread ends now whatever
  // the viewer does.
  bool yield() override {
    auto expected = State::Open;
    if (!state_.compare_exchange_strong(expected, State::Yielded)) return false;
    recv_.stop(kYieldedCode);
    if (writing_.load()) send_.reset(kYieldedCode);
    return true;
  }

  qz_net::quic::SendStream& sender() { return send_; }

 private:
  enum class State { Open, Yielded, Closing };
  // The code of the stream directions a yielded stream stops.
  static constexpr std::uint64_t kYieldedCode = 0;

  bool yielded() const { return state_.load() == State::Yielded; }
  // From here the stream finishes what it has (a complete upload is published): it no longer
  // gives its slot up.
  void closing() {
    auto expected = State::Open;
    if (!state_.compare_exchange_strong(expected, State::Closing) && expected == State::Yielded) {
      throw Error(std::string(kBusy));
    }
  }
  // From here the stream writes what the viewer may read slowly (content, a listing).
  void writing() {
    writing_.store(true);
    if (yielded()) throw Error(std::string(kBusy));
  }

  void check(const char* message) const {
    if (yielded()) throw Error(std::string(kBusy));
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
    auto entries = named("list directory", [&] { return root_->list(r.path); });
    guard_step();
    writing();
    respond(ListingResponse{Listing{r.path, std::move(entries), true}});
  }

  void carry_out(const Mkdir& r) {
    check_new_entry(r.path);
    closing();
    guard_step();
    named("create directory", [&] { root_->mkdir(r.path); });
    guard_step();
    respond(Done{});
  }

  void carry_out(const Delete& r) {
    (void)fs::components(r.path, false);
    closing();
    named("delete entry", [&] { root_->delete_with_guard(r.path, r.expected_token, [this] { return allowed(); }); });
    guard_step();
    respond(Done{});
  }

  void carry_out(const Get& r) {
    (void)fs::components(r.path, false);
    guard_step();
    fs::Fd file = named("open source file", [&] { return root_->open_regular(r.path); });
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw IoError::last();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kTransferLimit) throw Error("file exceeds transfer limit");
    guard_step();
    writing();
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
    auto pending = named("create destination file", [&] { return root_->create_pending(r.path); });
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
      // The limit is fixed before the read begins, so that whoever follows the upload knows when
      // its silence ends it.
      const qz_base::Instant limit = clock_.now() + kStepTimeout;
      if (server_hooks().upload_read_limit) server_hooks().upload_read_limit(limit);
      co_await read_bytes(recv_, clock_, chunk, limit);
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
    closing();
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
  SharedRoot root_;
  qz_net::quic::Connection connection_;
  qz_net::quic::SendStream send_;
  qz_net::quic::RecvStream recv_;
  Guard guard_;
  qz_base::Clock& clock_;
  std::atomic<State> state_{State::Open};
  std::atomic<bool> writing_{false};
};

asio::awaitable<void> refuse(qz_net::quic::SendStream& send, qz_base::Clock& clock, std::string message) {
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
  auto rt = co_await qz_base::current_runtime();
  // Access before a slot: taking one may end another viewer's transfer (the fair share), which
  // a viewer that may not transfer anything must never be able to do.
  if (!root) {
    co_await refuse(send, clock, "file transfer access denied");
    co_return;
  }
  if (connection.close_reason()) co_return;
  // The guard may look at the file system (the persistent host's re-checks its folder): a
  // blocking thread asks it, never a runtime worker.
  auto ask = [&guard] { return guard(); };
  const bool allowed = co_await qz_base::spawn_blocking(std::move(ask));
  if (!allowed) {
    co_await refuse(send, clock, "file sharing grant revoked");
    co_return;
  }
  auto step = std::make_shared<Step>(rt, root, connection, std::move(send), std::move(recv), std::move(guard), clock);
  auto permit = Slots::process().take(connection.token(), step);
  if (!permit) {
    co_await refuse(step->sender(), clock, std::string(kBusy));
    co_return;
  }
  auto [done_tx, done_rx] = qz_base::oneshot_channel<int>();
  // The step owns the slot, the folder and the stream until it ends, whoever stops waiting.
  auto serve = [](std::shared_ptr<Step> step, SharedRoot root, Slots::Permit permit,
                  qz_base::OneshotSender<int> done) -> asio::awaitable<void> {
    auto work = [step] { step->run(); };
    try {
      co_await qz_base::spawn_blocking(std::move(work));
    } catch (const std::exception&) {
    }
    step.reset();
    root.reset();
    { Slots::Permit released = std::move(permit); }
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
