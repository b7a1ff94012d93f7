#include "launcher/host/personal_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "stream/account.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "stream/managed/capture_lock.hpp"
#include "stream/managed/policy.hpp"

namespace qz_stream::personal_host {

constexpr auto qz_json_describe(const Pending*) {
  using namespace qz_base::json;
  return record<Pending>("Pending", ignore_unknown, field("version", &Pending::version),
                         field("directory", &Pending::directory),
                         field("viewer_device_id", &Pending::viewer_device_id),
                         field("viewer_org_id", &Pending::viewer_org_id),
                         field("device_code", &Pending::device_code).secret(),
                         field("expires_at", &Pending::expires_at));
}

namespace {

using qz_base::Error;
using qz_base::IoError;
using qz_base::Fd;
using qz_signal::login::CredentialKind;

constexpr std::size_t kPendingLimit = 8192;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError::last();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Registration::~Registration() {
  qz_base::wipe(token);
  qz_base::wipe(previous);
}

Directory Directory::real() {
  Directory d;
  d.identity = [](const std::string& directory, const std::string& credential) {
    return qz_signal::login::fetch_device_identity_blocking(directory, credential);
  };
  d.request_code = [](const std::string& directory, const std::string& name) {
    return qz_signal::login::request_code_blocking(directory, name, CredentialKind::Host);
  };
  d.approve = [](const std::string& directory, const std::string& viewer_credential, const std::string& code) {
    // Asked from the registration's own thread: the approval runs on a blocking task of a
    // runtime of its own.
    auto runtime = qz_base::Runtime::multi_thread({.name = "qz-ph-approve", .workers = 1});
    return runtime.block_on(qz_signal::login::approve_personal_host(directory, viewer_credential, code));
  };
  return d;
}

std::uint64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

ViewerBinding viewer_binding(const Directory& directory, const std::string& address, const std::string& credential) {
  const auto identity = directory.identity(address, credential);
  if (identity.kind != CredentialKind::Viewer) qz_base::fail("the signed-in credential is not a Viewer");
  return {address, identity.id, identity.org_id};
}

void validate_host_identity(const qz_signal::login::DeviceIdentity& identity, const ViewerBinding& binding) {
  if (identity.kind != CredentialKind::Host) qz_base::fail("the saved credential is not a Host");
  if (identity.org_id != binding.viewer_org_id) qz_base::fail("a Host credential for another account already exists");
}

std::optional<std::string> saved_host_credential() {
  return account::asking_again_while_busy([] { return account::strict_token_for(account::Role::Host); });
}

Registration register_host(const Directory& directory, const std::string& address, const std::string& viewer_credential,
                           const std::string& name) {
  if (managed_session::load_host_policy()) {
    qz_base::fail("Personal hosting is unavailable while a managed Host policy is installed");
  }
  team_host::ensure_capture_lock_clear();
  Registration out;
  out.binding = viewer_binding(directory, address, viewer_credential);
  out.previous = saved_host_credential();
  const auto& org = out.binding.viewer_org_id;

  // Already registered on this account: nothing new is asked for.
  if (out.previous) {
    const auto identity = directory.identity(address, *out.previous);
    validate_host_identity(identity, out.binding);
    out.token = *out.previous;
    out.device = qz_signal::login::DeviceInfo{identity.id, identity.org_id, name, identity.kind};
    return out;
  }

  std::string code;
  const qz_base::WipeOnExit wipe_code(code);
  if (auto pending = load_pending(); pending && pending_matches(*pending, out.binding, now())) {
    code = pending->device_code;
    qz_base::wipe(pending->device_code);
  } else {
    auto fresh = directory.request_code(address, name);
    code = fresh.device_code;
    qz_base::wipe(fresh.device_code);
    // Kept before the approval, so a failed approval reuses this code instead of a new device.
    persist_pending(out.binding, code, fresh.expires_in);
  }

  auto issued = directory.approve(address, viewer_credential, code);
  const qz_base::WipeOnExit wipe_issued(issued.token);
  if (!issued.device) qz_base::fail("the Personal Host response has no device");
  if (issued.device->org_id != org) qz_base::fail("the issued Host belongs to another account");
  const auto identity = directory.identity(address, issued.token);
  if (identity.kind == CredentialKind::Viewer || identity.org_id != org || identity.id != issued.device->id) {
    qz_base::fail("the issued Host credential does not match its device description");
  }
  out.token = issued.token;
  out.device = issued.device;
  return out;
}

void commit_registration(const Registration& registration, const ViewerBinding& binding) {
  if (registration.binding != binding) qz_base::fail("the signed-in account changed during Host registration");
  if (!registration.device) qz_base::fail("the Personal Host response has no device");
  if (registration.device->kind != CredentialKind::Host) qz_base::fail("the issued credential is not a Host");
  if (registration.device->org_id != binding.viewer_org_id) qz_base::fail("the issued Host belongs to another account");
  // Busy is thrown before the lock is held, so asking again changes nothing twice.
  (void)account::asking_again_while_busy([&] {
    return account::compare_and_save_token_for(account::Role::Host, registration.previous, registration.token);
  });
  const auto path = pending_path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw Error(fmt::format("remove {}", path.string()), IoError::last());
  }
}

std::filesystem::path pending_path() {
  const auto dir = configdir::dir();
  if (!dir) qz_base::fail("the Quenzel configuration folder is unavailable");
  return *dir / kPendingName;
}

std::optional<Pending> load_pending() { return load_pending_at(pending_path()); }

std::optional<Pending> load_pending_at(const std::filesystem::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error(fmt::format("open {}", path.string()), IoError::last());
  }
  const Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw IoError::last();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kPendingLimit) {
    qz_base::fail("Personal Host retry state is unsafe");
  }
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) qz_base::fail("Personal Host retry state is not private");
  std::string text(kPendingLimit + 1, '\0');
  const qz_base::WipeOnExit wipe(text);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError::last();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kPendingLimit) qz_base::fail("Personal Host retry state is too large");
  return qz_base::json::decode<Pending>(std::string_view(text.data(), got));
}

bool pending_matches(const Pending& pending, const ViewerBinding& binding, std::uint64_t at) {
  return pending.version == 1 && pending.directory == binding.directory &&
         pending.viewer_device_id == binding.viewer_device_id && pending.viewer_org_id == binding.viewer_org_id &&
         at < pending.expires_at;
}

void persist_pending(const ViewerBinding& binding, const std::string& device_code, std::uint64_t expires_in) {
  persist_pending_at(pending_path(), binding, device_code, expires_in, now());
}

void persist_pending_at(const std::filesystem::path& path, const ViewerBinding& binding,
                        const std::string& device_code, std::uint64_t expires_in, std::uint64_t at) {
  const auto dir = path.parent_path();
  if (dir.empty()) qz_base::fail("Personal Host retry path has no parent");
  account::make_directories(dir, 0777);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) qz_base::fail("Personal Host retry directory is unsafe");
  if ((st.st_mode & 022) != 0 || st.st_uid != ::geteuid()) qz_base::fail("Personal Host retry directory is not private");

  Pending record{1, binding.directory, binding.viewer_device_id, binding.viewer_org_id, device_code, 0};
  record.expires_at = at > std::numeric_limits<std::uint64_t>::max() - expires_in
                          ? std::numeric_limits<std::uint64_t>::max()
                          : at + expires_in;
  std::string text = qz_base::json::encode(record);
  const qz_base::WipeOnExit wipe_text(text);
  qz_base::wipe(record.device_code);

  const auto tmp = dir / account::temporary_name(kPendingName, true);
  const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) throw Error(fmt::format("create {}", tmp.string()), IoError::last());
  try {
    const Fd fd(raw);
    write_all(fd.get(), text);
    if (::fsync(fd.get()) != 0) throw IoError::last();
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw IoError::last();
  } catch (...) {
    (void)::unlink(tmp.c_str());
    throw;
  }
}

}  // namespace qz_stream::personal_host
