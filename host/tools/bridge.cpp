/*
 * Carries one viewer request into a worker's queue and turns what comes back into a reply or a
 * thrown error. LinuxToolBridge::request() checks participant, scope and kind, queues a ToolCall
 * with a one-shot sender and waits up to kBridgeWait; Pending::complete() answers through a sender
 * of the same kind. The scope is checked on both legs because it can end while the worker is busy.
 * File transfer is settled last, on the bridge's side. Both legs report whiteboard timings to one
 * process-wide sink with a line cap, which an override can replace.
 */
#include "host/tools/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.hpp"
#include "host/session/video_format.hpp"

// g++ 12 warns about the coroutine frame's own allocation pair in large coroutines (a false
// positive of -Wmismatched-new-delete with Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qz_stream::linux_session_tools {

namespace {

namespace act = session_tools::action;

// Rounds down to whole milliseconds, so 1,999,999 ns gives 1. A start later than now gives 0,
// since a negative count cast to unsigned would become a huge number.
std::uint64_t ms_since(const qz_base::Clock& clock, qz_base::Instant start) {
  const auto d = clock.now() - start;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool passed_on(const Request& r) {
  return r.is<act::Inspect>() || r.is<act::Whiteboard>() || r.is<act::WhiteboardV2>() || r.is<act::FileBox>() ||
         r.is<act::FileBoxList>() || r.is<act::FileBoxRemove>() || r.is<act::Participants>();
}

// The worker's snapshot says nothing about file transfer: the viewer's own provider decides, once.
void settle_file_transfer(Reply& reply, const std::optional<FileTransferProvider>& provider) {
  // Replies other than snapshots pass through untouched.
  auto* snap = reply.as_snapshot();
  if (!snap) return;
  // Erased first, so a value already in the list neither survives a refusal nor appears twice
  // after a grant.
  std::erase(snap->capabilities, "file_transfer");
  if (!provider || !*provider) return;
  const std::optional<FileTransferAccess> access = (*provider)();
  // Three things must hold: the provider returned an access check, that check is callable, and it
  // says yes now.
  if (access && *access && (*access)()) snap->capabilities.emplace_back("file_transfer");
}

}  // namespace

std::uint64_t boot_ms(const qz_base::Clock& clock) {
  const auto since = clock.boot_now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// A reply belongs only if id, epoch and participant all match, so an answer to an earlier request
// or another viewer is not delivered here. The scope is asked after that match, and a missing or
// empty scope counts as ended.
void Pending::complete(ToolReply reply, const qz_base::Clock& clock) {
  if (start) whiteboard_diagnostic(fmt::format("stage=broker_reply id={} total_ms={}", id, ms_since(clock, *start)));
  const bool belongs = reply.id == id && reply.epoch == epoch && reply.participant == participant;
  if (belongs && scope && *scope && (*scope)() && !this->reply.is_closed()) {
    Reply result = std::move(reply.result);
    if (auto* snap = result.as_snapshot(); snap && request.is<act::Inspect>()) {
      host_video_format::decorate_protected(*snap);
      if (!snap->has("participants")) snap->capabilities.emplace_back("participants");
    }
    // The parameter hides the member of the same name, so this-> selects the waiting request's
    // sender and not the worker's reply.
    this->reply.send(Outcome(std::move(result)));
    return;
  }
  this->reply.send(Outcome(qz_base::Error(kScopeRevoked)));
}

// The bridge is read again after the wait, so it and the clock must outlive the coroutine.
boost::asio::awaitable<Reply> LinuxToolBridge::request(const LinuxToolBridge* bridge, Request request,
                                                       qz_base::Clock& clock) {
  if (!bridge) throw qz_base::Error(kNeedsOwner);
  const qz_base::Instant start = clock.now();
  if (!bridge->participant) throw qz_base::Error(kNeedsParticipant);
  if (!bridge->scope || !*bridge->scope || !(*bridge->scope)()) throw qz_base::Error(kAuthorityRevoked);
  request.validate();
  // Refused ahead of the general check so the viewer gets the specific message about colour
  // formats instead of kUnsupported.
  if (request.is<act::SetVideoFormat>()) throw qz_base::Error(kNoColourSwitch);
  if (!passed_on(request)) throw qz_base::Error(kUnsupported);
  // Noted now because the request is moved into the call below.
  const bool timed = request.is<act::WhiteboardV2>();

  auto [slot, outcome] = qz_base::oneshot_channel<Outcome>();
  ToolCall call{std::move(request), std::move(slot), bridge->scope, *bridge->participant};
  // Does not wait for room: a call that cannot be queued fails at once, whatever the cause.
  if (!bridge->queue.try_send(std::move(call)).sent()) throw qz_base::Error(kWorkerBusy);

  std::optional<Outcome> got;
  try {
    auto waiting = outcome.recv();
    got = co_await qz_base::timeout(clock, kBridgeWait, std::move(waiting));
  } catch (const qz_base::TimedOut&) {
    // The call was already queued, and giving up here does not withdraw it, so the worker may
    // still carry it out.
    throw qz_base::Error(kWorkerTimedOut);
  }
  // An empty result means the sender went away without answering, which is distinct from an error
  // sent as the outcome.
  if (!got) throw qz_base::Error(kWorkerEnded);
  if (timed) {
    whiteboard_diagnostic(fmt::format("stage=bridge_complete total_ms={} ok={}", ms_since(clock, start),
                                      std::holds_alternative<Reply>(*got) ? "true" : "false"));
  }
  if (auto* error = std::get_if<qz_base::Error>(&*got)) throw *error;
  Reply reply = std::get<Reply>(std::move(*got));
  settle_file_transfer(reply, bridge->file_transfer);
  co_return reply;
}

WhiteboardDiagnostics::WhiteboardDiagnostics(bool on, Out out) : on_(on), out_(std::move(out)) {}

bool WhiteboardDiagnostics::line(std::string_view stage) {
  if (!on_) return false;
  // The count is taken before printing, so threads racing for the last places never exceed it.
  if (printed_.fetch_add(1) >= kMaxTimingLines) {
    printed_.store(kMaxTimingLines);
    return false;
  }
  out_(fmt::format("Quenzel whiteboard timing {}", stage));
  return true;
}

bool WhiteboardDiagnostics::switched_on(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

WhiteboardDiagnostics& WhiteboardDiagnostics::process() {
  // Initialised once even when several threads arrive together, so they all share one line count.
  static WhiteboardDiagnostics sink(switched_on(std::getenv("QZ_WHITEBOARD_DIAGNOSTICS")),
                                    [](const std::string& text) { qz_base::log::warn(text); });
  return sink;
}

namespace {
std::atomic<WhiteboardDiagnostics*> g_diagnostics_override{nullptr};
}

void whiteboard_diagnostic(std::string_view stage) {
  // While an override is set, process() is not reached, so the environment switch has no say.
  WhiteboardDiagnostics* sink = g_diagnostics_override.load();
  (sink ? *sink : WhiteboardDiagnostics::process()).line(stage);
}

WhiteboardDiagnosticsOverride::WhiteboardDiagnosticsOverride(WhiteboardDiagnostics& sink) {
  g_diagnostics_override.store(&sink);
}

// Sets null and not the sink that was there before, so nested overrides would both end with the
// inner one.
WhiteboardDiagnosticsOverride::~WhiteboardDiagnosticsOverride() { g_diagnostics_override.store(nullptr); }

}  // namespace qz_stream::linux_session_tools
