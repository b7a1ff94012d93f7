// fuzz-library: qz_signal
// An inventory event is a message from the network: any bytes must give an event or an error,
// never more than the limit is read, and only the two bare texts give the keep-alive events.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "signal/inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace inv = qz_signal::inventory;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const inv::InventoryEvent event = inv::parse(text);
    if (size > inv::kMaxEvent) {
      std::fprintf(stderr, "an event over the limit was read\n");
      std::abort();
    }
    const bool keep_alive = event == inv::InventoryEvent::Ping || event == inv::InventoryEvent::Pong;
    if (keep_alive != (text == "ping" || text == "pong") || event == inv::InventoryEvent::Closed) {
      std::fprintf(stderr, "wrong event for the text\n");
      std::abort();
    }
  } catch (const qz_base::Error&) {
  }
  return 0;
}
