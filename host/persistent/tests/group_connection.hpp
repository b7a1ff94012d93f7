// A viewer connection for capture-group tests and benches: it exports the binding it was given
// and records how the group closed it; a test hangs it up by setting `hung_up`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/persistent/group_actor.hpp"

namespace qz_test::group {

struct FakeConnection final : qz_stream::persistent_group::ParticipantConnection {
  std::array<std::uint8_t, 32> binding{};
  bool hung_up = false;
  std::optional<std::pair<std::uint32_t, std::string>> closed;
  bool has_close_reason() const override { return hung_up || closed.has_value(); }
  void close(std::uint32_t code, std::string_view reason) override {
    if (!closed) closed.emplace(code, std::string(reason));
  }
  std::array<std::uint8_t, 32> exported_binding() const override { return binding; }
};

}  // namespace qz_test::group
