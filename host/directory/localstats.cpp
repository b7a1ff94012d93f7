/*
 * Measures processor, memory and network load from the kernel's proc files and turns cumulative
 * counters into rates. ProcSystemLoad parses the files and keeps the previous CPU ticks; Sampler
 * keeps the previous interface counters and the time of its last refresh. Both need an earlier
 * reading to subtract, so the Sampler constructor takes one before the first sample().
 */
#include "host/directory/localstats.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/text_table.hpp"

namespace qz_stream::localstats {

namespace {

// Kernel files are small; a reading refuses a larger one rather than trust it blindly.
constexpr std::size_t kMaxFile = 1 << 20;

// An unreadable or oversized file reads as empty: that figure is then left out.
std::string read_file(const char* path) {
  return qz_base::text_table::read_bounded(path, kMaxFile).value_or(std::string{});
}

using qz_base::text_table::split_lines;

// The unsigned decimal fields of a line, in order; parsing stops at the first other word.
std::vector<std::uint64_t> numbers(std::string_view text) {
  // The text "2048 kB" gives one number, 2048. A word such as 12x is dropped whole, since
  // from_chars must consume all of it.
  std::vector<std::uint64_t> out;
  for (auto word : qz_base::text_table::split_fields(text)) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc{} || end != word.data() + word.size()) break;
    out.push_back(v);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

class ProcSystemLoad final : public SystemLoad {
 public:
  void refresh_cpu_memory() override {
    read_cpu();
    read_memory();
  }
  double cpu_usage() const override { return cpu_; }
  std::uint64_t total_memory() const override { return total_; }
  std::uint64_t available_memory() const override { return available_; }

  std::vector<InterfaceCounters> interfaces() override {
    std::vector<InterfaceCounters> out;
    const std::string text = read_file("/proc/net/dev");
    for (auto line : split_lines(text)) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;  // the two heading lines
      const auto f = numbers(line.substr(colon + 1));
      // Receive bytes are the first field after the colon and transmit bytes the ninth, so a
      // shorter line cannot supply both.
      if (f.size() < 9) continue;
      out.push_back({std::string(trim(line.substr(0, colon))), f[0], f[8]});
    }
    return out;
  }

 private:
  void read_cpu() {
    const std::string text = read_file("/proc/stat");
    const auto lines = split_lines(text);
    // The space matters: "cpu " starts the line for all processors together, cpu0 the line of one.
    // On this return or the next one the previous usage and ticks stay.
    if (lines.empty() || !lines[0].starts_with("cpu ")) return;
    const auto v = numbers(lines[0].substr(4));
    if (v.size() < 4) return;
    // user nice system idle iowait irq softirq steal (guest time is already in user and nice)
    std::uint64_t total = 0;
    // Stopping at eight fields keeps guest time from being counted twice.
    for (std::size_t i = 0; i < std::min<std::size_t>(v.size(), 8); ++i) total += v[i];
    const std::uint64_t idle = v[3] + (v.size() > 4 ? v[4] : 0);
    const std::uint64_t busy = total - std::min(total, idle);
    // The first reading only sets the baseline and leaves usage at 0. If total then goes from 1000
    // to 1100 and busy from 300 to 325, usage is 25 / 100, or 25 percent.
    if (have_cpu_) {
      const std::uint64_t dt = total > total_ticks_ ? total - total_ticks_ : 0;
      const std::uint64_t db = busy > busy_ticks_ ? busy - busy_ticks_ : 0;
      cpu_ = dt == 0 ? 0.0 : static_cast<double>(db) / static_cast<double>(dt) * 100.0;
    }
    have_cpu_ = true;
    total_ticks_ = total;
    busy_ticks_ = busy;
  }

  void read_memory() {
    const std::string text = read_file("/proc/meminfo");
    // Both start at 0, so a missing line or an unreadable file reports 0 rather than the previous
    // figure.
    std::uint64_t total = 0, available = 0;
    for (auto line : split_lines(text)) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const auto key = line.substr(0, colon);
      if (key != "MemTotal" && key != "MemAvailable") continue;
      const auto v = numbers(line.substr(colon + 1));
      if (v.empty()) continue;
      // Shifting by 10 multiplies by 1024; a figure too large for that saturates instead of
      // wrapping.
      const std::uint64_t bytes = v[0] > (UINT64_MAX >> 10) ? UINT64_MAX : v[0] << 10;  // kB
      (key == "MemTotal" ? total : available) = bytes;
    }
    total_ = total;
    available_ = available;
  }

  bool have_cpu_ = false;
  std::uint64_t total_ticks_ = 0;
  std::uint64_t busy_ticks_ = 0;
  double cpu_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t available_ = 0;
};

}  // namespace

std::unique_ptr<SystemLoad> proc_system_load() { return std::make_unique<ProcSystemLoad>(); }

Sampler::Sampler(std::size_t history, std::unique_ptr<SystemLoad> system, qz_base::Clock& clock)
    : capacity_(std::max<std::size_t>(history, 1)), system_(std::move(system)), clock_(&clock) {
  system_->refresh_cpu_memory();
  (void)refresh_interfaces();
  last_refresh_ = clock_->now();
}

Sampler::Counters Sampler::refresh_interfaces() {
  Counters moved;
  // The new map holds just the interfaces listed now, so a vanished one is forgotten. A new one
  // adds nothing until the next round gives a difference.
  std::map<std::string, Counters> next;
  for (auto& i : system_->interfaces()) {
    Counters now{i.rx_bytes, i.tx_bytes};
    if (auto it = counters_.find(i.name); it != counters_.end()) {
      // A counter that went backwards belongs to a re-created interface: nothing for this round.
      moved.rx += now.rx >= it->second.rx ? now.rx - it->second.rx : 0;
      moved.tx += now.tx >= it->second.tx ? now.tx - it->second.tx : 0;
    }
    next[std::move(i.name)] = now;
  }
  counters_ = std::move(next);
  return moved;
}

LoadReading Sampler::sample() {
  const qz_base::Instant now = clock_->now();
  if (now - last_refresh_ < std::chrono::milliseconds(900)) {
    // Before the first stored reading there is nothing to repeat, so a reading of zeros is
    // returned.
    return history_.empty() ? LoadReading{} : history_.back();
  }
  const double dt = std::max(0.001, std::chrono::duration<double>(now - last_refresh_).count());
  last_refresh_ = now;
  system_->refresh_cpu_memory();
  const Counters moved = refresh_interfaces();
  LoadReading r;
  // Divides by the measured time, not a nominal period: 3000 bytes in 2 seconds give 1500.
  r.rx_bps = static_cast<double>(moved.rx) / dt;
  r.tx_bps = static_cast<double>(moved.tx) / dt;
  r.cpu = static_cast<float>(std::clamp(system_->cpu_usage(), 0.0, 100.0));
  const std::uint64_t total = system_->total_memory();
  // Capping available at total keeps the unsigned subtraction below from wrapping.
  const std::uint64_t available = std::min(system_->available_memory(), total);
  r.memory = total == 0 ? 0.0f
                        : static_cast<float>(total - available) / static_cast<float>(total) * 100.0f;
  // The oldest reading goes first, so history_ stays in time order and back() is the latest, which
  // the early return above relies on.
  if (history_.size() == capacity_) history_.erase(history_.begin());
  history_.push_back(r);
  return r;
}

}  // namespace qz_stream::localstats
