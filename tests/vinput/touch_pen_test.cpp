#include "recording_fixture.h"
#include "vinput/pen_tablet.h"
#include "vinput/touch_screen.h"

#include <stdexcept>

namespace {

using vinput_test::RecordedEvent;
using vinput_test::report;

std::vector<RecordedEvent> position(int x, int y, int pressure, int orientation) {
  return {{EV_ABS, ABS_X, x},
          {EV_ABS, ABS_MT_POSITION_X, x},
          {EV_ABS, ABS_Y, y},
          {EV_ABS, ABS_MT_POSITION_Y, y},
          {EV_ABS, ABS_PRESSURE, pressure},
          {EV_ABS, ABS_MT_PRESSURE, pressure},
          {EV_ABS, ABS_MT_ORIENTATION, orientation},
          report()};
}

std::vector<RecordedEvent> operator+(std::vector<RecordedEvent> head, const std::vector<RecordedEvent> &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct TouchTest : vinput_test::RecordingTest {
  void SetUp() override {
    RecordingTest::SetUp();
    touch = std::make_unique<vinput::TouchScreen>(made(vinput::TouchScreen::create(vinput_test::definition("Touch passthrough"))));
    device = record("Touch passthrough");
  }
  std::vector<RecordedEvent> put_down(int id) {
    touch->update_finger(id, 0, 0.5f, 0.5f, 1.0f);
    return device->take_events();
  }
  std::unique_ptr<vinput::TouchScreen> touch;
  std::shared_ptr<vinput::DeviceRecord> device;
};

TEST_F(TouchTest, DescribesASlottedDirectTouchScreen) {
  const auto *description = device->description();
  EXPECT_TRUE(libevdev_has_property(description, INPUT_PROP_DIRECT));
  const auto *slot = libevdev_get_abs_info(description, ABS_MT_SLOT);
  const auto *y = libevdev_get_abs_info(description, ABS_MT_POSITION_Y);
  const auto *orientation = libevdev_get_abs_info(description, ABS_MT_ORIENTATION);
  ASSERT_TRUE(slot && y && orientation);
  EXPECT_EQ(slot->maximum, 15);
  EXPECT_EQ(y->maximum, 10800);
  EXPECT_EQ(orientation->minimum, -90);
  EXPECT_EQ(libevdev_get_abs_maximum(description, ABS_MT_PRESSURE), 253);
  EXPECT_EQ(libevdev_get_abs_maximum(description, ABS_MT_TRACKING_ID), 65535);
  EXPECT_TRUE(libevdev_has_event_code(description, EV_KEY, BTN_TOUCH));
}

TEST_F(TouchTest, FingersGetSlotsAndMoveAndLift) {
  EXPECT_EQ(put_down(7), (std::vector<RecordedEvent> {{EV_ABS, ABS_MT_SLOT, 1}, {EV_ABS, ABS_MT_TRACKING_ID, 1}} +
                          position(9600, 5400, 253, 0)));
  // A new finger does not select its slot for later moves.
  touch->update_finger(7, 0, 0.25f, 0.75f, 0.5f);
  EXPECT_EQ(device->take_events(), (std::vector<RecordedEvent> {{EV_ABS, ABS_MT_SLOT, 1}} + position(4800, 8100, 127, 0)));
  touch->update_finger(7, 120, 0.25f, 0.75f, 0.5f);
  EXPECT_EQ(device->take_events(), position(4800, 8100, 127, 90));
  touch->update_finger(7, -100, 0.25f, 0.75f, 0.5f);
  EXPECT_EQ(device->take_events(), position(4800, 8100, 127, -90));

  EXPECT_EQ(put_down(8), (std::vector<RecordedEvent> {{EV_ABS, ABS_MT_SLOT, 2}, {EV_ABS, ABS_MT_TRACKING_ID, 2}} +
                          position(9600, 5400, 253, 0)));
  // Slot 1 is still selected: the lift needs no slot event.
  touch->lift_finger(7);
  EXPECT_EQ(device->take_events(), (std::vector<RecordedEvent> {{EV_ABS, ABS_MT_TRACKING_ID, -1}, report()}));
  // Now the selection is unknown, so the slot goes out again.
  touch->lift_finger(8);
  EXPECT_EQ(device->take_events(),
            (std::vector<RecordedEvent> {{EV_ABS, ABS_MT_SLOT, 2}, {EV_ABS, ABS_MT_TRACKING_ID, -1}, report()}));
  // A finger never put down lifts slot 0.
  touch->lift_finger(99);
  EXPECT_EQ(device->take_events(),
            (std::vector<RecordedEvent> {{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, -1}, report()}));
}

TEST_F(TouchTest, ANewFingerTakesTheLowestFreeSlotAfterOutOfOrderLifts) {
  put_down(1);  // slot 1
  put_down(2);  // slot 2
  touch->lift_finger(1);
  device->take_events();
  // Counting held fingers would give slot 2, which finger 2 still holds.
  auto events = put_down(3);
  EXPECT_EQ(events.at(0), (RecordedEvent {EV_ABS, ABS_MT_SLOT, 1}));
  EXPECT_EQ(events.at(1), (RecordedEvent {EV_ABS, ABS_MT_TRACKING_ID, 1}));
  // Finger 2 kept its slot.
  touch->update_finger(2, 0, 0.5f, 0.5f, 1.0f);
  EXPECT_EQ(device->take_events().at(0), (RecordedEvent {EV_ABS, ABS_MT_SLOT, 2}));
}

TEST_F(TouchTest, AFingerBeyondTheFifteenSlotsIsIgnoredWithItsLift) {
  for (int id = 100; id < 115; ++id) {
    EXPECT_EQ(put_down(id).at(0), (RecordedEvent {EV_ABS, ABS_MT_SLOT, id - 99}));
  }
  EXPECT_TRUE(put_down(200).empty());
  touch->update_finger(200, 0, 0.1f, 0.1f, 1.0f);
  touch->lift_finger(200);
  EXPECT_TRUE(device->take_events().empty());
  // Once a slot is free, a finger put down again gets it.
  touch->lift_finger(104);
  device->take_events();
  EXPECT_EQ(put_down(200).at(0), (RecordedEvent {EV_ABS, ABS_MT_SLOT, 5}));
}

struct PenTest : vinput_test::RecordingTest {
  void SetUp() override {
    RecordingTest::SetUp();
    pen = std::make_unique<vinput::PenTablet>(made(vinput::PenTablet::create(vinput_test::definition("Pen passthrough"))));
    device = record("Pen passthrough");
  }
  std::unique_ptr<vinput::PenTablet> pen;
  std::shared_ptr<vinput::DeviceRecord> device;
};

TEST_F(PenTest, DescribesAStylusWithToolsAndTilt) {
  const auto *description = device->description();
  EXPECT_TRUE(libevdev_has_property(description, INPUT_PROP_POINTER));
  EXPECT_TRUE(libevdev_has_property(description, INPUT_PROP_DIRECT));
  for (const unsigned int key : {BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2, BTN_STYLUS3, BTN_TOOL_PEN, BTN_TOOL_RUBBER,
                                 BTN_TOOL_BRUSH, BTN_TOOL_PENCIL, BTN_TOOL_AIRBRUSH}) {
    EXPECT_TRUE(libevdev_has_event_code(description, EV_KEY, key)) << key;
  }
  const auto *tilt = libevdev_get_abs_info(description, ABS_TILT_X);
  ASSERT_TRUE(tilt);
  EXPECT_EQ((std::vector {tilt->minimum, tilt->maximum, tilt->resolution}), (std::vector {-90, 90, 28}));
  EXPECT_EQ(libevdev_get_abs_maximum(description, ABS_PRESSURE), 4096);
  EXPECT_EQ(libevdev_get_abs_maximum(description, ABS_DISTANCE), 1024);
  EXPECT_EQ(libevdev_get_abs_info(description, ABS_X)->fuzz, 1);
}

TEST_F(PenTest, ToolsPressureDistanceAndTilt) {
  pen->update_tool(0, 0.5f, 0.5f, 0.5f, -1, 45, 120);
  EXPECT_EQ(device->take_events(), (std::vector<RecordedEvent> {{EV_KEY, BTN_TOOL_PEN, 1},
                                                                {EV_ABS, ABS_X, 9600},
                                                                {EV_ABS, ABS_Y, 5400},
                                                                {EV_ABS, ABS_PRESSURE, 2048},
                                                                {EV_ABS, ABS_DISTANCE, 0},
                                                                {EV_ABS, ABS_TILT_X, 22},
                                                                {EV_ABS, ABS_TILT_Y, 44},
                                                                report()}));
  // The new tool comes before the old one goes.
  pen->update_tool(1, 0, 1, -1, 0.5f, -91, 0);
  EXPECT_EQ(device->take_events(), (std::vector<RecordedEvent> {{EV_KEY, BTN_TOOL_RUBBER, 1},
                                                                {EV_KEY, BTN_TOOL_PEN, 0},
                                                                {EV_ABS, ABS_X, 0},
                                                                {EV_ABS, ABS_Y, 10800},
                                                                {EV_ABS, ABS_DISTANCE, 512},
                                                                {EV_ABS, ABS_PRESSURE, 0},
                                                                {EV_ABS, ABS_TILT_X, -44},
                                                                {EV_ABS, ABS_TILT_Y, 0},
                                                                report()}));
  pen->update_tool(vinput::PenTablet::same_tool, 0, 0, 1, -1, -45, 90);
  EXPECT_EQ(device->take_events(), (std::vector<RecordedEvent> {{EV_ABS, ABS_X, 0},
                                                                {EV_ABS, ABS_Y, 0},
                                                                {EV_ABS, ABS_PRESSURE, 4096},
                                                                {EV_ABS, ABS_DISTANCE, 0},
                                                                {EV_ABS, ABS_TILT_X, -22},
                                                                {EV_ABS, ABS_TILT_Y, 44},
                                                                report()}));
}

TEST_F(PenTest, ButtonsAndNumbersOutsideTheMaps) {
  pen->set_button(2, true);
  EXPECT_EQ(device->take_events(), (std::vector<RecordedEvent> {{EV_KEY, BTN_STYLUS3, 1}, report()}));
  pen->set_button(0, false);
  EXPECT_EQ(device->take_events(), (std::vector<RecordedEvent> {{EV_KEY, BTN_STYLUS, 0}, report()}));
  EXPECT_THROW(pen->set_button(3, true), std::out_of_range);
  EXPECT_THROW(pen->update_tool(7, 0, 0, 0, -1, 0, 0), std::out_of_range);
  EXPECT_TRUE(device->take_events().empty());
}

}  // namespace
