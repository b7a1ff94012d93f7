// The TURN (RFC 5766) client: the messages a media socket needs, with long-term credentials, and
// the blocking Allocate transaction made while the socket is bound and not yet shared.
//
// A client subset only: UDP allocations, permissions, Refresh, Send and Data indications. No
// channel is ever bound (relayed data always travels in indications), and FINGERPRINT is neither
// written nor required.
//
// What a reply must show before it is believed: the transaction id of the request, the address
// the request went to (the blocking transactions check the source; the shared socket and the
// refresher only forward datagrams from the server), and for a success response to an
// authenticated request a MESSAGE-INTEGRITY made with the same long-term key. A 401/438
// challenge cannot carry integrity (the client has no key for its new nonce yet) and is taken
// without it, as the protocol intends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "net/stun.hpp"

namespace qz_net::turn {

using stun::ByteView;
using stun::Bytes;
using stun::Endpoint;
using stun::TransactionId;

// Message types.
inline constexpr std::uint16_t kAllocate = 0x0003;
inline constexpr std::uint16_t kRefresh = 0x0004;
inline constexpr std::uint16_t kCreatePermission = 0x0008;
inline constexpr std::uint16_t kSendIndication = 0x0016;
inline constexpr std::uint16_t kDataIndication = 0x0017;
inline constexpr std::uint16_t kAllocateSuccess = 0x0103;
inline constexpr std::uint16_t kRefreshSuccess = 0x0104;
inline constexpr std::uint16_t kCreatePermissionSuccess = 0x0108;

// Attribute types beyond those of stun.hpp.
inline constexpr std::uint16_t kAttrLifetime = 0x000D;
inline constexpr std::uint16_t kAttrXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kAttrData = 0x0013;
inline constexpr std::uint16_t kAttrXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kAttrRequestedTransport = 0x0019;

inline constexpr std::chrono::seconds kDefaultLifetime{600};

// Overwrites a secret text before it is released.
void wipe(std::string& secret) noexcept;

// Relay settings. The credential is wiped when the value is released.
struct TurnConfig {
  std::string server;    // "host:port" of the primary server
  std::string username;
  std::string credential;  // the password
  std::vector<std::string> fallback_servers;

  TurnConfig() = default;
  TurnConfig(std::string server, std::string username, std::string credential,
             std::vector<std::string> fallback_servers = {});
  TurnConfig(const TurnConfig&) = default;
  TurnConfig(TurnConfig&&) noexcept = default;
  TurnConfig& operator=(const TurnConfig&) = default;
  TurnConfig& operator=(TurnConfig&&) noexcept = default;
  ~TurnConfig();
};

// A granted allocation and the challenge it was granted under.
struct Allocation {
  std::string realm;
  std::string nonce;
  std::chrono::seconds lifetime{kDefaultLifetime};
  Endpoint relayed;
  std::optional<Endpoint> mapped;
};

struct Challenge {
  std::string realm;
  std::string nonce;
};

struct Attr {
  std::uint16_t type;
  Bytes value;
  bool operator==(const Attr&) const = default;
};

// The 16-byte long-term key: MD5 of "user:realm:password" (the password as given). Callers wipe
// it after use; it is never stored.
using Key = std::array<std::uint8_t, 16>;
Key integrity_key(std::string_view username, std::string_view realm, std::string_view password);

// Writers; each returns the finished datagram. With a key, MESSAGE-INTEGRITY comes last and the
// length field counts it before the HMAC is taken.
Bytes encode(std::uint16_t type, const TransactionId& id, const std::vector<Attr>& attrs, const Key* key);
Bytes allocate_unauth(const TransactionId& id);
Bytes allocate_request(const TransactionId& id, std::string_view username, std::string_view password,
                       std::string_view realm, std::string_view nonce);
Bytes refresh_request(const TransactionId& id, std::string_view username, std::string_view password,
                      std::string_view realm, std::string_view nonce, std::optional<std::uint32_t> lifetime);
Bytes create_permission_request(const TransactionId& id, std::string_view username, std::string_view password,
                                std::string_view realm, std::string_view nonce,
                                const boost::asio::ip::address& peer);
Bytes send_indication(const TransactionId& id, const Endpoint& peer, ByteView payload);

// Readers. None for anything malformed, truncated or foreign; they never throw.
std::optional<std::vector<Attr>> parse_attrs(ByteView datagram);
// A 401 or 438 error response to `id` with a UTF-8 REALM and NONCE.
std::optional<Challenge> unauthorized_from(ByteView datagram, const TransactionId& id);
// An Allocate success for `id` with a decodable XOR-RELAYED-ADDRESS and a MESSAGE-INTEGRITY
// valid under `key`; `realm` and `nonce` are moved into the result.
std::optional<Allocation> allocation_from(ByteView datagram, const TransactionId& id, std::string realm,
                                          std::string nonce, const Key& key);
// A Refresh success for `id` with a MESSAGE-INTEGRITY valid under `key`; the granted lifetime.
std::optional<std::chrono::seconds> refresh_success_from(ByteView datagram, const TransactionId& id,
                                                         const Key& key);
// A Data indication: the peer and a view of the payload inside `datagram`.
struct DataIndication {
  Endpoint peer;
  ByteView payload;
};
std::optional<DataIndication> data_indication_from(ByteView datagram);
// The code of an error response to `id` (class bits 0x0110) with a readable ERROR-CODE.
std::optional<int> error_code_from(ByteView datagram, const TransactionId& id);
// "runt ({} bytes)", "error {} (type {:#06x})" or "type {:#06x}".
std::string describe_turn_reply(ByteView datagram, const TransactionId& id);

// Blocking transactions on a UDP descriptor lent exclusively to the caller.

// The first datagram from `server` carrying `id` within 700 ms, or none. Datagrams from any other
// source, runts and other ids are consumed and dropped.
std::optional<Bytes> recv_matching(int fd, const TransactionId& id, const Endpoint& server);
// Throws away whatever is queued on the socket.
void drain(int fd);
// The server's addresses of the local socket's family (IPv4 when `local` is none), sorted and
// without duplicates; "{} resolved to no address of the right family" when none is left.
std::vector<Endpoint> resolve_servers(std::string_view server, const std::optional<Endpoint>& local);
// The Allocate transaction: up to 3 attempts of unauthenticated Allocate, 401 challenge and
// authenticated Allocate. Fails with the cause of the last attempt.
Allocation allocate_at(int fd, const TurnConfig& config, const Endpoint& server);

}  // namespace qz_net::turn
