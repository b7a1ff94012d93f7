// Connection state machine: the library's callbacks, packet input, the write loop, timers and
// closing. Runs on the endpoint's strand.
#include <gnutls/gnutls.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "net/quic/core.hpp"

namespace qz_net::quic::detail {

namespace {

// TLS 1.3 only, with the cipher suites QUIC allows (no CCM-8), and no middlebox compatibility
// mode, which QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Parsed once for every session: parsing it per session costs each handshake, refused ones too.
struct Priority {
  gnutls_priority_t cache = nullptr;
  std::string error;
};

const Priority& quic_priority() {
  static const Priority p = [] {
    Priority out;
    const char* err = nullptr;
    if (gnutls_priority_init(&out.cache, kPriority, &err) != 0) {
      out.cache = nullptr;
      out.error = err ? err : kPriority;
    }
    return out;
  }();
  return p;
}

void set_priority(gnutls_session_t tls) {
  const Priority& p = quic_priority();
  if (!p.cache || gnutls_priority_set(tls, p.cache) != 0) qz_base::fail("TLS priorities refused at {}", p.error);
}

// The client side needs no trust store: the verifier decides, the library checks signatures.
gnutls_certificate_credentials_t client_credentials() {
  static gnutls_certificate_credentials_t cred = [] {
    gnutls_certificate_credentials_t c = nullptr;
    if (gnutls_certificate_allocate_credentials(&c) != 0) return static_cast<gnutls_certificate_credentials_t>(nullptr);
    return c;
  }();
  return cred;
}

std::size_t varint_len(std::size_t n) {
  if (n < 64) return 1;
  if (n < 16384) return 2;
  if (n < 1073741824) return 4;
  return 8;
}

// What a short-header packet adds around one DATAGRAM frame: first byte, destination id, packet
// number, the frame's type and length, and the AEAD tag.
constexpr std::size_t kPacketOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 1 + 8 + 16;
// What each further DATAGRAM frame of a packet adds: its type and length.
constexpr std::size_t kFrameOverhead = 1 + 8;
// A keep-alive packet: the short header, a PING, the AEAD tag, and an ACK frame that may ride
// along.
constexpr std::size_t kPingPacket = 1 + NGTCP2_MAX_CIDLEN + 4 + 1 + 16 + 16;
// Window room datagrams leave free for the keep-alive PINGs of an outage (see hold_keep_alive):
// the stuck keep-alive doubles from a probe timeout (at least 26 ms, as the peer's acknowledgement
// delay is in it) to half a keep-alive interval, so over the media connection's idle time-out of
// 5 s it sends at most 14.
constexpr std::size_t kKeepAliveRoom = 16 * kPingPacket;
// The stuck keep-alive backs off to at most this, and to at most half the keep-alive interval:
// the library restarts its keep-alive timer on every packet received, so one longer than the
// peer's own keep-alive would never fire while the peer's PINGs still arrive.
constexpr std::chrono::milliseconds kStuckKeepAliveCap{500};

std::uint64_t crypto_error(std::uint8_t alert) { return NGTCP2_CRYPTO_ERROR | alert; }

}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool is_server, TransportConfig t)
    : ep(std::move(e)),
      strand(ep->strand),
      server(is_server),
      transport(std::move(t)),
      timer(strand),
      txlen(kTxBatch),
      txto(kTxBatch) {
  conn_ref.get_conn = &ConnCore::get_conn;
  conn_ref.user_data = this;
  info.rtt = transport.initial_rtt;
}

ConnCore::~ConnCore() { release_protocol_state(); }

void ConnCore::release_protocol_state() {
  if (conn) ngtcp2_conn_del(conn);
  conn = nullptr;
  if (tls) gnutls_deinit(tls);
  tls = nullptr;
  std::vector<std::uint8_t>().swap(txbuf);
  tx_count = 0;
}

ngtcp2_conn* ConnCore::get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

void ConnCore::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

std::exception_ptr ConnCore::error_ptr() const {
  std::lock_guard lock(info_mu);
  if (info.error) return std::make_exception_ptr(*info.error);
  return std::make_exception_ptr(ConnectionError(CloseKind::EndpointClosed, 0, ""));
}

// ---------------------------------------------------------------------------------------------
// TLS

int ConnCore::on_verify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<ConnCore*>(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) {
    self->verify_error = "no certificate was presented";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  std::vector<std::vector<std::uint8_t>> chain;
  for (unsigned i = 0; i < count; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  try {
    const auto& verifier = self->client_config->verifier;
    if (!verifier) throw qz_base::Error("no server certificate verifier is configured");
    verifier->verify_server_cert(chain[0], std::span(chain).subspan(1), kServerName);
  } catch (const qz_base::Error& e) {
    self->verify_error = e.message();
    return GNUTLS_E_CERTIFICATE_ERROR;
  } catch (const std::exception& e) {
    self->verify_error = e.what();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

void ConnCore::start_tls_client(const std::string& server_name) {
  if (gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) qz_base::fail("TLS session setup failed");
  set_priority(tls);
  if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) qz_base::fail("TLS session cannot carry QUIC");
  gnutls_session_set_ptr(tls, &conn_ref);
  if (client_credentials() == nullptr) qz_base::fail("TLS credentials cannot be allocated");
  gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, client_credentials());
  // Chain validation is replaced by the pinned verifier; GnuTLS still verifies the handshake
  // signature against the presented certificate's key on its own.
  gnutls_session_set_verify_function(tls, &ConnCore::on_verify);
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : client_config->alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  if (!protos.empty() && gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()), 0) != 0) {
    qz_base::fail("TLS application protocols refused");
  }
  gnutls_server_name_set(tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  ngtcp2_conn_set_tls_native_handle(conn, tls);
}

void ConnCore::start_tls_server() {
  if (gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) qz_base::fail("TLS session setup failed");
  set_priority(tls);
  if (ngtcp2_crypto_gnutls_configure_server_session(tls) != 0) qz_base::fail("TLS session cannot carry QUIC");
  gnutls_session_set_ptr(tls, &conn_ref);
  gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE,
                         static_cast<gnutls_certificate_credentials_t>(server_config->credentials()));
  gnutls_certificate_server_set_request(tls, GNUTLS_CERT_IGNORE);
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : server_config->alpn()) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  if (!protos.empty() &&
      gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY) != 0) {
    qz_base::fail("TLS application protocols refused");
  }
  ngtcp2_conn_set_tls_native_handle(conn, tls);
}

// ---------------------------------------------------------------------------------------------
// Callbacks

int ConnCore::on_handshake_completed(ngtcp2_conn*, void* user) {
  static_cast<ConnCore*>(user)->handshake_completed_cb = true;
  return 0;
}

std::shared_ptr<StreamCore> ConnCore::make_stream(std::int64_t id) {
  auto s = std::make_shared<StreamCore>();
  s->id = id;
  s->bidi = ngtcp2_is_bidi_stream(id) != 0;
  const bool local = ngtcp2_conn_is_local_stream(conn, id) != 0;
  s->can_send = s->bidi || local;
  s->can_recv = s->bidi || !local;
  streams[id] = s;
  return s;
}

int ConnCore::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* self = static_cast<ConnCore*>(user);
  auto s = self->make_stream(id);
  (s->bidi ? self->incoming_bi : self->incoming_uni).push_back(s);
  // Hand it to a waiting acceptor right away.
  if (s->bidi) {
    if (auto w = take_pending(self->accept_bi_waiters)) {
      self->incoming_bi.pop_back();
      auto handle = std::make_shared<ConnHandle>(self->shared_from_this());
      w->complete(BiStream(SendStream(handle, s), RecvStream(handle, s)));
    }
  } else {
    if (auto w = take_pending(self->accept_uni_waiters)) {
      self->incoming_uni.pop_back();
      w->complete(RecvStream(std::make_shared<ConnHandle>(self->shared_from_this()), s));
    }
  }
  return 0;
}

int ConnCore::on_recv_stream_data(ngtcp2_conn* c, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                  const std::uint8_t* data, std::size_t len, void* user, void*) {
  auto* self = static_cast<ConnCore*>(user);
  auto it = self->streams.find(id);
  if (it == self->streams.end()) {
    ngtcp2_conn_extend_max_stream_offset(c, id, len);
    ngtcp2_conn_extend_max_offset(c, len);
    return 0;
  }
  StreamCore& s = *it->second;
  if (s.discard || s.recv_stopped || s.reset_code) {
    ngtcp2_conn_extend_max_stream_offset(c, id, len);
    ngtcp2_conn_extend_max_offset(c, len);
  } else {
    if (s.rpos > 0 && s.rpos == s.rbuf.size()) {
      s.rbuf.clear();
      s.rpos = 0;
    }
    s.rbuf.insert(s.rbuf.end(), data, data + len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  self->service_read(s);
  return 0;
}

int ConnCore::on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                                   void*) {
  auto* self = static_cast<ConnCore*>(user);
  auto it = self->streams.find(id);
  if (it == self->streams.end()) return 0;
  StreamCore& s = *it->second;
  s.acked = std::max(s.acked, offset + len);
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
    s.chunks_base += s.chunks.front().size();
    s.chunks.pop_front();
  }
  self->push_writes(s);
  // A bidirectional stream stays known to the library until both directions end, so its send
  // side is complete once the finished data is acknowledged.
  if (s.fin_sent && s.acked >= s.queued_end && !s.send_done) self->finish_send_side(s, std::nullopt);
  return 0;
}

int ConnCore::on_stream_close(ngtcp2_conn* c, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                              void*) {
  auto* self = static_cast<ConnCore*>(user);
  auto it = self->streams.find(id);
  if (it == self->streams.end()) return 0;
  auto s = it->second;
  self->streams.erase(it);
  s->closed = true;
  const bool has_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
  if (s->can_send && !s->send_done) {
    if (s->send_reset) {
      self->finish_send_side(*s, std::nullopt);
    } else if (s->peer_stopped || (has_code && !(s->fin_sent && s->acked >= s->queued_end))) {
      s->peer_stopped = true;
      self->finish_send_side(*s, has_code ? std::optional(code) : std::optional<std::uint64_t>(0));
    } else {
      self->finish_send_side(*s, std::nullopt);
    }
  }
  if (s->can_recv && !s->fin_received && !s->reset_code && !s->recv_stopped) {
    s->reset_code = has_code ? code : 0;
  }
  self->service_read(*s);
  if (!ngtcp2_conn_is_local_stream(c, id)) {
    if (s->bidi) {
      ngtcp2_conn_extend_max_streams_bidi(c, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(c, 1);
    }
  }
  return 0;
}

int ConnCore::on_stream_reset(ngtcp2_conn* c, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
  auto* self = static_cast<ConnCore*>(user);
  auto it = self->streams.find(id);
  if (it == self->streams.end()) return 0;
  StreamCore& s = *it->second;
  s.reset_code = code;
  // Buffered bytes the application will never read still hold connection credit.
  const std::size_t unread = s.readable();
  if (unread > 0) ngtcp2_conn_extend_max_offset(c, unread);
  s.rbuf.clear();
  s.rpos = 0;
  self->service_read(s);
  return 0;
}

int ConnCore::on_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
  auto* self = static_cast<ConnCore*>(user);
  while (ngtcp2_conn_get_streams_bidi_left(self->conn) > 0) {
    auto w = take_pending(self->open_bi_waiters);
    if (!w) break;
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(self->conn, &id, nullptr) != 0) {
      self->open_bi_waiters.push_front(w);
      break;
    }
    auto s = self->make_stream(id);
    auto handle = std::make_shared<ConnHandle>(self->shared_from_this());
    w->complete(BiStream(SendStream(handle, s), RecvStream(handle, s)));
  }
  return 0;
}

int ConnCore::on_extend_max_local_uni(ngtcp2_conn*, std::uint64_t, void* user) {
  auto* self = static_cast<ConnCore*>(user);
  while (ngtcp2_conn_get_streams_uni_left(self->conn) > 0) {
    auto w = take_pending(self->open_uni_waiters);
    if (!w) break;
    std::int64_t id = -1;
    if (ngtcp2_conn_open_uni_stream(self->conn, &id, nullptr) != 0) {
      self->open_uni_waiters.push_front(w);
      break;
    }
    auto s = self->make_stream(id);
    w->complete(SendStream(std::make_shared<ConnHandle>(self->shared_from_this()), s));
  }
  return 0;
}

int ConnCore::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<ConnCore*>(user);
  auto it = self->streams.find(id);
  if (it == self->streams.end()) return 0;
  it->second->flow_blocked = false;
  self->queue_for_send(*it->second);
  return 0;
}

int ConnCore::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<ConnCore*>(user);
  std::vector<std::uint8_t> d(data, data + len);
  self->counters.datagrams_received++;
  if (auto w = take_pending(self->dgram_read_waiters)) {
    w->complete(std::move(d));
    return 0;
  }
  std::lock_guard lock(self->dgram_mu);
  self->dgram_in_bytes += d.size();
  self->dgram_in.push_back(std::move(d));
  // Media wants the newest datagrams: make room by dropping the oldest.
  while (self->dgram_in_bytes > self->transport.datagram_receive_buffer && !self->dgram_in.empty()) {
    self->dgram_in_bytes -= self->dgram_in.front().size();
    self->dgram_in.pop_front();
    self->dgrams_dropped++;
  }
  return 0;
}

int ConnCore::on_lost_datagram(ngtcp2_conn*, std::uint64_t, void* user) {
  static_cast<ConnCore*>(user)->counters.datagrams_lost++;
  return 0;
}

int ConnCore::on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  static_cast<ConnCore*>(user)->lost_stateless_reset = true;
  return 0;
}

int ConnCore::on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
  auto* self = static_cast<ConnCore*>(user);
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  gnutls_rnd(GNUTLS_RND_RANDOM, bytes.data(), len);
  ngtcp2_cid_init(cid, bytes.data(), len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, self->ep->reset_secret.data(), self->ep->reset_secret.size(),
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto key = cid_key(bytes.data(), len);
  self->cids.push_back(key);
  self->ep->register_cid(key, self->shared_from_this());
  return 0;
}

int ConnCore::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<ConnCore*>(user);
  auto key = cid_key(cid->data, cid->datalen);
  auto it = self->ep->by_cid.find(key);
  if (it != self->ep->by_cid.end() && it->second.get() == self) self->ep->by_cid.erase(it);
  std::erase(self->cids, key);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Streams

void ConnCore::service_read(StreamCore& s) {
  if (!s.read) return;
  PendingRead& r = *s.read;
  auto finish_read = [&] { s.read.reset(); };
  auto failure = [&]() -> std::exception_ptr {
    if (s.reset_code) return std::make_exception_ptr(StreamError::reset(*s.reset_code));
    if (s.recv_stopped) return std::make_exception_ptr(StreamError::closed());
    return nullptr;
  };
  if (state != State::Handshaking && state != State::Established && s.readable() == 0 && !s.fin_received) {
    auto e = error_ptr();
    if (r.exact) r.exact->fail(e);
    if (r.some) r.some->fail(e);
    if (r.to_end) r.to_end->fail(e);
    finish_read();
    return;
  }
  switch (r.mode) {
    case PendingRead::Mode::Exact: {
      if (r.exact->done()) return finish_read();
      if (auto e = failure()) {
        r.exact->fail(e);
        return finish_read();
      }
      const std::size_t n = std::min(s.readable(), r.out.size() - r.filled);
      // An empty receive buffer may have no storage at all; memcpy from null is undefined even
      // for zero bytes.
      if (n != 0) std::memcpy(r.out.data() + r.filled, s.rbuf.data() + s.rpos, n);
      r.filled += n;
      consume(s, n);
      if (r.filled == r.out.size()) {
        r.exact->complete(Unit{});
        return finish_read();
      }
      if (s.fin_received) {
        r.exact->fail_with(StreamError::finished_early(r.filled, r.out.size()));
        return finish_read();
      }
      return;
    }
    case PendingRead::Mode::Some: {
      if (r.some->done()) return finish_read();
      if (auto e = failure()) {
        r.some->fail(e);
        return finish_read();
      }
      if (s.readable() > 0) {
        const std::size_t n = std::min(s.readable(), r.limit);
        std::vector<std::uint8_t> out(s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos),
                                      s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos + n));
        consume(s, n);
        r.some->complete(std::optional(std::move(out)));
        return finish_read();
      }
      if (s.fin_received) {
        r.some->complete(std::nullopt);
        return finish_read();
      }
      return;
    }
    case PendingRead::Mode::ToEnd: {
      if (r.to_end->done()) return finish_read();
      if (auto e = failure()) {
        r.to_end->fail(e);
        return finish_read();
      }
      const std::size_t n = s.readable();
      if (r.collected.size() + n > r.limit) {
        r.to_end->fail_with(StreamError::too_long(r.limit));
        return finish_read();
      }
      r.collected.insert(r.collected.end(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos), s.rbuf.end());
      consume(s, n);
      if (s.fin_received) {
        r.to_end->complete(std::move(r.collected));
        return finish_read();
      }
      return;
    }
  }
}

void ConnCore::consume(StreamCore& s, std::size_t n) {
  if (n == 0) return;
  s.rpos += n;
  if (s.rpos == s.rbuf.size()) {
    s.rbuf.clear();
    s.rpos = 0;
  } else if (s.rpos > (1u << 16) && s.rpos * 2 > s.rbuf.size()) {
    s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos));
    s.rpos = 0;
  }
  if (conn && !s.closed) {
    ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    schedule_flush();
  }
}

void ConnCore::queue_for_send(StreamCore& s) {
  if (s.queued_for_send || !s.has_unsent() || s.send_reset || s.peer_stopped || s.flow_blocked || s.closed) return;
  s.queued_for_send = true;
  send_queue.push_back(s.id);
}

void ConnCore::push_writes(StreamCore& s) {
  while (!s.writes.empty()) {
    PendingWrite& w = s.writes.front();
    if (w.waiter->done()) {
      s.writes.pop_front();
      continue;
    }
    if (s.unacked() >= transport.stream_send_buffer) break;
    s.queued_end += w.bytes.size();
    s.chunks.push_back(std::move(w.bytes));
    w.waiter->complete(Unit{});
    s.writes.pop_front();
  }
  queue_for_send(s);
  schedule_flush();
}

void ConnCore::finish_send_side(StreamCore& s, std::optional<std::uint64_t> code) {
  if (s.send_done) return;
  s.send_done = true;
  if (code) s.stop_code = code;
  complete_all(s.stopped_waiters, code);
  auto error = s.peer_stopped ? std::make_exception_ptr(code ? StreamError::stopped(*code) : StreamError::stopped(0))
                              : std::make_exception_ptr(StreamError::closed());
  for (auto& w : s.writes) w.waiter->fail(error);
  s.writes.clear();
}

void ConnCore::fail_stream_waiters(StreamCore& s, const std::exception_ptr& error) {
  for (auto& w : s.writes) w.waiter->fail(error);
  s.writes.clear();
  fail_all(s.stopped_waiters, error);
  if (s.read) {
    if (s.read->exact) s.read->exact->fail(error);
    if (s.read->some) s.read->some->fail(error);
    if (s.read->to_end) s.read->to_end->fail(error);
    s.read.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Datagrams

std::size_t ConnCore::compute_max_datagram() const {
  if (!conn || !ngtcp2_conn_get_handshake_completed(conn)) return 0;
  const ngtcp2_transport_params* remote_params = ngtcp2_conn_get_remote_transport_params(conn);
  if (!remote_params || remote_params->max_datagram_frame_size == 0) return 0;
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const std::size_t dcid = ngtcp2_conn_get_dcid(conn)->datalen;
  // Short header: first byte, destination id, packet number of up to 4 bytes; AEAD tag of 16.
  const std::size_t overhead = 1 + dcid + 4 + 16;
  if (path <= overhead + 3) return 0;
  const std::size_t room = path - overhead;
  std::size_t n = room - 1 - varint_len(room);
  while (n > 0 && 1 + varint_len(n) + n > room) --n;
  const std::size_t frame_cap = remote_params->max_datagram_frame_size;
  while (n > 0 && 1 + varint_len(n) + n > frame_cap) --n;
  return n;
}

bool ConnCore::try_queue_datagram(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(dgram_mu);
    if (dgram_closed) {
      if (dgram_error) throw *dgram_error;
      throw ConnectionError(CloseKind::EndpointClosed, 0, "");
    }
    if (transport.datagram_send_buffer == 0 || dgram_max == 0) {
      throw DatagramError(DatagramErrorKind::Unsupported, bytes.size(), 0);
    }
    if (bytes.size() > dgram_max) throw DatagramError(DatagramErrorKind::TooLarge, bytes.size(), dgram_max);
    if (dgram_out_bytes + bytes.size() > transport.datagram_send_buffer) return false;
    dgram_out.emplace_back(bytes.begin(), bytes.end());
    dgram_out_bytes += bytes.size();
  }
  schedule_flush();
  return true;
}

void ConnCore::wake_dgram_space() {
  while (!dgram_space_waiters.empty()) {
    auto& [w, bytes] = dgram_space_waiters.front();
    if (w->done()) {
      dgram_space_waiters.pop_front();
      continue;
    }
    try {
      if (!try_queue_datagram(bytes)) return;
      w->complete(Unit{});
    } catch (...) {
      w->fail(std::current_exception());
    }
    dgram_space_waiters.pop_front();
  }
}

// ---------------------------------------------------------------------------------------------
// Input, output and timers

void ConnCore::schedule_flush() {
  if (flush_posted.exchange(true)) return;
  boost::asio::post(strand, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
    self->after_io();
  });
}

void ConnCore::on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from, Route arrived,
                         ngtcp2_tstamp ts) {
  if (state == State::Closing) {
    if (!close_packet.empty()) {
      SendItem item{close_packet, from, route};
      ep->socket->try_send(std::span(&item, 1));
    }
    return;
  }
  if (state == State::Draining || state == State::Gone || !conn) return;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_addr);
  path.local.addrlen = local_len;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_pkt_info pi{};
  counters.packets_received++;
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, ts);
  if (rv == NGTCP2_ERR_DISCARD_PKT) return;
  if (rv != 0) {
    fail_connection(rv);
    return;
  }
  // Only a packet the library took for this connection says how its peer reaches us now.
  route = arrived;
  if (from != remote) {
    std::lock_guard lock(info_mu);
    remote = from;
  }
  check_handshake();
}

void ConnCore::check_handshake() {
  if (!handshake_completed_cb || handshake_reported || state != State::Handshaking) return;
  handshake_reported = true;
  if (!server) {
    gnutls_datum_t selected{};
    const bool agreed = gnutls_alpn_get_selected_protocol(tls, &selected) == 0;
    const std::string proto = agreed ? std::string(reinterpret_cast<char*>(selected.data), selected.size) : "";
    const auto& wanted = client_config->alpn;
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), proto) == wanted.end()) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error(&ccerr, crypto_error(GNUTLS_A_NO_APPLICATION_PROTOCOL),
                                                        nullptr, 0);
      std::array<std::uint8_t, kPacketBuffer> buf{};
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf.data(), buf.size(), &ccerr, now_ts());
      if (n > 0) {
        close_packet.assign(buf.data(), buf.data() + n);
        SendItem item{close_packet, remote, route};
        ep->socket->try_send(std::span(&item, 1));
      }
      enter_closed(ConnectionError::local(fmt::format("the server does not speak {}", wanted.front()),
                                          crypto_error(GNUTLS_A_NO_APPLICATION_PROTOCOL)),
                   State::Closing);
      return;
    }
  }
  state = State::Established;
  if (admitted) ep->handshake_over(*this);
  {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls, &count);
    std::lock_guard lock(info_mu);
    for (unsigned i = 0; certs && i < count; ++i) info.peer_certs.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  }
  publish_info();
  complete_all(handshake_waiters, Unit{});
  if (server) ep->deliver_accepted();
}

void ConnCore::fail_connection(int rv) {
  if (state == State::Closing || state == State::Draining || state == State::Gone) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    const bool app = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    enter_closed(ConnectionError(app ? CloseKind::ApplicationClosed : CloseKind::TransportClosed, ccerr.error_code,
                                 std::move(reason)),
                 State::Draining);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    enter_closed(ConnectionError(lost_stateless_reset ? CloseKind::Reset : CloseKind::TimedOut, 0, ""), State::Gone);
    return;
  }
  if (lost_stateless_reset) {
    enter_closed(ConnectionError(CloseKind::Reset, 0, ""), State::Gone);
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string message;
  if (rv == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    if (!verify_error.empty()) {
      message = verify_error;
    } else {
      const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
      message = fmt::format("TLS handshake failed: {}", name ? name : fmt::format("alert {}", alert));
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    message = fmt::format("QUIC protocol error: {}", ngtcp2_strerror(rv));
  }
  std::array<std::uint8_t, kPacketBuffer> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) {
    close_packet.assign(buf.data(), buf.data() + n);
    SendItem item{close_packet, remote, route};
    ep->socket->try_send(std::span(&item, 1));
  }
  enter_closed(ConnectionError::local(std::move(message), ccerr.error_code), n > 0 ? State::Closing : State::Gone);
}

void ConnCore::close_app(std::uint64_t code, const std::string& reason) {
  if (state == State::Closing || state == State::Draining || state == State::Gone) return;
  if (conn) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    std::array<std::uint8_t, kPacketBuffer> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) {
      close_packet.assign(buf.data(), buf.data() + n);
      SendItem item{close_packet, remote, route};
      ep->socket->try_send(std::span(&item, 1));
    }
  }
  enter_closed(ConnectionError(CloseKind::LocallyClosed, code, reason), close_packet.empty() ? State::Gone : State::Closing);
}

void ConnCore::enter_closed(ConnectionError error, State next) {
  state = next;
  if (admitted && ep) ep->handshake_over(*this);
  {
    std::lock_guard lock(info_mu);
    if (!info.error) info.error = error;
  }
  std::shared_ptr<const ConnectionError> shared;
  {
    std::lock_guard lock(info_mu);
    shared = std::make_shared<const ConnectionError>(*info.error);
  }
  {
    std::lock_guard lock(dgram_mu);
    dgram_closed = true;
    if (!dgram_error) dgram_error = shared;
    dgram_out.clear();
    dgram_out_bytes = 0;
  }
  const auto e = std::make_exception_ptr(*shared);
  fail_all(handshake_waiters, e);
  fail_all(accept_bi_waiters, e);
  fail_all(accept_uni_waiters, e);
  fail_all(open_bi_waiters, e);
  fail_all(open_uni_waiters, e);
  fail_all(dgram_read_waiters, e);
  for (auto& [w, bytes] : dgram_space_waiters) w->fail(e);
  dgram_space_waiters.clear();
  for (auto& [id, s] : streams) {
    // Data the peer already sent stays readable; everything that still waits on the network fails.
    if (s->read && !(s->read->mode == PendingRead::Mode::Some && s->readable() > 0)) {
      if (s->read->exact) s->read->exact->fail(e);
      if (s->read->some) s->read->some->fail(e);
      if (s->read->to_end) s->read->to_end->fail(e);
      s->read.reset();
    }
    for (auto& w : s->writes) w.waiter->fail(e);
    s->writes.clear();
    if (!s->send_done) fail_all(s->stopped_waiters, e);
  }
  complete_all(closed_waiters, std::optional<ConnectionError>(*shared));
  publish_info();
  schedule_removal();
}

namespace {

// The handler of the connection's timer. A connection and its endpoint hold each other (the
// endpoint's set of connections, the connection's endpoint pointer) until the connection is
// removed, which a timer decides. When the runtime stops first, its pending handlers are destroyed
// without being run, as the owner of the objects they hold: this one then lets go of the
// endpoint, so the pair no longer keeps itself alive and is freed with the runtime.
template <class F>
class TimerWait {
 public:
  TimerWait(std::shared_ptr<ConnCore> self, std::uint64_t gen, F f) : self_(std::move(self)), gen_(gen), f_(f) {}
  TimerWait(TimerWait&& other) noexcept
      : self_(std::move(other.self_)), gen_(other.gen_), f_(other.f_), ran_(other.ran_) {}
  TimerWait(const TimerWait&) = delete;
  TimerWait& operator=(const TimerWait&) = delete;
  TimerWait& operator=(TimerWait&&) = delete;
  ~TimerWait() {
    if (self_ && !ran_) self_->ep.reset();
  }
  void operator()(boost::system::error_code ec) {
    ran_ = true;
    if (ec || gen_ != self_->timer_gen) return;
    f_(*self_);
  }

 private:
  std::shared_ptr<ConnCore> self_;
  std::uint64_t gen_;
  F f_;
  bool ran_ = false;
};

}  // namespace

void ConnCore::schedule_removal() {
  timer_gen++;
  if (state == State::Gone || !conn) {
    // A server connection refused by its first packet is removed by the dispatcher at once.
    if (server && !admitted) return;
    boost::asio::post(strand, [self = shared_from_this()] { self->ep->remove(self); });
    return;
  }
  // Stay for three probe timeouts so a peer that missed our close hears it again. A peer that
  // has nothing to send would not ask: it would wait out its idle time-out and never learn the
  // code and reason (a host's "why the session ended"). So the close also goes again after one
  // and two thirds of that time; one loss in a hundred then leaves a peer without it about once
  // in a million closes, where it was once in a hundred.
  const auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn));
  close_repeat_every = std::min<std::chrono::nanoseconds>(3 * pto, std::chrono::seconds(3)) / 3;
  close_repeats_left = state == State::Closing && !close_packet.empty() ? 2 : 0;
  arm_closing_timer(close_repeats_left > 0 ? close_repeat_every : 3 * close_repeat_every);
  // Repeating the close needs only the close packet: the rest goes now.
  release_protocol_state();
}

void ConnCore::arm_closing_timer(std::chrono::nanoseconds wait) {
  timer.expires_after(wait);
  const auto gen = timer_gen;
  timer.async_wait(TimerWait(shared_from_this(), gen, [](ConnCore& c) {
    if (c.state == State::Closing && c.close_repeats_left > 0) {
      --c.close_repeats_left;
      SendItem item{c.close_packet, c.remote, c.route};
      c.ep->socket->try_send(std::span(&item, 1));
      c.arm_closing_timer(c.close_repeat_every);
      return;
    }
    c.state = State::Gone;
    c.ep->remove(c.shared_from_this());
  }));
}

void ConnCore::flush() {
  if (!conn || (state != State::Handshaking && state != State::Established) || waiting_writable) return;
  FlushPass pass;
  begin_flush(pass);
  for (;;) {
    if (tx_count == pass.batch && !send_batch()) break;
    if (!pass.coalescing) pass.budget = packet_budget(pass);
    FlushStep step = write_datagram(pass);
    if (step == FlushStep::NothingWritten) step = write_stream(pass);
    if (step == FlushStep::Failed) return;
    if (step == FlushStep::Done) break;
  }
  end_flush(pass);
}

void ConnCore::begin_flush(FlushPass& pass) {
  pass.established = state == State::Established;
  // A handshake sends a few packets at a time: the full batch buffer waits for an established
  // connection, so handshakes that never complete cost little.
  pass.batch = pass.established ? kTxBatch : kHandshakeTxBatch;
  if (txbuf.size() < pass.batch * kPacketBuffer) txbuf.resize(pass.batch * kPacketBuffer);
  pass.ts = now_ts();
  ngtcp2_path_storage_zero(&pass.ps);
}

std::uint64_t ConnCore::packet_budget(const FlushPass& pass) const {
  // Only datagrams are held back for the window; a handshake sends no datagram.
  return pass.established ? ngtcp2_conn_get_cwnd_left(conn) : 0;
}

void ConnCore::queue_packet(const FlushPass& pass, std::size_t len) {
  txlen[tx_count] = len;
  std::memcpy(txto[tx_count].data(), pass.ps.path.remote.addr, pass.ps.path.remote.addrlen);
  tx_count++;
}

ConnCore::FlushStep ConnCore::write_datagram(FlushPass& pass) {
  if (!pass.established) return FlushStep::NothingWritten;
  std::size_t cost = 0;
  std::optional<std::vector<std::uint8_t>> dgram = take_datagram(pass.budget, pass.coalescing, cost, pass.held);
  if (!dgram) return FlushStep::NothingWritten;
  std::uint8_t* dest = txbuf.data() + tx_count * kPacketBuffer;
  int accepted = 0;
  ngtcp2_vec v{dgram->data(), dgram->size()};
  const auto n = ngtcp2_conn_writev_datagram(conn, &pass.ps.path, &pass.pi, dest, kPacketBuffer, &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_MORE, dgram_id++, &v, 1, pass.ts);
  if (accepted) {
    counters.datagrams_sent++;
    pass.popped_datagram = true;
    pass.budget -= cost;
    std::lock_guard lock(dgram_mu);
    dgram_out_bytes -= dgram->size();
  } else if (n >= 0 || n == NGTCP2_ERR_WRITE_MORE) {
    std::lock_guard lock(dgram_mu);
    dgram_out.push_front(std::move(*dgram));
  }
  pass.coalescing = n == NGTCP2_ERR_WRITE_MORE;
  if (n == NGTCP2_ERR_WRITE_MORE) return FlushStep::Wrote;
  if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
    // Larger than the peer takes: refused at queueing time, so only a shrunken limit gets here.
    std::lock_guard lock(dgram_mu);
    dgram_out_bytes -= dgram->size();
    return FlushStep::Wrote;
  }
  if (n < 0) {
    fail_connection(static_cast<int>(n));
    return FlushStep::Failed;
  }
  if (n == 0) return FlushStep::Done;
  queue_packet(pass, static_cast<std::size_t>(n));
  return FlushStep::Wrote;
}

std::shared_ptr<StreamCore> ConnCore::next_stream_to_send() {
  // Round robin over the streams that have something to send.
  while (!send_queue.empty()) {
    const auto id = send_queue.front();
    send_queue.pop_front();
    auto it = streams.find(id);
    if (it == streams.end()) continue;
    it->second->queued_for_send = false;
    if (it->second->has_unsent() && !it->second->send_reset && !it->second->peer_stopped &&
        !it->second->flow_blocked) {
      return it->second;
    }
  }
  return nullptr;
}

ConnCore::FlushStep ConnCore::write_stream(FlushPass& pass) {
  std::shared_ptr<StreamCore> s = next_stream_to_send();
  std::array<ngtcp2_vec, 16> vecs{};
  std::size_t nvec = 0;
  std::uint64_t remaining = 0;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
  std::int64_t sid = -1;
  if (s) {
    sid = s->id;
    flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::uint64_t off = s->chunks_base;
    for (auto& c : s->chunks) {
      const std::uint64_t end = off + c.size();
      if (end > s->sent && nvec < vecs.size()) {
        const std::uint64_t skip = s->sent > off ? s->sent - off : 0;
        vecs[nvec++] = ngtcp2_vec{c.data() + skip, static_cast<std::size_t>(c.size() - skip)};
        remaining += c.size() - skip;
      }
      off = end;
    }
    const bool all = s->sent + remaining == s->queued_end;
    if (s->fin_requested && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  }
  // Without a stream this writes what the library has of its own (acknowledgements, control
  // frames, probes), or closes the packet being built.
  std::uint8_t* dest = txbuf.data() + tx_count * kPacketBuffer;
  ngtcp2_ssize datalen = -1;
  const auto n = ngtcp2_conn_writev_stream(conn, &pass.ps.path, &pass.pi, dest, kPacketBuffer, &datalen, flags, sid,
                                           nvec ? vecs.data() : nullptr, nvec, pass.ts);
  if (s && datalen >= 0) {
    pass.budget -= std::min<std::uint64_t>(pass.budget, static_cast<std::uint64_t>(datalen) + kFrameOverhead);
    s->sent += static_cast<std::uint64_t>(datalen);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(datalen) == remaining) s->fin_sent = true;
  }
  pass.coalescing = n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_STREAM_DATA_BLOCKED ||
                    n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND;
  if (n < 0) {
    switch (n) {
      case NGTCP2_ERR_WRITE_MORE:
        if (s) queue_for_send(*s);
        return FlushStep::Wrote;
      case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        if (s) s->flow_blocked = true;
        return FlushStep::Wrote;
      case NGTCP2_ERR_STREAM_SHUT_WR:
        if (s && !s->send_reset) {
          s->peer_stopped = true;
          auto e = std::make_exception_ptr(StreamError(StreamErrorKind::Stopped, 0, 0, "stream stopped by peer"));
          for (auto& w : s->writes) w.waiter->fail(e);
          s->writes.clear();
        }
        return FlushStep::Wrote;
      case NGTCP2_ERR_STREAM_NOT_FOUND:
        return FlushStep::Wrote;
      default:
        fail_connection(static_cast<int>(n));
        return FlushStep::Failed;
    }
  }
  if (s) queue_for_send(*s);
  if (n == 0) return FlushStep::Done;
  queue_packet(pass, static_cast<std::size_t>(n));
  return FlushStep::Wrote;
}

void ConnCore::end_flush(const FlushPass& pass) {
  send_batch();
  if (transport.pacing) ngtcp2_conn_update_pkt_tx_time(conn, pass.ts);
  // The keep-alive (hold_keep_alive, after this flush) brings its PING forward while datagrams
  // wait for the window.
  datagrams_held = pass.held;
  if (pass.popped_datagram) wake_dgram_space();
}

std::optional<std::vector<std::uint8_t>> ConnCore::take_datagram(std::uint64_t budget, bool coalescing,
                                                                 std::size_t& cost, bool& held) {
  // The library arms no probe timeout for packets that carry only datagrams or a keep-alive PING,
  // and the PING goes only while the window has room: a window filled to the last byte by
  // datagrams, or by PINGs, that are then all lost is never freed, and sending stops for good.
  // So a datagram, the first of its packet or one coalesced into it, goes only if it leaves the
  // room for the PINGs of an outage, the acknowledgement of one of which declares lost what went
  // before it.
  std::lock_guard lock(dgram_mu);
  held = false;
  if (dgram_out.empty()) return std::nullopt;
  cost = dgram_out.front().size() + (coalescing ? kFrameOverhead : kPacketOverhead);
  if (budget < cost + kKeepAliveRoom) {
    held = true;
    return std::nullopt;
  }
  auto d = std::move(dgram_out.front());
  dgram_out.pop_front();
  return d;
}

void ConnCore::hold_keep_alive() {
  // Datagrams wait for the window and nothing the library would probe for is in flight: only an
  // acknowledged PING (the keep-alive, brought forward) ends the stall. Each PING lost in an
  // outage takes window room for good, so the keep-alive backs off from a probe timeout, doubling
  // with each PING that went out (what is in flight grew) until it reaches its cap.
  // Runs after every receive and send: with no datagram held and no keep-alive to restore there
  // is nothing to decide, so the statistics are not read.
  if (!datagrams_held && !keep_alive_brought_forward) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  const bool stuck = datagrams_held && st.bytes_in_flight > 0 && st.loss_detection_timer == UINT64_MAX;
  if (!stuck && !keep_alive_brought_forward) return;
  ngtcp2_duration timeout = 0;
  if (!stuck) {
    keep_alive_brought_forward = false;
    if (transport.keep_alive_interval) {
      timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*transport.keep_alive_interval).count());
    }
  } else {
    // Datagrams that went, or acknowledgements that freed room, show the path still carries:
    // the back-off starts again.
    if (!keep_alive_brought_forward || st.bytes_in_flight < stuck_in_flight ||
        counters.datagrams_sent != stuck_datagrams_sent) {
      keep_alive_brought_forward = true;
      stuck_pings = 0;
    } else if (st.bytes_in_flight > stuck_in_flight && stuck_pings < 30) {
      ++stuck_pings;
    }
    stuck_in_flight = st.bytes_in_flight;
    stuck_datagrams_sent = counters.datagrams_sent;
    auto cap = std::chrono::nanoseconds(kStuckKeepAliveCap);
    if (transport.keep_alive_interval) cap = std::min<std::chrono::nanoseconds>(cap, *transport.keep_alive_interval / 2);
    const ngtcp2_duration pto = ngtcp2_conn_get_pto(conn);
    const auto longest = std::max<ngtcp2_duration>(pto, static_cast<ngtcp2_duration>(cap.count()));
    timeout = std::min<ngtcp2_duration>(longest, pto << std::min<std::size_t>(stuck_pings, 30));
  }
  ngtcp2_conn_set_keep_alive_timeout(conn, timeout);
}

bool ConnCore::send_batch() {
  if (tx_count == 0) return true;
  std::array<SendItem, kTxBatch> items;
  for (std::size_t i = 0; i < tx_count; ++i) {
    items[i] = SendItem{std::span<const std::uint8_t>(txbuf.data() + i * kPacketBuffer, txlen[i]), txto[i], route};
  }
  const std::size_t sent = ep->socket->try_send(std::span(items.data(), tx_count));
  counters.packets_sent += sent;
  if (sent == tx_count) {
    tx_count = 0;
    return true;
  }
  // Keep the rest and continue once the socket takes more.
  for (std::size_t i = sent; i < tx_count; ++i) {
    std::memmove(txbuf.data() + (i - sent) * kPacketBuffer, txbuf.data() + i * kPacketBuffer, txlen[i]);
    txlen[i - sent] = txlen[i];
    txto[i - sent] = txto[i];
  }
  tx_count -= sent;
  waiting_writable = true;
  ep->socket->async_wait_send([self = shared_from_this()](boost::system::error_code) {
    boost::asio::dispatch(self->strand, [self] {
      self->waiting_writable = false;
      if (self->state == State::Handshaking || self->state == State::Established) {
        if (!self->send_batch()) return;
        self->flush();
        self->after_io();
      }
    });
  });
  return false;
}

void ConnCore::after_io() {
  if (state != State::Handshaking && state != State::Established) return;
  if (conn && state == State::Established) hold_keep_alive();
  publish_info();
  arm_timer();
}

void ConnCore::publish_info() {
  if (conn && (state == State::Established || state == State::Handshaking)) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    const std::size_t maxd = state == State::Established ? compute_max_datagram() : 0;
    {
      std::lock_guard lock(dgram_mu);
      dgram_max = maxd;
      counters.datagrams_dropped = dgrams_dropped;
    }
    std::lock_guard lock(info_mu);
    info.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
    info.max_datagram = maxd > 0 ? std::optional(maxd) : std::nullopt;
    info.stats = counters;
    info.stats.congestion_window = st.cwnd;
    info.stats.bytes_in_flight = st.bytes_in_flight;
    info.stats.smoothed_rtt = std::chrono::nanoseconds(st.smoothed_rtt);
    info.stats.min_rtt = std::chrono::nanoseconds(st.min_rtt);
    info.stats.probe_timeout = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn));
  } else {
    std::lock_guard lock(info_mu);
    info.stats = counters;
  }
}

void ConnCore::arm_timer() {
  if (!conn || (state != State::Handshaking && state != State::Established)) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == timer_at) return;
  timer_at = expiry;
  const auto gen = ++timer_gen;
  if (expiry == UINT64_MAX) {
    timer.cancel();
    return;
  }
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer.async_wait(TimerWait(shared_from_this(), gen, [](ConnCore& c) {
    c.timer_at = UINT64_MAX;
    c.on_timer();
  }));
}

void ConnCore::on_timer() {
  if (!conn || (state != State::Handshaking && state != State::Established)) return;
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    fail_connection(rv);
    return;
  }
  flush();
  after_io();
}

void ConnCore::release_handle() {
  if (--handles > 0) return;
  // Nobody can use the connection any more: close it the way the peer expects.
  close_app(0, "");
}

// ---------------------------------------------------------------------------------------------
// Handles

ConnHandle::ConnHandle(std::shared_ptr<ConnCore> c) : core(std::move(c)) {
  // Created on the strand (by the endpoint or a callback) or counted there.
  core->handles++;
}

ConnHandle::~ConnHandle() {
  auto strand = core->strand;
  boost::asio::post(strand, [c = std::move(core)] { c->release_handle(); });
}

}  // namespace qz_net::quic::detail
