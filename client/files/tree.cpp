#include "client/files/tree.hpp"

#include <filesystem>
#include <functional>
#include <unordered_set>

#include "base/error.hpp"
#include "client/files/operations.hpp"

namespace qz_stream::file_transfer {

namespace asio = boost::asio;
namespace fs = qz_stream::file_transfer_fs;
namespace quic = qz_net::quic;
using qz_base::Error;

std::string child_path(std::string_view base, std::string_view name) {
  if (name.empty()) return std::string(base);
  if (base.empty()) return std::string(name);
  std::string out(base);
  out += '/';
  out += name;
  return out;
}

void TreePlan::add_listing(std::string_view relative, std::string_view listed, const Listing& listing,
                           const CancelFlag& cancel) {
  if (listing.path != listed) throw Error("directory listing returned an unexpected path");
  if (listing.entries.size() > kMaxEntries) throw Error("directory has too many entries");
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : listing.entries) {
    check_cancel(cancel);
    const auto parts = fs::components(entry.name, false);
    if (parts.size() != 1 || !seen.insert(entry.name).second) {
      throw Error("directory listing contains an invalid or duplicate entry name");
    }
    std::string path = child_path(relative, entry.name);
    if (fs::components(path, false).size() > kTreeDepthMax) throw Error("directory exceeds transfer depth limit");
    if (entries.size() >= kTreeEntriesMax) throw Error("directory exceeds transfer entry limit");
    if (!entry.directory) {
      if (entry.size > kTransferLimit) throw Error("file exceeds transfer limit");
      if (total_bytes > UINT64_MAX - entry.size) throw Error("directory size exceeds transfer limit");
      total_bytes += entry.size;
    }
    entries.push_back({std::move(path), entry.size, entry.directory});
  }
}

namespace {

// Breadth first: the top folder, then each folder entry in plan order.
TreePlan walk(const CancelFlag& cancel, const std::function<Listing(const std::string&)>& list_folder,
              const std::function<std::string(const std::string&)>& listed_path) {
  TreePlan plan;
  check_cancel(cancel);
  std::string folder;
  std::size_t next = 0;
  for (;;) {
    const Listing listing = list_folder(folder);
    check_cancel(cancel);
    plan.add_listing(folder, listed_path(folder), listing, cancel);
    while (next < plan.entries.size() && !plan.entries[next].directory) ++next;
    if (next == plan.entries.size()) return plan;
    check_cancel(cancel);
    folder = plan.entries[next++].path;
  }
}

// The top folder's parent and its name, which must be one valid component.
LocalPath split_top(const std::string& path, const char* no_parent, const char* no_name, const char* invalid) {
  auto top = split_local(path, no_parent, no_name, no_name);
  if (fs::components(top.name, false).size() != 1) throw Error(invalid);
  return top;
}

template <class F>
void wrapped(const char* context, F&& body) {
  try {
    body();
  } catch (const Error& e) {
    throw Error(context, e);
  }
}

}  // namespace

TreePlan remote_tree_plan(const Driver& d, const quic::Connection& connection, const std::string& top,
                          const CancelFlag& cancel) {
  return walk(
      cancel,
      [&](const std::string& folder) {
        return d.run(cancellable(cancel, list(connection, child_path(top, folder), d.clock), d.clock));
      },
      [&](const std::string& folder) { return child_path(top, folder); });
}

TreePlan local_tree_plan(const fs::FileRoot& root, const std::string& top, const CancelFlag& cancel) {
  return walk(
      cancel,
      [&](const std::string& folder) {
        Listing listing;
        listing.path = child_path(top, folder);
        try {
          listing.entries = root.list(listing.path);
        } catch (const Error& e) {
          throw Error("list source directory", e);
        }
        return listing;
      },
      [&](const std::string& folder) { return child_path(top, folder); });
}

Progress tree_progress(Progress progress, std::uint64_t base, std::uint64_t total) {
  if (!progress) return nullptr;
  return [progress = std::move(progress), base, total](std::uint64_t done, std::uint64_t) {
    progress(base + done, total);
  };
}

void download_directory_inner(const Driver& d, const quic::Connection& connection, const std::string& remote,
                              const std::string& destination, const CancelFlag& cancel, const Progress& progress) {
  check_cancel(cancel);
  (void)fs::components(remote, false);
  const auto top = split_top(destination, "destination has no parent directory",
                             "destination directory has no UTF-8 name", "invalid destination directory name");
  std::optional<fs::FileRoot> root;
  wrapped("open destination directory parent", [&] { root.emplace(fs::FileRoot::open(top.parent)); });
  const TreePlan plan = remote_tree_plan(d, connection, remote, cancel);
  if (progress) progress(0, plan.total_bytes);
  check_cancel(cancel);
  wrapped("create destination directory; a partial copy may remain", [&] { root->mkdir(top.name); });
  wrapped("directory download failed; a partial copy may remain", [&] {
    std::uint64_t copied = 0;
    for (const auto& entry : plan.entries) {
      check_cancel(cancel);
      const std::string local = child_path(top.name, entry.path);
      if (entry.directory) {
        wrapped("create destination subdirectory", [&] { root->mkdir(local); });
        continue;
      }
      download_to_root(d, entry.size, connection, child_path(remote, entry.path), &*root, local, cancel,
                       tree_progress(progress, copied, plan.total_bytes));
      copied += entry.size;
    }
    check_cancel(cancel);
    if (progress) progress(plan.total_bytes, plan.total_bytes);
  });
}

void upload_directory_inner(const Driver& d, const quic::Connection& connection, const std::string& source,
                            const std::string& remote, const CancelFlag& cancel, const Progress& progress) {
  check_cancel(cancel);
  (void)fs::components(remote, false);
  const auto top = split_top(source, "source has no parent directory", "source directory has no UTF-8 name",
                             "invalid source directory name");
  std::optional<fs::FileRoot> root;
  wrapped("open source directory parent", [&] { root.emplace(fs::FileRoot::open(top.parent)); });
  const TreePlan plan = local_tree_plan(*root, top.name, cancel);
  if (progress) progress(0, plan.total_bytes);
  check_cancel(cancel);
  wrapped("create destination directory; a partial copy may remain if the response was lost",
          [&] { d.run(mkdir(connection, remote, d.clock)); });
  wrapped("directory upload failed; a partial copy may remain", [&] {
    std::uint64_t copied = 0;
    for (const auto& entry : plan.entries) {
      check_cancel(cancel);
      const std::string host_path = child_path(remote, entry.path);
      if (entry.directory) {
        d.run(mkdir(connection, host_path, d.clock));
        continue;
      }
      upload_from_root(d, entry.size, connection, *root, child_path(top.name, entry.path), host_path, cancel,
                       tree_progress(progress, copied, plan.total_bytes));
      copied += entry.size;
    }
    check_cancel(cancel);
    if (progress) progress(plan.total_bytes, plan.total_bytes);
  });
}

asio::awaitable<void> download_directory(quic::Connection connection, std::string remote, std::string destination,
                                         CancelFlag cancel, Progress progress, qz_base::Clock& clock) {
  auto runtime = co_await qz_base::current_runtime();
  const Driver d{runtime, clock};
  auto body = [&] { download_directory_inner(d, connection, remote, destination, cancel, progress); };
  co_await on_blocking_thread("directory download worker failed", std::move(body));
}

asio::awaitable<void> upload_directory(quic::Connection connection, std::string source, std::string remote,
                                       CancelFlag cancel, Progress progress, qz_base::Clock& clock) {
  auto runtime = co_await qz_base::current_runtime();
  const Driver d{runtime, clock};
  auto body = [&] { upload_directory_inner(d, connection, source, remote, cancel, progress); };
  co_await on_blocking_thread("directory upload worker failed", std::move(body));
}

}  // namespace qz_stream::file_transfer
