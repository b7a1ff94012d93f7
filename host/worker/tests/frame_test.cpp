#include "host/worker/frame.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "host/worker/fdio.hpp"
#include "proto/cursor.hpp"
#include "proto/frame_payload.hpp"

namespace {

namespace wm = qz_stream::windows_media_ipc;

wm::WorkerConfig config() {
  wm::WorkerConfig c;
  c.viewport_width = 1920;
  c.viewport_height = 1080;
  c.frame_rate = 60;
  c.bitrate = 12'000'000;
  return c;
}

std::vector<std::uint8_t> keyframe_payload() {
  qz_proto::frame_payload::ConfigBytes cfg;
  cfg.sps = {0x67, 1, 2};
  cfg.pps = {0x68, 3};
  return qz_proto::frame_payload::encode(1, cfg, std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
}

std::vector<std::uint8_t> cursor_record(std::uint16_t w, std::uint16_t h, bool good_id = true) {
  qz_proto::cursor::Shape s;
  s.width = w;
  s.height = h;
  s.pixels.assign(std::size_t{w} * h * 4, 0x7F);
  s.id = qz_proto::cursor::shape_id(w, h, 0, 0, s.pixels) + (good_id ? 0 : 1);
  std::vector<std::uint8_t> out;
  qz_proto::cursor::encode(s, out);
  return out;
}

bool command_encodes(const wm::WorkerCommand& c) {
  try {
    (void)wm::encode_worker_command(c);
    return true;
  } catch (const qz_base::IoError& e) {
    EXPECT_EQ(e.message(), "invalid media IPC message");
    EXPECT_EQ(e.kind(), qz_base::IoKind::InvalidData);
    return false;
  }
}

bool media_encodes(const wm::MediaPacket& p) {
  try {
    auto bytes = wm::encode_media(p);
    return wm::decode_media(bytes) == p;
  } catch (const qz_base::IoError& e) {
    EXPECT_EQ(e.message(), "invalid media IPC message");
    return false;
  }
}

wm::Configure configure_with(const std::function<void(wm::WorkerConfig&)>& change) {
  auto c = config();
  change(c);
  return wm::Configure{1, c, wm::LinuxUserPrincipal{1000, 7}};
}

TEST(WorkerFrames, EdgeCases) {
  struct Case {
    const char* name;
    std::function<bool()> encodes;
    bool valid;
  };
  auto cmd = [](wm::WorkerCommand c) { return [c] { return command_encodes(c); }; };
  auto sid = [](std::string s) { return [s] { return wm::valid_user_sid(s); }; };
  const Case cases[] = {
      {"exclusion of backend 4 with a device",
       cmd(configure_with([](auto& c) { c.exclusions[0] = wm::EncoderExclusion{4, 1, 0, 64, 64}; })), false},
      {"exclusion of backend 4 without one",
       cmd(configure_with([](auto& c) { c.exclusions[0] = wm::EncoderExclusion{4, 0, 0, 64, 64}; })), true},
      {"preference 1 with selection", cmd(configure_with([](auto& c) {
         c.encoder_preference = 1;
         c.selection = true;
       })),
       false},
      {"preference 0 with selection", cmd(configure_with([](auto& c) { c.selection = true; })), true},
      {"frame rate 0", cmd(configure_with([](auto& c) { c.frame_rate = 0; })), false},
      {"frame rate 241", cmd(configure_with([](auto& c) { c.frame_rate = 241; })), false},
      {"bitrate 500,000,001", cmd(configure_with([](auto& c) { c.bitrate = 500'000'001; })), false},
      {"viewport 1 wide", cmd(configure_with([](auto& c) { c.viewport_width = 1; })), false},
      {"viewport 8193 wide", cmd(configure_with([](auto& c) { c.viewport_width = 8193; })), false},
      {"codec 2 on the wire", cmd(configure_with([](auto& c) { c.codec = 2; })), true},
      {"permit end = begin", cmd(wm::Permit{1, {100, 100, 5}, true}), false},
      {"permit of 1501 ms", cmd(wm::Permit{1, {100, 1601, 5}, true}), false},
      {"permit of 1500 ms", cmd(wm::Permit{1, {100, 1600, 5}, true}), true},
      {"permit expiry 0", cmd(wm::Permit{1, {100, 200, 0}, true}), false},
      {"uid 999", cmd(wm::Configure{1, config(), wm::LinuxUserPrincipal{999, 7}}), false},
      {"uid 65534", cmd(wm::Configure{1, config(), wm::LinuxUserPrincipal{65534, 7}}), false},
      {"route 0", cmd(wm::Configure{1, config(), wm::LinuxUserPrincipal{1000, 0}}), false},
      {"uid 1000", cmd(wm::Configure{1, config(), wm::LinuxUserPrincipal{1000, 7}}), true},
      {"SID with a leading zero", sid("S-1-5-21-1-2-3-04"), false},
      {"SID of seven parts", sid("S-1-5-21-1-2-3"), false},
      {"SID without the zero", sid("S-1-5-21-1-2-3-4"), true},
      {"SID part 0", sid("S-1-5-21-0-2-3-4"), true},
      {"SID part above 32 bits", sid("S-1-5-21-4294967296-2-3-4"), false},
      {"key word 0", cmd(wm::RevokeParticipant{{1, 0, 1}, 1, 0}), false},
      {"key usage 3", cmd(wm::Input{1, 1, wm::InputEvent::key(3, true)}), false},
      {"key usage 232", cmd(wm::Input{1, 1, wm::InputEvent::key(232, true)}), false},
      {"button 0", cmd(wm::Input{1, 1, wm::InputEvent::button_event(0, true)}), false},
      {"button 4", cmd(wm::Input{1, 1, wm::InputEvent::button_event(4, true)}), false},
      {"wheel 1201", cmd(wm::Input{1, 1, wm::InputEvent::wheel(1201)}), false},
      {"wheel -32768", cmd(wm::Input{1, 1, wm::InputEvent::wheel(-32768)}), false},
      {"wheel -1200", cmd(wm::Input{1, 1, wm::InputEvent::wheel(-1200)}), true},
      {"secure attention", cmd(wm::Input{1, 1, wm::InputEvent{wm::InputEvent::Type::SecureAttention}}), false},
      {"clipboard of 1 MiB", cmd(wm::ClipboardSet{1, std::string(1'048'576, 'x')}), true},
      {"clipboard one byte more", cmd(wm::ClipboardSet{1, std::string(1'048'577, 'x')}), false},
      {"nonce", cmd(wm::WorkerNonce{1, std::string(32, 'a')}), true},
      {"nonce in capitals", cmd(wm::WorkerNonce{1, std::string(32, 'A')}), false},
      {"tool request (records refuse)", cmd(wm::ToolRequest{1, {1, 1, 1}, 1, 5, R"({"inspect":null})"}), false},
      {"keyframe without configuration",
       [] {
         return media_encodes(wm::ConfiguredKeyframe{1, 1, {64, 64, 64, 64, 64, 64},
                                                     qz_proto::frame_payload::encode(1, std::nullopt, {})});
       },
       false},
      {"keyframe with flag bit 0 clear",
       [] {
         auto p = keyframe_payload();
         p[0] = 0;
         return media_encodes(wm::ConfiguredKeyframe{1, 1, {64, 64, 64, 64, 64, 64}, p});
       },
       false},
      {"the same payload as a frame",
       [] {
         auto p = keyframe_payload();
         p[0] = 0;
         return media_encodes(wm::VideoFrame{1, 2, p});
       },
       true},
      {"configured keyframe", [] { return media_encodes(wm::ConfiguredKeyframe{1, 1, {64, 64, 64, 64, 64, 64}, keyframe_payload()}); },
       true},
      {"geometry pair 8193 wide",
       [] { return media_encodes(wm::ConfiguredKeyframe{1, 1, {8193, 64, 64, 64, 64, 64}, keyframe_payload()}); }, false},
      {"empty cursor", [] {
         std::vector<std::uint8_t> r;
         qz_proto::cursor::encode(qz_proto::cursor::Hidden{}, r);
         return media_encodes(wm::CursorPacket{1, r});
       },
       true},
      {"cursor 256 wide (262,168 bytes)", [] { return media_encodes(wm::CursorPacket{1, cursor_record(256, 256)}); }, true},
      {"cursor 257 wide", [] { return media_encodes(wm::CursorPacket{1, cursor_record(257, 1)}); }, false},
      {"cursor of a wrong id", [] { return media_encodes(wm::CursorPacket{1, cursor_record(8, 8, false)}); }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encodes(), c.valid) << c.name;
}

TEST(WorkerFrames, DecodersRefuseWholeMessages) {
  const auto good = wm::encode_worker_command(wm::Permit{1, {100, 600, 5}, false});
  ASSERT_EQ(good.size(), 35u);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  auto trailing = good;
  trailing.push_back(0);
  const Case cases[] = {
      {"one byte", {0x0A}},
      {"wrong version", with(0, 0x0B)},
      {"command kind 7", {0x0A, 7, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"a bool of 2", with(34, 2)},
      {"epoch 0", [&] {
         auto b = good;
         std::fill(b.begin() + 2, b.begin() + 10, 0);
         return b;
       }()},
      {"one trailing byte", trailing},
      {"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) {
    try {
      (void)wm::decode_worker_command(c.bytes);
      ADD_FAILURE() << c.name << " decoded";
    } catch (const qz_base::IoError& e) {
      EXPECT_EQ(e.message(), "invalid media IPC message") << c.name;
    }
  }
  // An event of kind 4 does not exist.
  EXPECT_THROW((void)wm::decode_worker_event(std::vector<std::uint8_t>{0x0A, 4, 1, 0, 0, 0, 0, 0, 0, 0}),
               qz_base::IoError);
  EXPECT_EQ(wm::decode_worker_command(good), (wm::WorkerCommand{wm::Permit{1, {100, 600, 5}, false}}));
}

// A socket pair for the stream readers.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    ::close(a);
    if (b >= 0) ::close(b);
  }
  void write(std::vector<std::uint8_t> bytes) { qz_host::worker::fdio::write_all(b, bytes); }
  void close_writer() {
    ::close(b);
    b = -1;
  }
};

TEST(WorkerFrames, ReadersRefuseOversizedFramesFromTheirHeader) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> head;  // what the peer writes before closing
    std::function<void(int)> read;
    qz_base::IoKind kind;
  };
  auto command = [](int fd) { (void)wm::read_worker_command(fd); };
  auto media = [](int fd) { (void)wm::read_media_packet(fd); };
  auto le = [](std::uint32_t n, std::initializer_list<std::uint8_t> more) {
    std::vector<std::uint8_t> v{std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
    v.insert(v.end(), more);
    return v;
  };
  const Case cases[] = {
      // The clipboard kind may be 1,048,586 bytes; one more is refused before its body is read.
      {"clipboard one byte over", le(1'048'587, {0x0A, 26}), command, qz_base::IoKind::InvalidData},
      {"small kind over 2048", le(2049, {0x0A, 2}), command, qz_base::IoKind::InvalidData},
      {"wrong version uses 2048", le(2049, {0x0B, 24}), command, qz_base::IoKind::InvalidData},
      {"length 1", le(1, {}), command, qz_base::IoKind::InvalidData},
      {"media length 1", le(1, {}), media, qz_base::IoKind::InvalidData},
      {"media length 8,388,673", le(8'388'673, {}), media, qz_base::IoKind::InvalidData},
      {"two of four length bytes", {9, 0}, command, qz_base::IoKind::UnexpectedEof},
      {"a body cut short", le(10, {0x0A, 5, 1}), command, qz_base::IoKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    Pair p;
    p.write(c.head);
    p.close_writer();
    try {
      c.read(p.a);
      ADD_FAILURE() << c.name << " read";
    } catch (const qz_base::IoError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
  }
}

TEST(WorkerFrames, StreamRoundTrip) {
  Pair p;
  const wm::WorkerCommand sent = wm::ConfigureGroup{3, 4, 5, config(), wm::LinuxUserPrincipal{1000, 9}};
  wm::write_worker_command(p.b, sent);
  EXPECT_EQ(wm::read_worker_command(p.a), sent);
  const wm::MediaPacket frame = wm::VideoFrame{3, 8, keyframe_payload()};
  wm::write_media_packet(p.b, frame);
  EXPECT_EQ(wm::read_media_packet(p.a), frame);
  const wm::WorkerEvent stopped = wm::Stopped{3, 2};
  p.write(wm::encode_worker_event_frame(stopped));
  EXPECT_EQ(wm::read_worker_event(p.a), stopped);
}

}  // namespace
