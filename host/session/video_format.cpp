#include "host/session/video_format.hpp"

#include <algorithm>
#include <utility>

namespace qz_stream::host_video_format {

namespace {

constexpr const char* kNotConfirmed = "영상 인코더의 실제 출력 형식이 아직 확인되지 않았습니다";
constexpr const char* kShared = "공유 캡처에 여러 참가자가 연결되어 색상 형식을 변경할 수 없습니다";
constexpr const char* kDecoderUnknown = "현재 참가자의 디코더 지원 형식이 확인되지 않았습니다";
constexpr const char* kAdvanced = "현재 인코더의 고급 색상 형식은 이 세션의 색상 형식 메뉴에서 변경할 수 없습니다";
constexpr const char* kNo42210 =
    "현재 Linux/Windows 호스트 인코더는 HEVC 4:2:2 10-bit 인코딩을 지원하지 않습니다. 4:2:0 8-bit 전송을 유지합니다";
constexpr const char* kAutoReason =
    "현재 호스트 인코더가 HEVC 4:2:2 10-bit를 지원하지 않아 자동으로 4:2:0 8-bit를 선택했습니다";
constexpr const char* kProtected =
    "이 보호 호스트의 색상 형식 전환은 지원하지 않습니다. 실제 전송 형식은 수신 영상에서 확인할 수 있습니다";

}  // namespace

Control::Control(std::shared_ptr<const Observer> observer, VideoFormat first_request)
    : observer_(observer ? std::move(observer) : std::make_shared<const Observer>()), requested_(first_request) {}

std::variant<VideoFormatState, Refusal> Control::state(const Observer& observer, VideoFormat request) {
  const std::optional<Observation> seen = observer ? observer() : std::nullopt;
  if (!seen) return Refusal{kNotConfirmed};
  if (!seen->single_participant) return Refusal{kShared};
  if (!seen->decoder_formats_known) return Refusal{kDecoderUnknown};
  if (seen->chroma != 0 || seen->codec >= 2) return Refusal{kAdvanced};
  if (request == VideoFormat::Yuv42210) return Refusal{kNo42210};
  VideoFormatState s;
  s.requested = request;
  s.codec = seen->codec;
  s.chroma = seen->chroma;
  s.supported = {VideoFormat::Auto, VideoFormat::Yuv4208};
  if (request == VideoFormat::Auto) s.reason = kAutoReason;
  return s;
}

std::variant<Snapshot, Refusal> Control::request(VideoFormat request) {
  // The observer runs without the lock: it may take the session's own locks.
  auto computed = state(*observer_, request);
  if (auto* refused = std::get_if<Refusal>(&computed)) return std::move(*refused);
  {
    // The section only stores one value and cannot fail, so the lock is never left broken.
    std::lock_guard lock(mutex_);
    requested_ = request;
  }
  Snapshot snap;
  snap.capabilities.emplace_back(kCapability);
  snap.video_format = std::move(std::get<VideoFormatState>(computed));
  return snap;
}

VideoFormat Control::remembered() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void Control::decorate(Snapshot& snapshot) const {
  auto computed = state(*observer_, remembered());
  if (auto* refused = std::get_if<Refusal>(&computed)) {
    snapshot.facts.push_back({kFactLabel, refused->message});
    return;
  }
  snapshot.video_format = std::move(std::get<VideoFormatState>(computed));
  auto& caps = snapshot.capabilities;
  if (std::find(caps.begin(), caps.end(), kCapability) == caps.end()) caps.emplace_back(kCapability);
}

void decorate_protected(Snapshot& snapshot) { snapshot.facts.push_back({kFactLabel, kProtected}); }

}  // namespace qz_stream::host_video_format
