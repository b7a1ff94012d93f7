/*
 * Builds errors as linked causes, sorts I/O failures into kinds, and turns exceptions of other
 * types into the same form. Context is added by wrapping: the current exception becomes an Error,
 * which a new Error then holds as its source. Lookups and printing walk those source links from
 * the outermost level inwards. At the top level, run_main turns whatever escapes the body into one
 * logged chain and exit status 1.
 */
#include "base/error.hpp"

#include <cerrno>
#include <new>

#include "base/log.hpp"
#include "base/child_signals.hpp"

namespace qz_base {

Error::Error(std::string message) : message_(std::move(message)), what_(message_) {}

Error::Error(std::string message, const Error& source) : Error(std::move(message), source.clone()) {}

// The source's what() already holds everything below it, so adding one level gives the full text:
// "open /x" over "denied" reads "open /x: denied". A null source leaves what_ equal to the
// message.
Error::Error(std::string message, std::shared_ptr<const Error> source)
    : message_(std::move(message)), source_(std::move(source)) {
  what_ = message_;
  if (source_) {
    what_ += ": ";
    what_ += source_->what();
  }
}

// Joins message() of each level, not what(), which would repeat the deeper levels.
std::string Error::chain(std::string_view separator) const {
  std::string out = message_;
  for (const Error* e = source(); e != nullptr; e = e->source()) {
    out += separator;
    out += e->message();
  }
  return out;
}

// Copies as a plain Error, so a derived type must override this, as ErrorType does, or it is
// sliced when it becomes a cause.
std::shared_ptr<const Error> Error::clone() const { return std::make_shared<Error>(*this); }

std::string_view to_string(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::WouldBlock: return "operation would block";
    case IoKind::Interrupted: return "operation interrupted";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::TimedOut: return "timed out";
    case IoKind::ConnectionRefused: return "connection refused";
    case IoKind::ConnectionReset: return "connection reset";
    case IoKind::AddrInUse: return "address in use";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::Other: return "other error";
  }
  return "other error";
}

IoKind io_kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EINVAL: return IoKind::InvalidInput;
    case EAGAIN: return IoKind::WouldBlock;
    case EINTR: return IoKind::Interrupted;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EADDRINUSE: return IoKind::AddrInUse;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    default: return IoKind::Other;
  }
}

namespace {
// The number is added only for the system and generic categories, because values in other
// categories are not errno numbers.
std::string os_message(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", code.message(), code.value());
  }
  return code.message();
}
}  // namespace

IoError::IoError(std::error_code code)
    : ErrorType(os_message(code)),
      code_(code),
      kind_(code.category() == std::system_category() || code.category() == std::generic_category()
                ? io_kind_from_errno(code.value())
                : IoKind::Other) {}

IoError::IoError(IoKind kind, std::string message) : ErrorType(std::move(message)), kind_(kind) {}

// Call this straight after the failed call, since a later library call may overwrite errno.
IoError IoError::last() { return from_errno(errno); }

// The outermost IoError decides, even if its kind is Other and a deeper one is more specific;
// is_io_kind checks every level.
IoKind io_kind(const Error& error) {
  const IoError* io = find<IoError>(error);
  return io ? io->kind() : IoKind::Other;
}

bool is_io_kind(const Error& error, IoKind kind) {
  for (const Error* e = &error; e != nullptr; e = e->source()) {
    if (auto* io = dynamic_cast<const IoError*>(e); io && io->kind() == kind) return true;
  }
  return false;
}

// The handlers run from specific to general: std::exception placed earlier would catch the others
// and lose their type or code. `ex` must not be null.
std::shared_ptr<const Error> to_error(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const Error& e) {
    return e.clone();
  } catch (const std::system_error& e) {
    return std::make_shared<IoError>(e.code());
  } catch (const std::bad_alloc&) {
    return std::make_shared<Error>("out of memory");
  } catch (const std::exception& e) {
    return std::make_shared<Error>(e.what());
  } catch (...) {
    return std::make_shared<Error>("unknown failure");
  }
}

void rethrow_with_context(std::string context) {
  throw Error(std::move(context), to_error(std::current_exception()));
}

int run_main(const std::function<int()>& body) {
  // A library may fork from any of our threads (a bus autolaunch, a helper it runs); such a child
  // must not keep this process's signal handlers or blocked signals.
  default_ending_signals_in_forked_children();
  try {
    return body();
  } catch (...) {
    // Catches only what leaves `body` on this thread.
    auto e = to_error(std::current_exception());
    qz_base::log::warn("Error: {}", e->chain(": "));
    return 1;
  }
}

}  // namespace qz_base
