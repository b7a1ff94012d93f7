#include "host/managed/actions.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "stream/private_files.hpp"
#include "stream/display_name.hpp"

namespace qz_stream::host_actions {

namespace {

using namespace std::chrono_literals;

// Every server start, status write, request handling and shutdown of this process.
std::mutex g_lifecycle;
std::uint64_t g_active_generation = 0;


bool distinct_valid_ids(const std::vector<std::string>& ids) {
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!valid_id(id) || !seen.insert(id).second) return false;
  }
  return true;
}

}  // namespace

ViewerAccess ViewerAccess::from_admission(const managed_session::ManagedLease* lease, std::optional<bool> input,
                                          std::optional<bool> clipboard, std::optional<bool> files) {
  ViewerAccess a;
  if (lease != nullptr) a.account_id = lease->user_id;
  a.input = input;
  a.clipboard = clipboard;
  a.files = files;
  return a;
}

bool accept_request(RequestMemory& memory, const ActionRequest& request, std::uint32_t pid, std::string_view nonce,
                    std::uint64_t now_ms) {
  while (!memory.order.empty() && memory.order.front().second + kRequestWindowMs < now_ms) {
    memory.ids.erase(memory.order.front().first);
    memory.order.pop_front();
  }
  if (memory.order.size() >= 128) return false;
  if (request.version != 1 || request.pid != pid) return false;
  if (request.nonce != nonce) return false;
  if (!valid_id(request.request_id)) return false;
  if (request.action == "kick_selected") {
    if (request.target_id || request.target_ids.empty() || request.target_ids.size() > kMaxTargets ||
        !distinct_valid_ids(request.target_ids)) {
      return false;
    }
  } else if (request.action == "kick_all") {
    if (request.target_id || !request.target_ids.empty()) return false;
  } else if (request.action == "kick_one") {
    if (!request.target_id || !valid_id(*request.target_id) || !request.target_ids.empty()) return false;
  } else {
    return false;
  }
  if (request.issued_ms > now_ms || now_ms - request.issued_ms > kRequestWindowMs) return false;
  if (memory.ids.count(request.request_id) != 0) return false;
  memory.ids.insert(request.request_id);
  memory.order.emplace_back(request.request_id, now_ms);
  return true;
}

std::unique_ptr<Server> Server::start_with_access_and_policy(ViewerProvider provider,
                                                             std::optional<RuntimePolicy> policy,
                                                             ServerOptions options) {
  std::unique_ptr<Server> server(new Server());
  server->dir_ = options.dir.empty() ? ensure_private_dir_named("local-actions")
                                     : ensure_private_dir_in(options.dir.parent_path(), options.dir.filename().string());
  server->nonce_ = random_id();
  server->pid_ = static_cast<std::uint32_t>(::getpid());
  server->provider_ = std::move(provider);
  server->policy_ = std::move(policy);
  server->clock_ = options.clock != nullptr ? options.clock : &qz_base::default_clock();
  server->on_pass_ = std::move(options.on_pass);
  {
    std::lock_guard lock(g_lifecycle);
    ActionStatus first;
    first.pid = server->pid_;
    first.nonce = server->nonce_;
    first.updated_ms = server->unix_ms();
    first.runtime_policy = server->policy_;
    write_private_json(server->dir_, status_name(server->pid_), first, kStatusLimit);
    std::error_code ec;
    std::filesystem::remove(server->dir_ / processing_name(server->pid_), ec);
    server->generation_ = ++g_active_generation;
  }
  Server* self = server.get();
  server->thread_.emplace("qz-host-actions", [self] { self->run(); });
  return server;
}

std::uint64_t Server::unix_ms() const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock_->unix_ms()));
}

void Server::refresh(std::vector<Target>& targets) {
  std::vector<ListedViewer> listed;
  try {
    listed = provider_();
  } catch (const std::exception&) {
    // A provider that cannot list now lists nothing this pass.
  }
  auto open_in_list = [&](const Target& t) {
    return std::any_of(listed.begin(), listed.end(),
                       [&](const ListedViewer& v) { return v.key == t.key && v.peer && !v.peer->is_closed(); });
  };
  std::erase_if(targets, [&](const Target& t) { return !open_in_list(t); });
  for (const auto& v : listed) {
    if (!v.peer || v.peer->is_closed()) continue;
    auto it = std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return t.key == v.key; });
    const auto name = v.display_name ? display_name::sanitize(*v.display_name) : std::nullopt;
    if (it != targets.end()) {
      it->display_name = name;
      it->access = v.access;
      continue;
    }
    if (targets.size() >= kMaxTargets) continue;
    try {
      targets.push_back(Target{random_id(), v.key, v.peer, name, v.access});
    } catch (const std::exception&) {
      break;
    }
  }
}

void Server::run() {
  std::vector<Target> targets;
  std::optional<Receipt> result;
  RequestMemory memory;
  qz_base::Instant last_write = clock_->now();
  auto disconnect = [](const Target& t) {
    if (t.peer->is_closed()) return false;
    t.peer->close(0, "kicked by local host");
    return true;
  };
  for (;;) {
    if (stop_.load()) return;
    {
      std::lock_guard lock(g_lifecycle);
      if (g_active_generation != generation_ || stop_.load()) return;
      refresh(targets);
      bool handled = false;
      const auto processing = dir_ / processing_name(pid_);
      if (::rename((dir_ / request_name(pid_)).c_str(), processing.c_str()) == 0) {
        std::optional<ActionRequest> request;
        try {
          request = read_private_json<ActionRequest>(processing, kRequestLimit);
        } catch (const std::exception&) {
          // A link, a loose or large file, or not a request: deleted without effect.
        }
        std::error_code ec;
        std::filesystem::remove(processing, ec);
        if (request && accept_request(memory, *request, pid_, nonce_, unix_ms())) {
          refresh(targets);
          ActionResult outcome;
          if (request->action == "kick_one") {
            auto it = std::find_if(targets.begin(), targets.end(),
                                   [&](const Target& t) { return t.target_id == *request->target_id; });
            outcome.disconnected = it != targets.end() && disconnect(*it) ? 1 : 0;
            outcome.target_gone = outcome.disconnected == 0;
          } else if (request->action == "kick_selected") {
            for (const auto& t : targets) {
              const bool listed = std::find(request->target_ids.begin(), request->target_ids.end(), t.target_id) !=
                                  request->target_ids.end();
              if (listed && disconnect(t)) ++outcome.disconnected;
            }
            outcome.target_gone = outcome.disconnected == 0;
          } else {
            std::vector<ListedViewer> all;
            try {
              all = provider_();
            } catch (const std::exception&) {
            }
            for (const auto& v : all) {
              if (v.peer && !v.peer->is_closed()) {
                v.peer->close(0, "kicked by local host");
                ++outcome.disconnected;
              }
            }
          }
          result = Receipt{request->request_id, unix_ms(), outcome};
          handled = true;
        }
      }
      const std::uint64_t now = unix_ms();
      if (handled || clock_->now() - last_write >= 500ms) {
        ActionStatus status;
        status.pid = pid_;
        status.nonce = nonce_;
        status.updated_ms = now;
        status.runtime_policy = policy_;
        for (const auto& t : targets) status.viewers.push_back(StatusViewer{t.target_id, t.display_name, t.access});
        status.result = result;
        try {
          write_private_json(dir_, status_name(pid_), status, kStatusLimit);
          last_write = clock_->now();
        } catch (const std::exception&) {
          // Tried again on a later pass.
        }
      }
    }
    if (on_pass_) on_pass_();
    std::unique_lock lock(wake_mutex_);
    wake_.wait_for(lock, 100ms, [this] { return stop_.load(); });
    if (stop_.load()) return;
  }
}

Server::~Server() {
  {
    std::lock_guard lock(wake_mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  if (thread_) {
    try {
      thread_->join();
    } catch (const std::exception&) {
    }
  }
  std::lock_guard lock(g_lifecycle);
  try {
    const auto status = read_private_json<ActionStatus>(dir_ / status_name(pid_), kStatusLimit);
    if (status.nonce == nonce_) std::filesystem::remove(dir_ / status_name(pid_));
  } catch (const std::exception&) {
  }
}

}  // namespace qz_stream::host_actions
