/*
 * Wraps dlopen and dlsym in a move-only handle, with helpers that turn a failed open or lookup
 * into a qz_base::Error.
 */
#include "codec/dynlib.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <utility>

namespace qz_codec_core::dynlib {

Library::~Library() {
  if (handle_ != nullptr && close_) dlclose(handle_);
}

// The source is left with a null handle, so a handle marked for closing is closed by one owner
// only.
Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), close_(other.close_) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed, if so marked, before it is overwritten; the
    // self-assignment test keeps that from closing the handle being moved.
    if (handle_ != nullptr && close_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    close_ = other.close_;
  }
  return *this;
}

std::optional<Library> Library::open_first(std::span<const std::string> names, bool lazy) {
  for (const auto& name : names) {
    // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
    if (void* h = dlopen(name.c_str(), (lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL)) {
      Library lib;
      lib.handle_ = h;
      return lib;
    }
  }
  return std::nullopt;
}

void* Library::symbol(const char* name, std::string* error) const {
  if (handle_ == nullptr) {
    if (error != nullptr) *error = "library not open";
    return nullptr;
  }
  // Clears any earlier error, so the text read after a failed dlsym belongs to this lookup.
  dlerror();
  void* sym = dlsym(handle_, name);
  if (sym == nullptr && error != nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "symbol not found";
  }
  return sym;
}

std::string quoted_list(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", names[i]);
  return out + "]";
}

Library open_first_or_throw(std::span<const std::string> names, std::string_view what) {
  auto lib = Library::open_first(names);
  if (!lib) throw qz_base::Error(fmt::format("failed to dlopen the {} (tried {})", what, quoted_list(names)));
  return std::move(*lib);
}

void* require_symbol(const Library& lib, const char* name, std::string_view what) {
  std::string why;
  void* sym = lib.symbol(name, &why);
  if (sym == nullptr) throw qz_base::Error(fmt::format("symbol {} missing from the {}: {}", name, what, why));
  return sym;
}

}  // namespace qz_codec_core::dynlib
