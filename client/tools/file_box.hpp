// The File box: the host's per-session shelf of files either side offered to the other.
//
// The viewer puts a local file into it (dropped on the window or chosen in a picker): the file is
// uploaded into a fresh folder below the host's shared folder and then announced with a
// "file_box" request. The jobs here run on the tools' file lane; the tools object starts them and
// applies their results.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "net/quic/endpoint.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_client::linux::linux_session_tools {

namespace st = qz_stream::session_tools;

inline constexpr std::size_t kMaxBoxOffers = 64;
inline constexpr std::uint64_t kMaxSharedFileSize = std::uint64_t{1} << 36;  // 64 GiB
inline constexpr const char* kNoFileBox = "이 호스트는 파일 공유를 지원하지 않습니다";
inline constexpr const char* kChooseRegularFile = "일반 파일을 선택해 주세요";
inline constexpr const char* kTransferRunning = "다른 파일 전송이 진행 중입니다";
inline constexpr const char* kUploading = "Uploading File box offer";
inline constexpr const char* kTransferStarted = "Transfer started";
inline constexpr const char* kInvalidOffer = "host returned an invalid File box offer";
inline constexpr const char* kTooManyOffers = "host returned too many File box offers";
inline constexpr const char* kTransferCancelled = "file transfer cancelled";

// The values one running transfer shares with the window thread: the person's cancel, and the
// progress the transfer writes (bytes done first, then the total; a reader may see the two from
// different updates).
struct TransferProgress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
};
using TransferCancel = std::shared_ptr<std::atomic<bool>>;

// A single file name or path component that is safe on both sides: 1 to 255 bytes, not "." or
// "..", not one of the host's temporary upload names, and no '/', '\' or NUL.
bool safe_component(std::string_view name);

// The viewer's own check of a host's File box list (after the reply's validation): at most 64
// entries, safe names, sizes within the limit, paths of safe parts, no path twice. The list as it
// came, or the error text.
std::variant<std::vector<st::SharedFile>, std::string> validate_shared_files(std::vector<st::SharedFile> files);

// The folder and stored name of one File box upload: "file-box-<16 hex>" and "0-<16 hex>".
std::string upload_folder_name(std::uint64_t random);
std::string upload_file_name(std::uint64_t random);

// The upload and its announcement; none on success, else the error's top-level text.
boost::asio::awaitable<std::optional<std::string>> share_file(qz_net::quic::Connection connection, std::string path,
                                                              TransferCancel cancel,
                                                              std::shared_ptr<TransferProgress> progress,
                                                              qz_base::Clock& clock);

// Whether the host's file service lists its shared folder (empty path) within 5 seconds.
boost::asio::awaitable<bool> probe_legacy_mac_files(qz_net::quic::Connection connection, qz_base::Clock& clock);

}  // namespace qz_client::linux::linux_session_tools
