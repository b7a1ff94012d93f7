// The route mode of the test supervisor: the root supervisor's side of the persistent host's link.
// It makes the datagram socket pair with credential passing, starts the probe as the test uid
// with QZ_LINUX_BROKER_FD, and sends one scripted case of RootMessage datagrams with credentials
// and descriptors, echoing each line the probe prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qz_test::route_mode {

// One RootMessage datagram; times are offsets from the boot clock's now in milliseconds.
struct RootMessage {
  std::string op;
  std::uint64_t route = 1;
  std::uint32_t pid = 0;
  std::int64_t issued = -10;
  std::int64_t deadline = 500;
  std::string kind = "user";
  std::vector<int> fds;             // passed with SCM_RIGHTS (at most 4), still ours afterwards
  std::uint32_t credential_uid = 0;  // the sender's uid in SCM_CREDENTIALS
  std::string extra;                 // appended inside the object
};

// Sends `m` on the link socket `fd` for the persistent host running as `host_uid`; throws
// std::runtime_error when the datagram cannot be sent.
void send_root_message(int fd, const RootMessage& m, std::uint32_t host_uid);

// The names of the built-in cases ("table" is the accepted sequence; each other breaks one rule).
std::vector<std::string> case_names();
// Runs one case against the probe; returns the supervisor's exit status.
int run(const std::string& case_name, const std::string& probe);

}  // namespace qz_test::route_mode
