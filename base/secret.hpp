// Secrets held in memory (tokens, passwords, request bodies carrying them) are overwritten once
// they are no longer needed, where the compiler cannot drop the overwrite.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Overwrites `size` bytes at `data` with zeros.
void wipe_bytes(void* data, std::size_t size) noexcept;

// A fixed number of secret bytes (a key, a seed, a session key): zeros at first, overwritten
// with zeros when released. Copies are separate secrets, each wiped on its own.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  // A move leaves zeros behind.
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
  void wipe() noexcept { wipe_bytes(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// Secret bytes of a length known only at run time, wiped when released or resized away.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  void wipe() noexcept { wipe_bytes(bytes_.data(), bytes_.size()); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qz_base
