// The panel's file sharing: which File boxes the shown participants have, their entries as file
// rows, and the share and save operations, each of which runs one file dialog on a worker
// thread and comes back as one status line through the result channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "host/files/file_box.hpp"
#include "host/overlay/dialog.hpp"
#include "host/overlay/snapshot.hpp"
#include "stream/wing/style.hpp"

namespace qz_stream::linux_host_wing {

struct FileOffer {
  session_tools::SharedFile entry;
  std::string text;
  std::shared_ptr<linux_file_box::SessionFiles> box;
  std::uint64_t participant = 1;
};

// (session key, status text) from a worker.
using FileResult = std::pair<std::string, std::string>;

// The File boxes the panel can reach; `linux_file_box::live_sessions` in the product.
using LiveBoxes = std::function<std::vector<std::shared_ptr<linux_file_box::SessionFiles>>()>;

class FileWingState {
 public:
  // `box_key` names the File box of a shown participant (participant_session_key when empty).
  explicit FileWingState(FileDialog dialog = FileDialog(), LiveBoxes live = linux_file_box::live_sessions,
                         BoxKeyOf box_key = {});

  std::optional<std::size_t> selection;
  std::vector<std::string> targets;
  std::string status;
  std::optional<std::string> busy_key;
  unsigned scroll = 0, highlight = 0;
  bool expanded = false, chooser_open = false, busy = false;

  // Both return at once; the dialog runs on a worker thread.
  void save(const FileOffer& offer);
  void share(const Snapshot& shown);

  // One turn's refresh: the targets and offers of `current`, the drained results, and the
  // section's record for the painter.
  struct Refreshed {
    qz_stream::wing::LinuxFilesWing record;
    std::vector<FileOffer> offers;
  };
  Refreshed refresh(const std::optional<Snapshot>& current, bool tools);

  // Waits for the next worker result and applies it as a turn would (for callers without a
  // loop); false when no worker can send any more.
  bool wait_for_result();

 private:
  void start_worker(std::string key, std::function<std::string()> work);
  void apply(FileResult result);
  std::optional<std::string> box_key(const ParticipantKey& key, std::uint64_t generation) const;

  FileDialog dialog_;
  LiveBoxes live_;
  BoxKeyOf box_key_;
  qz_base::UnboundedSender<FileResult> sender_;
  qz_base::Receiver<FileResult> results_;
  std::vector<std::uint64_t> target_numbers_;
};

}  // namespace qz_stream::linux_host_wing
