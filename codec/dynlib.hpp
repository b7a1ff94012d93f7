// Libraries opened by name at run time: the first of a list of names that opens, and its symbols.
// The video bindings keep what they open for the life of the process (a table of function
// pointers outlives any one caller), so a Library closes its handle only when asked to by
// `close_on_drop`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace qz_codec_core::dynlib {

class Library {
 public:
  Library() = default;
  ~Library();
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The first of `names` that opens with lazy binding; nullopt when none does (the loader's own
  // texts are dropped: the names tried say enough).
  static std::optional<Library> open_first(std::span<const std::string> names, bool lazy = true);

  // The symbol, or nullptr; `error` receives the dynamic loader's text when it is missing.
  void* symbol(const char* name, std::string* error = nullptr) const;
  template <class F>
  F function(const char* name, std::string* error = nullptr) const {
    return reinterpret_cast<F>(symbol(name, error));
  }

  // Ask for the handle to be closed when this object goes (the default keeps it loaded).
  void close_on_drop(bool close) { close_ = close; }
  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
  bool close_ = false;
};

// ["a", "b"]: the names in list form, as failure texts show them.
std::string quoted_list(std::span<const std::string> names);

// The first of `names` that opens (lazy binding, kept open); throws qz_base::Error
// "failed to dlopen the {what} (tried {names})" when none does.
Library open_first_or_throw(std::span<const std::string> names, std::string_view what);

// The symbol `name`; throws qz_base::Error "symbol {name} missing from the {what}: {loader
// text}" when it is missing. `resolve` puts it into a typed slot of a table.
void* require_symbol(const Library& lib, const char* name, std::string_view what);
template <class F>
void resolve(const Library& lib, const char* name, F& slot, std::string_view what) {
  slot = reinterpret_cast<F>(require_symbol(lib, name, what));
}

// What loading a table of entry points once per process came to: the table, or the failure,
// kept so that every later caller gets the same answer without touching the library again.
// Held as a function-local static, which gives the one-time guarantee:
//   static const dynlib::LoadedOnce<Api> loaded([] { return Api::load(...); });
//   return loaded.get();
// Only a `Failure` is kept; any other exception leaves the static unset, to be tried again.
template <class T, class Failure = qz_base::Error>
class LoadedOnce {
 public:
  template <class Load>
  explicit LoadedOnce(Load load) : outcome_(attempt(load)) {}

  // The table; throws a copy of the kept failure.
  const T& get() const {
    if (const auto* failure = std::get_if<Failure>(&outcome_)) throw Failure(*failure);
    return std::get<T>(outcome_);
  }

 private:
  template <class Load>
  static std::variant<T, Failure> attempt(Load& load) {
    try {
      return load();
    } catch (const Failure& e) {
      return e;
    }
  }

  std::variant<T, Failure> outcome_;
};

}  // namespace qz_codec_core::dynlib
