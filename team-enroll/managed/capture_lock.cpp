#include "team-enroll/managed/capture_lock.hpp"

#include "base/error.hpp"

namespace qz_stream::team_host {

void ensure_capture_lock_clear() {
  qz_base::fail(
      "this build cannot check the standard capture lock while QUENZEL_PROFILE_DIR is set; unset it to enrol a host");
}

}  // namespace qz_stream::team_host
