// Certificate identity, PEM text, identity files, pinned verification and the fingerprint probe.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/clock.hpp"
#include "base/parse.hpp"
#include "base/thread.hpp"
#include "net/tests/quic_harness.hpp"

namespace qz_net {
namespace {

using namespace qz_net::testing;


// Owns the X509 decoded from DER for the length of a test. x stays null if the bytes do not parse,
// so tests assert on it before use; X509_free accepts null.
struct ParsedCert {
  X509* x = nullptr;
  explicit ParsedCert(const std::vector<std::uint8_t>& der) {
    // d2i_X509 moves the pointer it is given past the bytes it read, hence the separate variable.
    const unsigned char* p = der.data();
    x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }
  ~ParsedCert() { X509_free(x); }
};

// Gives the raw text of the time plus its ASN.1 type, because the same moment can be encoded both
// ways and a plain time comparison would not notice. UTCTime has a two-digit year, so 1975 appears
// as "75" and the year 4096 needs the generalized form.
std::string asn1_time(const ASN1_TIME* t) {
  return std::string(reinterpret_cast<const char*>(t->data), static_cast<std::size_t>(t->length)) +
         (t->type == V_ASN1_UTCTIME ? " utc" : " generalized");
}

TEST(Identity, GeneratedCertificateHasExactlyTheListedFields) {
  const Identity id = Identity::generate();
  ParsedCert cert(id.cert_der());
  ASSERT_NE(cert.x, nullptr);
  EXPECT_EQ(X509_get_version(cert.x), 2);  // v3
  EXPECT_EQ(X509_get_signature_nid(cert.x), NID_ecdsa_with_SHA256);
  // X509_NAME_cmp gives 0 for equal names: the certificate names itself as issuer.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.x), X509_get_issuer_name(cert.x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.x)), 1);
  EXPECT_EQ(asn1_time(X509_get0_notBefore(cert.x)), "750101000000Z utc");
  EXPECT_EQ(asn1_time(X509_get0_notAfter(cert.x)), "40960101000000Z generalized");
  // Exactly one extension: a non-critical subject alternative name with the DNS name "quenzel".
  ASSERT_EQ(X509_get_ext_count(cert.x), 1);
  X509_EXTENSION* ext = X509_get_ext(cert.x, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  // This call returns a newly allocated list that the test must free, unlike the get0 calls, whose
  // results belong to the certificate.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  EXPECT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))), "quenzel");
  GENERAL_NAMES_free(names);
  // P-256 key; serial = first 20 bytes of SHA-256 of the uncompressed point, top bit cleared,
  // minimal positive encoding.
  EVP_PKEY* pub = X509_get0_pubkey(cert.x);
  ASSERT_NE(pub, nullptr);
  // An uncompressed P-256 point is one format byte followed by two 32-byte coordinates, 65 bytes
  // in total.
  std::array<std::uint8_t, 65> point{};
  std::size_t point_len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(pub, "encoded-pub-key", point.data(), point.size(), &point_len), 1);
  ASSERT_EQ(point_len, 65u);
  const auto h = sha256(point);
  std::vector<std::uint8_t> serial(h.begin(), h.begin() + 20);
  // Without this a first byte of 0x9C would read as a negative DER integer; cleared it becomes
  // 0x1C. A first byte of 0x80 becomes 0x00 and is then dropped by the loop, which leaves at least
  // one byte standing.
  serial[0] &= 0x7F;
  while (serial.size() > 1 && serial[0] == 0) serial.erase(serial.begin());
  const ASN1_INTEGER* sn = X509_get0_serialNumber(cert.x);
  // ASN1_INTEGER stores the magnitude without DER sign padding, so it compares directly with the
  // trimmed hash bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(sn->data, sn->data + sn->length), serial);
  EXPECT_EQ(id.key_kind(), KeyKind::Pkcs8);
}

TEST(Identity, TwoGenerationsDifferButShareTheFixedFields) {
  const Identity a = Identity::generate();
  const Identity b = Identity::generate();
  EXPECT_NE(a.key_der(), b.key_der());
  EXPECT_NE(a.fingerprint(), b.fingerprint());
  ParsedCert ca(a.cert_der()), cb(b.cert_der());
  ASSERT_TRUE(ca.x && cb.x);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.x), X509_get0_serialNumber(cb.x)), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(ca.x), X509_get_subject_name(cb.x)), 0);
  // ASN1_TIME_compare reports errors with -2, so 0 can only mean equal times.
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(ca.x), X509_get0_notAfter(cb.x)), 0);
}

TEST(Identity, FingerprintIsLowercaseHexSha256OfTheCertificate) {
  const Identity id = Identity::generate();
  const std::string hex = id.fingerprint_hex();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Recomputes the hash from the DER bytes, which ties the fingerprint to the whole certificate
  // and not just to its public key.
  EXPECT_EQ(hex, qz_base::to_hex(sha256(id.cert_der())));
}

TEST(Identity, PemRoundTripKeepsEveryPart) {
  const Identity id = Identity::generate();
  // The key kind is not written as a separate item, so it must be found again from the key bytes.
  const Identity back = Identity::from_pem(id.to_pem());
  EXPECT_EQ(back.cert_der(), id.cert_der());
  EXPECT_EQ(back.key_der(), id.key_der());
  EXPECT_EQ(back.key_kind(), id.key_kind());
  EXPECT_EQ(back.fingerprint(), id.fingerprint());
}

TEST(Identity, PemTextVariantsReadTheSame) {
  const Identity& id = test_identity();
  const std::string canonical = id.to_pem();
  const std::string cert = pem_block("CERTIFICATE", id.cert_der());
  const std::string key = pem_block("PRIVATE KEY", id.key_der());
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    // The search goes on after the inserted text. When "\n" becomes "\r\n" the replacement itself
    // contains "\n", and restarting at the same position would find it again without end.
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
  };
  // Body rewrapped at 76 columns with U+2028 LINE SEPARATOR and U+00A0 in it.
  auto rewrap = [&](const std::string& block, std::string_view label) {
    const auto der = pem_extract(block, label).value();
    std::string body = pem_block(label, der);
    const auto b = body.find('\n') + 1;
    const auto e = body.rfind("-----END");
    std::string flat = replace_all(body.substr(b, e - b), "\n", "");
    std::string out;
    // Each piece of up to 76 characters is followed by the UTF-8 bytes of the two Unicode spaces
    // and a newline. A reader that skips ASCII white space alone would stumble over them.
    for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\xE2\x80\xA8\xC2\xA0\n";
    return body.substr(0, b) + out + body.substr(e);
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Order, indentation, line ends and text around the blocks must not matter. In the last row the
  // extra certificate is just the bytes 1, 2, 3, so the expected result is possible only if the
  // first block is the one used.
  const Case cases[] = {
      {"carriage returns", replace_all(canonical, "\n", "\r\n")},
      {"indented lines", replace_all(canonical, "\n", "\n   \t")},
      {"key block first", key + cert},
      {"surrounding comments", "# host identity\n" + cert + "between\n" + key + "trailer"},
      {"other line lengths and unicode spaces", rewrap(cert, "CERTIFICATE") + rewrap(key, "PRIVATE KEY")},
      {"second certificate ignored", cert + pem_block("CERTIFICATE", std::vector<std::uint8_t>{1, 2, 3}) + key},
  };
  for (const auto& c : cases) {
    const Identity back = Identity::from_pem(c.text);
    EXPECT_EQ(back.cert_der(), id.cert_der()) << c.name;
    EXPECT_EQ(back.key_der(), id.key_der()) << c.name;
  }
}

TEST(Identity, FromPemReportsTheFirstMissingPart) {
  const Identity& id = test_identity();
  const std::string cert = pem_block("CERTIFICATE", id.cert_der());
  const std::string key = pem_block("PRIVATE KEY", id.key_der());
  std::string damaged_cert = cert;
  // Both BEGIN lines take 28 characters including the newline, so index 40 falls inside the base64
  // body. '*' is not in the base64 alphabet.
  damaged_cert[40] = '*';
  std::string damaged_key = key;
  damaged_key[40] = '*';
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The certificate is looked for first, so a text lacking both parts reports the certificate. A
  // block that cannot be decoded or has no end marker counts as absent. Labels must match exactly:
  // the EC and RSA rows hold the same key bytes as a good block and are still refused. The last
  // row decodes as base64 but is no known key layout, which gives a different message.
  const Case cases[] = {
      {"empty", "", "no CERTIFICATE block"},
      {"only a key", key, "no CERTIFICATE block"},
      {"only a certificate", cert, "no PRIVATE KEY block"},
      {"EC PRIVATE KEY label", cert + pem_block("EC PRIVATE KEY", id.key_der()), "no PRIVATE KEY block"},
      {"RSA PRIVATE KEY label", cert + pem_block("RSA PRIVATE KEY", id.key_der()), "no PRIVATE KEY block"},
      {"damaged certificate body", damaged_cert + key, "no CERTIFICATE block"},
      {"damaged key body", cert + damaged_key, "no PRIVATE KEY block"},
      {"no end marker", "-----BEGIN CERTIFICATE-----\nAAAA\n" + key, "no CERTIFICATE block"},
      {"key of unknown format", cert + pem_block("PRIVATE KEY", std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x05}),
       "bad private key: unknown or invalid key format"},
  };
  for (const auto& c : cases) {
    try {
      (void)Identity::from_pem(c.text);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

TEST(Identity, KeyKindIsToldFromTheLeadingBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> der;
    std::optional<KeyKind> kind;
  };
  // The arrays break off soon after the header, so the kind must be told without the full key.
  // What follows the version number decides: after version 0, a SEQUENCE (0x30) means PKCS#8 and
  // an INTEGER (0x02) means PKCS#1; version 1 followed by an OCTET STRING (0x04) means SEC1. The
  // outer length takes one byte in 0x41, two in 0x81 0x87 and three in 0x82 0x04 0xA4, and the
  // version must be found behind each form. A two-byte version is refused.
  const Case cases[] = {
      {"PKCS#8", {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13}, KeyKind::Pkcs8},
      {"PKCS#8 short length", {0x30, 0x41, 0x02, 0x01, 0x00, 0x30}, KeyKind::Pkcs8},
      {"PKCS#1", {0x30, 0x82, 0x04, 0xA4, 0x02, 0x01, 0x00, 0x02, 0x82}, KeyKind::Pkcs1},
      {"SEC1", {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20}, KeyKind::Sec1},
      {"version 2 without SEQUENCE", {0x30, 0x10, 0x02, 0x01, 0x02, 0x04}, std::nullopt},
      {"not a SEQUENCE", {0x31, 0x10, 0x02, 0x01, 0x00}, std::nullopt},
      {"one byte", {0x30}, std::nullopt},
      {"long INTEGER", {0x30, 0x10, 0x02, 0x02, 0x00, 0x01}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_key(c.der), c.kind) << c.name;
}

TEST(Identity, Sec1AndPkcs1KeysInAPrivateKeyBlockKeepTheirKind) {
  const Identity& id = test_identity();
  // These are bare headers, not usable keys. from_pem accepts them beside an unrelated
  // certificate, so it sorts the key by kind but does not check that the pair fits;
  // load_or_create_identity reports that in the file tests below.
  const std::vector<std::uint8_t> sec1 = {0x30, 0x05, 0x02, 0x01, 0x01, 0x04, 0x00};
  const std::vector<std::uint8_t> pkcs1 = {0x30, 0x05, 0x02, 0x01, 0x00, 0x02, 0x00};
  EXPECT_EQ(Identity::from_pem(pem_block("CERTIFICATE", id.cert_der()) + pem_block("PRIVATE KEY", sec1)).key_kind(),
            KeyKind::Sec1);
  EXPECT_EQ(Identity::from_pem(pem_block("CERTIFICATE", id.cert_der()) + pem_block("PRIVATE KEY", pkcs1)).key_kind(),
            KeyKind::Pkcs1);
}

TEST(Pem, BlockLinesAreCutAt64Characters) {
  // Three bytes become four characters, so 48 bytes fill one line of 64 exactly and no empty line
  // may follow. The 49th byte starts a second line, padded to "/w==".
  const std::string b48 = pem_block("CERTIFICATE", std::vector<std::uint8_t>(48, 0xFF));
  EXPECT_EQ(b48, "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n-----END CERTIFICATE-----\n");
  const std::string b49 = pem_block("CERTIFICATE", std::vector<std::uint8_t>(49, 0xFF));
  EXPECT_EQ(b49, "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n/w==\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(pem_extract(b49, "CERTIFICATE"), std::vector<std::uint8_t>(49, 0xFF));
}

// -----------------------------------------------------------------------------------------------
// Identity files

class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("qz-identity-" + std::to_string(rd()));
    std::filesystem::create_directory(dir_);
    path_ = dir_ / "host-identity.pem";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& text, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes. chmod then sets the exact mode, whatever the umask left.
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(IdentityFile, CreatedOncePrivatelyThenReadBack) {
  const Identity created = load_or_create_identity(path_);
  struct stat st {};
  // lstat looks at the entry itself, so a link would not pass for the file it points to.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone
  const Identity again = load_or_create_identity(path_);
  // An equal fingerprint proves the second call read the file, since a newly generated identity
  // would have another one.
  EXPECT_EQ(again.fingerprint(), created.fingerprint());
  // Counts the folder's entries: the identity file must be the sole one left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(IdentityFile, MissingFoldersAreCreatedPrivate) {
  const auto nested = dir_ / "a" / "b" / "host-identity.pem";
  const Identity created = Identity::load_or_create(nested);
  // Both levels are checked, because setting the mode on the innermost folder alone would leave
  // "a" open to others.
  for (const auto& folder : {dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_EQ(Identity::load_or_create(nested).fingerprint(), created.fingerprint());
  EXPECT_EQ(created.clone().fingerprint(), created.fingerprint());
  // A folder that is a link to elsewhere is refused before anything is written there.
  std::filesystem::create_directory(dir_ / "elsewhere");
  // The link points to a real, writable folder, so following it would succeed and leave a file in
  // "elsewhere".
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", dir_ / "link");
  EXPECT_THROW((void)Identity::load_or_create(dir_ / "link" / "host-identity.pem"), qz_base::Error);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
}

TEST_F(IdentityFile, RefusesFilesItMustNotTrust) {
  const Identity& id = test_identity();
  const Identity other = Identity::generate();
  // `prepare` puts the refused thing at path_, and error_part needs to occur somewhere in the
  // message.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error_part;
  };
  const Case cases[] = {
      {"symbolic link",
       [&] {
         // The target holds a complete identity, so the refusal must be about the link and not
         // about the content.
         std::ofstream(dir_ / "real") << id.to_pem();
         std::filesystem::create_symlink(dir_ / "real", path_);
       },
       "is a symbolic link"},
      {"readable by others", [&] { write(id.to_pem(), 0644); }, "readable or writable by other users"},
      {"a directory", [&] { std::filesystem::create_directory(path_); }, "is not a regular file"},
      {"key of another certificate",
       [&] { write(pem_block("CERTIFICATE", id.cert_der()) + pem_block("PRIVATE KEY", other.key_der()), 0600); },
       "does not belong to the certificate"},
      {"not an identity", [&] { write("hello\n", 0600); }, "no CERTIFICATE block"},
      {"empty", [&] { write("", 0600); }, "exists but could not be parsed (no CERTIFICATE block). Refusing to overwrite"},
      {"certificate only",
       [&] { write(pem_block("CERTIFICATE", id.cert_der()), 0600); },
       "exists but could not be parsed (no PRIVATE KEY block). Refusing to overwrite it: delete it deliberately"},
      {"owned by another user",
       [&] {
         write(id.to_pem(), 0600);
         // Giving a file to another user needs root. Without it the file would stay ours and load
         // normally, which is why the loop skips this row for other users.
         if (::geteuid() == 0) (void)::chown(path_.c_str(), 4242, 4242);
       },
       "owned by another user"},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "owned by another user" && ::geteuid() != 0) continue;
    std::filesystem::remove_all(path_);
    // Removing path_ deletes a link but not its target, so the file behind it is cleared
    // separately before the next row.
    std::filesystem::remove_all(dir_ / "real");
    c.prepare();
    // is_regular_file follows links, so for the link row this saves the target's content. For the
    // directory and the empty file it stays empty, and the comparison after the call is skipped.
    const std::string before = std::filesystem::is_regular_file(path_) ? [&] {
      std::ifstream in(path_);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }() : std::string();
    try {
      (void)load_or_create_identity(path_);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const qz_base::Error& e) {
      // Streaming the full message shows what was said instead when the expected part is missing.
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << c.name << ": " << e.what();
    }
    // A refused file is never replaced.
    if (!before.empty()) {
      std::ifstream in(path_);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before) << c.name;
    }
  }
}

// -----------------------------------------------------------------------------------------------
// Pinning over real handshakes

// A certificate the verifier must accept despite everything a chain check would refuse: expired,
// a CA, another name.
Identity odd_identity() {
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  // Version 3 is needed for the extensions set below.
  gnutls_x509_crt_set_version(crt, 3);
  const unsigned char serial[] = {1};
  gnutls_x509_crt_set_serial(crt, serial, 1);
  gnutls_x509_crt_set_activation_time(crt, 946684800);   // 2000
  gnutls_x509_crt_set_expiration_time(crt, 978307200);   // 2001
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "elsewhere", 9);
  // The length is passed explicitly: "elsewhere.example" has 17 characters, as "elsewhere" above
  // has 9.
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "elsewhere.example", 17, GNUTLS_FSAN_SET);
  // 1 marks the certificate as a CA; a negative path length leaves that limit out.
  gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
  gnutls_x509_crt_set_key(crt, key);
  // Signs the certificate with its own key. This comes after the setters because the signature
  // covers the fields as they stand at that moment.
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t cert{}, k{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &cert);
  gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &k);
  // The vectors copy the exported bytes, which gnutls allocated and which are released right
  // after.
  std::string pem = pem_block("CERTIFICATE", std::vector<std::uint8_t>(cert.data, cert.data + cert.size)) +
                    pem_block("PRIVATE KEY", std::vector<std::uint8_t>(k.data, k.data + k.size));
  gnutls_free(cert.data);
  gnutls_free(k.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return Identity::from_pem(pem);
}

// Connects to a server presenting `server_config` with the given pin; gives "" on success or the
// client's error text.
std::string handshake_with(std::shared_ptr<const quic::ServerConfig> server_config, const Fingerprint& pin) {
  // Differs from the "" of a successful connection, so a run that never gets as far as connecting
  // cannot pass as one.
  std::string outcome = "not run";
  run([&](auto ex) -> asio::awaitable<void> {
    auto server_ep = quic::Endpoint::bind(ex, loopback(), server_config);
    auto client_ep = quic::Endpoint::bind(ex, loopback());
    client_ep.set_default_client_config(client_config(pin, {}));
    auto accepting = [&]() -> asio::awaitable<void> {
      // Accepting may yield nothing, and a handshake that the client breaks off also fails on this
      // side. Both are ignored, since the client's view is the result.
      auto c = co_await server_ep.accept();
      if (c) {
        try {
          co_await c->handshake();
        } catch (const qz_base::Error&) {
        }
      }
    };
    // Started before the client connects, because connect waits for an answer that the accepting
    // side has to give meanwhile.
    asio::co_spawn(ex, accepting(), asio::detached);
    try {
      auto conn = co_await client_ep.connect(server_ep.local_address());
      outcome = "";
    } catch (const qz_base::Error& e) {
      outcome = e.what();
    }
  });
  return outcome;
}

TEST(Pinning, OnlyTheExactFingerprintIsAccepted) {
  const Identity& id = test_identity();
  Fingerprint one_off = id.fingerprint();
  // One flipped bit in the last byte, and below one in the first, catch a comparison that stops
  // early or starts late.
  one_off[31] ^= 0x01;
  const Identity odd = odd_identity();
  Fingerprint odd_off = odd.fingerprint();
  odd_off[0] ^= 0x80;
  struct Case {
    const char* name;
    std::shared_ptr<const quic::ServerConfig> server;
    Fingerprint pin;
    std::string outcome;
  };
  // The matching rows succeed with both the ordinary and the odd certificate; a wrong pin fails
  // with the same text for either. So the fingerprint decides, and dates, name and CA flag play no
  // part.
  const Case cases[] = {
      {"matching pin", id.server_config({}), id.fingerprint(), ""},
      {"last byte differs", id.server_config({}), one_off, "certificate fingerprint mismatch"},
      {"expired CA certificate for another name, matching", odd.server_config({}), odd.fingerprint(), ""},
      {"expired CA certificate for another name, first byte differs", odd.server_config({}), odd_off,
       "certificate fingerprint mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(handshake_with(c.server, c.pin), c.outcome) << c.name;
}

TEST(Pinning, AServerThatCannotSignForItsCertificateIsRefused) {
  const Identity& id = test_identity();
  const Identity other = Identity::generate();
  // The certificate matches the pin, but the handshake is signed with another key.
  auto server = quic::ServerConfig::make_unchecked_for_tests(id.cert_der(), other.key_der(), {});
  const std::string outcome = handshake_with(server, id.fingerprint());
  EXPECT_NE(outcome, "");
  // The pin itself matches, so the error must come from another check than the fingerprint. The
  // exact text is left open.
  EXPECT_NE(outcome, "certificate fingerprint mismatch");
}

TEST(Pinning, AServerWithoutOurApplicationProtocolIsRefused) {
  const Identity& id = test_identity();
  // The certificate, key and pin all fit; the one difference is the protocol name the server
  // offers.
  auto server = quic::ServerConfig::make(id.cert_der(), id.key_der(), {}, {"other/1"});
  const std::string outcome = handshake_with(server, id.fingerprint());
  EXPECT_NE(outcome, "");
}

TEST(Pinning, VerifiersDescribeThemselves) {
  Fingerprint fp{};
  fp[0] = 0xAB;
  // The fingerprint prints as 64 hex digits: "ab" from the first byte and 62 zeros from the other
  // 31.
  EXPECT_EQ(FingerprintVerifier(fp).debug(), "FingerprintVerifier { expected: ab" + std::string(62, '0') + " }");
  EXPECT_EQ(LearnVerifier(std::make_shared<SeenSlot>()).debug(), "LearnVerifier { seen: none }");
}

TEST(ControlConnect, GivesAWorkingConnectionThatKeepsItsEndpoint) {
  const Identity& id = test_identity();
  run([&](auto ex) -> asio::awaitable<void> {
    auto server_ep = quic::Endpoint::bind(ex, loopback(), id.server_config(control_transport_config()));
    auto incoming = server_ep.accept();
    // The client endpoint exists only inside control_connect; the connection must keep it running.
    auto client = co_await control_connect(loopback(), server_ep.local_address(), id.fingerprint());
    auto server = *co_await std::move(incoming);
    auto [send, recv] = co_await client.open_bi();
    const std::vector<std::uint8_t> hello = {'h', 'i'};
    // The data has to go out before the server waits for the stream, since a QUIC peer learns of a
    // new stream from its first frame. finish then marks the end that read_to_end waits for.
    co_await send.write_all(hello);
    co_await send.finish();
    auto [ssend, srecv] = co_await server.accept_bi();
    const auto got = co_await srecv.read_to_end(10);
    EXPECT_EQ(got, hello);
    client.close(0, "done");
    // The reason text must cross the connection, which shows that the client's endpoint still
    // sends after the close call.
    const auto seen = co_await server.closed();
    EXPECT_EQ(seen.reason(), "done");
  });
}

TEST(Probe, LearnsTheServerFingerprintTwiceTheSame) {
  const Identity& id = test_identity();
  run([&](auto ex) -> asio::awaitable<void> {
    auto server_ep = quic::Endpoint::bind(ex, loopback(), id.server_config(control_transport_config()));
    auto serve = [&]() -> asio::awaitable<void> {
      // One round for each probe. Waiting for closed() keeps the server's connection object alive
      // until that probe is done with it.
      for (int i = 0; i < 2; ++i) {
        auto c = co_await server_ep.accept();
        if (!c) co_return;
        co_await c->closed();
      }
    };
    asio::co_spawn(ex, serve(), asio::detached);
    const auto first = co_await probe_fingerprint(loopback(), server_ep.local_address());
    const auto second = co_await probe_fingerprint(loopback(), server_ep.local_address());
    EXPECT_EQ(first, id.fingerprint());
    // Both probes meet the same certificate, so a different second value would mean something
    // other than the certificate was hashed.
    EXPECT_EQ(second, first);
  });
}

TEST(Probe, ASilentAddressGivesTheFixedTimeOutMessageAfterFiveSeconds) {
  qz_base::ManualClock clock;
  const auto start = clock.now();
  // The clock is moved from a second thread because run occupies this one until the probe ends.
  qz_base::Thread mover("qz-test-clock", [&] {
    // Waits until the probe sleeps on the clock. Advancing sooner would use up the time before the
    // limit starts to count.
    clock.wait_for_sleepers(1);
    // Just short of the limit nothing happens; at the limit the probe gives up.
    clock.advance(std::chrono::milliseconds(4999));
    // At 4999 ms the probe must still be asleep; the next millisecond makes 5000 and wakes it.
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(std::chrono::milliseconds(1));
  });
  run([&](auto ex) -> asio::awaitable<void> {
    // The bound socket keeps the port open, so the probe meets silence and not a port-unreachable
    // reply.
    udp::socket silent(ex, loopback());  // bound, never answers
    try {
      (void)co_await probe_fingerprint(loopback(), silent.local_endpoint(), clock);
      ADD_FAILURE() << "probe of a silent address succeeded";
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "5초 안에 응답이 없습니다");
      // Measured on the manual clock, so the five seconds are exact and cost no real waiting.
      EXPECT_EQ(clock.now() - start, std::chrono::seconds(5));
    }
  });
  // Joined before the clock goes out of scope, as the thread uses it by reference.
  mover.join();
}

TEST(Probe, AServerWithoutOurApplicationProtocolGivesTheConnectionError) {
  const Identity& id = test_identity();
  run([&](auto ex) -> asio::awaitable<void> {
    auto server_ep = quic::Endpoint::bind(ex, loopback(),
                                          quic::ServerConfig::make(id.cert_der(), id.key_der(), {}, {"other/1"}));
    try {
      (void)co_await probe_fingerprint(loopback(), server_ep.local_address());
      ADD_FAILURE() << "probe succeeded";
    } catch (const quic::ConnectionError& e) {
      // A server that refuses the protocol does answer, so its error must reach the caller and not
      // be turned into a time-out.
      EXPECT_NE(e.kind(), quic::CloseKind::TimedOut);
    }
  });
}

}  // namespace
}  // namespace qz_net
