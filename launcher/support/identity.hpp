// This computer's support ID before any support host runs: the broker is asked which ID belongs
// to the installation key that an earlier support host of this computer left in
// "support-identity", without creating an installation when there is none.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace qz_stream::support_runtime {

// No support installation yet (no "support-identity" directory or no key file for the broker):
// the computer simply has no ID, which callers tell apart from a failure by this type.
class ExistingHostIdentityMissing : public qz_base::ErrorType<ExistingHostIdentityMissing> {
 public:
  ExistingHostIdentityMissing() : ErrorType("existing host identity missing") {}
};

// The broker the launcher's support pages use: the hosted service's web origin (which tests
// point at their fake through QUENZEL_HOSTED_ORIGINS), with the path "/".
std::string hosted_support_authority();

// The lookup against `authority` with the installation key kept in `session_dir`'s
// "support-identity". Blocking (one bounded POST of "enroll" with an empty payload). Errors: the
// authority rule's; ExistingHostIdentityMissing; the private-directory and key-file checks';
// directory_transport, directory_denied with the status, directory_response; "support response
// too large"; the support ID rule's; "invalid support directory ID" for an ID not written in its
// normal form.
std::string existing_host_public_id_in(const std::filesystem::path& session_dir, std::string_view authority);

// The same for the host session directory and the hosted broker, on the blocking pool of the
// calling coroutine's runtime.
boost::asio::awaitable<std::string> existing_host_public_id();

}  // namespace qz_stream::support_runtime
