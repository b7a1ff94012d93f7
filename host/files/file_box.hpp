// The File box: a small per-viewer catalogue of files offered between the host's user and one
// viewer during a session, kept below the host's shared folder.
//
// The host's user shares a file: it is copied, with change detection, into a fresh folder of
// the shared folder and listed as a host offer. The viewer offers files it uploaded before: they
// are listed as viewer offers, pinned by the descriptor opened at the offer, and the host's user
// may save each one somewhere else, again by a checked copy that never replaces a file.
//
// Every operation first checks that the File box is still live (its creator's checks hold and
// the shared folder is still the folder it was). All operations block; run them on blocking
// threads.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/file_transfer/root.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_stream::linux_file_box {

using file_transfer_fs::FileRoot;
using file_transfer_fs::Identity;
using session_tools::FileSender;
using session_tools::OfferedFile;
using session_tools::SharedFile;

inline constexpr std::size_t kMaxOffers = 64;
inline constexpr std::size_t kMaxBoxes = 64;
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 36;
inline constexpr std::size_t kCopyBlock = 65'536;

inline constexpr const char* kWaitingDownload = "상대방 다운로드 대기";
inline constexpr const char* kWaitingSave = "저장 위치 선택 대기";
inline constexpr const char* kSaved = "저장 완료";

using Check = std::function<bool()>;

// A file's modification time as fstat gave it, or none when it gave none.
using Modified = std::optional<struct timespec>;
Modified modified_of(const struct stat& st);
bool same_time(const Modified& a, const Modified& b);

// One offer. Only its status changes after creation.
class Pinned {
 public:
  Pinned(OfferedFile file, Modified modified, std::string status, file_transfer_fs::Fd handle, FileSender sender);

  const OfferedFile& file() const { return file_; }
  const Modified& modified() const { return modified_; }
  FileSender sender() const { return sender_; }
  const file_transfer_fs::Fd& handle() const { return handle_; }
  std::string status() const;
  void set_status(std::string status);

 private:
  OfferedFile file_;
  Modified modified_;
  mutable std::mutex status_mutex_;
  std::string status_;
  file_transfer_fs::Fd handle_;
  FileSender sender_;
};

}  // namespace qz_stream::linux_file_box

namespace qz_stream::file_offer_catalog {

// The offers of one File box, oldest first, at most 64, paths unique.
class FileOfferCatalog {
 public:
  using Entry = std::shared_ptr<linux_file_box::Pinned>;
  // Appends all or nothing: "File box contains 64 offers", "Offered path is already in the File box".
  void append(std::vector<Entry> fresh, std::size_t reserved);
  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace qz_stream::file_offer_catalog

namespace qz_stream::linux_file_box {

// "invalid file name" unless 1 to 255 bytes of UTF-8 without NUL, '/' and '\', not "." or "..".
void valid_name(std::string_view name);

class SessionFiles;

// Copies `expected_size` bytes from `source` (positioned reads) to `destination`, checking the
// File box before every block and the source's size and time at the end; throws.
void copy_checked(int source, int destination, std::uint64_t expected_size, const Modified& expected_modified,
                  const SessionFiles& box);

class SessionFiles : public std::enable_shared_from_this<SessionFiles> {
 public:
  static std::shared_ptr<SessionFiles> create(std::string key, std::shared_ptr<const FileRoot> root, Check authority);
  static std::shared_ptr<SessionFiles> create_checked(std::string key, std::shared_ptr<const FileRoot> root, Check authority,
                                                      Check second);

  const std::string& key() const { return key_; }
  const std::shared_ptr<const FileRoot>& root() const { return root_; }

  bool live() const;
  // "File box authority or shared root changed" when not live.
  void check() const;

  std::vector<SharedFile> list() const;
  std::vector<std::pair<SharedFile, std::string>> list_for_wing() const;
  OfferedFile share_host_file(const std::string& host_path);
  void offer_from_viewer(const std::vector<OfferedFile>& files);
  void remove_viewer_offer(std::string_view path);
  std::string save_dialog_path(std::string_view name) const;
  void save_viewer_offer_matching(std::string_view path, const std::optional<OfferedFile>& expected,
                                  const std::string& destination);

  SessionFiles(std::string key, std::shared_ptr<const FileRoot> root, Check authority, Check second, Identity identity);

 private:
  std::string key_;
  std::shared_ptr<const FileRoot> root_;
  Check authority_;
  Check second_;
  Identity root_identity_;
  mutable std::mutex catalogue_mutex_;
  file_offer_catalog::FileOfferCatalog catalogue_;
};

// The File boxes that still exist and are live, in the order they were made.
std::vector<std::shared_ptr<SessionFiles>> live_sessions();

// The shared folder of the host's saved settings ("--file-root"), none when none is configured;
// throws.
std::optional<std::shared_ptr<const FileRoot>> configured_root();
// Whether the configured shared folder is still the folder of `identity`.
bool configured_root_matches(const Identity& identity);

}  // namespace qz_stream::linux_file_box
