// Browser input snapshots turned into native input packets, byte for byte:
// key, mouse-button, move, wheel, position and gamepad packets, the order of
// releases and presses, stale sequence numbers, clamping, and the checks
// that leave the state untouched when a message is refused.
#include "browser/input_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

  using nlohmann::json;
  using bytes = std::vector<std::uint8_t>;

  // The parser wants four pads even when none is connected; a later case sends a single pad and
  // gets "Invalid input state". Tests that need a connected pad overwrite one slot of this array.
  json idle_pads() {
    json pad {{"connected", false}, {"buttons", 0}};
    return json::array({pad, pad, pad, pad});
  }

  // A full snapshot of what is held, not a change. `keys` is plain json so that a test can pass a
  // list or, to provoke a refusal, a string such as "not keys".
  json buttons(std::int64_t seq, json keys, int mouse = 0, json pads = idle_pads()) {
    return {{"op", "buttons"}, {"seq", seq}, {"keys", std::move(keys)}, {"mouse", mouse}, {"pads", std::move(pads)}};
  }

  json still_axes() {
    json axes = json::array({0, 0, 0, 0, 0, 0});
    return json::array({axes, axes, axes, axes});
  }

  // x, y and wheel are running totals. The parser sends the difference from the totals it saw
  // before, so a test has to send two of these to get a move.
  json motion(std::int64_t seq, std::int64_t x, std::int64_t y, std::int64_t wheel, json pads = still_axes()) {
    return {{"op", "motion"}, {"seq", seq}, {"x", x}, {"y", y}, {"wheel", wheel}, {"pads", std::move(pads)}};
  }

  // The size goes out high byte first, the magic low byte first. `size_after` counts the magic and
  // the body but not the size field itself, so header(10, 3) is 00 00 00 0A 03 00 00 00.
  bytes header(std::uint32_t size_after, std::uint32_t magic) {
    return {static_cast<std::uint8_t>(size_after >> 24), static_cast<std::uint8_t>(size_after >> 16),
            static_cast<std::uint8_t>(size_after >> 8), static_cast<std::uint8_t>(size_after),
            static_cast<std::uint8_t>(magic), static_cast<std::uint8_t>(magic >> 8), static_cast<std::uint8_t>(magic >> 16),
            static_cast<std::uint8_t>(magic >> 24)};
  }

  // 10 is 4 bytes of magic plus 6 of body. The code is low byte first after one zero byte, at
  // offsets 9 and 10 of the packet.
  bytes key(int code, bool down) {
    auto packet = header(10, down ? 3 : 4);
    bytes rest {0, static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8), 0, 0, 0};
    packet.insert(packet.end(), rest.begin(), rest.end());
    return packet;
  }

  bytes button(int number, bool down) {
    auto packet = header(5, down ? 8 : 9);
    packet.push_back(static_cast<std::uint8_t>(number));
    return packet;
  }

  // The cast to uint16_t before the shift gives the two's complement bytes of a negative value:
  // -50 is 0xFFCE and is written FF CE.
  void be16(bytes &packet, int value) {
    packet.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
    packet.push_back(static_cast<std::uint8_t>(value));
  }

  void le16(bytes &packet, int value) {
    packet.push_back(static_cast<std::uint8_t>(value));
    packet.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
  }

  bytes move(int dx, int dy) {
    auto packet = header(8, 7);
    be16(packet, dx);
    be16(packet, dy);
    return packet;
  }

  bytes wheel(int amount) {
    auto packet = header(10, 10);
    be16(packet, amount);
    be16(packet, amount);
    be16(packet, 0);
    return packet;
  }

  // 14 is 4 bytes of magic plus five words. The last two words equal the coordinate that a
  // fraction of 1 maps to, so x and y are read against them.
  bytes position(int x, int y) {
    auto packet = header(14, 5);
    be16(packet, x);
    be16(packet, y);
    be16(packet, 0);
    be16(packet, 32767);
    be16(packet, 32767);
    return packet;
  }

  struct pad_values {
    int buttons = 0, left_trigger = 0, right_trigger = 0, lx = 0, ly = 0, rx = 0, ry = 0;
  };

  // 30 is 4 bytes of magic, five words, two trigger bytes and seven more words, the words low byte
  // first here. A mask of 0 with default values is what the tests expect for a pad that has gone.
  bytes pad(int index, int mask, const pad_values &v = {}) {
    auto packet = header(30, 12);
    le16(packet, 0);
    le16(packet, index);
    le16(packet, mask);
    le16(packet, 0);
    le16(packet, v.buttons);
    packet.push_back(static_cast<std::uint8_t>(v.left_trigger));
    packet.push_back(static_cast<std::uint8_t>(v.right_trigger));
    for (int axis : {v.lx, v.ly, v.rx, v.ry, 0, 0, 0}) {
      le16(packet, axis);
    }
    return packet;
  }

  using packets = std::vector<browser::input_packet>;

  // Returns an empty string when nothing is thrown. Errors from the json library are reduced to
  // one fixed text, so the cases do not depend on its wording; an exception of another type
  // escapes and fails the test.
  std::string raised(const std::function<void()> &call) {
    try {
      call();
      return "";
    }
    catch (const json::exception &) {
      return "json error";
    }
    catch (const std::invalid_argument &error) {
      return error.what();
    }
  }

}  // namespace

TEST(BrowserInput, KeysAreReleasedThenPressedInAscendingOrder) {
  browser::input_state state;
  EXPECT_EQ(browser::parse_buttons(state, buttons(1, {16})), packets {key(16, true)});
  // 16 is already held, so only the newcomer 65 gives a packet.
  EXPECT_EQ(browser::parse_buttons(state, buttons(2, {65, 16})), packets {key(65, true)});
  EXPECT_EQ(browser::parse_buttons(state, buttons(3, json::array())), (packets {key(16, false), key(65, false)}));
  // The repeated 65 counts once, and the list's own order does not matter: 65 goes out before 200.
  EXPECT_EQ(browser::parse_buttons(state, buttons(4, {200, 65, 65})), (packets {key(65, true), key(200, true)}));
  EXPECT_EQ(browser::parse_buttons(state, buttons(5, {200})), packets {key(65, false)});
}

TEST(BrowserInput, StaleSequenceNumbersAreIgnoredUnread) {
  browser::input_state state;
  browser::parse_buttons(state, buttons(7, {16}));
  // Sequence 5 is behind 7, so the string in place of the keys is not looked at; with a fresh
  // number it would raise "Invalid input state".
  auto malformed = buttons(5, "not keys");
  EXPECT_TRUE(browser::parse_buttons(state, malformed).empty());
  EXPECT_TRUE(browser::parse_buttons(state, buttons(7, json::array())).empty());
  EXPECT_EQ(state.keys, std::set<int> {16});
  EXPECT_EQ(state.buttons_seq, 7);
  // Motion keeps its own counter: 3 is accepted although the button snapshots are at 7. An equal
  // number counts as stale too.
  browser::parse_motion(state, motion(3, 0, 0, 0));
  EXPECT_TRUE(browser::parse_motion(state, motion(3, 100, 100, 1)).empty());
}

// The bits follow another order than the native numbers: 1 gives button 1, 4 gives 2, 2 gives 3, 8
// gives 4 and 16 gives 5. Packets go out by native number.
TEST(BrowserInput, MouseButtonsMapToNativeNumbers) {
  browser::input_state state;
  EXPECT_EQ(browser::parse_buttons(state, buttons(1, json::array(), 1)), packets {button(1, true)});
  EXPECT_EQ(browser::parse_buttons(state, buttons(2, json::array(), 5)), packets {button(2, true)});
  EXPECT_EQ(browser::parse_buttons(state, buttons(3, json::array(), 0)), (packets {button(1, false), button(2, false)}));
  EXPECT_EQ(browser::parse_buttons(state, buttons(4, json::array(), 2 | 8 | 16)),
            (packets {button(3, true), button(4, true), button(5, true)}));
}

TEST(BrowserInput, PadsGetAPacketWhileConnectedAndOneLastOnRemoval) {
  browser::input_state state;
  auto pads = idle_pads();
  pads[0] = {{"connected", true}, {"buttons", 4096}};
  EXPECT_EQ(browser::parse_buttons(state, buttons(1, json::array(), 0, pads)), packets {pad(0, 1, {.buttons = 4096})});
  // The motion packet repeats the buttons kept from the snapshot before. A stick at 0.5, 0.5
  // becomes 16384 and -16384, as the vertical axis changes sign, and a trigger at 1 becomes 255.
  EXPECT_EQ(browser::parse_motion(state, motion(1, 0, 0, 0, json::array({json::array({0.5, 0.5, 0, 0, 1, 0}), still_axes()[0],
                                                                          still_axes()[0], still_axes()[0]}))),
            packets {pad(0, 1, {.buttons = 4096, .left_trigger = 255, .lx = 16384, .ly = -16384})});
  EXPECT_EQ(browser::parse_buttons(state, buttons(2, json::array())), packets {pad(0, 0)});
  EXPECT_TRUE(browser::parse_buttons(state, buttons(3, json::array())).empty());
}

// The step from 100 to 40100 is 40000 and is cut to 32767; the wheel step from 5 to -100000 is cut
// to -32767. The last message repeats the totals and gives nothing, so what was cut off is not
// sent later.
TEST(BrowserInput, FirstMotionOnlySetsTheReferenceAndDeltasClamp) {
  browser::input_state state;
  EXPECT_TRUE(browser::parse_motion(state, motion(1, 100, 0, 5)).empty());
  EXPECT_EQ(browser::parse_motion(state, motion(2, 40'100, -50, 5)), packets {move(32767, -50)});
  EXPECT_EQ(browser::parse_motion(state, motion(3, 40'100, -50, -100'000)), packets {wheel(-32767)});
  EXPECT_TRUE(browser::parse_motion(state, motion(4, 40'100, -50, -100'000)).empty());
}

// 0.5 of 32767 is 16383.5 and becomes 16383; 0.25 gives 8191.75 and becomes 8191. An absolute
// position needs no reference, so even the first motion gives a packet.
TEST(BrowserInput, AbsolutePositionTruncates) {
  const struct {
    json absolute;
    int x;
    int y;
  } cases[] = {{{1, 1}, 32767, 32767}, {{0.5, 0.25}, 16383, 8191}, {{0, 0}, 0, 0}};
  for (const auto &c : cases) {
    browser::input_state state;
    auto message = motion(1, 0, 0, 0);
    message["absolute"] = c.absolute;
    EXPECT_EQ(browser::parse_motion(state, message), packets {position(c.x, c.y)}) << c.absolute.dump();
  }
}

// The position has to come first, or the button would act where the pointer was before.
TEST(BrowserInput, AClickMovesThePointerBeforeItsButton) {
  browser::input_state state;
  auto press = buttons(1, json::array(), 1);
  press["absolute"] = {0.5, 0.25};
  EXPECT_EQ(browser::parse_buttons(state, press), (packets {position(16383, 8191), button(1, true)}));
  auto release = buttons(2, json::array(), 0);
  release["absolute"] = {0.5, 0.25};
  EXPECT_EQ(browser::parse_buttons(state, release), (packets {position(16383, 8191), button(1, false)}));

  // The key and the button in this message are valid, but the pointer is not. Neither may be kept,
  // which means that everything is checked before the state changes.
  auto bad = buttons(3, {65}, 1);
  bad["absolute"] = {0.5, 2};
  EXPECT_EQ(raised([&] { browser::parse_buttons(state, bad); }), "Invalid axis");
  EXPECT_EQ(state.buttons_seq, 2);
  EXPECT_TRUE(state.keys.empty());
  EXPECT_EQ(state.mouse_buttons, 0);
}

TEST(BrowserInput, RefusedMessagesChangeNothing) {
  auto pads_with = [](int index, json value) {
    auto pads = still_axes();
    pads[index] = std::move(value);
    return pads;
  };
  // A number below its range raises "Integer outside range", one above it "Invalid integer".
  // Sequence 0 is refused rather than taken as stale, though the state also starts at 0;
  // 9'007'199'254'740'992 is 2 to the power of 53.
  const struct {
    json message;
    std::string expected;
  } cases[] = {
    {buttons(1, json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                             29, 30, 31, 32, 33})),
     "Invalid input state"},
    {buttons(1, {0}), "Integer outside range"},
    {buttons(1, {256}), "Invalid integer"},
    {buttons(1, "65"), "Invalid input state"},
    {buttons(1, json::array(), 32), "Invalid integer"},
    {buttons(1, json::array(), 0, json::array({idle_pads()[0]})), "Invalid input state"},
    {buttons(1, json::array(), 0, json::array({{{"connected", 1}, {"buttons", 0}}, idle_pads()[1], idle_pads()[2], idle_pads()[3]})),
     "Invalid controller"},
    {buttons(1, json::array(), 0, json::array({1, 2, 3, 4})), "json error"},
    {buttons(0, json::array()), "Integer outside range"},
    {buttons(9'007'199'254'740'992, json::array()), "Invalid integer"},
    {motion(1, 1'000'000'001, 0, 0), "Invalid integer"},
    {motion(1, 0, 0, 0, json::array({1, 2, 3})), "Invalid controllers"},
    {motion(1, 0, 0, 0, pads_with(1, json::array({0, 0, 0}))), "Invalid axes"},
    {motion(1, 0, 0, 0, pads_with(1, json::array({1.5, 0, 0, 0, 0, 0}))), "Invalid axis"},
    {motion(1, 0, 0, 0, pads_with(1, json::array({-1.5, 0, 0, 0, 0, 0}))), "Invalid axis"},
    {motion(1, 0, 0, 0, pads_with(1, json::array({0, 0, 0, 0, -0.1, 0}))), "Invalid axis"},
    {motion(1, 0, 0, 0, pads_with(1, json::array({"0.5", 0, 0, 0, 0, 0}))), "Invalid axis"},
    {motion(1, 0, 0, 0, pads_with(1, json::array({1e300, 0, 0, 0, 0, 0}))), "Invalid axis"},
  };
  for (const auto &c : cases) {
    browser::input_state state;
    // A key held beforehand shows whether a refused snapshot cleared or replaced the set.
    state.keys = {16};
    const bool motion_message = c.message["op"] == "motion";
    EXPECT_EQ(raised([&] { motion_message ? browser::parse_motion(state, c.message) : browser::parse_buttons(state, c.message); }),
              c.expected)
      << c.message.dump();
    EXPECT_EQ(state.keys, std::set<int> {16});
    EXPECT_EQ(state.buttons_seq, 0);
    EXPECT_EQ(state.motion_seq, 0);
    EXPECT_FALSE(state.position_known);
  }
  browser::input_state state;
  auto bad_pointer = motion(1, 0, 0, 0);
  bad_pointer["absolute"] = json::array({1.5, 0});
  EXPECT_EQ(raised([&] { browser::parse_motion(state, bad_pointer); }), "Invalid axis");
  // The same sequence number is used again. Had the first refusal consumed it, this message would
  // be stale and raise nothing.
  bad_pointer["absolute"] = json::array({0.5});
  EXPECT_EQ(raised([&] { browser::parse_motion(state, bad_pointer); }), "Invalid pointer");
  EXPECT_FALSE(state.position_known);
}

// Held input is let go in the order keys, buttons, pads, and forgotten, so key 65 can be pressed
// again. The sequence number stays at 4, because the browser goes on counting and its next
// snapshot is 5.
TEST(BrowserInput, ReleaseAllKeepsTheBrowsersNumbering) {
  browser::input_state state;
  EXPECT_TRUE(browser::release_all_input(state).empty());
  auto pads = idle_pads();
  pads[2] = {{"connected", true}, {"buttons", 1}};
  browser::parse_buttons(state, buttons(4, {65}, 1, pads));
  browser::parse_motion(state, motion(1, 10, 10, 0));
  EXPECT_EQ(browser::release_all_input(state), (packets {key(65, false), button(1, false), pad(2, 0)}));
  EXPECT_EQ(state.buttons_seq, 4);
  EXPECT_FALSE(state.position_known);
  EXPECT_EQ(browser::parse_buttons(state, buttons(5, {65})), packets {key(65, true)});
  // The first motion after a release sets the reference again.
  EXPECT_TRUE(browser::parse_motion(state, motion(2, 500, 500, 3)).empty());
}
