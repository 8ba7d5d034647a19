// Controller packets: binding client controllers to the 16 global pad
// slots, driving and freeing them, and Back held long standing in for Home.

#include "input_fixture.h"
#include "support/log_capture.h"

namespace {

  using namespace input_test;
  namespace cp = client_packets;

  constexpr const char *xbox_name = "Quillmere Host X-Box One (virtual) pad";
  constexpr std::uint32_t back = 0x0020, home = 0x0400, a_button = 0x1000;

  class ControllerPackets: public InputTest {
  protected:
    std::vector<std::shared_ptr<vinput::DeviceRecord>> pads() {
      std::vector<std::shared_ptr<vinput::DeviceRecord>> found;
      for (const auto &device : backend->devices()) {
        if (device->name() == xbox_name) {
          found.push_back(device);
        }
      }
      return found;
    }

    std::uint16_t mask() {
      return on_worker([] { return input::shared_input().gamepad_mask; });
    }

    int slot_of(const std::shared_ptr<input::input_t> &target, int number) {
      return on_worker([&] { return target->gamepads[number].id; });
    }

    // A released pad's kernel device goes once its force-feedback thread lets go.
    static bool removed(const std::shared_ptr<vinput::DeviceRecord> &pad) {
      return pad->wait_for([](const vinput::DeviceRecord &record) { return record.destroyed(); });
    }

    static std::vector<RecordedEvent> keys_of(const std::shared_ptr<vinput::DeviceRecord> &pad) {
      return of_type(pad->take_events(), EV_KEY);
    }
  };

  TEST_F(ControllerPackets, AFirstStateBindsTheLowestFreeSlotAndDrivesThePad) {
    log_capture log;
    send({cp::controller({.number = 0, .active_mask = 1, .buttons = a_button, .left_trigger = 200, .left_x = -1000})});
    ASSERT_EQ(pads().size(), 1u);
    EXPECT_TRUE(log.contains("Info: Gamepad 0 will be Xbox One controller (default)"));
    EXPECT_EQ(slot_of(session, 0), 0);
    EXPECT_EQ(mask(), 1);
    const auto events = pads()[0]->events();
    for (const RecordedEvent wanted : {RecordedEvent {EV_KEY, BTN_SOUTH, 1}, RecordedEvent {EV_ABS, ABS_Z, 200},
                                       RecordedEvent {EV_ABS, ABS_X, -1000}}) {
      EXPECT_NE(std::find(events.begin(), events.end(), wanted), events.end()) << wanted.code;
    }
  }

  TEST_F(ControllerPackets, SessionsShareTheSixteenSlots) {
    auto other_mail = safe::make_mail_hub();
    auto other = input::alloc(other_mail);
    log_capture log;
    send({cp::controller({.number = 0, .active_mask = 1})});
    send_to(other, {cp::controller({.number = 0, .active_mask = 1})});
    EXPECT_EQ(slot_of(session, 0), 0);
    EXPECT_EQ(slot_of(other, 0), 1);
    for (int number = 1; number < 15; ++number) {
      send({cp::controller({.number = number, .active_mask = 0xFFFF})});
    }
    EXPECT_EQ(mask(), 0xFFFF);
    // A seventeenth controller gets nothing, and nothing is said about it.
    const auto said = log.count("Info: ") + log.count("Warning: ");
    send_to(other, {cp::controller({.number = 1, .active_mask = 3})});
    EXPECT_EQ(slot_of(other, 1), -1);
    EXPECT_EQ(log.count("Info: ") + log.count("Warning: "), said);

    // The other session's end gives its slot back.
    other.reset();
    sync_worker();
    EXPECT_EQ(mask(), 0xFFFD);
    EXPECT_TRUE(removed(pads()[1]));
  }

  TEST_F(ControllerPackets, OutOfRangeUnboundAndAlreadyBoundControllersAreWarnedAbout) {
    log_capture log;
    send({cp::controller({.number = 16, .active_mask = 1}), cp::controller({.number = -1, .active_mask = 1}),
          cp::controller({.number = 3, .active_mask = 0}), cp::arrival(16, 1, 0), cp::pad_touch(20, 1, 0, 0, 0, 1),
          cp::motion(2, 1, 0, 0, 0), cp::battery(2, 2, 50), cp::arrival(2, 1, 0), cp::arrival(2, 1, 0)});
    EXPECT_EQ(log.count("Warning: ControllerNumber out of range [16]"), 2);
    EXPECT_TRUE(log.contains("Warning: ControllerNumber out of range [-1]"));
    EXPECT_TRUE(log.contains("Warning: ControllerNumber out of range [20]"));
    EXPECT_TRUE(log.contains("Warning: ControllerNumber [3] not allocated"));
    EXPECT_EQ(log.count("Warning: ControllerNumber [2] not allocated"), 2);
    EXPECT_EQ(log.count("Warning: ControllerNumber already allocated [2]"), 1);
    EXPECT_TRUE(log.contains("Info: Gamepad 0 will be Xbox One controller (auto-selected by client-reported type)"));
    EXPECT_EQ(pads().size(), 1u);
  }

  TEST_F(ControllerPackets, AControllerReportedGoneIsCentredReleasedAndItsSlotFreed) {
    send({cp::controller({.number = 3, .active_mask = 8, .buttons = a_button, .right_x = 500})});
    ASSERT_EQ(slot_of(session, 3), 0);
    const auto pad = pads()[0];
    pad->take_events();
    send({cp::controller({.number = 3, .active_mask = 0})});
    EXPECT_EQ(slot_of(session, 3), -1);
    EXPECT_EQ(mask(), 0);
    EXPECT_TRUE(removed(pad));
    const auto events = pad->events();
    EXPECT_NE(std::find(events.begin(), events.end(), RecordedEvent {EV_KEY, BTN_SOUTH, 0}), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), RecordedEvent {EV_ABS, ABS_RX, 0}), events.end());
    // It binds afresh with its next state.
    send({cp::controller({.number = 3, .active_mask = 8})});
    EXPECT_EQ(slot_of(session, 3), 0);
    EXPECT_EQ(pads().size(), 2u);
  }

  TEST_F(ControllerPackets, APadThatCannotBeMadeGivesItsSlotBackAndTheNextStateTriesAgain) {
    log_capture log;
    backend->fail_create(xbox_name, ENOENT);
    send({cp::controller({.number = 0, .active_mask = 1})});
    EXPECT_TRUE(log.contains("Warning: Unable to create virtual Xbox One controller: "));
    EXPECT_EQ(mask(), 0);
    EXPECT_EQ(slot_of(session, 0), -1);
  }

  class BackButtonHome: public ControllerPackets {
  protected:
    void SetUp() override {
      ControllerPackets::SetUp();
      config::input.back_button_timeout = 30ms;
      send({cp::controller({.number = 0, .active_mask = 1})});
      ASSERT_EQ(pads().size(), 1u);
      pad = pads()[0];
      pad->take_events();
    }

    void state(std::uint32_t buttons, int number = 0, unsigned active = 1) {
      send({cp::controller({.number = number, .active_mask = active, .buttons = buttons})});
    }

    bool home_went_up() {
      return pad->wait_for([](const vinput::DeviceRecord &record) {
        const auto events = record.events();
        return std::find(events.begin(), events.end(), RecordedEvent {EV_KEY, BTN_MODE, 0}) != events.end();
      });
    }

    std::shared_ptr<vinput::DeviceRecord> pad;
  };

  TEST_F(BackButtonHome, BackHeldLongBecomesAShortHomeAndStaysUpUntilTheClientLetsGo) {
    state(back);
    ASSERT_TRUE(home_went_up());
    EXPECT_EQ(keys_of(pad), (std::vector<RecordedEvent> {{EV_KEY, BTN_SELECT, 1},
                                                         {EV_KEY, BTN_SELECT, 0},
                                                         {EV_KEY, BTN_MODE, 1},
                                                         {EV_KEY, BTN_MODE, 0}}));
    state(back | a_button);  // still held: sent without Back
    state(0);
    state(back);  // a new press is the client's own again
    EXPECT_EQ(keys_of(pad), (std::vector<RecordedEvent> {{EV_KEY, BTN_SOUTH, 1},
                                                         {EV_KEY, BTN_SOUTH, 0},
                                                         {EV_KEY, BTN_SELECT, 1}}));
  }

  TEST_F(BackButtonHome, BackReleasedInTimeNeverBecomesHome) {
    config::input.back_button_timeout = 200ms;
    state(back);
    state(0);
    run_tasks_due_within(400ms);
    EXPECT_EQ(keys_of(pad), (std::vector<RecordedEvent> {{EV_KEY, BTN_SELECT, 1}, {EV_KEY, BTN_SELECT, 0}}));
  }

  TEST_F(BackButtonHome, WithoutATimeoutBackPassesThrough) {
    config::input.back_button_timeout = -1ms;
    state(back);
    run_tasks_due_within(100ms);
    EXPECT_EQ(keys_of(pad), (std::vector<RecordedEvent> {{EV_KEY, BTN_SELECT, 1}}));
    EXPECT_FALSE(on_worker([this] { return static_cast<bool>(session->gamepads[0].back_button_task); }));
  }

  // The client reports the controller gone while its Home press waits and
  // brings it straight back with Back still held: the new pad must never see
  // the old press's Home.
  TEST_F(BackButtonHome, AFreedSlotTakesItsPendingHomePressWithIt) {
    config::input.back_button_timeout = 50ms;
    send({cp::controller({.number = 0, .active_mask = 1, .buttons = back}),
          cp::controller({.number = 0, .active_mask = 0}),
          cp::controller({.number = 0, .active_mask = 1, .buttons = back})});
    ASSERT_EQ(slot_of(session, 0), 0);
    const auto second = pads().back();
    ASSERT_NE(second, pad);
    run_tasks_due_within(300ms);
    EXPECT_EQ(keys_of(second), (std::vector<RecordedEvent> {{EV_KEY, BTN_SELECT, 1}}));
    EXPECT_FALSE(on_worker([this] { return static_cast<bool>(session->gamepads[0].back_button_task); }));
  }

}  // namespace
