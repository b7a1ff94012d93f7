// The standard capture lock of the user's data directory, which a host enrollment checks is not
// held. Its place is the host session directory's rule, which only the host links so far: this
// build refuses instead of guessing it.
#pragma once

namespace qz_stream::team_host {

void ensure_capture_lock_clear();

}  // namespace qz_stream::team_host
