// The password proof against the published vectors, byte for byte, and with the support
// windows' own key stretching and identities.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stream/support/opaque.hpp"
#include "stream/support/oprf.hpp"
#include "stream/support/tests/vectors.hpp"

namespace {

namespace opaque = qz_stream::support_auth::opaque;
namespace oprf = qz_stream::support_auth::oprf;
using Buffer = std::vector<std::uint8_t>;

Buffer hex(const std::string& text) {
  Buffer out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}
Buffer hex(const nlohmann::json& v) { return hex(v.get<std::string>()); }
Buffer text(std::string_view t) { return Buffer(t.begin(), t.end()); }
template <class T>
Buffer bytes(const T& b) {
  return Buffer(b.data(), b.data() + b.size());
}
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Buffer& b) {
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}
template <std::size_t N>
qz_base::SecretArray<N> secret(const Buffer& b) {
  return qz_base::SecretArray<N>(std::span<const std::uint8_t, N>(fixed<N>(b)));
}

TEST(ExpandMessageXmd, PublishedVectors) {
  const auto doc = nlohmann::json::parse(qz_test::support_vectors::kExpandXmd);
  const Buffer dst = text(doc["DST"].get<std::string>());
  ASSERT_FALSE(doc["tests"].empty());
  for (const auto& t : doc["tests"]) {
    const std::size_t length = std::stoul(t["len_in_bytes"].get<std::string>(), nullptr, 16);
    EXPECT_EQ(oprf::expand_message_xmd(text(t["msg"].get<std::string>()), dst, length), hex(t["uniform_bytes"]))
        << t["msg"];
  }
}

TEST(Oprf, PublishedBaseModeVectors) {
  const auto doc = nlohmann::json::parse(qz_test::support_vectors::kOprf);
  ASSERT_EQ(doc.size(), 1u);
  const auto& suite = doc[0];
  const auto pair = oprf::derive_key_pair(hex(suite["seed"]), hex(suite["keyInfo"]));
  EXPECT_EQ(bytes(pair.private_key), hex(suite["skSm"]));
  for (const auto& v : suite["vectors"]) {
    const oprf::Scalar blind = oprf::read_scalar(hex(v["Blind"]));
    const Buffer input = hex(v["Input"]);
    const oprf::Element blinded = oprf::blind(input, blind);
    EXPECT_EQ(bytes(blinded), hex(v["BlindedElement"]));
    const oprf::Element evaluated = oprf::blind_evaluate(pair.private_key, oprf::read_element(blinded));
    EXPECT_EQ(bytes(evaluated), hex(v["EvaluationElement"]));
    EXPECT_EQ(bytes(oprf::finalize(input, blind, evaluated)), hex(v["Output"]));
  }
}

TEST(Oprf, RefusesTheIdentityAndNonCanonicalElements) {
  const Buffer identity(32, 0);
  EXPECT_THROW(oprf::read_element(identity), qz_base::Error);
  Buffer not_canonical(32, 0xff);
  EXPECT_THROW(oprf::read_element(not_canonical), qz_base::Error);
  EXPECT_THROW(oprf::read_element(Buffer(31, 1)), qz_base::Error);
  EXPECT_THROW(oprf::read_scalar(Buffer(32, 0)), qz_base::Error);
  EXPECT_THROW(oprf::read_scalar(Buffer(32, 0xff)), qz_base::Error);
}

opaque::ServerSetup setup_from(const nlohmann::json& in) {
  opaque::ServerSetup setup;
  setup.private_key = oprf::read_scalar(hex(in["server_private_key"]));
  setup.public_key = fixed<32>(hex(in["server_public_key"]));
  setup.oprf_seed = secret<64>(hex(in["oprf_seed"]));
  if (in.contains("client_public_key")) setup.fake_client_public_key = fixed<32>(hex(in["client_public_key"]));
  if (in.contains("masking_key")) setup.fake_masking_key = secret<64>(hex(in["masking_key"]));
  return setup;
}

struct Ids {
  Buffer client, server;
  opaque::Identities identities;
  explicit Ids(const nlohmann::json& in) {
    if (in.contains("client_identity")) {
      client = hex(in["client_identity"]);
      identities.client = opaque::Bytes(client);
    }
    if (in.contains("server_identity")) {
      server = hex(in["server_identity"]);
      identities.server = opaque::Bytes(server);
    }
  }
};

TEST(Opaque, PublishedRealVectors) {
  const auto doc = nlohmann::json::parse(qz_test::support_vectors::kOpaque);
  int real = 0;
  for (const auto& v : doc) {
    if (v["config"]["Fake"] == "True") continue;
    ++real;
    const auto& in = v["inputs"];
    const auto& mid = v["intermediates"];
    const auto& out = v["outputs"];
    const Buffer password = hex(in["password"]);
    const Buffer credential = hex(in["credential_identifier"]);
    const Buffer context = hex(v["config"]["Context"]);
    const Ids ids(in);
    const opaque::ServerSetup setup = setup_from(in);

    const oprf::Scalar reg_blind = oprf::read_scalar(hex(in["blind_registration"]));
    const auto reg = opaque::client_registration_start(password, &reg_blind);
    EXPECT_EQ(bytes(reg.request), hex(out["registration_request"]));
    const auto response = opaque::server_registration_response(setup, reg.request, credential);
    EXPECT_EQ(bytes(response), hex(out["registration_response"]));
    const auto envelope_nonce = fixed<32>(hex(in["envelope_nonce"]));
    const auto registration = opaque::client_registration_finish(password, reg, response, ids.identities,
                                                                 opaque::stretch_identity, &envelope_nonce);
    EXPECT_EQ(bytes(registration.record), hex(out["registration_upload"]));
    EXPECT_EQ(bytes(registration.export_key), hex(out["export_key"]));
    EXPECT_EQ(Buffer(registration.record.data() + 96, registration.record.data() + 192), hex(mid["envelope"]));

    opaque::ClientLoginRandom client_random;
    client_random.blind = oprf::read_scalar(hex(in["blind_login"]));
    client_random.nonce = fixed<32>(hex(in["client_nonce"]));
    client_random.keyshare_seed = secret<32>(hex(in["client_keyshare_seed"]));
    const auto login = opaque::client_login_start(password, &client_random);
    EXPECT_EQ(bytes(login.ke1), hex(out["KE1"]));

    opaque::ServerLoginRandom server_random;
    server_random.masking_nonce = fixed<32>(hex(in["masking_nonce"]));
    server_random.nonce = fixed<32>(hex(in["server_nonce"]));
    server_random.keyshare_seed = secret<32>(hex(in["server_keyshare_seed"]));
    const opaque::Bytes record = registration.record.span();
    auto [server_state, ke2] = opaque::server_login_start(setup, &record, login.ke1, credential, ids.identities,
                                                          context, &server_random);
    EXPECT_EQ(ke2, hex(out["KE2"]));

    const auto finish = opaque::client_login_finish(password, login, ke2, ids.identities, context,
                                                    opaque::stretch_identity);
    EXPECT_EQ(bytes(finish.ke3), hex(out["KE3"]));
    EXPECT_EQ(bytes(finish.session_key), hex(out["session_key"]));
    EXPECT_EQ(bytes(finish.export_key), hex(out["export_key"]));
    EXPECT_EQ(bytes(opaque::server_login_finish(server_state, finish.ke3)), hex(out["session_key"]));
  }
  EXPECT_EQ(real, 2);
}

TEST(Opaque, PublishedFakeRecordVector) {
  const auto doc = nlohmann::json::parse(qz_test::support_vectors::kOpaque);
  int fake = 0;
  for (const auto& v : doc) {
    if (v["config"]["Fake"] != "True") continue;
    ++fake;
    const auto& in = v["inputs"];
    const Ids ids(in);
    opaque::ServerLoginRandom server_random;
    server_random.masking_nonce = fixed<32>(hex(in["masking_nonce"]));
    server_random.nonce = fixed<32>(hex(in["server_nonce"]));
    server_random.keyshare_seed = secret<32>(hex(in["server_keyshare_seed"]));
    auto [state, ke2] = opaque::server_login_start(setup_from(in), nullptr, hex(in["KE1"]),
                                                   hex(in["credential_identifier"]), ids.identities,
                                                   hex(v["config"]["Context"]), &server_random);
    EXPECT_EQ(ke2, hex(v["outputs"]["KE2"]));
  }
  EXPECT_EQ(fake, 1);
}

// The support windows' parameters: Argon2id, the window id as credential and client identity,
// an installation key as server identity, a context of our own.
struct SupportRun {
  Buffer credential = text("0d9f6c1e-5a7b-4c2d-9e8f-112233445566");
  Buffer server_identity = Buffer(32, 0x42);
  Buffer context = text("{\"version\":1}");
  opaque::Identities ids{opaque::Bytes(credential), opaque::Bytes(server_identity)};
  opaque::ServerSetup setup = opaque::ServerSetup::generate();
  qz_base::SecretBytes record;

  explicit SupportRun(std::string_view password) {
    const Buffer pw = text(password);
    const auto reg = opaque::client_registration_start(pw);
    const auto response = opaque::server_registration_response(setup, reg.request, credential);
    record = opaque::client_registration_finish(pw, reg, response, ids, opaque::stretch_argon2id).record;
  }
};

TEST(Opaque, HostAndViewerDeriveTheSameSecretWithArgon2id) {
  SupportRun run("Ab3dE5gH7k");
  const Buffer pw = text("Ab3dE5gH7k");
  const auto login = opaque::client_login_start(pw);
  const opaque::Bytes record = run.record.span();
  auto [state, ke2] = opaque::server_login_start(run.setup, &record, login.ke1, run.credential, run.ids, run.context);
  ASSERT_EQ(ke2.size(), opaque::kKe2Size);
  const auto finish = opaque::client_login_finish(pw, login, ke2, run.ids, run.context, opaque::stretch_argon2id);
  const auto host_key = opaque::server_login_finish(state, finish.ke3);
  EXPECT_EQ(bytes(host_key), bytes(finish.session_key));
  EXPECT_EQ(host_key.size(), 64u);
}

TEST(Opaque, WrongPasswordOrTamperedMessagesFail) {
  SupportRun run("Ab3dE5gH7k");
  const opaque::Bytes record = run.record.span();
  struct Case {
    const char* name;
    std::string password;
    int tamper_ke1 = -1, tamper_ke2 = -1, tamper_ke3 = -1;
    Buffer other_context;
  };
  const Case cases[] = {
      {"wrong password", "Ab3dE5gH7K"},
      {"KE1 nonce", "Ab3dE5gH7k", 40},
      {"KE2 masked response", "Ab3dE5gH7k", -1, 100},
      {"KE2 server mac", "Ab3dE5gH7k", -1, 300},
      {"KE3", "Ab3dE5gH7k", -1, -1, 5},
      {"context", "Ab3dE5gH7k", -1, -1, -1, text("{\"version\":2}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buffer pw = text(c.password);
    auto login = opaque::client_login_start(pw);
    Buffer ke1 = bytes(login.ke1);
    if (c.tamper_ke1 >= 0) ke1[c.tamper_ke1] ^= 1;
    auto [state, ke2] = opaque::server_login_start(run.setup, &record, ke1, run.credential, run.ids, run.context);
    if (c.tamper_ke2 >= 0) ke2[c.tamper_ke2] ^= 1;
    const Buffer& client_context = c.other_context.empty() ? run.context : c.other_context;
    Buffer ke3;
    try {
      ke3 = bytes(opaque::client_login_finish(pw, login, ke2, run.ids, client_context, opaque::stretch_argon2id).ke3);
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), "support password proof failed");
      continue;
    }
    ASSERT_GE(c.tamper_ke3, 0) << "the viewer's side accepted a faulty exchange";
    ke3[c.tamper_ke3] ^= 1;
    try {
      opaque::server_login_finish(state, ke3);
      ADD_FAILURE() << "tampered KE3 accepted";
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), "support password proof failed");
    }
  }
}

TEST(Opaque, ShortMessagesFailOnTheirSize) {
  SupportRun run("Ab3dE5gH7k");
  const opaque::Bytes record = run.record.span();
  const auto login = opaque::client_login_start(text("Ab3dE5gH7k"));
  auto [state, ke2] = opaque::server_login_start(run.setup, &record, login.ke1, run.credential, run.ids, run.context);
  try {
    opaque::server_login_finish(state, Buffer(63, 0));
    ADD_FAILURE();
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "invalid OPAQUE KE3 size");
  }
  EXPECT_THROW(opaque::server_login_start(run.setup, &record, Buffer(95, 1), run.credential, run.ids, run.context),
               qz_base::Error);
}

}  // namespace
