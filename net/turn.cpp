#include "net/turn.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace qz_net::turn {

namespace {

void put16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The first attribute of `type` in a readable list.
const Attr* first_attr(const std::vector<Attr>& attrs, std::uint16_t type) {
  for (const auto& attr : attrs) {
    if (attr.type == type) return &attr;
  }
  return nullptr;
}

std::optional<int> error_code_of(const std::vector<Attr>& attrs) {
  for (const auto& attr : attrs) {
    if (attr.type == stun::kAttrErrorCode && attr.value.size() >= 4) {
      return (attr.value[2] & 7) * 100 + attr.value[3];
    }
  }
  return std::nullopt;
}

bool valid_utf8(const Bytes& bytes) {
  return qz_base::utf8::is_valid(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::chrono::seconds lifetime_of(const std::vector<Attr>& attrs) {
  const Attr* lifetime = first_attr(attrs, kAttrLifetime);
  if (lifetime == nullptr || lifetime->value.size() < 4) return kDefaultLifetime;
  const auto& v = lifetime->value;
  const std::uint32_t secs = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
  return std::chrono::seconds(secs);
}

std::optional<Endpoint> first_address(const std::vector<Attr>& attrs, std::uint16_t type, const TransactionId& id) {
  for (const auto& attr : attrs) {
    if (attr.type != type) continue;
    if (auto ep = stun::xor_mapped(attr.value, id)) return ep;
  }
  return std::nullopt;
}

TransactionId id_of(ByteView datagram) {
  TransactionId id;
  std::memcpy(id.data(), datagram.data() + 8, id.size());
  return id;
}

// Wipes the key when it goes out of scope.
struct ScopedKey {
  Key key;
  ~ScopedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

void wipe(std::string& secret) noexcept {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

TurnConfig::TurnConfig(std::string server_, std::string username_, std::string credential_,
                       std::vector<std::string> fallback_servers_)
    : server(std::move(server_)),
      username(std::move(username_)),
      credential(std::move(credential_)),
      fallback_servers(std::move(fallback_servers_)) {}

TurnConfig::~TurnConfig() { wipe(credential); }

Key integrity_key(std::string_view username, std::string_view realm, std::string_view password) {
  Key key{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw qz_base::Error("MD5 failed");
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, username.data(), username.size()) == 1 &&
            EVP_DigestUpdate(ctx, ":", 1) == 1 && EVP_DigestUpdate(ctx, realm.data(), realm.size()) == 1 &&
            EVP_DigestUpdate(ctx, ":", 1) == 1 && EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, key.data(), &len) == 1 && len == key.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) throw qz_base::Error("MD5 failed");
  return key;
}

Bytes encode(std::uint16_t type, const TransactionId& id, const std::vector<Attr>& attrs, const Key* key) {
  std::size_t size = stun::kHeaderSize;
  for (const auto& attr : attrs) {
    if (attr.value.size() > 0xFFFF) throw qz_base::Error("STUN attribute too large");
    size += 4 + ((attr.value.size() + 3) & ~std::size_t{3});
  }
  if (key != nullptr) size += 24;
  if (size - stun::kHeaderSize > 0xFFFF) throw qz_base::Error("STUN message too large");
  Bytes out;
  out.reserve(size);
  out.resize(stun::kHeaderSize);
  put16(out, 0, type);
  put16(out, 2, static_cast<std::uint16_t>(size - stun::kHeaderSize));
  out[4] = 0x21;
  out[5] = 0x12;
  out[6] = 0xA4;
  out[7] = 0x42;
  std::memcpy(out.data() + 8, id.data(), id.size());
  for (const auto& attr : attrs) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    put16(out, at, attr.type);
    put16(out, at + 2, static_cast<std::uint16_t>(attr.value.size()));
    out.insert(out.end(), attr.value.begin(), attr.value.end());
    out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  }
  if (key != nullptr) {
    auto mac = stun::hmac_sha1(ByteView(key->data(), key->size()), out);
    out.insert(out.end(), {0x00, 0x08, 0x00, 0x14});
    out.insert(out.end(), mac.begin(), mac.end());
  }
  return out;
}

namespace {
const Bytes kUdpTransport = {17, 0, 0, 0};

Bytes authenticated(std::uint16_t type, const TransactionId& id, std::vector<Attr> attrs, std::string_view username,
                    std::string_view password, std::string_view realm, std::string_view nonce) {
  attrs.push_back({stun::kAttrUsername, text_bytes(username)});
  attrs.push_back({stun::kAttrRealm, text_bytes(realm)});
  attrs.push_back({stun::kAttrNonce, text_bytes(nonce)});
  ScopedKey key{integrity_key(username, realm, password)};
  return encode(type, id, attrs, &key.key);
}
}  // namespace

Bytes allocate_unauth(const TransactionId& id) {
  return encode(kAllocate, id, {{kAttrRequestedTransport, kUdpTransport}}, nullptr);
}

Bytes allocate_request(const TransactionId& id, std::string_view username, std::string_view password,
                       std::string_view realm, std::string_view nonce) {
  return authenticated(kAllocate, id, {{kAttrRequestedTransport, kUdpTransport}}, username, password, realm, nonce);
}

Bytes refresh_request(const TransactionId& id, std::string_view username, std::string_view password,
                      std::string_view realm, std::string_view nonce, std::optional<std::uint32_t> lifetime) {
  std::vector<Attr> attrs;
  if (lifetime) {
    const std::uint32_t v = *lifetime;
    attrs.push_back({kAttrLifetime, {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}});
  }
  return authenticated(kRefresh, id, std::move(attrs), username, password, realm, nonce);
}

Bytes create_permission_request(const TransactionId& id, std::string_view username, std::string_view password,
                                std::string_view realm, std::string_view nonce,
                                const boost::asio::ip::address& peer) {
  return authenticated(kCreatePermission, id, {{kAttrXorPeerAddress, stun::xor_encode(Endpoint(peer, 0), id)}},
                       username, password, realm, nonce);
}

Bytes send_indication(const TransactionId& id, const Endpoint& peer, ByteView payload) {
  return encode(kSendIndication, id,
                {{kAttrXorPeerAddress, stun::xor_encode(peer, id)}, {kAttrData, Bytes(payload.begin(), payload.end())}},
                nullptr);
}

std::optional<std::vector<Attr>> parse_attrs(ByteView datagram) {
  auto views = stun::attributes(datagram);
  if (!views) return std::nullopt;
  std::vector<Attr> out;
  out.reserve(views->size());
  for (const auto& view : *views) out.push_back({view.type, Bytes(view.value.begin(), view.value.end())});
  return out;
}

std::optional<Challenge> unauthorized_from(ByteView datagram, const TransactionId& id) {
  if (datagram.size() < stun::kHeaderSize || !stun::id_matches(datagram, id)) return std::nullopt;
  if ((stun::message_type(datagram) & 0x0110) != 0x0110) return std::nullopt;
  auto attrs = parse_attrs(datagram);
  if (!attrs) return std::nullopt;
  auto code = error_code_of(*attrs);
  if (!code || (*code != 401 && *code != 438)) return std::nullopt;
  const Attr* realm = first_attr(*attrs, stun::kAttrRealm);
  const Attr* nonce = first_attr(*attrs, stun::kAttrNonce);
  if (realm == nullptr || nonce == nullptr || !valid_utf8(realm->value) || !valid_utf8(nonce->value)) {
    return std::nullopt;
  }
  return Challenge{std::string(realm->value.begin(), realm->value.end()),
                   std::string(nonce->value.begin(), nonce->value.end())};
}

std::optional<Allocation> allocation_from(ByteView datagram, const TransactionId& id, std::string realm,
                                          std::string nonce, const Key& key) {
  if (datagram.size() < stun::kHeaderSize || stun::message_type(datagram) != kAllocateSuccess ||
      !stun::id_matches(datagram, id)) {
    return std::nullopt;
  }
  auto attrs = parse_attrs(datagram);
  if (!attrs) return std::nullopt;
  auto relayed = first_address(*attrs, kAttrXorRelayedAddress, id);
  if (!relayed) return std::nullopt;
  if (!stun::integrity_valid(datagram, ByteView(key.data(), key.size()))) return std::nullopt;
  Allocation out;
  out.realm = std::move(realm);
  out.nonce = std::move(nonce);
  out.lifetime = lifetime_of(*attrs);
  out.relayed = *relayed;
  out.mapped = first_address(*attrs, stun::kAttrXorMappedAddress, id);
  return out;
}

std::optional<std::chrono::seconds> refresh_success_from(ByteView datagram, const TransactionId& id,
                                                         const Key& key) {
  if (datagram.size() < stun::kHeaderSize || stun::message_type(datagram) != kRefreshSuccess ||
      !stun::id_matches(datagram, id)) {
    return std::nullopt;
  }
  auto attrs = parse_attrs(datagram);
  if (!attrs) return std::nullopt;
  if (!stun::integrity_valid(datagram, ByteView(key.data(), key.size()))) return std::nullopt;
  return lifetime_of(*attrs);
}

std::optional<DataIndication> data_indication_from(ByteView datagram) {
  if (datagram.size() < stun::kHeaderSize || stun::message_type(datagram) != kDataIndication ||
      !stun::has_cookie(datagram)) {
    return std::nullopt;
  }
  auto attrs = stun::attributes(datagram);
  if (!attrs) return std::nullopt;
  const TransactionId id = id_of(datagram);
  std::optional<Endpoint> peer;
  for (const auto& attr : *attrs) {
    if (attr.type != kAttrXorPeerAddress) continue;
    if ((peer = stun::xor_mapped(attr.value, id))) break;
  }
  const stun::Attribute* data = stun::first(*attrs, kAttrData);
  if (!peer || data == nullptr) return std::nullopt;
  return DataIndication{*peer, data->value};
}

std::optional<int> error_code_from(ByteView datagram, const TransactionId& id) {
  if (datagram.size() < stun::kHeaderSize || !stun::id_matches(datagram, id)) return std::nullopt;
  if ((stun::message_type(datagram) & 0x0110) != 0x0110) return std::nullopt;
  auto attrs = parse_attrs(datagram);
  if (!attrs) return std::nullopt;
  return error_code_of(*attrs);
}

std::string describe_turn_reply(ByteView datagram, const TransactionId& id) {
  if (datagram.size() < stun::kHeaderSize) return fmt::format("runt ({} bytes)", datagram.size());
  const std::uint16_t type = stun::message_type(datagram);
  if (auto code = error_code_from(datagram, id)) return fmt::format("error {} (type {:#06x})", *code, type);
  return fmt::format("type {:#06x}", type);
}

std::optional<Bytes> recv_matching(int fd, const TransactionId& id, const Endpoint& server) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(700);
  Bytes buffer(1500);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    Endpoint from;
    std::size_t n = 0;
    try {
      stun::set_receive_timeout_us(fd, left.count());
      n = stun::receive_datagram(fd, buffer, from);
    } catch (const qz_base::IoError&) {
      return std::nullopt;
    }
    if (from != server) continue;
    ByteView got(buffer.data(), n);
    if (n < stun::kHeaderSize || !stun::id_matches(got, id)) continue;
    buffer.resize(n);
    return buffer;
  }
}

void drain(int fd) {
  std::optional<std::int64_t> saved;
  try {
    saved = stun::receive_timeout_us(fd);
  } catch (const qz_base::IoError&) {
  }
  std::array<std::uint8_t, 1500> buffer{};
  try {
    stun::set_receive_timeout_us(fd, 1000);
    for (;;) {
      Endpoint from;
      stun::receive_datagram(fd, buffer, from);
    }
  } catch (const qz_base::IoError&) {
  }
  try {
    stun::set_receive_timeout_us(fd, saved.value_or(0));
  } catch (const qz_base::IoError&) {
  }
}

std::vector<Endpoint> resolve_servers(std::string_view server, const std::optional<Endpoint>& local) {
  const bool want_v6 = local && local->address().is_v6();
  std::vector<Endpoint> out;
  for (const auto& ep : stun::resolve(server)) {
    if (ep.address().is_v6() == want_v6) out.push_back(ep);
  }
  auto key = [](const Endpoint& ep) {
    std::vector<std::uint8_t> bytes;
    if (ep.address().is_v4()) {
      auto b = ep.address().to_v4().to_bytes();
      bytes.assign(b.begin(), b.end());
    } else {
      auto b = ep.address().to_v6().to_bytes();
      bytes.assign(b.begin(), b.end());
    }
    return std::make_pair(bytes, ep.port());
  };
  std::sort(out.begin(), out.end(), [&](const Endpoint& a, const Endpoint& b) { return key(a) < key(b); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) throw qz_base::Error(fmt::format("{} resolved to no address of the right family", server));
  return out;
}

Allocation allocate_at(int fd, const TurnConfig& config, const Endpoint& server) {
  const std::int64_t saved = stun::receive_timeout_us(fd);
  drain(fd);
  struct Restore {
    int fd;
    std::int64_t us;
    ~Restore() {
      try {
        stun::set_receive_timeout_us(fd, us);
      } catch (...) {
      }
    }
  } restore{fd, saved};

  std::optional<Challenge> held;
  std::exception_ptr last;
  auto record = [&](std::string message) { last = std::make_exception_ptr(qz_base::Error(std::move(message))); };
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<Challenge> challenge;
    if (!held) {
      const TransactionId id = stun::new_transaction_id();
      try {
        stun::send_datagram(fd, allocate_unauth(id), server);
      } catch (const qz_base::IoError&) {
        last = std::current_exception();
        continue;
      }
      auto reply = recv_matching(fd, id, server);
      if (!reply) {
        record("TURN Allocate got no 401 challenge");
        continue;
      }
      challenge = unauthorized_from(*reply, id);
      if (!challenge) {
        record(fmt::format("TURN Allocate challenge was {}", describe_turn_reply(*reply, id)));
        continue;
      }
    } else {
      challenge = held;
    }

    const TransactionId id = stun::new_transaction_id();
    try {
      stun::send_datagram(fd, allocate_request(id, config.username, config.credential, challenge->realm, challenge->nonce),
                          server);
    } catch (const qz_base::IoError&) {
      last = std::current_exception();
      continue;
    }
    auto reply = recv_matching(fd, id, server);
    if (!reply) {
      record("TURN Allocate got no success reply");
      continue;
    }
    ScopedKey key{integrity_key(config.username, challenge->realm, config.credential)};
    if (auto allocation = allocation_from(*reply, id, challenge->realm, challenge->nonce, key.key)) {
      return std::move(*allocation);
    }
    if (auto fresh = unauthorized_from(*reply, id)) {
      held = std::move(fresh);
      record("TURN Allocate nonce refreshed, retrying");
      continue;
    }
    record(fmt::format("TURN Allocate reply was {}", describe_turn_reply(*reply, id)));
  }
  std::rethrow_exception(last);
}

}  // namespace qz_net::turn
