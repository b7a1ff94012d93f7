/*
 * Runs the broker side of a published support window: it polls the mailbox, answers viewer
 * messages, sends heartbeats, reports connections and signs broker proofs. `poll_loop` owns the
 * window context and the poll state; a cycle posts "poll", checks the batch and gives it to
 * `handle_batch`, which runs the exchange on a blocking thread and posts the answer before it
 * moves the cursor. Organisation admission goes the other way, from that blocking thread back to
 * the runtime through a one-shot channel. The heartbeat and the connection reporter are tasks
 * apart from the loop and share no poll state with it.
 */
#include "host/support/tasks.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "base/runtime.hpp"
#include "stream/support/labels.hpp"
#include "stream/support/events.hpp"
#include "host/support/prepare.hpp"
#include "host/support/window.hpp"

namespace qz_stream::support_runtime {

namespace {

// The fields "poll", "respond" and "window/close" all start from; callers add their own to the
// returned value.
qz_base::json::Value window_payload(const WindowTaskContext& c) {
  qz_base::json::Value payload;
  payload.set("public_id", c.public_id);
  payload.set("epoch", c.epoch);
  return payload;
}

void emit_for(const WindowTaskContext& c, const SupportEvent& event);

// The organisation's admission of a controller, asked from the exchange's blocking thread: it
// runs on the window's runtime and the exchange waits for its outcome. A refusal ends the window.
void admit_blocking(WindowTaskContext& c, const qz_base::RuntimeHandle& runtime, const Event& event,
                    const std::string& attempt_id) {
  using Outcome = std::shared_ptr<const qz_base::Error>;
  // Three results can come back: a null pointer for success, an error for a refusal, and no value
  // at all when the task ended without sending.
  auto [tx, rx] = qz_base::oneshot_channel<Outcome>();
  // The lambda captures nothing and takes all it needs as parameters, which are kept in the
  // coroutine's frame; captures would be gone with the closure once this function returns. The
  // bare context pointer holds because the caller blocks below until the outcome is in.
  auto run = [](WindowTaskContext* c, Event event, std::string attempt, qz_base::OneshotSender<Outcome> tx)
      -> boost::asio::awaitable<void> {
    Outcome failure;
    try {
      co_await admit_controller(*c->authorization, *c->window, event.request_id, event.viewer_public_key, attempt);
    } catch (const qz_base::Error& e) {
      failure = e.clone();
    } catch (const std::exception& e) {
      failure = std::make_shared<qz_base::Error>(e.what());
    }
    (void)tx.send(failure);
  };
  runtime.spawn("qz-support-admit", run(&c, event, attempt_id, std::move(tx))).detach();
  const std::optional<Outcome> outcome = rx.recv_blocking();
  if (outcome && !*outcome) return;
  // The window is stopped and its relay cleared before the event goes out, so whoever hears of the
  // failure finds the window already closed to viewers.
  c.window->stop();
  if (c.paths) c.paths->clear_relay();
  if (outcome) {
    emit_for(c, runtime_failure(SupportFailurePhase::admission, **outcome));
  } else {
    emit_for(c, runtime_failure(SupportFailurePhase::admission, qz_base::Error("organization admission ended unfinished")));
  }
  // Thrown through the exchange into `answer`, which turns it into no reply, so the viewer is told
  // "rejected" and not why.
  qz_base::fail("organization attended support admission denied");
}

// The exchange's answer to one message, or none when it failed (answered "rejected"; the error
// is never shown: it may concern a viewer's secret material).
std::optional<Exchange> answer(WindowTaskContext& c, PollState& state, const Event& event,
                               const qz_base::RuntimeHandle& runtime) {
  try {
    ExchangeContext exchange{MailboxEvent{event.request_id, event.message, event.viewer_public_key}, *c.window,
                             state.mailbox, *c.paths, *c.clock};
    // Without an authorisation the hook stays unset. The lambda holds references to this call's
    // arguments, which outlive `host_poll` because it runs to its end here.
    if (c.authorization) {
      exchange.organization_admit = [&](const std::string& attempt_id) { admit_blocking(c, runtime, event, attempt_id); };
    }
    return host_poll(exchange);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void emit_for(const WindowTaskContext& c, const SupportEvent& event) {
  if (c.emit) {
    c.emit(event);
  } else {
    emit(event);
  }
}

// The selected controller of an organisation window; none without one.
boost::asio::awaitable<std::optional<SelectedRequest>> selected_of(const WindowTaskContext& c) {
  if (!c.authorization) co_return std::nullopt;
  const std::optional<SelectedRequest> selected = co_await c.authorization->selected_request();
  co_return selected;
}

// Asked only once the window has stopped accepting sessions: true when its session is done or its
// unused lifetime has run out.
bool window_over(const WindowTaskContext& c) {
  return c.window->consumed_session_finished() || c.window->unused_window_expired();
}

}  // namespace

Events read_batch(const qz_base::json::Value& answer) {
  Events batch = qz_base::json::from_value<Events>(answer);
  // 64 events pass and 65 throw. The throw counts as a failed cycle, and the cursor has not moved,
  // so the next poll asks from the same place.
  if (batch.events.size() > kMaxBatchEvents) qz_base::fail("support event batch too large");
  return batch;
}

void prune_mailbox(Mailbox& mailbox, const qz_base::Clock& clock) {
  const lease_clock::ClockSample now = lease_clock::ClockSample::now(clock);
  // An entry whose age reads 29 seconds stays; at 30 it goes.
  std::erase_if(mailbox, [&](const auto& entry) { return now.duration_since(entry.second.seen).secs >= kMailboxEntryAge; });
}

boost::asio::awaitable<void> handle_batch(WindowTaskContext& c, PollState& state, const Events& batch,
                                          const Respond& respond) {
  // Awaited unconditionally and named: this compiler mishandles an await under a condition.
  const qz_base::RuntimeHandle runtime = co_await qz_base::current_runtime();
  // Zero stands for an empty batch, which still goes through the cursor calculation below.
  std::uint64_t highest = 0;
  for (const Event& event : batch.events) highest = std::max(highest, event.sequence);
  const std::uint64_t next = host_scanned_cursor(state.cursor, batch.scanned_through, highest);
  for (const Event& event : batch.events) {
    // Skips what was already answered. With the cursor at 10, events 10, 11 and 12 leave 11 and 12
    // to handle. The cursor follows list order, so this relies on ascending sequences.
    if (event.sequence <= state.cursor) continue;
    const std::optional<SelectedRequest> selected = co_await selected_of(c);
    if (!selected_request_allows_event(selected, event.request_id, event.viewer_public_key)) {
      // A message from anyone but the selected controller gets no answer, yet the cursor passes
      // it, or each later poll would bring it back.
      state.cursor = event.sequence;
      continue;
    }
    // One exchange at a time, off the runtime's threads: the password proof's steps are heavy.
    auto work = [&] { return answer(c, state, event, runtime); };
    const std::optional<Exchange> reply = co_await qz_base::spawn_blocking(std::move(work));
    // Read again: the organisation may have chosen this very request inside the exchange, and a
    // step after its admission (the routing payload, the relay, the descriptor) then failed.
    const std::optional<SelectedRequest> chosen = co_await selected_of(c);
    // A failed exchange alone is only answered "rejected". The window ends here just when a
    // controller is selected and this event is its own.
    if (!reply && chosen && selected_request_allows_event(chosen, event.request_id, event.viewer_public_key)) {
      // The organisation's chosen viewer could not be answered: the window has nobody else.
      c.window->stop();
      if (c.paths) c.paths->clear_relay();
      emit_for(c, runtime_failure(SupportFailurePhase::selected_exchange,
                                  qz_base::Error("selected support controller exchange failed")));
      state.ended = true;
    }
    // The answer is posted even when the window has just ended, so the viewer hears "rejected"
    // before the loop leaves.
    const std::string text = message(reply ? *reply : Exchange(ExchangeRejected{}));
    co_await respond(event.request_id, text);
    // Moved only after the post succeeded. If event 12 cannot be posted after 11 was, the cursor
    // stays at 11 and the next cycle handles 12 again.
    state.cursor = event.sequence;
    if (state.ended) break;
  }
  // Not reached when a post threw, so `next` cannot carry the cursor over an unanswered message;
  // the maximum keeps it from going back.
  state.cursor = std::max(state.cursor, next);
}

// Takes the context by value so that it lives in this coroutine's frame; `respond` and the batch
// handling refer to it there.
boost::asio::awaitable<void> poll_loop(WindowTaskContext c, std::function<void()> ended) {
  PollState state;
  const Respond respond = [&c](const std::string& request_id, const std::string& text) -> boost::asio::awaitable<void> {
    qz_base::json::Value payload = window_payload(c);
    payload.set("request_id", request_id);
    payload.set("message", text);
    (void)co_await c.api->post("respond", std::move(payload));
  };
  for (;;) {
    if (c.stop_requested && c.stop_requested()) break;
    if (c.window->is_stopped()) break;
    // Once the window takes no new sessions the mailbox is left unread, and the loop only checks
    // every 250 ms whether the window is over.
    if (!c.window->accepting_new_sessions()) {
      if (window_over(c)) break;
      co_await qz_base::sleep_for(*c.clock, kSessionCheck);
      continue;
    }
    prune_mailbox(state.mailbox, *c.clock);
    // Kept with its dynamic type: the audit code is read from its outer layers.
    std::shared_ptr<const qz_base::Error> failure;
    try {
      qz_base::json::Value payload = window_payload(c);
      payload.set("after", state.cursor);
      const Events batch = read_batch(co_await c.api->post("poll", std::move(payload)));
      co_await handle_batch(c, state, batch, respond);
    } catch (const qz_base::Error& e) {
      failure = e.clone();
    } catch (const std::exception& e) {
      failure = std::make_shared<qz_base::Error>(e.what());
    }
    // Tested before the failure count, so a window ended by its selected controller does not also
    // report a mailbox failure.
    if (state.ended) break;
    if (!failure) {
      state.failures = 0;
    } else if (++state.failures >= kFailedCycleLimit && c.window->accepting_new_sessions()) {
      c.window->stop();
      emit_for(c, runtime_failure(SupportFailurePhase::mailbox, *failure));
      break;
    }
    co_await qz_base::sleep_for(*c.clock, kPollPause);
  }
  // Every way out of the loop comes here, some with the window already stopped and the relay
  // cleared, so both calls must bear repeating. They come before the "window/close" post so that
  // neither waits on the broker.
  c.window->stop();
  if (c.paths) c.paths->clear_relay();
  try {
    (void)co_await c.api->post("window/close", window_payload(c));
  } catch (const std::exception&) {
    // The broker lets an unclosed window lapse on its own.
  }
  // Emitted whether or not the broker took the close, and before `ended`, which may be empty.
  emit_for(c, EventStopped{});
  if (ended) ended();
}

boost::asio::awaitable<void> heartbeat(std::weak_ptr<support_auth::HostWindow> window, std::shared_ptr<Api> api,
                                       std::string public_id, qz_base::Clock* clock) {
  for (;;) {
    {
      // The strong reference is dropped at the end of this block; held across the post or the
      // 30-second sleep, it would keep the window alive.
      const auto held = window.lock();
      if (!held || !host_presence_live(*held)) co_return;
    }
    qz_base::json::Value payload;
    payload.set("public_id", public_id);
    try {
      (void)co_await api->post("heartbeat", std::move(payload));
    } catch (const std::exception&) {
      // A missed heartbeat is made up by the next.
    }
    co_await qz_base::sleep_for(*clock, kHeartbeatPeriod);
  }
}

qz_base::json::Value connection_report_payload(const std::string& public_id, const std::string& session_id,
                                               bool disconnected) {
  qz_base::json::Value payload;
  payload.set("public_id", public_id);
  payload.set("session_id", session_id);
  payload.set("event", disconnected ? "disconnected" : "connected");
  return payload;
}

namespace {

boost::asio::awaitable<void> report_connections(qz_base::Receiver<qz_net::quic::Connection> connections,
                                                std::shared_ptr<Api> api, std::string public_id) {
  auto report = [&](const std::string& session_id, bool disconnected) -> boost::asio::awaitable<void> {
    try {
      (void)co_await api->post("session/report", connection_report_payload(public_id, session_id, disconnected));
    } catch (const std::exception&) {
      // The broker's view of sessions is informational; the session goes on without it.
    }
  };
  while (auto connection = co_await connections.recv()) {
    std::string session_id;
    try {
      session_id = fresh_window_id();
    } catch (const std::exception&) {
      // Without a session ID the connection goes unreported, but the task carries on with the
      // next.
      continue;
    }
    co_await report(session_id, false);
    (void)co_await connection->closed();
    // Lets go of the connection before the second post, so a slow broker does not prolong its
    // life.
    connection.reset();
    co_await report(session_id, true);
  }
}

}  // namespace

std::function<void(std::uint64_t, const qz_net::quic::Connection&)> connection_reporter(
    const qz_base::RuntimeHandle& runtime, std::shared_ptr<Api> api, std::string public_id) {
  auto [tx, rx] = qz_base::bounded_channel<qz_net::quic::Connection>(4);
  runtime.spawn("qz-support-reporter", report_connections(std::move(rx), std::move(api), std::move(public_id)))
      .detach();
  // Shared because copies of a `std::function` copy its captures; with a counter each, two copies
  // could report the same admission. Starting at 0 means generation 0 is never reported.
  auto highest = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [tx = std::move(tx), highest](std::uint64_t generation, const qz_net::quic::Connection& connection) {
    std::uint64_t seen = highest->load();
    // With 5 stored and generation 7, the exchange stores 7 and leaves `seen` at 5, so the
    // connection is reported. A second caller with 7 finds 7 stored, its `seen` becomes 7, and it
    // returns below.
    while (generation > seen && !highest->compare_exchange_weak(seen, generation)) {
    }
    // Only a newer admission than any before is reported; an equal or older one is a repeat.
    if (generation <= seen) return;
    (void)tx.try_send(connection);
  };
}

std::string broker_proof_text(const BrokerProof& p) {
  std::string text(support_auth::labels::kAttendedBroker);
  // The order and the single spaces are part of what is signed: changing either makes the
  // signature fail for a verifier that builds the old text.
  for (const std::string* value : {&p.first_identity, &p.second_identity, &p.installation_public_key, &p.a,
                                   &p.host_fingerprint, &p.b, &p.c}) {
    text += ' ';
    text += *value;
  }
  text += ' ';
  text += std::to_string(p.time_ms);
  text += ' ';
  text += p.nonce;
  return text;
}

BrokerProofSigner::BrokerProofSigner(std::string first_identity, std::string second_identity,
                                     std::string host_fingerprint_hex,
                                     std::shared_ptr<const support_auth::crypto::SigningKey> key, qz_base::Clock* clock,
                                     Random random)
    : first_identity_(std::move(first_identity)),
      second_identity_(std::move(second_identity)),
      host_fingerprint_(std::move(host_fingerprint_hex)),
      key_(std::move(key)),
      clock_(clock ? clock : &qz_base::default_clock()),
      random_(std::move(random)) {
  // Refused here because `sign` uses the key without checking it.
  if (!key_) qz_base::fail("broker proof signer needs the installation key");
}

BrokerProof BrokerProofSigner::sign(std::string_view a, std::string_view b, std::string_view c) const {
  std::array<std::uint8_t, 24> nonce{};
  // Whatever the source throws, the caller gets the same message, and no proof is made with a
  // nonce still at zero.
  try {
    if (random_) {
      random_(nonce);
    } else {
      support_auth::crypto::system_random(nonce, "broker proof randomness unavailable");
    }
  } catch (const std::exception&) {
    qz_base::fail("broker proof randomness unavailable");
  }
  BrokerProof proof;
  proof.first_identity = first_identity_;
  proof.second_identity = second_identity_;
  proof.installation_public_key = support_auth::crypto::base64_url(key_->public_key);
  proof.a = std::string(a);
  proof.host_fingerprint = host_fingerprint_;
  proof.b = std::string(b);
  proof.c = std::string(c);
  proof.time_ms = clock_->unix_ms();
  proof.nonce = support_auth::crypto::base64_url(nonce);
  // Built from the filled proof, so the signed values are the very ones returned; each must be set
  // before this line. The signature itself is not part of the text.
  const std::string text = broker_proof_text(proof);
  const auto signature = key_->sign(support_auth::crypto::text_bytes(text));
  proof.signature = support_auth::crypto::base64_url(signature);
  return proof;
}

}  // namespace qz_stream::support_runtime
