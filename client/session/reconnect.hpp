// Whether a session dials again after its connection closed while media ran. A lost network
// path (reset, idle time-out) or a desktop handoff (the host's code 75) is retried: a support
// viewer only while its support session can still be resumed, any other viewer only when its
// endpoints can rediscover the host, a Team target always, the others at most twice. Pure
// decisions; the session driver prints and acts on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace qz_client::reconnect {

inline constexpr std::uint64_t kDesktopHandoffCode = 75;
inline constexpr std::uint32_t kDirectoryReconnects = 2;

// The close of `error`'s chain is a lost path or the host's handoff code.
bool retryable_close(const qz_base::Error& error);

struct Situation {
  bool support = false;
  bool support_resume_available = false;
  bool can_rediscover = false;
  bool team = false;
  std::uint32_t reconnects = 0;
};

bool retry_disconnect(const qz_base::Error& error, const Situation& situation);

struct Decision {
  bool reconnect = false;
  // The line to print before reconnecting.
  std::string line;
  // When not reconnecting: the support session's own end, if it is one (else the ordinary rules
  // of a closed connection apply).
  std::optional<std::string> support_end;
  // The count after this decision.
  std::uint32_t reconnects = 0;
};

// The decision on a connection that closed with `error`. A support viewer whose host closed
// with a failure code (1 to 3) keeps the host's reason: no support-specific end then.
Decision decide(const qz_base::Error& error, const Situation& situation);

// The context a dial failure that no rule retries ends the session under, or none when the
// failure is to be given as it stands. The advice to check the host and its direct address
// belongs only to a network dial that failed: for a support viewer, a wrong password, a tampered
// descriptor or a window of another target is no unreachable host.
std::optional<std::string> final_dial_context(const qz_base::Error& failure, bool support, bool start_on_relay);

}  // namespace qz_client::reconnect
