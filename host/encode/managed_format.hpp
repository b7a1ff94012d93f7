// The video format of a Team (managed) session, shared between the session server and the encode
// loop. On a Team host the session server decides the format: when a further Team viewer needs
// another one it stores a request under a new generation and waits; the encode loop carries the
// request out between two frames and answers it with the generation it applied, the outcome and
// the format it now produces.
//
//   auto state = std::make_shared<ManagedFormat>();
//   auto gen = state->request(format);           // session: none while another request pends
//   auto pending = state->pending();             // encode loop, each turn
//   state->complete(pending->generation, true, format);
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "codec/core.hpp"

namespace qz_host::managed_format {

using qz_codec_core::SessionFormat;

enum class Outcome { Pending, Succeeded, Failed };

struct Request {
  std::uint64_t generation = 0;
  SessionFormat format;
  friend bool operator==(const Request&, const Request&) = default;
};

// Every field is read and written under `mutex`, held only for short reads and writes.
struct ManagedFormat {
  std::mutex mutex;
  // What the session's encoders can produce (the encode loop fills it in; empty until then).
  std::vector<SessionFormat> supported;
  // The format the encoder produces now.
  std::optional<SessionFormat> current;
  // Formats whose encoders could not be built in this session; never shrinks.
  std::vector<SessionFormat> failed;
  // The switch asked for, with its generation; none when no switch is pending.
  std::optional<Request> requested;
  // The last generation handed out (0 before the first request).
  std::uint64_t generations = 0;
  // The generation of the last request the encoder finished, and how it ended.
  std::uint64_t applied = 0;
  Outcome outcome = Outcome::Pending;

  // Session side. Stores a request for `format` under the next generation and returns that
  // generation; none (and nothing changes) while another request is still pending.
  std::optional<std::uint64_t> request(SessionFormat format);
  // Whether request `generation` has been answered: applied, and no longer pending.
  bool answered(std::uint64_t generation);
  // Whether request `generation` ended with the encoder producing `format`.
  bool succeeded(std::uint64_t generation, SessionFormat format);
  // Takes back request `generation` when it is still pending (it counts as failed).
  void withdraw(std::uint64_t generation);

  // Encode side. The pending request, if any.
  std::optional<Request> pending();
  // Answers `request` when it is still the pending one: clears it and records the outcome (the
  // caller keeps `current`). False when the request changed meanwhile.
  bool complete(const Request& request, bool success);
  // Answers a pending request that is still `request` with a failure and marks its format as
  // failed; the caller holds `mutex`.
  bool fail_locked(const Request& request);
  bool complete_locked(const Request& request, bool success);
};

}  // namespace qz_host::managed_format
