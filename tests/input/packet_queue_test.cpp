// The session input queue: what piles up behind a busy worker is merged or
// kept in order, and packets that do not hold their kind's record are dropped
// before anything reads them.

#include "input_fixture.h"
#include "support/log_capture.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>

namespace {

  using namespace input_test;
  namespace cp = client_packets;

  std::vector<RecordedEvent> moves(const std::vector<RecordedEvent> &events) {
    return of_type(events, EV_REL);
  }

  class InputQueue: public InputTest {};

  TEST_F(InputQueue, RelativeMovesMergeIntoOneMoveUnlessTheSumOverflows) {
    struct merge_case {
      const char *name;
      std::vector<std::pair<int, int>> sent;
      std::vector<std::pair<int, int>> moved;
    };
    const merge_case cases[] = {
      {"three moves summed", {{10, 5}, {20, -3}, {-4, 0}}, {{26, 2}}},
      {"x overflows", {{20480, 0}, {16384, 0}}, {{20480, 0}, {16384, 0}}},
      {"y overflows downwards", {{0, -20000}, {1, -20000}}, {{0, -20000}, {1, -20000}}},
      {"sum at the edge", {{32000, 0}, {767, 0}}, {{32767, 0}}},
      {"overflow stops the walk", {{30000, 0}, {3000, 0}, {1, 1}}, {{30000, 0}, {3001, 1}}},
    };
    for (const auto &c : cases) {
      {
        worker_gate gate;
        for (const auto &[dx, dy] : c.sent) {
          input::enqueue_packet(session, cp::rel_move(dx, dy));
        }
      }
      sync_worker();
      std::vector<RecordedEvent> expected;
      for (const auto &[dx, dy] : c.moved) {
        expected.push_back({EV_REL, REL_X, dx});
        expected.push_back({EV_REL, REL_Y, dy});
      }
      EXPECT_EQ(moves(mouse->take_events()), expected) << c.name;
    }
  }

  TEST_F(InputQueue, AKeyBetweenMovesStopsTheMergeAndKeepsTheOrder) {
    send({cp::key_down(0x41), cp::rel_move(3, 4), cp::rel_move(5, 6), cp::key_up(0x41), cp::rel_move(1, 1)});
    EXPECT_EQ(key_changes(keyboard->take_events()),
              (std::vector<RecordedEvent> {{EV_KEY, KEY_A, 1}, {EV_KEY, KEY_A, 0}}));
    EXPECT_EQ(moves(mouse->take_events()), (std::vector<RecordedEvent> {{EV_REL, REL_X, 8},
                                                                         {EV_REL, REL_Y, 10},
                                                                         {EV_REL, REL_X, 1},
                                                                         {EV_REL, REL_Y, 1}}));
    std::lock_guard lock {session->pending_lock};
    EXPECT_TRUE(session->pending_packets.empty());
  }

  TEST_F(InputQueue, ScrollStepsAddUpInBothAmountsAndHorizontalOnesApart) {
    send({cp::scroll(120), cp::scroll(240), cp::hscroll(-120), cp::hscroll(-360), cp::scroll(32000),
          cp::scroll(1000)});
    EXPECT_EQ(moves(mouse->take_events()), (std::vector<RecordedEvent> {{EV_REL, REL_WHEEL, 3},
                                                                         {EV_REL, REL_WHEEL_HI_RES, 360},
                                                                         {EV_REL, REL_HWHEEL, -4},
                                                                         {EV_REL, REL_HWHEEL_HI_RES, -480},
                                                                         {EV_REL, REL_WHEEL, 266},
                                                                         {EV_REL, REL_WHEEL_HI_RES, 32000},
                                                                         {EV_REL, REL_WHEEL, 8},
                                                                         {EV_REL, REL_WHEEL_HI_RES, 1000}}));
  }

  TEST_F(InputQueue, AbsolutePositionsCollapseToTheNewestOfTheSameClientSize) {
    post_touch_port(0, 0, 1920, 1080, 1920, 1080, 1920, 1080);
    send({cp::abs_move(100, 100, 1920, 1080), cp::abs_move(960, 540, 1920, 1080), cp::abs_move(0, 0, 960, 540)});
    // 19200 x 12000 across the desktop.
    EXPECT_EQ(of_type(pointer->take_events(), EV_ABS), (std::vector<RecordedEvent> {{EV_ABS, ABS_X, 9600},
                                                                                    {EV_ABS, ABS_Y, 6000},
                                                                                    {EV_ABS, ABS_X, 0},
                                                                                    {EV_ABS, ABS_Y, 0}}));
  }

  TEST_F(InputQueue, IncompletePacketsAreDroppedWithADebugLineAndNeverRead) {
    log_capture log;
    auto short_move = cp::rel_move(7, 7);
    short_move.pop_back();
    auto text = cp::text("hello");
    text.resize(text.size() - 2);  // the size field still claims five bytes
    auto header_only = cp::rel_move(1, 1);
    header_only.resize(5);
    send({cp::rel_move(1, 2), short_move, cp::rel_move(3, 4)});
    send({std::move(text), std::move(header_only), {}});
    // The short move neither joined the first nor took the last one with it.
    EXPECT_EQ(moves(mouse->take_events()), (std::vector<RecordedEvent> {{EV_REL, REL_X, 1},
                                                                         {EV_REL, REL_Y, 2},
                                                                         {EV_REL, REL_X, 3},
                                                                         {EV_REL, REL_Y, 4}}));
    EXPECT_TRUE(keyboard->events().empty());
    EXPECT_TRUE(log.contains("Debug: Dropping incomplete input packet of kind [0x00000007]: [11] bytes"));
    EXPECT_TRUE(log.contains("Debug: Dropping incomplete input packet of kind [0x00000017]: [11] bytes"));
    EXPECT_EQ(log.count("Debug: Dropping input packet shorter than its header: ["), 2);
  }

  TEST_F(InputQueue, EveryKindShorterThanItsRecordIsDropped) {
    post_touch_port(0, 0, 1920, 1080, 1920, 1080, 1920, 1080);
    const cp::bytes kinds[] = {
      cp::key_down(0x41), cp::abs_move(1, 1, 2, 2), cp::button_down(2), cp::scroll(120), cp::hscroll(120),
      cp::controller({}), cp::touch({}), cp::pen({}), cp::arrival(0, 1, 0), cp::pad_touch(0, 1, 0, 0, 0, 1),
      cp::motion(0, 1, 0, 0, 0), cp::battery(0, 2, 50),
    };
    log_capture log;
    for (auto packet : kinds) {
      const auto record = packet.size() - (packet[7] == 0x55 && packet[4] == 7 ? 1 : 0);  // battery reads 11
      packet.resize(record - 1);
      send({packet});
    }
    EXPECT_TRUE(keyboard->events().empty());
    EXPECT_TRUE(mouse->events().empty());
    EXPECT_TRUE(pointer->events().empty());
    EXPECT_EQ(backend->device("Quillmere Host X-Box One (virtual) pad"), nullptr);
    EXPECT_EQ(log.count("Dropping incomplete input packet"), static_cast<int>(std::size(kinds)));
  }

  TEST_F(InputQueue, TextSizeFieldsBelowFourTypeNothingAndUnknownKindsPassSilently) {
    log_capture log;
    auto empty_text = cp::text("");  // size field 4: no text at all
    auto below = cp::text("ab");
    below[3] = 2;  // a size field that does not even cover the magic
    auto unknown = cp::rel_move(1, 1);
    unknown[4] = 6;
    send({empty_text, below, unknown});
    EXPECT_TRUE(keyboard->events().empty());
    EXPECT_TRUE(mouse->events().empty());
    EXPECT_EQ(log.count("Dropping"), 0);
    EXPECT_EQ(log.count("--begin unicode packet--"), 2);
  }

  TEST_F(InputQueue, PadStatesForOtherControllersWaitTheirTurnAndMatchingOnesMerge) {
    send({cp::controller({.number = 0, .active_mask = 3, .buttons = 0x1000, .left_x = 100}),
          cp::controller({.number = 1, .active_mask = 3, .buttons = 0x2000}),
          cp::controller({.number = 0, .active_mask = 3, .buttons = 0x1000, .right_trigger = 9, .left_x = 300})});
    const auto first = backend->device("Quillmere Host X-Box One (virtual) pad");
    ASSERT_NE(first, nullptr);
    const auto pads = backend->devices();
    std::vector<std::shared_ptr<vinput::DeviceRecord>> made;
    for (const auto &device : pads) {
      if (device->name() == "Quillmere Host X-Box One (virtual) pad") {
        made.push_back(device);
      }
    }
    ASSERT_EQ(made.size(), 2u);
    // Controller 0 got slot 0 and only the newest of its two states.
    const auto slot0 = of_type(made[0]->events(), EV_ABS);
    EXPECT_NE(std::find(slot0.begin(), slot0.end(), RecordedEvent {EV_ABS, ABS_X, 300}), slot0.end());
    EXPECT_EQ(std::find(slot0.begin(), slot0.end(), RecordedEvent {EV_ABS, ABS_X, 100}), slot0.end());
    EXPECT_NE(std::find(slot0.begin(), slot0.end(), RecordedEvent {EV_ABS, ABS_RZ, 9}), slot0.end());
    EXPECT_EQ(of_type(made[1]->events(), EV_KEY), (std::vector<RecordedEvent> {{EV_KEY, BTN_EAST, 1}}));
  }

  TEST_F(InputQueue, TouchMovesMergePerPointerAndThePointerPassedOverComesAfter) {
    post_touch_port(0, 0, 1000, 1000, 1000, 1000, 1000, 1000);
    auto move = [](std::uint32_t pointer, float x) {
      return cp::touch({.event_type = 3, .pointer_id = pointer, .x = x, .y = 0.5f});
    };
    send({move(1, 0.1f), move(2, 0.2f), move(1, 0.3f)});
    const auto touch = backend->device("Touch passthrough");
    ASSERT_NE(touch, nullptr);
    std::vector<int> positions;
    for (const auto &event : touch->events()) {
      if (event.type == EV_ABS && event.code == ABS_MT_POSITION_X) {
        positions.push_back(event.value);
      }
    }
    // Pointer 1 once, at its newest position, then pointer 2.
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_GT(positions[0], positions[1]);
  }

  TEST_F(InputQueue, MergeRulesOfTheSampleKinds) {
    using input::merge_result;
    struct rule_case {
      const char *name;
      cp::bytes current;
      cp::bytes later;
      merge_result result;
    };
    const rule_case cases[] = {
      {"pen move joins", cp::pen({.event_type = 3}), cp::pen({.event_type = 3, .x = 0.9f}), merge_result::merged},
      {"pen down never", cp::pen({.event_type = 1}), cp::pen({.event_type = 1}), merge_result::stop},
      {"pen buttons differ", cp::pen({.event_type = 3}), cp::pen({.event_type = 3, .pen_buttons = 1}),
       merge_result::stop},
      {"pen tool differs", cp::pen({.event_type = 0}), cp::pen({.event_type = 0, .tool_type = 2}), merge_result::stop},
      {"pad touch other pad", cp::pad_touch(0, 3, 0, 0, 0, 1), cp::pad_touch(1, 1, 0, 0, 0, 1),
       merge_result::keep_looking},
      {"pad touch lift", cp::pad_touch(0, 3, 0, 0, 0, 1), cp::pad_touch(0, 2, 0, 0, 0, 1), merge_result::stop},
      {"pad touch other finger", cp::pad_touch(0, 3, 0, 0, 0, 1), cp::pad_touch(0, 3, 1, 0, 0, 1),
       merge_result::keep_looking},
      {"pad touch move", cp::pad_touch(0, 3, 0, 0, 0, 1), cp::pad_touch(0, 3, 0, 1, 1, 1), merge_result::merged},
      {"motion other sensor", cp::motion(0, 1, 0, 0, 0), cp::motion(0, 2, 0, 0, 0), merge_result::keep_looking},
      {"motion same sensor", cp::motion(0, 1, 0, 0, 0), cp::motion(0, 1, 1, 1, 1), merge_result::merged},
      {"pad mask differs", cp::controller({.active_mask = 1}), cp::controller({.active_mask = 3}), merge_result::stop},
      {"pad buttons differ", cp::controller({}), cp::controller({.buttons = 0x10000}), merge_result::stop},
      {"battery never", cp::battery(0, 2, 50), cp::battery(0, 2, 50), merge_result::stop},
      {"arrival never", cp::arrival(0, 1, 0), cp::arrival(0, 1, 0), merge_result::stop},
      {"text never", cp::text("a"), cp::text("b"), merge_result::stop},
      {"button never", cp::button_down(1), cp::button_down(1), merge_result::stop},
      {"touch move of another pointer", cp::touch({.event_type = 3, .pointer_id = 1}),
       cp::touch({.event_type = 3, .pointer_id = 2}), merge_result::keep_looking},
      {"touch hover then move", cp::touch({.event_type = 0}), cp::touch({.event_type = 3}), merge_result::stop},
      {"touch lift", cp::touch({.event_type = 3}), cp::touch({.event_type = 2}), merge_result::stop},
      {"touch down", cp::touch({.event_type = 1}), cp::touch({.event_type = 3}), merge_result::stop},
      {"other kind", cp::rel_move(1, 1), cp::scroll(120), merge_result::stop},
    };
    for (const auto &c : cases) {
      auto current = c.current;
      EXPECT_EQ(input::merge_packets(current, c.later), c.result) << c.name;
      if (c.result == merge_result::merged) {
        EXPECT_EQ(current, c.later) << c.name;
      }
    }
  }

  TEST_F(InputQueue, DumpsAtDebugLevelAndPadSamplesOnlyAtVerbose) {
    const auto only_from = [](int level) {
      boost::log::core::get()->set_filter(boost::log::expressions::attr<int>("Severity") >= level);
    };
    log_capture log;
    only_from(1);
    send({cp::key_down(0x41, 4, 0x80), cp::controller({}), cp::motion(0, 1, 0, 0, 0)});
    only_from(0);
    send({cp::controller({.number = 2, .active_mask = 4, .buttons = 0x12345678, .left_trigger = 0xAB, .left_x = -5})});
    boost::log::core::get()->reset_filter();
    EXPECT_TRUE(log.contains("Debug: --begin keyboard packet--\nkeyAction [00000003]\nkeyCode [0041]\n"
                             "modifiers [04]\nflags [80]\n--end keyboard packet--"));
    EXPECT_EQ(log.count("--begin controller packet--"), 1);
    EXPECT_EQ(log.count("--begin controller motion packet--"), 0);
    EXPECT_TRUE(log.contains("Verbose: --begin controller packet--\ncontrollerNumber [2]\nactiveGamepadMask [0004]\n"
                             "buttonFlags [12345678]\nleftTrigger [AB]\nrightTrigger [00]\nleftStickX [-5]\n"));
  }

  TEST_F(InputQueue, ResetReleasesWhatTheSessionLeftDown) {
    config::input.keybindings.emplace(0x41, 0x42);
    post_touch_port(0, 0, 100, 100, 100, 100, 100, 100);
    send({cp::key_down(0x41), cp::key_down(0x43, 0, 0x01), cp::button_down(2), cp::button_down(5),
          cp::abs_move(1, 1, 100, 100), cp::button_down(1), cp::button_up(1)});
    input::reset(session);
    sync_worker();
    // The remapped key comes up; so do the middle button and the held-back
    // left release (whether its task ran first or reset cancelled it), never
    // button 5.
    auto keys = key_changes(keyboard->take_events());
    ASSERT_EQ(keys.size(), 4u);
    std::sort(keys.begin() + 2, keys.end(), [](const auto &a, const auto &b) { return a.code < b.code; });
    EXPECT_EQ(keys, (std::vector<RecordedEvent> {
                      {EV_KEY, KEY_B, 1}, {EV_KEY, KEY_C, 1}, {EV_KEY, KEY_C, 0}, {EV_KEY, KEY_B, 0}}));
    EXPECT_EQ(of_type(mouse->take_events(), EV_KEY), (std::vector<RecordedEvent> {{EV_KEY, BTN_MIDDLE, 1},
                                                                                  {EV_KEY, BTN_EXTRA, 1},
                                                                                  {EV_KEY, BTN_LEFT, 1},
                                                                                  {EV_KEY, BTN_LEFT, 0},
                                                                                  {EV_KEY, BTN_MIDDLE, 0}}));
    // Nothing is pressed any more: a second reset sends nothing.
    run_tasks_due_within(50ms);
    input::reset(session);
    sync_worker();
    EXPECT_TRUE(keyboard->events().empty());
    EXPECT_TRUE(mouse->events().empty());
  }

  // The stream ends inside the 10 ms a left release is held back for: the
  // release must still reach the desktop, or its left button stays down.
  TEST_F(InputQueue, ResetSendsTheHeldBackLeftRelease) {
    post_touch_port(0, 0, 100, 100, 100, 100, 100, 100);
    {
      worker_gate gate;
      for (const auto &packet : {cp::abs_move(1, 1, 100, 100), cp::button_down(1), cp::button_up(1)}) {
        input::enqueue_packet(session, packet);
      }
      input::reset(session);  // runs right after them, before the held-back release is due
    }
    sync_worker();
    EXPECT_EQ(of_type(mouse->take_events(), EV_KEY),
              (std::vector<RecordedEvent> {{EV_KEY, BTN_LEFT, 1}, {EV_KEY, BTN_LEFT, 0}}));
    run_tasks_due_within(50ms);
    EXPECT_TRUE(mouse->events().empty());
  }

}  // namespace
