// A PipeWire video source for tests: a Video/Source node that sends BGRx pictures of a painted
// pattern, with row padding, at the size it is told (and changes size on request), standing in
// for the compositor's screen-cast stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace qz_test {

class VideoProducer {
 public:
  // pattern(x, y, frame number) -> 0x00RRGGBB. `pad` bytes are added to every row.
  VideoProducer(std::uint32_t width, std::uint32_t height, std::uint32_t pad,
                std::function<std::uint32_t(int, int, std::uint64_t)> pattern);
  ~VideoProducer();
  VideoProducer(const VideoProducer&) = delete;
  VideoProducer& operator=(const VideoProducer&) = delete;

  // The node id once the stream is ready (waits for it).
  std::uint32_t node_id();
  // Offers a new fixed size; the consumer renegotiates.
  void resize(std::uint32_t width, std::uint32_t height);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz_test
