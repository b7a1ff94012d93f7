// The file-transfer server over loopback QUIC: a full folder (4,096 entries of 255-byte names,
// of letters and of control bytes that JSON writes as six-byte escapes) listed, then read and
// decoded as a viewer would, per listing; the target is under 100 ms. Beside it the listing's
// parts: reading the folder with its tokens, writing the frame, decoding it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "base/runtime.hpp"
#include "host/files/server.hpp"
#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = qz_stream::file_transfer;
namespace fs = qz_stream::file_transfer_fs;
namespace quic = qz_net::quic;

struct Folder {
  std::filesystem::path path;
  // `escaped`: names of control bytes, which JSON writes as six-byte escapes (the largest frame
  // a full folder can need); else names of letters.
  explicit Folder(bool escaped) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-bench-files-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
    for (int i = 0; i < 4096; ++i) {
      std::string name(255, escaped ? '\x01' : 'n');
      for (int k = 0; k < 4; ++k) {
        name[static_cast<std::size_t>(k)] = static_cast<char>((escaped ? 0x02 : 'a') + ((i >> (k * 4)) & 0xF));
      }
      std::ofstream(path / name) << "x";
    }
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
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

}  // namespace
