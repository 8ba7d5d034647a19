#include "vinput/key_mappings.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <stdexcept>

namespace {

struct KeyCase {
  std::uint16_t virtual_key;
  int linux_code;
  int hid_usage;
};

TEST(KeyMappings, RowsByRuleAndByHand) {
  const KeyCase cases[] = {
    {0x30, KEY_0, 0x70027},         {0x31, KEY_1, 0x7001E},          {0x39, KEY_9, 0x70026},
    {0x41, KEY_A, 0x70004},         {0x5A, KEY_Z, 0x7001D},          {0x60, KEY_KP0, 0x70062},
    {0x61, KEY_KP1, 0x70059},       {0x69, KEY_KP9, 0x70061},        {0x70, KEY_F1, 0x7003A},
    {0x7B, KEY_F12, 0x70045},       {0x10, KEY_LEFTSHIFT, 0x700E1},  {0xA0, KEY_LEFTSHIFT, 0x700E1},
    {0x11, KEY_LEFTCTRL, 0x700E0},  {0x12, KEY_LEFTALT, 0},          {0xA4, KEY_LEFTALT, 0x700E2},
    {0xA5, KEY_RIGHTALT, 0x700E6},  {0x0C, KEY_CLEAR, 0},            {0x2C, KEY_SYSRQ, 0x70046},
    {0x5D, KEY_COMPOSE, 0},         {0xE2, KEY_102ND, 0x70064},      {0xDE, KEY_APOSTROPHE, 0x70034},
  };
  for (const auto &c : cases) {
    const auto row = vinput::key_mappings.find(c.virtual_key);
    ASSERT_NE(row, vinput::key_mappings.end()) << std::hex << c.virtual_key;
    EXPECT_EQ(row->second.linux_code, c.linux_code) << std::hex << c.virtual_key;
    EXPECT_EQ(row->second.hid_usage, c.hid_usage) << std::hex << c.virtual_key;
  }
  EXPECT_EQ(vinput::key_mappings.size(), 117u);
}

TEST(KeyMappings, CodesWithoutRowsAreAbsent) {
  for (const std::uint16_t code : {0x18, 0x5E, 0x7C, 0x8F, 0x92, 0x9F, 0xA6, 0xB9, 0xFF}) {
    EXPECT_FALSE(vinput::key_mappings.contains(code)) << std::hex << code;
  }
}

TEST(KeyMappings, PenMapsAndTheirMisses) {
  EXPECT_EQ(vinput::pen_tool_mappings.at(0), BTN_TOOL_PEN);
  EXPECT_EQ(vinput::pen_tool_mappings.at(1), BTN_TOOL_RUBBER);
  EXPECT_EQ(vinput::pen_tool_mappings.at(5), BTN_TOUCH);
  EXPECT_EQ(vinput::pen_button_mappings.at(2), BTN_STYLUS3);
  EXPECT_THROW(vinput::pen_tool_mappings.at(6), std::out_of_range);
  EXPECT_THROW(vinput::pen_button_mappings.at(3), std::out_of_range);
}

}  // namespace
