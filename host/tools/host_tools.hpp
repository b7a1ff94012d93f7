// The host's executor of session-tools requests: inspect, the whiteboard and the File box; every
// other action is answered with an error. One HostTools serves one viewer (one participant of the
// desktop-session worker); execute() blocks and runs on a blocking thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/files/file_box.hpp"
#include "host/tools/whiteboard.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_stream::session_tools_linux {

using session_tools::Reply;
using session_tools::Request;
using whiteboard_x11::AreaSource;
using Authority = std::function<bool()>;

inline constexpr const char* kAuthorityExpired = "session authority expired";
inline constexpr const char* kNotSupported = "session tool is not supported by the Linux executor";

class HostTools {
 public:
  // With `whiteboard`, the overlay is made over the source's area; when that fails the tools
  // simply have none.
  static std::shared_ptr<HostTools> create(std::shared_ptr<const AreaSource> source, bool whiteboard, bool file_transfer,
                                           const whiteboard_x11::Factory& factory = whiteboard_x11::Whiteboard::create);
  // Gives the tools a File box over `root` (replacing any) and marks file transfer served;
  // throws when the File box cannot be made.
  static std::shared_ptr<HostTools> with_files(std::shared_ptr<HostTools> tools, std::string key,
                                               std::shared_ptr<const file_transfer_fs::FileRoot> root, Authority authority);

  // The reply, or a thrown qz_base::Error whose own message becomes the "error" reply.
  Reply execute(const Request& request, const Authority& authority);
  void clear();

  HostTools(std::shared_ptr<const AreaSource> source, std::shared_ptr<whiteboard_x11::Whiteboard> whiteboard,
            bool file_transfer);
  ~HostTools();
  HostTools(const HostTools&) = delete;
  HostTools& operator=(const HostTools&) = delete;

  const std::shared_ptr<linux_file_box::SessionFiles>& files() const { return files_; }

 private:
  session_tools::Snapshot snapshot(const Authority& authority) const;

  std::shared_ptr<const AreaSource> source_;
  std::shared_ptr<whiteboard_x11::Whiteboard> whiteboard_;
  std::shared_ptr<linux_file_box::SessionFiles> files_;
  bool file_transfer_ = false;
};

// The host computer's name: gethostname up to its first zero byte, invalid UTF-8 replaced; empty
// when it fails.
std::string host_name();
// The operating system's version text; empty when there is none.
std::string os_version();

}  // namespace qz_stream::session_tools_linux
