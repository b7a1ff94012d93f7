// How a computer of the launcher's list is reached: by a name the configured directory resolves,
// at an address with the certificate approved for it, or as a host of a Team workspace.
#pragma once

#include <string>
#include <variant>

namespace qz_stream::launcher {

// How a row is connected to.
struct Dial {
  struct Named {
    std::string host;  // a name in the configured directory
    bool operator==(const Named&) const = default;
  };
  struct Address {
    std::string address;
    std::string fingerprint;  // the certificate approved for it
    bool operator==(const Address&) const = default;
  };
  struct Team {
    std::string workspace;
    std::string host;
    bool operator==(const Team&) const = default;
  };
  std::variant<Named, Address, Team> target;
  bool operator==(const Dial&) const = default;
};

}  // namespace qz_stream::launcher
