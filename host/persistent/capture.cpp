#include "host/persistent/capture.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.hpp"

namespace qz_stream::persistent_capture {

namespace hc = windows_media_ipc::host_command;
using namespace std::chrono_literals;

bool CaptureStatistics::current(std::uint64_t e, qz_base::Instant now) const {
  return e != 0 && e == epoch && sampled_at <= now && now - sampled_at < 2500ms;
}

PersistentCapture::PersistentCapture(CommandSender c, Events e, Media m, Revoked r, Task task, bool group,
                                     std::optional<MacClipboardBridge> clip)
    : commands(std::move(c)),
      events(std::move(e)),
      media(std::move(m)),
      revoked(std::move(r)),
      clipboard(std::move(clip)),
      task_(std::make_shared<Task>(std::move(task))),
      abort_(task_),
      group_form_(group) {}

PersistentCapture PersistentCapture::from_parts(CommandSender commands, Events events, Media media, Revoked revoked,
                                                Task task, std::optional<MacClipboardBridge> clipboard) {
  return PersistentCapture(std::move(commands), std::move(events), std::move(media), std::move(revoked),
                           std::move(task), false, std::move(clipboard));
}

PersistentCapture PersistentCapture::from_group_parts(CommandSender commands, Events events, Media media,
                                                      Revoked revoked, Task task,
                                                      std::optional<MacClipboardBridge> clipboard) {
  return PersistentCapture(std::move(commands), std::move(events), std::move(media), std::move(revoked),
                           std::move(task), true, std::move(clipboard));
}

PersistentCapture PersistentCapture::from_virtual_parts(CommandSender commands, Events events, Media media,
                                                        Revoked revoked, Task participant_task, ParticipantKey key,
                                                        qz_base::UnboundedSender<ParticipantKey> leaves,
                                                        std::optional<MacClipboardBridge> clipboard) {
  auto capture = from_parts(std::move(commands), std::move(events), std::move(media), std::move(revoked),
                            std::move(participant_task), std::move(clipboard));
  capture.cancellation_ = Cancellation{std::move(leaves), key, std::make_shared<std::atomic<bool>>(false)};
  return capture;
}

PersistentCapture::PersistentCapture(PersistentCapture&& other) noexcept
    : commands(std::move(other.commands)),
      events(std::move(other.events)),
      media(std::move(other.media)),
      revoked(std::move(other.revoked)),
      tools(std::move(other.tools)),
      statistics(std::move(other.statistics)),
      clipboard(std::move(other.clipboard)),
      frame_offered(std::move(other.frame_offered)),
      frame_retired(std::move(other.frame_retired)),
      decoder_compat(std::move(other.decoder_compat)),
      service_root(std::move(other.service_root)),
      access_provider(std::move(other.access_provider)),
      task_(std::move(other.task_)),
      abort_(std::move(other.abort_)),
      group_form_(other.group_form_),
      cancellation_(std::exchange(other.cancellation_, std::nullopt)) {}

PersistentCapture& PersistentCapture::operator=(PersistentCapture&& other) noexcept {
  if (this == &other) return *this;
  close();
  commands = std::move(other.commands);
  events = std::move(other.events);
  media = std::move(other.media);
  revoked = std::move(other.revoked);
  tools = std::move(other.tools);
  statistics = std::move(other.statistics);
  clipboard = std::move(other.clipboard);
  frame_offered = std::move(other.frame_offered);
  frame_retired = std::move(other.frame_retired);
  decoder_compat = std::move(other.decoder_compat);
  service_root = std::move(other.service_root);
  access_provider = std::move(other.access_provider);
  task_ = std::move(other.task_);
  abort_ = std::move(other.abort_);
  group_form_ = other.group_form_;
  cancellation_ = std::exchange(other.cancellation_, std::nullopt);
  return *this;
}

bool PersistentCapture::revoked_now() const { return revoked.get(); }

void PersistentCapture::command(HostCommand command) {
  const auto kind = windows_media_ipc::kind_name(command);
  if (revoked_now()) throw command_queue_error("persistent broker unavailable", kind, commands.free_slots());
  if (std::holds_alternative<hc::Start>(command) && decoder_compat) decoder_compat->fetch_or(kCompatSealed);
  auto sent = commands.try_send(std::move(command));
  if (sent.status == qz_base::SendStatus::Full) {
    throw command_queue_error("persistent command queue full", kind, commands.free_slots());
  }
  if (sent.status == qz_base::SendStatus::Closed) {
    throw command_queue_error("persistent command queue closed", kind, commands.free_slots());
  }
}

void PersistentCapture::enable_input(std::uint64_t epoch, std::uint64_t floor_sequence) {
  if (cancellation_) return command(hc::VirtualEnableInput{epoch, floor_sequence});
  command(hc::EnableInput{epoch});
}

void PersistentCapture::set_video_caps(bool hevc, bool hevc_422) {
  if (!decoder_compat) return;
  if (hevc_422 && !hevc) qz_base::fail("HEVC 4:2:2 requires HEVC 4:2:0 fallback");
  const std::uint8_t flags = (hevc ? kHevcAccepted : 0) | (hevc_422 ? kHevc422Accepted : 0);
  std::uint8_t seen = decoder_compat->load();
  if (seen & kCompatSealed) qz_base::fail("decoder compatibility already sealed");
  // One exchange against the value just read: a seal that lands in between is never overwritten.
  if (!decoder_compat->compare_exchange_strong(seen, flags)) {
    qz_base::fail("decoder compatibility changed concurrently");
  }
}

void PersistentCapture::note_frame_offered(std::uint64_t epoch, std::uint64_t offered, std::uint64_t anchor) {
  if (!frame_offered) {
    if (cancellation_) command(hc::VirtualFrameOffered{epoch, offered, anchor});
    return;
  }
  if (revoked_now() || frame_offered->is_closed()) qz_base::fail("persistent frame-offered transport unavailable");
  const FrameOffered note{epoch, offered, anchor};
  if (frame_offered->get() != note) (void)frame_offered->send(note);
}

void PersistentCapture::note_frame_retired(std::uint64_t epoch, std::uint64_t sequence) {
  if (!frame_retired) return;
  if (revoked_now() || frame_retired->is_closed()) qz_base::fail("persistent frame-retired transport unavailable");
  const FrameRetired note{epoch, sequence};
  if (frame_retired->get() != note) (void)frame_retired->send(note);
}

std::optional<CaptureStatistics> PersistentCapture::statistics_for_epoch(std::uint64_t epoch,
                                                                         qz_base::Instant now) const {
  if (revoked_now() || !statistics || statistics->is_closed()) return std::nullopt;
  auto sample = statistics->get();
  if (!sample || !sample->current(epoch, now)) return std::nullopt;
  return sample;
}

bool PersistentCapture::is_live() const { return !revoked_now(); }

void PersistentCapture::close() {
  if (cancellation_ && !cancellation_->left->exchange(true)) {
    (void)cancellation_->leaves.send(cancellation_->key);  // a group that has gone needs no notice
  }
  if (abort_) abort_->abort();
}

boost::asio::awaitable<std::exception_ptr> outcome_of(boost::asio::awaitable<void> op) {
  try {
    co_await std::move(op);
    co_return nullptr;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::current_exception();
  } catch (...) {
    co_return std::current_exception();
  }
}

void rethrow_task_failure(std::exception_ptr failure, std::string_view context) {
  try {
    std::rethrow_exception(failure);
  } catch (const qz_base::Cancelled& e) {
    throw qz_base::Error(std::string(context), e);
  } catch (const qz_base::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw qz_base::Error(std::string(context), qz_base::Error(e.what()));
  }
}

boost::asio::awaitable<void> PersistentCapture::wait_group_completion(qz_base::Clock& clock) {
  if (!task_ || !group_form_) qz_base::fail("capture has no group completion outcome");
  auto task = std::move(task_);
  std::exception_ptr outcome;
  bool timed_out = false;
  try {
    outcome = co_await qz_base::timeout(clock, 10s, outcome_of(task->join()));
  } catch (const qz_base::TimedOut&) {
    timed_out = true;
  }
  if (timed_out) {
    task->abort();
    try {
      (void)co_await qz_base::timeout(clock, 3s, outcome_of(task->join()));
    } catch (const qz_base::TimedOut&) {
    }
    qz_base::fail("group adapter completion timed out");
  }
  if (outcome) rethrow_task_failure(outcome, "group adapter task failed");
}

boost::asio::awaitable<void> PersistentCapture::abort_and_join(qz_base::Clock& clock) {
  if (!task_) co_return;
  auto task = std::move(task_);
  task->abort();
  const bool group = group_form_;
  try {
    // Ended in time: how it ended does not matter here.
    (void)co_await qz_base::timeout(clock, 3s, outcome_of(task->join()));
  } catch (const qz_base::TimedOut&) {
    if (group) qz_base::fail("group capture cancellation did not finish");
    qz_base::fail("capture cancellation did not finish");
  }
}

}  // namespace qz_stream::persistent_capture
