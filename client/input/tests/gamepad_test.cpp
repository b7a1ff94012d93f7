// The gamepad reader on scripted event devices and the manual clock: what the host hears of
// each controller, slots, hot-plug, activations and rumble.
#include "client/input/gamepad.hpp"

#include <linux/input.h>

#include <deque>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace qz_stream::gamepad_in {
namespace {

namespace in = qz_proto::input;
using namespace std::chrono_literals;

// A scripted controller: its capabilities, the events it will report, and what rumble it played.
struct Script {
  std::string name = "Test Pad";
  // BTN_SOUTH is what makes the reader take a device for a controller; a script without it is
  // skipped.
  std::vector<std::uint16_t> keys = {BTN_SOUTH, BTN_EAST, BTN_START};
  std::vector<std::pair<std::uint16_t, evdev::AbsInfo>> axes;
  std::vector<std::uint16_t> down;
  bool rumble = true;
  bool refuse_nonblocking = false;
  // Handed out one by one. When the queue is empty the device answers Again, which ends the
  // reading for that pass.
  std::deque<evdev::ReadResult> events;
  // Recorded: "upload S W L -> id", "play id 1/0", "erase id".
  std::vector<std::string> ff;
  // Rises with each upload and is never reused after an erase, so the ids in `ff` tell the effects
  // apart.
  std::int16_t next_id = 0;
  // Follows the life of the FakeDevice, so a test can see that the reader closed a device it no
  // longer holds.
  bool open = false;
};

// Shares its Script with the test, which can therefore add events while the reader owns the device
// and read the record after the device is gone.
class FakeDevice final : public evdev::Device {
 public:
  explicit FakeDevice(std::shared_ptr<Script> s) : s_(std::move(s)) { s_->open = true; }
  ~FakeDevice() override { s_->open = false; }
  std::optional<std::string> name() const override {
    // An empty name stands for a device that reports none.
    if (s_->name.empty()) return std::nullopt;
    return s_->name;
  }
  bool has_key(std::uint16_t code) const override {
    return std::find(s_->keys.begin(), s_->keys.end(), code) != s_->keys.end();
  }
  bool has_rumble() const override { return s_->rumble; }
  std::vector<std::pair<std::uint16_t, evdev::AbsInfo>> axes() const override { return s_->axes; }
  std::vector<std::uint16_t> keys_down() const override { return s_->down; }
  void set_nonblocking() override {
    // Throws, as a device that cannot be polled would; the reader is expected to log the text and
    // go on.
    if (s_->refuse_nonblocking) qz_base::fail("Operation not permitted");
  }
  evdev::ReadResult next() override {
    if (s_->events.empty()) return evdev::Again{};
    // Copied before the pop, which destroys the queue's element. A scripted ReadFailure is also
    // given only once.
    auto r = s_->events.front();
    s_->events.pop_front();
    return r;
  }
  std::optional<std::int16_t> upload_rumble(std::uint16_t strong, std::uint16_t weak, std::uint16_t length) override {
    std::int16_t id = s_->next_id++;
    s_->ff.push_back(fmt::format("upload {} {} {} -> {}", strong, weak, length, id));
    return id;
  }
  bool play(std::int16_t id, bool on) override {
    s_->ff.push_back(fmt::format("play {} {}", id, on ? 1 : 0));
    return true;
  }
  void erase(std::int16_t id) override { s_->ff.push_back(fmt::format("erase {}", id)); }

 private:
  std::shared_ptr<Script> s_;
};

// Lists the paths in the order of the map's keys, so the pads of a scan get their slots in a known
// order.
class FakeLayer final : public evdev::Layer {
 public:
  std::map<std::string, std::shared_ptr<Script>> plugged;
  std::vector<std::string> list() override {
    std::vector<std::string> out;
    for (const auto& [path, s] : plugged) out.push_back(path);
    return out;
  }
  std::unique_ptr<evdev::Device> open(const std::string& path) override {
    auto it = plugged.find(path);
    // A path that is no longer plugged gives no device, as when it vanishes between the listing
    // and the opening.
    if (it == plugged.end()) return nullptr;
    return std::make_unique<FakeDevice>(it->second);
  }
  // Returns the shared script, so the test can go on steering the pad even after its path is
  // erased from `plugged`.
  std::shared_ptr<Script> plug(const std::string& path, Script s = {}) {
    auto p = std::make_shared<Script>(std::move(s));
    plugged[path] = p;
    return p;
  }
};

// Stands in for the dispatcher. An empty `epoch` means input is inactive, yet `send` still
// records, so a reader that sends while inactive is caught.
class FakeSink final : public InputSink {
 public:
  std::optional<input_dispatch::Token> epoch;
  std::vector<in::InputMsg> sent;
  void send(in::InputMsg msg) override { sent.push_back(msg); }
  std::optional<input_dispatch::Token> active_epoch() override { return epoch; }
  // What was sent since the last call, without the times.
  std::vector<in::InputMsg> take() {
    auto out = std::move(sent);
    // A moved-from vector has no promised content, so it is cleared before it is used again.
    sent.clear();
    for (auto& m : out) std::visit([](auto& r) {
        // Zeroes the time only in the message types that have one, so that whole messages can be
        // compared with ==.
        if constexpr (requires { r.t_us; }) r.t_us = 0;
      }, m);
    return out;
  }
};

// Splits the log by its error flag. The sink holds `this`, so the object must stay where it is; it
// is declared last and so goes before the two vectors it writes to.
struct Lines {
  std::vector<std::string> out, err;
  qz_base::log::ScopedSink sink{[this](bool error, const std::string& line) { (error ? err : out).push_back(line); }};
};

// The reader is declared last and so destroyed first, while the clock, layer and sink it works
// with still exist.
struct Rig {
  qz_base::ManualClock clock;
  std::shared_ptr<FakeLayer> layer = std::make_shared<FakeLayer>();
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  std::pair<qz_base::Sender<RumbleCommand>, qz_base::Receiver<RumbleCommand>> queue =
      qz_base::bounded_channel<RumbleCommand>(kRumbleQueue);
  // Copies the sender, so the handle keeps working after `start` has moved the receiver into the
  // reader.
  RumbleHandle rumble{queue.first};
  std::unique_ptr<Reader> reader;
  // To be called once per Rig, because it gives the queue's only receiver away.
  void start(ReaderOptions options = {}) {
    reader = std::make_unique<Reader>(sink, layer, std::move(queue.second), options, clock);
  }
};

// An expected report. The fields not named keep their defaults, and the time stays 0 to match what
// FakeSink::take returns.
in::GamepadReport report(std::uint8_t slot, std::uint16_t buttons, std::int16_t lx = 0, std::int16_t ly = 0,
                         std::uint8_t lt = 0) {
  in::GamepadReport r;
  r.slot = slot;
  r.buttons = buttons;
  r.lx = lx;
  r.ly = ly;
  r.lt = lt;
  return r;
}

TEST(GamepadAxes, ScalingTable) {
  struct Row {
    const char* name;
    std::uint16_t code;
    std::optional<std::pair<std::int32_t, std::int32_t>> range;
    std::int32_t value;
    float dead_zone;
    std::int16_t lx, ly;
    std::uint8_t lt;
    std::uint16_t buttons;
  };
  // With a dead zone the rest of the travel is stretched: 50 of 100 is 0.5, (0.5 - 0.1) / 0.9 =
  // 0.444, times 32767 gives 14563. Triggers ignore the dead zone: 512 / 1023 * 255 = 127.6,
  // rounded to 128. The sticks stop at -32767, so both directions reach equally far, and the
  // vertical axis is turned round.
  const Row rows[] = {
      {"50 on -100..100 with dead zone 0.1", ABS_X, std::pair{-100, 100}, 50, 0.1f, 14563, 0, 0, 0},
      {"inside the dead zone", ABS_X, std::pair{-100, 100}, 9, 0.1f, 0, 0, 0, 0},
      {"full left without a range", ABS_X, std::nullopt, -32768, 0.0f, -32767, 0, 0, 0},
      {"an empty range reads 0", ABS_X, std::pair{5, 5}, 5, 0.0f, 0, 0, 0, 0},
      {"stick fully up (minimum) is +32767", ABS_Y, std::pair{0, 255}, 0, 0.0f, 0, 32767, 0, 0},
      {"stick fully down", ABS_Y, std::pair{0, 255}, 255, 0.0f, 0, -32767, 0, 0},
      {"trigger half way", ABS_Z, std::pair{0, 1023}, 512, 0.1f, 0, 0, 128, 0},
      {"trigger past its maximum", ABS_Z, std::pair{0, 255}, 300, 0.0f, 0, 0, 255, 0},
      {"d-pad left", ABS_HAT0X, std::pair{-1, 1}, -1, 0.0f, 0, 0, 0, 0x0004},
      {"d-pad down", ABS_HAT0Y, std::pair{-1, 1}, 1, 0.0f, 0, 0, 0, 0x0002},
  };
  for (const Row& row : rows) {
    // A fresh pad for each row, so a value that lands in the wrong field shows up as a nonzero
    // one.
    Pad pad;
    // Without an entry the pad falls back to a range of its own, which the row "full left without
    // a range" relies on.
    if (row.range) pad.ranges[row.code] = *row.range;
    EXPECT_TRUE(pad.absolute(row.code, row.value, row.dead_zone)) << row.name;
    EXPECT_EQ(pad.lx, row.lx) << row.name;
    EXPECT_EQ(pad.ly, row.ly) << row.name;
    EXPECT_EQ(pad.lt, row.lt) << row.name;
    EXPECT_EQ(pad.buttons, row.buttons) << row.name;
  }
  Pad pad;
  // An axis that has no place in the report returns false and is not an error.
  EXPECT_FALSE(pad.absolute(ABS_MISC, 1, 0.1f));
}

TEST(GamepadReader, APadFoundWhileInactiveIsAnnouncedAtEachActivationAndReportsAsItGoes) {
  Lines lines;
  Rig rig;
  Script s;
  // Each AbsInfo is minimum, maximum and current value: the left stick already stands at 50 when
  // the pad is found.
  s.axes = {{ABS_X, {-100, 100, 50}}, {ABS_Y, {-100, 100, 0}}, {ABS_Z, {0, 255, 0}}, {ABS_HAT0X, {-1, 1, 0}}};
  s.down = {BTN_EAST, BTN_TRIGGER_HAPPY1};
  auto pad = rig.layer->plug("/dev/input/event7", s);
  rig.start({true, 0.1f});
  // The pad is opened and gets its slot while input is inactive; only the announcement has to
  // wait.
  rig.reader->pass();
  EXPECT_EQ(lines.out, std::vector<std::string>{"gamepad: slot 0 connected (Test Pad)"});
  EXPECT_TRUE(rig.sink->take().empty()) << "input is not active: nothing announced";

  rig.sink->epoch = 1;
  rig.reader->pass();
  // The state comes from what the device held when it was opened: BTN_EAST gives 0x1000,
  // BTN_TRIGGER_HAPPY1 adds no bit, and 50 with dead zone 0.1 gives 14563.
  const auto state = report(0, 0x1000, 14563);
  EXPECT_EQ(rig.sink->take(), (std::vector<in::InputMsg>{in::GamepadConnect{0, 0}, state}));

  // Buttons, triggers and the d-pad report per event; stick motion once per pass.
  pad->events = {evdev::Event{EV_KEY, BTN_SOUTH, 1}, evdev::Event{EV_ABS, ABS_X, 0}, evdev::Event{EV_ABS, ABS_Y, -100},
                 evdev::Event{EV_KEY, BTN_C, 1},     evdev::Event{EV_ABS, ABS_Z, 255}, evdev::Event{EV_SYN, SYN_REPORT, 0},
                 evdev::Event{EV_ABS, ABS_HAT0X, 1}};
  // Seven events give four reports. BTN_SOUTH adds 0x0800 while the stick still stands at 14563.
  // The two stick events only change the state, and BTN_C and SYN_REPORT send nothing. The
  // trigger's report carries the new stick values, the d-pad adds 0x0008, and the last report,
  // equal to the one before it, is the pass's single one for stick motion.
  rig.reader->pass();
  // Every report carries the whole state, the sticks' unreported motion too.
  EXPECT_EQ(rig.sink->take(), (std::vector<in::InputMsg>{report(0, 0x1800, 14563), report(0, 0x1800, 0, 32767, 255),
                                                          report(0, 0x1808, 0, 32767, 255),
                                                          report(0, 0x1808, 0, 32767, 255)}));

  // There are no new events here; the changed token alone makes the reader announce the pad.
  rig.sink->epoch = 2;
  rig.reader->pass();
  EXPECT_EQ(rig.sink->take(), (std::vector<in::InputMsg>{in::GamepadConnect{0, 0}, report(0, 0x1808, 0, 32767, 255)}))
      << "a new activation announces the pad again with its whole state";

  rig.sink->epoch.reset();
  pad->events = {evdev::Event{EV_KEY, BTN_SOUTH, 0}};
  rig.reader->pass();
  EXPECT_TRUE(rig.sink->take().empty()) << "nothing reaches an inactive dispatcher";
}

TEST(GamepadReader, FivePadsShareFourSlotsAndAFreedSlotIsReusedLowestFirst) {
  Lines lines;
  Rig rig;
  rig.sink->epoch = 7;
  Script no_south;
  // A left mouse button but no BTN_SOUTH: the device must not use up a slot.
  no_south.keys = {BTN_LEFT};
  rig.layer->plug("/dev/input/event0", no_south);  // a mouse: skipped
  std::vector<std::shared_ptr<Script>> pads;
  // The paths sort as event1 to event5, so the first four pads get slots 0 to 3 and the fifth
  // finds none free.
  for (int i = 1; i <= 5; ++i) pads.push_back(rig.layer->plug("/dev/input/event" + std::to_string(i)));
  rig.start();
  rig.reader->pass();
  EXPECT_EQ(rig.reader->open_pads(), 4u);
  EXPECT_FALSE(pads[4]->open) << "the fifth is closed again";
  EXPECT_FALSE(rig.layer->plugged["/dev/input/event0"]->open);

  // The second pad is unplugged: its next read fails.
  pads[1]->events = {evdev::ReadFailure{"No such device"}};
  // The path has to go as well, or the next scan would open the same pad again and it could take
  // the freed slot.
  rig.layer->plugged.erase("/dev/input/event2");
  // Throws away the four connects and first reports, so the disconnect stands alone in the next
  // check.
  rig.sink->take();
  rig.reader->pass();
  EXPECT_EQ(rig.sink->take(), (std::vector<in::InputMsg>{in::GamepadDisconnect{1, 0}}));
  EXPECT_EQ(rig.reader->open_pads(), 3u) << "only the failing pad goes";
  // Exactly 2 s after the first scan is still too early; the extra millisecond below crosses the
  // limit.
  rig.clock.advance(2s);
  rig.reader->pass();
  EXPECT_EQ(rig.reader->open_pads(), 3u) << "a scan waits more than 2 s";
  rig.clock.advance(1ms);
  rig.reader->pass();
  EXPECT_EQ(rig.reader->open_pads(), 4u);
  EXPECT_TRUE(pads[4]->open);
  // The freed slot is announced like a new pad, with a connect and then a full report, which is
  // blank since this script holds nothing down.
  EXPECT_EQ(rig.sink->take(), (std::vector<in::InputMsg>{in::GamepadConnect{1, 0}, report(1, 0)}))
      << "the fifth pad takes the freed slot 1";
  EXPECT_EQ(lines.out.back(), "gamepad: slot 1 connected (Test Pad)");
}

TEST(GamepadReader, WithoutHotPlugOnlyTheFirstScanCountsAndARefusedPollIsSaid) {
  Lines lines;
  Rig rig;
  Script stubborn;
  stubborn.refuse_nonblocking = true;
  rig.layer->plug("/dev/input/event3", stubborn);
  auto first = rig.layer->plug("/dev/input/event4");
  rig.start({false, 0.1f});
  rig.reader->pass();
  EXPECT_EQ(lines.err, std::vector<std::string>{"gamepad: cannot poll /dev/input/event3: Operation not permitted"});
  rig.layer->plug("/dev/input/event5");
  // The read fails while the path stays plugged, so a later scan would open this pad again. With
  // event5 waiting too, zero open pads can only mean that no second scan took place.
  first->events = {evdev::ReadFailure{"No such device"}};
  rig.reader->pass();
  // Far beyond the 2 s between scans, so the waiting time cannot be the reason that nothing is
  // found.
  rig.clock.advance(10s);
  rig.reader->pass();
  EXPECT_EQ(rig.reader->open_pads(), 0u) << "neither the new pad nor the unplugged one is seen";
}

TEST(GamepadReader, RumbleIsReplacedStoppedAndRefused) {
  Lines lines;
  Rig rig;
  // Active from the start, because the reader drops rumble commands while input is inactive.
  rig.sink->epoch = 1;
  auto pad = rig.layer->plug("/dev/input/event1");
  Script mute;
  mute.rumble = false;
  auto quiet = rig.layer->plug("/dev/input/event2", mute);  // slot 1, no force feedback
  rig.start();
  rig.reader->pass();

  struct Row {
    std::uint8_t slot;
    std::uint16_t duration;
    bool queued;
  };
  // The handle itself refuses slot 4, as slots run from 0 to 3, and a duration above 2000. It does
  // not know what a pad can do, so the command for slot 1 is queued and dropped later by the
  // reader.
  for (const Row& row : {Row{4, 100, false}, Row{0, 2001, false}, Row{0, 2000, true}, Row{1, 100, true}}) {
    EXPECT_EQ(rig.rumble.try_send(row.slot, 255, 1, row.duration), row.queued) << int(row.slot) << " " << row.duration;
  }
  rig.reader->pass();
  // The 8-bit strengths are widened by 257, so that 255 becomes the full 65535 and 1 becomes 257.
  EXPECT_EQ(pad->ff, (std::vector<std::string>{"upload 65535 257 2000 -> 0", "play 0 1"}));
  EXPECT_TRUE(quiet->ff.empty()) << "a pad without rumble drops the command";

  ASSERT_TRUE(rig.rumble.try_send(0, 10, 20, 300));
  rig.reader->pass();
  // The old effect is stopped and erased before the new one is uploaded, so the device holds one
  // effect at a time. 10 * 257 = 2570 and 20 * 257 = 5140.
  EXPECT_EQ(pad->ff, (std::vector<std::string>{"upload 65535 257 2000 -> 0", "play 0 1", "play 0 0", "erase 0",
                                               "upload 2570 5140 300 -> 1", "play 1 1"}))
      << "a new command replaces the running effect";
  ASSERT_TRUE(rig.rumble.try_send(0, 10, 20, 0));
  rig.reader->pass();
  // Six entries so far, and now "play 1 0" and "erase 1"; a further upload would make it more than
  // eight.
  EXPECT_EQ(pad->ff.size(), 8u);
  EXPECT_EQ(pad->ff.back(), "erase 1") << "duration 0 stops the effect and plays nothing";

  ASSERT_TRUE(rig.rumble.try_send(0, 10, 20, 500));
  rig.reader->pass();
  // The effect with id 2 is still running when the token changes, and no new command is needed to
  // end it.
  rig.sink->epoch = 2;
  rig.reader->pass();
  EXPECT_EQ(pad->ff.back(), "erase 2") << "a change of activation stops rumble";
  rig.sink->epoch.reset();
  rig.reader->pass();
  // The queue still accepts the command, since the handle does not look at the activation. The
  // reader drops it in the next pass, so `ff` does not grow.
  ASSERT_TRUE(rig.rumble.try_send(0, 10, 20, 500));
  rig.reader->pass();
  EXPECT_EQ(pad->ff.back(), "erase 2") << "commands are dropped while inactive";

  // The pass above emptied the queue and none runs in between, so these sends fill it exactly.
  for (std::size_t i = 0; i < kRumbleQueue; ++i) rig.rumble.try_send(0, 1, 1, 1);
  EXPECT_FALSE(rig.rumble.try_send(0, 1, 1, 1)) << "a full queue refuses";
}

}  // namespace
}  // namespace qz_stream::gamepad_in
