// Secrets held in memory (tokens, passwords, request bodies carrying them) are overwritten once
// they are no longer needed, where the compiler cannot drop the overwrite.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz_base {

// Overwrites the string's bytes with zeros; its length stays.
void wipe(std::string& secret) noexcept;
// The same for a string that may be absent.
void wipe(std::optional<std::string>& secret) noexcept;

// Whether two byte strings are equal, in a time that depends only on their lengths, so that a
// comparison against a secret (a channel binding, a session id) tells nothing about where a
// guess first went wrong.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// Wipes a string (or an optional string) when the scope ends, however it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) noexcept : string_(&secret) {}
  explicit WipeOnExit(std::optional<std::string>& secret) noexcept : optional_(&secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (string_) wipe(*string_);
    if (optional_) wipe(*optional_);
  }

 private:
  std::string* string_ = nullptr;
  std::optional<std::string>* optional_ = nullptr;
};

}  // namespace qz_base
