// Pointer, touch and pen packets: the mapping through the touch port, the
// held-back left release after absolute input, the wheels, and the cursor
// wakes of a session.

#include "input_fixture.h"
#include "platform/common.h"
#include "support/log_capture.h"

namespace {

  using namespace input_test;
  namespace cp = client_packets;

  RecordedEvent press(unsigned int button) {
    return {EV_KEY, button, 1};
  }
  RecordedEvent release(unsigned int button) {
    return {EV_KEY, button, 0};
  }

  class PointerPackets: public InputTest {
  protected:
    std::vector<RecordedEvent> buttons() { return of_type(mouse->take_events(), EV_KEY); }
    std::vector<RecordedEvent> absolute() { return of_type(pointer->take_events(), EV_ABS); }

    std::optional<input::point_t> mapped(input::point_t point, input::point_t client) {
      return on_worker([&] { return input::map_to_touch_port(*session, point, client); });
    }
  };

  TEST_F(PointerPackets, AbsolutePositionsLandOnTheCapturedDisplayWithinTheDesktop) {
    struct display_case {
      const char *name;
      int offset_x, stream_w, stream_h, display_w, display_h, desktop_w, desktop_h;
      int x, y, client_w, client_h;
      int abs_x, abs_y;  // on the 19200 x 12000 grid of the whole desktop
    };
    const display_case cases[] = {
      // The second of two side-by-side displays: its centre is three quarters across.
      {"second display", 2560, 1920, 1080, 2560, 1440, 5120, 1440, 960, 540, 1920, 1080, 14400, 6000},
      {"one display", 0, 1920, 1080, 1920, 1080, 1920, 1080, 960, 540, 1920, 1080, 9600, 6000},
      {"client scale differs", 0, 1920, 1080, 1920, 1080, 1920, 1080, 480, 270, 960, 540, 9600, 6000},
      {"beyond the client size", 0, 1920, 1080, 1920, 1080, 1920, 1080, 5000, -20, 1920, 1080, 19200, 0},
    };
    for (const auto &c : cases) {
      post_touch_port(c.offset_x, 0, c.stream_w, c.stream_h, c.display_w, c.display_h, c.desktop_w, c.desktop_h);
      send({cp::abs_move(c.x, c.y, c.client_w, c.client_h)});
      EXPECT_EQ(absolute(), (std::vector<RecordedEvent> {{EV_ABS, ABS_X, c.abs_x}, {EV_ABS, ABS_Y, c.abs_y}}))
        << c.name;
    }
  }

  TEST_F(PointerPackets, MappingScalesIntoTheDisplayAndPullsLetterboxPointsToItsEdge) {
    post_touch_port(2560, 0, 1920, 1080, 2560, 1440, 5120, 1440);
    auto point = mapped({960, 540}, {1920, 1080});
    ASSERT_TRUE(point);
    EXPECT_FLOAT_EQ(point->x, 1280.0f);
    EXPECT_FLOAT_EQ(point->y, 720.0f);
    EXPECT_FLOAT_EQ(session->touch_port.scalar_inv, 1.3333334f);

    // 1280 x 1024 shown in 1920 x 1080: 285 pixels of bar on each side.
    post_touch_port(0, 0, 1920, 1080, 1280, 1024, 1280, 1024);
    point = mapped({100, 540}, {1920, 1080});
    ASSERT_TRUE(point);
    EXPECT_FLOAT_EQ(session->touch_port.client_offset_x, 285.0f);
    EXPECT_FLOAT_EQ(point->x, 0.0f);
    EXPECT_NEAR(point->y, 512.0f, 0.01f);
    point = mapped({1900, 0}, {1920, 1080});
    EXPECT_NEAR(point->x, 1280.0f, 0.01f);
  }

  TEST_F(PointerPackets, AbsoluteInputWaitsForATouchPortAndNeedsAClientSize) {
    log_capture log;
    send({cp::abs_move(10, 10, 100, 100)});
    EXPECT_TRUE(log.contains("Verbose: Ignoring early absolute input without a touch port"));
    post_touch_port(0, 0, 100, 100, 100, 100, 100, 100);
    send({cp::abs_move(10, 10, 0, 100)});
    EXPECT_TRUE(log.contains("Warning: Client passed invalid dimensions"));
    EXPECT_TRUE(absolute().empty());
  }

  TEST_F(PointerPackets, ARightPressDuringTheHeldBackLeftReleaseIsAWholeClickAheadOfIt) {
    post_touch_port(0, 0, 100, 100, 100, 100, 100, 100);
    send({cp::abs_move(50, 50, 100, 100), cp::button_down(1), cp::button_up(1), cp::button_down(3)});
    ASSERT_TRUE(mouse->wait_for([](const vinput::DeviceRecord &record) {
      const auto events = record.events();
      return std::find(events.begin(), events.end(), release(BTN_LEFT)) != events.end();
    }));
    send({cp::button_up(3)});  // the client's own right release: already sent
    EXPECT_EQ(buttons(),
              (std::vector<RecordedEvent> {press(BTN_LEFT), press(BTN_RIGHT), release(BTN_RIGHT), release(BTN_LEFT)}));
  }

  TEST_F(PointerPackets, RelativeInputReleasesAtOnce) {
    send({cp::rel_move(1, 0), cp::button_down(1), cp::button_up(1)});
    EXPECT_EQ(buttons(), (std::vector<RecordedEvent> {press(BTN_LEFT), release(BTN_LEFT)}));
    // The next absolute move turns the hold-back on again.
    post_touch_port(0, 0, 100, 100, 100, 100, 100, 100);
    send({cp::abs_move(5, 5, 100, 100), cp::button_down(1), cp::button_up(1)});
    EXPECT_EQ(buttons(), (std::vector<RecordedEvent> {press(BTN_LEFT)}));
    run_tasks_due_within(50ms);
    EXPECT_EQ(buttons(), (std::vector<RecordedEvent> {release(BTN_LEFT)}));
  }

  TEST_F(PointerPackets, APressAgainWithinTheHoldBackKeepsTheButtonDownAndTheNextReleaseIsImmediate) {
    send({cp::button_down(1), cp::button_up(1), cp::button_down(1)});
    run_tasks_due_within(50ms);
    EXPECT_EQ(buttons(), (std::vector<RecordedEvent> {press(BTN_LEFT), press(BTN_LEFT)}));
    send({cp::button_up(1)});
    EXPECT_EQ(buttons(), (std::vector<RecordedEvent> {release(BTN_LEFT)}));
  }

  TEST_F(PointerPackets, TrackedButtonsDropDuplicatesAndOthersPassThrough) {
    log_capture log;
    send({cp::button_down(2), cp::button_down(2), cp::button_down(5), cp::button_down(5), cp::button_up(4),
          cp::button_down(6), cp::button_up(0)});
    EXPECT_EQ(buttons(), (std::vector<RecordedEvent> {press(BTN_MIDDLE), press(BTN_EXTRA), press(BTN_EXTRA)}));
    EXPECT_TRUE(log.contains("Warning: Unknown mouse button: 6"));
    EXPECT_TRUE(log.contains("Warning: Unknown mouse button: 0"));
  }

  TEST_F(PointerPackets, WheelAmountsPassAsTheyComeOrAsWholeNotches) {
    struct wheel_case {
      bool high_resolution;
      std::vector<int> amounts;
      std::vector<int> passed;
    };
    const wheel_case cases[] = {
      {false, {60, 60, 200, -300}, {120, 120, -120}},
      {false, {-119, -1, 119}, {-120}},
      {true, {30, -45}, {30, -45}},
    };
    for (const auto &c : cases) {
      config::input.high_resolution_scrolling = c.high_resolution;
      std::vector<RecordedEvent> vertical;
      std::vector<RecordedEvent> horizontal;
      for (int amount : c.amounts) {
        send({cp::scroll(amount)});  // one at a time: nothing merges
        send({cp::hscroll(amount)});
      }
      for (int amount : c.passed) {
        vertical.insert(vertical.end(), {{EV_REL, REL_WHEEL, amount / 120}, {EV_REL, REL_WHEEL_HI_RES, amount}});
        horizontal.insert(horizontal.end(),
                          {{EV_REL, REL_HWHEEL, amount / 120}, {EV_REL, REL_HWHEEL_HI_RES, amount}});
      }
      std::vector<RecordedEvent> wheel_events;
      std::vector<RecordedEvent> hwheel_events;
      for (const auto &event : of_type(mouse->take_events(), EV_REL)) {
        (event.code == REL_WHEEL || event.code == REL_WHEEL_HI_RES ? wheel_events : hwheel_events).push_back(event);
      }
      EXPECT_EQ(wheel_events, vertical);
      EXPECT_EQ(hwheel_events, horizontal);
      on_worker([this] { session->vscroll_remainder = session->hscroll_remainder = 0; });
    }
  }

  TEST_F(PointerPackets, WithTheMouseOffNothingMovesAndSynthesizedMovesStop) {
    config::input.mouse = false;
    post_touch_port(0, 0, 100, 100, 100, 100, 100, 100);
    send({cp::rel_move(1, 1), cp::abs_move(1, 1, 100, 100), cp::button_down(1), cp::scroll(120),
          cp::touch({})});
    input::synthesize_mouse_move_delayed(3, 3, 0);
    sync_worker();
    EXPECT_TRUE(mouse->events().empty());
    EXPECT_TRUE(pointer->events().empty());

    config::input.mouse = true;
    input::synthesize_mouse_move_delayed(1, 1, 20);
    input::synthesize_mouse_move_delayed(-1, -1, 0);
    run_tasks_due_within(40ms);
    EXPECT_EQ(of_type(mouse->take_events(), EV_REL), (std::vector<RecordedEvent> {{EV_REL, REL_X, -1},
                                                                                 {EV_REL, REL_Y, -1},
                                                                                 {EV_REL, REL_X, 1},
                                                                                 {EV_REL, REL_Y, 1}}));
  }

  TEST_F(PointerPackets, ContactAreasScaleAlongEachAxis) {
    // 0.1 of the view's 65535 units, circular, at the 45 degrees of an unknown rotation.
    auto extent = input::contact_area_extent(6553.5f, 0, 0xFFFF, {1920.0f / 65535.0f, 1080.0f / 65535.0f});
    EXPECT_FLOAT_EQ(extent.x, 155.76907f);
    EXPECT_FLOAT_EQ(extent.y, 155.76907f);
    // Upright: the major axis runs along x, the minor along y.
    extent = input::contact_area_extent(100, 50, 0, {2, 3});
    EXPECT_FLOAT_EQ(extent.x, 200.0f);
    EXPECT_NEAR(extent.y, 150.0f, 0.001f);
    extent = input::contact_area_extent(100, 50, 90, {2, 3});
    EXPECT_NEAR(extent.x, 300.0f, 0.001f);
    EXPECT_NEAR(extent.y, 100.0f, 0.001f);
  }

  class TouchPenPackets: public PointerPackets {
  protected:
    void SetUp() override {
      PointerPackets::SetUp();
      touch = backend->device("Touch passthrough");
      pen = backend->device("Pen passthrough");
      ASSERT_TRUE(touch && pen);
    }

    int last(const std::shared_ptr<vinput::DeviceRecord> &device, unsigned int code) {
      const auto events = device->events();
      for (auto at = events.rbegin(); at != events.rend(); ++at) {
        if (at->type == EV_ABS && at->code == code) {
          return at->value;
        }
      }
      ADD_FAILURE() << "no event of code " << code;
      return -1;
    }

    std::shared_ptr<vinput::DeviceRecord> touch;
    std::shared_ptr<vinput::DeviceRecord> pen;
  };

  TEST_F(TouchPenPackets, TouchesLandOnTheCapturedDisplayWithinTheDesktop) {
    struct touch_case {
      const char *name;
      int offset_x;
      float x, y, pressure;
      std::uint16_t rotation;
      int position_x, position_y, pressure_value, orientation;  // on the 19200 x 10800 grid
    };
    const touch_case cases[] = {
      {"centre of the second display", 2560, 0.5f, 0.5f, 0.5f, 135, 14400, 5400, 127, 45},
      {"beyond the view is its edge", 2560, 1.5f, -0.5f, 2.0f, 300, 19200, 0, 253, -60},
      {"one display", 0, 0.25f, 0.5f, 0, 0xFFFF, 4800, 5400, 0, 0},
    };
    for (const auto &c : cases) {
      post_touch_port(c.offset_x, 0, 1920, 1080, 2560, 1440, c.offset_x ? 5120 : 2560, 1440);
      send({cp::touch({.event_type = 1, .pointer_id = 7, .x = c.x, .y = c.y, .pressure = c.pressure,
                       .rotation = c.rotation})});
      EXPECT_EQ(last(touch, ABS_MT_POSITION_X), c.position_x) << c.name;
      EXPECT_EQ(last(touch, ABS_MT_POSITION_Y), c.position_y) << c.name;
      EXPECT_EQ(last(touch, ABS_MT_PRESSURE), c.pressure_value) << c.name;
      EXPECT_EQ(last(touch, ABS_MT_ORIENTATION), c.orientation) << c.name;
    }
    send({cp::touch({.event_type = 2, .pointer_id = 7})});
    EXPECT_EQ(last(touch, ABS_MT_TRACKING_ID), -1);
  }

  TEST_F(TouchPenPackets, PenSamplesCarryToolButtonsAndTheirPosition) {
    post_touch_port(2560, 0, 1920, 1080, 2560, 1440, 5120, 1440);
    send({cp::pen({.event_type = 1, .x = 0.5f, .y = 0.5f, .pressure = 0.5f, .tool_type = 2, .pen_buttons = 0x2})});
    const auto events = pen->events();
    EXPECT_NE(std::find(events.begin(), events.end(), RecordedEvent {EV_KEY, BTN_TOOL_RUBBER, 1}), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), RecordedEvent {EV_KEY, BTN_STYLUS2, 1}), events.end());
    EXPECT_EQ(last(pen, ABS_X), 14400);
  }

  class SessionCursorWake: public PointerPackets {
  protected:
    void SetUp() override {
      saved_backends = platf::capture_backend_set.exchange(platf::backend_kms);
      saved_window_system = platf::window_system.exchange(platf::window_system_t::x11);
      PointerPackets::SetUp();
    }
    void TearDown() override {
      PointerPackets::TearDown();
      platf::capture_backend_set = saved_backends;
      platf::window_system = saved_window_system;
    }

    // Presses of Super; the keyboard's repeat of a Super still held is none.
    static int wakes_in(const vinput::DeviceRecord &record) { return presses(record.events(), KEY_LEFTMETA); }
    int wakes() { return wakes_in(*keyboard); }

    std::uint32_t saved_backends = 0;
    platf::window_system_t saved_window_system {};
  };

  TEST_F(SessionCursorWake, CaptureStartWakesTwiceAndTheFirstInteractionOnce) {
    EXPECT_EQ(wakes(), 0);
    post_touch_port(0, 0, 100, 100, 100, 100, 100, 100);
    // The polling sees the port; a second wake follows two seconds later.
    ASSERT_TRUE(keyboard->wait_for([](const vinput::DeviceRecord &record) { return wakes_in(record) >= 2; }));
    send({cp::rel_move(1, 1)});  // the first interaction
    ASSERT_TRUE(keyboard->wait_for([](const vinput::DeviceRecord &record) { return wakes_in(record) >= 3; }));
    send({cp::rel_move(1, 1), cp::button_down(1), cp::button_up(1)});
    run_tasks_due_within(2500ms);
    EXPECT_EQ(wakes(), 3);
  }

  TEST_F(SessionCursorWake, NoFirstInteractionWakeAfterTenSeconds) {
    on_worker([this] {
      session->kms_wake_pending = false;
      session->first_interaction_deadline = std::chrono::steady_clock::now() - 1s;
    });
    post_touch_port(0, 0, 100, 100, 100, 100, 100, 100);
    send({cp::rel_move(1, 1)});
    sync_worker();
    EXPECT_EQ(wakes(), 0);
    EXPECT_FALSE(session->first_interaction_wake_pending);
  }

}  // namespace
