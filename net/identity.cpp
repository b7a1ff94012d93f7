#include "net/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/parse.hpp"

namespace qz_net {

namespace {

constexpr std::string_view kCertLabel = "CERTIFICATE";
constexpr std::string_view kKeyLabel = "PRIVATE KEY";
constexpr std::string_view kCommonName = "quenzel host";
constexpr std::size_t kIdentityFileLimit = 64 * 1024;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

// Length of the Unicode White_Space character that starts `s` (as UTF-8), or 0.
std::size_t whitespace_len(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  switch (b(0)) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
      return 1;
    default:
      break;
  }
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    const unsigned cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if ((b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
      if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
          cp == 0x205F || cp == 0x3000) {
        return 3;
      }
    }
  }
  return 0;
}

[[noreturn]] void tls_fail(std::string_view what, int rv) { qz_base::fail("{}: {}", what, gnutls_strerror(rv)); }

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct GnutlsKey {
  gnutls_x509_privkey_t key = nullptr;
  GnutlsKey() { gnutls_x509_privkey_init(&key); }
  ~GnutlsKey() { gnutls_x509_privkey_deinit(key); }
};
struct GnutlsCrt {
  gnutls_x509_crt_t crt = nullptr;
  GnutlsCrt() { gnutls_x509_crt_init(&crt); }
  ~GnutlsCrt() { gnutls_x509_crt_deinit(crt); }
};
struct Datum {
  gnutls_datum_t d{};
  ~Datum() {
    if (d.data) {
      gnutls_memset(d.data, 0, d.size);
      gnutls_free(d.data);
    }
  }
};

}  // namespace

Fingerprint sha256(std::span<const std::uint8_t> der) {
  Fingerprint out{};
  SHA256(der.data(), der.size(), out.data());
  return out;
}

bool fingerprint_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<KeyKind> classify_key(std::span<const std::uint8_t> k) {
  if (k.size() < 2 || k[0] != 0x30) return std::nullopt;
  std::size_t header = 2;
  if (k[1] >= 0x80) header = 2 + (k[1] - 0x80);
  if (k.size() < header + 3 || k[header] != 0x02 || k[header + 1] != 0x01) return std::nullopt;
  const std::uint8_t version = k[header + 2];
  if (k.size() > header + 3 && k[header + 3] == 0x30) return KeyKind::Pkcs8;
  if (version == 0) return KeyKind::Pkcs1;
  if (version == 1) return KeyKind::Sec1;
  return std::nullopt;
}

std::string pem_block(std::string_view label, std::span<const std::uint8_t> der) {
  std::string b64;
  b64.reserve((der.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= der.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(der[i]) << 16) | (std::uint32_t(der[i + 1]) << 8) | der[i + 2];
    b64 += kBase64[(v >> 18) & 63];
    b64 += kBase64[(v >> 12) & 63];
    b64 += kBase64[(v >> 6) & 63];
    b64 += kBase64[v & 63];
  }
  if (der.size() - i == 1) {
    const std::uint32_t v = std::uint32_t(der[i]) << 16;
    b64 += kBase64[(v >> 18) & 63];
    b64 += kBase64[(v >> 12) & 63];
    b64 += "==";
  } else if (der.size() - i == 2) {
    const std::uint32_t v = (std::uint32_t(der[i]) << 16) | (std::uint32_t(der[i + 1]) << 8);
    b64 += kBase64[(v >> 18) & 63];
    b64 += kBase64[(v >> 12) & 63];
    b64 += kBase64[(v >> 6) & 63];
    b64 += '=';
  }
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (std::size_t at = 0; at < b64.size(); at += 64) {
    out.append(b64, at, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

std::optional<std::vector<std::uint8_t>> pem_extract(std::string_view text, std::string_view label) {
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  const auto b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  const auto body_start = b + begin.size();
  const auto e = text.find(end, body_start);
  if (e == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(body_start, e - body_start);

  std::string chars;
  chars.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    if (const std::size_t w = whitespace_len(body.substr(i)); w > 0) {
      i += w;
      continue;
    }
    chars += body[i];
    ++i;
  }
  if (chars.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(chars.size() / 4 * 3 + 2);
  for (std::size_t i = 0; i < chars.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, chars.size() - i);
    std::uint32_t v = 0;
    int pads = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int x = 0;
      if (j < n) {
        x = base64_value(chars[i + j]);
        if (x < 0) return std::nullopt;
        if (chars[i + j] == '=') ++pads;
      }
      v = (v << 6) | static_cast<std::uint32_t>(x);
    }
    // A short last group reads as unpadded base64.
    const int keep = n == 4 ? 3 - std::min(pads, 2) : static_cast<int>(n) - 1;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (keep >= 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (keep >= 3) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// -----------------------------------------------------------------------------------------------
// Identity

Identity::Identity(std::vector<std::uint8_t> cert, std::vector<std::uint8_t> key, KeyKind kind)
    : cert_der_(std::move(cert)), key_der_(std::move(key)), key_kind_(kind), fingerprint_(sha256(cert_der_)) {}

Identity::Identity(const Identity& other) = default;

Identity& Identity::operator=(const Identity& other) {
  if (this != &other) {
    wipe();
    cert_der_ = other.cert_der_;
    key_der_ = other.key_der_;
    key_kind_ = other.key_kind_;
    fingerprint_ = other.fingerprint_;
  }
  return *this;
}

Identity::Identity(Identity&& other) noexcept = default;

Identity& Identity::operator=(Identity&& other) noexcept {
  if (this != &other) {
    wipe();
    cert_der_ = std::move(other.cert_der_);
    key_der_ = std::move(other.key_der_);
    key_kind_ = other.key_kind_;
    fingerprint_ = other.fingerprint_;
  }
  return *this;
}

Identity::~Identity() { wipe(); }

void Identity::wipe() noexcept {
  if (!key_der_.empty()) OPENSSL_cleanse(key_der_.data(), key_der_.size());
  key_der_.clear();
}

Identity Identity::from_pem(std::string_view pem) {
  auto cert = pem_extract(pem, kCertLabel);
  if (!cert) qz_base::fail("no CERTIFICATE block");
  auto key = pem_extract(pem, kKeyLabel);
  if (!key) qz_base::fail("no PRIVATE KEY block");
  const auto kind = classify_key(*key);
  if (!kind) {
    OPENSSL_cleanse(key->data(), key->size());
    qz_base::fail("bad private key: unknown or invalid key format");
  }
  return Identity(std::move(*cert), std::move(*key), *kind);
}

std::string Identity::to_pem() const { return pem_block(kCertLabel, cert_der_) + pem_block(kKeyLabel, key_der_); }

std::string Identity::fingerprint_hex() const { return qz_base::to_hex(fingerprint_); }

Identity Identity::generate() {
  ensure_crypto_provider();
  GnutlsKey key;
  if (int rv = gnutls_x509_privkey_generate(key.key, GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rv != 0) {
    tls_fail("generate key", rv);
  }
  // Serial: the first 20 bytes of SHA-256 over the uncompressed public point, top bit cleared.
  gnutls_ecc_curve_t curve{};
  Datum x, y, k;
  if (int rv = gnutls_x509_privkey_export_ecc_raw(key.key, &curve, &x.d, &y.d, &k.d); rv != 0) {
    tls_fail("export public key", rv);
  }
  // The coordinates come as integers: drop a sign byte or leading zeros, then left-pad to 32.
  const auto coordinate = [](const gnutls_datum_t& d) {
    std::span<const std::uint8_t> v(d.data, d.size);
    while (!v.empty() && v.front() == 0) v = v.subspan(1);
    if (v.size() > 32) qz_base::fail("export public key: unexpected point size");
    std::array<std::uint8_t, 32> out{};
    std::memcpy(out.data() + (32 - v.size()), v.data(), v.size());
    return out;
  };
  std::array<std::uint8_t, 65> point{};
  point[0] = 0x04;
  const auto px = coordinate(x.d);
  const auto py = coordinate(y.d);
  std::memcpy(point.data() + 1, px.data(), 32);
  std::memcpy(point.data() + 33, py.data(), 32);
  const Fingerprint point_hash = sha256(point);
  std::vector<std::uint8_t> serial(point_hash.begin(), point_hash.begin() + 20);
  serial[0] &= 0x7F;
  // Minimal positive encoding: a leading zero stays where the next byte has its top bit set.
  // Without it the serial read as negative and the certificate library put a random one in its
  // place (one certificate in about 500).
  while (serial.size() > 1 && serial[0] == 0 && (serial[1] & 0x80) == 0) serial.erase(serial.begin());

  GnutlsCrt crt;
  int rv = gnutls_x509_crt_set_version(crt.crt, 3);
  if (rv == 0) rv = gnutls_x509_crt_set_serial(crt.crt, serial.data(), serial.size());
  if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt.crt, static_cast<time_t>(days_from_civil(1975, 1, 1) * 86400));
  if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt.crt, static_cast<time_t>(days_from_civil(4096, 1, 1) * 86400));
  if (rv == 0) {
    rv = gnutls_x509_crt_set_dn_by_oid(crt.crt, GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName.data(),
                                       static_cast<unsigned>(kCommonName.size()));
  }
  if (rv == 0) rv = gnutls_x509_crt_set_subject_alt_name(crt.crt, GNUTLS_SAN_DNSNAME, "quenzel", 7, GNUTLS_FSAN_SET);
  if (rv == 0) rv = gnutls_x509_crt_set_key(crt.crt, key.key);
  if (rv != 0) tls_fail("build certificate", rv);
  if (rv = gnutls_x509_crt_sign2(crt.crt, crt.crt, key.key, GNUTLS_DIG_SHA256, 0); rv != 0) tls_fail("sign certificate", rv);

  Datum cert_der;
  if (rv = gnutls_x509_crt_export2(crt.crt, GNUTLS_X509_FMT_DER, &cert_der.d); rv != 0) tls_fail("export certificate", rv);
  Datum key_der;
  if (rv = gnutls_x509_privkey_export2_pkcs8(key.key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_der.d);
      rv != 0) {
    qz_base::fail("key der: {}", gnutls_strerror(rv));
  }
  std::vector<std::uint8_t> cert(cert_der.d.data, cert_der.d.data + cert_der.d.size);
  std::vector<std::uint8_t> pkcs8(key_der.d.data, key_der.d.data + key_der.d.size);
  const auto kind = classify_key(pkcs8);
  if (!kind) {
    OPENSSL_cleanse(pkcs8.data(), pkcs8.size());
    qz_base::fail("key der: unknown or invalid key format");
  }
  return Identity(std::move(cert), std::move(pkcs8), *kind);
}

std::shared_ptr<const quic::ServerConfig> Identity::server_config(const quic::TransportConfig& transport) const {
  ensure_crypto_provider();
  return quic::ServerConfig::make(cert_der_, key_der_, transport);
}

// -----------------------------------------------------------------------------------------------
// Identity files

namespace {

std::string read_identity_file(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw qz_base::IoError::last().context(fmt::format("inspect {}", path.string()));
  if (!S_ISREG(st.st_mode)) qz_base::fail("{} is not a regular file", path.string());
  if (st.st_uid != ::geteuid()) qz_base::fail("{} is owned by another user", path.string());
  if (st.st_mode & 077) qz_base::fail("{} is readable or writable by other users", path.string());
  if (static_cast<std::size_t>(st.st_size) > kIdentityFileLimit) qz_base::fail("{} is unexpectedly large", path.string());
  std::string text;
  std::array<char, 8192> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw qz_base::IoError::last().context(fmt::format("read {}", path.string()));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > kIdentityFileLimit) qz_base::fail("{} is unexpectedly large", path.string());
  }
  return text;
}

// Opens `path` for reading without following a link; -1 with errno ENOENT when it is missing.
int open_existing(const std::filesystem::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno == ENOENT) return -1;
    if (errno == ELOOP) qz_base::fail("{} is a symbolic link", path.string());
    throw qz_base::IoError::last().context(fmt::format("open {}", path.string()));
  }
}

Identity load_checked(int fd, const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_identity_file(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  std::optional<Identity> parsed;
  try {
    parsed.emplace(Identity::from_pem(text));
  } catch (const qz_base::Error& e) {
    OPENSSL_cleanse(text.data(), text.size());
    // Replacing the file would change the host's fingerprint and cut it off from everyone who
    // knows it, so an unreadable identity is left for the user to remove on purpose.
    qz_base::fail(
        "{} exists but could not be parsed ({}). Refusing to overwrite it: delete it deliberately if you intend to "
        "change identity.",
        path.string(), e.what());
  }
  OPENSSL_cleanse(text.data(), text.size());
  Identity id = std::move(*parsed);
  // The TLS library refuses a key that does not belong to the certificate.
  qz_base::with_contextf([&] { (void)id.server_config(quic::TransportConfig{}); }, "identity {}", path.string());
  return id;
}

void write_all_fd(int fd, std::string_view text, const std::filesystem::path& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw qz_base::IoError::last().context(fmt::format("write {}", path.string()));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Creates `dir` and its missing ancestors; the folders made here are private (0700) since the
// identity's key is written into them. An existing folder must be a real folder of this user.
void ensure_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) qz_base::fail("{} is a symbolic link", dir.string());
    if (!S_ISDIR(st.st_mode)) qz_base::fail("{} is not a directory", dir.string());
    if (st.st_uid != ::geteuid()) qz_base::fail("{} is owned by another user", dir.string());
    return;
  }
  if (errno != ENOENT) throw qz_base::IoError::last().context(fmt::format("inspect {}", dir.string()));
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    const auto parent = dir.parent_path();
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) != 0) ensure_private_dir(parent);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw qz_base::IoError::last().context(fmt::format("create {}", dir.string()));
  }
}

}  // namespace

Identity Identity::load_or_create(const std::filesystem::path& path) { return load_or_create_identity(path); }

Identity load_or_create_identity(const std::filesystem::path& path) {
  if (const int fd = open_existing(path); fd >= 0) return load_checked(fd, path);

  Identity id = Identity::generate();
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  ensure_private_dir(dir);
  std::array<std::uint8_t, 8> rnd{};
  gnutls_rnd(GNUTLS_RND_NONCE, rnd.data(), rnd.size());
  const auto tmp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), qz_base::to_hex(rnd));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw qz_base::IoError::last().context(fmt::format("create {}", tmp.string()));
  try {
    std::string pem = id.to_pem();
    write_all_fd(fd, pem, tmp);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (::fsync(fd) != 0) throw qz_base::IoError::last().context(fmt::format("sync {}", tmp.string()));
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  // Publish without replacing: if another process got there first, its identity wins.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) {
      const int existing = open_existing(path);
      if (existing >= 0) return load_checked(existing, path);
    }
    throw qz_base::IoError::from_errno(link_errno).context(fmt::format("publish {}", path.string()));
  }
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return id;
}

// -----------------------------------------------------------------------------------------------
// Verifiers and client settings

void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library initialises itself when loaded; this takes the process-wide reference the
    // rest of the program relies on, exactly once.
    gnutls_global_init();
  });
}

void FingerprintVerifier::verify_server_cert(std::span<const std::uint8_t> end_entity,
                                             std::span<const std::vector<std::uint8_t>>, std::string_view) const {
  const Fingerprint seen = sha256(end_entity);
  if (!fingerprint_equal(seen, expected_)) throw qz_base::Error("certificate fingerprint mismatch");
}

std::string FingerprintVerifier::debug() const {
  return fmt::format("FingerprintVerifier {{ expected: {} }}", qz_base::to_hex(expected_));
}

void LearnVerifier::verify_server_cert(std::span<const std::uint8_t> end_entity,
                                       std::span<const std::vector<std::uint8_t>>, std::string_view) const {
  const Fingerprint seen = sha256(end_entity);
  std::lock_guard lock(seen_->mutex);
  seen_->value = seen;
}

std::string LearnVerifier::debug() const {
  std::lock_guard lock(seen_->mutex);
  return fmt::format("LearnVerifier {{ seen: {} }}", seen_->value ? qz_base::to_hex(*seen_->value) : "none");
}

quic::TransportConfig control_transport_config() {
  quic::TransportConfig t;
  t.max_idle_timeout = std::chrono::seconds(30);
  t.keep_alive_interval = std::chrono::seconds(5);
  return t;
}

quic::TransportConfig transport_config() {
  quic::TransportConfig t;
  t.max_idle_timeout = std::chrono::seconds(5);
  t.keep_alive_interval = std::chrono::seconds(1);
  t.datagram_receive_buffer = 8'388'608;
  t.datagram_send_buffer = 262'144;
  // The host paces and estimates bandwidth itself, so sending should never be limited, but the
  // QUIC library has no pluggable controller. BBR2 with pacing throttles least: on a 30 ms path
  // with 2% loss it carried a 12 Mbit/s media load without refusing a datagram, where Reno and
  // Cubic refused 60-90% of them (bench/quic_bench.cpp, MediaThroughLossyPath).
  t.congestion = quic::Congestion::Bbr2;
  t.pacing = true;
  // QZ_MEDIA_CONGESTION (reno, cubic, bbr or bbr2, optionally followed by "-nopacing") replaces
  // the controller for measurements such as qz-bench-loss; any other value is ignored.
  if (const char* v = std::getenv("QZ_MEDIA_CONGESTION"); v != nullptr) {
    std::string_view text(v);
    bool pacing = true;
    if (text.size() > 9 && text.substr(text.size() - 9) == "-nopacing") {
      pacing = false;
      text.remove_suffix(9);
    }
    const std::pair<std::string_view, quic::Congestion> names[] = {
        {"reno", quic::Congestion::Reno}, {"cubic", quic::Congestion::Cubic},
        {"bbr", quic::Congestion::Bbr},   {"bbr2", quic::Congestion::Bbr2}};
    for (const auto& [name, c] : names) {
      if (text == name) {
        t.congestion = c;
        t.pacing = pacing;
      }
    }
  }
  return t;
}

std::shared_ptr<const quic::ClientConfig> client_config(const Fingerprint& fingerprint,
                                                        const quic::TransportConfig& transport) {
  ensure_crypto_provider();
  auto config = std::make_shared<quic::ClientConfig>();
  config->verifier = std::make_shared<FingerprintVerifier>(fingerprint);
  config->alpn = {std::string(quic::kAlpn)};
  config->transport = transport;
  return config;
}

boost::asio::awaitable<quic::Connection> connect_with(boost::asio::ip::udp::endpoint bind,
                                                      boost::asio::ip::udp::endpoint server, Fingerprint fingerprint,
                                                      quic::TransportConfig transport) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto endpoint = quic::Endpoint::bind(ex, bind);
  endpoint.set_default_client_config(client_config(fingerprint, transport));
  co_return co_await endpoint.connect(server, quic::kServerName);
}

boost::asio::awaitable<quic::Connection> control_connect(boost::asio::ip::udp::endpoint bind,
                                                         boost::asio::ip::udp::endpoint server,
                                                         Fingerprint fingerprint) {
  co_return co_await connect_with(bind, server, fingerprint, control_transport_config());
}

boost::asio::awaitable<Fingerprint> probe_fingerprint(boost::asio::ip::udp::endpoint bind,
                                                      boost::asio::ip::udp::endpoint remote, qz_base::Clock& clock) {
  ensure_crypto_provider();
  auto seen = std::make_shared<SeenSlot>();
  auto config = std::make_shared<quic::ClientConfig>();
  config->verifier = std::make_shared<LearnVerifier>(seen);
  config->alpn = {std::string(quic::kAlpn)};
  config->transport = control_transport_config();

  auto ex = co_await boost::asio::this_coro::executor;
  auto endpoint = quic::Endpoint::bind(ex, bind);
  quic::Connection connection;
  try {
    auto connecting = endpoint.connect_with(config, remote, quic::kServerName);
    connection = co_await qz_base::timeout(clock, std::chrono::seconds(5), std::move(connecting));
  } catch (const qz_base::TimedOut&) {
    qz_base::fail("5초 안에 응답이 없습니다");
  }
  connection.close(0, "probe");
  // Give the close a moment to reach the server; how this wait ends does not matter.
  try {
    auto idle = endpoint.wait_idle();
    co_await qz_base::timeout(clock, std::chrono::seconds(2), std::move(idle));
  } catch (const qz_base::Error&) {
  } catch (const boost::system::system_error&) {
  }
  std::optional<Fingerprint> value;
  {
    std::lock_guard lock(seen->mutex);
    value = std::exchange(seen->value, std::nullopt);
  }
  if (!value) qz_base::fail("no certificate was presented");
  co_return *value;
}

}  // namespace qz_net
