/*
 * Shares local files with the host, lists and removes such offers, downloads them and asks the
 * person for paths. The Tools methods hand Work items to the file lane, where run_file_box_item
 * runs each as a coroutine and returns a Done that on_file_result turns into state and a notice.
 * `transfer_cancel_` also marks a running upload or download: it is set once the job is accepted,
 * cleared by its result, and blocks further transfers and pickers in between. Pickers run on a
 * thread of their own, and take_picker_answers collects what they return, skipping answers that
 * belong to another session.
 */
#include "client/tools/file_box.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "client/tools/tools.hpp"
#include "client/files/operations.hpp"
#include "client/files/transfer.hpp"
#include "stream/file_transfer/protocol.hpp"
#include "stream/file_transfer/root.hpp"
#include "stream/session_tools/exchange.hpp"

namespace qz_client::linux::linux_session_tools {

namespace {

namespace ft = qz_stream::file_transfer;
using namespace std::chrono_literals;

// A job without a cancel flag counts as not cancelled.
bool cancelled(const TransferCancel& cancel) { return cancel && cancel->load(); }

// The transfer's progress callback: bytes done first, then the total.
ft::Progress progress_writer(std::shared_ptr<TransferProgress> progress) {
  // The callback holds its own reference, so the counters outlive the Tools object's pointer to
  // them. The two values are stored one after the other, and a reader may briefly see a new `done`
  // beside an old `total`.
  return [progress = std::move(progress)](std::uint64_t done, std::uint64_t total) {
    progress->done.store(done);
    progress->total.store(total);
  };
}

// Every part between '/' characters is a safe component (so no empty part either).
bool safe_path(std::string_view path) {
  // Checks the path part by part: "a/b" passes, while "/a", "a/" and "a//b" fail on an empty part
  // and "a/../b" fails on its second.
  if (path.empty()) return false;
  while (true) {
    const auto cut = path.find('/');
    if (!safe_component(path.substr(0, cut))) return false;
    if (cut == std::string_view::npos) return true;
    path.remove_prefix(cut + 1);
  }
}

// The local steps of an upload: the file opened below its folder without following a link, and
// its size. The descriptor is kept open for the rest of the job.
struct OpenedSource {
  qz_stream::file_transfer_fs::Fd fd;
  std::string name;
  std::uint64_t size = 0;
};

OpenedSource open_source(const std::string& path) {
  auto local = ft::split_local(path, "source has no parent directory", "file name must be UTF-8",
                               "file name must be UTF-8");
  if (!safe_component(local.name)) throw qz_base::Error("invalid file name");
  auto root = qz_stream::file_transfer_fs::FileRoot::open(local.parent);
  OpenedSource out{root.open_regular(local.name), local.name, 0};
  // The size is read from the open descriptor, not from the path, so it belongs to the file that
  // was opened even if the name is given to another one meanwhile.
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) throw qz_base::Error(fmt::format("read size of {}", local.name));
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

}  // namespace

bool safe_component(std::string_view name) {
  // The length limit counts bytes, not characters, so a name in a multi-byte script reaches 255
  // sooner.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Names with the prefix reserved for uploads are refused, so neither a shared file nor a part of
  // its path can carry it.
  if (name.starts_with(qz_stream::file_transfer_fs::kUploadPrefix)) return false;
  // The length 3 is given explicitly because the set contains a NUL, at which a plain literal
  // would end.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Takes the list whole or not at all: one bad entry refuses all of them. Two offers may have the
// same name, but not the same path, because the path is what a download or removal asks for.
std::variant<std::vector<st::SharedFile>, std::string> validate_shared_files(std::vector<st::SharedFile> files) {
  if (files.size() > kMaxBoxOffers) return std::string(kTooManyOffers);
  // The set holds views into the entries' own strings, so `files` must not be changed or moved
  // while the loop runs.
  std::set<std::string_view> paths;
  for (const auto& f : files) {
    if (!safe_component(f.file.name) || f.file.size > kMaxSharedFileSize || !safe_path(f.file.path) ||
        !paths.insert(f.file.path).second) {
      return std::string(kInvalidOffer);
    }
  }
  return files;
}

// The number is padded to 16 hex digits, so names have a fixed length: 255 gives
// file-box-00000000000000ff.
std::string upload_folder_name(std::uint64_t random) { return fmt::format("file-box-{:016x}", random); }
std::string upload_file_name(std::uint64_t random) { return fmt::format("0-{:016x}", random); }

// Opens the source, makes a remote folder, uploads and only then offers the file, so the host is
// not offered one that is still incomplete. The result is empty on success and otherwise the text
// to show.
boost::asio::awaitable<std::optional<std::string>> share_file(qz_net::quic::Connection connection, std::string path,
                                                              TransferCancel cancel,
                                                              std::shared_ptr<TransferProgress> progress,
                                                              qz_base::Clock& clock) {
  try {
    const OpenedSource source = open_source(path);
    if (source.size > kMaxSharedFileSize) co_return std::string("file exceeds transfer limit");
    if (cancelled(cancel)) co_return std::string(kTransferCancelled);
    // Random names for folder and file keep uploads of equally named files apart; the person's own
    // file name travels in the offer only.
    const std::string folder = upload_folder_name(qz_base::random_u64());
    co_await ft::mkdir(connection, folder, clock);
    const std::string remote = folder + "/" + upload_file_name(qz_base::random_u64());
    if (cancelled(cancel)) co_return std::string(kTransferCancelled);
    ft::Progress report = progress_writer(progress);
    co_await ft::upload(connection, path, remote, cancel, std::move(report), clock);
    // The last point at which cancelling has an effect: a cancel that arrives during the upload's
    // final steps still prevents the offer, but once the request below is sent the flag is not
    // read again.
    if (cancelled(cancel)) co_return std::string(kTransferCancelled);
    st::Request offer(st::action::FileBox{{st::OfferedFile{remote, source.name, source.size}}});
    st::Reply reply = co_await st::request(connection, std::move(offer), clock);
    if (reply.kind() != st::ReplyKind::ack) co_return std::string("unexpected File box acknowledgement");
    co_return std::nullopt;
  } catch (const std::exception& e) {
    co_return top_message(e);
  }
}

// Finds out whether the host answers file requests by listing its top folder. Only a listing with
// an empty path within five seconds counts as yes; an error or a timeout gives false and is not
// passed on.
boost::asio::awaitable<bool> probe_legacy_mac_files(qz_net::quic::Connection connection, qz_base::Clock& clock) {
  try {
    auto listing = ft::list(connection, "", clock);
    ft::Listing got = co_await qz_base::timeout(clock, 5s, std::move(listing));
    co_return got.path.empty();
  } catch (const std::exception&) {
    co_return false;
  }
}

// ---- the file lane's File box items -------------------------------------------------------------

bool file_box_item(const Work& w) {
  // These kinds must match the branches of run_file_box_item, whose last branch runs the legacy
  // probe for whatever the others did not take.
  return std::holds_alternative<work::ShareFile>(w.item) || std::holds_alternative<work::FileBoxList>(w.item) ||
         std::holds_alternative<work::FileBoxRemove>(w.item) || std::holds_alternative<work::Download>(w.item) ||
         std::holds_alternative<work::ProbeLegacyMacFiles>(w.item) || std::holds_alternative<work::List>(w.item);
}

namespace {

boost::asio::awaitable<done::FileBoxList> box_list(qz_net::quic::Connection connection, qz_base::Clock& clock) {
  done::FileBoxList out{std::string()};
  try {
    st::Request request(st::action::FileBoxList{});
    st::Reply reply = co_await st::request(connection, std::move(request), clock);
    if (auto* files = reply.as_files()) {
      // The host's list is checked here, before it gets to the Tools object, so `shared_files_`
      // receives only entries that passed.
      out.outcome = validate_shared_files(*files);
    } else {
      out.outcome = std::string("unexpected File box reply");
    }
  } catch (const std::exception& e) {
    out.outcome = top_message(e);
  }
  co_return out;
}

boost::asio::awaitable<std::optional<std::string>> box_remove(qz_net::quic::Connection connection, std::string path,
                                                              qz_base::Clock& clock) {
  try {
    st::Request request(st::action::FileBoxRemove{std::move(path)});
    st::Reply reply = co_await st::request(connection, std::move(request), clock);
    // A reply of another kind counts as a failure even though the request itself went through.
    if (reply.kind() != st::ReplyKind::ack) co_return std::string("unexpected File box removal reply");
    co_return std::nullopt;
  } catch (const std::exception& e) {
    co_return top_message(e);
  }
}

// The item is taken by value so that its paths, cancel flag and counters live in the coroutine for
// as long as the transfer is suspended.
boost::asio::awaitable<std::optional<std::string>> download(qz_net::quic::Connection connection, work::Download item,
                                                            qz_base::Clock& clock) {
  try {
    ft::Progress report = progress_writer(item.progress);
    ft::DownloadOptions options{item.replace_confirmed};
    co_await ft::download(connection, item.local, item.remote, item.cancel, std::move(report), options, clock);
    co_return std::nullopt;
  } catch (const std::exception& e) {
    co_return top_message(e);
  }
}

}  // namespace

// g++ 12 at -O2 takes this coroutine's frame for one made by the global operator new and warns
// that Asio's frame allocator frees it (a false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Runs one item to its end and answers with the identity it came with. The steps turn their
// exceptions into error texts, so a failed request still gives a Done and the Tools object can
// clear its in-flight marks.
boost::asio::awaitable<Done> run_file_box_item(Work w, qz_base::Clock& clock) {
  // The probe result is only a starting value; each branch below replaces it.
  Done out{w.identity, done::ProbeLegacyMacFiles{}};
  if (auto* share = std::get_if<work::ShareFile>(&w.item)) {
    std::optional<std::string> error = co_await share_file(w.connection, share->path, share->cancel, share->progress, clock);
    out.result = done::ShareFile{std::move(error)};
  } else if (std::holds_alternative<work::FileBoxList>(w.item)) {
    done::FileBoxList list = co_await box_list(w.connection, clock);
    out.result = std::move(list);
  } else if (auto* remove = std::get_if<work::FileBoxRemove>(&w.item)) {
    std::optional<std::string> error = co_await box_remove(w.connection, remove->path, clock);
    out.result = done::FileBoxRemove{std::move(error)};
  } else if (auto* item = std::get_if<work::Download>(&w.item)) {
    std::optional<std::string> error = co_await download(w.connection, std::move(*item), clock);
    out.result = done::Transfer{std::move(error)};
  } else if (auto* list = std::get_if<work::List>(&w.item)) {
    done::List result{std::string()};
    // This branch calls the transfer library directly, so it needs the handler that the helpers of
    // the other branches have inside them.
    try {
      result.outcome = co_await ft::list(w.connection, list->path, clock);
    } catch (const std::exception& e) {
      result.outcome = top_message(e);
    }
    out.result = std::move(result);
  } else {
    const bool ok = co_await probe_legacy_mac_files(w.connection, clock);
    out.result = done::ProbeLegacyMacFiles{ok};
  }
  co_return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// ---- the tools object's File box ------------------------------------------------------------------

bool Tools::dropped_file(std::string path) {
  // Returns whether the drop was taken. With the panel open it is taken even when the host has no
  // File box, and a notice tells the person why nothing is sent.
  if (panel != Panel::file_box) return false;
  if (caps_.file_box) {
    offer_local_file(std::move(path));
  } else {
    notice_ = kNoFileBox;
  }
  return true;
}

void Tools::offer_local_file(std::string path) {
  const std::filesystem::path p(path);
  // A path that ends in a slash, such as "/tmp/", has an empty file name and is refused below.
  // Only the name's form is checked here; the file itself is opened later by the job.
  const std::string name = p.filename().string();
  if (!p.is_absolute() || name.empty() || !qz_base::utf8::is_valid(name) || !safe_component(name)) {
    notice_ = kChooseRegularFile;
    return;
  }
  start_file_box_upload(std::move(path));
}

void Tools::start_file_box_upload(std::string path) {
  // An upload attempted during another transfer gets a notice, whereas start_transfer ignores the
  // call silently.
  if (transfer_cancel_) {
    notice_ = kTransferRunning;
    return;
  }
  if (!identity_ || !connection_) return;
  // The flag and the counters are shared with the job: this side sets the flag and reads the
  // counters, the job does the reverse.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto progress = std::make_shared<TransferProgress>();
  if (hand_file(Work{*identity_, *connection_, work::ShareFile{cancel, progress, std::move(path)}}).sent()) {
    // Kept only once the lane has accepted the job. After a refusal no result would arrive to
    // clear them, and they would block later transfers.
    transfer_cancel_ = std::move(cancel);
    transfer_progress_ = std::move(progress);
    notice_ = kUploading;
  } else {
    notice_ = kBusy;
  }
}

void Tools::start_transfer(std::string local, std::string remote, bool replace_confirmed) {
  // A second transfer would overwrite the flag of the first, which could then no longer be
  // cancelled.
  if (transfer_cancel_ || !identity_ || !connection_) return;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto progress = std::make_shared<TransferProgress>();
  work::Download item{cancel, progress, std::move(local), std::move(remote), replace_confirmed};
  if (hand_file(Work{*identity_, *connection_, std::move(item)}).sent()) {
    transfer_cancel_ = std::move(cancel);
    transfer_progress_ = std::move(progress);
    notice_ = kTransferStarted;
  } else {
    notice_ = kBusy;
  }
}

void Tools::request_box_list() {
  if (box_list_in_flight_ || !connection_ || !identity_) return;
  if (hand_file(Work{*identity_, *connection_, work::FileBoxList{}}).sent()) {
    // Set only for an accepted request, because the matching result is what clears it.
    box_list_in_flight_ = true;
    last_box_list_ = clock_.now();
  }
}

void Tools::remove_offer(const std::string& path) {
  // The entry stays in the list for now; the result of the removal causes a new listing, which
  // shows what the host still offers.
  if (identity_ && connection_) queue(Work{*identity_, *connection_, work::FileBoxRemove{path}});
}

void Tools::cancel_transfer() {
  // This only asks the job to stop. The pointer stays until the job's result arrives, so no new
  // transfer can start while the old one is winding down.
  if (transfer_cancel_) transfer_cancel_->store(true);
}

void Tools::refresh_box_list() {
  if (panel != Panel::file_box || !caps_.file_box_list || box_list_in_flight_) return;
  // While the panel is open the list is requested at most every two seconds, counted from the last
  // accepted request. An unset time means at once, which is how a finished upload or removal gets
  // an early refresh.
  if (last_box_list_ && clock_.now() - *last_box_list_ < std::chrono::seconds(2)) return;
  request_box_list();
}

void Tools::start_probe() {
  if (!probe_.wanted || probe_.in_flight || !identity_ || !connection_) return;
  // A probe on a closed connection could not succeed, so it ends as failed here without using the
  // lane.
  if (connection_->close_reason()) {
    probe_.wanted = false;
    probe_.failed = true;
    log("linux_file_probe state=failed stage=connection_closed");
    return;
  }
  auto sent = hand_file(Work{*identity_, *connection_, work::ProbeLegacyMacFiles{}});
  if (sent.sent()) {
    probe_.wanted = false;
    probe_.in_flight = true;
    log("linux_file_probe state=started");
  } else if (sent.status == qz_base::SendStatus::Closed) {
    // A closed lane is final. Any other refusal, such as a full queue, changes nothing: `wanted`
    // stays set and the next call tries again.
    probe_.wanted = false;
    probe_.failed = true;
    log("linux_file_probe state=failed stage=worker_closed");
  }
}

void Tools::on_file_result(Done& d) {
  if (auto* share = std::get_if<done::ShareFile>(&d.result)) {
    // Both are cleared on success and on failure alike, which allows the next transfer or picker
    // to start.
    transfer_cancel_.reset();
    transfer_progress_.reset();
    notice_ = share->error ? fmt::format("File box upload: {}", *share->error) : "File offered to the host";
    last_box_list_.reset();  // list again at once
  } else if (auto* list = std::get_if<done::FileBoxList>(&d.result)) {
    // Cleared for a failed listing too; otherwise refresh_box_list would never ask again. On
    // failure the previous entries stay on show.
    box_list_in_flight_ = false;
    if (auto* files = std::get_if<std::vector<st::SharedFile>>(&list->outcome)) {
      shared_files_ = std::move(*files);
    } else {
      notice_ = fmt::format("File box: {}", std::get<std::string>(list->outcome));
    }
  } else if (auto* remove = std::get_if<done::FileBoxRemove>(&d.result)) {
    notice_ = remove->error ? fmt::format("Remove offer: {}", *remove->error) : "Offer removed";
    last_box_list_.reset();
  } else if (auto* transfer = std::get_if<done::Transfer>(&d.result)) {
    transfer_cancel_.reset();
    transfer_progress_.reset();
    notice_ = transfer->error ? fmt::format("Transfer failed: {}", *transfer->error) : "Transfer complete";
    // The folder is listed again whether or not the transfer succeeded, so the view reflects what
    // is there now.
    if (identity_ && connection_) queue(Work{*identity_, *connection_, work::List{remote_folder_}});
  } else if (auto* list = std::get_if<done::List>(&d.result)) {
    if (auto* listing = std::get_if<ft::Listing>(&list->outcome)) {
      // A listing that succeeds proves that the host serves file requests, so the capability is
      // switched on even if it was not set before.
      caps_.file_transfer = true;
      // The path has to be copied before the next line moves the listing away.
      remote_folder_ = listing->path;
      listing_ = std::move(*listing);
      // A listing that works again takes back only its own earlier failure: the re-listing
      // after a transfer must not wipe the transfer's outcome the person is about to read.
      if (notice_.starts_with("File listing: ")) notice_.clear();
    } else {
      notice_ = fmt::format("File listing: {}", std::get<std::string>(list->outcome));
    }
  } else if (auto* probe = std::get_if<done::ProbeLegacyMacFiles>(&d.result)) {
    // A result that no running probe is waiting for must not change the state.
    if (!probe_.in_flight) return;
    probe_.in_flight = false;
    // The connection may have closed while the probe ran; even a positive answer then counts as a
    // failure, as it says nothing about a usable connection.
    if (connection_ && !connection_->close_reason()) {
      probe_.failed = !probe->ok;
      if (probe->ok) caps_.file_transfer = true;
      log(fmt::format("linux_file_probe state={}", probe->ok ? "ready" : "failed"));
    } else {
      probe_.failed = true;
      log("linux_file_probe state=failed stage=connection_closed");
    }
  }
}

// ---- the pickers -----------------------------------------------------------------------------------

void Tools::pick_file() {
  // The selection is built inside the function, which start_picker runs on the picker's thread, so
  // the window does not wait for the dialog.
  start_picker([] { return PickerSelection{PickerSelection::Offer{run_picker(offer_picker_args())}}; });
}

void Tools::pick_save(const st::SharedFile& entry) {
  // The host's name has passed safe_component with the list; it stays inside one argument.
  if (!safe_component(entry.file.name)) return;
  const std::string folder(qz_base::utf8::trim(download_folder));
  // Entry and folder are captured by value because the dialog may outlast both the list they came
  // from and the Tools object.
  start_picker([entry, folder] {
    PickerSelection::Save save{entry, run_picker(save_picker_args(folder, entry.file.name)), false};
    // Decided when the answer comes: a file that appears there later is never replaced.
    if (save.path) save.replaces_file = names_regular_file(*save.path);
    return PickerSelection{std::move(save)};
  });
}

void Tools::start_picker(std::function<PickerSelection()> run) {
  // One picker at a time, and none during a transfer, since the chosen file could not be started
  // then.
  if (picker_open || transfer_cancel_ || !identity_) return;
  picker_open = true;
  try {
    // The detached thread works on copies only, including the sender. The identity goes with the
    // answer so that a later session can tell it is not its own.
    qz_base::Thread("qz-file-picker", [tx = *picker_tx_, id = *identity_, run = std::move(run)] {
      // The tools may be gone by now; the answer is then dropped.
      (void)tx.send({id, run()});
    }).detach();
  } catch (const std::exception& e) {
    // Without this the pick buttons would stay dead for the rest of the session.
    picker_open = false;
    notice_ = fmt::format("File picker: {}", top_message(e));
  }
}

void Tools::take_picker_answers() {
  while (true) {
    auto got = picker_rx_->try_recv();
    if (got.status != qz_base::RecvStatus::Value) return;
    auto& [id, selection] = *got.value;
    // An answer from an earlier session is skipped before `picker_open` is touched, because a
    // picker of the current session may still be open.
    if (identity_ != id) continue;
    ++revision_;
    picker_open = false;
    if (auto* offer = std::get_if<PickerSelection::Offer>(&selection.kind)) {
      // A dismissed dialog gives no path: the picker counts as closed and nothing else happens.
      if (offer->path) offer_local_file(std::move(*offer->path));
      continue;
    }
    auto& save = std::get<PickerSelection::Save>(selection.kind);
    if (!save.path) continue;
    // The list may have been refreshed while the dialog was open, so the chosen entry is looked up
    // again and must still be there unchanged.
    const bool listed =
        std::find(shared_files_.begin(), shared_files_.end(), save.entry) != shared_files_.end();
    if (!listed || !std::filesystem::path(*save.path).is_absolute()) {
      // A path that is not absolute ends here as well and gets the same request to choose again.
      notice_ = "파일 목록이 변경되었습니다. 다시 선택해 주세요";
      continue;
    }
    // Whether a file was already at the chosen path when the dialog answered becomes the
    // download's replace confirmation; for a path that was free at that moment it is false.
    start_transfer(std::move(*save.path), save.entry.file.path, save.replaces_file);
  }
}

}  // namespace qz_client::linux::linux_session_tools
