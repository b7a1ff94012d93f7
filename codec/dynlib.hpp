// Libraries opened by name at run time: the first of a list of names that opens, and its symbols.
// The video bindings keep what they open for the life of the process (a table of function
// pointers outlives any one caller), so a Library closes its handle only when asked to by
// `close_on_drop`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace qz_codec_core::dynlib
