// fuzz-library: qz_net
// The rendezvous packet reader on one input: the first two bytes pick the source port and which
// armed entry's role answers; the rest is the datagram. A reply is always 80 bytes with the magic,
// and the entry's budgets are never exceeded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/rendezvous.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rv = qz_net::rendezvous;
  if (size < 2) return 0;
  const auto keys = rv::derive(rv::token_bytes("00112233445566778899aabbccddeeff"));
  rv::Registry registry;
  rv::Entry entry;
  entry.expected = {boost::asio::ip::make_address("100.128.57.10")};
  entry.deadline = qz_base::Instant(std::chrono::hours(2));
  entry.auth = keys.auth;
  entry.role = (data[0] & 1) ? rv::kHostRole : rv::kViewerRole;
  entry.sessions = 1;
  auto [publisher, receiver] = qz_base::watch_channel<std::vector<rv::Endpoint>>({});
  entry.proved = std::move(publisher);
  registry.entries().emplace(keys.session, std::move(entry));
  const rv::Endpoint source(boost::asio::ip::make_address("100.128.57.10"), static_cast<unsigned short>(1000 + data[1] * 4));
  const std::span<const std::uint8_t> datagram(data + 2, size - 2);
  const auto now = qz_base::Instant(std::chrono::hours(1));
  // The same datagram twice: the second meets the state the first left.
  for (int i = 0; i < 2; ++i) {
    if (auto reply = registry.receive(source, datagram, now + std::chrono::milliseconds(150 * i))) {
      check(reply->size() == 80 && (*reply)[0] == 0 && (*reply)[1] == 'Q' && (*reply)[4] == rv::kVersion);
    }
  }
  const auto& e = registry.entries().begin()->second;
  check(e.sent <= rv::kMaxSent && e.accepted <= rv::kMaxAccepted && e.paths.size() <= rv::kMaxPaths);
  return 0;
}
