// fuzz-library: qz_net
// The PCP and NAT-PMP readers on one input. The first byte picks the reader's context (the
// request's lifetime zero or not); the rest is the router's reply. A reader either throws its
// own error or returns values that pass the checks it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/error.hpp"
#include "net/pcp.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool deletion = (data[0] & 1) != 0;
  const std::span<const std::uint8_t> reply(data + 1, size - 1);
  namespace pcp = qz_net::pcp;
  const std::uint32_t lifetime = deletion ? 0 : 120;

  pcp::Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7);
  for (const char* local : {"192.168.1.20", "2a01:4f8::20"}) {
    const pcp::Endpoint ep(boost::asio::ip::make_address(local), 40000);
    const auto request = pcp::pcp_map_request(ep, nonce, lifetime, 0, std::nullopt);
    try {
      const auto r = pcp::read_pcp_map(request, reply);
      check(reply.size() == pcp::kPcpMapSize);
      check(!deletion || r.lifetime == 0);
      const auto del = pcp::pcp_deletion(request, r);
      check(del[4] == 0 && del[5] == 0 && del[6] == 0 && del[7] == 0);
      try {
        (void)pcp::decode_v4(r.external_address);
      } catch (const qz_base::Error&) {
      }
    } catch (const qz_base::Error&) {
    }
  }
  try {
    const auto a = qz_net::pcp::read_natpmp_address(reply);
    check(reply.size() == pcp::kNatPmpAddressReplySize && qz_net::portmap::public_v4(a));
  } catch (const qz_base::Error&) {
  }
  try {
    const auto [port, life] = pcp::read_natpmp_map(reply, 40000, lifetime);
    (void)port;
    check(reply.size() == pcp::kNatPmpMapReplySize && (!deletion || life == 0));
  } catch (const qz_base::Error&) {
  }
  return 0;
}
