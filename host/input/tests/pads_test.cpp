// The virtual pads against the recording uinput stand-in: the nineteen events of a report, the
// slot life cycle, and force feedback from a game reaching the owning viewer's cursor queue.
#include "host/input/pads.hpp"

#include <linux/input.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace qz_stream::inject_gamepad {
namespace {

namespace in = qz_proto::input;
using uinput::Event;

// Collects log lines, errors apart from ordinary ones. The tests compare whole vectors, so an
// unexpected extra message fails them too. It is declared before the pads, and so outlives them
// and whatever they log while being destroyed.
struct Lines {
  std::vector<std::string> out, err;
  qz_base::log::ScopedSink sink{[this](bool error, const std::string& line) { (error ? err : out).push_back(line); }};
};

// One report to an empty slot must create the device and then write the full state, released
// buttons included.
TEST(VirtualPads, AReportWithoutConnectMakesThePadAndWritesItsWholeState) {
  Lines lines;
  auto factory = std::make_shared<uinput::RecordingFactory>();
  Pads pads(factory);
  in::GamepadReport r;
  r.slot = 2;
  // South, start, left shoulder, d-pad up and right.
  r.buttons = 0x0800 | 0x0010 | 0x0100 | 0x0001 | 0x0008;
  r.lx = -32768;
  // The Y axes are inverted on the way out. Negating -32768 gives 32768, one too many for 16 bits,
  // so 32767 is expected; ry below takes the plain path, from 32767 to -32767.
  r.ly = -32768;  // full down: its negation does not fit in 16 bits
  r.rx = 1234;
  r.ry = 32767;
  r.lt = 255;
  r.rt = 7;
  pads.handle(r);
  ASSERT_TRUE(pads.live(2));
  // The recorded device is looked up by name, and the name ends in the slot number.
  auto& dev = factory->device("Quenzel Gamepad 2");
  EXPECT_EQ(dev.spec.vendor, 0x045E);
  EXPECT_EQ(dev.spec.product, 0x028E);
  EXPECT_EQ(dev.spec.version, 0x0114);
  // The number of effects the device offers to games; a later test fills all 16 and is refused the
  // next.
  EXPECT_EQ(dev.spec.ff_effects_max, 16u);
  // Eleven buttons, six axes and two hat axes make the nineteen events, closed by SYN_REPORT,
  // which tells readers that the state is complete. D-pad up is -1 on HAT0Y and right is 1 on
  // HAT0X.
  EXPECT_EQ(dev.events, (std::vector<Event>{{EV_KEY, BTN_SOUTH, 1},
                                            {EV_KEY, BTN_EAST, 0},
                                            {EV_KEY, BTN_WEST, 0},
                                            {EV_KEY, BTN_NORTH, 0},
                                            {EV_KEY, BTN_TL, 1},
                                            {EV_KEY, BTN_TR, 0},
                                            {EV_KEY, BTN_SELECT, 0},
                                            {EV_KEY, BTN_START, 1},
                                            {EV_KEY, BTN_MODE, 0},
                                            {EV_KEY, BTN_THUMBL, 0},
                                            {EV_KEY, BTN_THUMBR, 0},
                                            {EV_ABS, ABS_X, -32768},
                                            {EV_ABS, ABS_Y, 32767},
                                            {EV_ABS, ABS_RX, 1234},
                                            {EV_ABS, ABS_RY, -32767},
                                            {EV_ABS, ABS_Z, 255},
                                            {EV_ABS, ABS_RZ, 7},
                                            {EV_ABS, ABS_HAT0X, 1},
                                            {EV_ABS, ABS_HAT0Y, -1},
                                            {EV_SYN, SYN_REPORT, 0}}));
  EXPECT_EQ(lines.out, std::vector<std::string>{"gamepad: slot 2 is live (uinput)"});
}

// One slot is taken through refusal, disconnect, creation and failure. The steps depend on each
// other, and the log is checked as a whole at the end.
TEST(VirtualPads, SlotLifeCycleTable) {
  Lines lines;
  auto factory = std::make_shared<uinput::RecordingFactory>();
  Pads pads(factory);
  in::GamepadReport r1;
  r1.slot = 1;
  pads.handle(in::GamepadConnectTyped{1, in::GamepadKind::DualShock4, 0});
  pads.handle(r1);
  EXPECT_FALSE(pads.live(1)) << "reports of a refused kind are ignored";
  // Asking again for the refused kind logs again, which accounts for the second of the three
  // refusal lines below.
  pads.handle(in::GamepadConnectTyped{1, in::GamepadKind::DualShock4, 0});
  pads.handle(in::GamepadDisconnect{1, 0});  // an empty slot still says it was removed
  pads.handle(r1);
  EXPECT_TRUE(pads.live(1)) << "after a disconnect the slot takes reports again";
  pads.handle(in::GamepadConnect{1, 0});
  EXPECT_EQ(factory->created(), 1u) << "a live slot is not made twice";
  pads.handle(in::GamepadConnectTyped{1, in::GamepadKind::DualShock4, 0});
  // Cleared so that an empty list afterwards proves the next report was not written.
  factory->clear_events();
  pads.handle(r1);
  EXPECT_TRUE(pads.live(1)) << "a live pad stays when its slot is refused...";
  EXPECT_TRUE(factory->device("Quenzel Gamepad 1").events.empty()) << "...but gets no reports";
  pads.handle(in::GamepadConnect{4, 0});
  in::GamepadReport r5;
  r5.slot = 5;
  pads.handle(r5);
  // This disconnect must not log a removal either: the list at the end holds just the one for slot
  // 1.
  pads.handle(in::GamepadDisconnect{7, 0});
  EXPECT_EQ(factory->created(), 1u) << "slots above 3 do nothing";

  factory->device("Quenzel Gamepad 1").fail_writes = true;
  // Without this connect the slot would still be refusing reports, and the next one would not
  // reach the failing write.
  pads.handle(in::GamepadConnect{1, 0});  // clears the refusal
  pads.handle(r1);
  EXPECT_FALSE(pads.live(1)) << "a write failure empties the slot";
  // The failure flag was set on the old device, so the new one, made under the same name, accepts
  // writes.
  pads.handle(r1);
  EXPECT_TRUE(pads.live(1)) << "the next report makes a fresh pad";
  EXPECT_EQ(factory->created(), 2u);

  const std::string refusal = "gamepad: Linux host does not support DualShock4 virtual pads";
  EXPECT_EQ(lines.err, (std::vector<std::string>{refusal, refusal, refusal,
                                                 "gamepad: emit failed: write uinput events: Input/output error"}));
  // The slot lost to the write failure gives no "removed" line. It shows up among the errors, and
  // then as a second "is live".
  EXPECT_EQ(lines.out, (std::vector<std::string>{"gamepad: slot 1 removed", "gamepad: slot 1 is live (uinput)",
                                                 "gamepad: slot 1 is live (uinput)"}));
}

// Runs the whole way back: effects queued on the device, the pad's effect table, the arbiter's
// choice of viewer and that viewer's queue.
TEST(VirtualPads, ForceFeedbackReachesTheOwningViewer) {
  Lines lines;
  auto factory = std::make_shared<uinput::RecordingFactory>();
  Pads pads(factory);
  host_input::InputOwnership ownership;
  auto [a_tx, a_rx] = qz_base::bounded_channel<qz_proto::cursor::CursorMsg>(8);
  auto [b_tx, b_rx] = qz_base::bounded_channel<qz_proto::cursor::CursorMsg>(8);
  std::vector<in::InputMsg> out;
  in::GamepadReport r;
  r.slot = 0;
  ownership.apply_into(host_input::RegisterFeedback{1, a_tx}, out);
  ownership.apply_into(host_input::RegisterFeedback{2, b_tx}, out);
  ownership.apply_into(host_input::Input{1, r}, out);
  // Each call replaces the contents of out, so just B's report remains to be handed to the pads.
  // That is enough to create pad 0.
  ownership.apply_into(host_input::Input{2, r}, out);  // B reported last: B drives pad 0
  for (const auto& m : out) pads.handle(m);
  ASSERT_TRUE(pads.live(0));

  const std::string pad = "Quenzel Gamepad 0";
  // The fields are the request number, the effect id (-1 asks for a new one), whether the effect
  // can be played as rumble, the strong and weak strengths, and the length.
  factory->queue(pad, uinput::FfUpload{7, -1, true, 65535, 32768, 5000});  // a new effect: id 0
  factory->queue(pad, uinput::FfUpload{8, -1, false, 0, 0, 100});          // periodic: refused
  factory->queue(pad, uinput::FfPlay{0, 1});
  factory->queue(pad, uinput::FfPlay{1, 1});  // the refused effect has no id: ignored
  factory->queue(pad, uinput::FfPlay{0, 0});
  // Updating effect 0 sends nothing to the viewer by itself; the new strengths are heard at the
  // next play.
  factory->queue(pad, uinput::FfUpload{9, 0, true, 257, 514, 40});  // an update of effect 0
  factory->queue(pad, uinput::FfPlay{0, 1});
  factory->queue(pad, uinput::FfErase{10, 0});
  factory->queue(pad, uinput::FfPlay{0, 1});  // erased: ignored
  // One call works through everything queued above, in order.
  pads.poll_feedback(ownership);

  using Answer = uinput::RecordingFactory::Answer;
  // Uploads and erases are answered under their request number, plays are not. The last two values
  // are the effect id and the result: -22 is -EINVAL, and the refused effect keeps the id -1.
  EXPECT_EQ(factory->answers(),
            (std::vector<Answer>{{pad, uinput::FfUpload{7, -1, true, 65535, 32768, 5000}, 0, 0},
                                 {pad, uinput::FfUpload{8, -1, false, 0, 0, 100}, -1, -22},
                                 {pad, uinput::FfUpload{9, 0, true, 257, 514, 40}, 0, 0},
                                 {pad, uinput::FfErase{10, 0}, 0, 0}}));
  std::vector<qz_proto::cursor::CursorMsg> got;
  while (auto m = b_rx.try_recv().value) got.push_back(*m);
  using qz_proto::cursor::Kind5;
  // Strengths are divided by 257 and cut down to whole numbers: 65535 gives 255, 32768 gives 127,
  // 257 gives 1 and 514 gives 2. The length 5000 is capped at 2000, which matters because the
  // arbiter refuses a rumble of 2500. Stopping an effect is sent as a rumble of all zeros.
  EXPECT_EQ(got, (std::vector<qz_proto::cursor::CursorMsg>{Kind5{0, 255, 127, 2000}, Kind5{0, 0, 0, 0},
                                                           Kind5{0, 1, 2, 40}}));
  EXPECT_EQ(a_rx.try_recv().status, qz_base::RecvStatus::Empty) << "the viewer that does not drive the pad hears nothing";
}

TEST(VirtualPads, AFullEffectTableIsRefusedAndAReadFailureKeepsThePad) {
  Lines lines;
  auto factory = std::make_shared<uinput::RecordingFactory>();
  Pads pads(factory);
  host_input::InputOwnership ownership;
  pads.handle(in::GamepadConnect{3, 0});
  const std::string pad = "Quenzel Gamepad 3";
  // One upload more than the 16 effects the device declares. Ids are given from 0, so the
  // sixteenth gets 15.
  for (std::uint32_t i = 0; i < 17; ++i) factory->queue(pad, uinput::FfUpload{i, -1, true, 1, 1, 1});
  pads.poll_feedback(ownership);
  auto answers = factory->answers();
  ASSERT_EQ(answers.size(), 17u);
  EXPECT_EQ(answers[15].effect_id, 15);
  EXPECT_EQ(answers[15].result, 0);
  EXPECT_EQ(answers[16].result, -22) << "the seventeenth effect finds no room";

  // A failed read is logged and the pad stays, unlike a failed write, which empties the slot.
  factory->device(pad).fail_reads = true;
  pads.poll_feedback(ownership);
  EXPECT_TRUE(pads.live(3));
  // The full list of errors, so the refused seventeenth upload has logged nothing.
  EXPECT_EQ(lines.err, std::vector<std::string>{"gamepad: feedback read failed: read uinput feedback: No such device"});
}

TEST(VirtualPads, TheRealLayerWithoutUinputSaysSoOnceAndKeepsTrying) {
  // Where the device can be opened, this test would create real pads on the machine.
  if (access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "/dev/uinput is writable here";
  Lines lines;
  Pads pads(uinput::system_factory());
  in::GamepadReport r;
  // Three reports for slot 0 and a connect for slot 1 make four attempts, which together may log
  // one line.
  for (int i = 0; i < 3; ++i) pads.handle(r);
  pads.handle(in::GamepadConnect{1, 0});
  EXPECT_FALSE(pads.live(0));
  ASSERT_EQ(lines.err.size(), 1u);
  // Searching backwards from position 0 matches at the very start or not at all. The system's own
  // error text follows this prefix and differs between machines, so it is left out of the
  // comparison.
  EXPECT_EQ(lines.err[0].rfind("gamepad: cannot create a virtual pad (open /dev/uinput: ", 0), 0u) << lines.err[0];
  EXPECT_NE(lines.err[0].find("). /dev/uinput needs MODE=0660 GROUP=input and this user in group input"),
            std::string::npos);
}

}  // namespace
}  // namespace qz_stream::inject_gamepad
