#include "host/session/approval.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "stream/private_files.hpp"

namespace qz_stream::host_approval {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Serialises gate start, request registration, each watcher pass and gate shutdown of the
// process; only the gate whose generation equals the counter answers.
std::mutex g_lifecycle;
std::uint64_t g_active_generation = 0;

struct Pending {
  std::string user_id;
  std::string permission;
  bool clipboard = false;
  std::uint64_t expires_at_ms = 0;
  qz_base::OneshotSender<bool> answer;
};

// Removes whatever holds `path`: a file, a link (never followed), or a folder with all it
// holds. Errors are ignored; the next pass tries again.
void clear_name(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

struct Gate::State {
  std::mutex mutex;
  std::map<std::string, Pending> pending;
};

bool accept_decision(ReplayMemory& memory, const Decision& d, std::uint32_t pid, std::string_view nonce,
                     std::uint64_t now_ms) {
  while (!memory.order.empty() && now_ms - std::min(now_ms, memory.order.front().second) > kDecisionWindowMs) {
    memory.ids.erase(memory.order.front().first);
    memory.order.pop_front();
  }
  if (memory.ids.size() >= kReplayLimit) return false;
  if (d.version != 1 || d.pid != pid || d.nonce != nonce || !valid_id(d.request_id)) return false;
  if (d.issued_ms > now_ms || now_ms - d.issued_ms > kDecisionWindowMs) return false;
  if (memory.ids.count(d.request_id) != 0) return false;
  if (d.ids.empty() || d.ids.size() > kMaxPending) return false;
  std::set<std::string_view> seen;
  for (const auto& id : d.ids) {
    if (!valid_id(id) || !seen.insert(id).second) return false;
  }
  memory.ids.insert(d.request_id);
  memory.order.emplace_back(d.request_id, now_ms);
  return true;
}

std::shared_ptr<Gate> Gate::start(GateOptions options) {
  // The directory and the nonce come first: a gate exists only once they do, so that releasing
  // one whose start failed later finds everything it cleans up.
  auto dir = options.dir.empty() ? host_actions::ensure_private_dir_named("approval-actions")
                                 : host_actions::ensure_private_dir_in(options.dir.parent_path(),
                                                                       options.dir.filename().string());
  auto nonce = host_actions::random_id();
  std::shared_ptr<Gate> gate(new Gate());
  gate->state_ = std::make_shared<State>();
  gate->dir_ = std::move(dir);
  gate->pid_ = static_cast<std::uint32_t>(::getpid());
  gate->nonce_ = std::move(nonce);
  gate->clock_ = options.clock ? options.clock : &qz_base::default_clock();
  gate->on_pass_ = std::move(options.on_pass);
  {
    std::lock_guard lock(g_lifecycle);
    gate->write_status();
    clear_name(gate->dir_ / processing_name(gate->pid_));
    gate->generation_ = ++g_active_generation;
  }
  Gate* raw = gate.get();
  // The refresh clock starts with the watcher, taken here so that it does not depend on when
  // the new thread first runs.
  const qz_base::Instant started = gate->clock_->now();
  gate->watcher_.emplace("qz-host-approval", [raw, started] { raw->watch(started); });
  return gate;
}

std::filesystem::path Gate::status_path() const { return dir_ / status_name(pid_); }

std::size_t Gate::pending_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending.size();
}

void Gate::write_status() {
  Status status;
  status.pid = pid_;
  status.nonce = nonce_;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, p] : state_->pending) {
      status.pending.push_back(PendingEntry{id, p.user_id, p.permission, p.clipboard, p.expires_at_ms});
    }
  }
  status.updated_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock_->unix_ms()));
  host_actions::write_private_json(dir_, status_name(pid_), status, kStatusMaxBytes);
}

void Gate::drain_pending() {
  std::map<std::string, Pending> taken;
  {
    std::lock_guard lock(state_->mutex);
    taken.swap(state_->pending);
  }
  for (auto& [id, p] : taken) (void)p.answer.send(false);
}

bool Gate::pass(qz_base::Instant& last_write, ReplayMemory& memory) {
  std::lock_guard lifecycle(g_lifecycle);
  if (generation_ != g_active_generation || stop_.load()) {
    drain_pending();
    return false;
  }
  const auto now = clock_->now();
  if (now - last_write >= 500ms) {
    try {
      write_status();
      last_write = now;
    } catch (const std::exception&) {
      // Tried again on the next pass.
    }
  }
  const auto processing = dir_ / processing_name(pid_);
  // A name still taken (by a folder that could not be removed as a file, say) would make every
  // later rename fail, and no decision would ever be read again.
  struct stat left {};
  if (::lstat(processing.c_str(), &left) == 0) clear_name(processing);
  if (::rename((dir_ / request_name(pid_)).c_str(), processing.c_str()) != 0) return true;
  std::optional<Decision> decision;
  try {
    decision = host_actions::read_private_json<Decision>(processing, kDecisionMaxBytes);
  } catch (const std::exception&) {
    // Not private, too large or not a decision: dropped without a word.
  }
  clear_name(processing);
  const auto unix_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock_->unix_ms()));
  if (!decision || !accept_decision(memory, *decision, pid_, nonce_, unix_ms)) return true;
  std::vector<qz_base::OneshotSender<bool>> answers;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& id : decision->ids) {
      auto it = state_->pending.find(id);
      if (it == state_->pending.end()) continue;
      answers.push_back(std::move(it->second.answer));
      state_->pending.erase(it);
    }
  }
  for (auto& a : answers) (void)a.send(decision->approve);
  return true;
}

void Gate::watch(qz_base::Instant started) {
  qz_base::Instant last_write = started;
  ReplayMemory memory;
  for (;;) {
    const bool go_on = pass(last_write, memory);
    if (on_pass_) on_pass_();
    if (!go_on) return;
    std::unique_lock lock(wake_mutex_);
    wake_.wait_for(lock, 100ms, [this] { return stop_.load(); });
    if (stop_.load()) return;
  }
}

Gate::~Gate() {
  {
    std::lock_guard lock(wake_mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  if (watcher_) {
    try {
      watcher_->join();
    } catch (const std::exception&) {
    }
  }
  drain_pending();
  std::lock_guard lifecycle(g_lifecycle);
  try {
    const auto status = host_actions::read_private_json<Status>(status_path(), kStatusMaxBytes);
    if (status.nonce == nonce_) {
      std::error_code ec;
      std::filesystem::remove(status_path(), ec);
    }
  } catch (const std::exception&) {
    // No file, or one this gate cannot read: left as it is.
  }
}

boost::asio::awaitable<bool> Gate::request(std::shared_ptr<Peer> peer, std::string user_id, std::string permission,
                                           bool clipboard) {
  if (permission != "control" && permission != "view") throw qz_base::Error("invalid requested permission");
  if (peer->is_closed()) throw qz_base::Error("viewer already disconnected");
  if (!valid_user_id(user_id)) throw qz_base::Error("invalid authenticated viewer label");
  const std::string id = host_actions::random_id();
  auto [tx, rx] = qz_base::oneshot_channel<bool>();
  {
    std::lock_guard lifecycle(g_lifecycle);
    if (generation_ != g_active_generation || stop_.load()) {
      throw qz_base::Error("local approval gate is no longer active");
    }
    std::lock_guard lock(state_->mutex);
    if (state_->pending.size() >= kMaxPending) throw qz_base::Error("local approval queue is full");
    if (state_->pending.count(id) != 0) throw qz_base::Error("approval ID collision");
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock_->unix_ms()));
    const std::uint64_t expires =
        now > std::numeric_limits<std::uint64_t>::max() - kRequestLifeMs ? std::numeric_limits<std::uint64_t>::max()
                                                                         : now + kRequestLifeMs;
    state_->pending.emplace(id, Pending{user_id, permission, clipboard, expires, std::move(tx)});
  }
  // Whatever ends the wait, the request leaves the published list.
  struct PendingGuard {
    std::weak_ptr<State> state;
    std::string id;
    ~PendingGuard() {
      if (auto s = state.lock()) {
        std::lock_guard lock(s->mutex);
        s->pending.erase(id);
      }
    }
  } guard{state_, id};
  auto waited = co_await (rx.recv() || qz_base::sleep_for(*clock_, std::chrono::milliseconds(kRequestLifeMs)) ||
                          peer->wait_closed());
  switch (waited.index()) {
    case 0: {
      const auto& answer = std::get<0>(waited);
      co_return answer.value_or(false);
    }
    case 1:
      throw qz_base::Error("local approval timed out");
    default:
      throw qz_base::Error("viewer disconnected while awaiting local approval");
  }
}

}  // namespace qz_stream::host_approval
