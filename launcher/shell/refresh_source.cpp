#include "launcher/shell/refresh_source.hpp"

namespace qz_launcher {

void RefreshSource::start() {
  in_flight = true;
  retrying = due;
  due = false;
}

void RefreshSource::fail(bool retryable, qz_base::Instant now) {
  in_flight = false;
  // A refresh the user asked for is not repeated behind their back.
  if (retryable && (due || retrying)) {
    due = true;
    if (retries >= kRetryDelays.size()) {
      stopped = true;
      retry_at.reset();
    } else {
      retry_at = now + kRetryDelays[retries];
      ++retries;
    }
    return;
  }
  due = false;
  retries = 0;
  retry_at.reset();
  stopped = true;
}

void RefreshSource::reset() {
  in_flight = retrying = false;
  retries = 0;
  retry_at.reset();
  stopped = false;
}

void RefreshSource::announce() {
  due = true;
  retries = 0;
  retry_at.reset();
  stopped = false;
}

bool RefreshSource::timer_fires(qz_base::Instant now) const {
  return live && due && !in_flight && !stopped && (!retry_at || *retry_at <= now);
}

}  // namespace qz_launcher
