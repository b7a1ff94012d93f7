// The texts of the file browser's status line, transfer rows, sizes and modified times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qz_stream::file_transfer_presentation {

// "1023 B", "1.0 KB", "1.5 MB"; never above GB.
std::string format_size(std::uint64_t bytes);
// Local "YYYY-MM-DD HH:MM", or "—" when there is no time or it cannot be shown.
std::string modified_text(std::optional<std::uint64_t> unix_secs);
// min(done, total) * 100 / total without overflow; 0 when total is 0.
std::uint8_t percent_of(std::uint64_t done, std::uint64_t total);

struct QueueRow {
  std::string label;
  std::string status;
  std::string progress;
  std::uint64_t id = 0;
  bool upload = false;
};

struct ActiveView {
  std::string label;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool upload = false;
  bool cancelling = false;
};

class TransferPresentation {
 public:
  enum class Outcome : std::uint8_t { Idle, Done, Failed, AfterCancel };

  void start() { notice.reset(); }
  void finish(std::string name, std::optional<std::string> error, bool cancel_requested, std::uint8_t percent);
  void reset();
  // The status text and the bar's percent.
  std::pair<std::string, std::uint8_t> view(const std::optional<ActiveView>& active, std::size_t waiting,
                                            bool permit_live) const;

  std::optional<std::string> notice;
  Outcome outcome = Outcome::Idle;
  std::string name;   // of the last finished transfer
  std::string error;  // its failure text
  std::uint8_t percent = 0;
};

}  // namespace qz_stream::file_transfer_presentation
