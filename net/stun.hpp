// STUN (RFC 5389) pieces the NAT-traversal toolkit shares: the XOR address codec, the bounded
// attribute walk, MESSAGE-INTEGRITY, the blocking Binding exchange that learns a socket's public
// address, the choice of STUN servers for a configured server text and the transaction-id source.
//
// Everything here is a plain function without state. The blocking exchange works on a UDP socket
// descriptor in blocking mode that the caller owns and lends to it exclusively: every datagram
// that arrives during the exchange is consumed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"

namespace qz_net::stun {

using Endpoint = boost::asio::ip::udp::endpoint;
using TransactionId = std::array<std::uint8_t, 12>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

// Message types.
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;

// Attribute types.
inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrUsername = 0x0006;
inline constexpr std::uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kAttrErrorCode = 0x0009;
inline constexpr std::uint16_t kAttrRealm = 0x0014;
inline constexpr std::uint16_t kAttrNonce = 0x0015;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrFingerprint = 0x8028;

// The built-in STUN servers. They are settings: nothing in the toolkit contacts them unless the
// configured text is exactly kDefaultServer, and tests never use them.
inline constexpr std::string_view kDefaultServer = "stun.cloudflare.com:3478";
inline constexpr std::string_view kSecondServer = "stun.l.google.com:19302";

// The STUN server a program asks: QUENZEL_STUN_SERVER when it is set ("none" or empty: no STUN
// at all), else `built_in`.
std::optional<std::string> server_setting(std::string_view built_in);

// An endpoint as text: "1.2.3.4:5" or "[::1]:5".
std::string to_text(const Endpoint& endpoint);

// Fills `out` with bytes from the kernel's random source (getrandom(2), retried when
// interrupted). There is no fallback: when no random bytes can be had it throws IoError
// ("no random bytes for a transaction id: ..."), and the exchange that wanted the id fails. An id
// that could be guessed would let an off-path sender forge replies.
void getrandom(std::span<std::uint8_t> out);
// A fresh transaction id from getrandom().
TransactionId new_transaction_id();

// Replaces the random source getrandom() uses and returns the previous one; null restores the
// kernel's. Only for tests that need to see the exchanges fail without random bytes.
using RandomSource = void (*)(std::span<std::uint8_t> out);
RandomSource set_random_source(RandomSource source);

// The XOR address attribute value (XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS):
// 8 bytes for IPv4, 20 for IPv6. IPv6 flow information and scope are neither written nor read.
Bytes xor_encode(const Endpoint& address, const TransactionId& id);
// None for a value shorter than 8 bytes, an unknown family, or an IPv6 value under 20 bytes.
std::optional<Endpoint> xor_mapped(ByteView value, const TransactionId& id);

// One attribute of a message; `value` points into the datagram it was read from.
struct Attribute {
  std::uint16_t type;
  ByteView value;
  std::size_t offset;  // of the attribute's header, from the start of the datagram
};

// The message header fields, read without any check but the size.
std::uint16_t message_type(ByteView datagram);      // bytes 0-1; needs 2 bytes
std::uint16_t message_length(ByteView datagram);    // bytes 2-3; needs 4 bytes
bool has_cookie(ByteView datagram);                 // bytes 4-7 are the magic cookie
bool id_matches(ByteView datagram, const TransactionId& id);  // bytes 8-19; false when short

// The attribute list of a message, every length bounded by the declared message length L:
// none when the datagram is shorter than 20 bytes or than 20 + L, or when an attribute runs past
// L; empty when L is below 4. Up to 3 trailing bytes, and the last attribute's padding, may be
// missing. Bytes after 20 + L are ignored.
std::optional<std::vector<Attribute>> attributes(ByteView datagram);

// The first attribute of `type`, or null.
const Attribute* first(const std::vector<Attribute>& attrs, std::uint16_t type);

// Whether a datagram on the shared media port is a STUN message: at least 20 bytes, the top two
// bits of the first byte zero, the magic cookie in bytes 4-7, a declared length that is a multiple
// of 4 and exactly fills the datagram. QUIC packets (whose fixed bit may be greased) fail at least
// one of these.
bool is_stun_message(ByteView datagram);

// HMAC-SHA1 for MESSAGE-INTEGRITY.
std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data);

// RFC 5389 section 15.4: the message carries a MESSAGE-INTEGRITY attribute whose HMAC, keyed with
// `key`, covers the message up to that attribute with the length field counting up to its end.
// Attributes after it (FINGERPRINT) are ignored. False for a message without one.
bool integrity_valid(ByteView datagram, ByteView key);

// The 20-byte Binding request with no attributes.
std::array<std::uint8_t, 20> binding_request(const TransactionId& id);

// The server texts to ask for a configured one: kDefaultServer gives it and kSecondServer;
// any other text gives itself, unparsed. The views refer to `configured` and the constants.
std::vector<std::string_view> servers(std::string_view configured);

// Resolves "host:port" (IPv6 literals in brackets) with the system resolver, blocking. Errors:
// "invalid socket address syntax" for a text without a port, the resolver's own text otherwise.
std::vector<Endpoint> resolve(std::string_view host_port);

// The XOR-MAPPED-ADDRESS of a Binding success response to `id`: at least 20 bytes, type 0x0101,
// the cookie and the id, a declared length L of at least 4 with 20 + L within the datagram, and
// well-formed attributes up to the first XOR-MAPPED-ADDRESS, which must decode. None otherwise.
std::optional<Endpoint> binding_success_address(ByteView datagram, const TransactionId& id);

// Helpers for a blocking UDP descriptor, shared with the TURN transactions.
// The socket's local address, or none when it cannot be read.
std::optional<Endpoint> local_address(int fd);
// The receive time-out (SO_RCVTIMEO) in microseconds, 0 meaning none; throws IoError.
std::int64_t receive_timeout_us(int fd);
void set_receive_timeout_us(int fd, std::int64_t us);
// One sendto; throws IoError.
void send_datagram(int fd, ByteView data, const Endpoint& to);
// One recvfrom into `buffer`; the byte count (at most the buffer's size) and the source, or the
// IoError of the receive (a time-out reads as "Resource temporarily unavailable (os error 11)").
std::size_t receive_datagram(int fd, std::span<std::uint8_t> buffer, Endpoint& from);

// The blocking Binding exchange: resolves `server`, takes its first address of the socket's
// family, and makes up to 3 attempts with a 700 ms receive wait each. Only a Binding success from
// that exact address with this attempt's transaction id and a well-formed XOR-MAPPED-ADDRESS
// counts. The socket's receive time-out is put back on every path. Errors:
// "{} resolved to no address of the right family", "{} did not answer", or the OS error of the
// last failed send or receive (the time-out included); a failure of the random source ends the
// exchange at once.
Endpoint reflexive_address(int fd, std::string_view server);

}  // namespace qz_net::stun
