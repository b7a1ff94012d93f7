// fuzz-library: qz_net
// Every reader of STUN and TURN datagrams on one input: none may read past the datagram, and
// whatever they return must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/stun.hpp"
#include "net/turn.hpp"

namespace {

// Aborting makes the fuzzer record a crash, so a broken rule is reported together with the input
// that broke it.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace stun = qz_net::stun;
  namespace turn = qz_net::turn;
  const std::span<const std::uint8_t> datagram(data, size);
  stun::TransactionId id{};
  // Bytes 8 to 19 of a STUN header are the transaction id. Passing the datagram's own id means
  // that a reader comparing ids finds a match; inputs under 20 bytes keep the zero id.
  if (size >= 20) std::copy(data + 8, data + 20, id.begin());
  static const turn::Key key = turn::integrity_key("u", "r", "p");

  (void)stun::is_stun_message(datagram);
  (void)stun::binding_success_address(datagram, id);
  (void)stun::integrity_valid(datagram, std::span<const std::uint8_t>(key.data(), key.size()));
  (void)stun::xor_mapped(datagram, id);
  if (auto attrs = stun::attributes(datagram)) {
    for (const auto& attr : *attrs) {
      check(attr.value.data() >= data && attr.value.data() + attr.value.size() <= data + size);
      // The offset is that of the attribute's four-byte header, so an attribute at 20 with an
      // 8-byte value needs a datagram of at least 32 bytes.
      check(attr.offset + 4 + attr.value.size() <= size);
      (void)stun::xor_mapped(attr.value, id);
    }
    // Whatever the STUN parser accepts, the TURN one must accept too, with the same number of
    // attributes.
    auto owned = turn::parse_attrs(datagram);
    check(owned && owned->size() == attrs->size());
  }
  (void)turn::unauthorized_from(datagram, id);
  (void)turn::allocation_from(datagram, id, "r", "n", key);
  (void)turn::refresh_success_from(datagram, id, key);
  (void)turn::error_code_from(datagram, id);
  (void)turn::describe_turn_reply(datagram, id);
  if (auto indication = turn::data_indication_from(datagram)) {
    check(indication->payload.data() >= data && indication->payload.data() + indication->payload.size() <= data + size);
  }
  return 0;
}
