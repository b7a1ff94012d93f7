// The colour format the viewer asks the host to stream in: the decision logic (State, no I/O)
// and the controller that starts one request thread per request.
//
// A confirmed choice is saved per host; after connecting, the saved format (or "auto") is asked
// for again once the host's snapshot is known (the restore). A host that is busy switching its
// capture gets the restore again after 250 ms, 500 ms, 1 s and 2 s, never starting an attempt 8 s
// or more after the first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "net/quic/endpoint.hpp"
#include "stream/session_tools/exchange.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_client::viewer_video_format_state {

namespace st = qz_stream::session_tools;
using st::VideoFormat;
using Token = std::uint64_t;
using qz_base::Instant;

inline constexpr std::chrono::seconds kRestoreDeadline{8};
inline constexpr std::uint64_t kRestoreAttempts = 5;
inline constexpr const char* kCapability = "set_video_format_v1";
inline constexpr const char* kChecking = "호스트의 색상 형식 지원 정보를 확인하는 중입니다";
inline constexpr const char* kUnsupportedHost = "이 호스트는 색상 형식 변경을 지원하지 않습니다";
inline constexpr const char* kNo42210 = "이 호스트 또는 현재 연결에서 4:2:2 10-bit를 지원하지 않습니다";
inline constexpr const char* kNoFormat = "이 호스트 또는 현재 연결에서 이 색상 형식을 지원하지 않습니다";
inline constexpr const char* kSavedUnsupported =
    "저장된 색상 형식을 이 호스트 또는 현재 연결에서 지원하지 않아 요청하지 않았습니다";
inline constexpr const char* kBusyRetry = "호스트가 사용 중이어서 색상 형식을 다시 시도합니다";
inline constexpr const char* kRestoreTimedOut = "색상 형식 적용 시간이 지났습니다";
inline constexpr const char* kBadConfirmation = "호스트의 색상 형식 전환 확인 응답이 올바르지 않습니다";

// The delay before the next restore attempt after busy attempt `attempt` (1 to 4).
std::optional<std::chrono::milliseconds> busy_delay(std::uint64_t attempt);
// Host error texts that mean a later attempt may succeed.
bool busy_text(std::string_view text);

struct Pending {
  std::string key;
  std::uint64_t serial = 0;
  Token connection = 0;
  std::uint64_t generation = 0;
  bool remember = false;
  bool restore = false;
  VideoFormat format = VideoFormat::Auto;
};

namespace restore {
struct Waiting {};
struct Scheduled {
  Instant at;
  std::optional<Instant> deadline;
  std::uint64_t attempts = 0;
  std::uint64_t generation = 0;
  VideoFormat format = VideoFormat::Auto;
};
struct Requested {
  Instant deadline;
  std::uint64_t attempts = 0;
  std::uint64_t generation = 0;
  VideoFormat format = VideoFormat::Auto;
};
struct Settled {};
struct Failed {};
struct Cancelled {};
}  // namespace restore
using Restore = std::variant<restore::Waiting, restore::Scheduled, restore::Requested, restore::Settled,
                             restore::Failed, restore::Cancelled>;

struct Failure {
  std::string text;
  st::RequestFailureStage stage = st::RequestFailureStage::connection_changed;
};

struct VideoFormatResult {
  std::string key;
  std::variant<st::Reply, Failure> outcome;
  std::uint64_t serial = 0;
  Token connection = 0;
  std::uint64_t generation = 0;
  bool remember = false;
  VideoFormat format = VideoFormat::Auto;
  // The request's own runtime, released with the result on the window thread: the host's
  // answer is handed to it from the connection's thread, which may still hold a reference to
  // it for a moment after the request thread has seen the answer.
  std::shared_ptr<void> runtime;
};

// What an accepted result gives: the confirming snapshot, the key to save the format under (when
// the person chose it), and the format.
struct Accepted {
  st::Snapshot snapshot;
  std::optional<std::string> save_under;
  VideoFormat format = VideoFormat::Auto;
};

struct State {
  std::optional<Token> connection;
  std::optional<std::string> key;
  std::optional<Pending> pending;
  std::optional<std::string> message;
  Restore restore = restore::Waiting{};
  std::uint64_t serial = 0;
  std::optional<VideoFormat> preference;

  std::optional<std::string> reset_if_connection_changed(bool known, Token token, std::optional<std::string> key);
  void loaded_preference(std::variant<std::optional<VideoFormat>, std::string> result);
  void stored_preference_result(VideoFormat format, std::optional<std::string> error);
  void cancel_restore_if_key_changed(const std::optional<std::string>& key);
  void prepare_restore(const st::Snapshot* snapshot, bool busy, std::uint64_t generation, Instant now);
  std::optional<VideoFormat> due_restore(Instant now, bool busy);
  bool check_request(VideoFormat format, const st::Snapshot* snapshot, bool busy);
  std::optional<std::pair<std::uint64_t, std::string>> begin_request(VideoFormat format, bool remember, bool restore,
                                                                      std::uint64_t generation, Instant now);
  bool schedule_busy_retry(Instant now);
  std::optional<Accepted> accept_result(bool known, Token token, std::uint64_t generation,
                                        const std::optional<std::string>& key, VideoFormatResult result, Instant now);
  // A restore that is scheduled or in flight gives up quietly.
  void cancel_restore();
  void clear_busy_text();
};

}  // namespace qz_client::viewer_video_format_state

namespace qz_client::viewer_video_format {

using viewer_video_format_state::VideoFormat;
using viewer_video_format_state::VideoFormatResult;

struct Binding {
  std::string key;
  qz_net::quic::Connection connection;
  std::uint64_t generation = 0;
};

class Controller {
 public:
  Controller();
  // Checks and starts one request on a thread "qz-video-format" of its own.
  void request(VideoFormat format, bool remember, bool restore, const qz_stream::session_tools::Snapshot* snapshot,
               bool busy, qz_base::Instant now);
  // The results the request threads sent since the last call.
  std::vector<VideoFormatResult> take_results();

  viewer_video_format_state::State state;
  std::optional<Binding> binding;

 private:
  qz_base::UnboundedSender<VideoFormatResult> tx_;
  qz_base::Receiver<VideoFormatResult> rx_;
};

}  // namespace qz_client::viewer_video_format
