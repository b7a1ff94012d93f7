// The worker's input threads: viewer input reaches the X11 desktop on a thread of its own, never
// on the loop. A single-viewer capture has "qz-linux-session-input"; a capture group has
// "qz-linux-session-group-input", which also tracks which participant holds which keys and
// buttons so that a stream can end without leaving keys stuck. Both re-check the gate before
// every injection and at least every 20 ms.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "base/thread.hpp"
#include "host/input/inject_x11.hpp"
#include "host/persistent/input_owners.hpp"
#include "host/persistent/permits.hpp"
#include "host/worker/gate.hpp"
#include "host/worker/queue.hpp"

namespace qz_host::linux::linux_session_worker {

namespace permits = qz_stream::persistent_worker_permits;

struct SharedParticipantGate {
  explicit SharedParticipantGate(std::uint64_t g1, std::uint64_t g2) : gate(g1, g2) {}
  std::mutex mutex;
  permits::ParticipantPermitGate gate;
};

struct WorkerAssignment {
  std::uint64_t route = 0;
  std::uint32_t uid = 0;
  std::uint8_t session_kind = 1;  // 1 user, 2 greeter
};

struct LegacyInput {
  std::uint64_t sequence = 0;
  InputEvent event;
};
struct RegisteredEnvelope {
  ParticipantKey key;
};
struct GroupInput {
  permits::InputPermit permit;
  InputEvent event;
};
struct ExpiredEnvelope {
  permits::StreamKey stream;
};
struct RevokedEnvelope {
  ParticipantKey key;
  std::uint64_t epoch = 0;
  std::uint64_t stream = 0;
};
using InputEnvelope = std::variant<LegacyInput, RegisteredEnvelope, GroupInput, ExpiredEnvelope, RevokedEnvelope>;

// What a thread injects through: the X11 injector, or a recorder in tests.
class InjectSink {
 public:
  virtual ~InjectSink() = default;
  virtual void handle(const qz_proto::input::InputMsg& msg) = 0;
  virtual void release_keys() = 0;
  virtual void abandon_held_state() = 0;
};
// Injects nothing: a worker run without a desktop (benchmarks, tests).
class NullInjectSink final : public InjectSink {
 public:
  void handle(const qz_proto::input::InputMsg&) override {}
  void release_keys() override {}
  void abandon_held_state() override {}
};

// Opens the XTEST injector of the session's display.
std::unique_ptr<InjectSink> open_x11_injector(const Bounds& capture);
using InjectorFactory = std::function<std::unique_ptr<InjectSink>()>;

class Input {
 public:
  explicit Input(std::unique_ptr<InjectSink> sink) : sink_(std::move(sink)) {}
  Input(const Input&) = delete;
  ~Input();
  void apply(const InputEvent& event);
  void abandon_held_state();

 private:
  std::unique_ptr<InjectSink> sink_;
  std::set<std::uint8_t> held_buttons_;
  std::int16_t x_ = 32767, y_ = 32767;
  bool abandoned_ = false;
};

struct InputHandle {
  QueueSender<InputEnvelope> sender;
  std::shared_ptr<Queue<InputEnvelope>> queue;
  std::shared_ptr<Queue<bool>> completion;
  std::shared_ptr<std::atomic<bool>> failed;
  qz_base::Thread thread;
};

void input_worker(Queue<InputEnvelope>& queue, SharedGate& gate, const InjectorFactory& injector);

struct GroupInputContext {
  std::shared_ptr<SharedGate> gate;
  std::shared_ptr<SharedParticipantGate> participants;
  WorkerAssignment identity;
  std::uint64_t generation1 = 0, generation2 = 0;
  std::vector<ParticipantKey> registered;
  std::uint64_t epoch = 0;
  std::shared_ptr<Queue<WorkerEvent>> events;
  InjectorFactory injector;
};
void group_input_worker(Queue<InputEnvelope>& queue, const GroupInputContext& ctx);

InputHandle start_input(std::shared_ptr<SharedGate> gate, InjectorFactory injector);
InputHandle start_group_input(GroupInputContext ctx);
// Closes the thread's queue and waits up to 100 ms for it to finish. Errors: "Linux worker
// input release stalled", "Linux worker input failed".
void stop_input(std::optional<InputHandle>& handle);

}  // namespace qz_host::linux::linux_session_worker
