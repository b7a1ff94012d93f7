// Per-viewer bandwidth estimate in bits per second, learnt from frames sent, RTT samples,
// per-frame send/receive spans and the viewer's recovery requests. Back-offs are multiplicative
// decreases by the congestion profile's factor, never below the minimum; growth is 1.0008 or 1.01
// per uncongested timing sample, never above the maximum. Purely computational: no clock of its
// own, every input carries microseconds on one monotonic base. Single-threaded.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace qz_proto::abr {

struct EstimatorConfig {
  double min_bps = 0;
  double max_bps = 0;
  double spread_ratio_limit = 1.15;
  double decrease = 0.85;
  double growth_slow = 1.0008;
  double growth_fast = 1.01;
  double rtt_margin_floor_us = 15000.0;
  double rtt_margin_factor = 1.5;
  std::uint64_t congestion_persist_us = 400000;
  double rtt_deviation_mult = 4.0;
  std::uint64_t rtt_busy_window_us = 250000;
  double rtt_outlier_us = 1000000.0;
  std::uint64_t large_frame_tx_us = 50000;
  std::uint64_t large_frame_hold_max_us = 1000000;
  std::uint64_t rtt_backoff_hold_us = 2000000;
  std::uint64_t loss_backoff_hold_us = 2000000;
  std::uint64_t ceiling_restore_us = 20000000;
  double ceiling_growth_fraction = 0.5;
  double ceiling_decay = 0.99995;
  double pacing_gain = 1.25;
  double spread_deviation_mult = 3.0;
  double severe_spread_ratio = 2.3;
  std::uint32_t spread_floor_us = 3000;
  std::uint32_t large_frame_min_bytes = 8192;
  std::uint32_t large_frame_allowances = 3;
};

class BandwidthEstimator {
 public:
  // Throws qz_base::Error when min_bps exceeds max_bps or either is NaN.
  BandwidthEstimator(const EstimatorConfig& config, double target_bps);

  void on_frame_sent(std::uint32_t bytes, std::uint64_t now);
  void on_rtt_sample(std::uint32_t rtt_us, std::uint64_t now);
  // A frame the feedback gate found clean. A receive span of 0 carries no delivery rate and is
  // never divided by.
  void on_frame_timing(std::uint32_t send_span_us, std::uint32_t receive_span_us, std::uint32_t received_bytes);
  void back_off_for_loss(std::uint64_t now);
  void back_off_for_rtt(std::uint64_t now, double rtt);
  void observe_clean_rtt(std::uint64_t now, double rtt, double minimum);

  const EstimatorConfig& config() const { return config_; }
  double estimate() const { return estimate_; }
  double ceiling() const { return ceiling_; }
  double saved_ceiling() const { return saved_ceiling_; }
  std::uint64_t backoffs() const { return backoffs_; }
  double min_rtt_us() const { return min_rtt_us_; }
  double send_rate_bps() const { return send_rate_bps_; }
  std::optional<std::uint64_t> congested_since() const { return congested_since_; }

 private:
  static void feed(double x, double& mean, double& deviation);

  EstimatorConfig config_;
  std::optional<std::uint64_t> congested_since_;
  std::optional<std::uint64_t> last_sent_;
  std::optional<std::uint64_t> rate_window_start_;
  std::optional<std::uint64_t> clean_since_;
  double estimate_ = 0;
  double spread_mean_ = 0;
  double spread_deviation_ = 0;
  double ceiling_ = 0;
  double min_rtt_us_ = std::numeric_limits<double>::max();
  std::uint64_t window_bytes_ = 0;
  double send_rate_bps_ = 0;
  double rtt_excess_mean_ = 0;
  double rtt_excess_deviation_ = 0;
  std::uint64_t rtt_hold_until_ = 0;
  std::uint64_t loss_hold_until_ = 0;
  double backoff_rtt_us_ = 0;
  std::uint64_t large_frame_hold_until_ = 0;
  double saved_ceiling_ = 0;
  std::uint64_t backoffs_ = 0;
  std::uint32_t congested_frames_ = 0;
};

}  // namespace qz_proto::abr
