// Protocol state of endpoints, connections and streams. Private to net/quic: everything here is
// touched on the endpoint's strand only, except the members marked as guarded by a mutex.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "net/quic/endpoint.hpp"
#include "net/quic/waiter.hpp"

namespace qz_net::quic::detail {

using Unit = std::monostate;

inline constexpr std::size_t kCidLength = 16;
inline constexpr std::size_t kPacketBuffer = 1500;
inline constexpr std::size_t kRecvSlot = 2048;
inline constexpr std::size_t kTxBatch = 32;
inline constexpr std::size_t kHandshakeTxBatch = 4;

struct PendingRead {
  enum class Mode { Exact, Some, ToEnd } mode = Mode::Some;
  WaiterPtr<Unit> exact;
  WaiterPtr<std::optional<std::vector<std::uint8_t>>> some;
  WaiterPtr<std::vector<std::uint8_t>> to_end;
  std::span<std::uint8_t> out;
  std::size_t filled = 0;
  std::size_t limit = 0;
  std::vector<std::uint8_t> collected;
};

struct PendingWrite {
  WaiterPtr<Unit> waiter;
  std::vector<std::uint8_t> bytes;
};

struct StreamCore {
  std::int64_t id = -1;
  bool bidi = false;
  bool can_send = false;
  bool can_recv = false;

  // Send direction. chunks[0] starts at chunks_base; bytes up to `sent` were handed to the
  // library, which needs them untouched until they are acknowledged.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t chunks_base = 0;
  std::uint64_t queued_end = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_reset = false;        // reset() by us
  bool peer_stopped = false;      // the peer sent STOP_SENDING (code known once closed)
  std::optional<std::uint64_t> stop_code;
  bool send_done = false;         // finished and fully acknowledged
  bool flow_blocked = false;
  bool queued_for_send = false;
  std::deque<PendingWrite> writes;
  std::deque<WaiterPtr<std::optional<std::uint64_t>>> stopped_waiters;

  // Receive direction.
  std::vector<std::uint8_t> rbuf;
  std::size_t rpos = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  bool recv_stopped = false;      // stop() by us
  bool discard = false;           // the RecvStream handle was released
  std::optional<PendingRead> read;

  bool closed = false;            // the library forgot the stream

  std::size_t readable() const noexcept { return rbuf.size() - rpos; }
  std::uint64_t unacked() const noexcept { return queued_end - acked; }
  bool has_unsent() const noexcept { return sent < queued_end || (fin_requested && !fin_sent); }
};

struct ConnInfo {
  std::optional<ConnectionError> error;
  std::chrono::nanoseconds rtt{0};
  std::optional<std::size_t> max_datagram;
  std::vector<std::vector<std::uint8_t>> peer_certs;
  ConnectionStats stats;
};

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  enum class State { Handshaking, Established, Closing, Draining, Gone };

  ConnCore(std::shared_ptr<EndpointCore> ep, bool server, TransportConfig transport);
  ~ConnCore();

  // Strand-only state.
  std::shared_ptr<EndpointCore> ep;
  boost::asio::any_io_executor strand;
  bool server;
  TransportConfig transport;
  std::shared_ptr<const ClientConfig> client_config;
  std::shared_ptr<const ServerConfig> server_config;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  sockaddr_storage local_addr{};
  socklen_t local_len = 0;
  udp::endpoint remote;
  // How the peer's last accepted packet reached us, and so how this connection answers: a
  // datagram that did not decrypt for this connection never moves it off its path. A client
  // connection goes the way the socket knows its server until the server's first answer.
  Route route = Route::ByAddress;
  std::vector<std::string> cids;
  State state = State::Handshaking;
  bool handshake_completed_cb = false;
  bool handshake_reported = false;
  std::string verify_error;
  std::vector<std::uint8_t> close_packet;
  // While closing: the time between sendings of the close, and how many are still to go.
  std::chrono::nanoseconds close_repeat_every{0};
  int close_repeats_left = 0;
  int handles = 0;
  // A server connection its endpoint has taken on (its first packet was good): it holds a
  // handshake slot until the handshake ends, and it may be handed to accept().
  bool admitted = false;
  std::uint64_t dgram_id = 0;

  std::deque<WaiterPtr<Unit>> handshake_waiters;
  std::deque<WaiterPtr<std::optional<ConnectionError>>> closed_waiters;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::int64_t> send_queue;
  std::deque<std::shared_ptr<StreamCore>> incoming_bi, incoming_uni;
  std::deque<WaiterPtr<BiStream>> accept_bi_waiters;
  std::deque<WaiterPtr<RecvStream>> accept_uni_waiters;
  std::deque<WaiterPtr<BiStream>> open_bi_waiters;
  std::deque<WaiterPtr<SendStream>> open_uni_waiters;
  std::deque<WaiterPtr<std::vector<std::uint8_t>>> dgram_read_waiters;
  std::deque<std::pair<WaiterPtr<Unit>, std::vector<std::uint8_t>>> dgram_space_waiters;

  boost::asio::steady_timer timer;
  ngtcp2_tstamp timer_at = UINT64_MAX;
  std::uint64_t timer_gen = 0;

  // Sized at the first write: a connection refused by its first packet never needs it.
  std::vector<std::uint8_t> txbuf;
  std::vector<std::size_t> txlen;
  std::vector<udp::endpoint> txto;
  std::size_t tx_count = 0;
  bool waiting_writable = false;
  // The last flush left datagrams queued to keep room in the congestion window.
  bool datagrams_held = false;
  // The keep-alive is shortened while nothing else would end a stall: to a probe timeout,
  // doubled for each of the `stuck_pings` PINGs sent since, which showed as more in flight
  // than the `stuck_in_flight` seen before with no datagram sent beyond `stuck_datagrams_sent`.
  bool keep_alive_brought_forward = false;
  std::size_t stuck_pings = 0;
  std::uint64_t stuck_in_flight = 0;
  std::uint64_t stuck_datagrams_sent = 0;

  // Guarded by dgram_mu: both datagram queues, mirrored limits and the closed flag, so that
  // datagrams can be queued and taken from any thread without a hop onto the strand.
  mutable std::mutex dgram_mu;
  std::deque<std::vector<std::uint8_t>> dgram_out;
  std::size_t dgram_out_bytes = 0;
  std::deque<std::vector<std::uint8_t>> dgram_in;
  std::size_t dgram_in_bytes = 0;
  std::size_t dgram_max = 0;          // 0: no datagrams
  bool dgram_closed = false;
  std::shared_ptr<const ConnectionError> dgram_error;
  std::uint64_t dgrams_dropped = 0;

  // Guarded by info_mu: what the synchronous getters read.
  mutable std::mutex info_mu;
  ConnInfo info;

  std::atomic<bool> flush_posted{false};

  // Thread-safe.
  void schedule_flush();
  bool try_queue_datagram(std::span<const std::uint8_t> bytes);

  // Strand-only.
  void start_tls_client(const std::string& server_name);
  void start_tls_server();
  void on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from, Route arrived, ngtcp2_tstamp ts);
  void after_io();
  void flush();
  // What one flush carries from packet to packet. Never copied: the path points into its own
  // storage.
  struct FlushPass {
    FlushPass() = default;
    FlushPass(const FlushPass&) = delete;
    FlushPass& operator=(const FlushPass&) = delete;
    bool established = false;
    std::size_t batch = 0;  // packets written before the socket takes them
    ngtcp2_tstamp ts = 0;
    ngtcp2_path_storage ps{};
    ngtcp2_pkt_info pi{};
    // Inside a packet the library is building (after NGTCP2_ERR_WRITE_MORE) no other call is
    // allowed.
    bool coalescing = false;
    // The window room the packet being built may still take: the library checks the window
    // only before a packet and fills it whatever room is left.
    std::uint64_t budget = 0;
    bool held = false;             // a datagram waits to keep the keep-alive's room
    bool popped_datagram = false;  // room in the datagram queue for waiting senders
  };
  // What a write step of a flush did: wrote (or coalesced, or dropped) something, so the next
  // packet follows; wrote nothing, so the next kind of data may; ended the flush (the library
  // has nothing more to send now); failed the connection.
  enum class FlushStep { Wrote, NothingWritten, Done, Failed };
  void begin_flush(FlushPass& pass);
  // The window room a new packet may take.
  std::uint64_t packet_budget(const FlushPass& pass) const;
  // The next queued datagram, unless the hold-back of take_datagram keeps it.
  FlushStep write_datagram(FlushPass& pass);
  // Stream data of the next stream in turn, or what the library sends of its own.
  FlushStep write_stream(FlushPass& pass);
  std::shared_ptr<StreamCore> next_stream_to_send();
  // The packet just written into the batch goes with it.
  void queue_packet(const FlushPass& pass, std::size_t len);
  // Sends the batch and leaves the keep-alive what it needs to know.
  void end_flush(const FlushPass& pass);
  bool send_batch();
  void hold_keep_alive();
  // The next queued datagram when it fits `budget` and leaves the keep-alive its room; sets
  // `cost`, the room it takes, and `held` when one waits.
  std::optional<std::vector<std::uint8_t>> take_datagram(std::uint64_t budget, bool coalescing, std::size_t& cost,
                                                         bool& held);
  void arm_timer();
  void on_timer();
  void fail_connection(int liberr);
  void close_app(std::uint64_t code, const std::string& reason);
  void enter_closed(ConnectionError error, State next);
  void schedule_removal();
  void arm_closing_timer(std::chrono::nanoseconds wait);
  void publish_info();
  void check_handshake();
  void release_handle();
  // Frees what only a live connection needs (the library's state, the TLS session, the write
  // buffers) once the endpoint has forgotten the connection; handles may keep the rest.
  void release_protocol_state();

  std::shared_ptr<StreamCore> make_stream(std::int64_t id);
  void service_read(StreamCore& s);
  void consume(StreamCore& s, std::size_t n);
  void push_writes(StreamCore& s);
  void queue_for_send(StreamCore& s);
  void finish_send_side(StreamCore& s, std::optional<std::uint64_t> code);
  void fail_stream_waiters(StreamCore& s, const std::exception_ptr& error);
  void wake_dgram_space();
  std::size_t compute_max_datagram() const;
  std::exception_ptr error_ptr() const;

  // Library callbacks.
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void* user, void* stream_user);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                  void* user, void* stream_user);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                             void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                             void* user, void* stream_user);
  static int on_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t max, void* user);
  static int on_extend_max_local_uni(ngtcp2_conn*, std::uint64_t max, void* user);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max, void* user,
                                       void* stream_user);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t flags, const std::uint8_t* data, std::size_t len,
                              void* user);
  static int on_lost_datagram(ngtcp2_conn*, std::uint64_t id, void* user);
  static int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
  static int on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int on_verify(gnutls_session_t session);

  bool lost_stateless_reset = false;
  ConnectionStats counters;
};

struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnCore> c);
  ~ConnHandle();
  std::shared_ptr<ConnCore> core;
};

// How a new client Initial proved (or did not need to prove) its address.
struct AddressCheck {
  // The destination id of the client's very first Initial (before any Retry).
  ngtcp2_cid original_dcid{};
  // It came back with the token of our Retry.
  bool validated = false;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(std::unique_ptr<DatagramSocket> socket, std::shared_ptr<const qz_base::Clock> token_clock);
  // Wipes the keys.
  ~EndpointCore();

  boost::asio::any_io_executor strand;
  std::unique_ptr<DatagramSocket> socket;
  udp::endpoint local;
  std::array<std::uint8_t, 32> reset_secret{};
  // Seals Retry tokens; random for each endpoint, so tokens die with it.
  std::array<std::uint8_t, 32> token_key{};
  std::shared_ptr<const qz_base::Clock> token_clock;
  std::uint64_t retries_sent = 0;
  std::uint64_t tokens_refused = 0;
  // Stateless replies (Retry, INVALID_TOKEN close) are written here and sent at once.
  std::array<std::uint8_t, kPacketBuffer> stateless_buf{};

  // Guarded by config_mu (set from any thread, read on the strand).
  std::mutex config_mu;
  std::shared_ptr<const ServerConfig> server_config;
  std::shared_ptr<const ClientConfig> default_client;

  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  std::unordered_set<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> accept_queue;
  // Admitted server connections still in their handshake, oldest first.
  std::vector<std::shared_ptr<ConnCore>> handshakes;
  // Admitted handshakes that ended without a connection since memory was last given back.
  std::size_t abandoned = 0;
  std::deque<WaiterPtr<std::optional<Connection>>> accept_waiters;
  std::deque<WaiterPtr<Unit>> idle_waiters;
  bool closed = false;          // close(): no new connections
  bool released = false;        // no Endpoint handle left
  bool socket_closed = false;
  bool receiving = false;

  std::vector<std::uint8_t> rxbuf;
  std::vector<RecvSlot> slots;

  void start();
  void receive_loop();
  void on_readable();
  void dispatch(RecvSlot& slot, ngtcp2_tstamp ts, std::vector<std::shared_ptr<ConnCore>>& touched);
  // A stateless answer goes back the way (`arrived`) its Initial came.
  std::shared_ptr<ConnCore> accept_new(const std::uint8_t* data, std::size_t len, const udp::endpoint& from,
                                       Route arrived, ngtcp2_tstamp ts);
  // Nullopt when the Initial was answered statelessly (Retry, refused token) and goes no further.
  std::optional<AddressCheck> check_address(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, Route arrived);
  void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, Route arrived);
  void refuse_token(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, Route arrived);
  void send_stateless(std::size_t len, const udp::endpoint& to, Route route);
  ngtcp2_tstamp token_now() const;
  std::shared_ptr<ConnCore> server_connection(std::shared_ptr<const ServerConfig> config, const ngtcp2_pkt_hd& hd,
                                              const AddressCheck& check, const udp::endpoint& from,
                                              ngtcp2_tstamp ts);
  void admit(const std::shared_ptr<ConnCore>& conn);
  void handshake_over(const ConnCore& conn);
  std::shared_ptr<ConnCore> connect(std::shared_ptr<const ClientConfig> config, const udp::endpoint& remote,
                                    const std::string& server_name);
  void register_cid(const std::string& cid, const std::shared_ptr<ConnCore>& conn);
  void remove(const std::shared_ptr<ConnCore>& conn);
  void deliver_accepted();
  void maybe_shutdown();
  void close_all(std::uint64_t code, const std::string& reason);
};

struct EndpointHandle {
  explicit EndpointHandle(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  ~EndpointHandle();
  std::shared_ptr<EndpointCore> core;
};

ngtcp2_tstamp now_ts();
// Gives the memory malloc keeps free back to the system (where the C library can), off the
// calling thread.
void return_freed_memory();
std::string cid_key(const std::uint8_t* data, std::size_t len);

}  // namespace qz_net::quic::detail
