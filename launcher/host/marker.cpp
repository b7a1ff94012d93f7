#include "launcher/host/marker.hpp"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/error.hpp"

namespace qz_stream::team_host {

MarkerScan scan_for_marker(int fd, std::string_view marker, std::uint64_t max_bytes) {
  if (marker.empty() || marker.size() > 4096) qz_base::fail("invalid program marker");
  // The tail of the last piece stays in front of the next one, so that a marker split between
  // two reads is still seen whole.
  const std::size_t keep = marker.size() - 1;
  std::vector<char> window(kMarkerPiece + keep);
  std::size_t filled = 0;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, window.data() + filled, kMarkerPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw qz_base::IoError::last();
    }
    if (n == 0) return MarkerScan::missing;
    total += static_cast<std::uint64_t>(n);
    filled += static_cast<std::size_t>(n);
    if (::memmem(window.data(), filled, marker.data(), marker.size()) != nullptr) return MarkerScan::found;
    if (total > max_bytes) return MarkerScan::too_long;
    const std::size_t tail = filled < keep ? filled : keep;
    ::memmove(window.data(), window.data() + filled - tail, tail);
    filled = tail;
  }
}

}  // namespace qz_stream::team_host
