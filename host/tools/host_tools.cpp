/*
 * Answers session tool requests on the Linux desktop itself: it reports the host and its
 * capabilities, draws on the whiteboard and manages file box offers. execute() validates the
 * request, checks the authority and picks the branch; snapshot() builds the answer to an inspect.
 * The whiteboard and the file box are optional, and their absence becomes an error per request.
 * Authority can end at any moment, so it is asked again before host details or file box results
 * are returned.
 */
#include "host/tools/host_tools.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace qz_stream::session_tools_linux {

namespace {

namespace act = session_tools::action;

// Invalid sequences become U+FFFD, as a lossy conversion of the name would give.
std::string lossy_utf8(std::string_view bytes) {
  // One replacement is written per undecodable byte, and stepping a single byte guarantees
  // progress. For example, 'a', 0xFF, 'b' becomes five bytes: 'a', EF BF BD, 'b'.
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(bytes, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// An empty authority is treated like one that has ended, so a caller that passes none is refused.
void require(const Authority& authority) {
  if (!authority || !authority()) throw qz_base::Error(kAuthorityExpired);
}

}  // namespace

std::string host_name() {
  // The buffer starts zeroed and one byte is held back from the call, so a name cut at 255 bytes
  // still ends in a zero. Failure gives an empty name, not an error.
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return lossy_utf8(std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())));
}

// This is the kernel release from uname, not the distribution's version; it is empty if the call
// fails.
std::string os_version() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return lossy_utf8(u.release);
}

HostTools::HostTools(std::shared_ptr<const AreaSource> source, std::shared_ptr<whiteboard_x11::Whiteboard> whiteboard,
                     bool file_transfer)
    : source_(std::move(source)), whiteboard_(std::move(whiteboard)), file_transfer_(file_transfer) {}

// Wipes the drawing when the last owner lets go, even if others still hold the whiteboard object.
HostTools::~HostTools() { clear(); }

std::shared_ptr<HostTools> HostTools::create(std::shared_ptr<const AreaSource> source, bool whiteboard,
                                             bool file_transfer, const whiteboard_x11::Factory& factory) {
  std::shared_ptr<whiteboard_x11::Whiteboard> board;
  if (whiteboard && factory) {
    try {
      // Receives a copy of the pointer, because source is still needed for the HostTools built
      // below.
      board = factory(source);
    } catch (const std::exception&) {
      // No overlay: the tools go on without a whiteboard and say so per request.
    }
  }
  return std::make_shared<HostTools>(std::move(source), std::move(board), file_transfer);
}

std::shared_ptr<HostTools> HostTools::with_files(std::shared_ptr<HostTools> tools, std::string key,
                                                 std::shared_ptr<const file_transfer_fs::FileRoot> root,
                                                 Authority authority) {
  // Changes the given object in place and returns the same pointer, so tools must not be null and
  // other holders see the file box too. If this creation throws, the file transfer flag keeps its
  // old value.
  tools->files_ = linux_file_box::SessionFiles::create(std::move(key), std::move(root), std::move(authority));
  tools->file_transfer_ = true;
  return tools;
}

void HostTools::clear() {
  if (whiteboard_) whiteboard_->clear();
}

session_tools::Snapshot HostTools::snapshot(const Authority& authority) const {
  session_tools::Snapshot s;
  // The area is asked for on each snapshot, so whiteboard support follows the current desktop and
  // disappears when there is no area.
  if (whiteboard_ && source_ && *source_) {
    if (const auto area = (*source_)(); area && whiteboard_->supports(*area)) {
      s.capabilities = {"whiteboard", "whiteboard_v2", "whiteboard_style_v1"};
    }
  }
  if (file_transfer_) s.capabilities.emplace_back("file_transfer");
  if (files_ && files_->live()) {
    s.capabilities.emplace_back("file_box");
    s.capabilities.emplace_back("file_box_list");
  }
  // Checked after the calls above, which take time, and before the host's name and version are
  // read.
  require(authority);
  s.hostname = host_name();
  s.platform = "Linux";
  s.version = os_version();
  s.facts = {{"Quenzel", "0.1.0"}};
  return s;
}

Reply HostTools::execute(const Request& request, const Authority& authority) {
  request.validate();
  require(authority);
  if (request.is<act::Inspect>()) return Reply::snapshot(snapshot(authority));
  if (const auto* w = std::get_if<act::Whiteboard>(&request)) {
    if (!whiteboard_) throw qz_base::Error("X11 whiteboard unavailable");
    // The older request carries no texts, so an empty list stands in for them.
    whiteboard_->apply(w->visible, w->strokes, {}, authority);
    return Reply::ack("whiteboard applied");
  }
  if (const auto* w = std::get_if<act::WhiteboardV2>(&request)) {
    if (!whiteboard_) throw qz_base::Error("X11 whiteboard unavailable");
    whiteboard_->apply(w->visible, w->strokes, w->texts, authority);
    return Reply::ack("whiteboard applied");
  }
  const bool box_action = request.is<act::FileBox>() || request.is<act::FileBoxList>() || request.is<act::FileBoxRemove>();
  if (!box_action) throw qz_base::Error(kNotSupported);
  if (!files_) throw qz_base::Error("File box unavailable");
  if (const auto* offer = std::get_if<act::FileBox>(&request)) {
    files_->offer_from_viewer(offer->files);
    // The offer has already been handed over here; if authority ended meanwhile, the caller gets
    // an error although the step took place. Removal below behaves the same way.
    require(authority);
    return Reply::ack("File box offer received; host must choose whether to save it");
  }
  if (request.is<act::FileBoxList>()) {
    auto listed = files_->list();
    // A list read while authority was ending is dropped instead of returned.
    require(authority);
    return Reply::file_box_files(std::move(listed));
  }
  // Only a removal can reach this point, as the other two kinds have returned. A kind added to
  // box_action without its own branch would make std::get throw.
  files_->remove_viewer_offer(std::get<act::FileBoxRemove>(request).path);
  require(authority);
  return Reply::ack("File box offer removed; shared source remains unchanged");
}

}  // namespace qz_stream::session_tools_linux
