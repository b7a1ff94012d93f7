// The names of the inventory stream's events and failures, for the tests' tables and messages.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "signal/inventory.hpp"

namespace qz_test {

inline std::string_view event_text(qz_signal::inventory::InventoryEvent event) {
  using E = qz_signal::inventory::InventoryEvent;
  switch (event) {
    case E::Ready: return "Ready";
    case E::Changed: return "Changed";
    case E::Ping: return "Ping";
    case E::Pong: return "Pong";
    case E::Closed: return "Closed";
  }
  return "?";
}

inline std::string_view failure_text(qz_signal::inventory::InventoryFailure failure) {
  using F = qz_signal::inventory::InventoryFailure;
  switch (failure) {
    case F::Transient: return "Transient";
    case F::Unsupported: return "Unsupported";
    case F::Rejected: return "Rejected";
  }
  return "?";
}

// The event's or the failure's name.
inline std::string received_text(const qz_signal::inventory::Received& r) {
  if (const auto* e = std::get_if<qz_signal::inventory::InventoryEvent>(&r)) return std::string(event_text(*e));
  return std::string(failure_text(std::get<qz_signal::inventory::InventoryFailure>(r)));
}

}  // namespace qz_test
