// The read-only view of one Team lease that a capture group re-checks its participants through.
// The managed host builds the real views from admitted connections; until it does, a default
// view refuses every check, and tests give a view a source of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/parse.hpp"
#include "base/secret.hpp"

namespace qz_stream::managed_session {

struct ManagedLeaseIdentity {
  std::string session_id;
  std::string workspace_id;
  std::string host_id;
  std::optional<std::string> user_id;
  std::string permission;  // "control" or "view"
  bool clipboard = false;
  bool team_owner = false;
  std::string channel_binding;  // 64 lowercase hex digits
};

struct ManagedLeaseProof {
  std::chrono::nanoseconds remaining{};  // on the sleep-inclusive clock
  ManagedLeaseIdentity identity;
  std::int64_t expires_at_ms = 0;
};

class ManagedLeaseView {
 public:
  // What answers a view's checks; shared by every clone of the view.
  class Source {
   public:
    virtual ~Source() = default;
    // The live proof, or throws the lease's error.
    virtual ManagedLeaseProof live_proof() const = 0;
  };

  ManagedLeaseView() = default;
  explicit ManagedLeaseView(std::shared_ptr<const Source> source) : source_(std::move(source)) {}

  ManagedLeaseProof live_proof() const {
    if (!source_) qz_base::fail("managed lease views are not available on this host");
    return source_->live_proof();
  }

  // True only while the proof is live, the permission is "control", the session id equals
  // `binding_text` and the recorded binding is the hex form of `binding`.
  bool owner_control_matches(std::string_view binding_text, const std::array<std::uint8_t, 32>& binding) const {
    try {
      auto proof = live_proof();
      return proof.identity.permission == "control" &&
             qz_base::constant_time_equal(proof.identity.session_id, binding_text) &&
             qz_base::constant_time_equal(proof.identity.channel_binding, qz_base::to_hex(binding));
    } catch (const qz_base::Error&) {
      return false;
    }
  }

 private:
  std::shared_ptr<const Source> source_;
};

}  // namespace qz_stream::managed_session
