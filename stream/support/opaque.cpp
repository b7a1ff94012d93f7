#include "stream/support/opaque.hpp"

#include <algorithm>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "stream/support/crypto.hpp"

namespace qz_stream::support_auth::opaque {

namespace {

using Buffer = std::vector<std::uint8_t>;

constexpr std::string_view kProofFailed = "support password proof failed";

void append(Buffer& out, Bytes bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append(Buffer& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append_u16(Buffer& out, std::size_t n) {
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}
void append_prefixed(Buffer& out, Bytes bytes) {
  append_u16(out, bytes.size());
  append(out, bytes);
}
Buffer concat(Bytes a, std::string_view label) {
  Buffer out(a.begin(), a.end());
  append(out, label);
  return out;
}

// Wipes a scratch buffer when the scope ends.
struct Scrub {
  Buffer& buffer;
  ~Scrub() { qz_base::wipe_bytes(buffer.data(), buffer.size()); }
};

[[noreturn]] void size_error(std::string_view what) { qz_base::fail("invalid OPAQUE {} size", what); }

void random_bytes(std::span<std::uint8_t> out) {
  oprf::ensure_initialised();
  randombytes_buf(out.data(), out.size());
}

Hash hmac(Bytes key, Bytes data) {
  Hash out;
  unsigned int length = 0;
  if (HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length) ==
          nullptr ||
      length != kHashSize) {
    qz_base::fail("support key derivation failed");
  }
  return out;
}

std::array<std::uint8_t, kHashSize> sha512(Bytes data) {
  std::array<std::uint8_t, kHashSize> out{};
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

// Expand-Label of the key exchange: length, "OPAQUE-" + label, then the context, each prefixed.
qz_base::SecretBytes expand_label(Bytes secret, std::string_view label, Bytes context, std::size_t length) {
  Buffer info;
  append_u16(info, length);
  const std::string full = std::string("OPAQUE-") + std::string(label);
  info.push_back(static_cast<std::uint8_t>(full.size()));
  append(info, full);
  info.push_back(static_cast<std::uint8_t>(context.size()));
  append(info, context);
  return hkdf_expand(secret, info, length);
}

Hash to_hash(const qz_base::SecretBytes& bytes) {
  Hash out;
  std::copy_n(bytes.data(), kHashSize, out.data());
  return out;
}

oprf::KeyPair derive_dh_pair(Bytes seed) {
  static constexpr std::string_view info = "OPAQUE-DeriveDiffieHellmanKeyPair";
  return oprf::derive_key_pair(seed, Bytes(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()));
}

Bytes text(std::string_view t) { return Bytes(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()); }

// What the envelope's keys come from, given the randomized password and the envelope nonce.
struct EnvelopeKeys {
  Hash auth_key;
  Hash export_key;
  oprf::KeyPair client;
};

EnvelopeKeys envelope_keys(const Hash& randomized_password, Bytes nonce) {
  EnvelopeKeys keys;
  keys.auth_key = to_hash(hkdf_expand(randomized_password.span(), concat(nonce, "AuthKey"), kHashSize));
  keys.export_key = to_hash(hkdf_expand(randomized_password.span(), concat(nonce, "ExportKey"), kHashSize));
  const qz_base::SecretBytes seed = hkdf_expand(randomized_password.span(), concat(nonce, "PrivateKey"), kSeedSize);
  keys.client = derive_dh_pair(seed.span());
  return keys;
}

oprf::Scalar oprf_key(const ServerSetup& setup, Bytes credential_identifier) {
  const qz_base::SecretBytes seed =
      hkdf_expand(setup.oprf_seed.span(), concat(credential_identifier, "OprfKey"), oprf::kScalarSize);
  return oprf::derive_key_pair(seed.span(), text("OPAQUE-DeriveKeyPair")).private_key;
}

Hash randomized_password(Bytes password, const oprf::Scalar& blind, const oprf::Element& evaluated,
                         const Stretch& stretch) {
  const oprf::Output output = oprf::finalize(password, blind, evaluated);
  const Hash stretched = stretch(output);
  Buffer ikm(output.data(), output.data() + output.size());
  Scrub scrub{ikm};
  append(ikm, stretched.span());
  return hkdf_extract({}, ikm);
}

// server_public_key, then the identities, each length-prefixed.
Buffer cleartext_credentials(Bytes server_public_key, Bytes server_identity, Bytes client_identity) {
  Buffer out(server_public_key.begin(), server_public_key.end());
  append_prefixed(out, server_identity);
  append_prefixed(out, client_identity);
  return out;
}

Buffer preamble(Bytes client_identity, Bytes ke1, Bytes server_identity, Bytes credential_response,
                Bytes server_nonce, Bytes server_keyshare, Bytes context) {
  Buffer out;
  append(out, std::string_view("OPAQUEv1-"));
  append_prefixed(out, context);
  append_prefixed(out, client_identity);
  append(out, ke1);
  append_prefixed(out, server_identity);
  append(out, credential_response);
  append(out, server_nonce);
  append(out, server_keyshare);
  return out;
}

struct SessionKeys {
  Hash km2;
  Hash km3;
  SessionKey session_key;
};

SessionKeys derive_keys(Bytes ikm, Bytes preamble_bytes) {
  const Hash prk = hkdf_extract({}, ikm);
  const auto transcript = sha512(preamble_bytes);
  const qz_base::SecretBytes handshake = expand_label(prk.span(), "HandshakeSecret", transcript, kHashSize);
  const qz_base::SecretBytes session = expand_label(prk.span(), "SessionKey", transcript, kHashSize);
  SessionKeys keys;
  keys.km2 = to_hash(expand_label(handshake.span(), "ServerMAC", {}, kHashSize));
  keys.km3 = to_hash(expand_label(handshake.span(), "ClientMAC", {}, kHashSize));
  std::copy_n(session.data(), kSessionKeySize, keys.session_key.data());
  return keys;
}

Buffer dh_ikm(const oprf::Scalar& a, const oprf::Element& pa, const oprf::Scalar& b, const oprf::Element& pb,
              const oprf::Scalar& c, const oprf::Element& pc) {
  Buffer ikm;
  append(ikm, oprf::multiply(a, pa));
  append(ikm, oprf::multiply(b, pb));
  append(ikm, oprf::multiply(c, pc));
  return ikm;
}

Hash client_mac(const Hash& km3, Bytes preamble_bytes, Bytes server_mac) {
  Buffer input(preamble_bytes.begin(), preamble_bytes.end());
  append(input, server_mac);
  const auto digest = sha512(input);
  return hmac(km3.span(), digest);
}

}  // namespace

Hash hkdf_extract(Bytes salt, Bytes ikm) { return to_hash(crypto::hkdf_extract("SHA512", salt, ikm)); }

qz_base::SecretBytes hkdf_expand(Bytes prk, Bytes info, std::size_t length) {
  return crypto::hkdf_expand("SHA512", prk, info, length);
}

Hash stretch_identity(const oprf::Output& input) {
  Hash out;
  std::copy_n(input.data(), kHashSize, out.data());
  return out;
}

Hash stretch_argon2id(const oprf::Output& input) {
  oprf::ensure_initialised();
  static const std::array<unsigned char, crypto_pwhash_SALTBYTES> salt{};
  Hash out;
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(input.data()), input.size(), salt.data(), 2,
                    std::size_t{19456} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    qz_base::fail("support key stretching failed");
  }
  return out;
}

ServerSetup ServerSetup::generate() {
  ServerSetup setup;
  setup.private_key = oprf::random_scalar();
  setup.public_key = oprf::multiply_base(setup.private_key);
  random_bytes(setup.oprf_seed.span());
  const oprf::Scalar fake = oprf::random_scalar();
  setup.fake_client_public_key = oprf::multiply_base(fake);
  random_bytes(setup.fake_masking_key.span());
  return setup;
}

ClientRegistration client_registration_start(Bytes password, const oprf::Scalar* blind) {
  ClientRegistration state;
  state.blind = blind != nullptr ? *blind : oprf::random_scalar();
  state.request = oprf::blind(password, state.blind);
  return state;
}

std::array<std::uint8_t, kRegistrationResponseSize> server_registration_response(const ServerSetup& setup,
                                                                               Bytes request,
                                                                               Bytes credential_identifier) {
  if (request.size() != kRegistrationRequestSize) size_error("registration request");
  const oprf::Element blinded = oprf::read_element(request);
  const oprf::Element evaluated = oprf::blind_evaluate(oprf_key(setup, credential_identifier), blinded);
  std::array<std::uint8_t, kRegistrationResponseSize> out{};
  std::copy(evaluated.begin(), evaluated.end(), out.begin());
  std::copy(setup.public_key.begin(), setup.public_key.end(), out.begin() + oprf::kElementSize);
  return out;
}

Registration client_registration_finish(Bytes password, const ClientRegistration& state, Bytes response,
                                        const Identities& identities, const Stretch& stretch,
                                        const std::array<std::uint8_t, kNonceSize>* envelope_nonce) {
  if (response.size() != kRegistrationResponseSize) size_error("registration response");
  const oprf::Element evaluated = oprf::read_element(response.first(oprf::kElementSize));
  const oprf::Element server_public_key = oprf::read_element(response.subspan(oprf::kElementSize));
  const Hash rwd = randomized_password(password, state.blind, evaluated, stretch);

  std::array<std::uint8_t, kNonceSize> nonce{};
  if (envelope_nonce != nullptr) {
    nonce = *envelope_nonce;
  } else {
    random_bytes(nonce);
  }
  const Hash masking_key = to_hash(hkdf_expand(rwd.span(), text("MaskingKey"),
                                               kHashSize));
  const EnvelopeKeys keys = envelope_keys(rwd, nonce);
  const Bytes client_identity = identities.client.value_or(Bytes(keys.client.public_key));
  const Bytes server_identity = identities.server.value_or(Bytes(server_public_key));
  Buffer tag_input(nonce.begin(), nonce.end());
  append(tag_input, cleartext_credentials(server_public_key, server_identity, client_identity));
  const Hash tag = hmac(keys.auth_key.span(), tag_input);

  Registration out;
  out.record = qz_base::SecretBytes(kRecordSize);
  std::uint8_t* p = out.record.data();
  p = std::copy(keys.client.public_key.begin(), keys.client.public_key.end(), p);
  p = std::copy_n(masking_key.data(), kHashSize, p);
  p = std::copy(nonce.begin(), nonce.end(), p);
  std::copy_n(tag.data(), kHashSize, p);
  out.export_key = keys.export_key;
  return out;
}

ClientLogin client_login_start(Bytes password, const ClientLoginRandom* random) {
  ClientLogin state;
  std::array<std::uint8_t, kNonceSize> nonce{};
  qz_base::SecretArray<kSeedSize> seed;
  if (random != nullptr) {
    state.blind = random->blind;
    nonce = random->nonce;
    seed = random->keyshare_seed;
  } else {
    state.blind = oprf::random_scalar();
    random_bytes(nonce);
    random_bytes(seed.span());
  }
  const oprf::Element blinded = oprf::blind(password, state.blind);
  oprf::KeyPair keyshare = derive_dh_pair(seed.span());
  state.keyshare_private = keyshare.private_key;
  auto p = std::copy(blinded.begin(), blinded.end(), state.ke1.begin());
  p = std::copy(nonce.begin(), nonce.end(), p);
  std::copy(keyshare.public_key.begin(), keyshare.public_key.end(), p);
  return state;
}

std::pair<ServerLogin, std::vector<std::uint8_t>> server_login_start(const ServerSetup& setup, const Bytes* record,
                                                                    Bytes ke1, Bytes credential_identifier,
                                                                    const Identities& identities, Bytes context,
                                                                    const ServerLoginRandom* random) {
  if (ke1.size() != kKe1Size) size_error("KE1");
  if (record != nullptr && record->size() != kRecordSize) qz_base::fail("invalid OPAQUE registration record");
  if (context.size() > 65535) qz_base::fail("invalid OPAQUE context");
  const oprf::Element blinded = oprf::read_element(ke1.first(oprf::kElementSize));
  const oprf::Element client_keyshare = oprf::read_element(ke1.subspan(oprf::kElementSize + kNonceSize));

  // The record's parts, or the fake record's (zeros for the envelope).
  oprf::Element client_public_key = setup.fake_client_public_key;
  Hash masking_key = setup.fake_masking_key;
  std::array<std::uint8_t, kEnvelopeSize> envelope{};
  if (record != nullptr) {
    client_public_key = oprf::read_element(record->first(kKeySize));
    std::copy_n(record->data() + kKeySize, kHashSize, masking_key.data());
    std::copy_n(record->data() + kKeySize + kHashSize, kEnvelopeSize, envelope.begin());
  }

  ServerLoginRandom drawn;
  if (random == nullptr) {
    random_bytes(drawn.masking_nonce);
    random_bytes(drawn.nonce);
    random_bytes(drawn.keyshare_seed.span());
    random = &drawn;
  }

  // The credential response: the evaluated element, the masking nonce, and the server key and
  // envelope masked under a pad from the masking key.
  const oprf::Element evaluated = oprf::blind_evaluate(oprf_key(setup, credential_identifier), blinded);
  const qz_base::SecretBytes pad =
      hkdf_expand(masking_key.span(), concat(random->masking_nonce, "CredentialResponsePad"), kKeySize + kEnvelopeSize);
  Buffer credential_response(evaluated.begin(), evaluated.end());
  append(credential_response, random->masking_nonce);
  for (std::size_t i = 0; i < kKeySize; ++i) credential_response.push_back(setup.public_key[i] ^ pad.data()[i]);
  for (std::size_t i = 0; i < kEnvelopeSize; ++i) credential_response.push_back(envelope[i] ^ pad.data()[kKeySize + i]);

  const oprf::KeyPair keyshare = derive_dh_pair(random->keyshare_seed.span());
  const Bytes client_identity = identities.client.value_or(Bytes(client_public_key));
  const Bytes server_identity = identities.server.value_or(Bytes(setup.public_key));
  const Buffer pre = preamble(client_identity, ke1, server_identity, credential_response, random->nonce,
                              keyshare.public_key, context);
  Buffer ikm = dh_ikm(keyshare.private_key, client_keyshare, setup.private_key, client_keyshare, keyshare.private_key,
                      client_public_key);
  Scrub scrub{ikm};
  SessionKeys keys = derive_keys(ikm, pre);
  const Hash server_mac = hmac(keys.km2.span(), sha512(pre));

  ServerLogin state;
  state.expected_client_mac = client_mac(keys.km3, pre, server_mac.span());
  state.session_key = std::move(keys.session_key);
  std::vector<std::uint8_t> ke2 = std::move(credential_response);
  append(ke2, random->nonce);
  append(ke2, keyshare.public_key);
  append(ke2, server_mac.span());
  return {std::move(state), std::move(ke2)};
}

ClientFinish client_login_finish(Bytes password, const ClientLogin& state, Bytes ke2, const Identities& identities,
                                 Bytes context, const Stretch& stretch) {
  if (ke2.size() != kKe2Size) size_error("KE2");
  if (context.size() > 65535) qz_base::fail("invalid OPAQUE context");
  const Bytes credential_response = ke2.first(kCredentialResponseSize);
  const oprf::Element evaluated = oprf::read_element(ke2.first(oprf::kElementSize));
  const Bytes masking_nonce = ke2.subspan(oprf::kElementSize, kNonceSize);
  const Bytes masked = ke2.subspan(oprf::kElementSize + kNonceSize, kKeySize + kEnvelopeSize);
  const Bytes server_nonce = ke2.subspan(kCredentialResponseSize, kNonceSize);
  const oprf::Element server_keyshare = oprf::read_element(ke2.subspan(kCredentialResponseSize + kNonceSize, kKeySize));
  const Bytes server_mac = ke2.subspan(kCredentialResponseSize + kNonceSize + kKeySize, kHashSize);

  const Hash rwd = randomized_password(password, state.blind, evaluated, stretch);
  const Hash masking_key = to_hash(hkdf_expand(rwd.span(), text("MaskingKey"),
                                               kHashSize));
  const qz_base::SecretBytes pad =
      hkdf_expand(masking_key.span(), concat(masking_nonce, "CredentialResponsePad"), kKeySize + kEnvelopeSize);
  Buffer unmasked(kKeySize + kEnvelopeSize);
  for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] = masked[i] ^ pad.data()[i];
  oprf::Element server_public_key{};
  try {
    server_public_key = oprf::read_element(Bytes(unmasked).first(kKeySize));
  } catch (const qz_base::Error&) {
    // A wrong password unmasks noise: report it as the failed proof it is.
    qz_base::fail("{}", kProofFailed);
  }
  const Bytes envelope_nonce = Bytes(unmasked).subspan(kKeySize, kNonceSize);
  const Bytes envelope_tag = Bytes(unmasked).subspan(kKeySize + kNonceSize, kHashSize);

  const EnvelopeKeys keys = envelope_keys(rwd, envelope_nonce);
  const Bytes client_identity = identities.client.value_or(Bytes(keys.client.public_key));
  const Bytes server_identity = identities.server.value_or(Bytes(server_public_key));
  Buffer tag_input(envelope_nonce.begin(), envelope_nonce.end());
  append(tag_input, cleartext_credentials(server_public_key, server_identity, client_identity));
  if (!crypto::equal_in_constant_time(hmac(keys.auth_key.span(), tag_input).span(), envelope_tag)) {
    qz_base::fail("{}", kProofFailed);
  }

  const Buffer pre = preamble(client_identity, state.ke1, server_identity, credential_response, server_nonce,
                              server_keyshare, context);
  Buffer ikm = dh_ikm(state.keyshare_private, server_keyshare, state.keyshare_private, server_public_key,
                      keys.client.private_key, server_keyshare);
  Scrub scrub{ikm};
  SessionKeys session = derive_keys(ikm, pre);
  const Hash expected_server_mac = hmac(session.km2.span(), sha512(pre));
  if (!crypto::equal_in_constant_time(expected_server_mac.span(), server_mac)) qz_base::fail("{}", kProofFailed);

  ClientFinish out;
  const Hash mac = client_mac(session.km3, pre, expected_server_mac.span());
  std::copy_n(mac.data(), kKe3Size, out.ke3.begin());
  out.session_key = std::move(session.session_key);
  out.export_key = keys.export_key;
  return out;
}

SessionKey server_login_finish(const ServerLogin& state, Bytes ke3) {
  if (ke3.size() < kKe3Size) size_error("KE3");
  if (!crypto::equal_in_constant_time(state.expected_client_mac.span(), ke3.first(kKe3Size))) {
    qz_base::fail("{}", kProofFailed);
  }
  return state.session_key;
}

}  // namespace qz_stream::support_auth::opaque
