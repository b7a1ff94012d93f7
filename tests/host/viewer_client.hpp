// A loopback viewer of the tests: a QUIC client pinned to the fingerprint qz-host printed.
#pragma once

#include <sys/fsuid.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/error.hpp"
#include "base/parse.hpp"
#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"
#include "proto/control.hpp"
#include "proto/cursor.hpp"
#include "proto/input.hpp"

namespace qz_test {

namespace asio = boost::asio;

struct Banner {
  std::uint16_t port = 0;
  qz_net::Fingerprint fingerprint{};
};

// From the lines "qz-host listening on 0.0.0.0:{}  ..." and "fingerprint: {}".
inline Banner parse_banner(const std::string& listening, const std::string& fingerprint) {
  Banner b;
  const auto colon = listening.find("0.0.0.0:");
  const auto end = listening.find(' ', colon);
  b.port = qz_base::parse_int<std::uint16_t>(listening.substr(colon + 8, end - colon - 8));
  b.fingerprint = qz_base::parse_hex_array<32>(fingerprint);
  return b;
}

// The banner a starting qz-host prints, read from its lines (a HostProcess); none when it ended
// before printing it.
template <class Process>
std::optional<Banner> read_banner(Process& host) {
  auto listening = host.line("O qz-host listening on ");
  auto fingerprint = host.line("O fingerprint: ");
  if (!listening || !fingerprint) return std::nullopt;
  return parse_banner("qz-host listening on " + *listening, *fingerprint);
}

struct ViewerLink {
  qz_net::quic::Endpoint endpoint;
  qz_net::quic::Connection connection;
};

// `socket_owner` (root only) makes the viewer's socket another user's, as if that user ran it;
// `transport` is a current viewer's unless a test wants another (a smaller receive window).
inline asio::awaitable<ViewerLink> connect_viewer(Banner banner, std::optional<uid_t> socket_owner = std::nullopt,
                                                  qz_net::quic::TransportConfig transport = qz_net::transport_config()) {
  ViewerLink v;
  auto executor = co_await asio::this_coro::executor;
  {
    // The file-system user is this thread's own and decides who owns a new socket; nothing
    // else runs on this thread until it is restored.
    const int before = socket_owner ? ::setfsuid(*socket_owner) : -1;
    v.endpoint = qz_net::quic::Endpoint::bind(executor, {asio::ip::address_v4::loopback(), 0});
    if (socket_owner) ::setfsuid(static_cast<uid_t>(before));
  }
  v.endpoint.set_default_client_config(qz_net::client_config(banner.fingerprint, transport));
  v.connection = co_await v.endpoint.connect({asio::ip::address_v4::loopback(), banner.port});
  co_return v;
}

// One control batch behind its 2-byte length.
inline std::vector<std::uint8_t> control_batch(const std::vector<qz_proto::control::ControlMsg>& items) {
  std::vector<std::uint8_t> body;
  qz_proto::control::encode_batch(items, body);
  std::vector<std::uint8_t> out(body.size() + 2);
  out[0] = static_cast<std::uint8_t>(body.size() >> 8);
  out[1] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

// The control stream of a viewer: the tag, and the capability list a current viewer sends (full-
// length link statistics, feature bit 4).
inline asio::awaitable<qz_net::quic::BiStream> open_control(ViewerLink& v) {
  auto stream = co_await v.connection.open_bi();
  const std::vector<std::uint8_t> control_tag(1, 1);
  co_await stream.first.write_all(control_tag);
  const std::vector<std::uint8_t> caps = control_batch({qz_proto::control::Capabilities{4}});
  co_await stream.first.write_all(caps);
  co_return stream;
}

// Reads one host record of the control stream (geometry, identity or link statistics) whole.
inline asio::awaitable<std::vector<std::uint8_t>> read_host_record(qz_net::quic::RecvStream& recv) {
  std::vector<std::uint8_t> head(4);
  co_await recv.read_exact(head);
  std::size_t len = 0;
  if (head[0] == 'Z' && head[1] == 'G') {
    head.resize(qz_proto::control::HostGeometry::kHeadLen);
    co_await recv.read_exact(std::span(head).subspan(4));
    len = qz_proto::control::HostGeometry::record_len(head);
  } else if (head[0] == 'Z' && (head[1] == 'I')) {
    len = 4 + head[3];
  } else if (head[0] == 'Z' && head[1] == 'S') {
    len = head[3] == 0 ? 36 : head[3];
  } else if (head[0] == 'Z' && head[1] == 'E') {
    len = 20;  // a persistent host's capture epoch
  } else {
    qz_base::fail("unknown host record");
  }
  const std::size_t have = head.size();
  head.resize(len);
  if (len > have) co_await recv.read_exact(std::span(head).subspan(have));
  co_return head;
}

// A stream of the viewer's, opened with its tag.
inline asio::awaitable<qz_net::quic::BiStream> open_tagged(qz_net::quic::Connection c, std::uint8_t tag) {
  auto stream = co_await c.open_bi();
  const std::vector<std::uint8_t> head(1, tag);
  co_await stream.first.write_all(head);
  co_return stream;
}

// The next cursor record of an input stream.
inline asio::awaitable<qz_proto::cursor::CursorMsg> next_cursor(qz_net::quic::RecvStream& recv) {
  namespace pc = qz_proto::cursor;
  std::vector<std::uint8_t> record(pc::kHeaderLen);
  co_await recv.read_exact(record);
  const auto len = pc::body_len(std::span<const std::uint8_t, pc::kHeaderLen>(record.data(), pc::kHeaderLen));
  record.resize(pc::kHeaderLen + len);
  if (len > 0) co_await recv.read_exact(std::span(record).subspan(pc::kHeaderLen));
  auto msg = pc::decode(record);
  if (!msg) qz_base::fail("a cursor record that does not decode");
  co_return *msg;
}

// One input batch behind its 2-byte length, as an input stream carries it.
inline std::vector<std::uint8_t> input_frame(const std::vector<qz_proto::input::InputMsg>& msgs) {
  std::vector<std::uint8_t> body;
  qz_proto::input::encode_batch(msgs, body);
  std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(body.size() >> 8),
                                     static_cast<std::uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

}  // namespace qz_test
