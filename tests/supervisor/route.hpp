// The route mode of the test supervisor: the root supervisor's side of the persistent host's link.
// It makes the datagram socket pair with credential passing, starts the probe as the test uid
// with QZ_LINUX_BROKER_FD, and sends one scripted case of RootMessage datagrams with credentials
// and descriptors, echoing each line the probe prints.
#pragma once

#include <string>
#include <vector>

namespace qz_test::route_mode {

// The names of the built-in cases ("table" is the accepted sequence; each other breaks one rule).
std::vector<std::string> case_names();
// Runs one case against the probe; returns the supervisor's exit status.
int run(const std::string& case_name, const std::string& probe);

}  // namespace qz_test::route_mode
