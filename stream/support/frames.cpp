#include "stream/support/frames.hpp"

#include <array>

#include "base/error.hpp"

namespace qz_stream::support_auth {

boost::asio::awaitable<std::vector<std::uint8_t>> read_frame(qz_net::quic::RecvStream& stream) {
  std::array<std::uint8_t, 4> head{};
  co_await stream.read_exact(head);
  const std::uint32_t length = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                               (std::uint32_t(head[2]) << 8) | head[3];
  if (length > kMaxFrame) qz_base::fail("support frame too large");
  std::vector<std::uint8_t> body(length);
  if (length != 0) co_await stream.read_exact(body);
  co_return body;
}

boost::asio::awaitable<void> write_frame(qz_net::quic::SendStream& stream, const std::string& json) {
  if (json.size() > kMaxFrame) qz_base::fail("support frame too large");
  std::vector<std::uint8_t> frame;
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
  frame.insert(frame.end(), json.begin(), json.end());
  co_await stream.write_all(std::move(frame));
}

}  // namespace qz_stream::support_auth
