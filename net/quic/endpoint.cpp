// Endpoints: the receive loop, connection routing, accept and connect; and the public handles,
// whose operations hop onto the endpoint's strand.
#include "net/quic/endpoint.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "net/quic/core.hpp"

namespace qz_net::quic {

namespace detail {

namespace {

// One read fills up to 64 slots of kRecvSlot (2048) bytes, so rxbuf is 64 * 2048 = 131072 bytes
// for the life of the endpoint. With kReadRounds at 16, one wake-up takes in at most 16 * 64 =
// 1024 datagrams.
constexpr std::size_t kRecvSlots = 64;
// Established server connections waiting to be taken by accept(); a new attempt beyond them is
// dropped.
constexpr std::size_t kAcceptBacklog = 64;
// Server handshakes running at once.
constexpr std::size_t kHandshakeSlots = 64;
// The shortest datagrams that can be a packet for this endpoint: a long header's fixed part
// (first byte, version, both id lengths), or a short header's first byte and one of our ids.
// The library asserts on an empty datagram, so none shorter is handed to it.
constexpr std::size_t kLongHeaderMin = 7;
constexpr std::size_t kShortHeaderMin = 1 + kCidLength;
// Rounds of reading per wake-up before other work on the strand gets a turn.
constexpr int kReadRounds = 16;

// The library numbers its algorithms itself, so the enum is mapped by name. The return after the
// switch catches a value that is none of the enumerators and falls back to Cubic.
ngtcp2_cc_algo cc_algo(Congestion c) {
  switch (c) {
    case Congestion::Reno:
      return NGTCP2_CC_ALGO_RENO;
    case Congestion::Cubic:
      return NGTCP2_CC_ALGO_CUBIC;
    case Congestion::Bbr:
      return NGTCP2_CC_ALGO_BBR;
    case Congestion::Bbr2:
      return NGTCP2_CC_ALGO_BBR2;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

// Client and server differ only in who handles the first Initial and in the client's need to
// follow a Retry; the rest is shared. Slots not set here stay null from the value initialisation.
// The ConnCore callbacks receive as their user pointer the raw ConnCore passed to
// ngtcp2_conn_server_new or ngtcp2_conn_client_new.
ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &ConnCore::on_rand;
  cb.get_new_connection_id = &ConnCore::on_get_new_cid;
  cb.remove_connection_id = &ConnCore::on_remove_cid;
  cb.handshake_completed = &ConnCore::on_handshake_completed;
  cb.recv_stream_data = &ConnCore::on_recv_stream_data;
  cb.acked_stream_data_offset = &ConnCore::on_acked_stream_data;
  cb.stream_open = &ConnCore::on_stream_open;
  cb.stream_close = &ConnCore::on_stream_close;
  cb.stream_reset = &ConnCore::on_stream_reset;
  cb.extend_max_local_streams_bidi = &ConnCore::on_extend_max_local_bidi;
  cb.extend_max_local_streams_uni = &ConnCore::on_extend_max_local_uni;
  cb.extend_max_stream_data = &ConnCore::on_extend_max_stream_data;
  cb.recv_datagram = &ConnCore::on_recv_datagram;
  cb.lost_datagram = &ConnCore::on_lost_datagram;
  cb.recv_stateless_reset = &ConnCore::on_recv_stateless_reset;
  return cb;
}

// The library hands over a line without its line end, so one is added here.
void trace_line(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// The defaults must come first, since they overwrite the whole struct. `ts` has to come from the
// same clock as the timestamps given to the connection later, because the library measures its
// timers from it. Durations are nanoseconds: an initial_rtt of 100 ms becomes 100000000.
void fill_settings(ngtcp2_settings& settings, const TransportConfig& t, ngtcp2_tstamp ts) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = ts;
  settings.cc_algo = cc_algo(t.congestion);
  settings.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.initial_rtt).count());
  settings.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.handshake_timeout).count());
  // Read again for each connection that is set up; tracing starts only when the value is exactly
  // "1", so "0", "true" or an empty value leave it off.
  if (const char* trace = std::getenv("QZ_QUIC_TRACE"); trace && std::string_view(trace) == "1") {
    settings.log_printf = &trace_line;
  }
}

// These are the limits we announce to the peer, so they govern what it may send to us, not what we
// may send. As with the settings, the defaults go in first because they reset the whole struct.
void fill_params(ngtcp2_transport_params& params, const TransportConfig& t) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = t.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  params.initial_max_stream_data_uni = t.stream_receive_window;
  params.initial_max_data = t.connection_receive_window;
  params.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = t.max_concurrent_uni_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.max_idle_timeout).count());
  // A size of 0 tells the peer that we take no datagrams, so a receive buffer of 0 switches the
  // feature off during the handshake. Otherwise the frame size itself is left practically
  // unlimited.
  params.max_datagram_frame_size = t.datagram_receive_buffer > 0 ? 65535 : 0;
  // Tied to the size of a receive slot: a peer that keeps to this limit never sends a datagram
  // that would not fit into its slot. Change the two together.
  params.max_udp_payload_size = kRecvSlot;
}

// `len` gets the size of the real address family, not that of sockaddr_storage, which is merely
// large enough for both. The library compares addresses by family and length, so the true length
// has to travel with the bytes.
void to_sockaddr(const udp::endpoint& ep, sockaddr_storage& out, socklen_t& len) {
  std::memcpy(&out, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

// A client's address as its Retry token is sealed over: family, address and port only (and the
// scope of a link-local IPv6 address), so that nothing else the kernel reports about a datagram
// can make the same client's token differ.
struct PeerAddress {
  // Each address is built from a zeroed struct, so the padding and the IPv6 flow label are zero
  // each time. send_retry and check_address both build their address here; if they differed in a
  // single byte, valid tokens would fail.
  explicit PeerAddress(const udp::endpoint& ep) {
    if (ep.address().is_v4()) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(ep.port());
      // to_bytes() already gives network byte order, so the address is copied as it is, while the
      // port is a host-order number and needs htons.
      const auto bytes = ep.address().to_v4().to_bytes();
      std::memcpy(&a.sin_addr, bytes.data(), bytes.size());
      std::memcpy(&storage, &a, sizeof a);
      len = sizeof a;
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(ep.port());
      const auto v6 = ep.address().to_v6();
      const auto bytes = v6.to_bytes();
      std::memcpy(&a.sin6_addr, bytes.data(), bytes.size());
      a.sin6_scope_id = v6.scope_id();
      std::memcpy(&storage, &a, sizeof a);
      len = sizeof a;
    }
  }
  // Points into this object, so it must not be used after the PeerAddress is gone; the callers
  // keep theirs on the stack for the length of the library call.
  const ngtcp2_sockaddr* addr() const { return reinterpret_cast<const ngtcp2_sockaddr*>(&storage); }
  sockaddr_storage storage{};
  ngtcp2_socklen len = 0;
};

// Returned as a string because the same bytes then serve as a key of by_cid. Keys made from raw
// packet bytes by cid_key have to come out in the same form, or packets would not find their
// connection.
std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  gnutls_rnd(GNUTLS_RND_RANDOM, s.data(), n);
  return s;
}

}  // namespace

// The strand must be read from the socket before the socket is moved from. That works because
// members are initialised in the order they are declared, and `strand` is declared before
// `socket`; swapping the two declarations would dereference an empty pointer here.
EndpointCore::EndpointCore(std::unique_ptr<DatagramSocket> s, std::shared_ptr<const qz_base::Clock> clock)
    : strand(s->get_executor()),
      socket(std::move(s)),
      token_clock(std::move(clock)),
      rxbuf(kRecvSlots * kRecvSlot),
      slots(kRecvSlots) {
  local = socket->local_endpoint();
  gnutls_rnd(GNUTLS_RND_KEY, reset_secret.data(), reset_secret.size());
  gnutls_rnd(GNUTLS_RND_KEY, token_key.data(), token_key.size());
}

// gnutls_memset is used because a compiler may drop a plain memset on memory that is about to be
// released.
EndpointCore::~EndpointCore() {
  gnutls_memset(reset_secret.data(), 0, reset_secret.size());
  gnutls_memset(token_key.data(), 0, token_key.size());
}

// Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
// object. Posting makes the first wait start on the strand whichever thread opened the endpoint.
void EndpointCore::start() {
  boost::asio::post(strand, [self = shared_from_this()] { self->receive_loop(); });
}

// Keeps at most one wait outstanding, with `receiving` as the guard. The wait handler holds a
// reference to this core, so a pending wait keeps the endpoint alive until the socket is closed;
// maybe_shutdown() does that closing.
void EndpointCore::receive_loop() {
  if (socket_closed || receiving) return;
  receiving = true;
  socket->async_wait_receive([self = shared_from_this()](boost::system::error_code ec) {
    boost::asio::dispatch(self->strand, [self, ec] {
      // Cleared before anything else, so that on_readable() can arm the next wait. On an error, or
      // once the socket has been closed, nothing is armed again and the loop ends here.
      self->receiving = false;
      if (ec || self->socket_closed) return;
      self->on_readable();
    });
  });
}

// Reads in batches until the socket is empty or the rounds are used up, and serves each connection
// that got a packet once at the end. Ten datagrams for one connection thus lead to one flush,
// which can answer them together, instead of ten.
void EndpointCore::on_readable() {
  std::vector<std::shared_ptr<ConnCore>> touched;
  bool drained = false;
  for (int round = 0; round < kReadRounds && !socket_closed; ++round) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // The slots are reset before each round so that nothing from the last one is taken for fresh
      // data. Slot i owns bytes i * 2048 up to (i + 1) * 2048 of rxbuf; slot 3, for example,
      // starts at 6144.
      slots[i].buffer = std::span(rxbuf.data() + i * kRecvSlot, kRecvSlot);
      slots[i].size = 0;
      slots[i].relayed = false;
    }
    std::size_t n = 0;
    try {
      n = socket->try_receive(slots);
    } catch (const qz_base::Error&) {
      // The socket is unusable: every connection on it is lost.
      close_all(0, "");
      socket_closed = true;
      socket->close();
      break;
    }
    // One timestamp serves the whole batch. It is taken after the read, so it is not earlier than
    // the arrival of the datagrams it stands for.
    const ngtcp2_tstamp ts = now_ts();
    for (std::size_t i = 0; i < n; ++i) dispatch(slots[i], ts, touched);
    if (n == 0) {
      drained = true;
      break;
    }
  }
  for (auto& c : touched) {
    c->flush();
    c->after_io();
  }
  if (socket_closed) return;
  // An empty socket means waiting for it to become readable. If the rounds ran out first there may
  // be more to read, so the function posts itself again instead: work already queued on the strand
  // runs in between, and a busy socket cannot starve it.
  if (drained) {
    receive_loop();
  } else {
    boost::asio::post(strand, [self = shared_from_this()] { self->on_readable(); });
  }
}

// Routes one datagram by its destination connection id. A known id leads to its connection; an
// unknown one may start a new server connection, which has to get through its first packet before
// it is admitted to a handshake slot. Anything malformed is dropped without an answer.
void EndpointCore::dispatch(RecvSlot& slot, ngtcp2_tstamp ts, std::vector<std::shared_ptr<ConnCore>>& touched) {
  if (slot.size == 0) return;
  // The top bit of the first byte marks a long header, the form used during the handshake. Reading
  // the byte is allowed because the empty datagram was turned away just above.
  const bool long_header = (slot.buffer[0] & 0x80) != 0;
  if (slot.size < (long_header ? kLongHeaderMin : kShortHeaderMin)) return;
  ngtcp2_version_cid vc{};
  // A short header does not carry the length of its id, so the library is told to assume
  // kCidLength; every id we hand out must therefore have that length. A non-zero result, which
  // includes a version the library does not support, drops the datagram.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, slot.buffer.data(), slot.size, kCidLength);
  if (rv != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  const Route arrived = slot.relayed ? Route::Relayed : Route::Direct;
  std::shared_ptr<ConnCore> conn;
  if (it == by_cid.end()) {
    conn = accept_new(slot.buffer.data(), slot.size, slot.from, arrived, ts);
    if (!conn) return;
    // Set before the packet is handled, so that the connection already knows its way back to the
    // client while it processes this first packet.
    conn->route = arrived;
    conn->on_packet(slot.buffer.data(), slot.size, slot.from, arrived, ts);
    if (conn->state == ConnCore::State::Gone) {
      // Refused by its first packet without a word (one that does not decrypt): it takes no
      // slot and never reaches accept(), and what it allocated is freed now, before the next
      // datagram, so a flood of such packets reuses one attempt's memory instead of piling up a
      // batch of them.
      remove(conn);
      return;
    }
    if (conn->state != ConnCore::State::Handshaking) {
      // A client's Initial refused with a close (by TLS, say): accept() hands it out so that its
      // failed handshake is seen; it keeps only its close packet for the closing period.
      accept_queue.push_back(conn);
      deliver_accepted();
      return;
    }
    admit(conn);
  } else {
    conn = it->second;
    conn->on_packet(slot.buffer.data(), slot.size, slot.from, arrived, ts);
  }
  // The list shares ownership, so a connection evicted by admit() for a later datagram of the same
  // batch remains a valid object until on_readable() has gone through the list. The search keeps a
  // connection from being listed twice and flushed twice.
  if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
}

// Decides whether a datagram with an unknown id may start a connection, with the cheap checks
// first: configuration, backlog, packet form, then address. State is allocated only after all of
// them. Null means nothing was created; apart from what check_address() sends, the datagram gets
// no answer.
std::shared_ptr<ConnCore> EndpointCore::accept_new(const std::uint8_t* data, std::size_t len, const udp::endpoint& from,
                                                   Route arrived, ngtcp2_tstamp ts) {
  std::shared_ptr<const ServerConfig> config;
  {
    // Another thread may replace the configuration at any time, so the pointer is copied under the
    // lock and the lock is let go. The new connection keeps the configuration it began with.
    std::lock_guard lock(config_mu);
    config = server_config;
  }
  if (!config || closed) return nullptr;
  // Handshaking connections in the queue are bounded by the slots; the established ones show
  // whether anybody takes what the queue holds.
  if (accept_queue.size() >= kAcceptBacklog &&
      std::count_if(accept_queue.begin(), accept_queue.end(),
                    [](const auto& c) { return c->state == ConnCore::State::Established; }) >=
          static_cast<std::ptrdiff_t>(kAcceptBacklog)) {
    // Both conditions are needed. A queue of 74 with 64 handshaking and 10 established connections
    // still lets a newcomer in, because only the 10 count against the limit of 64; the size test
    // in front spares the counting when the queue is short.
    return nullptr;
  }
  ngtcp2_pkt_hd hd{};
  // Fails for a packet that cannot open a connection, such as one with a short header left over
  // from a connection already removed.
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  const std::optional<AddressCheck> check = check_address(hd, from, arrived);
  if (!check) return nullptr;
  return server_connection(std::move(config), hd, *check, from, ts);
}

std::optional<AddressCheck> EndpointCore::check_address(const ngtcp2_pkt_hd& hd, const udp::endpoint& from,
                                                        Route arrived) {
  AddressCheck out;
  // Only a token that claims to be one of our Retry tokens is checked: any other (a NEW_TOKEN
  // token, which this endpoint never issues, or noise) is ignored, as if the Initial had none.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    const PeerAddress peer(from);
    // Every token we make has this length; the library checks it too, this keeps a wrong one
    // from reaching the key derivation at all. The seal covers the client's address and port and
    // the id our Retry gave it, so a token taken to another address, or shown with another id,
    // fails like a forged one; the library compares the seal's tag with the TLS library's
    // constant-time AEAD check, and the lifetime against the token clock.
    const bool ok =
        hd.token.len == NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN &&
        ngtcp2_crypto_verify_retry_token(
            &out.original_dcid, hd.token.base, hd.token.len, token_key.data(), token_key.size(), hd.version,
            peer.addr(), peer.len, &hd.dcid,
            static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kRetryTokenLifetime).count()), token_now()) == 0;
    if (!ok) {
      refuse_token(hd, from, arrived);
      return std::nullopt;
    }
    // Verification has filled in original_dcid from the token, which is how the id of the very
    // first Initial survives although the endpoint stored nothing when it sent the Retry.
    out.validated = true;
    return out;
  }
  // Under light load the client is spared the extra round trip. Above the threshold a client has
  // to prove its address first; an Initial that already carries a good token has returned above,
  // so it gets through however many handshakes are running.
  if (handshakes.size() > kRetryThreshold) {
    send_retry(hd, from, arrived);
    return std::nullopt;
  }
  // Without a Retry this Initial is the client's first, so the id it was sent to is the original
  // one.
  out.original_dcid = hd.dcid;
  return out;
}

// Asks the client to come back with a token, and keeps no state about it. The token seals the
// client's address, the new id and the id of this first Initial. The client sends its next Initial
// to retry_scid, which then shows up as hd.dcid in check_address().
void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, Route arrived) {
  const PeerAddress peer(from);
  std::uint8_t id[kCidLength];
  gnutls_rnd(GNUTLS_RND_NONCE, id, sizeof id);
  ngtcp2_cid retry_scid;
  ngtcp2_cid_init(&retry_scid, id, sizeof id);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const ngtcp2_ssize token_len =
      ngtcp2_crypto_generate_retry_token(token.data(), token_key.data(), token_key.size(), hd.version, peer.addr(),
                                         peer.len, &retry_scid, &hd.dcid, token_now());
  if (token_len < 0) return;
  // The ids swap roles in an answer: the client's source id becomes the destination and our fresh
  // id the source. The client's original destination id goes in as well, since the integrity tag
  // of a Retry is computed over it.
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(stateless_buf.data(), stateless_buf.size(), hd.version, &hd.scid, &retry_scid,
                                &hd.dcid, token.data(), static_cast<std::size_t>(token_len));
  if (n < 0) return;
  send_stateless(static_cast<std::size_t>(n), from, arrived);
  // Counts the replies that were built, whether or not the socket took them.
  ++retries_sent;
}

void EndpointCore::refuse_token(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, Route arrived) {
  ++tokens_refused;
  // A client whose token no longer holds (it moved, or took too long) learns it at once instead
  // of waiting out its handshake time-out; the close is smaller than the Initial it answers.
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(stateless_buf.data(), stateless_buf.size(),
                                                              hd.version, &hd.scid, &hd.dcid,
                                                              NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n < 0) return;
  send_stateless(static_cast<std::size_t>(n), from, arrived);
}

// `len` is the number of bytes the caller has just written at the front of stateless_buf. All
// stateless replies share that one buffer, which works because they are built and sent in one go
// on the strand.
void EndpointCore::send_stateless(std::size_t len, const udp::endpoint& to, Route route) {
  // Never queued: when the socket takes no more now, the reply is lost like any datagram, and
  // the client's retransmission asks again.
  const SendItem item{std::span<const std::uint8_t>(stateless_buf.data(), len), to, route};
  (void)socket->try_send(std::span(&item, 1));
}

// Used both for sealing and for checking Retry tokens, and for nothing else; connection timers run
// on now_ts(). Without a clock handed in, the steady clock is used, so changes to the wall-clock
// time do not age a token.
ngtcp2_tstamp EndpointCore::token_now() const {
  const auto now = token_clock ? token_clock->now() : std::chrono::steady_clock::now();
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

// Builds the protocol and TLS state for a checked Initial. Nothing is entered in conns or by_cid
// before the last step that can fail, so an early return only has to let go of `c`. The caller
// still has to feed it the packet and admit it.
std::shared_ptr<ConnCore> EndpointCore::server_connection(std::shared_ptr<const ServerConfig> config,
                                                          const ngtcp2_pkt_hd& hd, const AddressCheck& check,
                                                          const udp::endpoint& from, ngtcp2_tstamp ts) {
  auto c = std::make_shared<ConnCore>(shared_from_this(), true, config->transport());
  c->server_config = std::move(config);
  c->remote = from;
  to_sockaddr(local, c->local_addr, c->local_len);
  sockaddr_storage remote_ss{};
  socklen_t remote_len = 0;
  to_sockaddr(from, remote_ss, remote_len);

  ngtcp2_settings settings;
  fill_settings(settings, c->transport, ts);
  ngtcp2_transport_params params;
  fill_params(params, c->transport);
  // The client compares this id with the one it sent its first Initial to, so after a Retry it has
  // to be the id recovered from the token and not hd.dcid.
  params.original_dcid = check.original_dcid;
  if (check.validated) {
    // The client tells these apart from what it saw in our Retry; a mismatch fails its handshake.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    // A validated address lifts the three-times limit on what the server sends before the
    // client's address is confirmed.
    settings.token = hd.token;
  }
  // The length must be kCidLength, because that is the length dispatch() assumes for ids in short
  // headers.
  const std::string scid_bytes = random_bytes(kCidLength);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, reinterpret_cast<const std::uint8_t*>(scid_bytes.data()), scid_bytes.size());
  // Derived from the endpoint's secret and the id, so the same token can be computed again from
  // the id alone without storing it.
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                                   reset_secret.size(), &scid) != 0) {
    return nullptr;
  }
  params.stateless_reset_token_present = 1;

  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->local_addr);
  path.local.addrlen = c->local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_ss);
  path.remote.addrlen = remote_len;
  const ngtcp2_callbacks cb = callbacks(true);
  // Seen from our side, the client's source id is the destination. The raw pointer to the ConnCore
  // is what the callbacks get, so the library's connection must not be used after its ConnCore is
  // gone.
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0) {
    return nullptr;
  }
  try {
    // Comes after the library connection exists and before the first packet is read, since that
    // packet already carries TLS data.
    c->start_tls_server();
  } catch (const qz_base::Error&) {
    return nullptr;
  }
  if (c->transport.keep_alive_interval) {
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*c->transport.keep_alive_interval).count()));
  }
  conns.insert(c);
  // Each id goes into both c->cids and by_cid: remove() walks c->cids to find the routes it has to
  // erase. An id entered only in by_cid would keep the connection alive and still receive its
  // packets.
  c->cids.push_back(scid_bytes);
  register_cid(scid_bytes, c);
  // The client keeps using the id it sent this Initial to (its own choice, or our Retry's) until
  // it learns ours.
  const std::string first_dcid = cid_key(hd.dcid.data, hd.dcid.datalen);
  c->cids.push_back(first_dcid);
  register_cid(first_dcid, c);
  return c;
}

void EndpointCore::admit(const std::shared_ptr<ConnCore>& c) {
  // A forged Initial holds a slot until its handshake times out, while a live peer finishes
  // within a few round trips: so when every slot is taken, the newcomer takes the oldest one's.
  if (handshakes.size() >= kHandshakeSlots) {
    // A copy, not a reference: remove() reaches handshake_over(), which erases this very element
    // from the vector.
    const auto oldest = handshakes.front();
    oldest->enter_closed(
        ConnectionError::local(fmt::format("handshake dropped for a newer one ({} were running)", kHandshakeSlots), 0),
        ConnCore::State::Gone);
    // What it holds goes now, not after the rest of the batch of datagrams it came in with.
    remove(oldest);
  }
  c->admitted = true;
  handshakes.push_back(c);
  // Queued while the handshake is still running, so accept() can return a connection that is not
  // established yet; Connection::handshake() waits for the rest.
  accept_queue.push_back(c);
  deliver_accepted();
}

// Gives back the handshake slot of a connection. For one that holds no slot, such as a client
// connection or one already counted, nothing is erased and the call ends there, so an abandoned
// handshake is counted once even if this runs again for it.
void EndpointCore::handshake_over(const ConnCore& conn) {
  if (std::erase_if(handshakes, [&](const std::shared_ptr<ConnCore>& h) { return h.get() == &conn; }) == 0) return;
  // Relies on the state having been updated before the call; remove() sets Gone first for that
  // reason.
  if (conn.state != ConnCore::State::Established) ++abandoned;
  // After a burst, once the table is empty again; and under a flood that keeps more than the
  // Retry threshold in progress (the table then never empties), after each threshold's worth.
  if ((handshakes.empty() && abandoned >= kHandshakeSlots) || abandoned > kRetryThreshold) {
    abandoned = 0;
    return_freed_memory();
  }
}

void return_freed_memory() {
#if defined(__GLIBC__)
  // Handshakes run wherever the strand runs, so a burst of them that nobody completes (forged
  // Initials) leaves its freed state in the malloc arenas of several threads, each holding what
  // up to a full table of handshakes took, and glibc keeps that from the system. It is given back
  // on a thread of its own: the walk takes the arenas' locks for a few milliseconds. One walk at a
  // time: a request while one runs is dropped (the next handshakes to end ask again).
  static std::atomic<bool> running{false};
  // exchange() returns the previous value, so exactly one caller sees false and starts the walk.
  if (running.exchange(true)) return;
  qz_base::Thread("qz-trim", [] {
    ::malloc_trim(0);
    // The flag is static, so the detached thread can clear it even if the endpoint that asked for
    // the walk has been destroyed.
    running = false;
  }).detach();
#endif
}

// Sets up a client connection and sends its first packet. Unlike server_connection() it reports
// failure by throwing, and connect_with() passes that on to its waiter. As on the server side, the
// connection is registered only after the steps that can throw, so a failure leaves no trace in
// conns or by_cid.
std::shared_ptr<ConnCore> EndpointCore::connect(std::shared_ptr<const ClientConfig> config, const udp::endpoint& remote,
                                                const std::string& server_name) {
  if (socket_closed || closed) throw ConnectionError(CloseKind::EndpointClosed, 0, "");
  if (!config) throw qz_base::Error("no client configuration is set");
  // An IPv4 socket cannot send to an IPv6 address or the other way round, so a mismatch is
  // reported now rather than as a handshake that times out.
  if (remote.protocol() != local.protocol()) {
    qz_base::fail("cannot reach {} from a socket bound to {}", fmt::format("{}:{}", remote.address().to_string(), remote.port()),
                  fmt::format("{}:{}", local.address().to_string(), local.port()));
  }
  if (remote.port() == 0 || remote.address().is_unspecified() || remote.address().is_multicast()) {
    qz_base::fail("invalid remote address {}:{}", remote.address().to_string(), remote.port());
  }
  auto c = std::make_shared<ConnCore>(shared_from_this(), false, config->transport);
  c->client_config = config;
  c->remote = remote;
  to_sockaddr(local, c->local_addr, c->local_len);
  sockaddr_storage remote_ss{};
  socklen_t remote_len = 0;
  to_sockaddr(remote, remote_ss, remote_len);

  const ngtcp2_tstamp ts = now_ts();
  ngtcp2_settings settings;
  fill_settings(settings, c->transport, ts);
  ngtcp2_transport_params params;
  fill_params(params, c->transport);
  // A made-up id for the server, used until the server names its own. It has to be unpredictable
  // and at least 8 bytes long by the QUIC standard. It is not registered, because packets coming
  // back to us carry our own id, scid.
  const std::string dcid_bytes = random_bytes(18);
  const std::string scid_bytes = random_bytes(kCidLength);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, reinterpret_cast<const std::uint8_t*>(dcid_bytes.data()), dcid_bytes.size());
  ngtcp2_cid_init(&scid, reinterpret_cast<const std::uint8_t*>(scid_bytes.data()), scid_bytes.size());
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->local_addr);
  path.local.addrlen = c->local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_ss);
  path.remote.addrlen = remote_len;
  const ngtcp2_callbacks cb = callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, c.get());
      rv != 0) {
    qz_base::fail("QUIC connection setup failed: {}", ngtcp2_strerror(rv));
  }
  c->start_tls_client(server_name);
  if (c->transport.keep_alive_interval) {
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*c->transport.keep_alive_interval).count()));
  }
  conns.insert(c);
  c->cids.push_back(scid_bytes);
  register_cid(scid_bytes, c);
  // Nothing has arrived that could trigger sending, so the first flush is made here; it puts the
  // client's opening Initial on the wire.
  c->flush();
  c->after_io();
  return c;
}

// Replaces an existing entry for the same id. That is why remove() checks that an entry still
// belongs to the connection being removed before erasing it.
void EndpointCore::register_cid(const std::string& cid, const std::shared_ptr<ConnCore>& conn) { by_cid[cid] = conn; }

// Pairs queued connections with waiting accept() calls, oldest first on the connection side, until
// one of the two runs out. It is called whenever either side grows, so no pair is left waiting.
void EndpointCore::deliver_accepted() {
  while (!accept_queue.empty()) {
    auto& front = accept_queue.front();
    // The handshake may have died while the connection was queued; it is skipped without using up
    // a waiter. Connections that are closing but not yet Gone are still handed out.
    if (front->state == ConnCore::State::Gone) {
      accept_queue.pop_front();
      continue;
    }
    auto w = take_pending(accept_waiters);
    if (!w) return;
    // The connection is moved out before the pop, because `front` refers to the element that
    // pop_front() destroys. The queue is already in order when the waiter is completed.
    auto c = std::move(front);
    accept_queue.pop_front();
    w->complete(std::optional(Connection(std::make_shared<ConnHandle>(c))));
  }
}

// Makes the endpoint forget a connection: routes, timer, accept queue and handshake slot. Erasing
// from conns first makes a second call harmless. The caller must pass a pointer of its own, not a
// reference to an element of conns, handshakes, accept_queue or by_cid, since those elements are
// erased here.
void EndpointCore::remove(const std::shared_ptr<ConnCore>& conn) {
  if (!conns.erase(conn)) return;
  for (const auto& cid : conn->cids) {
    auto it = by_cid.find(cid);
    if (it != by_cid.end() && it->second == conn) by_cid.erase(it);
  }
  conn->cids.clear();
  // Has to be set before handshake_over(), which counts a handshake as abandoned by looking at
  // this state.
  conn->state = ConnCore::State::Gone;
  conn->timer.cancel();
  std::erase(accept_queue, conn);
  handshake_over(*conn);
  // Break the streams' hold on their own waiters; the connection object lives on while handles do.
  for (auto& [id, s] : conn->streams) conn->fail_stream_waiters(*s, conn->error_ptr());
  conn->release_protocol_state();
  // Completes pending wait_idle() calls. Connections in their closing period remain in conns until
  // they are removed, so idle means that those periods are over too.
  if (conns.empty()) complete_all(idle_waiters, Unit{});
  maybe_shutdown();
}

void EndpointCore::maybe_shutdown() {
  // A closed endpoint never sends or accepts again, so once its last connection is gone its
  // socket goes too; waiting for the last handle instead would keep the socket's pending
  // receive (which holds this core) alive past a runtime that stops first.
  if ((!released && !closed) || !conns.empty() || socket_closed) return;
  // The flag is raised before the socket is closed, so a wait handler that runs because of the
  // closing finds it set and does not read again.
  socket_closed = true;
  socket->close();
  fail_all(accept_waiters, std::make_exception_ptr(ConnectionError(CloseKind::EndpointClosed, 0, "")));
}

void EndpointCore::close_all(std::uint64_t code, const std::string& reason) {
  // Set before the connections are closed, so that no new one is accepted or dialled from here on.
  closed = true;
  // A copy, because closing a connection may remove it from conns, which would invalidate the
  // iterator of the loop.
  auto all = conns;
  for (auto& c : all) c->close_app(code, reason);
  accept_queue.clear();
  // An empty optional tells a loop around accept() that the endpoint is finished; it is an
  // ordinary result and not an error.
  complete_all(accept_waiters, std::optional<Connection>());
  if (conns.empty()) complete_all(idle_waiters, Unit{});
  maybe_shutdown();
}

EndpointHandle::~EndpointHandle() {
  // Copied out first: the lambda below moves `core` away, and the order in which the arguments of
  // post() are evaluated is unspecified, so core->strand could otherwise be read from an empty
  // pointer.
  auto strand = core->strand;
  // The last handle may be dropped on any thread, so the work moves to the strand. Connections
  // that were already handed out keep running after this; the socket is closed once the last of
  // them has been removed.
  boost::asio::post(strand, [c = std::move(core)] {
    c->released = true;
    // Nobody can take the connections still waiting to be accepted, nor accept new ones.
    c->closed = true;
    // Moved into a local first, because closing a connection can lead to remove(), which erases
    // from accept_queue while the loop would be walking it.
    auto queued = std::move(c->accept_queue);
    c->accept_queue.clear();
    for (auto& conn : queued) conn->close_app(0, "");
    complete_all(c->accept_waiters, std::optional<Connection>());
    c->maybe_shutdown();
  });
}

}  // namespace detail

using detail::ConnCore;
using detail::StreamCore;
using detail::Unit;
using detail::WaiterPtr;

namespace {

[[noreturn]] void empty_handle() { throw qz_base::Error("the handle is empty"); }

}  // namespace

// -----------------------------------------------------------------------------------------------
// Endpoint

Endpoint Endpoint::bind(boost::asio::any_io_executor executor, const udp::endpoint& local,
                        std::shared_ptr<const ServerConfig> server) {
  // The socket is created on this strand and EndpointCore takes its own strand from the socket's
  // executor. All strand-only state depends on it, so a socket passed to open() directly must
  // likewise report an executor that runs handlers one at a time.
  boost::asio::any_io_executor strand = boost::asio::make_strand(executor);
  return open(std::make_unique<UdpSocket>(strand, local), std::move(server));
}

Endpoint Endpoint::open(std::unique_ptr<DatagramSocket> socket, std::shared_ptr<const ServerConfig> server,
                        std::shared_ptr<const qz_base::Clock> token_clock) {
  auto core = std::make_shared<detail::EndpointCore>(std::move(socket), std::move(token_clock));
  // No lock is needed yet: the core is not visible to another thread until start() posts to the
  // strand.
  core->server_config = std::move(server);
  core->start();
  return Endpoint(std::make_shared<detail::EndpointHandle>(core));
}

detail::EndpointCore& Endpoint::core() const {
  if (!handle_) empty_handle();
  return *handle_->core;
}

udp::endpoint Endpoint::local_address() const { return core().local; }

// Applies from the next Initial that is looked at; running connections hold on to the
// configuration they started with. A null pointer stops the endpoint from taking new connections
// without closing the existing ones.
void Endpoint::set_server_config(std::shared_ptr<const ServerConfig> server) const {
  auto& c = core();
  std::lock_guard lock(c.config_mu);
  c.server_config = std::move(server);
}

void Endpoint::set_default_client_config(std::shared_ptr<const ClientConfig> client) const {
  auto& c = core();
  std::lock_guard lock(c.config_mu);
  c.default_client = std::move(client);
}

// Not a coroutine itself, so an empty handle or a missing default configuration throws at the call
// and not at the co_await. The coroutine it returns reads server_name only when it is awaited, so
// the text behind the view must live until then.
boost::asio::awaitable<Connection> Endpoint::connect(udp::endpoint remote, std::string_view server_name) const {
  std::shared_ptr<const ClientConfig> config;
  {
    auto& c = core();
    std::lock_guard lock(c.config_mu);
    config = c.default_client;
  }
  if (!config) throw qz_base::Error("the endpoint has no default client configuration");
  return connect_with(std::move(config), remote, server_name);
}

boost::asio::awaitable<Connection> Endpoint::connect_with(std::shared_ptr<const ClientConfig> config,
                                                          udp::endpoint remote, std::string_view server_name) const {
  auto core = handle_ ? handle_->core : nullptr;
  if (!core) empty_handle();
  // Lives in the coroutine frame and holds the endpoint's handle for as long as the operation is
  // pending. Without it, dropping the last Endpoint during the wait would run ~EndpointHandle and
  // mark the endpoint closed. The other awaitable operations keep their handle in the same way.
  auto keep = handle_;
  auto op = [core, config = std::move(config), remote, name = std::string(server_name)](
                        WaiterPtr<Connection> w) {
        std::shared_ptr<ConnCore> c;
        try {
          c = core->connect(config, remote, name);
        } catch (...) {
          w->fail(std::current_exception());
          return;
        }
        auto handle = std::make_shared<detail::ConnHandle>(c);
        // Abandoning the wait closes the half-made connection.
        w->on_cancel = [weak = std::weak_ptr<ConnCore>(c)] {
          if (auto c = weak.lock()) c->close_app(0, "");
        };
        // connect() has already made a first flush, so the state may have moved on by now. A
        // connection that has already failed would not serve handshake_waiters again, hence the
        // check before queueing.
        if (c->state == ConnCore::State::Established) {
          w->complete(Connection(handle));
          return;
        }
        if (c->state != ConnCore::State::Handshaking) {
          w->fail(c->error_ptr());
          return;
        }
        // Chain onto the connection's handshake waiters; the link completes on the strand.
        auto link = std::make_shared<detail::Waiter<Unit>>();
        // Turns a plain handshake result into a Connection. Capturing `handle` also means that the
        // half-made connection has an owner until the handshake ends one way or the other.
        link->set_handler(boost::asio::bind_executor(c->strand, [w, handle](std::exception_ptr e, Unit) {
          if (e) {
            w->fail(e);
          } else {
            w->complete(Connection(handle));
          }
        }));
        c->handshake_waiters.push_back(link);
      };
  co_return co_await detail::start_on<Connection>(core->strand, std::move(op));
}

boost::asio::awaitable<std::optional<Connection>> Endpoint::accept() const {
  auto core = handle_ ? handle_->core : nullptr;
  if (!core) empty_handle();
  auto keep = handle_;
  auto op = [core](auto w) {
    if (core->closed || core->socket_closed) {
      w->complete(std::nullopt);
      return;
    }
    // The waiter is queued first and deliver_accepted() then matches it at once if a connection is
    // already there. One code path thus serves both cases, and earlier callers keep their place.
    core->accept_waiters.push_back(w);
    core->deliver_accepted();
  };
  co_return co_await detail::start_on<std::optional<Connection>>(core->strand, std::move(op));
}

void Endpoint::close(std::uint64_t code, std::string_view reason) const {
  auto core = handle_ ? handle_->core : nullptr;
  if (!core) empty_handle();
  // The reason is copied into the lambda, which runs after this call has returned and the view may
  // be gone.
  boost::asio::post(core->strand, [core, code, r = std::string(reason)] { core->close_all(code, r); });
}

// Waits until the endpoint has no connections left, and returns at once if it has none now. It
// does not keep new ones from coming, so a shutdown calls close() first.
boost::asio::awaitable<void> Endpoint::wait_idle() const {
  auto core = handle_ ? handle_->core : nullptr;
  if (!core) empty_handle();
  auto keep = handle_;
  auto op = [core](auto w) {
    if (core->conns.empty()) {
      w->complete(Unit{});
      return;
    }
    core->idle_waiters.push_back(w);
  };
  co_await detail::start_on<Unit>(core->strand, std::move(op));
}

boost::asio::awaitable<EndpointStats> Endpoint::stats() const {
  auto core = handle_ ? handle_->core : nullptr;
  if (!core) empty_handle();
  auto keep = handle_;
  auto op = [core](auto w) {
    // The values are given by position, so they must follow the field order of EndpointStats. The
    // close_waiters sum may include waits that were cancelled, because those are swept out only by
    // the next call of closed().
    EndpointStats stats{core->conns.size(), core->handshakes.size(), core->retries_sent, core->tokens_refused};
    for (const auto& c : core->conns) stats.close_waiters += c->closed_waiters.size();
    w->complete(stats);
  };
  co_return co_await detail::start_on<EndpointStats>(core->strand, std::move(op));
}

// -----------------------------------------------------------------------------------------------
// Connection

ConnCore& Connection::core() const {
  if (!handle_) empty_handle();
  return *handle_->core;
}

// Compares the underlying connection, not the handle: streams and connections may hold different
// ConnHandle objects for one core. Two empty handles compare unequal.
bool Connection::operator==(const Connection& other) const noexcept {
  return handle_ && other.handle_ && handle_->core == other.handle_->core;
}

// Returns at once when the handshake is done, and fails with the connection's error when it is
// over for any other reason. Just the case in between is queued.
boost::asio::awaitable<void> Connection::handshake() const {
  auto c = core().shared_from_this();
  auto keep = handle_;
  auto op = [c](auto w) {
    if (c->state == ConnCore::State::Established) return w->complete(Unit{});
    if (c->state != ConnCore::State::Handshaking) return w->fail(c->error_ptr());
    c->handshake_waiters.push_back(w);
  };
  co_await detail::start_on<Unit>(c->strand, std::move(op));
}

boost::asio::awaitable<BiStream> Connection::open_bi() const {
  auto c = core().shared_from_this();
  auto keep = handle_;
  auto op = [c, keep](auto w) {
    if (c->state != ConnCore::State::Established) {
      // Opening during the handshake is allowed; the request waits in the same list as one that is
      // held up by the peer's stream limit.
      if (c->state == ConnCore::State::Handshaking) {
        c->open_bi_waiters.push_back(w);
        return;
      }
      return w->fail(c->error_ptr());
    }
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
    // The peer's limit on open streams is reached. That is an ordinary state and not an error, so
    // the caller waits until the limit allows another one.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      c->open_bi_waiters.push_back(w);
      return;
    }
    if (rv != 0) return w->fail_with(qz_base::Error(fmt::format("open stream: {}", ngtcp2_strerror(rv))));
    auto s = c->make_stream(id);
    // Both halves share one ConnHandle, so the connection keeps an owner until both have been
    // released, even if the Connection it came from is dropped.
    auto h = std::make_shared<detail::ConnHandle>(c);
    w->complete(BiStream(SendStream(h, s), RecvStream(h, s)));
  };
  co_return co_await detail::start_on<BiStream>(c->strand, std::move(op));
}

boost::asio::awaitable<SendStream> Connection::open_uni() const {
  auto c = core().shared_from_this();
  auto keep = handle_;
  auto op = [c](auto w) {
    if (c->state != ConnCore::State::Established) {
      if (c->state == ConnCore::State::Handshaking) {
        c->open_uni_waiters.push_back(w);
        return;
      }
      return w->fail(c->error_ptr());
    }
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
    // Unidirectional streams have a limit of their own, so this list is separate: a block here
    // says nothing about bidirectional ones.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      c->open_uni_waiters.push_back(w);
      return;
    }
    if (rv != 0) return w->fail_with(qz_base::Error(fmt::format("open stream: {}", ngtcp2_strerror(rv))));
    auto s = c->make_stream(id);
    w->complete(SendStream(std::make_shared<detail::ConnHandle>(c), s));
  };
  co_return co_await detail::start_on<SendStream>(c->strand, std::move(op));
}

boost::asio::awaitable<BiStream> Connection::accept_bi() const {
  auto c = core().shared_from_this();
  auto keep = handle_;
  auto op = [c](auto w) {
    // The queue is looked at before the state, so streams that arrived before a close can still be
    // taken afterwards. The error is reported once the queue is empty.
    if (!c->incoming_bi.empty()) {
      auto s = c->incoming_bi.front();
      c->incoming_bi.pop_front();
      auto h = std::make_shared<detail::ConnHandle>(c);
      return w->complete(BiStream(SendStream(h, s), RecvStream(h, s)));
    }
    if (c->state != ConnCore::State::Established && c->state != ConnCore::State::Handshaking) {
      return w->fail(c->error_ptr());
    }
    c->accept_bi_waiters.push_back(w);
  };
  co_return co_await detail::start_on<BiStream>(c->strand, std::move(op));
}

boost::asio::awaitable<RecvStream> Connection::accept_uni() const {
  auto c = core().shared_from_this();
  auto keep = handle_;
  auto op = [c](auto w) {
    // As in accept_bi(), streams already queued are served before the connection's state is
    // considered.
    if (!c->incoming_uni.empty()) {
      auto s = c->incoming_uni.front();
      c->incoming_uni.pop_front();
      return w->complete(RecvStream(std::make_shared<detail::ConnHandle>(c), s));
    }
    if (c->state != ConnCore::State::Established && c->state != ConnCore::State::Handshaking) {
      return w->fail(c->error_ptr());
    }
    c->accept_uni_waiters.push_back(w);
  };
  co_return co_await detail::start_on<RecvStream>(c->strand, std::move(op));
}

// Reads a mirrored copy under info_mu instead of asking the library, whose state belongs to the
// strand. That lets it be called from any thread without waiting for the strand.
std::optional<std::size_t> Connection::max_datagram_size() const {
  auto& c = core();
  std::lock_guard lock(c.info_mu);
  return c.info.max_datagram;
}

std::size_t Connection::datagram_send_buffer_space() const {
  auto& c = core();
  std::lock_guard lock(c.dgram_mu);
  // The min() keeps the unsigned subtraction from wrapping. With a buffer of 1000 bytes, 300
  // queued bytes give 700, and 1200 queued bytes give 0.
  return c.transport.datagram_send_buffer - std::min(c.dgram_out_bytes, c.transport.datagram_send_buffer);
}

bool Connection::try_send_datagram(std::span<const std::uint8_t> bytes) const {
  return core().try_queue_datagram(bytes);
}

boost::asio::awaitable<void> Connection::send_datagram(std::vector<std::uint8_t> bytes) const {
  auto c = core().shared_from_this();
  // The common case finishes on the calling thread without a hop onto the strand. An exception
  // from this attempt reaches the caller directly, while one from the second attempt goes through
  // the waiter.
  if (c->try_queue_datagram(bytes)) co_return;
  auto keep = handle_;
  auto op = [c, bytes = std::move(bytes)](auto w) mutable {
    try {
      // Room may have come free between the first attempt and this point, so it is tried again.
      // Waiting senders are also woken on the strand, so no wake-up can fall between this attempt
      // and the queueing below.
      if (c->try_queue_datagram(bytes)) return w->complete(Unit{});
    } catch (...) {
      return w->fail(std::current_exception());
    }
    c->dgram_space_waiters.emplace_back(w, std::move(bytes));
  };
  co_await detail::start_on<Unit>(c->strand, std::move(op));
}

std::optional<std::vector<std::uint8_t>> Connection::try_read_datagram() const {
  auto& c = core();
  std::lock_guard lock(c.dgram_mu);
  if (c.dgram_in.empty()) return std::nullopt;
  auto d = std::move(c.dgram_in.front());
  c.dgram_in.pop_front();
  // The size is read from `d`, since the queue's element has been moved from and popped.
  // dgram_in_bytes must match what is in the queue, so each removal has to subtract exactly what
  // it took.
  c.dgram_in_bytes -= d.size();
  return d;
}

boost::asio::awaitable<std::vector<std::uint8_t>> Connection::read_datagram() const {
  if (auto d = try_read_datagram()) co_return std::move(*d);
  auto c = core().shared_from_this();
  auto keep = handle_;
  auto op = [c](auto w) {
    {
      std::lock_guard lock(c->dgram_mu);
      // A datagram may have arrived after the attempt on the calling thread. Looking at the queue
      // before the state also means that datagrams received before a close can still be read after
      // it.
      if (!c->dgram_in.empty()) {
        auto d = std::move(c->dgram_in.front());
        c->dgram_in.pop_front();
        c->dgram_in_bytes -= d.size();
        return w->complete(std::move(d));
      }
    }
    if (c->state != ConnCore::State::Established && c->state != ConnCore::State::Handshaking) {
      return w->fail(c->error_ptr());
    }
    c->dgram_read_waiters.push_back(w);
  };
  co_return co_await detail::start_on<std::vector<std::uint8_t>>(c->strand, std::move(op));
}

// Records the close where other threads can see it and then lets the strand do the real closing.
// The two mutexes are taken one after the other and never together, so this adds no lock order to
// keep.
void Connection::close(std::uint64_t code, std::string_view reason) const {
  auto c = core().shared_from_this();
  {
    // Visible at once to every thread; the close frame follows on the strand.
    std::lock_guard lock(c->info_mu);
    // The first reason stays: if the connection has already failed or been closed by the peer, a
    // later local close does not overwrite what close_reason() reports.
    if (!c->info.error) c->info.error = ConnectionError(CloseKind::LocallyClosed, code, std::string(reason));
  }
  {
    std::lock_guard lock(c->dgram_mu);
    if (!c->dgram_closed) {
      c->dgram_closed = true;
      c->dgram_error = std::make_shared<const ConnectionError>(CloseKind::LocallyClosed, code, std::string(reason));
    }
  }
  boost::asio::post(c->strand, [c, code, r = std::string(reason)] { c->close_app(code, r); });
}

std::optional<ConnectionError> Connection::close_reason() const {
  auto& c = core();
  std::lock_guard lock(c.info_mu);
  return c.info.error;
}

// Returns the reason once the connection has left its open states. After a local close() the error
// is recorded before the state changes, so a call in that short time waits for close_app() to run
// on the strand.
boost::asio::awaitable<ConnectionError> Connection::closed() const {
  auto c = core().shared_from_this();
  auto keep = handle_;
  auto op = [c](auto w) {
    if (c->state != ConnCore::State::Handshaking && c->state != ConnCore::State::Established) {
      std::lock_guard lock(c->info_mu);
      if (c->info.error) return w->complete(c->info.error);
    }
    // A close is often raced against something else and the loser cancelled; the peer decides
    // how often (a stream it opens may start such a race), so the cancelled ones go here rather
    // than piling up until the connection closes.
    std::erase_if(c->closed_waiters, [](const auto& waiting) { return waiting->done(); });
    c->closed_waiters.push_back(w);
  };
  auto reason = co_await detail::start_on<std::optional<ConnectionError>>(c->strand, std::move(op));
  co_return std::move(*reason);
}

std::chrono::nanoseconds Connection::rtt() const {
  auto& c = core();
  std::lock_guard lock(c.info_mu);
  return c.info.rtt;
}

ConnectionStats Connection::stats() const {
  auto& c = core();
  std::lock_guard lock(c.info_mu);
  return c.info.stats;
}

udp::endpoint Connection::remote_address() const {
  auto& c = core();
  std::lock_guard lock(c.info_mu);
  return c.remote;
}

std::vector<std::vector<std::uint8_t>> Connection::peer_certificates() const {
  auto& c = core();
  std::lock_guard lock(c.info_mu);
  return c.info.peer_certs;
}

boost::asio::awaitable<std::vector<std::uint8_t>> Connection::export_keying_material(
    std::size_t length, std::string label, std::vector<std::uint8_t> context) const {
  auto c = core().shared_from_this();
  auto keep = handle_;
  auto op = [c, length, label = std::move(label), context = std::move(context)](auto w) {
        // The TLS session is freed with the rest of the protocol state, so the pointer is checked
        // along with the state.
        if (c->state != ConnCore::State::Established || !c->tls) {
          return w->fail(c->state == ConnCore::State::Handshaking
                             ? std::make_exception_ptr(qz_base::Error("the handshake has not completed"))
                             : c->error_ptr());
        }
        std::vector<std::uint8_t> out(length);
        // The output depends on the session, the label, the context and the length, so both ends
        // must use the same ones to arrive at the same bytes.
        const int rv = gnutls_prf_rfc5705(c->tls, label.size(), label.data(), context.size(),
                                          reinterpret_cast<const char*>(context.data()), length,
                                          reinterpret_cast<char*>(out.data()));
        if (rv != 0) return w->fail_with(qz_base::Error(fmt::format("TLS exporter: {}", gnutls_strerror(rv))));
        w->complete(std::move(out));
      };
  co_return co_await detail::start_on<std::vector<std::uint8_t>>(c->strand, std::move(op));
}

// -----------------------------------------------------------------------------------------------
// Streams

SendStream::SendStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<StreamCore> core)
    : conn_(std::move(conn)), core_(std::move(core)) {}

// The stream held so far is released first, which finishes it as its destructor would. Without the
// self-assignment check, release() would finish the stream and leave this object empty.
SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    core_ = std::move(other.core_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

// Dropping a stream that was not finished ends it gracefully: bytes already queued are still sent,
// followed by the end mark. A caller who wants to abandon the data has to call reset() first.
void SendStream::release() noexcept {
  if (!core_ || !conn_) return;
  auto c = conn_->core;
  // Moving both members into the lambda leaves this object empty, so a second release() does
  // nothing. The flags are examined on the strand because they may be changing there right now,
  // and `h` keeps the connection owned until the end mark has been requested.
  boost::asio::post(c->strand, [c, s = std::move(core_), h = std::move(conn_)] {
    if (s->fin_requested || s->send_reset || s->closed || s->send_done) return;
    s->fin_requested = true;
    c->queue_for_send(*s);
    c->schedule_flush();
  });
}

std::int64_t SendStream::id() const noexcept { return core_ ? core_->id : -1; }

// The bytes are copied when the coroutine first runs, not when it is called, so the span must
// remain valid until the result is awaited.
boost::asio::awaitable<void> SendStream::write_all(std::span<const std::uint8_t> bytes) {
  co_await write_all(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

boost::asio::awaitable<void> SendStream::write_all(std::vector<std::uint8_t> bytes) {
  if (!core_) empty_handle();
  auto c = conn_->core;
  auto s = core_;
  auto keep = conn_;
  auto op = [c, s, bytes = std::move(bytes)](auto w) mutable {
    // Checked first so that the caller learns of the peer's stop, with its code where known,
    // rather than getting the general error for a closed stream.
    if (s->peer_stopped) {
      return w->fail_with(s->stop_code ? StreamError::stopped(*s->stop_code)
                                       : StreamError(StreamErrorKind::Stopped, 0, 0, "stream stopped by peer"));
    }
    if (s->fin_requested || s->send_reset || s->send_done) return w->fail_with(StreamError::closed());
    if (c->state != ConnCore::State::Established && c->state != ConnCore::State::Handshaking) {
      return w->fail(c->error_ptr());
    }
    // An empty write has nothing to wait for, but it comes after the checks, so on a finished or
    // stopped stream it fails like any other write.
    if (bytes.empty()) return w->complete(Unit{});
    s->writes.push_back(detail::PendingWrite{w, std::move(bytes)});
    c->push_writes(*s);
  };
  co_await detail::start_on<Unit>(c->strand, std::move(op));
}

boost::asio::awaitable<void> SendStream::finish() {
  if (!core_) empty_handle();
  auto c = conn_->core;
  auto s = core_;
  auto keep = conn_;
  auto op = [c, s](auto w) {
    if (s->fin_requested || s->send_reset || s->send_done) return w->fail_with(StreamError::closed());
    if (s->peer_stopped) {
      return w->fail_with(s->stop_code ? StreamError::stopped(*s->stop_code)
                                       : StreamError(StreamErrorKind::Stopped, 0, 0, "stream stopped by peer"));
    }
    if (c->state != ConnCore::State::Established && c->state != ConnCore::State::Handshaking) {
      return w->fail(c->error_ptr());
    }
    // Writes still waiting for room go first; finish takes effect after them.
    s->fin_requested = true;
    c->queue_for_send(*s);
    c->schedule_flush();
    // Completes as soon as the end is requested, not when the peer has everything; stopped() is
    // the call that waits for that. A second finish() fails as closed.
    w->complete(Unit{});
  };
  co_await detail::start_on<Unit>(c->strand, std::move(op));
}

void SendStream::reset(std::uint64_t code) {
  if (!core_) empty_handle();
  auto c = conn_->core;
  boost::asio::post(c->strand, [c, s = core_, h = conn_, code] {
    if (s->send_reset || s->send_done || s->closed || !c->conn) return;
    s->send_reset = true;
    // The library is told before the chunks are dropped, because it refers to bytes that were sent
    // but not acknowledged; freeing them first would leave it with dangling pointers.
    ngtcp2_conn_shutdown_stream_write(c->conn, s->id, code);
    s->chunks.clear();
    c->finish_send_side(*s, std::nullopt);
    c->schedule_flush();
  });
}

// Waits until the send side is over. The result is the peer's stop code, or empty when all data
// was acknowledged without a stop.
boost::asio::awaitable<std::optional<std::uint64_t>> SendStream::stopped() {
  if (!core_) empty_handle();
  auto c = conn_->core;
  auto s = core_;
  auto keep = conn_;
  auto op = [c, s](auto w) {
    // Comes before the connection check, so a stream that had ended still reports its result after
    // the connection has closed.
    if (s->send_done) return w->complete(s->stop_code);
    if (c->state != ConnCore::State::Established && c->state != ConnCore::State::Handshaking) {
      return w->fail(c->error_ptr());
    }
    s->stopped_waiters.push_back(w);
  };
  co_return co_await detail::start_on<std::optional<std::uint64_t>>(c->strand, std::move(op));
}

// Gives the count of acknowledged bytes at this moment. It does not fail on a closed connection,
// where it returns the last value reached.
boost::asio::awaitable<std::uint64_t> SendStream::acknowledged() {
  if (!core_) empty_handle();
  auto c = conn_->core;
  auto s = core_;
  auto keep = conn_;
  auto op = [s](auto w) { w->complete(s->acked); };
  co_return co_await detail::start_on<std::uint64_t>(c->strand, std::move(op));
}

RecvStream::RecvStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<StreamCore> core)
    : conn_(std::move(conn)), core_(std::move(core)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    core_ = std::move(other.core_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

// Drops what was not read and returns its flow-control credit. Unread bytes count against the
// windows, so 5000 abandoned bytes would otherwise leave the whole connection 5000 bytes less room
// for its other streams.
void RecvStream::release() noexcept {
  if (!core_ || !conn_) return;
  auto c = conn_->core;
  boost::asio::post(c->strand, [c, s = std::move(core_), h = std::move(conn_)] {
    s->discard = true;
    const std::size_t unread = s->readable();
    s->rbuf.clear();
    s->rpos = 0;
    if (unread > 0 && c->conn && !s->closed) {
      // Both windows are extended here because the peer has not been told to stop and may go on
      // sending on this stream. stop() extends only the connection's window, since it has shut the
      // stream down.
      ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, unread);
      ngtcp2_conn_extend_max_offset(c->conn, unread);
      c->schedule_flush();
    }
  });
}

std::int64_t RecvStream::id() const noexcept { return core_ ? core_->id : -1; }

// The data is written straight into the caller's memory on the strand, perhaps in several pieces,
// so `out` must stay valid until the awaited call ends.
boost::asio::awaitable<void> RecvStream::read_exact(std::span<std::uint8_t> out) {
  if (!core_) empty_handle();
  auto c = conn_->core;
  auto s = core_;
  auto keep = conn_;
  auto op = [c, s, out](WaiterPtr<Unit> w) {
    // A stream holds one pending read at a time. A second one fails as busy instead of queueing,
    // since the two would compete for the same bytes.
    if (s->read) return w->fail_with(StreamError::busy());
    if (out.empty()) return w->complete(Unit{});
    detail::PendingRead r;
    r.mode = detail::PendingRead::Mode::Exact;
    r.exact = w;
    r.out = out;
    s->read = std::move(r);
    // Bytes may already be buffered, or the stream may already have ended, so the new read is
    // looked at right away instead of at the next arrival.
    c->service_read(*s);
  };
  co_await detail::start_on<Unit>(c->strand, std::move(op));
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> RecvStream::read_some(std::size_t max) {
  if (!core_) empty_handle();
  auto c = conn_->core;
  auto s = core_;
  auto keep = conn_;
  auto op = [c, s, max](WaiterPtr<std::optional<std::vector<std::uint8_t>>> w) {
        if (s->read) return w->fail_with(StreamError::busy());
        detail::PendingRead r;
        r.mode = detail::PendingRead::Mode::Some;
        r.some = w;
        // A limit of 0 is raised to 1, because a read that may take no bytes could never make
        // progress.
        r.limit = std::max<std::size_t>(max, 1);
        s->read = std::move(r);
        c->service_read(*s);
      };
  co_return co_await detail::start_on<std::optional<std::vector<std::uint8_t>>>(c->strand, std::move(op));
}

boost::asio::awaitable<std::vector<std::uint8_t>> RecvStream::read_to_end(std::size_t limit) {
  if (!core_) empty_handle();
  auto c = conn_->core;
  auto s = core_;
  auto keep = conn_;
  auto op = [c, s, limit](WaiterPtr<std::vector<std::uint8_t>> w) {
        if (s->read) return w->fail_with(StreamError::busy());
        detail::PendingRead r;
        r.mode = detail::PendingRead::Mode::ToEnd;
        r.to_end = w;
        r.limit = limit;
        s->read = std::move(r);
        c->service_read(*s);
      };
  co_return co_await detail::start_on<std::vector<std::uint8_t>>(c->strand, std::move(op));
}

void RecvStream::stop(std::uint64_t code) {
  if (!core_) empty_handle();
  auto c = conn_->core;
  boost::asio::post(c->strand, [c, s = core_, h = conn_, code] {
    // After the end mark or a reset from the peer nothing more is coming, so there is nothing to
    // stop; data already buffered then stays readable.
    if (s->recv_stopped || s->fin_received || s->reset_code || s->closed || !c->conn) return;
    s->recv_stopped = true;
    ngtcp2_conn_shutdown_stream_read(c->conn, s->id, code);
    const std::size_t unread = s->readable();
    s->rbuf.clear();
    s->rpos = 0;
    if (unread > 0) ngtcp2_conn_extend_max_offset(c->conn, unread);
    // A read may be waiting for data that will not come any more, so it is served again now that
    // recv_stopped is set.
    c->service_read(*s);
    c->schedule_flush();
  });
}

}  // namespace qz_net::quic
