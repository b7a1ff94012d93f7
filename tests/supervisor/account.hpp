// The test user has no entry in the machine's account database (its uid is one nobody uses), but
// the host looks its home up there, as it would for an enrolled user. The host therefore runs in
// a mount namespace of its own where /etc/passwd is a copy of the machine's with one line more.
#pragma once

#include <cstdint>
#include <string>

namespace qz_test::host_mode {

// The copy of /etc/passwd with the test user's line, in a root-only folder of its own; removed
// with the object.
class AccountFile {
 public:
  AccountFile(std::uint32_t uid, const std::string& home);
  ~AccountFile();
  AccountFile(const AccountFile&) = delete;
  AccountFile& operator=(const AccountFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

// In a forked child before exec: a private mount namespace in which `file` lies over
// /etc/passwd. False when namespaces are unavailable (the child goes on without the entry).
bool enter_account_namespace(const std::string& file);

}  // namespace qz_test::host_mode
