#include "host/persistent/admission.hpp"

#include <optional>

#include "base/error.hpp"
#include "host/session/helpers.hpp"

namespace qz_host::linux_persistent::persistent {

namespace asio = boost::asio;

namespace {

asio::awaitable<qz_net::quic::BiStream> authenticate_steps(qz_net::quic::Connection connection, bool relay,
                                                           const Authenticators& auth, qz_base::Clock& clock) {
  qz_net::quic::BiStream stream;
  try {
    auto first = connection.accept_bi();
    stream = co_await qz_base::timeout(clock, kFirstStreamLimit, std::move(first));
  } catch (const qz_base::TimedOut&) {
    throw qz_base::Error("persistent first stream not opened within 3 s");
  }
  std::optional<std::uint8_t> known;
  std::uint8_t tag = 0;
  try {
    tag = co_await qz_stream::host_session::read_stream_tag(stream.second, known, kFirstStreamLimit, clock);
  } catch (const qz_base::TimedOut&) {
    throw qz_base::Error("persistent stream tag not read within 3 s");
  }
  if (tag == kTagTeamAuth) {
    // The relay endpoint belongs to the attended window: a Team grant is never consumed there.
    if (relay) throw qz_base::Error("attended relay accepts support authentication only");
    if (!auth.team) throw qz_base::Error("Team viewer authentication is not available on this host");
    co_return co_await auth.team(stream);
  }
  if (tag == kTagSupportAuth) {
    if (!auth.support) throw qz_base::Error("attended window unavailable");
    co_return co_await auth.support(stream);
  }
  throw qz_base::Error("authenticated stream required");
}

}  // namespace

asio::awaitable<qz_net::quic::BiStream> authenticate_first_stream(const qz_net::quic::Connection& connection,
                                                                  bool relay, const Authenticators& auth,
                                                                  qz_base::Clock& clock) {
  const qz_base::Instant deadline = clock.now() + kAuthenticationLimit;
  try {
    auto steps = authenticate_steps(connection, relay, auth, clock);
    co_return co_await qz_base::timeout_at(clock, deadline, std::move(steps));
  } catch (const qz_base::TimedOut&) {
    // An authenticator's own time-out passes through; only the whole budget's is renamed.
    if (clock.now() < deadline) throw;
    throw qz_base::Error("persistent authentication timed out");
  }
}

asio::awaitable<void> read_control_byte(qz_net::quic::RecvStream& recv, qz_base::Clock& clock) {
  std::optional<std::uint8_t> known;
  std::uint8_t byte = 0;
  try {
    byte = co_await qz_stream::host_session::read_stream_tag(recv, known, kControlByteLimit, clock);
  } catch (const qz_base::TimedOut&) {
    throw qz_base::Error("persistent control byte not read within 2 s");
  }
  if (byte != 1) throw qz_base::Error("persistent control stream required");
}

void require_control_permission(std::string_view permission) {
  if (permission != "control") throw qz_base::Error("control required");
}

}  // namespace qz_host::linux_persistent::persistent
