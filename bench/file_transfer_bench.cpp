// The file-transfer server over loopback QUIC: a full folder (4,096 entries of 255-byte names,
// of letters and of control bytes that JSON writes as six-byte escapes) listed, then read and
// decoded as a viewer would, per listing; the target is under 100 ms. Beside it the listing's
// parts: reading the folder with its tokens, writing the frame, decoding it.
//
// Then the viewer's transfers: a 1 GiB file downloaded and uploaded (SHA-256 at both ends, fsync
// at publish) with 1 and 4 transfers at once, beside a raw QUIC stream carrying the same bytes on
// the same loopback and transport settings and a plain local copy; MB/s and process CPU seconds
// per GiB. Target: each direction at least 0.7 of the raw stream's rate.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/runtime.hpp"
#include "client/files/transfer.hpp"
#include "host/files/server.hpp"
#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = qz_stream::file_transfer;
namespace fs = qz_stream::file_transfer_fs;
namespace quic = qz_net::quic;

struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-bench-xfer-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  void make_file(const std::string& name, std::uint64_t size) const {
    std::ofstream out(path / name, std::ios::binary);
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block(8192);
    for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
};

struct Folder : Scratch {
  // `escaped`: names of control bytes, which JSON writes as six-byte escapes (the largest frame
  // a full folder can need); else names of letters.
  explicit Folder(bool escaped) {
    for (int i = 0; i < 4096; ++i) {
      std::string name(255, escaped ? '\x01' : 'n');
      for (int k = 0; k < 4; ++k) {
        name[static_cast<std::size_t>(k)] = static_cast<char>((escaped ? 0x02 : 'a') + ((i >> (k * 4)) & 0xF));
      }
      std::ofstream(path / name) << "x";
    }
  }
};

asio::awaitable<void> serve(quic::Connection server, ft::SharedRoot root) {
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
    ft::spawn_server(rt, root, server, std::move(s.first), std::move(s.second));
  }
}

asio::awaitable<std::size_t> list_once(quic::Connection client) {
  auto [send, recv] = co_await client.open_bi();
  auto request = ft::encode_frame(ft::RequestFrame{1, ft::List{""}});
  request.insert(request.begin(), ft::kStreamTag);
  co_await send.write_all(request);
  co_await send.finish();
  std::array<std::uint8_t, 4> prefix{};
  co_await recv.read_exact(prefix);
  std::vector<std::uint8_t> body(ft::frame_length(prefix, ft::kListingFrameMax));
  co_await recv.read_exact(body);
  const auto frame = ft::decode_response(body);
  co_return std::get<ft::ListingResponse>(frame.response).listing.entries.size();
}

void BM_ListFullFolderOverLoopback(benchmark::State& state) {
  Folder folder(state.range(0) != 0);
  auto root = std::make_shared<const fs::FileRoot>(fs::FileRoot::open(folder.path.string()));
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-bench-ft", .workers = 2});
  const auto identity = qz_net::Identity::generate();
  const asio::ip::udp::endpoint local(asio::ip::address_v4::loopback(), 0);
  auto server_ep = quic::Endpoint::bind(rt.executor(), local, identity.server_config({}));
  auto client_ep = quic::Endpoint::bind(rt.executor(), local);
  client_ep.set_default_client_config(qz_net::client_config(identity.fingerprint(), {}));
  auto connect = [&]() -> asio::awaitable<std::pair<quic::Connection, quic::Connection>> {
    auto incoming = server_ep.accept();
    auto client = co_await client_ep.connect(server_ep.local_address());
    auto server = *co_await std::move(incoming);
    co_await server.handshake();
    co_return std::make_pair(client, server);
  };
  auto [client, server] = rt.block_on(connect());
  rt.spawn("bench-accept", serve(server, root)).detach();
  std::size_t entries = 0;
  for (auto _ : state) entries = rt.block_on(list_once(client));
  state.counters["entries"] = static_cast<double>(entries);
  client.close(0, "done");
  (void)rt.shutdown(std::chrono::seconds(5));
}
BENCHMARK(BM_ListFullFolderOverLoopback)->ArgName("escaped")->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The parts of one listing: the folder read with its tokens, the frame written, the frame read.
void BM_ListingParts(benchmark::State& state) {
  Folder folder(true);
  const auto root = fs::FileRoot::open(folder.path.string());
  const auto entries = root.list("");
  const auto frame = ft::encode_frame(ft::ResponseFrame{1, ft::ListingResponse{ft::Listing{"", entries, true}}});
  const std::span<const std::uint8_t> body(frame.data() + 4, frame.size() - 4);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(root.list("")); break;
      case 1:
        benchmark::DoNotOptimize(ft::encode_frame(ft::ResponseFrame{1, ft::ListingResponse{ft::Listing{"", entries, true}}}));
        break;
      default: benchmark::DoNotOptimize(ft::decode_response(body)); break;
    }
  }
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_ListingParts)->ArgName("read0_write1_decode2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A host and a viewer on loopback with the media connection's transport settings, the host
// serving file-transfer streams over `root`.
struct Loopback {
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-bench-ft", .workers = 4});
  quic::Endpoint server_ep, client_ep;
  quic::Connection client, server;
  explicit Loopback(ft::SharedRoot root) {
    static const auto identity = qz_net::Identity::generate();
    const asio::ip::udp::endpoint local(asio::ip::address_v4::loopback(), 0);
    server_ep = quic::Endpoint::bind(rt.executor(), local, identity.server_config(qz_net::transport_config()));
    client_ep = quic::Endpoint::bind(rt.executor(), local);
    client_ep.set_default_client_config(qz_net::client_config(identity.fingerprint(), qz_net::transport_config()));
    auto connect = [&]() -> asio::awaitable<void> {
      auto incoming = server_ep.accept();
      client = co_await client_ep.connect(server_ep.local_address());
      server = *co_await std::move(incoming);
      co_await server.handshake();
    };
    rt.block_on(connect());
    if (root) rt.spawn("bench-accept", serve(server, root)).detach();
  }
  ~Loopback() {
    client.close(0, "done");
    (void)rt.shutdown(std::chrono::seconds(5));
  }
};

constexpr std::uint64_t kGiB = 1ull << 30;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void report(benchmark::State& state, std::uint64_t bytes_per_iteration, double cpu) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
  state.counters["cpu_s_per_GiB"] =
      cpu / (static_cast<double>(state.iterations() * bytes_per_iteration) / static_cast<double>(kGiB));
}

// Downloads (arg 0) or uploads (arg 1) `range(1)` files of 1 GiB at once.
void BM_Transfer1GiB(benchmark::State& state) {
  const bool up = state.range(0) != 0;
  const auto n = static_cast<int>(state.range(1));
  Scratch host, viewer;
  for (int i = 0; i < n; ++i) (up ? viewer : host).make_file("f" + std::to_string(i), kGiB);
  auto root = std::make_shared<const fs::FileRoot>(fs::FileRoot::open(host.path.string()));
  Loopback link(root);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < n; ++i) std::filesystem::remove((up ? host : viewer).path / ("f" + std::to_string(i)));
    state.ResumeTiming();
    const double before = cpu_seconds();
    std::vector<qz_base::JoinHandle<void>> tasks;
    for (int i = 0; i < n; ++i) {
      const std::string name = "f" + std::to_string(i);
      const std::string local = (viewer.path / name).string();
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      tasks.push_back(up ? link.rt.spawn("up", ft::upload(link.client, local, name, cancel, nullptr))
                         : link.rt.spawn("down", ft::download(link.client, local, name, cancel, nullptr)));
    }
    for (auto& t : tasks) link.rt.block_on(t.join());
    cpu += cpu_seconds() - before;
  }
  report(state, kGiB * static_cast<std::uint64_t>(n), cpu);
}
BENCHMARK(BM_Transfer1GiB)->ArgNames({"up", "at_once"})->ArgsProduct({{0, 1}, {1, 4}})->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(2);

// The same bytes over raw streams: the host writes 1 GiB in 64 KiB writes, the viewer reads them.
asio::awaitable<void> raw_serve(quic::Connection server) {
  auto rt = co_await qz_base::current_runtime();
  for (;;) {
    quic::BiStream s;
    try {
      s = co_await server.accept_bi();
    } catch (const std::exception&) {
      co_return;
    }
    auto send_all = [](quic::BiStream s) -> asio::awaitable<void> {
      std::array<std::uint8_t, 1> go{};
      co_await s.second.read_exact(go);
      std::vector<std::uint8_t> chunk(ft::kChunk, 0x5a);
      for (std::uint64_t sent = 0; sent < kGiB; sent += chunk.size()) co_await s.first.write_all(std::span(chunk));
      co_await s.first.finish();
    };
    rt.spawn("raw-send", send_all(std::move(s))).detach();
  }
}

asio::awaitable<void> raw_receive(quic::Connection client) {
  auto [send, recv] = co_await client.open_bi();
  const std::vector<std::uint8_t> go{1};
  co_await send.write_all(go);
  std::vector<std::uint8_t> chunk(ft::kChunk);
  for (std::uint64_t got = 0; got < kGiB; got += chunk.size()) co_await recv.read_exact(chunk);
}

void BM_RawStream1GiB(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Loopback link(nullptr);
  link.rt.spawn("raw-accept", raw_serve(link.server)).detach();
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    std::vector<qz_base::JoinHandle<void>> tasks;
    for (int i = 0; i < n; ++i) tasks.push_back(link.rt.spawn("raw", raw_receive(link.client)));
    for (auto& t : tasks) link.rt.block_on(t.join());
    cpu += cpu_seconds() - before;
  }
  report(state, kGiB * static_cast<std::uint64_t>(n), cpu);
}
BENCHMARK(BM_RawStream1GiB)->ArgName("at_once")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A plain local copy of 1 GiB, fsync included.
void BM_LocalCopy1GiB(benchmark::State& state) {
  Scratch dir;
  dir.make_file("src", kGiB);
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    std::filesystem::remove(dir.path / "dst");
    std::filesystem::copy_file(dir.path / "src", dir.path / "dst");
    std::ofstream(dir.path / "dst", std::ios::app).flush();
    ::sync();
    cpu += cpu_seconds() - before;
  }
  report(state, kGiB, cpu);
}
BENCHMARK(BM_LocalCopy1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
