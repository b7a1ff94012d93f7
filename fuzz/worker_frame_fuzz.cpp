// fuzz-library: qz_host
// The session-worker frames: each decoder takes any bytes and refuses with its one error; what a
// decoder accepts its encoder writes back byte for byte; the framed readers take any stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "host/worker/frame.hpp"

namespace wm = qz_stream::windows_media_ipc;

namespace {

template <class Decode, class Encode>
void round_trip(std::span<const std::uint8_t> in, Decode decode, Encode encode) {
  try {
    auto value = decode(in);
    if (encode(value) != std::vector<std::uint8_t>(in.begin(), in.end())) std::abort();
  } catch (const qz_base::IoError& e) {
    if (e.message() != "invalid media IPC message") std::abort();
  }
}

void read_stream(std::span<const std::uint8_t> in, int which) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  // The whole input fits the socket's buffer (inputs are at most 8192 bytes).
  (void)!::write(fds[1], in.data(), in.size());
  ::close(fds[1]);
  for (int i = 0; i < 64; ++i) {
    try {
      if (which == 0) (void)wm::read_worker_command(fds[0]);
      if (which == 1) (void)wm::read_worker_event(fds[0]);
      if (which == 2) (void)wm::read_media_packet(fds[0]);
    } catch (const qz_base::IoError&) {
      break;
    }
  }
  ::close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  round_trip(in, [](auto b) { return wm::decode_worker_command(b); }, [](const auto& v) { return wm::encode_worker_command(v); });
  round_trip(in, [](auto b) { return wm::decode_worker_event(b); }, [](const auto& v) { return wm::encode_worker_event(v); });
  round_trip(in, [](auto b) { return wm::decode_media(b); }, [](const auto& v) { return wm::encode_media(v); });
  if (size > 0) read_stream(in.subspan(1), data[0] % 3);
  return 0;
}
