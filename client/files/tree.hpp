// Copying a whole folder tree between this computer and the host's shared folder.
//
// Both directions first plan the source tree completely, listing its folders breadth first and
// bounding entries, depth and sizes, before anything is created; then they create the
// destination folder and walk the plan in order (every folder before its contents), each file
// through the single-file transfer, which must find it at the planned size. Nothing is rolled
// back: after the destination folder exists a failure leaves a partial copy, and says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/files/transfer.hpp"

namespace qz_stream::file_transfer {

inline constexpr std::size_t kTreeDepthMax = 64;
inline constexpr std::size_t kTreeEntriesMax = 100'000;

struct TreeEntry {
  std::string path;  // below the top folder, components joined by "/"
  std::uint64_t size = 0;
  bool directory = false;
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

struct TreePlan {
  std::vector<TreeEntry> entries;
  std::uint64_t total_bytes = 0;

  // Checks the listing of the folder `relative` (below the top), which must report `listed`,
  // and appends its entries. On failure the plan must be discarded.
  void add_listing(std::string_view relative, std::string_view listed, const Listing& listing,
                   const CancelFlag& cancel);
};

std::string child_path(std::string_view base, std::string_view name);

TreePlan remote_tree_plan(const Driver& driver, const qz_net::quic::Connection& connection, const std::string& top,
                          const CancelFlag& cancel);
TreePlan local_tree_plan(const file_transfer_fs::FileRoot& root, const std::string& top, const CancelFlag& cancel);

boost::asio::awaitable<void> download_directory(qz_net::quic::Connection connection, std::string remote,
                                                std::string destination, CancelFlag cancel, Progress progress,
                                                qz_base::Clock& clock = qz_base::default_clock());
boost::asio::awaitable<void> upload_directory(qz_net::quic::Connection connection, std::string source,
                                              std::string remote, CancelFlag cancel, Progress progress,
                                              qz_base::Clock& clock = qz_base::default_clock());

// The blocking bodies.
void download_directory_inner(const Driver& driver, const qz_net::quic::Connection& connection,
                              const std::string& remote, const std::string& destination, const CancelFlag& cancel,
                              const Progress& progress);
void upload_directory_inner(const Driver& driver, const qz_net::quic::Connection& connection,
                            const std::string& source, const std::string& remote, const CancelFlag& cancel,
                            const Progress& progress);

// A file's (done, size) as the tree's (base + done, total).
Progress tree_progress(Progress progress, std::uint64_t base, std::uint64_t total);

}  // namespace qz_stream::file_transfer
