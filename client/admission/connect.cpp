#include "client/admission/connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/error.hpp"
#include "client/admission/exchange.hpp"
#include "client/admission/routes.hpp"
#include "stream/private_files.hpp"
#include "stream/support/broker.hpp"
#include "stream/support/recent.hpp"
#include "stream/support/viewer.hpp"

namespace qz_stream::support_runtime {

namespace {

namespace sa = support_auth;

// What step 5 of a fresh attempt yields: the host's challenge and both endpoint sets.
struct Prepared {
  StartAnswer start;
  EndpointSets sets;
};

boost::asio::awaitable<Prepared> challenge_and_endpoints(std::shared_ptr<const Api> api, sa::ViewerAttempt attempt,
                                                         std::vector<std::uint8_t> ke1, std::string id, bool trace,
                                                         const ViewerConnectContext& context) {
  using namespace boost::asio::experimental::awaitable_operators;
  StartupPhaseTrace phase(StartupPhase::endpoint_challenge_wait, trace);
  auto [start, sets] = co_await (start_exchange(api, std::move(attempt), std::move(ke1), std::move(id), trace,
                                                *context.clock) &&
                                 prepare_viewer_startup(context.stun_server, trace, *context.clock));
  phase.complete();
  co_return Prepared{std::move(start), std::move(sets)};
}

// The window the host's challenge names must be the one asked for, at this broker.
void check_target(const sa::WindowBinding& window, const std::string& id, const boost::urls::url& url) {
  if (window.public_id != id || window.environment != broker_origin(url)) qz_base::fail("support target mismatch");
}

std::filesystem::path identity_dir(const ViewerConnectContext& context) {
  return context.identity_dir ? *context.identity_dir : private_dir();
}

boost::asio::awaitable<std::pair<std::string, qz_net::quic::Connection>> fresh_attempt(
    LaunchConfig config, const ViewerConnectContext& context, ResumeCell& cell) {
  const bool trace = startup_trace_enabled();
  require_viewer_sign_in(config.viewer_token);
  if (!config.public_id) qz_base::fail("missing support ID");
  const std::string id = normalize_id(*config.public_id);
  const boost::urls::url url = authority(config.authority);
  const std::string url_text(url.buffer());
  const sa::crypto::SigningKey key = keypair();
  const std::shared_ptr<const Api> api = Api::create(url, key, config.viewer_token, *context.clock);
  const sa::ViewerAttempt attempt{random_id(), key.public_key, 1};
  const auto password = sa::crypto::text_bytes(config.password);
  auto handshake = sa::ViewerHandshake::start(password, attempt);
  const std::vector<std::uint8_t> ke1(handshake.ke1().begin(), handshake.ke1().end());

  Prepared prepared = co_await challenge_and_endpoints(api, attempt, ke1, id, trace, context);
  const sa::WindowBinding window = prepared.start.challenge.context.window;
  check_target(window, id, url);
  check_pinned_installation_in(identity_dir(context), url_text, id, window.installation_public_key);

  std::optional<std::pair<sa::ViewerSession, std::vector<std::uint8_t>>> finished;
  try {
    finished.emplace(std::move(handshake).finish(password, window, prepared.start.challenge));
  } catch (const qz_base::Error&) {
    // Whatever the proof's own reason, the person sees one answer: wrong or expired.
    qz_base::fail("{}", kWrongPassword);
  }
  sa::ViewerSession session = std::move(finished->first);

  const std::string routing = qz_base::json::encode(sa::ViewerRouting{routing_candidates_of(prepared.sets)});
  sa::SealedDescriptor sealed_routing = session.seal_viewer_payload(sa::crypto::text_bytes(routing));
  co_await send_finish(api, prepared.start.request_id, attempt.attempt_id, std::move(finished->second),
                       std::move(sealed_routing));

  StartupPhaseTrace waiting(StartupPhase::descriptor_wait, trace);
  sa::SealedDescriptor sealed =
      co_await wait_descriptor(api, prepared.start.request_id, prepared.start.cursor, *context.clock);
  waiting.complete();

  const sa::ByteString descriptor_bytes = session.open_descriptor(sealed);
  const Descriptor descriptor = select_dial_descriptor(
      qz_base::json::decode<Descriptor>(std::span<const std::uint8_t>(descriptor_bytes),
                                        {.max_bytes = sa::kMaxSealedDescriptor}),
      config.relay_only);
  const sa::Key32 fingerprint = session.host_fingerprint();
  const RouteDialer dial = endpoint_dialer(prepared.sets, fingerprint);
  RouteWin win = co_await connect_support_routes(descriptor, trace, dial);

  StartupPhaseTrace admitting(StartupPhase::final_admission, trace);
  co_await sa::authenticate_viewer(win.connection, session, key, *context.clock);
  admitting.complete();

  auto state = std::make_shared<ViewerResumeState>();
  state->connection = win.connection;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, watch_viewer_disconnect(state, win.connection, context.clock),
                        boost::asio::detached);

  record_recent_in(identity_dir(context), url_text, id, window.installation_public_key, session.host_fingerprint(),
                   host_actions::now_ms());
  const bool relay = win.route == SupportRoute::relay;
  cell.store(std::make_shared<const ViewerResume>(
      ViewerResume{std::move(session), relay ? descriptor.relay_candidates : descriptor.candidates,
                   relay ? prepared.sets.relay : prepared.sets.direct, state, key}));
  const SupportEvent connected = EventConnected{id, false};
  if (context.emit) {
    context.emit(connected);
  } else {
    emit(connected);
  }
  co_return std::pair<std::string, qz_net::quic::Connection>(std::move(win.label), std::move(win.connection));
}

}  // namespace

ResumeCell& viewer_resume() {
  static ResumeCell cell;
  return cell;
}

boost::asio::awaitable<std::pair<std::string, qz_net::quic::Connection>> connect_viewer_inner(
    ViewerConnectContext context) {
  ResumeCell& cell = context.resume ? *context.resume : viewer_resume();
  std::optional<LaunchConfig> config = context.state->take_config();
  if (!config) {
    if (!viewer_resume_available(cell, *context.clock)) {
      qz_base::fail("support reconnect expired; ask for a new password");
    }
    const auto resume = cell.get();
    if (!resume) qz_base::fail("support reconnect unavailable");
    co_return co_await resume_viewer(*resume, *context.clock);
  }
  co_return co_await fresh_attempt(std::move(*config), context, cell);
}

bool viewer_resume_available(const qz_base::Clock& clock) { return viewer_resume_available(viewer_resume(), clock); }

}  // namespace qz_stream::support_runtime
