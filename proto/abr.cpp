#include "proto/abr.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"

namespace qz_proto::abr {

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

BandwidthEstimator::BandwidthEstimator(const EstimatorConfig& config, double target_bps) : config_(config) {
  if (std::isnan(config.min_bps) || std::isnan(config.max_bps) || config.min_bps > config.max_bps) {
    qz_base::fail("estimator minimum {} bps is above its maximum {} bps", config.min_bps, config.max_bps);
  }
  estimate_ = std::clamp(target_bps, config.min_bps, config.max_bps);
  ceiling_ = estimate_;
}

// Rises slowly and falls quickly.
void BandwidthEstimator::feed(double x, double& mean, double& deviation) {
  auto c = [](double y) { return y > 0 ? 0.002 : 0.05; };
  double d = x - mean;
  double e = std::abs(d) - deviation;
  mean += c(d) * d;
  deviation += c(e) * e;
}

void BandwidthEstimator::on_frame_sent(std::uint32_t bytes, std::uint64_t now) {
  window_bytes_ = sat_add(window_bytes_, bytes);
  if (rate_window_start_) {
    std::uint64_t elapsed = now > *rate_window_start_ ? now - *rate_window_start_ : 0;
    if (elapsed >= 500000) {
      send_rate_bps_ = static_cast<double>(window_bytes_) * 8.0 * 1e6 / static_cast<double>(elapsed);
      rate_window_start_ = now;
      window_bytes_ = 0;
    }
  } else {
    rate_window_start_ = now;
  }
  last_sent_ = now;
  if (estimate_ > 0) {
    std::uint64_t tx = to_u64(static_cast<double>(bytes) * 8.0 * 1e6 / estimate_);
    if (tx >= config_.large_frame_tx_us) {
      large_frame_hold_until_ =
          std::max(large_frame_hold_until_, sat_add(now, std::min(tx, config_.large_frame_hold_max_us)));
    }
  }
}

void BandwidthEstimator::on_rtt_sample(std::uint32_t rtt_us, std::uint64_t now) {
  if (rtt_us == 0) return;
  if (now < large_frame_hold_until_) return;
  if (!last_sent_ || now - std::min(now, *last_sent_) > config_.rtt_busy_window_us) {
    congested_since_.reset();
    return;
  }
  double r = rtt_us;
  if (r >= config_.rtt_outlier_us) return;
  if (min_rtt_us_ > r) {
    min_rtt_us_ = r;
  } else if (std::isfinite(min_rtt_us_)) {
    min_rtt_us_ *= 1.0005;
  }
  if (!std::isfinite(min_rtt_us_)) return;
  double threshold =
      min_rtt_us_ + std::max({rtt_excess_mean_ + config_.rtt_deviation_mult * rtt_excess_deviation_,
                              config_.rtt_margin_floor_us, (config_.rtt_margin_factor - 1.0) * min_rtt_us_});
  if (send_rate_bps_ < 0.75 * config_.min_bps || r <= threshold) {
    observe_clean_rtt(now, r, min_rtt_us_);
    return;
  }
  clean_since_.reset();
  if (!congested_since_) congested_since_ = now;
  if (now < rtt_hold_until_) {
    if (r > 1.25 * backoff_rtt_us_) back_off_for_rtt(now, r);
    return;
  }
  if (now - std::min(now, *congested_since_) >= config_.congestion_persist_us) back_off_for_rtt(now, r);
}

void BandwidthEstimator::back_off_for_rtt(std::uint64_t now, double r) {
  congested_since_.reset();
  clean_since_.reset();
  backoff_rtt_us_ = r;
  estimate_ = std::max(config_.min_bps, estimate_ * config_.decrease);
  saved_ceiling_ = std::max(saved_ceiling_, ceiling_);
  ceiling_ = std::min(ceiling_, estimate_);
  ++backoffs_;
  rtt_hold_until_ = sat_add(now, config_.rtt_backoff_hold_us);
}

void BandwidthEstimator::observe_clean_rtt(std::uint64_t now, double r, double minimum) {
  congested_since_.reset();
  std::uint64_t elapsed = 0;
  if (!clean_since_) {
    clean_since_ = now;
  } else {
    elapsed = now - std::min(now, *clean_since_);
  }
  rtt_hold_until_ = 0;
  if (elapsed >= config_.ceiling_restore_us && saved_ceiling_ > ceiling_) {
    ceiling_ = saved_ceiling_;
    saved_ceiling_ = 0;
  }
  feed(std::max(r - minimum, 0.0), rtt_excess_mean_, rtt_excess_deviation_);
}

void BandwidthEstimator::back_off_for_loss(std::uint64_t now) {
  if (now < loss_hold_until_) return;
  estimate_ = std::max(config_.min_bps, estimate_ * config_.decrease);
  saved_ceiling_ = std::max(saved_ceiling_, ceiling_);
  ceiling_ = std::min(ceiling_, estimate_);
  ++backoffs_;
  rtt_hold_until_ = sat_add(now, config_.rtt_backoff_hold_us);
  loss_hold_until_ = sat_add(now, config_.loss_backoff_hold_us);
}

void BandwidthEstimator::on_frame_timing(std::uint32_t s, std::uint32_t r, std::uint32_t b) {
  if (s < 200) return;
  ceiling_ = std::max(config_.min_bps, ceiling_ * config_.ceiling_decay);
  saved_ceiling_ *= config_.ceiling_decay;
  const double spread = r < s ? 0.0 : static_cast<double>(r - s);
  const double allowance =
      std::max(spread_mean_ + config_.spread_deviation_mult * spread_deviation_, static_cast<double>(config_.spread_floor_us));
  const std::uint32_t large_size = std::max(
      to_u32(estimate_ * (config_.large_frame_allowances * allowance) / 8.0 / 1e6), config_.large_frame_min_bytes);
  auto factor = [&] {
    return config_.ceiling_growth_fraction * ceiling_ > estimate_ ? config_.growth_fast : config_.growth_slow;
  };
  if (b < large_size) {
    feed(spread, spread_mean_, spread_deviation_);
    congested_frames_ = 0;
    double grown = std::min(config_.max_bps, estimate_ * factor());
    if (grown > ceiling_) grown = std::max(estimate_, ceiling_);
    estimate_ = grown;
    return;
  }
  const double ratio = static_cast<double>(r) / static_cast<double>(s);
  // A receive span of 0 says nothing about the delivery rate; it must not become an infinite
  // ceiling.
  const double delivered = r == 0 ? 0.0 : static_cast<double>(b) * 8.0 * 1e6 / static_cast<double>(r);
  if (delivered > ceiling_) ceiling_ = delivered;
  const bool congested =
      spread > allowance && (ratio > config_.severe_spread_ratio || ratio > config_.spread_ratio_limit);
  if (congested) {
    if (r < config_.large_frame_allowances * allowance) {
      congested_frames_ = 0;
      return;
    }
    if (delivered > estimate_) {
      congested_frames_ = 0;
      return;
    }
    if (++congested_frames_ >= 2) {
      estimate_ = std::max(config_.min_bps, estimate_ * config_.decrease);
      ++backoffs_;
      congested_frames_ = 0;
    }
    return;
  }
  feed(spread, spread_mean_, spread_deviation_);
  congested_frames_ = 0;
  estimate_ = std::min(config_.max_bps, estimate_ * factor());
}

}  // namespace qz_proto::abr
