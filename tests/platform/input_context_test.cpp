// The platform input contexts over the virtual device library's recording
// backend: unit conversions on the way to each device, and what is left when
// the devices cannot be made.

#include "foundation/config.h"
#include "platform/linux/input_devices.h"
#include "support/log_capture.h"

#include <vinput/recording_backend.h>
#include <vinput/uinput_backend.h>

#include <gtest/gtest.h>
#include <libevdev/libevdev.h>

#include <memory>

namespace {

  using vinput::RecordedEvent;

  std::vector<RecordedEvent> without_reports(const std::vector<RecordedEvent> &events) {
    std::vector<RecordedEvent> kept;
    for (const auto &event : events) {
      if (event.type != EV_SYN && event.type != EV_MSC) {
        kept.push_back(event);
      }
    }
    return kept;
  }

  class PlatformInputContext: public ::testing::Test {
  protected:
    void SetUp() override {
      backend = std::make_shared<vinput::RecordingBackend>();
      vinput::set_uinput_backend(backend);
    }
    void TearDown() override {
      client.reset();
      context.reset();
      vinput::set_uinput_backend(nullptr);
    }

    void make_contexts() {
      context.reset(platf::make_input_context());
      client = platf::make_client_input_context(context.get());
      mouse = backend->device("Mouse passthrough");
      pointer = backend->device("Mouse passthrough (absolute)");
      touch = backend->device("Touch passthrough");
      pen = backend->device("Pen passthrough");
      ASSERT_TRUE(mouse && pointer && touch && pen);
    }

    std::shared_ptr<vinput::RecordingBackend> backend;
    platf::input_context_t context;
    std::unique_ptr<platf::client_input_raw_t> client;
    std::shared_ptr<vinput::DeviceRecord> mouse, pointer, touch, pen;
  };

  TEST_F(PlatformInputContext, WithoutUinputTheContextsStayAndEveryOperationDoesNothing) {
    vinput::set_uinput_backend(vinput::make_libevdev_backend());
    log_capture log;
    context.reset(platf::make_input_context());
    client = platf::make_client_input_context(context.get());
    ASSERT_NE(context, nullptr);
    ASSERT_NE(client, nullptr);
    for (const char *line : {"Warning: Unable to create virtual mouse: ", "Warning: Unable to create virtual keyboard: ",
                             "Warning: Unable to create virtual touch screen: ",
                             "Warning: Unable to create virtual pen tablet: "}) {
      EXPECT_EQ(log.count(line), 1) << line;
    }
    platf::mouse_move_relative(context.get(), 1, 1);
    platf::mouse_move_absolute(context.get(), {0, 0, 10, 10}, 1, 1);
    platf::mouse_button(context.get(), 1, false);
    platf::mouse_scroll_vertical(context.get(), 120);
    platf::keyboard_key(context.get(), 0x41, false, 0);
    platf::keyboard_type_text(context.get(), "abc", 3);
    platf::touch_event(client.get(), {}, {.event_type = 1});
    platf::pen_event(client.get(), {}, {.event_type = 1});
    platf::gamepad_state(context.get(), 0, {});
    // Four devices failed on one node: the node is named once.
    EXPECT_EQ(log.count("Warning: Cannot create virtual input devices through /dev/uinput: "), 1) << log.text();
    EXPECT_EQ(log.count("Warning: "), 5);
  }

  TEST_F(PlatformInputContext, MouseButtonsMoveAndTheAbsoluteAreaIsTheDesktop) {
    make_contexts();
    log_capture log;
    platf::mouse_button(context.get(), 5, false);
    platf::mouse_button(context.get(), 1, true);
    platf::mouse_button(context.get(), 0, false);
    platf::mouse_button(context.get(), 6, true);
    EXPECT_EQ(without_reports(mouse->take_events()),
              (std::vector<RecordedEvent> {{EV_KEY, BTN_EXTRA, 1}, {EV_KEY, BTN_LEFT, 0}}));
    EXPECT_TRUE(log.contains("Warning: Unknown mouse button: 0"));
    EXPECT_TRUE(log.contains("Warning: Unknown mouse button: 6"));

    // 10.9 pixels are 10; the point is in the display at (2560, 0) of the desktop.
    platf::mouse_move_absolute(context.get(), {0, 0, 100, 100}, 10.9f, 0);
    platf::mouse_move_absolute(context.get(), {2560, 0, 5120, 1440}, 1280, 720);
    EXPECT_EQ(without_reports(pointer->take_events()), (std::vector<RecordedEvent> {{EV_ABS, ABS_X, 1920},
                                                                                   {EV_ABS, ABS_Y, 0},
                                                                                   {EV_ABS, ABS_X, 14400},
                                                                                   {EV_ABS, ABS_Y, 6000}}));
  }

  TEST_F(PlatformInputContext, TouchRotationsBecomeOrientationsAndEventTypesPickTheFingerAction) {
    make_contexts();
    struct orientation_case {
      std::uint16_t rotation;
      int orientation;
    };
    const orientation_case orientations[] = {{135, 45}, {300, -60}, {90, 90}, {270, -90}, {91, 89}, {0, 0}, {0xFFFF, 0}};
    for (const auto &c : orientations) {
      platf::touch_event(client.get(), {}, {.event_type = 3, .rotation = c.rotation, .pointer_id = 1, .x = 0.5f});
      const auto events = touch->take_events();
      EXPECT_NE(std::find(events.begin(), events.end(), RecordedEvent {EV_ABS, ABS_MT_ORIENTATION, c.orientation}),
                events.end())
        << c.rotation;
    }
    platf::touch_event(client.get(), {}, {.event_type = 2, .pointer_id = 1});
    EXPECT_EQ(without_reports(touch->take_events()), (std::vector<RecordedEvent> {{EV_ABS, ABS_MT_TRACKING_ID, -1}}));
    for (std::uint8_t ignored : {5, 7}) {
      platf::touch_event(client.get(), {}, {.event_type = ignored, .pointer_id = 1});
    }
    EXPECT_TRUE(touch->events().empty());
  }

  TEST_F(PlatformInputContext, PenTiltPressureAndTools) {
    make_contexts();
    struct pen_case {
      const char *name;
      platf::pen_sample_t sample;
      std::vector<RecordedEvent> wanted;  // among the events of the sample
    };
    const pen_case cases[] = {
      {"unknown rotation", {.event_type = 1, .tool_type = 1, .tilt = 30, .rotation = 0xFFFF, .pressure_or_distance = 0.5f},
       {{EV_KEY, BTN_TOOL_PEN, 1}, {EV_ABS, ABS_TILT_X, 0}, {EV_ABS, ABS_TILT_Y, 0}, {EV_ABS, ABS_DISTANCE, 0}}},
      {"unknown tilt", {.event_type = 3, .tool_type = 1, .tilt = 0xFF, .rotation = 45},
       {{EV_ABS, ABS_TILT_X, 0}, {EV_ABS, ABS_TILT_Y, 0}}},
      // 30 degrees are 15 of the tablet's 1/28 radian.
      {"tilted towards the top", {.event_type = 3, .tool_type = 1, .tilt = 30, .rotation = 0},
       {{EV_ABS, ABS_TILT_X, 0}, {EV_ABS, ABS_TILT_Y, 15}}},
      {"tilted to the side", {.event_type = 3, .tool_type = 1, .tilt = 30, .rotation = 90},
       {{EV_ABS, ABS_TILT_X, -15}, {EV_ABS, ABS_TILT_Y, 0}}},
      {"hover gives a distance", {.event_type = 0, .tool_type = 2, .rotation = 0xFFFF, .pressure_or_distance = 1.0f},
       {{EV_KEY, BTN_TOOL_RUBBER, 1}, {EV_KEY, BTN_TOOL_PEN, 0}, {EV_ABS, ABS_PRESSURE, 0}}},
      {"unknown tools keep the current one", {.event_type = 3, .tool_type = 3, .pen_buttons = 5, .rotation = 0xFFFF},
       {{EV_KEY, BTN_STYLUS, 1}, {EV_KEY, BTN_STYLUS2, 0}, {EV_KEY, BTN_STYLUS3, 1}}},
    };
    for (const auto &c : cases) {
      platf::pen_event(client.get(), {}, c.sample);
      const auto events = pen->take_events();
      for (const auto &wanted : c.wanted) {
        EXPECT_NE(std::find(events.begin(), events.end(), wanted), events.end())
          << c.name << ": " << libevdev_event_code_get_name(wanted.type, wanted.code) << " " << wanted.value;
      }
    }
    platf::pen_event(client.get(), {}, {.event_type = 0, .tool_type = 0, .rotation = 0xFFFF});
    for (const auto &event : pen->take_events()) {
      EXPECT_FALSE(event.type == EV_KEY && event.code >= BTN_TOOL_PEN && event.code <= BTN_TOOL_AIRBRUSH);
    }
  }

  TEST_F(PlatformInputContext, FeatureFlagsAnnounceTouchpadsWhenThePadCanBeADualSense) {
    const auto saved = config::input.gamepad;
    for (const auto &[setting, flags] : {std::pair {"auto", 3}, {"ds5", 3}, {"xone", 1}, {"switch", 1}}) {
      config::input.gamepad = setting;
      EXPECT_EQ(platf::input_feature_flags(), flags) << setting;
    }
    config::input.gamepad = saved;
  }

}  // namespace
