// The support broker's mailbox for tests, on the fake support broker: a viewer's "request"
// addresses the host's window, what either side sends is numbered in one sequence, the host's
// "poll" and the viewer's "viewer/poll" list what came for them after a cursor in sequence order,
// and the host's "respond" posts into the viewer's request. Everything else stays scripted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/support_broker.hpp"

namespace qz_test {

class SupportMailbox {
 public:
  // Installs itself as `broker`'s handler; `broker` must outlive it.
  explicit SupportMailbox(FakeSupportBroker& broker);
  // While silent, viewer polls answer an empty list (the host's answers are held back).
  void set_silent(bool silent);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qz_test
