// The machine's load as a registered host reports it to the directory: processor use, memory in
// use and the network receive and transmit rates over all interfaces.
//
// Readings are rate-limited: a refresh reads several system files, so a call less than 900 ms
// after the last refresh returns the previous reading and reads nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace qz_stream::localstats {

struct LoadReading {
  double rx_bps = 0;  // bytes received per second, all interfaces
  double tx_bps = 0;  // bytes transmitted per second, all interfaces
  float cpu = 0;      // percent, 0..100
  float memory = 0;   // percent in use, 0..100
  friend bool operator==(const LoadReading&, const LoadReading&) = default;
};

struct InterfaceCounters {
  std::string name;
  std::uint64_t rx_bytes = 0;  // cumulative
  std::uint64_t tx_bytes = 0;  // cumulative
};

// The operating system's view of its load. refresh_cpu_memory() takes new CPU and memory figures
// (the CPU usage covers the time since the previous refresh); interfaces() lists the interfaces
// with their current cumulative counters.
class SystemLoad {
 public:
  virtual ~SystemLoad() = default;
  virtual void refresh_cpu_memory() = 0;
  virtual double cpu_usage() const = 0;  // percent; may stray outside 0..100
  virtual std::uint64_t total_memory() const = 0;
  virtual std::uint64_t available_memory() const = 0;
  virtual std::vector<InterfaceCounters> interfaces() = 0;
};

// /proc/stat, /proc/meminfo and /proc/net/dev.
std::unique_ptr<SystemLoad> proc_system_load();

class Sampler {
 public:
  // `history` readings are kept (at least 1). The first reading measures from this moment.
  explicit Sampler(std::size_t history, std::unique_ptr<SystemLoad> system = proc_system_load(),
                   qz_base::Clock& clock = qz_base::default_clock());

  // May block on file reads.
  LoadReading sample();

  const std::vector<LoadReading>& history() const { return history_; }

 private:
  struct Counters {
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
  };
  // Takes the current interface list; returns the bytes moved since the previous one.
  Counters refresh_interfaces();

  std::size_t capacity_;
  std::unique_ptr<SystemLoad> system_;
  qz_base::Clock* clock_;
  qz_base::Instant last_refresh_;
  std::map<std::string, Counters> counters_;
  std::vector<LoadReading> history_;
};

}  // namespace qz_stream::localstats
