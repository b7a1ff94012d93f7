#include "stream/support/records.hpp"

#include <algorithm>

#include "stream/support/labels.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_stream::support_auth {

bool valid_identity(std::string_view text) {
  return !text.empty() && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

ByteString AuthContext::bytes() const {
  if (version != 1) qz_base::fail("unsupported support authentication version");
  if (viewer.permission_bits != 1) qz_base::fail("unsupported support permissions");
  for (const std::string* s : {&window.environment, &window.public_id, &window.installation_id, &window.window_id,
                               &viewer.attempt_id}) {
    if (!valid_identity(*s)) qz_base::fail("invalid support identity");
  }
  const std::string json = qz_base::json::encode(*this);
  return ByteString(json.begin(), json.end());
}

namespace {

qz_base::SecretBytes derive(const qz_base::SecretArray<64>& secret, std::string_view purpose) {
  try {
    const qz_base::SecretBytes prk =
        crypto::hkdf_extract("SHA256", crypto::text_bytes(labels::kKeySchedule), secret.span());
    return crypto::hkdf_expand("SHA256", prk.span(), crypto::text_bytes(purpose), 32);
  } catch (const qz_base::Error&) {
    qz_base::fail("support key derivation failed");
  }
}

}  // namespace

crypto::CipherKey Secret::cipher_for(std::string_view purpose) const {
  const qz_base::SecretBytes key = derive(bytes_, purpose);
  if (key.size() != 32) qz_base::fail("support descriptor key failed");
  return crypto::CipherKey(std::span<const std::uint8_t, 32>(key.data(), 32));
}

std::array<std::uint8_t, 32> Secret::mac(std::string_view purpose, crypto::Bytes data) const {
  const qz_base::SecretBytes key = derive(bytes_, purpose);
  return crypto::hmac_sha256(key.span(), data);
}

void Secret::verify(std::string_view purpose, crypto::Bytes data, crypto::Bytes tag) const {
  const auto expected = mac(purpose, data);
  if (!crypto::equal_in_constant_time(expected, tag)) qz_base::fail("support channel authentication failed");
}

boost::asio::awaitable<Key32> exporter(const qz_net::quic::Connection& connection) {
  std::vector<std::uint8_t> material;
  try {
    material = co_await connection.export_keying_material(32, std::string(labels::kExporter), {});
  } catch (const std::exception&) {
    material.clear();
  }
  if (material.size() != 32) qz_base::fail("support QUIC exporter unavailable");
  Key32 out{};
  std::copy(material.begin(), material.end(), out.begin());
  co_return out;
}

ByteString admission_transcript(const AuthContext& context, const Key32& host_fingerprint, const Key32& exporter_value) {
  const ByteString canonical = context.bytes();
  ByteString out(labels::kTranscript.begin(), labels::kTranscript.end());
  out.push_back(0);
  const auto n = static_cast<std::uint32_t>(canonical.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), canonical.begin(), canonical.end());
  out.insert(out.end(), host_fingerprint.begin(), host_fingerprint.end());
  out.insert(out.end(), exporter_value.begin(), exporter_value.end());
  return out;
}

Deadline Deadline::start(qz_base::Duration limit, const qz_base::Clock& clock) {
  return Deadline(lease_clock::ClockSample::now(clock), limit);
}

bool Deadline::live(const qz_base::Clock& clock) const noexcept {
  try {
    const lease_clock::Span elapsed = lease_clock::ClockSample::now(clock).duration_since(start_);
    return elapsed.to_duration() < limit_;
  } catch (...) {
    return false;
  }
}

}  // namespace qz_stream::support_auth
