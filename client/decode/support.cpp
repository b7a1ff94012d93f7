/*
 * Decides which decodable formats are offered to the host and why HEVC 4:2:2 10-bit is or is not
 * among them. Two process-wide values feed the explanation: the renderer's 10-bit ability, which
 * starts unknown and is set at most once, and a reason code that each later record overwrites.
 * Threads may block until the first is known. The format function touches neither value: it takes
 * its inputs as arguments and returns a code, which indexes the table of texts once it has been
 * recorded.
 */
#include "client/decode/support.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread.hpp"

namespace qz_client::viewer_decode_support {

using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using qz_codec_core::SessionFormat;

namespace readiness {
namespace {
// `lock` guards `value`; `wait_mutex` exists for the condition variable and guards no data itself.
struct Ready {
  std::shared_mutex lock;
  std::mutex wait_mutex;
  std::condition_variable changed;
  std::optional<bool> value;
};
Ready& ready() {
  static Ready r;
  return r;
}
}  // namespace

void renderer_ready(bool shows_10bit) {
  Ready& r = ready();
  {
    std::unique_lock lock(r.lock);
    if (r.value) return;
    r.value = shows_10bit;
  }
  // A waiter holds `wait_mutex` from its check of the value until it sleeps. Taking it here keeps
  // the notification from falling between those two steps, where it would be lost.
  std::lock_guard lock(r.wait_mutex);
  r.changed.notify_all();
}

std::optional<bool> get() {
  Ready& r = ready();
  std::shared_lock lock(r.lock);
  return r.value;
}

bool wait() {
  qz_base::detail::check_may_block("renderer readiness wait");
  Ready& r = ready();
  std::unique_lock lock(r.wait_mutex);
  r.changed.wait(lock, [] { return get().has_value(); });
  return *get();
}

std::optional<bool> wait_for(std::chrono::milliseconds limit) {
  qz_base::detail::check_may_block("renderer readiness wait");
  Ready& r = ready();
  std::unique_lock lock(r.wait_mutex);
  r.changed.wait_for(lock, limit, [] { return get().has_value(); });
  return get();
}
}  // namespace readiness

namespace linux_422_support {
namespace {
std::mutex g_mutex;
std::optional<std::uint8_t> g_reason;
}  // namespace
void record(std::uint8_t reason) {
  std::lock_guard lock(g_mutex);
  g_reason = reason;
}
std::optional<std::uint8_t> get() {
  std::lock_guard lock(g_mutex);
  return g_reason;
}
}  // namespace linux_422_support

std::uint8_t append_linux_formats(std::vector<SessionFormat>& formats, std::string_view preference, bool hevc_allowed,
                                  bool software_hevc, bool vaapi_422_verified, bool renderer_10bit) {
  const SessionFormat k422{Codec::Hevc, Chroma::Yuv422_10};
  const SessionFormat k420{Codec::Hevc, Chroma::Yuv420_8};
  auto add = [&](SessionFormat f) {
    if (std::find(formats.begin(), formats.end(), f) == formats.end()) formats.push_back(f);
  };
  // Removes any 4:2:2 entry the caller passed in, so the pair is present afterwards only on the
  // paths that return 5 or 6.
  std::erase(formats, k422);
  if (!hevc_allowed) {
    std::erase_if(formats, [](const SessionFormat& f) { return f.codec == Codec::Hevc; });
    return 2;
  }
  if (software_hevc && preference != "hardware") add(k420);
  if (preference == "software") {
    if (!software_hevc) return 3;
    if (!renderer_10bit) return 4;
    add(k422);
    return 5;
  }
  if (vaapi_422_verified) {
    if (!renderer_10bit) return 4;
    add(k422);
    return 6;
  }
  return preference == "hardware" ? 1 : 0;
}

std::string reason_text(std::optional<std::uint8_t> reason, std::optional<bool> renderer_10bit) {
  static constexpr const char* kTexts[] = {
      "검증된 VAAPI 4:2:2 하드웨어 디코더를 사용할 수 없습니다. CPU 4:2:2는 디코더를 소프트웨어로 선택한 뒤 다시 연결하세요",
      "현재 장치에서 검증된 VAAPI 4:2:2 10-bit 하드웨어 디코더를 사용할 수 없습니다",
      "현재 H.265 (HEVC) 수신이 꺼져 있습니다",
      "HEVC 소프트웨어 디코더를 사용할 수 없습니다",
      "현재 그래픽 어댑터는 10-bit 정규화 텍스처 표시를 지원하지 않습니다",
      "CPU 4:2:2 10-bit는 호스트·현재 참가자·디코더·표시 지원이 모두 필요합니다",
      "VAAPI 4:2:2 10-bit 하드웨어 디코더가 검증되었습니다. 호스트·현재 참가자·표시 지원도 필요합니다",
  };
  if (reason && *reason < std::size(kTexts)) return kTexts[*reason];
  // An unknown ability (nullopt) does not equal false, so it falls through to the general text.
  if (renderer_10bit == false) return kTexts[4];
  return "4:2:2 10-bit는 호스트·현재 참가자·디코더·표시 지원이 모두 필요합니다";
}

std::string unsupported_422_reason() { return reason_text(linux_422_support::get(), readiness::get()); }

}  // namespace qz_client::viewer_decode_support
