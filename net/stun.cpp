#include "net/stun.hpp"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/core.h>

#include "net/hostport.hpp"

namespace qz_net::stun {

namespace {

constexpr std::array<std::uint8_t, 4> kCookieBytes = {0x21, 0x12, 0xA4, 0x42};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void kernel_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw qz_base::Error("no random bytes for a transaction id", qz_base::IoError::last());
    }
    if (n == 0) {
      throw qz_base::Error("no random bytes for a transaction id",
                           qz_base::IoError(qz_base::IoKind::UnexpectedEof, "random source gave nothing"));
    }
    filled += static_cast<std::size_t>(n);
  }
}

std::atomic<RandomSource> g_random_source{nullptr};

std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace

std::optional<std::string> server_setting(std::string_view built_in) {
  const char* v = std::getenv("QUENZEL_STUN_SERVER");
  if (v == nullptr) return std::string(built_in);
  std::string s(v);
  if (s.empty() || s == "none") return std::nullopt;
  return s;
}

std::string to_text(const Endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

void getrandom(std::span<std::uint8_t> out) {
  RandomSource source = g_random_source.load();
  if (source != nullptr) {
    source(out);
  } else {
    kernel_random(out);
  }
}

TransactionId new_transaction_id() {
  TransactionId id;
  getrandom(id);
  return id;
}

RandomSource set_random_source(RandomSource source) { return g_random_source.exchange(source); }

Bytes xor_encode(const Endpoint& address, const TransactionId& id) {
  const std::uint16_t port = address.port() ^ static_cast<std::uint16_t>(kMagicCookie >> 16);
  Bytes out;
  if (address.address().is_v4()) {
    out.reserve(8);
    out = {0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    auto bytes = address.address().to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) out.push_back(bytes[i] ^ kCookieBytes[i]);
  } else {
    out.reserve(20);
    out = {0, 2, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    auto bytes = address.address().to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) {
      std::uint8_t mask = i < 4 ? kCookieBytes[i] : id[i - 4];
      out.push_back(bytes[i] ^ mask);
    }
  }
  return out;
}

std::optional<Endpoint> xor_mapped(ByteView value, const TransactionId& id) {
  if (value.size() < 8) return std::nullopt;
  const std::uint16_t port = be16(&value[2]) ^ static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (value[1] == 1) {
    boost::asio::ip::address_v4::bytes_type bytes;
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = value[4 + i] ^ kCookieBytes[i];
    return Endpoint(boost::asio::ip::address_v4(bytes), port);
  }
  if (value[1] == 2 && value.size() >= 20) {
    boost::asio::ip::address_v6::bytes_type bytes;
    for (std::size_t i = 0; i < 16; ++i) {
      std::uint8_t mask = i < 4 ? kCookieBytes[i] : id[i - 4];
      bytes[i] = value[4 + i] ^ mask;
    }
    return Endpoint(boost::asio::ip::address_v6(bytes), port);
  }
  return std::nullopt;
}

std::uint16_t message_type(ByteView datagram) { return be16(datagram.data()); }
std::uint16_t message_length(ByteView datagram) { return be16(datagram.data() + 2); }

bool has_cookie(ByteView datagram) {
  return datagram.size() >= 8 && std::memcmp(datagram.data() + 4, kCookieBytes.data(), 4) == 0;
}

bool id_matches(ByteView datagram, const TransactionId& id) {
  return datagram.size() >= kHeaderSize && std::memcmp(datagram.data() + 8, id.data(), id.size()) == 0;
}

std::optional<std::vector<Attribute>> attributes(ByteView datagram) {
  if (datagram.size() < kHeaderSize) return std::nullopt;
  const std::size_t length = message_length(datagram);
  if (datagram.size() < kHeaderSize + length) return std::nullopt;
  std::vector<Attribute> out;
  if (length < 4) return out;
  const std::uint8_t* area = datagram.data() + kHeaderSize;
  std::size_t offset = 0;
  while (length - offset >= 4) {
    const std::uint16_t type = be16(area + offset);
    const std::size_t value_length = be16(area + offset + 2);
    if (offset + 4 + value_length > length) return std::nullopt;
    out.push_back(Attribute{type, ByteView(area + offset + 4, value_length), kHeaderSize + offset});
    offset += 4 + pad4(value_length);
    if (offset >= length) break;
  }
  return out;
}

const Attribute* first(const std::vector<Attribute>& attrs, std::uint16_t type) {
  for (const auto& attr : attrs) {
    if (attr.type == type) return &attr;
  }
  return nullptr;
}

bool is_stun_message(ByteView datagram) {
  if (datagram.size() < kHeaderSize) return false;
  // Every message type this system meets has a first byte of at most 3; QUIC greases its fixed
  // bit, so a looser first-byte test would take some QUIC packets for STUN.
  if (datagram[0] > 3) return false;
  if (!has_cookie(datagram)) return false;
  const std::size_t length = message_length(datagram);
  return length % 4 == 0 && kHeaderSize + length == datagram.size();
}

std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data) {
  std::array<std::uint8_t, 20> out{};
  unsigned int out_len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
           &out_len) == nullptr ||
      out_len != out.size()) {
    throw qz_base::Error("HMAC-SHA1 failed");
  }
  return out;
}

bool integrity_valid(ByteView datagram, ByteView key) {
  auto attrs = attributes(datagram);
  if (!attrs) return false;
  const Attribute* mi = first(*attrs, kAttrMessageIntegrity);
  if (mi == nullptr || mi->value.size() != 20) return false;
  // The HMAC covers everything before the attribute, with the length field counting up to the
  // attribute's end (so a FINGERPRINT after it does not change the digest).
  Bytes covered(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(mi->offset));
  const std::size_t counted = mi->offset + 24 - kHeaderSize;
  covered[2] = static_cast<std::uint8_t>(counted >> 8);
  covered[3] = static_cast<std::uint8_t>(counted);
  auto digest = hmac_sha1(key, covered);
  return CRYPTO_memcmp(digest.data(), mi->value.data(), digest.size()) == 0;
}

std::array<std::uint8_t, 20> binding_request(const TransactionId& id) {
  std::array<std::uint8_t, 20> out{};
  out[0] = 0x00;
  out[1] = 0x01;
  std::memcpy(out.data() + 4, kCookieBytes.data(), 4);
  std::memcpy(out.data() + 8, id.data(), id.size());
  return out;
}

std::vector<std::string_view> servers(std::string_view configured) {
  if (configured == kDefaultServer) return {configured, kSecondServer};
  return {configured};
}

std::vector<Endpoint> resolve(std::string_view host_port) {
  const auto parts = hostport::split(host_port);
  if (!parts) throw qz_base::Error("invalid socket address syntax");
  const std::string host(parts->host);
  const std::string port = std::to_string(parts->port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) throw qz_base::IoError::last();
    throw qz_base::Error(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  std::vector<Endpoint> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Endpoint ep;
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  return out;
}

std::optional<Endpoint> local_address(int fd) {
  Endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(fd, ep.data(), &len) != 0) return std::nullopt;
  if (ep.data()->sa_family != AF_INET && ep.data()->sa_family != AF_INET6) return std::nullopt;
  ep.resize(len);
  return ep;
}

std::int64_t receive_timeout_us(int fd) {
  timeval tv{};
  socklen_t len = sizeof(tv);
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) throw qz_base::IoError::last();
  return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
}

void set_receive_timeout_us(int fd, std::int64_t us) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) throw qz_base::IoError::last();
}

void send_datagram(int fd, ByteView data, const Endpoint& to) {
  for (;;) {
    ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size()));
    if (n >= 0) return;
    if (errno == EINTR) continue;
    throw qz_base::IoError::last();
  }
}

std::size_t receive_datagram(int fd, std::span<std::uint8_t> buffer, Endpoint& from) {
  for (;;) {
    Endpoint source;
    socklen_t len = static_cast<socklen_t>(source.capacity());
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, source.data(), &len);
    if (n >= 0) {
      source.resize(len);
      from = source;
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    throw qz_base::IoError::last();
  }
}

std::optional<Endpoint> binding_success_address(ByteView datagram, const TransactionId& id) {
  if (datagram.size() < kHeaderSize) return std::nullopt;
  if (message_type(datagram) != kBindingSuccess || !has_cookie(datagram) || !id_matches(datagram, id)) {
    return std::nullopt;
  }
  const std::size_t length = message_length(datagram);
  if (kHeaderSize + length > datagram.size() || length < 4) return std::nullopt;
  const std::uint8_t* area = datagram.data() + kHeaderSize;
  std::size_t offset = 0;
  while (length - offset >= 4) {
    const std::uint16_t type = be16(area + offset);
    const std::size_t value_length = be16(area + offset + 2);
    if (offset + 4 + value_length > length) return std::nullopt;
    if (type == kAttrXorMappedAddress) return xor_mapped(ByteView(area + offset + 4, value_length), id);
    offset += 4 + pad4(value_length);
    if (offset >= length) break;
  }
  return std::nullopt;
}

Endpoint reflexive_address(int fd, std::string_view server) {
  const auto resolved = resolve(server);
  const auto local = local_address(fd);
  const bool want_v6 = local && local->address().is_v6();
  std::optional<Endpoint> target;
  for (const auto& ep : resolved) {
    if (ep.address().is_v6() == want_v6) {
      target = ep;
      break;
    }
  }
  if (!target) throw qz_base::Error(fmt::format("{} resolved to no address of the right family", server));

  const std::int64_t saved = receive_timeout_us(fd);
  set_receive_timeout_us(fd, 700'000);
  struct Restore {
    int fd;
    std::int64_t us;
    ~Restore() {
      try {
        set_receive_timeout_us(fd, us);
      } catch (...) {
      }
    }
  } restore{fd, saved};

  std::exception_ptr last;
  std::array<std::uint8_t, 1500> buffer{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    const TransactionId id = new_transaction_id();
    try {
      send_datagram(fd, binding_request(id), *target);
    } catch (const qz_base::IoError&) {
      last = std::current_exception();
      continue;
    }
    buffer.fill(0);
    Endpoint from;
    std::size_t n = 0;
    try {
      n = receive_datagram(fd, buffer, from);
    } catch (const qz_base::IoError&) {
      last = std::current_exception();
      continue;
    }
    if (from != *target) continue;
    if (auto mapped = binding_success_address(ByteView(buffer.data(), n), id)) return *mapped;
  }
  if (last) std::rethrow_exception(last);
  throw qz_base::Error(fmt::format("{} did not answer", server));
}

}  // namespace qz_net::stun
