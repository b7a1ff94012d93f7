#include "host/tools/whiteboard.hpp"

#include "base/error.hpp"

namespace qz_stream::whiteboard_x11 {

std::shared_ptr<Whiteboard> Whiteboard::create(std::shared_ptr<const AreaSource>) {
  throw qz_base::Error("X11 whiteboard overlay is not available in this build");
}

}  // namespace qz_stream::whiteboard_x11
