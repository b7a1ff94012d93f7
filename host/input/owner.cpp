/*
 * Moves viewer input to the input thread through a queue guarded by one mutex, and makes the
 * handles that feed it. The sender count and receiver flag kept in the shared queue let either end
 * learn that the other has gone. Owners and participant streams draw their ids from one
 * process-wide counter. A participant queues StreamOpened before it returns the stream's owner,
 * and its closed flag is shared with its commands, so the input thread can see a close early.
 */
#include "host/input/owner.hpp"

#include <atomic>
#include <limits>

#include "base/error.hpp"

namespace qz_stream::host_input {

namespace {
// Starts at 1 because ParticipantState::latest starts at 0 and a stream must have a greater id to
// become current.
std::atomic<std::uint64_t> g_next_owner{1};
}

CommandSender::CommandSender(const CommandSender& other) : q_(other.q_) {
  if (q_) {
    std::lock_guard lock(q_->mutex);
    ++q_->senders;
  }
}

CommandSender& CommandSender::operator=(CommandSender other) noexcept {
  q_.swap(other.q_);
  return *this;
}

CommandSender::~CommandSender() {
  if (!q_) return;
  std::lock_guard lock(q_->mutex);
  // Wakes a receiver blocked in recv_for, which then returns Closed at once instead of waiting out
  // its time.
  if (--q_->senders == 0) q_->ready.notify_all();
}

bool CommandSender::send(InputCommand command) const {
  if (!q_) return false;
  {
    std::lock_guard lock(q_->mutex);
    if (!q_->receiver) return false;
    q_->items.push_back(std::move(command));
  }
  q_->ready.notify_one();
  return true;
}

CommandReceiver::~CommandReceiver() {
  if (!q_) return;
  std::deque<InputCommand> dropped;  // destroyed outside the lock (feedback senders)
  std::lock_guard lock(q_->mutex);
  q_->receiver = false;
  dropped.swap(q_->items);
}

CommandReceiver::Status CommandReceiver::recv_for(std::chrono::nanoseconds wait, std::optional<InputCommand>& out) {
  std::unique_lock lock(q_->mutex);
  q_->ready.wait_for(lock, wait, [&] { return !q_->items.empty() || q_->senders == 0; });
  // Tested before the sender count, so commands queued by senders that have since gone are still
  // delivered before Closed.
  if (!q_->items.empty()) {
    out.emplace(std::move(q_->items.front()));
    q_->items.pop_front();
    return Status::Command;
  }
  return q_->senders == 0 ? Status::Closed : Status::Timeout;
}

std::pair<CommandSender, CommandReceiver> command_channel() {
  // CommandQueue starts with senders = 1, which stands for the sender built here; that constructor
  // does not count itself, so further senders must be copies.
  auto q = std::make_shared<detail::CommandQueue>();
  return {CommandSender(q), CommandReceiver(q)};
}

std::uint64_t InputOwner::next_id() {
  std::uint64_t id = g_next_owner.load();
  // A failed exchange reloads `id`, so the limit is tested again on each round; the largest value
  // is never handed out and id + 1 cannot wrap.
  do {
    if (id == std::numeric_limits<std::uint64_t>::max()) qz_base::fail("input owner identifiers exhausted");
  } while (!g_next_owner.compare_exchange_weak(id, id + 1));
  return id;
}

InputOwner InputOwner::create(CommandSender sender) { return InputOwner(std::move(sender), next_id()); }

InputOwner::InputOwner(InputOwner&& other) noexcept
    : sender_(std::move(other.sender_)), id_(other.id_), live_(other.live_) {
  other.live_ = false;
}

InputOwner::~InputOwner() {
  if (!live_) return;
  // The input thread may already be gone; then there is nobody left to tell.
  if (managed_) {
    (void)sender_.send(StreamClosed{*managed_, id_});
  } else {
    (void)sender_.send(OwnerClosed{id_});
  }
}

bool InputOwner::send(InputMsg msg) const {
  if (managed_) return sender_.send(ManagedInput{std::move(msg), *managed_, id_});
  return sender_.send(Input{id_, std::move(msg)});
}

bool InputOwner::register_feedback(FeedbackSender sender) const {
  return sender_.send(RegisterFeedback{id_, std::move(sender)});
}

std::shared_ptr<ManagedInputParticipant> ManagedInputParticipant::create(CommandSender sender,
                                                                         std::string participant_id) {
  ManagedInputIdentity identity{std::make_shared<const std::string>(std::move(participant_id)),
                                std::make_shared<std::atomic<bool>>(false)};
  return std::shared_ptr<ManagedInputParticipant>(new ManagedInputParticipant(std::move(sender), std::move(identity)));
}

ManagedInputParticipant::~ManagedInputParticipant() { close(); }

void ManagedInputParticipant::close() {
  // The flag rises before the command is queued, so a StreamOpened still waiting is ignored. The
  // exchange turns a second close, such as the destructor's, into a no-op.
  if (identity_.closed->exchange(true)) return;
  (void)sender_.send(ParticipantClosed{identity_});
}

InputOwner ManagedInputParticipant::new_stream() {
  if (identity_.closed->load()) qz_base::fail("input participant closed");
  const std::uint64_t stream = InputOwner::next_id();
  if (!sender_.send(StreamOpened{identity_, stream})) qz_base::fail("input injector stopped");
  if (identity_.closed->load()) {
    // Closed while the stream was announced: the input thread must not keep it open.
    (void)sender_.send(StreamClosed{identity_, stream});
    qz_base::fail("input participant closed");
  }
  return InputOwner(sender_, stream, identity_);
}

namespace detail {
void set_next_owner_id(std::uint64_t next) { g_next_owner.store(next); }
}  // namespace detail

}  // namespace qz_stream::host_input
