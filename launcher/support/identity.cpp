#include "launcher/support/identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "signal/login.hpp"
#include "stream/hostlock.hpp"
#include "stream/private_files.hpp"
#include "stream/support/broker.hpp"
#include "stream/support/events.hpp"
#include "stream/support/launch.hpp"

namespace qz_stream::support_runtime {

namespace {

// The installation directory as an earlier host left it, never created here: the launcher
// only reads what a support host made. Both it and its parent must be this user's and not
// writable by others, as when the host made them.
std::filesystem::path existing_identity_dir(const std::filesystem::path& session_dir) {
  const std::filesystem::path dir = session_dir / kIdentityDir;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw ExistingHostIdentityMissing();
    throw qz_base::IoError::last();
  }
  struct stat parent {};
  if (::lstat(session_dir.c_str(), &parent) != 0) throw qz_base::IoError::last();
  if (!S_ISDIR(parent.st_mode)) throw qz_base::Error("unsafe runtime directory");
  if (parent.st_uid != ::geteuid() || (parent.st_mode & 022) != 0) {
    throw qz_base::Error("runtime directory is not private and owned");
  }
  host_actions::check_owned_dir(dir);
  return dir;
}

}  // namespace

std::string hosted_support_authority() { return qz_signal::login::hosted_origins().web + "/"; }

std::string existing_host_public_id_in(const std::filesystem::path& session_dir, std::string_view authority_in) {
  const boost::urls::url url = authority(authority_in);
  const std::filesystem::path dir = existing_identity_dir(session_dir);
  support_auth::crypto::SigningKey key = [&] {
    try {
      return read_installation_key(installation_key_path(dir, authority_text(url)));
    } catch (const qz_base::Error& e) {
      if (qz_base::is_io_kind(e, qz_base::IoKind::NotFound)) throw ExistingHostIdentityMissing();
      throw;
    }
  }();
  const auto api = Api::create(url, std::move(key), std::nullopt);
  // The client bounds the answer at 256 KiB while it is read and types transport, status and
  // decoding failures with their start-up codes.
  const qz_base::json::Value answer =
      api->post_blocking("enroll", qz_base::json::Value(qz_base::json::Value::Object{}));
  Enrollment enrollment;
  try {
    enrollment = qz_base::json::from_value<Enrollment>(answer);
  } catch (const qz_base::Error& e) {
    throw SupportStartupFailure({StartupCode::directory_response}, e);
  }
  // An ID in another form than its normal one would be shown as the broker wrote it.
  if (normalize_id(enrollment.public_id) != enrollment.public_id) qz_base::fail("invalid support directory ID");
  return enrollment.public_id;
}

boost::asio::awaitable<std::string> existing_host_public_id() {
  const std::string authority = hosted_support_authority();
  auto work = [authority] {
    const auto dir = hostlock::session_dir();
    if (!dir) throw qz_base::Error("host runtime directory unavailable");
    return existing_host_public_id_in(*dir, authority);
  };
  co_return co_await qz_base::spawn_blocking(std::move(work));
}

}  // namespace qz_stream::support_runtime
