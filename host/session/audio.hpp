// The session's desktop audio: the capture of what this machine plays, and the audio thread that
// cuts it into Opus (or PCM, for a viewer that asked and whose path carries it) datagrams for
// every viewer of the session. Audio failing never stops the picture: the session goes on
// without sound.
#pragma once

#include <memory>
#include <optional>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "host/capture/audio.hpp"
#include "host/encode/loop.hpp"

namespace qz_host::linux {

// The audio queue's capacity: about a third of a second of PipeWire buffers.
inline constexpr std::size_t kAudioQueue = 16;

// The body of the audio thread: packs every block of the queue and sends it to the open viewers
// of the list that asked for audio. Ends when the queue has no sender left.
void audio_send_loop(qz_base::Receiver<qz_stream::capture_audio_linux::Samples> samples,
                     std::shared_ptr<ViewerList> viewers);

// The desktop audio of one session: the capture (when it started) and the audio thread, both
// stopped when this is dropped.
class SessionAudio {
 public:
  // Starts the capture and the thread; prints what happened. A capture that cannot start leaves
  // the session without sound.
  static std::unique_ptr<SessionAudio> start(std::shared_ptr<ViewerList> viewers);
  ~SessionAudio();

 private:
  SessionAudio() = default;
  std::optional<qz_stream::capture_audio_linux::AudioCapture> capture_;
  qz_base::Thread thread_;
};

}  // namespace qz_host::linux
