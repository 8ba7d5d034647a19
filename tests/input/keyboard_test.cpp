// Key and text packets on the virtual keyboard: the press map, remapping,
// synthetic modifiers, the Ctrl+Alt+Shift shortcuts, the host's key repeat
// and Unicode typing.

#include "input_fixture.h"
#include "support/log_capture.h"
#include "video/display_cursor.h"

namespace {

  using namespace input_test;
  namespace cp = client_packets;

  constexpr std::uint8_t shift = 1, ctrl = 2, alt = 4;

  RecordedEvent down(unsigned int code) {
    return {EV_KEY, code, 1};
  }
  RecordedEvent up(unsigned int code) {
    return {EV_KEY, code, 0};
  }

  int count(const std::vector<RecordedEvent> &events, const RecordedEvent &wanted) {
    return static_cast<int>(std::count(events.begin(), events.end(), wanted));
  }

  class KeyPackets: public InputTest {
  protected:
    std::vector<RecordedEvent> keys() { return key_changes_since(keyboard->take_events(), key_values); }
    int shortcut_flags() {
      return on_worker([this] { return session->shortcut_flags; });
    }

    std::map<unsigned int, int> key_values;
  };

  TEST_F(KeyPackets, DuplicatePressesAndStrayReleasesReachNothing) {
    send({cp::key_down(0x41), cp::key_down(0x41), cp::key_up(0x41), cp::key_up(0x41), cp::key_up(0x42)});
    EXPECT_EQ(keys(), (std::vector<RecordedEvent> {down(KEY_A), up(KEY_A)}));
  }

  TEST_F(KeyPackets, AReleaseWithOtherFlagsIsAnotherKeyAndLeavesThePressForReset) {
    send({cp::key_down(0x41, 0, 0x00), cp::key_up(0x41, 0, 0x80)});
    EXPECT_EQ(keys(), (std::vector<RecordedEvent> {down(KEY_A)}));
    input::reset(session);
    sync_worker();
    EXPECT_EQ(keys(), (std::vector<RecordedEvent> {up(KEY_A)}));
  }

  TEST_F(KeyPackets, ModifiersTheClientHoldsButTheHostHasNotSeenWrapThePress) {
    struct modifier_case {
      const char *name;
      std::vector<cp::bytes> before;
      std::uint8_t modifiers;
      std::vector<RecordedEvent> sent;
    };
    const modifier_case cases[] = {
      {"shift added", {}, shift, {down(KEY_LEFTSHIFT), down(KEY_A), up(KEY_LEFTSHIFT)}},
      {"shift already held", {cp::key_down(0xA0)}, shift, {down(KEY_LEFTSHIFT), down(KEY_A)}},
      {"generic shift counts as held", {cp::key_down(0x10)}, shift, {down(KEY_LEFTSHIFT), down(KEY_A)}},
      {"all three in order", {}, shift | ctrl | alt,
       {down(KEY_LEFTSHIFT), down(KEY_LEFTCTRL), down(KEY_LEFTALT), down(KEY_A), up(KEY_LEFTSHIFT),
        up(KEY_LEFTCTRL), up(KEY_LEFTALT)}},
      {"right control held", {cp::key_down(0xA3)}, ctrl, {down(KEY_RIGHTCTRL), down(KEY_A)}},
    };
    for (const auto &c : cases) {
      for (const auto &packet : c.before) {
        send({packet});
      }
      send({cp::key_down(0x41, c.modifiers)});
      EXPECT_EQ(keys(), c.sent) << c.name;
      input::reset(session);
      sync_worker();
      on_worker([this] { session->shortcut_flags = 0; });
      keys();
    }
  }

  TEST_F(KeyPackets, AModifierKeyGetsNoSyntheticModifiersAndCountsByItsRemappedCode) {
    send({cp::key_down(0xA0, shift)});
    EXPECT_EQ(keys(), (std::vector<RecordedEvent> {down(KEY_LEFTSHIFT)}));
    EXPECT_EQ(shortcut_flags(), 4);
    send({cp::key_down(0x11), cp::key_down(0xA5)});
    EXPECT_EQ(shortcut_flags(), 7);
    send({cp::key_up(0xA0), cp::key_up(0x11)});
    EXPECT_EQ(shortcut_flags(), 2);
  }

  TEST_F(KeyPackets, ControlAltShiftShortcutsAreConsumedAndOtherKeysPassWithoutSyntheticModifiers) {
    auto switch_display = process_mail_hub->get_or_create_event<int>("switch_display");
    const bool cursor_before = video::display_cursor;
    log_capture log;
    send({cp::key_down(0xA2), cp::key_down(0xA4), cp::key_down(0xA0)});
    keys();

    send({cp::key_down(0x71, shift | ctrl | alt), cp::key_up(0x71)});
    EXPECT_EQ(switch_display->take(0ms), 1);
    send({cp::key_down(0x7C)});
    EXPECT_EQ(switch_display->take(0ms), 12);
    send({cp::key_down(0x4E), cp::key_up(0x4E)});
    EXPECT_EQ(video::display_cursor, !cursor_before);
    EXPECT_TRUE(keys().empty());

    send({cp::key_down(0x41, shift | ctrl | alt)});
    EXPECT_EQ(keys(), (std::vector<RecordedEvent> {down(KEY_A)}));
    EXPECT_TRUE(log.contains("Debug: Apply Shortcut: 0x71"));
    EXPECT_TRUE(log.contains("Debug: Apply Shortcut: 0x4E"));
    EXPECT_TRUE(log.contains("Debug: Apply Shortcut: 0x41"));
    video::display_cursor = cursor_before;
  }

  class HostKeyRepeat: public KeyPackets {
  protected:
    void SetUp() override {
      KeyPackets::SetUp();
      config::input.key_repeat_delay = 30ms;
      config::input.key_repeat_period = 10ms;
    }

    // The keyboard device repeats held keys on its own, also a synthetic
    // modifier held between its press and release, so presses are counted
    // as changes. The modifier around each press tells the host's repeats
    // apart from the device's.
    bool presses_of(unsigned int code, int wanted) {
      return keyboard->wait_for([&](const vinput::DeviceRecord &record) { return presses(record.events(), code) >= wanted; });
    }

    bool repeat_chain_ended() {
      for (int attempt = 0; attempt < 1000; ++attempt) {
        if (!on_worker([] { return static_cast<bool>(input::shared_input().key_repeat_task); })) {
          return true;
        }
        run_tasks_due_within(10ms);
      }
      return false;
    }
  };

  TEST_F(HostKeyRepeat, AHeldKeyIsPressedAgainUntilItsRelease) {
    send({cp::key_down(0x41, shift)});
    ASSERT_TRUE(presses_of(KEY_LEFTSHIFT, 4));
    send({cp::key_up(0x41)});
    ASSERT_TRUE(repeat_chain_ended());
    const auto after_release = presses(keyboard->events(), KEY_LEFTSHIFT);
    run_tasks_due_within(60ms);
    EXPECT_EQ(presses(keyboard->events(), KEY_LEFTSHIFT), after_release);
    // Each repeat presses again without a release in between.
    const auto changes = key_changes(keyboard->events());
    EXPECT_EQ(std::count(changes.begin(), changes.end(), up(KEY_A)), 1);
  }

  TEST_F(HostKeyRepeat, ANewKeyTakesTheRepeatOver) {
    send({cp::key_down(0x41, shift)});
    ASSERT_TRUE(presses_of(KEY_LEFTSHIFT, 3));
    send({cp::key_down(0x42, ctrl)});
    ASSERT_TRUE(presses_of(KEY_LEFTCTRL, 3));
    const auto events = keyboard->events();
    const auto b_pressed = std::find(events.begin(), events.end(), down(KEY_B));
    ASSERT_NE(b_pressed, events.end());
    EXPECT_EQ(std::find(b_pressed, events.end(), down(KEY_LEFTSHIFT)), events.end());
  }

  TEST_F(HostKeyRepeat, NoDelayMeansNoRepeat) {
    config::input.key_repeat_delay = 0ms;
    send({cp::key_down(0x41, shift)});
    EXPECT_FALSE(on_worker([] { return static_cast<bool>(input::shared_input().key_repeat_task); }));
    run_tasks_due_within(60ms);
    EXPECT_EQ(presses(keyboard->events(), KEY_LEFTSHIFT), 1);
  }

  TEST_F(KeyPackets, TextIsTypedAsCodePointSequencesWithLineBreaksAsEnter) {
    struct typing_case {
      const char *name;
      std::string text;
      std::vector<std::vector<unsigned int>> digits;  // per typed code point; {} for Enter
    };
    const typing_case cases[] = {
      {"carriage return dropped, line feed is Enter", "a\r\nb", {{KEY_6, KEY_1}, {}, {KEY_6, KEY_2}}},
      {"invalid bytes skipped", "\xff\xfe" "c", {{KEY_6, KEY_3}}},
      {"beyond the basic plane", "\xF0\x9F\x98\x80", {{KEY_1, KEY_F, KEY_6, KEY_0, KEY_0}}},
    };
    for (const auto &c : cases) {
      send({cp::text(c.text)});
      std::vector<RecordedEvent> expected;
      for (const auto &digits : c.digits) {
        if (digits.empty()) {
          expected.insert(expected.end(), {down(KEY_ENTER), up(KEY_ENTER)});
          continue;
        }
        expected.insert(expected.end(), {down(KEY_LEFTCTRL), down(KEY_LEFTSHIFT), down(KEY_U), up(KEY_U),
                                         up(KEY_LEFTSHIFT), up(KEY_LEFTCTRL)});
        for (auto digit : digits) {
          expected.insert(expected.end(), {down(digit), up(digit)});
        }
        expected.insert(expected.end(), {down(KEY_SPACE), up(KEY_SPACE)});
      }
      EXPECT_EQ(keys(), expected) << c.name;
    }
  }

  TEST_F(KeyPackets, TabsAndSpacesAreTheirKeysAndTypingLogsEachCodePoint) {
    log_capture log;
    send({cp::text("\t \xC3\xA9")});
    const auto typed = keys();
    ASSERT_GE(typed.size(), 4u);
    EXPECT_EQ(std::vector<RecordedEvent>(typed.begin(), typed.begin() + 4),
              (std::vector<RecordedEvent> {down(KEY_TAB), up(KEY_TAB), down(KEY_SPACE), up(KEY_SPACE)}));
    EXPECT_TRUE(log.contains("Debug: Unicode, typing U+e9"));
  }

  TEST_F(KeyPackets, WithTheKeyboardOffKeysTextAndTapsDoNothing) {
    config::input.keyboard = false;
    send({cp::key_down(0x41), cp::text("x")});
    input::synthesize_keypress_delayed(0x1B, 0);
    sync_worker();
    EXPECT_TRUE(keyboard->events().empty());

    config::input.keyboard = true;
    input::synthesize_keypress_delayed(0x1B, 0);
    input::synthesize_keypress_delayed(0x5B, 20);
    run_tasks_due_within(40ms);
    // Taps bypass the remapping and the press map.
    EXPECT_EQ(keys(), (std::vector<RecordedEvent> {down(KEY_ESC), up(KEY_ESC), down(KEY_LEFTMETA), up(KEY_LEFTMETA)}));
    EXPECT_TRUE(on_worker([] {
      const auto &map = input::shared_input().key_press_map;
      return std::none_of(map.begin(), map.end(), [](const auto &entry) { return entry.second; });
    }));
  }

}  // namespace
