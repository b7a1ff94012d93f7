#include "client/admission/resume.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/error.hpp"

namespace qz_stream::support_runtime {

void ResumeCell::store(std::shared_ptr<const ViewerResume> resume) {
  std::lock_guard lock(mutex_);
  if (resume_) qz_base::fail("support connection already initialized");
  resume_ = std::move(resume);
}

std::shared_ptr<const ViewerResume> ResumeCell::get() const {
  std::lock_guard lock(mutex_);
  return resume_;
}

bool viewer_resume_available(const ResumeCell& cell, const qz_base::Clock& clock) {
  const auto resume = cell.get();
  if (!resume) return false;
  ViewerResumeState& state = *resume->state;
  std::lock_guard lock(state.mutex);
  if (state.resuming || !state.connection.close_reason()) return false;
  try {
    if (!state.disconnected_at) state.disconnected_at = lease_clock::ClockSample::now(clock);
    return lease_clock::ClockSample::now(clock).duration_since(*state.disconnected_at).secs < kResumeWindowSecs;
  } catch (const qz_base::Error&) {
    return false;
  }
}

boost::asio::awaitable<void> watch_viewer_disconnect(std::weak_ptr<ViewerResumeState> weak,
                                                     qz_net::quic::Connection connection, const qz_base::Clock* clock) {
  try {
    (void)co_await connection.closed();
  } catch (const std::exception&) {
    // Cancelled with the runtime: nothing to note.
    co_return;
  }
  const auto state = weak.lock();
  if (!state) co_return;
  std::lock_guard lock(state->mutex);
  if (state->connection == connection && !state->disconnected_at) {
    try {
      state->disconnected_at = lease_clock::ClockSample::now(*clock);
    } catch (const qz_base::Error&) {
      // An unreadable clock leaves the close unnoted; the next availability test tries again.
    }
  }
}

boost::asio::awaitable<std::pair<std::string, qz_net::quic::Connection>> resume_viewer(const ViewerResume& resume,
                                                                                       qz_base::Clock& clock) {
  {
    std::lock_guard lock(resume.state->mutex);
    if (resume.state->resuming) qz_base::fail("support reconnect in progress");
    resume.state->resuming = true;
  }
  std::optional<std::pair<std::string, qz_net::quic::Connection>> won;
  std::optional<qz_base::Error> failure;
  try {
    const support_auth::Key32& fingerprint = resume.session.host_fingerprint();
    qz_net::Fingerprint pin{};
    std::copy(fingerprint.begin(), fingerprint.end(), pin.begin());
    auto dialed = co_await resume.endpoints->connect(resume.candidates, pin, kResumeBudget);
    co_await support_auth::authenticate_viewer(dialed.second, resume.session, resume.key, clock);
    won.emplace(std::move(dialed));
  } catch (const qz_base::Error& e) {
    failure.emplace(e);
  }
  {
    std::lock_guard lock(resume.state->mutex);
    resume.state->resuming = false;
    if (won) {
      resume.state->connection = won->second;
      resume.state->disconnected_at.reset();
    }
  }
  if (failure) throw *failure;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, watch_viewer_disconnect(resume.state, won->second, &clock), boost::asio::detached);
  co_return std::move(*won);
}

}  // namespace qz_stream::support_runtime
