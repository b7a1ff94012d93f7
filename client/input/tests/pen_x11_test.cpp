// The pen reader over a scripted XInput 2 source: which devices are pens, how valuators become
// pressure, tilt and rotation, buttons, proximity, unplugging, and the epoch that clears fence.
#include "client/input/pen_x11.hpp"

#include <gtest/gtest.h>

namespace qz_stream::pen_x11 {
namespace {

using namespace std::chrono_literals;

class FakeSource final : public XiSource {
 public:
  struct Script {
    std::uint32_t major = 2;
    std::vector<DeviceInfo> devices;
    std::map<std::uint16_t, std::string> tool_types;
    std::deque<XiEvent> events;
    std::vector<std::uint32_t> selected;
    bool fail_scan = false;
    int syncs = 0;
  };
  explicit FakeSource(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::pair<std::uint32_t, std::uint32_t> query_version() override { return {s_->major, 4}; }
  std::vector<DeviceInfo> devices() override {
    if (s_->fail_scan) throw qz_base::Error("query XInput2 devices", qz_base::Error("no reply"));
    return s_->devices;
  }
  std::optional<std::string> tool_type(std::uint16_t d) override {
    auto it = s_->tool_types.find(d);
    if (it == s_->tool_types.end()) return std::nullopt;
    return it->second;
  }
  void select(std::uint32_t w) override { s_->selected.push_back(w); }
  void sync() override { ++s_->syncs; }
  std::optional<XiEvent> poll() override {
    if (s_->events.empty()) return std::nullopt;
    auto e = s_->events.front();
    s_->events.pop_front();
    return e;
  }

 private:
  std::shared_ptr<Script> s_;
};

DeviceInfo stylus(std::uint16_t id) {
  // Labels differ from the compared texts in case only.
  return DeviceInfo{id, true, true,
                    {{0, "Abs X", 0, 1000}, {1, "Abs Y", 0, 1000}, {2, "Abs Pressure", 0, 2047},
                     {3, "ABS TILT X", -64, 63}, {4, "Abs Tilt Y", -64, 63}, {5, "Abs Z", -900, 899}}};
}

XiEvent motion(std::uint16_t source, std::vector<std::pair<int, double>> valuators, std::uint8_t buttons = 0) {
  XiEvent e;
  e.kind = EventKind::Motion;
  e.window = 0x400001;
  e.source = source;
  e.buttons = buttons;
  e.x = 10.5;
  e.y = 20.25;
  for (auto [n, v] : valuators) {
    if (e.valuator_mask.size() <= static_cast<std::size_t>(n / 32)) e.valuator_mask.resize(n / 32 + 1);
    e.valuator_mask[n / 32] |= 1u << (n % 32);
    e.values.push_back(v);
  }
  return e;
}

struct Rig {
  qz_base::ManualClock clock;
  std::shared_ptr<FakeSource::Script> script = std::make_shared<FakeSource::Script>();
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  std::pair<qz_base::UnboundedSender<PenSample>, qz_base::Receiver<PenSample>> samples =
      qz_base::unbounded_channel<PenSample>();
  std::optional<input_dispatch::Token> dispatcher = 5;
  std::unique_ptr<Reader> reader;
  void start() {
    reader = std::make_unique<Reader>(std::make_unique<FakeSource>(script), shared, samples.first,
                                      [this] { return dispatcher; }, clock);
    reader->start();
    reader->handle(Register{0x400001, 77});
  }
  std::vector<PenSample> take() {
    std::vector<PenSample> out;
    for (;;) {
      auto r = samples.second.try_recv();
      if (r.status != qz_base::RecvStatus::Value) return out;
      out.push_back(*r.value);
    }
  }
};

TEST(PenReader, OnlyEnabledPointerDevicesWithPressureArePensAndTheToolTypeMarksErasers) {
  Rig rig;
  DeviceInfo tilt_only{9, true, true, {{0, "Abs Tilt X", -64, 63}}};
  DeviceInfo disabled = stylus(10);
  disabled.enabled = false;
  DeviceInfo master = stylus(11);
  master.slave_pointer = false;
  rig.script->devices = {tilt_only, disabled, master, stylus(12), stylus(13)};
  rig.script->tool_types = {{13, "ERASER"}, {12, "STYLUS"}};
  rig.start();
  EXPECT_TRUE(rig.shared->available.load());
  EXPECT_EQ(rig.script->selected, std::vector<std::uint32_t>{0x400001});
  for (std::uint16_t id : {9, 10, 11, 12, 13}) rig.reader->handle(motion(id, {{2, 1024}}));
  auto got = rig.take();
  ASSERT_EQ(got.size(), 2u) << "devices 9, 10 and 11 are no pens";
  EXPECT_FALSE(got[0].eraser);
  EXPECT_TRUE(got[1].eraser);
}

TEST(PenReader, ValuatorTable) {
  struct Row {
    const char* name;
    std::vector<std::pair<int, double>> valuators;
    std::uint16_t pressure;
    std::int16_t tilt_x, tilt_y, rotation;
  };
  const Row rows[] = {
      {"pressure 1024 of 0..2047", {{2, 1024}}, 32784, 0, 0, 0},
      {"tilt at its minimum", {{3, -64}}, 0, -32767, 0, 0},
      {"tilt y at its maximum, rotation at its middle", {{4, 63}, {5, -0.5}}, 0, 0, 32767, 0},
      {"rotation at its minimum", {{5, -900}}, 0, 0, 0, -180},
      {"past the range: clamped", {{2, 99999}}, 65535, 0, 0, 0},
      {"an unknown valuator changes nothing", {{7, 5}}, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.script->devices = {stylus(12)};
    rig.start();
    rig.reader->handle(motion(12, row.valuators));
    auto got = rig.take();
    ASSERT_EQ(got.size(), 1u) << row.name;
    EXPECT_EQ(got[0].pressure, row.pressure) << row.name;
    EXPECT_EQ(got[0].tilt_x, row.tilt_x) << row.name;
    EXPECT_EQ(got[0].tilt_y, row.tilt_y) << row.name;
    EXPECT_EQ(got[0].rotation, row.rotation) << row.name;
    EXPECT_TRUE(got[0].in_range) << row.name;
    EXPECT_EQ(got[0].window_id, 77u) << row.name;
    EXPECT_TRUE(got[0].dispatcher_epoch == input_dispatch::Token{5}) << row.name;
  }
}

TEST(PenReader, TipPressLeaveOnceAndUnplugging) {
  Rig rig;
  rig.script->devices = {stylus(12)};
  rig.start();
  XiEvent press = motion(12, {{2, 2047}}, 0);  // the mask still shows the tip up
  press.kind = EventKind::ButtonPress;
  press.detail = 1;
  rig.reader->handle(press);
  XiEvent side = motion(12, {}, 0x02);
  side.kind = EventKind::ButtonPress;
  side.detail = 3;
  rig.reader->handle(side);
  auto got = rig.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].change, (ButtonChange{Button::Tip, true}));
  EXPECT_TRUE(got[0].tip);
  EXPECT_EQ(got[0].pressure, 65535);
  EXPECT_EQ(got[1].change, (ButtonChange{Button::Barrel, true}));
  EXPECT_TRUE(got[1].tip && got[1].barrel);
  EXPECT_TRUE(rig.shared->pen_active.load());

  XiEvent leave;
  leave.kind = EventKind::Leave;
  leave.window = 0x400001;
  leave.source = 12;
  rig.reader->handle(leave);
  rig.reader->handle(leave);
  got = rig.take();
  ASSERT_EQ(got.size(), 1u) << "a second leave sends nothing";
  EXPECT_FALSE(got[0].in_range);
  EXPECT_EQ(got[0].pressure, 0);
  EXPECT_FALSE(got[0].tip || got[0].barrel || got[0].barrel2);
  EXPECT_FALSE(got[0].change);
  EXPECT_EQ(got[0].x, 10.5) << "the last position";
  EXPECT_FALSE(rig.shared->pen_active.load());

  // Back in range, then the tablet goes: the next scan (a second on) sends the leave.
  XiEvent enter = motion(12, {}, 0);
  enter.kind = EventKind::Enter;
  rig.reader->handle(enter);
  EXPECT_EQ(rig.take().size(), 1u);
  rig.script->devices.clear();
  qz_base::Receiver<Command> no_commands = qz_base::unbounded_channel<Command>().second;
  rig.clock.advance(999ms);
  rig.reader->round(no_commands);
  EXPECT_TRUE(rig.take().empty());
  EXPECT_TRUE(rig.shared->available.load());
  rig.clock.advance(1ms);
  rig.reader->round(no_commands);
  got = rig.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].in_range);
  EXPECT_FALSE(rig.shared->available.load());

  // A failed scan changes nothing; an ordinary mouse over the window sends nothing.
  rig.script->devices = {stylus(12), DeviceInfo{2, true, true, {{0, "Rel X", 0, 0}}}};
  rig.clock.advance(1s);
  rig.reader->round(no_commands);
  rig.script->fail_scan = true;
  rig.clock.advance(1s);
  rig.reader->round(no_commands);
  EXPECT_TRUE(rig.shared->available.load());
  rig.reader->handle(motion(2, {{0, 3}}));
  rig.reader->handle(motion(12, {}) /* over a window nobody registered */);
  EXPECT_EQ(rig.take().size(), 1u);
}

TEST(PenReader, AClearFencesEverySampleMadeBeforeIt) {
  Rig rig;
  rig.script->devices = {stylus(12)};
  rig.start();
  rig.reader->handle(motion(12, {{2, 100}}));
  // The window thread raises the pending count before it queues the clear: samples made
  // meanwhile are dropped.
  rig.shared->pending_clears.fetch_add(1);
  rig.reader->handle(motion(12, {{2, 200}}));
  auto ack = std::make_shared<std::promise<void>>();
  auto acked = ack->get_future();
  rig.script->events = {motion(12, {{2, 300}})};  // queued at the server: discarded by the clear
  rig.reader->handle(ClearActive{ack});
  EXPECT_EQ(acked.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(rig.script->syncs, 1);
  EXPECT_EQ(rig.shared->epoch.load(), 1u);
  EXPECT_EQ(rig.shared->pending_clears.load(), 0u);
  rig.reader->handle(motion(12, {{2, 400}}));
  auto got = rig.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].reader_epoch, 0u);
  EXPECT_EQ(got[1].reader_epoch, 1u);

  // What the window thread takes: the current reader epoch and dispatcher epoch only.
  Listener listener = Listener::spawn_with(std::make_unique<FakeSource>(rig.script),
                                               [] { return std::optional<input_dispatch::Token>(); });
  PenSample fresh = got[1];
  fresh.reader_epoch = listener.epoch();
  EXPECT_TRUE(listener.accepts(fresh, 5));
  EXPECT_FALSE(listener.accepts(fresh, 6)) << "another activation";
  fresh.dispatcher_epoch.reset();
  EXPECT_FALSE(listener.accepts(fresh, 5)) << "made while input was not active";
  PenSample old = got[1];
  old.reader_epoch = listener.epoch() + 1;
  EXPECT_FALSE(listener.accepts(old, 5));
}

TEST(PenListener, WindowHandlesAreCheckedBeforeAnythingIsQueued) {
  Listener listener = Listener::spawn_with(std::make_unique<FakeSource>(std::make_shared<FakeSource::Script>()),
                                           [] { return std::optional<input_dispatch::Token>(); });
  struct Row {
    NativeWindow window;
    std::string error;
  };
  const Row rows[] = {
      {{NativeWindow::Kind::Xlib, 0x1'0000'0000ull, 1}, "X11 window id out of range"},
      {{NativeWindow::Kind::Wayland, 5, 1}, "Wayland window: enhanced pen needs an X11 session"},
      {{NativeWindow::Kind::Other, 5, 1}, "Wayland window: enhanced pen needs an X11 session"},
  };
  for (const Row& row : rows) {
    try {
      listener.register_window(row.window);
      ADD_FAILURE() << row.error;
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(e.chain(), row.error);
    }
  }
  listener.register_window({NativeWindow::Kind::Xcb, 0x400001, 1});
}

}  // namespace
}  // namespace qz_stream::pen_x11
