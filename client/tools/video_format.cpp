/*
 * Asks the host for a colour format, runs each request on a thread of its own and folds the answer
 * back into the viewer's state. A request passes check_request and then begin_request, which
 * records it as pending; its thread sends a result through the channel, and a later
 * sync_video_format hands that to accept_result. The same sync moves the restore of a saved format
 * from Waiting through Scheduled and Requested to an end state. Request threads touch no State,
 * only their own copies and the sender. Within a sync the connection is settled first, then
 * results, then a due restore, then the merged snapshot.
 */
#include "client/tools/video_format.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "client/tools/tools.hpp"

namespace qz_client::viewer_video_format_state {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Needs both the capability name and the format state. supported() dereferences video_format
// unchecked, so its callers test this first.
bool offers(const st::Snapshot& s) {
  return s.video_format &&
         std::find(s.capabilities.begin(), s.capabilities.end(), kCapability) != s.capabilities.end();
}

bool supported(const st::Snapshot& s, VideoFormat f) {
  const auto& list = s.video_format->supported;
  return std::find(list.begin(), list.end(), f) != list.end();
}

}  // namespace

// With instant answers the five attempts start no earlier than 0, 250, 750, 1750 and 3750 ms.
// Attempt 5 gets nullopt, which ends the retries where kRestoreAttempts does.
std::optional<std::chrono::milliseconds> busy_delay(std::uint64_t attempt) {
  using std::chrono::milliseconds;
  switch (attempt) {
    case 1: return milliseconds(250);
    case 2: return milliseconds(500);
    case 3: return milliseconds(1000);
    case 4: return milliseconds(2000);
    default: return std::nullopt;
  }
}

// Compares the whole text: any other wording from the host is a final failure, not a retry.
bool busy_text(std::string_view text) {
  return text == "capture selection in progress" || text == "capture worker is busy";
}

// Does nothing while the token stays the same or there is still no connection. On a change it
// returns the key whose preference has to be loaded. Clearing pending makes a late result of the
// old connection fall away in accept_result; serial is kept, so numbers do not start again.
std::optional<std::string> State::reset_if_connection_changed(bool known, Token token, std::optional<std::string> k) {
  if ((known && connection == token) || (!known && !connection)) return std::nullopt;
  connection = known ? std::optional<Token>(token) : std::nullopt;
  key = std::move(k);
  preference.reset();
  restore = restore::Waiting{};
  pending.reset();
  message.reset();
  return key;
}

// An empty value means nothing was saved and is no error. After a failed read preference stays
// empty as well, and prepare_restore then goes for Auto.
void State::loaded_preference(std::variant<std::optional<VideoFormat>, std::string> result) {
  if (auto* value = std::get_if<std::optional<VideoFormat>>(&result)) {
    preference = *value;
  } else {
    message = fmt::format("색상 형식 저장 설정 읽기 실패: {}", std::get<std::string>(result));
  }
}

// preference follows what was written: after a failed save it keeps the older value, though the
// host has already confirmed the new format.
void State::stored_preference_result(VideoFormat format, std::optional<std::string> error) {
  if (error) {
    message = fmt::format("색상 형식 저장 실패: {}", *error);
  } else {
    preference = format;
  }
}

void State::clear_busy_text() {
  if (message == kBusyRetry) message.reset();
}

// Waiting and the end states stay as they are. A request in flight stays pending; accept_result
// later takes its result and drops it because of Cancelled.
void State::cancel_restore() {
  if (std::holds_alternative<restore::Scheduled>(restore) || std::holds_alternative<restore::Requested>(restore)) {
    restore = restore::Cancelled{};
    clear_busy_text();
  }
}

void State::cancel_restore_if_key_changed(const std::optional<std::string>& k) {
  if (k != key) cancel_restore();
}

void State::prepare_restore(const st::Snapshot* snapshot, bool busy, std::uint64_t generation, Instant now) {
  if (!std::holds_alternative<restore::Waiting>(restore) || !snapshot || busy || pending) return;
  // Settled is set first, so the early returns below end the restore and it is prepared once per
  // connection.
  restore = restore::Settled{};
  const VideoFormat f = preference.value_or(VideoFormat::Auto);
  if (offers(*snapshot) && supported(*snapshot, f)) {
    // A specific format the host already has as requested needs no request. Auto is asked for even
    // then.
    if (f != VideoFormat::Auto && f == snapshot->video_format->requested) return;
    // Due at once, with no deadline yet: begin_request sets that when the first attempt starts.
    restore = restore::Scheduled{now, std::nullopt, 0, generation, f};
    return;
  }
  if (f == VideoFormat::Auto) return;
  restore = restore::Failed{};
  message = kSavedUnsupported;
}

// Only reports the due format; begin_request is what leaves Scheduled. The deadline is tested
// before busy, so a long busy spell cannot carry a retry past it, while a first attempt has no
// deadline and waits as long as needed.
std::optional<VideoFormat> State::due_restore(Instant now, bool busy) {
  auto* s = std::get_if<restore::Scheduled>(&restore);
  if (!s) return std::nullopt;
  if (s->deadline && now >= *s->deadline) {
    restore = restore::Failed{};
    message = kRestoreTimedOut;
    return std::nullopt;
  }
  if (!busy && !pending && now >= s->at) return s->format;
  return std::nullopt;
}

// Refuses without a message while busy or pending; the other refusals set one. Controller::request
// reads that message to pick the restore's end state.
bool State::check_request(VideoFormat format, const st::Snapshot* snapshot, bool busy) {
  if (busy || pending) return false;
  if (!snapshot) {
    message = kChecking;
    return false;
  }
  if (offers(*snapshot)) {
    if (supported(*snapshot, format)) return true;
    message = format == VideoFormat::Yuv42210 ? kNo42210 : kNoFormat;
    return false;
  }
  message = kUnsupportedHost;
  return false;
}

std::optional<std::pair<std::uint64_t, std::string>> State::begin_request(VideoFormat format, bool remember,
                                                                           bool is_restore, std::uint64_t generation,
                                                                           Instant now) {
  if (pending || !connection || !key) return std::nullopt;
  // A restore goes out only if it still matches the scheduled format and generation, is due, and
  // has attempts and time left.
  if (is_restore) {
    auto* s = std::get_if<restore::Scheduled>(&restore);
    if (!s || s->format != format || s->generation != generation || now < s->at || s->attempts >= kRestoreAttempts ||
        (s->deadline && now >= *s->deadline)) {
      return std::nullopt;
    }
    // Counted from the first attempt and carried through every retry: started at 0 s, a retry at 3
    // s still ends at 8 s, not 11 s.
    const Instant deadline = s->deadline.value_or(now + kRestoreDeadline);
    restore = restore::Requested{deadline, s->attempts + 1, generation, format};
  } else if (std::holds_alternative<restore::Waiting>(restore) || std::holds_alternative<restore::Scheduled>(restore)) {
    // The person's own choice ends a restore not yet sent, which would otherwise replace that
    // choice later.
    restore = restore::Cancelled{};
  }
  // A wrapped counter could give a new request the number of an old one, and accept_result tells
  // them apart by it.
  if (serial == std::numeric_limits<std::uint64_t>::max()) qz_base::fail("video format request serial exhausted");
  ++serial;
  // From here until accept_result or a connection change, no second request can begin.
  pending = Pending{*key, serial, *connection, generation, remember, is_restore, format};
  message.reset();
  return std::pair{serial, *key};
}

// Returns false when the result has to count as a failure. With the deadline at 8000 ms, attempt 3
// answered at 6900 ms is scheduled for 7900 ms; answered at 7200 ms it would start at 8200 ms and
// is given up.
bool State::schedule_busy_retry(Instant now) {
  auto* r = std::get_if<restore::Requested>(&restore);
  if (!r) return false;
  auto delay = busy_delay(r->attempts);
  if (!delay) return false;
  const Instant at = now + *delay;
  if (at >= r->deadline) return false;
  restore = restore::Scheduled{at, r->deadline, r->attempts, r->generation, r->format};
  message = kBusyRetry;
  return true;
}

std::optional<Accepted> State::accept_result(bool known, Token token, std::uint64_t generation,
                                             const std::optional<std::string>& k, VideoFormatResult result,
                                             Instant now) {
  if (!pending) return std::nullopt;
  const Pending& p = *pending;
  // A result of an earlier request leaves pending alone, or it would release the newer request
  // that is still running.
  if (result.serial != p.serial || result.connection != p.connection || result.generation != p.generation ||
      result.key != p.key || result.format != p.format || result.remember != p.remember) {
    return std::nullopt;
  }
  // p refers into pending, so it must not be used from here on.
  const Pending taken = std::move(*pending);
  pending.reset();
  const bool r = taken.restore;
  // The answer belongs to the request, but the session has moved on meanwhile: pending is released
  // and the answer is not used.
  if (!known || token != taken.connection || generation != taken.generation || k != taken.key || key != taken.key) {
    if (r) restore = restore::Cancelled{};
    return std::nullopt;
  }
  if (r && std::holds_alternative<restore::Cancelled>(restore)) return std::nullopt;
  auto fail = [&](std::string text) {
    if (r) restore = restore::Failed{};
    message = std::move(text);
  };
  if (auto* failure = std::get_if<Failure>(&result.outcome)) {
    // Only a restore the host itself turned down as busy is retried. schedule_busy_retry stands
    // last because it changes the state when it succeeds.
    if (r && failure->stage == st::RequestFailureStage::remote_error && busy_text(failure->text) &&
        schedule_busy_retry(now)) {
      return std::nullopt;
    }
    fail(failure->text);
    return std::nullopt;
  }
  auto& reply = std::get<st::Reply>(result.outcome);
  if (reply.kind() == st::ReplyKind::error) {
    fail(*reply.as_text());
    return std::nullopt;
  }
  const st::Snapshot* snapshot = reply.as_snapshot();
  // A reply confirms only if its snapshot names the very format asked for; any other one is a
  // failure.
  if (snapshot && snapshot->video_format && snapshot->video_format->requested == taken.format) {
    if (r) restore = restore::Settled{};
    // A restore is requested with remember false, so it does not write the file again.
    return Accepted{*snapshot, taken.remember ? key : std::nullopt, taken.format};
  }
  fail(kBadConfirmation);
  return std::nullopt;
}

}  // namespace qz_client::viewer_video_format_state

namespace qz_client::viewer_video_format {

namespace vs = viewer_video_format_state;
namespace st = qz_stream::session_tools;

namespace {

// The whole chain of an error, each cause after ": ".
std::string chain_of(const qz_base::Error& e) { return e.chain(); }

// Exceptions become a Failure, so a result still goes out and pending can be released.
void run_request(qz_base::UnboundedSender<VideoFormatResult> tx, qz_net::quic::Connection connection,
                 VideoFormatResult result) {
  try {
    auto runtime = std::make_shared<qz_base::Runtime>(qz_base::Runtime::current_thread({.name = "qz-video-format"}));
    // Stored before the request runs, so that a failure result carries the runtime too.
    result.runtime = runtime;
    st::Diagnosed diagnosed = runtime->block_on(st::request_video_format_diagnosed(connection, result.format));
    if (auto* failure = std::get_if<st::RequestFailure>(&diagnosed)) {
      result.outcome = vs::Failure{chain_of(failure->error), failure->stage};
    } else {
      result.outcome = std::move(std::get<st::Reply>(diagnosed));
    }
  } catch (const std::exception& e) {
    // This stage is not remote_error, so accept_result never takes the failure for a busy host.
    result.outcome = vs::Failure{fmt::format("색상 형식 요청 실행 실패: {}", e.what()),
                                 st::RequestFailureStage::connection_changed};
  }
  (void)tx.send(std::move(result));  // dropped when the viewer has gone
}

}  // namespace

Controller::Controller() {
  auto [tx, rx] = qz_base::unbounded_channel<VideoFormatResult>();
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

void Controller::request(VideoFormat format, bool remember, bool restore, const st::Snapshot* snapshot, bool busy,
                         qz_base::Instant now) {
  if (!state.check_request(format, snapshot, busy)) {
    if (restore && std::holds_alternative<vs::restore::Scheduled>(state.restore)) {
      // A refused restore has to leave Scheduled, or due_restore would offer it again at the next
      // sync.
      state.restore = state.message ? vs::Restore(vs::restore::Failed{}) : vs::Restore(vs::restore::Cancelled{});
    }
    return;
  }
  if (!binding || binding->connection.close_reason()) {
    state.cancel_restore();
    return;
  }
  // Validated before begin_request, so an invalid request uses no serial and leaves nothing
  // pending.
  st::Request request(st::action::SetVideoFormat{format});
  try {
    request.validate();
  } catch (const qz_base::Error& e) {
    state.message = e.message();
    if (std::holds_alternative<vs::restore::Scheduled>(state.restore)) state.restore = vs::restore::Failed{};
    return;
  }
  auto begun = state.begin_request(format, remember, restore, binding->generation, now);
  if (!begun) return;
  // Repeats the fields of pending, which accept_result compares one by one. The empty Failure is
  // replaced before the result is sent.
  VideoFormatResult result{begun->second, vs::Failure{}, begun->first, binding->connection.token(),
                           binding->generation, remember, format};
  try {
    // The thread gets copies, so result is still whole here if the thread cannot start. That
    // failure takes the channel like any other, and the next sync releases pending.
    qz_base::Thread("qz-video-format", [tx = tx_, connection = binding->connection, result]() mutable {
      run_request(std::move(tx), std::move(connection), std::move(result));
    }).detach();
  } catch (const std::exception& e) {
    result.outcome = vs::Failure{fmt::format("색상 형식 요청 실행 실패: {}", e.what()),
                                 st::RequestFailureStage::connection_changed};
    (void)tx_.send(std::move(result));
  }
}

std::vector<VideoFormatResult> Controller::take_results() {
  std::vector<VideoFormatResult> out;
  while (true) {
    auto got = rx_.try_recv();
    if (got.status != qz_base::RecvStatus::Value) return out;
    out.push_back(std::move(*got.value));
  }
}

}  // namespace qz_client::viewer_video_format

namespace qz_client::linux::linux_session_tools {

namespace vs = viewer_video_format_state;
namespace vp = qz_stream::video_format_preferences;

void Tools::request_video_format(st::VideoFormat format) {
  const auto now = clock_.now();
  refresh_.invalidate(now);
  video_format_.request(format, true, false, snapshot_ ? &*snapshot_ : nullptr, remote_pending(), now);
}

// Due retries and the deadline are looked at only when this runs, so it has to be called
// repeatedly.
void Tools::sync_video_format(std::optional<viewer_video_format::Binding> binding) {
  const auto now = clock_.now();
  const bool busy = remote_pending();
  if (binding && binding->connection.close_reason()) binding.reset();
  auto& state = video_format_.state;
  std::optional<std::string> key;
  std::optional<std::string> loaded;
  const bool known = binding.has_value();
  const vs::Token token = known ? binding->connection.token() : 0;
  if (known) {
    key = binding->key;
    // The reset compares tokens only. If the key changes from A to B under the same token, this
    // call clears the connection first, so the next one sees it as new and returns B for loading.
    if (state.connection == token && state.key != key) state.reset_if_connection_changed(false, 0, std::nullopt);
    loaded = state.reset_if_connection_changed(true, token, key);
  } else {
    state.reset_if_connection_changed(false, 0, std::nullopt);
  }
  if (loaded) {
    try {
      state.loaded_preference(video_format_store().get(*loaded));
    } catch (const std::exception& e) {
      state.loaded_preference(top_message(e));
    }
  }
  video_format_.binding = std::move(binding);
  const std::uint64_t generation = video_format_.binding ? video_format_.binding->generation : 0;
  auto other_generation = [&](const auto& r) { return r.generation != generation; };
  // A new generation on the same connection ends the restore too, since its result would no longer
  // be accepted.
  if (auto* s = std::get_if<vs::restore::Scheduled>(&state.restore); s && other_generation(*s)) state.cancel_restore();
  if (auto* r = std::get_if<vs::restore::Requested>(&state.restore); r && other_generation(*r)) state.cancel_restore();
  state.cancel_restore_if_key_changed(key);

  std::optional<st::Snapshot> confirmed;
  for (auto& result : video_format_.take_results()) {
    ++revision_;
    auto accepted = state.accept_result(known, token, generation, key, std::move(result), now);
    if (!accepted) continue;
    if (accepted->save_under) {
      // Saved only after the host's confirmation. A failed write becomes a message, and the
      // confirmed snapshot is still applied.
      try {
        video_format_store().set(*accepted->save_under, accepted->format);
        state.stored_preference_result(accepted->format, std::nullopt);
      } catch (const std::exception& e) {
        state.stored_preference_result(accepted->format, top_message(e));
      }
    }
    confirmed = std::move(accepted->snapshot);
  }
  if (video_format_.binding) {
    // snapshot_ is brought up to date only at the end, so a confirmation from this turn goes
    // before it.
    const st::Snapshot* snapshot = confirmed ? &*confirmed : snapshot_ ? &*snapshot_ : nullptr;
    state.prepare_restore(snapshot, busy, generation, now);
    if (auto format = state.due_restore(now, busy)) video_format_.request(*format, false, true, snapshot, busy, now);
  }
  if (confirmed) {
    // The host confirms a format with a snapshot that carries only the video-format state: it
    // updates what the tools know instead of replacing it, or the toolbar would lose the file
    // transfer, File box and whiteboard offers a moment after every connection.
    st::Snapshot merged = snapshot_ ? *snapshot_ : std::move(*confirmed);
    // Without a snapshot_, confirmed has been moved into merged whole and must not be read again.
    if (snapshot_) {
      merged.video_format = std::move(confirmed->video_format);
      for (auto& capability : confirmed->capabilities) {
        if (!merged.has(capability)) merged.capabilities.push_back(std::move(capability));
      }
    }
    refresh_.invalidate(now);
    // Comes before apply_snapshot, which moves merged away.
    refresh_.observe(merged, now);
    apply_snapshot(std::move(merged));
  }
}

}  // namespace qz_client::linux::linux_session_tools
