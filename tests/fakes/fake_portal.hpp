// A small desktop portal for tests: it owns org.freedesktop.portal.Desktop on the test's private
// session bus, offers the ScreenCast interface (CreateSession, SelectSources, Start,
// OpenPipeWireRemote, AvailableSourceTypes, the Session's Close) and answers every request at
// once with a Response signal, handing over a real connection to the test's PipeWire daemon.
// It records what it was asked so that tests can check the options the client sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace qz_test {

struct FakePortalStream {
  std::uint32_t node_id = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> size;
  std::optional<std::uint32_t> source_type = 1;
};

struct FakePortalConfig {
  std::uint32_t available_source_types = 1 | 4;
  std::vector<FakePortalStream> streams;
  std::uint32_t start_response = 0;  // 1: the user dismissed the dialog
  std::optional<std::string> restore_token;  // handed out in Start's results
  std::filesystem::path pipewire_socket;     // what OpenPipeWireRemote connects to
};

// What a client sent, in order.
struct FakePortalLog {
  std::vector<std::string> calls;  // "CreateSession", "SelectSources", "Start", "OpenPipeWireRemote", "Close"
  std::map<std::string, std::string> select_options;  // option name -> value as text
  int sessions_open = 0;
};

class FakePortal {
 public:
  explicit FakePortal(FakePortalConfig config);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  FakePortalLog log() const;
  void set_config(FakePortalConfig config);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz_test
