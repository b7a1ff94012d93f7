/*
 * Turns sizes, times and transfer state into the texts the person reads. The free functions keep
 * no state, while TransferPresentation holds the last result and an optional notice between calls.
 * Its view chooses by precedence: a running transfer, then the notice, then the stored outcome,
 * then the idle text. Because a notice outranks a result, finish clears it.
 */
#include "client/files/presentation.hpp"

#include <ctime>

#include <fmt/format.h>

namespace qz_stream::file_transfer_presentation {

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The unit stops at GB and the number grows instead: 2^41 bytes ends as 2048.0 with unit 2.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string modified_text(std::optional<std::uint64_t> unix_secs) {
  // From 2^63 on, the cast to a signed 64-bit time_t would turn negative.
  if (!unix_secs || *unix_secs >= (std::uint64_t{1} << 63)) return "—";
  const auto t = static_cast<std::time_t>(*unix_secs);
  std::tm local{};
  if (!localtime_r(&t, &local)) return "—";
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  if (year < 0 || year > 9999) return "—";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", year, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min);
}

std::uint8_t percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  // The cap keeps the result within 100, so it fits the narrow return type; 128 bits hold the
  // product even for totals near 2^64.
  const unsigned __int128 capped = done < total ? done : total;
  return static_cast<std::uint8_t>(capped * 100 / total);
}

void TransferPresentation::finish(std::string finished, std::optional<std::string> failure, bool cancel_requested,
                                  std::uint8_t reached) {
  notice.reset();
  name = std::move(finished);
  error = failure.value_or("");
  // Success outranks the cancel request: a transfer that completed anyway is Done.
  outcome = !failure ? Outcome::Done : cancel_requested ? Outcome::AfterCancel : Outcome::Failed;
  percent = reached > 100 ? 100 : reached;
}

void TransferPresentation::reset() {
  outcome = Outcome::Idle;
  // The name, error and percent stay behind, but view does not read them while the outcome is
  // Idle.
  notice.reset();
}

std::pair<std::string, std::uint8_t> TransferPresentation::view(const std::optional<ActiveView>& active,
                                                                std::size_t waiting, bool permit_live) const {
  if (active) {
    const std::uint8_t pct = percent_of(active->done, active->total);
    const char* verb = active->cancelling ? "취소 중" : active->upload ? "보내는 중" : "받는 중";
    return {fmt::format("{} {} · {}% · {} / {} · 대기 {}개", verb, active->label, pct, format_size(active->done),
                        format_size(active->total), waiting),
            pct};
  }
  if (notice) return {*notice, 0};
  switch (outcome) {
    case Outcome::Done: return {fmt::format("전송 완료: {} · 100%", name), 100};
    case Outcome::Failed: return {fmt::format("전송 실패: {} · {}% · {}", name, percent, error), percent};
    case Outcome::AfterCancel: return {fmt::format("취소 요청 후 결과: {} · {}% · {}", name, percent, error), percent};
    case Outcome::Idle: break;
  }
  return {permit_live ? "준비" : "연결 안 됨", 0};
}

}  // namespace qz_stream::file_transfer_presentation
