// The desktop's sound from qz-host to qz-client, both as programs, in one PipeWire world of the
// test's own: a 440 Hz tone played into the host's default sink comes out of the viewer's own
// sink; --no-audio on either side keeps it silent, while the picture still flows.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/packet.hpp"
#include "tests/harness/audio_probe.hpp"
#include "tests/harness/pipewire_env.hpp"
#include "tests/host/host_process.hpp"
#include "base/parse.hpp"
#include "base/runtime.hpp"
#include "tests/host/pictures.hpp"
#include "tests/host/viewer_client.hpp"

namespace {

using qz_test::HostProcess;

// What the viewer's audio trace (QUENZEL_AUDIO_TIMES) tells of its playback: packets played and
// concealed, sequence numbers passed over (late, or dropped from a full buffer), the device's
// underruns, and the time from the first packet played to the last.
struct PlaybackTrace {
  long long played = 0, concealed = 0, skipped = 0, underruns = 0;
  double seconds = 0;
  bool glitched() const { return concealed + skipped + underruns > 0; }
  std::string text() const {
    return "played " + std::to_string(played) + ", concealed " + std::to_string(concealed) + ", skipped " +
           std::to_string(skipped) + ", underruns " + std::to_string(underruns) + " over " + std::to_string(seconds) + " s";
  }
};

PlaybackTrace read_trace(const std::filesystem::path& path) {
  PlaybackTrace t;
  std::ifstream in(path);
  char stage = 0;
  long long a = 0, b = 0, c = 0;
  std::optional<long long> last_sequence, first_at, last_at;
  while (in >> stage >> a >> b >> c) {
    if (stage == 'U') t.underruns = a;  // the count so far
    if (stage != 'P' && stage != 'L') continue;
    if (stage == 'P') {
      ++t.played;
      if (!first_at) first_at = b;
      last_at = b;
    } else {
      ++t.concealed;
    }
    if (last_sequence && a > *last_sequence + 1) t.skipped += a - *last_sequence - 1;
    last_sequence = a;
  }
  if (first_at) t.seconds = static_cast<double>(*last_at - *first_at) / 1e9;
  return t;
}

// Seconds of `s` that hold the sound: tenths of a second with at least a quarter of the energy
// of the loudest one.
double sounding_seconds(const std::vector<double>& s) {
  constexpr std::size_t kWindow = 4800;
  std::vector<double> energy;
  for (std::size_t at = 0; at + kWindow <= s.size(); at += kWindow) {
    double e = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) e += s[i] * s[i];
    energy.push_back(e);
  }
  const double loudest = energy.empty() ? 0 : *std::max_element(energy.begin(), energy.end());
  const auto sounding = std::count_if(energy.begin(), energy.end(), [&](double e) { return loudest > 0 && e >= loudest / 4; });
  return static_cast<double>(sounding) * kWindow / 48000.0;
}

TEST(HostAudio, ToneOnTheHostIsHeardAtTheViewerUnlessEitherSideSaysNoAudio) {
  if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why;
  struct Case {
    std::vector<std::string> host_args;
    std::vector<std::string> viewer_args;
    bool heard;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{"--no-audio"}, {}, false},
      {{}, {"--no-audio"}, false},
  };
  double heard_power = 0;
  for (const auto& c : cases) {
    const std::string label = c.host_args.empty() ? (c.viewer_args.empty() ? "both on" : "viewer --no-audio")
                                                  : "host --no-audio";
    qz_test::PipeWireEnv env;
    qz_test::AudioProbe probe(env);
    qz_test::write_wav(env.dir() / "tone.wav", qz_test::stereo_tone(440, 30.0, 12000), 2);
    qz_test::Child player = env.spawn({"pw-play", (env.dir() / "tone.wav").string()});

    std::vector<std::string> host_args = {"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw"};
    host_args.insert(host_args.end(), c.host_args.begin(), c.host_args.end());
    auto host_env = probe.client_env();
    host_env["DISPLAY"] = "\x01unset";
    HostProcess host(host_args, host_env);
    auto listening = host.line("O qz-host listening on ");
    auto fp = host.line("O fingerprint: ");
    ASSERT_TRUE(listening && fp) << host.all();
    const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);

    const auto recorded_path = env.dir() / "probe.wav";
    const auto recording_from = std::chrono::steady_clock::now();
    ASSERT_TRUE(probe.start_recording(recorded_path)) << "the recorder could not be linked";
    std::vector<std::string> viewer_args = {"--connect", "127.0.0.1:" + std::to_string(banner.port), "--fp",
                                            qz_base::to_hex(banner.fingerprint), "--seconds", "4"};
    viewer_args.insert(viewer_args.end(), c.viewer_args.begin(), c.viewer_args.end());
    auto viewer_env = probe.viewer_env();
    viewer_env["DISPLAY"] = "";
    viewer_env["WAYLAND_DISPLAY"] = "";
    const auto times = env.dir() / "viewer-audio-times";
    viewer_env["QUENZEL_AUDIO_TIMES"] = times.string();
    HostProcess viewer(viewer_args, viewer_env, QZ_CLIENT_BIN);
    EXPECT_EQ(viewer.wait(), 0) << label << "\n" << viewer.all();
    probe.stop_recording();
    const double recording_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - recording_from).count();
    if (c.host_args.empty()) {
      EXPECT_TRUE(host.line("O audio: capturing what this machine is playing (PipeWire sink monitor)")) << host.all();
    }
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0);
    player.stop();

    const auto recorded = qz_test::read_wav(recorded_path);
    ASSERT_TRUE(recorded) << "pw-record wrote no file";
    const auto played = qz_test::dominant_pitch(qz_test::channel(*recorded, 0), 300, 600);
    const auto at_viewer = qz_test::dominant_pitch(qz_test::channel(*recorded, 1), 300, 600);
    ASSERT_TRUE(played && at_viewer) << "less than half a second was recorded";
    // The pitch of the tenths of a second that hold the tone whole. Where the sink has too few of
    // them the recording itself has lost samples all through (the recorder is starved too on a
    // machine loaded enough: 430 Hz on both channels was seen), which moves the pitch of both
    // channels alike: then the viewer's is held to the sink's, and the sink's is not held to the
    // tone. The host's sink carries the tone unbroken, so what of it the recording holds whole
    // tells how whole the sound server kept its streams: 39-43 of 41-45 tenths on an idle machine
    // (the viewer's channel 36-37 of 38-39), 6 of 43 when it was starved beside two whole suites
    // (and the viewer's channel then 2, with a clean playback trace), 21 of 50 beside two
    // sanitizer suites (the viewer's 4 of 32, its trace clean again). A server that late with
    // pw-play's stream is later still with the viewer's (a program many times heavier under the
    // sanitizer), and drops what that stream gave it on time without the viewer knowing: a
    // recording whole in under two thirds of its tenths cannot tell a viewer's broken tone from the
    // server's losses.
    const bool recorded_whole = played->whole_hz.has_value() && 3 * played->whole >= 2 * played->sounding;
    if (!recorded_whole) {
      std::cout << label << ": the sound server lost samples all through (the host's sink whole in " << played->whole
                << " of " << played->sounding << " tenths): the viewer's pitch is held to the sink's\n";
    }
    const double sink_hz = recorded_whole ? *played->whole_hz : played->hz;
    if (recorded_whole) {
      EXPECT_NEAR(sink_hz, 440, 5) << "the host's sink did not carry the tone";
    }
    const double viewer_hz = recorded_whole && at_viewer->whole_hz ? *at_viewer->whole_hz : at_viewer->hz;
    std::cout << label << ": host's sink " << sink_hz << " Hz, whole in " << played->whole << " of "
              << played->sounding << " tenths; viewer's sink " << viewer_hz << " Hz at power " << at_viewer->power
              << ", whole in " << at_viewer->whole << " of " << at_viewer->sounding << " tenths\n";
    if (c.heard) {
      const PlaybackTrace trace = read_trace(times);
      std::cout << label << ": viewer's playback " << trace.text() << "\n";
      // The viewer's jitter buffer keeps its delay bounded: a player that fell behind on a loaded
      // machine loses the oldest packets, and the tone it plays comes out that much shorter and
      // so a little higher where it lost them (446-448 Hz seen beside a build and the whole suite,
      // before the windows that hold a loss were left out). Never lower, and higher only when its
      // trace shows what it lost. A player whose trace shows so many losses that no tenth of its
      // sound is whole (38 of 174 packets made up for, beside the sanitizer build's whole suite)
      // has no pitch to tell; one with a clean trace holds it whole about as often as the host's
      // sink does (36-37 of 37-39 tenths beside 6 busy processes and 5 more of this test, where
      // one that silenced a quarter of its packets held it in 9 of 38). That holds however whole the
      // recording was: a starved sound server does not give such a player back a pitch to tell (432
      // Hz against the sink's 440, from 2 sounding tenths none of them whole, with 40 of 170
      // packets made up for, beside two suites and a build).
      const bool viewer_whole = at_viewer->whole_hz.has_value() && 2 * at_viewer->whole >= at_viewer->sounding;
      const bool judged = viewer_whole || !trace.glitched();
      if (judged) {
        EXPECT_TRUE(!recorded_whole || viewer_whole)
            << label << ": a clean trace, yet the viewer's sink held the tone whole in " << at_viewer->whole << " of "
            << at_viewer->sounding << " tenths: " << trace.text();
        EXPECT_GE(viewer_hz, sink_hz - 5) << label << "\n" << viewer.all();
        EXPECT_LE(viewer_hz, sink_hz + (trace.glitched() ? 20 : 5)) << label << ": " << trace.text() << "\n"
                                                                    << viewer.all();
      }
      heard_power = at_viewer->power;
      EXPECT_GT(heard_power, 0.1 * played->power) << "the tone reached the viewer far too quietly";
      // The tone lasts through the viewer's playback, which itself takes most of its 4 s.
      EXPECT_GE(trace.seconds, 2.5) << label << ": " << trace.text() << "\n" << viewer.all();
      // Through most of it: all of it with a clean trace; with one that shows what the player
      // lost (a machine so loaded that packets came too late), at least what it did play. A
      // device that ran dry loses no sound but puts a gap into it, and each of the gap's two edges
      // can leave a tenth of a second with under a quarter of its sound, uncounted: up to 50 ms
      // less per underrun.
      const double expected = trace.glitched() ? std::min(trace.seconds, 0.020 * double(trace.played)) : trace.seconds;
      const double gaps = 0.050 * double(trace.underruns);
      // What the recording itself missed, which no viewer can help: the host's side plays the tone
      // all along, so whatever of the recording's time it does not sound in, the sound server or
      // the recorder lost on a loaded machine (and the links' first moments).
      const double host_side = sounding_seconds(qz_test::channel(*recorded, 0));
      const double unrecorded = std::max(0.0, recording_seconds - host_side);
      EXPECT_GE(sounding_seconds(qz_test::channel(*recorded, 1)), 0.8 * expected - gaps - unrecorded)
          << label << ": the tone broke off; " << trace.text() << "; the host's side sounded " << host_side
          << " s of the recording's " << recording_seconds << " s";
    } else {
      EXPECT_LT(at_viewer->power, 1e-3 * played->power) << label << ": sound reached the viewer";
    }
    // The picture flowed in every case.
    EXPECT_TRUE(viewer.all().find("frames") != std::string::npos) << viewer.all();
  }
  EXPECT_GT(heard_power, 0);
}

// Decodes `before` pictures, runs `cut`, then decodes `after` more; gives the pictures decoded.
boost::asio::awaitable<int> pictures_across(qz_test::Banner banner, int before, int after, std::function<void()> cut) {
  auto v = co_await qz_test::connect_viewer(banner);
  auto [csend, crecv] = co_await v.connection.open_bi();
  const std::vector<std::uint8_t> tag(1, 1);
  co_await csend.write_all(tag);
  qz_test::PictureReader reader;
  int decoded = 0;
  while (decoded < before + after) {
    (void)co_await reader.next(v.connection);
    if (++decoded == before) cut();
  }
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return decoded;
}

TEST(HostAudio, PictureKeepsFlowingWhenTheSoundServerGoesAway) {
  if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why;
  auto env = std::make_unique<qz_test::PipeWireEnv>();
  qz_test::AudioProbe probe(*env);
  auto host_env = probe.client_env();
  host_env["DISPLAY"] = "\x01unset";
  HostProcess host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw"}, host_env);
  auto listening = host.line("O qz-host listening on ");
  auto fp = host.line("O fingerprint: ");
  ASSERT_TRUE(listening && fp) << host.all();
  const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  int decoded = 0;
  try {
    decoded = rt.block_on(pictures_across(banner, 10, 60, [&] {
      EXPECT_TRUE(host.line("O audio: capturing what this machine is playing (PipeWire sink monitor)")) << host.all();
      env.reset();  // the daemon and its session manager end
    }));
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << host.all();
  }
  rt.shutdown(std::chrono::seconds(5));
  EXPECT_EQ(decoded, 70);
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

// A viewer of the session until the desktop's sound reaches it: its connection, control stream
// open; true once an audio datagram came (the pictures' are passed over).
boost::asio::awaitable<bool> hears(qz_net::quic::Connection c) {
  for (;;) {
    const auto datagram = co_await c.read_datagram();
    if (qz_audio::is_audio_datagram(datagram)) co_return true;
  }
}

// The desktop's sound goes to every media viewer of the session: to one that joined the running
// session as well as to the one that started it.
TEST(HostAudio, AViewerJoiningTheSessionHearsTheDesktopToo) {
  if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why;
  qz_test::PipeWireEnv env;
  qz_test::write_wav(env.dir() / "tone.wav", qz_test::stereo_tone(440, 30.0, 12000), 2);
  qz_test::Child player = env.spawn({"pw-play", (env.dir() / "tone.wav").string()});
  std::map<std::string, std::string> host_env;
  for (const char* k : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    host_env[k] = env.env().at(k);
  }
  host_env["DISPLAY"] = "\x01unset";
  HostProcess host({"--width", "320", "--height", "240", "--port", "0", "--encoder", "sw"}, host_env);
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-listeners", .workers = 2});
  // False when no sound came in a generous 30 s.
  auto within = [&rt](boost::asio::awaitable<bool> op) {
    try {
      return rt.block_on(qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(30), std::move(op)));
    } catch (const qz_base::TimedOut&) {
      return false;
    }
  };
  auto first = rt.block_on(qz_test::connect_viewer(*banner));
  auto first_control = rt.block_on(qz_test::open_control(first));
  ASSERT_TRUE(host.line("O audio: capturing what this machine is playing (PipeWire sink monitor)")) << host.all();
  EXPECT_TRUE(within(hears(first.connection))) << host.all();
  auto further = rt.block_on(qz_test::connect_viewer(*banner));
  auto further_control = rt.block_on(qz_test::open_control(further));
  ASSERT_TRUE(host.line("O viewer + 127.0.0.1:")) << host.all();
  EXPECT_TRUE(within(hears(further.connection))) << host.all();
  for (auto* v : {&first, &further}) {
    v->connection.close(0, "done");
    v->endpoint.close(0, "done");
  }
  rt.shutdown(std::chrono::seconds(5));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
  player.stop();
}

// A session whose only viewer opened nothing but tools (first stream tag 9) is sent no pictures
// and no sound, so the desktop's sound is not captured for it. A media viewer that comes while a
// tools-only viewer is connected joins that session, which keeps the tools-only viewer, and hears
// the desktop.
TEST(HostAudio, NoSoundIsCapturedForAToolsOnlyViewer) {
  if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why;
  qz_test::PipeWireEnv env;
  qz_test::write_wav(env.dir() / "tone.wav", qz_test::stereo_tone(440, 30.0, 12000), 2);
  qz_test::Child player = env.spawn({"pw-play", (env.dir() / "tone.wav").string()});
  std::map<std::string, std::string> host_env;
  for (const char* k : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    host_env[k] = env.env().at(k);
  }
  host_env["DISPLAY"] = "\x01unset";
  HostProcess host({"--width", "320", "--height", "240", "--port", "0", "--encoder", "sw"}, host_env);
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-listeners", .workers = 2});
  // A viewer whose one stream (kept open) is tagged 9.
  struct ToolsOnly {
    qz_test::ViewerLink link;
    qz_net::quic::BiStream stream;
  };
  auto tools_only = [&rt, &banner] {
    ToolsOnly v{rt.block_on(qz_test::connect_viewer(*banner)), {}};
    v.stream = rt.block_on(qz_test::open_tagged(v.link.connection, 9));
    return v;
  };
  // Alone: its session starts and ends without the sound.
  {
    auto alone = tools_only();
    ASSERT_TRUE(host.line_within("O client connected: 127.0.0.1:", std::chrono::seconds(60))) << host.all();
    ASSERT_TRUE(host.line("O encoder built in ")) << host.all();
    alone.link.connection.close(0, "done");
    alone.link.endpoint.close(0, "done");
    ASSERT_TRUE(host.line_within("O waiting for next client", std::chrono::seconds(60))) << host.all();
  }
  for (const char* line : {"O audio: capturing", "E audio disabled"}) {
    EXPECT_EQ(host.all().find(line), std::string::npos) << line << "\n" << host.all();
  }
  // With a tools-only viewer connected, a media viewer comes and hears the desktop.
  auto tools = tools_only();
  ASSERT_TRUE(host.line_within("O client connected: 127.0.0.1:", std::chrono::seconds(60))) << host.all();
  // The media viewer comes once the session's encoder runs.
  ASSERT_TRUE(host.line("O encoder built in ")) << host.all();
  auto media = rt.block_on(qz_test::connect_viewer(*banner));
  auto media_control = rt.block_on(qz_test::open_control(media));
  bool heard = false;
  try {
    heard = rt.block_on(qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(30), hears(media.connection)));
  } catch (const qz_base::TimedOut&) {
  }
  EXPECT_TRUE(heard) << host.all();
  EXPECT_TRUE(host.line("O audio: capturing what this machine is playing (PipeWire sink monitor)")) << host.all();
  const auto closed = tools.link.connection.close_reason();
  EXPECT_FALSE(closed) << closed->code() << " " << closed->reason() << "\n" << host.all();
  if (!closed) {
    const auto joined = host.line("O viewer + 127.0.0.1:");
    EXPECT_TRUE(joined) << host.all();
    if (joined) {
      EXPECT_NE(joined->find(" (now 2 connections)"), std::string::npos) << *joined;
    }
  }
  for (auto* v : {&tools.link, &media}) {
    v->connection.close(0, "done");
    v->endpoint.close(0, "done");
  }
  rt.shutdown(std::chrono::seconds(5));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
  player.stop();
}

}  // namespace
