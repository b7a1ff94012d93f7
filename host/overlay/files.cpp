#include "host/overlay/files.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"
#include "host/overlay/sections.hpp"

namespace qz_stream::linux_host_wing {

namespace {

std::string message_of(const std::exception& e) {
  if (const auto* q = dynamic_cast<const qz_base::Error*>(&e)) return q->chain();
  return e.what();
}

// The box's authority checks and its shared root, as a dialog re-checks them while it runs.
std::function<bool()> still_live(const std::shared_ptr<linux_file_box::SessionFiles>& box) {
  return [box] { return box->live(); };
}

}  // namespace

FileWingState::FileWingState(FileDialog dialog, LiveBoxes live, BoxKeyOf box_key)
    : dialog_(std::move(dialog)), live_(std::move(live)), box_key_(std::move(box_key)) {
  auto [tx, rx] = qz_base::unbounded_channel<FileResult>();
  sender_ = std::move(tx);
  results_ = std::move(rx);
}

std::optional<std::string> FileWingState::box_key(const ParticipantKey& key, std::uint64_t generation) const {
  if (box_key_) return box_key_(key, generation);
  return participant_session_key(key, generation);
}

void FileWingState::start_worker(std::string key, std::function<std::string()> work) {
  busy = true;
  busy_key = key;
  status.clear();
  try {
    std::thread([tx = sender_, key, work = std::move(work)] { (void)tx.send({key, work()}); }).detach();
  } catch (const std::system_error&) {
    // Without the worker nothing would ever end the busy state.
    busy = false;
    busy_key.reset();
    status = "failed to spawn thread";
  }
}

void FileWingState::save(const FileOffer& offer) {
  if (busy || offer.entry.sender == session_tools::FileSender::host || !offer.box) return;
  auto box = offer.box;
  const auto file = offer.entry.file;
  start_worker(box->key(), [box, file, dialog = dialog_]() -> std::string {
    std::optional<std::string> chosen;
    try {
      const std::string suggested = box->save_dialog_path(file.name);
      chosen = dialog.choose(true, suggested, still_live(box));
    } catch (const std::exception& e) {
      return fmt::format("저장 위치 선택 실패: {}", message_of(e));
    }
    if (!chosen) return "취소됨";
    try {
      box->save_viewer_offer_matching(file.path, file, *chosen);
    } catch (const std::exception& e) {
      return fmt::format("저장 실패: {}", message_of(e));
    }
    return fmt::format("저장됨: {}", file.name);
  });
}

void FileWingState::share(const Snapshot& shown) {
  if (busy) return;
  std::optional<std::size_t> target;
  if (targets.size() == 1) {
    target = 0;
  } else if (selection) {
    target = *selection;
  } else {
    status = "참가자를 선택하세요";
    return;
  }
  constexpr const char* kPreparing = "파일 공유를 준비하는 중…";
  if (*target >= targets.size()) {
    status = kPreparing;
    return;
  }
  const std::string key = targets[*target];
  if (shown.participants) {
    const auto& p = *shown.participants;
    const bool offered = std::any_of(p.begin(), p.end(), [&](const ParticipantKey& k) {
      return box_key(k, shown.generation) == key;
    });
    if (!offered) {
      status = kPreparing;
      return;
    }
  }
  std::shared_ptr<linux_file_box::SessionFiles> box;
  for (auto& b : live_()) {
    if (b->key() == key) {
      box = b;
      break;
    }
  }
  if (!box) {
    status = kPreparing;
    return;
  }
  start_worker(key, [box, dialog = dialog_]() -> std::string {
    std::optional<std::string> chosen;
    try {
      chosen = dialog.choose(false, std::nullopt, still_live(box));
    } catch (const std::exception& e) {
      return fmt::format("파일 선택 실패: {}", message_of(e));
    }
    if (!chosen) return "취소됨";
    try {
      return fmt::format("공유됨: {}", box->share_host_file(*chosen).name);
    } catch (const std::exception& e) {
      return fmt::format("공유 실패: {}", message_of(e));
    }
  });
}

void FileWingState::apply(FileResult result) {
  if (busy_key && result.first == *busy_key) {
    busy = false;
    busy_key.reset();
  }
  if (std::find(targets.begin(), targets.end(), result.first) != targets.end()) status = std::move(result.second);
}

bool FileWingState::wait_for_result() {
  auto r = results_.recv_blocking();
  if (!r) return false;
  apply(std::move(*r));
  return true;
}

FileWingState::Refreshed FileWingState::refresh(const std::optional<Snapshot>& current, bool tools) {
  Refreshed out;
  std::vector<std::string> new_targets;
  std::vector<std::uint64_t> numbers;
  std::size_t target_count = 0;
  bool matched = false;
  auto add_entries = [&](const std::shared_ptr<linux_file_box::SessionFiles>& box, std::uint64_t participant) {
    try {
      for (auto& [entry, text] : box->list_for_wing()) out.offers.push_back({entry, text, box, participant});
    } catch (const std::exception&) {
      // A box that cannot list its entries is skipped for this turn.
    }
  };
  if (current) {
    const auto live = live_();
    if (!current->participants) {
      for (const auto& box : live) {
        new_targets.push_back(box->key());
        add_entries(box, 1);
        matched = true;
      }
      target_count = 1;
    } else {
      for (const auto& p : *current->participants) {
        const auto named = box_key(p, current->generation);
        if (!named) continue;
        const std::string& key = *named;
        auto it = std::find_if(live.begin(), live.end(), [&](const auto& b) { return b->key() == key; });
        if (it == live.end()) continue;
        if (numbers.size() < 20) numbers.push_back(p.id);
        new_targets.push_back(key);
        add_entries(*it, p.id);
        ++target_count;
        matched = true;
      }
    }
  }
  if (busy_key && std::find(new_targets.begin(), new_targets.end(), *busy_key) == new_targets.end()) {
    busy_key.reset();
    busy = false;
  }
  std::optional<std::string> selected_key;
  if (selection && *selection < targets.size()) selected_key = targets[*selection];
  targets = std::move(new_targets);
  for (;;) {
    auto r = results_.try_recv();
    if (r.status != qz_base::RecvStatus::Value) break;
    apply(std::move(*r.value));
  }
  if (!current) {
    status.clear();
    chooser_open = false;
  }
  const unsigned rows = unsigned(out.offers.size());
  scroll = std::min(scroll, rows > 2 ? rows - 2 : 0u);
  selection.reset();
  if (selected_key) {
    auto it = std::find(targets.begin(), targets.end(), *selected_key);
    if (it != targets.end()) selection = std::size_t(it - targets.begin());
  }
  highlight = targets.empty() ? 0 : std::min<unsigned>(highlight, unsigned(targets.size()) - 1);

  auto& r = out.record;
  r.selected_target = selection ? std::optional<unsigned>(unsigned(*selection)) : std::nullopt;
  for (const auto& o : out.offers) r.rows.push_back(file_row(o.entry, o.text, o.participant));
  r.status = status;
  r.scroll = scroll;
  r.target_highlight = highlight;
  r.target_count = unsigned(target_count);
  for (std::size_t i = 0; i < numbers.size(); ++i) r.target_numbers[i] = numbers[i];
  r.expanded = expanded;
  r.available = tools && matched && target_count != 0;
  r.chooser_open = chooser_open;
  r.busy = busy;
  target_numbers_ = std::move(numbers);
  return out;
}

}  // namespace qz_stream::linux_host_wing
