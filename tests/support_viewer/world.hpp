// A support host window published at the fake broker, with the mailbox between it and the
// viewer: a real qz-host --support-host-stdin that the support viewer's tests reach.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/gateway.hpp"
#include "stream/support/exchange.hpp"
#include "tests/fakes/support_mailbox.hpp"
#include "tests/host/host_process.hpp"

namespace qz_test::support_viewer {

inline constexpr std::string_view kPassword = "Ab3dE5gH7k";
inline constexpr std::string_view kEvent = "QUENZEL_SUPPORT_EVENT ";
inline const std::string kToken(64, 'e');

// Whether this machine has an interface address a host's descriptor may offer for a direct dial.
inline bool has_offerable_address() {
  for (const auto& entry : qz_net::gateway::interface_addresses()) {
    if (qz_stream::support_runtime::is_support_direct_candidate({entry.address, 40000})) return true;
  }
  return false;
}

struct SupportWorld {
  qz_test::FakeSupportBroker broker;
  qz_test::SupportMailbox mailbox{broker};
  std::unique_ptr<qz_test::HostProcess> host;

  // `extra`: the host's further arguments after the role (as the launcher passes "--capture");
  // `env`: added to its environment.
  explicit SupportWorld(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    broker.script("enroll", {{200, R"({"public_id":"123456789012","install_id":"inst-1","generation":1})"}});
    broker.script("window/open", {{200, R"({"epoch":"epoch-1","expires_at":1893456000000})"}});
    broker.script("heartbeat", {{200, "{}"}});
    broker.script("window/close", {{200, "{}"}});
    std::vector<std::string> args{"--support-host-stdin"};
    args.insert(args.end(), extra.begin(), extra.end());
    host = std::make_unique<qz_test::HostProcess>(args, std::move(env), QZ_HOST_BIN, true);
    host->write_stdin(R"({"authority":")" + broker.authority() + R"(","password":")" + std::string(kPassword) +
                      "\"}\n");
  }
  ~SupportWorld() {
    host->write_stdin("x");
    (void)host->wait();
  }
  // Waits for the window's first event (it is published and polling).
  bool published() {
    for (;;) {
      auto line = host->line_within("O ", std::chrono::seconds(60));
      if (!line) return false;
      if (line->rfind(kEvent, 0) == 0) return true;
    }
  }
  // The viewer's launch record as the launcher writes it.
  std::string launch_line(std::string_view password) const {
    return R"({"authority":")" + broker.authority() + R"(","public_id":"1234-5678-9012","password":")" +
           std::string(password) + R"(","viewer_token":")" + kToken + "\"}\n";
  }
};

}  // namespace qz_test::support_viewer
