// An enrolled computer for tests: an isolated profile whose configuration holds
// managed-host.json (and managed-viewer.json for a viewer) and whose host session directory
// holds the host-identity.pem the policy's fingerprint names, all private as enrollment writes
// them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "net/identity.hpp"

namespace qz_test::team {

class Enrollment {
 public:
  explicit Enrollment(std::string authority, std::string host_token = std::string(64, 'a'))
      : authority_(std::move(authority)), host_token_(std::move(host_token)) {
    root_ = std::filesystem::temp_directory_path() / fmt::format("qz-enrolled-{}-{}", ::getpid(), serial()++);
    std::filesystem::remove_all(root_);
    make_private_dir(root_);
    make_private_dir(config());
    make_private_dir(runtime());
  }
  ~Enrollment() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Enrollment(const Enrollment&) = delete;
  Enrollment& operator=(const Enrollment&) = delete;

  // QUENZEL_PROFILE_DIR of the enrolled computer.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path runtime() const { return root_ / "runtime"; }

  // The identity and the policy that names it (another fingerprint when `matching` is false).
  void enroll_host(bool matching = true, const std::string& workspace = "ws-1", const std::string& host = "host-1") {
    identity_ = qz_net::Identity::generate();
    write_private(runtime() / "host-identity.pem", identity_->to_pem());
    std::string fingerprint = identity_->fingerprint_hex();
    if (!matching) fingerprint[0] = fingerprint[0] == '0' ? '1' : '0';
    write_private(config() / "managed-host.json",
                  fmt::format(R"({{"version":1,"authority":"{}","workspace_id":"{}","host_id":"{}",)"
                              R"("host_token":"{}","host_fingerprint":"{}"}})",
                              authority_, workspace, host, host_token_, fingerprint));
  }
  // The viewer's registration pinned to the enrolled host, for a viewer run on this profile.
  void enroll_viewer(const std::string& viewer_token, const std::string& workspace = "ws-1",
                     const std::string& host = "host-1") {
    write_private(config() / "managed-viewer.json",
                  fmt::format(R"({{"version":1,"authority":"{}","workspace_id":"{}","host_id":"{}",)"
                              R"("host_fingerprint":"{}","viewer_token":"{}"}})",
                              authority_, workspace, host, identity_->fingerprint_hex(), viewer_token));
  }
  const qz_net::Identity& identity() const { return *identity_; }

  static void write_private(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
    const auto temp = path.string() + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(temp.c_str(), mode);
    std::filesystem::rename(temp, path);
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  static void make_private_dir(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }

  std::string authority_;
  std::string host_token_;
  std::filesystem::path root_;
  std::optional<qz_net::Identity> identity_;
};

}  // namespace qz_test::team
