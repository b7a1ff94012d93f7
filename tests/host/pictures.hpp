// A test viewer's pictures: its video datagrams reassembled, their frame payloads read and
// decoded in software by a decoder opened from the stream's configuration.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/decode/decoder.hpp"
#include "proto/assembler.hpp"
#include "proto/frame_payload.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_test {

class PictureReader {
 public:
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
  // The next decoded picture. A frame that is no frame payload fails the test.
  boost::asio::awaitable<qz_codec_core::DecodedFrame> next(qz_net::quic::Connection& connection) {
    while (ready_.empty()) {
      const std::vector<std::uint8_t> datagram = co_await connection.read_datagram();
      auto result = assembler_.ingest(datagram);
      auto* frames = std::get_if<std::vector<qz_proto::assembler::Frame>>(&result);
      if (!frames) continue;
      for (const auto& f : *frames) {
        auto payload = qz_proto::frame_payload::parse(f.data);
        if (!payload) qz_base::fail("frame {} is no frame payload", f.id);
        if (payload->config) {
          decoder_.emplace(
              qz_client::linux::Decode::open(qz_client::linux::build_config(*payload->config), "software"));
        }
        if (!decoder_) continue;
        if (auto picture = decoder_->decode(payload->access_unit)) ready_.push_back(std::move(*picture));
      }
    }
    qz_codec_core::DecodedFrame picture = std::move(ready_.front());
    ready_.pop_front();
    co_return picture;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

 private:
  qz_proto::assembler::Assembler assembler_{8};
  std::optional<qz_client::linux::Decode> decoder_;
  std::deque<qz_codec_core::DecodedFrame> ready_;
};

}  // namespace qz_test
