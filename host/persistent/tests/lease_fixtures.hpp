// Participants' authorizations for tests of capture groups. A Team participant is the managed
// host's real lease view over an admitted test connection; an attended one answers from the same
// fields, since the support host's admission check is not in this program yet. A test ends a
// lease by revoking it or hanging up its connection; leases run on the machine's clocks and last
// far longer than any test.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "host/persistent/lease_set.hpp"
#include "host/session/tests/test_peer.hpp"

namespace qz_test::leases {

namespace pa = qz_stream::persistent_authorization;
namespace ms = qz_stream::managed_session;
namespace ss = qz_stream::support_session;
using namespace std::chrono_literals;

struct Lease {
  std::string session, workspace = "ws", host = "h", binding;
  bool owner = true, clipboard = true;
  std::string permission = "control";
  std::chrono::nanoseconds remaining = 60s;
  // An attended admission's wall-clock expiry, relative to now + remaining.
  std::chrono::milliseconds attended_expiry_shift{0};
  std::int64_t created_unix_ms = qz_base::default_clock().unix_ms();
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<qz_test::TestPeer> peer = std::make_shared<qz_test::TestPeer>();

  void end() { active->store(false); }

  // The view over the fields as they stand now.
  ms::ManagedLeaseView managed_view() const {
    const qz_base::Clock& clock = qz_base::default_clock();
    auto state = std::make_shared<ms::LeaseState>();
    state->anchor = ms::ClockSample::now(clock);
    state->lifetime = std::chrono::duration_cast<qz_base::Duration>(remaining);
    state->expires_at = clock.unix_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    auto identity = std::make_shared<ms::LeaseIdentity>();
    identity->session_id = session;
    identity->workspace_id = workspace;
    identity->host_id = host;
    identity->viewer_id = "viewer";
    identity->user_id = "user";
    identity->permission = permission;
    identity->channel_binding = binding;
    identity->team_owner = owner;
    identity->clipboard = clipboard;
    return ms::ManagedLeaseView(std::move(state), peer, active, std::move(identity), nullptr);
  }
};

struct AttendedSource final : ss::AuthenticatedSupportView::Source {
  std::shared_ptr<Lease> lease;
  explicit AttendedSource(std::shared_ptr<Lease> l) : lease(std::move(l)) {}
  ss::AttendedProof live_proof() const override {
    if (!lease->active->load()) qz_base::fail("attended admission revoked");
    const auto left_ms =
        (std::chrono::duration_cast<std::chrono::milliseconds>(lease->remaining) + lease->attended_expiry_shift).count();
    return {lease->session, lease->workspace, lease->host, lease->binding, lease->remaining,
            lease->created_unix_ms + left_ms};
  }
};

// Lease `n`: session "session-n" and a binding of its own (64 hex digits).
inline std::shared_ptr<Lease> lease(int n) {
  auto l = std::make_shared<Lease>();
  l->session = "session-" + std::to_string(n);
  l->binding = std::string(60, 'a') + std::to_string(1000 + n);
  return l;
}

// The 32 bytes whose hex form a lease records as its binding.
inline std::array<std::uint8_t, 32> binding_bytes(const Lease& l) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(l.binding.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

inline pa::ParticipantLeaseView owner(const std::shared_ptr<Lease>& l) {
  return pa::ParticipantLeaseView::team_owner(l->managed_view());
}
inline pa::ParticipantLeaseView control(const std::shared_ptr<Lease>& l) {
  l->owner = false;
  return pa::ParticipantLeaseView::managed_control(l->managed_view());
}
inline pa::ParticipantLeaseView attended(const std::shared_ptr<Lease>& l) {
  return pa::ParticipantLeaseView::attended(ss::AuthenticatedSupportView(std::make_shared<AttendedSource>(l)));
}

// A fresh generation pair for every set: a pair names one group per process.
inline pa::OwnerLeaseSetView fresh_set(std::uint64_t machine = 7) {
  static std::atomic<std::uint64_t> next{100};
  return pa::OwnerLeaseSetView::new_empty(machine, next++);
}

inline std::string join_error(pa::OwnerLeaseSetView& set, const pa::ParticipantLeaseView& view) {
  try {
    (void)set.join(view);
    return "";
  } catch (const qz_base::Error& e) {
    return e.what();
  }
}

}  // namespace qz_test::leases
