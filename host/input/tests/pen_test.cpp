// The virtual stylus against the recording uinput stand-in (exact event sequences), and the real
// layer on this machine, which has no /dev/uinput: one message, and later records are ignored.
#include "host/input/pen.hpp"

#include <linux/input.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace qz_stream::inject_pen_linux {
namespace {

namespace in = qz_proto::input;
using uinput::Event;

// The sink's lambda holds a pointer to this object, so it has to stay where it was built. The sink
// is declared last and is therefore destroyed first, while the vectors it writes to still exist.
struct Lines {
  std::vector<std::string> out, err;
  qz_base::log::ScopedSink sink{[this](bool error, const std::string& line) { (error ? err : out).push_back(line); }};
};

// A pen hovering in range: no tip, pressure, tilt, rotation or buttons unless the test sets them.
in::Pen pen(std::uint16_t x, std::uint16_t y) {
  in::Pen p;
  p.x = x;
  p.y = y;
  p.in_range = true;
  return p;
}

// The full state written for a pen record, in the exact order expected. The values table reads
// single entries by position: 0 is X, 2 pressure, 3 tilt X, 5 rotation (carried on ABS_Z), 8 touch
// and 9 the first side button.
std::vector<Event> report_events(std::int32_t x, std::int32_t y, std::int32_t pressure, std::int32_t tx,
                                 std::int32_t ty, std::int32_t rot, int tool_pen, int rubber, int touch, int stylus,
                                 int stylus2) {
  return {{EV_ABS, ABS_X, x},           {EV_ABS, ABS_Y, y},           {EV_ABS, ABS_PRESSURE, pressure},
          {EV_ABS, ABS_TILT_X, tx},     {EV_ABS, ABS_TILT_Y, ty},     {EV_ABS, ABS_Z, rot},
          {EV_KEY, BTN_TOOL_PEN, tool_pen}, {EV_KEY, BTN_TOOL_RUBBER, rubber}, {EV_KEY, BTN_TOUCH, touch},
          {EV_KEY, BTN_STYLUS, stylus}, {EV_KEY, BTN_STYLUS2, stylus2}, {EV_SYN, SYN_REPORT, 0}};
}

TEST(VirtualPen, FirstRecordMakesTheDeviceOnceAndWritesElevenEventsAndAReport) {
  Lines lines;
  auto factory = std::make_shared<uinput::RecordingFactory>();
  Pen p(factory);
  // The arguments after the record are the size of the root, then the origin and size of the area
  // the pen's coordinates refer to. Here that area is the whole root.
  p.report(in::MouseMoveAbs{1, 2, 3}, 1920, 1080, 0, 0, 1920, 1080);
  EXPECT_EQ(factory->created(), 0u) << "only a pen record makes the stylus";

  in::Pen touch = pen(65535, 0);
  touch.tip = true;
  touch.pressure = 40000;
  touch.tilt_x = 32767;
  touch.tilt_y = -32767;
  // 190 lies outside the range -180 to 179 and is expected as 190 - 360 = -170.
  touch.rotation = 190;
  touch.barrel = true;
  p.report(touch, 1920, 1080, 0, 0, 1920, 1080);
  // An identical record is written out in full again; the stylus does not filter out repeats.
  p.report(touch, 1920, 1080, 0, 0, 1920, 1080);
  ASSERT_EQ(factory->created(), 1u);
  auto& dev = factory->device("Quenzel Virtual Pen");
  EXPECT_EQ(dev.spec.vendor, 0x1D6B);
  EXPECT_EQ(dev.spec.product, 0x515A);
  EXPECT_EQ(dev.spec.bus, BUS_USB);
  // Tilt is scaled from 32767 down to 64, and the barrel button appears as BTN_STYLUS.
  auto one = report_events(65535, 0, 40000, 64, -64, -170, 1, 0, 1, 1, 0);
  std::vector<Event> two = one;
  two.insert(two.end(), one.begin(), one.end());
  EXPECT_EQ(dev.events, two);
  EXPECT_EQ(lines.out, std::vector<std::string>{"pen: virtual stylus active (uinput)"});
}

TEST(VirtualPen, ValuesTable) {
  struct Row {
    const char* name;
    in::Pen record;
    std::uint32_t root_w;
    double x0, width;
    std::int32_t abs_x, pressure, tilt_x, rotation;
    int touch, stylus;
  };
  // The tip, pressure and side button are all set on a pen that is out of range, and all of them
  // must come out as 0.
  in::Pen hover_tip = pen(0, 0);
  hover_tip.tip = true;
  hover_tip.in_range = false;
  hover_tip.pressure = 5000;
  hover_tip.barrel = true;
  // 180 and -180 are the same angle, and -180 is the form written.
  in::Pen r180 = pen(0, 0);
  r180.rotation = 180;
  in::Pen rm180 = pen(0, 0);
  rm180.rotation = -180;
  in::Pen half = pen(0, 0);
  in::Pen tilt = pen(65535, 0);
  tilt.tilt_x = -32767;
  // For the right half, x 0 is root pixel 960. The last column, 1919, maps to 65535, so 960 *
  // 65535 / 1919 = 32784.6, rounded to 32785. A root one pixel wide would make that divisor 0, so
  // the position is 0 instead.
  const Row rows[] = {
      {"tip out of range: no touch, no pressure, no side button", hover_tip, 1920, 0, 1920, 0, 0, 0, 0, 0, 0},
      {"rotation 180 folds to -180", r180, 1920, 0, 1920, 0, 0, 0, -180, 0, 0},
      {"rotation -180 stays", rm180, 1920, 0, 1920, 0, 0, 0, -180, 0, 0},
      {"the right half of the root: x 0 is 32785", half, 1920, 960, 960, 32785, 0, 0, 0, 0, 0},
      {"tilt -32767 is -64, the last column is 65535", tilt, 1920, 0, 1920, 65535, 0, -64, 0, 0, 0},
      {"a root one pixel wide has no position", tilt, 1, 0, 1, 0, 0, -64, 0, 0, 0},
  };
  for (const auto& row : rows) {
    // A new factory and pen for each row, so that the tool or state of the row before cannot add
    // events.
    auto factory = std::make_shared<uinput::RecordingFactory>();
    Lines lines;
    Pen p(factory);
    p.report(row.record, row.root_w, 1080, row.x0, 0, row.width, 1080);
    auto events = factory->device("Quenzel Virtual Pen").events;
    // Must hold before the entries are read by index. Twelve also means that no lift was written
    // ahead of the state.
    ASSERT_EQ(events.size(), 12u) << row.name;
    EXPECT_EQ(events[0].value, row.abs_x) << row.name;
    EXPECT_EQ(events[2].value, row.pressure) << row.name;
    EXPECT_EQ(events[3].value, row.tilt_x) << row.name;
    EXPECT_EQ(events[5].value, row.rotation) << row.name;
    EXPECT_EQ(events[8].value, row.touch) << row.name;
    EXPECT_EQ(events[9].value, row.stylus) << row.name;
  }
}

TEST(VirtualPen, TipToEraserInRangeLiftsThePenToolFirstButNotAfterLeavingRange) {
  auto factory = std::make_shared<uinput::RecordingFactory>();
  Lines lines;
  Pen p(factory);
  in::Pen tip = pen(0, 0);
  tip.tip = true;
  tip.pressure = 100;
  // The tip stays set; just the tool changes, while the pen remains in range.
  in::Pen eraser = tip;
  eraser.eraser = true;
  p.report(tip, 2, 2, 0, 0, 2, 2);
  factory->clear_events();
  p.report(eraser, 2, 2, 0, 0, 2, 2);
  // The lift ends with its own SYN_REPORT, so readers see the pen tool leave before the eraser
  // arrives in a second, complete report.
  std::vector<Event> expected = {{EV_ABS, ABS_PRESSURE, 0}, {EV_KEY, BTN_TOUCH, 0},    {EV_KEY, BTN_STYLUS, 0},
                                 {EV_KEY, BTN_STYLUS2, 0},  {EV_KEY, BTN_TOOL_PEN, 0}, {EV_SYN, SYN_REPORT, 0}};
  auto rest = report_events(0, 0, 100, 0, 0, 0, 0, 1, 1, 0, 0);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(factory->device("Quenzel Virtual Pen").events, expected);

  // Leaving range puts the eraser away, so the pen tip that comes next has nothing left to lift
  // and writes its twelve events alone.
  in::Pen away = eraser;
  away.in_range = false;
  p.report(away, 2, 2, 0, 0, 2, 2);
  factory->clear_events();
  p.report(tip, 2, 2, 0, 0, 2, 2);
  EXPECT_EQ(factory->device("Quenzel Virtual Pen").events.size(), 12u) << "coming back with the other tool: no lift";

  factory->clear_events();
  p.release();
  // Release clears both tools, whichever was in use, and sends no position, tilt or rotation.
  EXPECT_EQ(factory->device("Quenzel Virtual Pen").events,
            (std::vector<Event>{{EV_ABS, ABS_PRESSURE, 0}, {EV_KEY, BTN_TOUCH, 0}, {EV_KEY, BTN_TOOL_PEN, 0},
                                {EV_KEY, BTN_TOOL_RUBBER, 0}, {EV_KEY, BTN_STYLUS, 0}, {EV_KEY, BTN_STYLUS2, 0},
                                {EV_SYN, SYN_REPORT, 0}}));
  factory->clear_events();
  p.release();
  EXPECT_TRUE(factory->device("Quenzel Virtual Pen").events.empty()) << "a lifted pen is not lifted twice";
}

TEST(VirtualPen, AWriteFailureDisablesThePenForGood) {
  auto factory = std::make_shared<uinput::RecordingFactory>();
  Lines lines;
  Pen p(factory);
  // The first record succeeds and creates the device, so the failure that follows hits a working
  // pen.
  p.report(pen(1, 1), 100, 100, 0, 0, 100, 100);
  factory->device("Quenzel Virtual Pen").fail_writes = true;
  p.report(pen(2, 2), 100, 100, 0, 0, 100, 100);
  // This record must be ignored. A pad makes a new device after a failed write, but the pen stays
  // off, with one error line in total.
  p.report(pen(3, 3), 100, 100, 0, 0, 100, 100);
  EXPECT_TRUE(p.failed());
  EXPECT_FALSE(p.live());
  EXPECT_EQ(factory->created(), 1u) << "no new device after a failure";
  EXPECT_EQ(lines.err, std::vector<std::string>{"pen: uinput emit failed: write uinput events: Input/output error"});
}

TEST(VirtualPen, TheRealLayerWithoutUinputSaysSoOnce) {
  if (access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "/dev/uinput is writable here";
  Lines lines;
  Pen p(uinput::system_factory());
  // The first record fails to open the device and marks the pen as failed; the other two must add
  // no message.
  for (int i = 0; i < 3; ++i) p.report(pen(1, 1), 100, 100, 0, 0, 100, 100);
  ASSERT_EQ(lines.err.size(), 1u);
  EXPECT_EQ(lines.err[0].rfind("pen: cannot open a virtual stylus (open /dev/uinput: ", 0), 0u) << lines.err[0];
  EXPECT_NE(lines.err[0].find("). Give the host user write access to /dev/uinput, as for virtual gamepads"),
            std::string::npos);
  EXPECT_TRUE(p.failed());
}

}  // namespace
}  // namespace qz_stream::inject_pen_linux
