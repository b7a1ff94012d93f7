// The viewer's capture-epoch record of the current connection, and the reader of the host's
// records on the control stream.
//
// An ordinary host sends a geometry record first and the record goes to plain mode: every frame
// is shown as it comes. The persistent host announces capture epochs instead: each one starts a
// fresh assembler, frames of an older epoch are never shown, and the first picture shown from
// an epoch's frame floor on is acknowledged to the host. Until either kind of record arrives
// (and after a revocation) nothing is accepted, so no frame of a dead connection reaches the
// decoder.
//
// One lock guards the record (CaptureEpochCell); the session, the host record task and the
// window side take it briefly, never across a wait.
#pragma once

#include <cstdint>
#include <string_view>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "net/quic/endpoint.hpp"
#include "proto/control.hpp"
#include "proto/desktop_epoch.hpp"
#include "client/input/dispatch.hpp"
#include "client/decode/lane.hpp"

namespace qz_client::linux {

enum class CaptureMode : std::uint8_t { Plain = 0, Epoch = 1, None = 2 };
enum class EpochState : std::uint8_t { Idle = 0, Pending = 1, Ready = 2, Acknowledged = 3 };

// The rules a capture epoch record can break.
enum class EpochError : std::uint8_t { InvalidEpoch, StaleEpoch, WrongPhase, InvalidFrameFloor, PlainMode, Fence, Queue };
// The kind's name, as the session reports a refused record ("invalid capture epoch: StaleEpoch").
std::string_view to_string(EpochError error);

struct EpochView {
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  CaptureMode mode = CaptureMode::None;
  std::uint64_t frame_floor = 0;
  friend bool operator==(const EpochView&, const EpochView&) = default;
};

using ControlQueueSender = qz_base::Sender<qz_proto::control::ControlMsg>;

class ViewerCaptureEpoch {
 public:
  std::uint64_t generation = 0;
  CaptureMode mode = CaptureMode::None;
  EpochState state = EpochState::Idle;
  std::uint64_t epoch = 0;
  std::uint64_t epoch_floor = 0;
  std::uint64_t frame_floor = 0;
  std::uint64_t last_presented = 0;
  bool ack_queued = false;
  std::optional<ControlQueueSender> writer;
  std::optional<qz_net::quic::Connection> connection;

  // For `gen` only: mode none, acknowledgement cleared, floor 0, no writer.
  void revoke(std::uint64_t gen);
  void invalidate(std::uint64_t gen) { revoke(gen); }

  EpochView view() const { return {generation, epoch, mode, frame_floor}; }
  // Mode epoch with a floor and the epoch not yet acknowledged.
  bool ack_outstanding() const {
    return mode == CaptureMode::Epoch && frame_floor != 0 && state != EpochState::Acknowledged;
  }
  // What the decode lane tags its jobs with.
  linux_decode::Identity identity() const;

  struct Unwrapped {
    bool accepted = false;
    std::uint64_t epoch = 0;
  };
  // Accepts a reassembled frame for `gen`, replacing an epoch frame's bytes by its payload.
  Unwrapped unwrap_frame(std::uint64_t gen, std::vector<std::uint8_t>& bytes, std::uint64_t frame_index);

  // After the window has shown a picture. Throws "capture control writer missing" or "capture
  // ACK queue unavailable".
  void presented(std::uint64_t gen, std::uint64_t shown_epoch, std::uint64_t frame);

  // Applies one host capture epoch record for `gen` (the caller checks the generation first);
  // nullopt on success.
  std::optional<EpochError> apply(const qz_proto::desktop_epoch::HostCaptureEpoch& record,
                                  qz_stream::input_dispatch::InputDispatcher& input, std::uint64_t gen);
};

struct CaptureEpochCell {
  std::mutex mutex;
  ViewerCaptureEpoch record;
};
using SharedCaptureEpoch = std::shared_ptr<CaptureEpochCell>;

// One record read from the host's half of the control stream.
namespace host_record {
struct Epoch {
  qz_proto::desktop_epoch::HostCaptureEpoch record;
};
struct Geometry {
  qz_proto::control::HostGeometry geometry;
};
struct Identity {};
struct LinkStats {
  qz_proto::control::HostLinkStats stats;
};
// A record that breaks its format: the reader stops.
struct Bad {
  std::string why;
};
}  // namespace host_record
using HostRecord = std::variant<host_record::Epoch, host_record::Geometry, host_record::Identity,
                                host_record::LinkStats, host_record::Bad>;

// Splits the host's byte stream into records, however the reads cut it.
class HostRecordReader {
 public:
  // Appends bytes and returns every record now complete, in order; after a Bad record nothing
  // more is returned.
  std::vector<HostRecord> feed(std::span<const std::uint8_t> bytes);
  std::size_t pending() const { return pending_.size(); }

 private:
  std::vector<std::uint8_t> pending_;
  bool stopped_ = false;
};

// Replaces `assembler` by a new one (window 8) when the epochs differ; true when it did.
bool reset_assembler_for_epoch(std::unique_ptr<qz_proto::assembler::Assembler>& assembler, std::uint64_t old_epoch,
                               std::uint64_t new_epoch);

}  // namespace qz_client::linux
