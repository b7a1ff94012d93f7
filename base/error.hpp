// The error chain every operation of the system reports through.
//
// An error is a message with an optional cause. Callers add context on the way up
// ("open /x" on top of "No such file or directory (os error 2)"), and a program's top level
// prints the whole chain joined by ": ". Typed errors derive from Error (through ErrorType) so
// that any caller can look for a type anywhere in a chain with find<T>().
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace qz_base {

class Error : public std::exception {
 public:
  explicit Error(std::string message);
  // `message` becomes context on top of `source`, which is kept with its dynamic type.
  Error(std::string message, const Error& source);
  Error(std::string message, std::shared_ptr<const Error> source);

  Error(const Error&) = default;
  Error(Error&&) noexcept = default;
  Error& operator=(const Error&) = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() override = default;

  // This level's text only.
  const std::string& message() const noexcept { return message_; }
  // The next error down the chain, or null.
  const Error* source() const noexcept { return source_.get(); }
  const std::shared_ptr<const Error>& source_ptr() const noexcept { return source_; }
  // Every level, outermost first, joined by `separator`.
  std::string chain(std::string_view separator = ": ") const;
  // The chain joined by ": ".
  const char* what() const noexcept override { return what_.c_str(); }

  // A copy that keeps the most derived type; used when this error becomes a cause.
  virtual std::shared_ptr<const Error> clone() const;

  // A new error with `context` on top of this one.
  Error context(std::string context) const { return Error(std::move(context), *this); }

 private:
  std::string message_;
  std::shared_ptr<const Error> source_;
  std::string what_;
};

// Base for typed errors: `class Busy : public ErrorType<Busy> { ... }`. It supplies clone().
template <class Derived, class Base = Error>
class ErrorType : public Base {
 public:
  using Base::Base;
  std::shared_ptr<const Error> clone() const override {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }
};

// The first error of type T in the chain that starts at `error`, or null.
template <class T>
const T* find(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->source()) {
    if (auto* hit = dynamic_cast<const T*>(e)) return hit;
  }
  return nullptr;
}

template <class T>
bool has(const Error& error) {
  return find<T>(error) != nullptr;
}

// The kinds of I/O failure callers branch on; the rest is Other.
enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  WouldBlock,
  Interrupted,
  UnexpectedEof,
  TimedOut,
  ConnectionRefused,
  ConnectionReset,
  AddrInUse,
  Unsupported,
  Other,
};

std::string_view to_string(IoKind kind);
IoKind io_kind_from_errno(int errnum);

// A failure of the operating system or a file operation. An OS error reads as its text and
// number ("No such file or directory (os error 2)"); one of our own carries a kind and a message.
class IoError : public ErrorType<IoError> {
 public:
  explicit IoError(std::error_code code);
  IoError(IoKind kind, std::string message);

  static IoError from_errno(int errnum) { return IoError(std::error_code(errnum, std::system_category())); }
  // The error of the last failed system call (errno).
  static IoError last();

  IoKind kind() const noexcept { return kind_; }
  // The OS error code, or an empty code for errors of our own.
  std::error_code code() const noexcept { return code_; }

 private:
  std::error_code code_;
  IoKind kind_;
};

// The I/O kind of the first IoError in the chain, or nullopt-like Other when there is none.
IoKind io_kind(const Error& error);
// True when the chain holds an IoError of this kind.
bool is_io_kind(const Error& error, IoKind kind);

// Converts any exception to an Error: our errors unchanged (their type kept), std::system_error
// to IoError, other std::exceptions to an Error with their text.
std::shared_ptr<const Error> to_error(std::exception_ptr ex);

// Inside a catch block: throws the current exception wrapped in `context`.
[[noreturn]] void rethrow_with_context(std::string context);

// Runs `body`; any exception leaves it wrapped in `context`.
template <class F>
decltype(auto) with_context(std::string_view context, F&& body) {
  try {
    return std::invoke(std::forward<F>(body));
  } catch (...) {
    rethrow_with_context(std::string(context));
  }
}

// Like with_context, with the context text formatted only on failure.
template <class F, class... Args>
decltype(auto) with_contextf(F&& body, fmt::format_string<Args...> format, Args&&... args) {
  try {
    return std::invoke(std::forward<F>(body));
  } catch (...) {
    rethrow_with_context(fmt::format(format, std::forward<Args>(args)...));
  }
}

// Throws an Error with a formatted message.
template <class... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  throw Error(fmt::format(format, std::forward<Args>(args)...));
}

// A program's top level: runs `body`, and on an error prints "Error: " and the chain joined by
// ": " to standard error and returns 1. Otherwise returns what `body` returned.
int run_main(const std::function<int()>& body);

}  // namespace qz_base
