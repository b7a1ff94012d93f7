// One-time support passwords.
#pragma once

#include <string>

namespace qz_stream::support_auth {

// 10 characters, each drawn uniformly from 57 (the digits 2 to 9, A to Z without I and O, a to
// z without l) one random byte at a time, bytes of 228 and above discarded. The caller wipes the
// text when it is done with it (qz_base::WipeOnExit).
std::string generate_password();

}  // namespace qz_stream::support_auth
