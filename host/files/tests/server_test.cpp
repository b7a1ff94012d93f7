// The file-transfer server over loopback QUIC, driven by a raw client that writes the
// protocol's frames itself, hostile ones too.
#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <openssl/evp.h>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "host/files/server.hpp"
#include "stream/file_transfer/tests/helpers.hpp"
#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = qz_stream::file_transfer;
namespace fs = qz_stream::file_transfer_fs;
namespace quic = qz_net::quic;
namespace stdfs = std::filesystem;
using qz_test::files::names_in;
using qz_test::files::read_file;
using qz_test::TempDir;
using qz_test::files::write_file;

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> prefixed(std::string_view json) {
  std::vector<std::uint8_t> out{10};
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

std::vector<std::uint8_t> request(const ft::Request& r, std::uint8_t version = 1) {
  auto frame = ft::encode_frame(ft::RequestFrame{version, r});
  frame.insert(frame.begin(), ft::kStreamTag);
  return frame;
}

// Counts the serving steps that have ended, for tests that wait for a slot to come free, and
// keeps the limits of the upload reads as they begin.
struct Steps {
  std::mutex mutex;
  std::condition_variable changed;
  int ended = 0;
  std::vector<qz_base::Instant> read_limits;
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    qz_base::wait_bounded(changed, lock, fmt::format("{} serving steps to end", n), [&] { return ended >= n; },
                          [&] { return fmt::format("{} ended", ended); });
  }
  // The limit of the `n`th upload read (from 1), once that read has begun.
  qz_base::Instant read_limit(std::size_t n) {
    std::unique_lock lock(mutex);
    qz_base::wait_bounded(changed, lock, fmt::format("upload read {} to begin", n),
                          [&] { return read_limits.size() >= n; },
                          [&] { return fmt::format("{} begun, {} steps ended", read_limits.size(), ended); });
    return read_limits[n - 1];
  }
};

class FileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    steps_ = std::make_shared<Steps>();
    ft::server_hooks().after_step = [steps = steps_] {
      std::lock_guard lock(steps->mutex);
      ++steps->ended;
      steps->changed.notify_all();
    };
    ft::server_hooks().upload_read_limit = [steps = steps_](qz_base::Instant limit) {
      std::lock_guard lock(steps->mutex);
      steps->read_limits.push_back(limit);
      steps->changed.notify_all();
    };
    root_ = std::make_shared<const fs::FileRoot>(fs::FileRoot::open(dir_.path().string()));
    rt_.block_on(connect());
  }
  void TearDown() override {
    client_.close(0, "test done");
    server_.close(0, "test done");
    for (auto& [client, server] : others_) {
      client.close(0, "test done");
      server.close(0, "test done");
    }
    (void)rt_.shutdown(std::chrono::seconds(5));
    ft::server_hooks() = {};
  }

  asio::awaitable<void> connect() {
    auto ex = rt_.executor();
    const udp_endpoint local(asio::ip::address_v4::loopback(), 0);
    static const auto identity = qz_net::Identity::generate();
    server_ep_ = quic::Endpoint::bind(ex, local, identity.server_config({}));
    client_ep_ = quic::Endpoint::bind(ex, local);
    client_ep_.set_default_client_config(qz_net::client_config(identity.fingerprint(), {}));
    auto incoming = server_ep_.accept();
    client_ = co_await client_ep_.connect(server_ep_.local_address());
    auto accepted = co_await std::move(incoming);
    server_ = *accepted;
    co_await server_.handshake();
    rt_.spawn("test-accept", accept_loop(server_)).detach();
  }

  // Another viewer's connection to the same host, its streams served the same way.
  quic::Connection second_viewer() {
    auto body = [&]() -> asio::awaitable<quic::Connection> {
      auto incoming = server_ep_.accept();
      auto client = co_await client_ep_.connect(server_ep_.local_address());
      auto accepted = co_await std::move(incoming);
      co_await accepted->handshake();
      others_.push_back({client, *accepted});
      rt_.spawn("test-accept", accept_loop(*accepted)).detach();
      co_return client;
    };
    return rt_.block_on(body());
  }

  // The session's stream loop as far as file transfer goes: the tag, then the server.
  asio::awaitable<void> accept_loop(quic::Connection server) {
    auto rt = co_await qz_base::current_runtime();
    for (;;) {
      quic::BiStream s;
      try {
        s = co_await server.accept_bi();
      } catch (const std::exception&) {
        co_return;
      }
      std::array<std::uint8_t, 1> tag{};
      co_await s.second.read_exact(tag);
      ft::Guard guard = [allow = allow_] { return allow->load(); };
      {
        std::lock_guard lock(guard_mutex_);
        if (guard_) guard = guard_;
      }
      ft::SharedRoot root = shared_ ? root_ : nullptr;
      if (clock_) {
        ft::spawn_server_guarded(rt, root, server, std::move(s.first), std::move(s.second), guard, *clock_);
      } else {
        ft::spawn_server_guarded(rt, root, server, std::move(s.first), std::move(s.second), guard);
      }
    }
  }

  // Opens a stream and writes `bytes` (tag included); ends the direction unless `keep_open`.
  quic::BiStream open(const std::vector<std::uint8_t>& bytes, bool keep_open = false) {
    return open_on(client_, bytes, keep_open);
  }
  quic::BiStream open_on(const quic::Connection& client, const std::vector<std::uint8_t>& bytes,
                         bool keep_open = false) {
    auto body = [&]() -> asio::awaitable<quic::BiStream> {
      auto s = co_await client.open_bi();
      co_await s.first.write_all(bytes);
      if (!keep_open) co_await s.first.finish();
      co_return s;
    };
    return rt_.block_on(body());
  }
  void send(quic::BiStream& s, const std::vector<std::uint8_t>& bytes, bool end) {
    auto body = [&]() -> asio::awaitable<void> {
      co_await s.first.write_all(bytes);
      if (end) co_await s.first.finish();
    };
    rt_.block_on(body());
  }
  ft::Response response(quic::BiStream& s) {
    auto body = [&]() -> asio::awaitable<ft::Response> {
      std::array<std::uint8_t, 4> prefix{};
      co_await s.second.read_exact(prefix);
      std::vector<std::uint8_t> json(ft::frame_length(prefix, ft::kListingFrameMax));
      co_await s.second.read_exact(json);
      co_return ft::decode_response(json).response;
    };
    return rt_.block_on(qz_base::bounded(body(), "the host's response frame"));
  }
  std::vector<std::uint8_t> rest(quic::BiStream& s) {
    auto body = [&]() -> asio::awaitable<std::vector<std::uint8_t>> { co_return co_await s.second.read_to_end(1 << 26); };
    return rt_.block_on(qz_base::bounded(body(), "the end of the host's direction"));
  }
  std::vector<std::uint8_t> exactly(quic::BiStream& s, std::size_t n) {
    auto body = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> out(n);
      co_await s.second.read_exact(out);
      co_return out;
    };
    return rt_.block_on(qz_base::bounded(body(), fmt::format("{} bytes from the host", n)));
  }
  // The message of an error response, or a description of what came instead.
  std::string error_of(quic::BiStream& s) {
    auto r = response(s);
    if (auto* e = std::get_if<ft::ErrorResponse>(&r)) return e->message;
    return "no error (variant " + std::to_string(r.index()) + ")";
  }
  std::string error_of(const std::vector<std::uint8_t>& bytes) {
    auto s = open(bytes);
    return error_of(s);
  }
  std::string upload(const std::string& path, const std::vector<std::uint8_t>& content) {
    auto s = open(request(ft::Put{path, content.size()}), true);
    auto ready = response(s);
    if (!std::holds_alternative<ft::Ready>(ready)) return std::get<ft::ErrorResponse>(ready).message;
    auto tail = content;
    const auto digest = sha256(content);
    tail.insert(tail.end(), digest.begin(), digest.end());
    send(s, tail, true);
    auto done = response(s);
    return std::holds_alternative<ft::Done>(done) ? "" : std::get<ft::ErrorResponse>(done).message;
  }

  // Four uploads of `size` bytes of `fill`, each with its first chunk sent: they hold every slot
  // while their content trickles.
  std::vector<quic::BiStream> trickle(const std::string& prefix, std::uint64_t size, std::uint8_t fill) {
    std::vector<quic::BiStream> out;
    for (int i = 0; i < 4; ++i) {
      out.push_back(open(request(ft::Put{prefix + std::to_string(i), size}), true));
      if (!std::holds_alternative<ft::Ready>(response(out.back()))) ADD_FAILURE() << "upload " << i << " not ready";
      send(out.back(), std::vector<std::uint8_t>(65'536, fill), false);
    }
    return out;
  }

  // A manual clock the streams served from now on wait on. It is the fixture's, made before the
  // runtime and gone after it: the server's tasks hold it until TearDown has ended them.
  qz_base::ManualClock& manual_clock() {
    if (!manual_) manual_ = std::make_unique<qz_base::ManualClock>();
    clock_ = manual_.get();
    return *manual_;
  }

  using udp_endpoint = asio::ip::udp::endpoint;
  std::unique_ptr<qz_base::ManualClock> manual_;
  TempDir dir_;
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-ft-test", .workers = 3});
  quic::Endpoint server_ep_, client_ep_;
  quic::Connection client_, server_;
  std::vector<std::pair<quic::Connection, quic::Connection>> others_;  // second viewers: client, host
  ft::SharedRoot root_;
  bool shared_ = true;
  qz_base::Clock* clock_ = nullptr;
  std::shared_ptr<std::atomic<bool>> allow_ = std::make_shared<std::atomic<bool>>(true);
  void set_guard(ft::Guard g) {
    std::lock_guard lock(guard_mutex_);
    guard_ = std::move(g);
  }
  std::mutex guard_mutex_;
  ft::Guard guard_;
  std::shared_ptr<Steps> steps_;
};

TEST_F(FileServer, AllFiveOperations) {
  write_file(dir_.path() / "hello.txt", "hi");
  // mkdir, then an upload into it of several chunks.
  {
    auto s = open(request(ft::Mkdir{"docs"}));
    EXPECT_TRUE(std::holds_alternative<ft::Done>(response(s)));
    EXPECT_TRUE(rest(s).empty()) << "the host ends its direction after its frame";
  }
  std::vector<std::uint8_t> content(200'000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(upload("docs/big.bin", content), "");
  EXPECT_EQ(upload("docs/empty", {}), "") << "an empty upload needs only the digest";
  EXPECT_EQ(read_file(dir_.path() / "docs/big.bin"), std::string(content.begin(), content.end()));
  EXPECT_EQ(names_in(dir_.path() / "docs"), (std::vector<std::string>{"big.bin", "empty"}));
  // list
  ft::Listing listing;
  {
    auto s = open(request(ft::List{"docs"}));
    listing = std::get<ft::ListingResponse>(response(s)).listing;
    EXPECT_TRUE(rest(s).empty());
  }
  EXPECT_EQ(listing.path, "docs");
  EXPECT_TRUE(listing.delete_supported);
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].size, 200'000u);
  // get: ready, the content, its digest, the end.
  {
    auto s = open(request(ft::Get{"docs/big.bin"}));
    EXPECT_EQ(std::get<ft::Ready>(response(s)).size, content.size());
    const auto tail = rest(s);
    ASSERT_EQ(tail.size(), content.size() + 32);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), tail.begin()));
    EXPECT_EQ(std::vector<std::uint8_t>(tail.end() - 32, tail.end()), sha256(content));
  }
  {
    auto s = open(request(ft::Get{"docs/empty"}));
    EXPECT_EQ(std::get<ft::Ready>(response(s)).size, 0u);
    EXPECT_EQ(rest(s), sha256({}));
  }
  // delete, with the token the listing gave.
  {
    auto s = open(request(ft::Delete{"docs/big.bin", *listing.entries[0].delete_token}));
    EXPECT_TRUE(std::holds_alternative<ft::Done>(response(s)));
  }
  EXPECT_FALSE(stdfs::exists(dir_.path() / "docs/big.bin"));
  EXPECT_EQ(error_of(request(ft::Delete{"docs/empty", std::string(64, '0')})), "delete entry");
  EXPECT_TRUE(stdfs::exists(dir_.path() / "docs/empty"));
}

TEST_F(FileServer, HostileRequestTable) {
  write_file(dir_.path() / "file", "x");
  stdfs::create_symlink(dir_.path() / "file", dir_.path() / "inner-link");
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe").c_str(), 0600), 0);
  std::string padded = R"({"version":1,"request":{"type":"list","path":""}})";
  padded += std::string(65'536 - padded.size(), ' ');
  struct C {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: served
  };
  auto raw = [](std::initializer_list<std::uint8_t> b) { return std::vector<std::uint8_t>(b); };
  const std::vector<C> cases = {
      {"length 0, refused unread", raw({10, 0, 0, 0, 0}), "invalid file transfer control frame length"},
      {"length 65537, refused unread", raw({10, 0, 1, 0, 1}), "invalid file transfer control frame length"},
      {"length 65536", prefixed(padded), ""},
      {"not JSON", prefixed("{version"), "invalid file transfer control frame"},
      {"duplicate key", prefixed(R"({"version":1,"version":1,"request":{"type":"list","path":""}})"),
       "invalid file transfer control frame"},
      {"unknown type", prefixed(R"({"version":1,"request":{"type":"chmod","path":"file"}})"),
       "invalid file transfer control frame"},
      {"version 2", request(ft::List{""}, 2), "unsupported file transfer protocol version"},
      {"version 256", prefixed(R"({"version":256,"request":{"type":"list","path":""}})"),
       "invalid file transfer control frame"},
      {"negative size", prefixed(R"({"version":1,"request":{"type":"put","path":"n","size":-5}})"),
       "invalid file transfer control frame"},
      {"fractional size", prefixed(R"({"version":1,"request":{"type":"put","path":"n","size":0.5}})"),
       "invalid file transfer control frame"},
      {"size 2^64", prefixed(R"({"version":1,"request":{"type":"put","path":"n","size":18446744073709551616}})"),
       "invalid file transfer control frame"},
      {"put above 64 GiB", request(ft::Put{"big", ft::kTransferLimit + 1}), "file exceeds transfer limit"},
      {"leading slash", request(ft::Get{"/etc/passwd"}), "invalid relative file path"},
      {"dot", request(ft::List{"."}), "invalid relative file path"},
      {"dot-dot", request(ft::Get{"../file"}), "invalid relative file path"},
      {"empty part", request(ft::Mkdir{"a//b"}), "invalid relative file path"},
      {"backslash", request(ft::Get{"a\\b"}), "invalid relative file path"},
      {"NUL", request(ft::Get{std::string("fi\0le", 5)}), "invalid relative file path"},
      {"reserved prefix", request(ft::Put{".quenzel-upload-0000000000000000.tmp", 1}), "invalid relative file path"},
      {"empty get", request(ft::Get{""}), "invalid relative file path"},
      {"empty put", request(ft::Put{"", 0}), "invalid relative file path"},
      {"empty mkdir", request(ft::Mkdir{""}), "invalid relative file path"},
      {"empty delete", request(ft::Delete{"", "x"}), "invalid relative file path"},
      {"link, even inside", request(ft::Get{"inner-link"}), "open source file"},
      {"pipe", request(ft::Get{"pipe"}), "open source file"},
      {"folder", request(ft::Get{""}), "invalid relative file path"},
      {"existing destination", request(ft::Put{"file", 1}), "create destination file"},
      {"a name too long for the folder, before ready", request(ft::Put{std::string(256, 'n'), 1}),
       "create destination file"},
      {"existing folder name", request(ft::Mkdir{"file"}), "create directory"},
      {"missing folder", request(ft::List{"nowhere"}), "list directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = open(c.bytes, true);
    auto r = response(s);
    if (c.error.empty()) {
      EXPECT_FALSE(std::holds_alternative<ft::ErrorResponse>(r));
    } else {
      ASSERT_TRUE(std::holds_alternative<ft::ErrorResponse>(r)) << r.index();
      EXPECT_EQ(std::get<ft::ErrorResponse>(r).message, c.error);
    }
    EXPECT_TRUE(rest(s).empty()) << "nothing after the frame";
  }
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"file", "inner-link", "pipe"}))
      << "no refused request left anything behind";
}

// Uploads and new folders are named in the host user's folder: a name with a control character
// or a direction override, which would show as something else there, is refused as a path, at
// every depth; names in any script are made.
TEST_F(FileServer, NamesShownToTheHostsUserAreChecked) {
  stdfs::create_directory(dir_.path() / "in");
  const std::vector<std::string> refused = {
      "new\nline", "ctl-\x01\x1b[31mred", "invoice\u202egpj.exe", "tab\there", "del\x7f", "nel\u0085",
      "\u2066isolated\u2069", "mark\u200f.txt",
  };
  for (const auto& name : refused) {
    for (const std::string& path : {name, "in/" + name}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(error_of(request(ft::Put{path, 1})), "invalid relative file path");
      EXPECT_EQ(error_of(request(ft::Mkdir{path})), "invalid relative file path");
    }
  }
  steps_->wait_for(static_cast<int>(refused.size() * 4));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"in"});
  EXPECT_EQ(names_in(dir_.path() / "in"), std::vector<std::string>{});
  const std::string hebrew = "\u05d3\u05d5\u05d7.txt";
  EXPECT_EQ(upload("in/" + hebrew, bytes_of("x")), "");
  EXPECT_EQ(upload(std::string(255, 'n'), bytes_of("x")), "") << "the longest name a folder holds";
  auto s = open(request(ft::Mkdir{"r\u00e9sum\u00e9s"}));
  EXPECT_TRUE(std::holds_alternative<ft::Done>(response(s)));
  EXPECT_EQ(names_in(dir_.path() / "in"), std::vector<std::string>{hebrew});
}

TEST_F(FileServer, FailedUploadsLeaveNothing) {
  // A wrong digest.
  {
    auto s = open(request(ft::Put{"wrong", 3}), true);
    ASSERT_TRUE(std::holds_alternative<ft::Ready>(response(s)));
    auto tail = bytes_of("abc");
    const auto bad = sha256(bytes_of("abd"));
    tail.insert(tail.end(), bad.begin(), bad.end());
    send(s, tail, true);
    EXPECT_EQ(error_of(s), "upload integrity check failed");
  }
  // An early end of the content.
  {
    auto s = open(request(ft::Put{"short", 100}), true);
    ASSERT_TRUE(std::holds_alternative<ft::Ready>(response(s)));
    send(s, bytes_of("only a little"), true);
    EXPECT_NE(error_of(s), "");
  }
  // A guard that turns false just at publishing: for an empty upload its seventh call is the one
  // inside publication (before the slot, after decoding, the version, the put's two and the one
  // before publishing).
  {
    auto calls = std::make_shared<std::atomic<int>>(0);
    set_guard([calls] { return calls->fetch_add(1) < 6; });
    auto s = open(request(ft::Put{"revoked", 0}), true);
    ASSERT_TRUE(std::holds_alternative<ft::Ready>(response(s)));
    send(s, sha256({}), true);
    EXPECT_EQ(error_of(s), "publish destination file");
    EXPECT_EQ(calls->load(), 7);
    set_guard(nullptr);
  }
  steps_->wait_for(3);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{}) << "no destination, no temporary file";
  // A connection closed in the middle of an upload.
  auto s = open(request(ft::Put{"cut", 1000}), true);
  ASSERT_TRUE(std::holds_alternative<ft::Ready>(response(s)));
  send(s, std::vector<std::uint8_t>(500, 1), false);
  client_.close(0, "gone");
  steps_->wait_for(4);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{});
}

TEST_F(FileServer, AFifthStreamIsBusyUntilASlotIsFree) {
  // Four uploads hold the slots, waiting for their content.
  std::vector<quic::BiStream> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(open(request(ft::Put{"f" + std::to_string(i), 1}), true));
    ASSERT_TRUE(std::holds_alternative<ft::Ready>(response(held.back())));
  }
  {
    // Refused before its request is read: nothing of it is needed.
    auto s = open({ft::kStreamTag}, true);
    EXPECT_EQ(error_of(s), "file transfer busy");
    EXPECT_TRUE(rest(s).empty());
  }
  auto tail = bytes_of("x");
  const auto digest = sha256(tail);
  tail.insert(tail.end(), digest.begin(), digest.end());
  send(held[0], tail, true);
  EXPECT_TRUE(std::holds_alternative<ft::Done>(response(held[0])));
  steps_->wait_for(1);
  auto s = open(request(ft::List{""}));
  EXPECT_TRUE(std::holds_alternative<ft::ListingResponse>(response(s))) << "the freed slot serves the next stream";
}

// A viewer whose uploads trickle may hold every slot while it is alone; when another viewer asks,
// its newest upload gives its slot up ("file transfer busy") and the other viewer is served at
// once, and so on until both hold their share; the uploads within its share go on unharmed.
TEST_F(FileServer, ATricklingViewerGivesUpWhatIsBeyondItsShare) {
  constexpr std::uint64_t kSize = 4 * 65'536;
  std::vector<quic::BiStream> trickling = trickle("t", kSize, 't');
  EXPECT_EQ(error_of(request(ft::List{""})), "file transfer busy") << "alone, a viewer may hold all four";

  const auto other = second_viewer();
  {
    auto s = open_on(other, request(ft::List{""}));
    EXPECT_TRUE(std::holds_alternative<ft::ListingResponse>(response(s))) << "served while the uploads trickle";
  }
  EXPECT_EQ(error_of(trickling[3]), "file transfer busy") << "the newest upload gave way";
  steps_->wait_for(2);  // the upload that gave way and the listing

  // The other viewer takes the free slot and, for its share, one more of the trickling viewer's.
  auto held = open_on(other, request(ft::Put{"o0", 1}), true);
  ASSERT_TRUE(std::holds_alternative<ft::Ready>(response(held)));
  auto second = open_on(other, request(ft::Put{"o1", 1}), true);
  ASSERT_TRUE(std::holds_alternative<ft::Ready>(response(second)));
  EXPECT_EQ(error_of(trickling[2]), "file transfer busy");
  // Both now hold their share: neither gets more.
  {
    auto s = open_on(other, request(ft::List{""}));
    EXPECT_EQ(error_of(s), "file transfer busy");
  }
  EXPECT_EQ(error_of(request(ft::List{""})), "file transfer busy");

  auto rest_of = std::vector<std::uint8_t>(3 * 65'536, 't');
  const auto digest = sha256(std::vector<std::uint8_t>(kSize, 't'));
  rest_of.insert(rest_of.end(), digest.begin(), digest.end());
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    send(trickling[static_cast<std::size_t>(i)], rest_of, true);
    EXPECT_TRUE(std::holds_alternative<ft::Done>(response(trickling[static_cast<std::size_t>(i)])));
  }
  EXPECT_EQ(read_file(dir_.path() / "t0"), std::string(kSize, 't'));
  EXPECT_EQ(read_file(dir_.path() / "t1"), std::string(kSize, 't'));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "t2"));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "t3"));
}

// A viewer that may not transfer files is answered before it takes a slot: however often it
// asks, the trickling viewer that holds every slot loses none of its uploads to it.
TEST_F(FileServer, AViewerWithoutAccessEndsNoTransferOfAnother) {
  constexpr std::uint64_t kSize = 2 * 65'536;
  std::vector<quic::BiStream> trickling = trickle("k", kSize, 'k');
  struct Row {
    const char* what;
    std::function<void()> deny, mend;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"a session without the shared folder", [this] { shared_ = false; }, [this] { shared_ = true; },
       "file transfer access denied"},
      {"a guard that says no", [this] { set_guard([] { return false; }); }, [this] { set_guard(nullptr); },
       "file sharing grant revoked"},
  };
  const auto other = second_viewer();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.deny();
    for (int i = 0; i < 6; ++i) {
      auto s = open_on(other, request(ft::List{""}));
      EXPECT_EQ(error_of(s), r.error) << i;
      EXPECT_TRUE(rest(s).empty()) << "nothing but the refusal";
    }
    r.mend();
  }
  auto tail = std::vector<std::uint8_t>(65'536, 'k');
  const auto digest = sha256(std::vector<std::uint8_t>(kSize, 'k'));
  tail.insert(tail.end(), digest.begin(), digest.end());
  for (std::size_t i = 0; i < trickling.size(); ++i) {
    SCOPED_TRACE(i);
    send(trickling[i], tail, true);
    EXPECT_TRUE(std::holds_alternative<ft::Done>(response(trickling[i]))) << "the upload kept its slot";
    EXPECT_EQ(read_file(dir_.path() / ("k" + std::to_string(i))), std::string(kSize, 'k'));
  }
}

TEST_F(FileServer, DownloadsEndAtTheNextChunkWhenRevokedOrChanged) {
  const std::string content(3 * 65'536, 'z');
  struct C {
    const char* what;
    std::function<void()> at_second_chunk;
    std::string error;
  };
  const std::vector<C> cases = {
      {"guard switched off", [this] { allow_->store(false); }, "file sharing grant revoked"},
      {"file shrank", [this] { stdfs::resize_file(dir_.path() / "data", 65'536 + 10); },
       "source file changed during download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir_.path() / "data", content);
    allow_->store(true);
    ft::server_hooks().before_download_chunk = [&c](std::uint64_t sent) {
      if (sent == 65'536) c.at_second_chunk();
    };
    auto s = open(request(ft::Get{"data"}));
    EXPECT_EQ(std::get<ft::Ready>(response(s)).size, content.size());
    const auto first = exactly(s, 65'536);
    EXPECT_EQ(std::string(first.begin(), first.end()), content.substr(0, 65'536));
    // The error frame comes where content is due.
    EXPECT_EQ(error_of(s), c.error);
    EXPECT_TRUE(rest(s).empty());
    ft::server_hooks().before_download_chunk = nullptr;
  }
}

TEST_F(FileServer, AGrowingFileSendsOnlyTheAnnouncedSize) {
  const std::string content(2 * 65'536 + 5, 'g');
  write_file(dir_.path() / "grows", content);
  ft::server_hooks().before_download_chunk = [this](std::uint64_t sent) {
    if (sent == 65'536) std::ofstream(dir_.path() / "grows", std::ios::app) << "more bytes";
  };
  auto s = open(request(ft::Get{"grows"}));
  EXPECT_EQ(std::get<ft::Ready>(response(s)).size, content.size());
  const auto tail = rest(s);
  ASSERT_EQ(tail.size(), content.size() + 32);
  EXPECT_EQ(std::string(tail.begin(), tail.end() - 32), content);
  EXPECT_EQ(std::vector<std::uint8_t>(tail.end() - 32, tail.end()), sha256(bytes_of(content)));
}

TEST_F(FileServer, AnUploadOfExactly64GiBIsAccepted) {
  auto s = open(request(ft::Put{"huge", ft::kTransferLimit}), true);
  EXPECT_EQ(std::get<ft::Ready>(response(s)).size, ft::kTransferLimit);
  // The viewer gives up: the host's step ends on the reset stream and leaves nothing.
  s.first.reset(0);
  steps_->wait_for(1);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{});
}

TEST_F(FileServer, AFullFolderOfLongEscapedNamesListsInOneFrame) {
  stdfs::create_directory(dir_.path() / "full");
  for (int i = 0; i < 4096; ++i) {
    // Control bytes are written as six-byte escapes: the longest a name can become.
    std::string name(255, '\x01');
    for (int k = 0; k < 4; ++k) name[static_cast<std::size_t>(k)] = static_cast<char>(0x02 + ((i >> (k * 4)) & 0xF));
    write_file(dir_.path() / "full" / name, "");
  }
  auto s = open(request(ft::List{"full"}));
  const auto listing = std::get<ft::ListingResponse>(response(s)).listing;
  EXPECT_EQ(listing.entries.size(), 4096u);
  EXPECT_TRUE(rest(s).empty());
  stdfs::create_directory(dir_.path() / "full" / "one-more");
  EXPECT_EQ(error_of(request(ft::List{"full"})), "list directory");
}

TEST_F(FileServer, AnAbandonedDownloadFreesItsSlot) {
  // Large enough that no download can finish while the test holds it (a sparse file).
  stdfs::resize_file((write_file(dir_.path() / "big", ""), dir_.path() / "big"), std::uint64_t{1} << 32);
  std::vector<quic::BiStream> downloads;
  for (int i = 0; i < 4; ++i) {
    downloads.push_back(open(request(ft::Get{"big"})));
    ASSERT_EQ(std::get<ft::Ready>(response(downloads.back())).size, std::uint64_t{1} << 32);
  }
  EXPECT_EQ(error_of(request(ft::List{""})), "file transfer busy");
  // The viewer stops reading one of them: its step ends at its next write.
  downloads[0].second.stop(0);
  steps_->wait_for(1);
  auto s = open(request(ft::List{""}));
  EXPECT_TRUE(std::holds_alternative<ft::ListingResponse>(response(s)));
}

TEST_F(FileServer, WithoutASharedFolderEveryStreamIsDenied) {
  shared_ = false;
  auto s = open({ft::kStreamTag}, true);
  EXPECT_EQ(error_of(s), "file transfer access denied");
  EXPECT_TRUE(rest(s).empty());
}

// The read of the content begins once "ready" is written, and its limit counts the viewer's
// silence from there: the test moves the clock from the moment the server says the limit ends,
// wherever the read's sleeper stands by then.
TEST_F(FileServer, ASilentViewerTimesOutAfter30Seconds) {
  struct Case {
    const char* name;
    qz_base::Duration silence;
    std::string error;  // empty: the upload completes
  } cases[] = {
      {"29 s of silence", std::chrono::seconds(29), ""},
      {"30 s of silence", std::chrono::seconds(30), "file transfer timed out"},
  };
  qz_base::ManualClock& clock = manual_clock();
  std::size_t reads = 0;
  int ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "slow-" + std::to_string(reads);
    const std::vector<std::uint8_t> content(10, 's');
    const auto began = clock.now();
    auto s = open(request(ft::Put{name, content.size()}), true);
    ASSERT_TRUE(std::holds_alternative<ft::Ready>(response(s)));
    const auto limit = steps_->read_limit(++reads);
    EXPECT_EQ(limit - began, std::chrono::seconds(30)) << "the read's limit from the moment it began";
    clock.advance(c.silence);
    if (c.error.empty()) {
      auto tail = content;
      const auto digest = sha256(content);
      tail.insert(tail.end(), digest.begin(), digest.end());
      send(s, tail, true);
      EXPECT_TRUE(std::holds_alternative<ft::Done>(response(s)));
      EXPECT_EQ(read_file(dir_.path() / name), std::string(content.begin(), content.end()));
    } else {
      EXPECT_EQ(error_of(s), c.error);
    }
    steps_->wait_for(++ended);
  }
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"slow-0"});
}

}  // namespace
