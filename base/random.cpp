/*
 * Fills buffers from the kernel's random source, looping until the last byte is written.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "base/error.hpp"

namespace qz_base {

void fill_random(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::last();
    }
    // A call may deliver less than asked: after 100 of 300 bytes, the next requests 200 at offset
    // 100.
    got += static_cast<std::size_t>(n);
  }
}

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  fill_random(std::span(reinterpret_cast<unsigned char*>(&value), sizeof value));
  return value;
}

}  // namespace qz_base
