// The file browser's worker: the body of the thread "qz-file-browser". It runs the model's jobs
// one after the other on a current-thread runtime of its own and answers each with exactly one
// Event, failures included; the model alone decides what a late answer still means.
#pragma once

#include <chrono>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "client/files/browser.hpp"

namespace qz_stream::viewer_file_browser {

// A remote listing that has not arrived by then is given up, whatever the host does later.
inline constexpr std::chrono::seconds kListingLimit{8};

// Returns once the job channel is closed and drained, or the model stopped receiving.
void worker(qz_base::Receiver<Work> jobs, qz_base::UnboundedSender<Event> events,
            qz_base::Clock& clock = qz_base::default_clock());

// The one result of one job, as the worker computes it (on the worker's runtime).
boost::asio::awaitable<Event> run_job(Work work, qz_base::Clock& clock);

}  // namespace qz_stream::viewer_file_browser
