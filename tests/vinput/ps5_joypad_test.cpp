#include "recording_fixture.h"
#include "uhid_peer.h"
#include "vinput/ps5_joypad.h"
#include "vinput/uhid_opener.h"

#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

namespace {

using vinput_test::UhidKernel;
using vinput_test::UhidPeer;
using Bytes = std::vector<std::uint8_t>;

// The checksum as zlib computes it: over a prefix byte and all but the
// report's last four bytes, little-endian in those four.
bool checksum_holds(std::uint8_t prefix, const std::uint8_t *report, std::size_t size) {
  uLong crc = crc32(0, &prefix, 1);
  crc = crc32(crc, report, static_cast<uInt>(size - 4));
  const std::uint32_t stored = report[size - 4] | report[size - 3] << 8 | report[size - 2] << 16 |
                               static_cast<std::uint32_t>(report[size - 1]) << 24;
  return stored == crc;
}

vinput::DeviceDefinition pad_definition(const std::string &address = "02:00:00:00:00:05") {
  return {"Quillmere Host PS5 (virtual) pad", 0x054C, 0x0CE6, 0x8111, address, address};
}

class PS5Test : public ::testing::Test {
protected:
  void SetUp() override { create(pad_definition()); }

  void create(const vinput::DeviceDefinition &definition) {
    auto result = vinput::PS5Joypad::create(definition);
    ASSERT_EQ(result.index(), 0u) << std::get<1>(result);
    pad = std::make_unique<vinput::PS5Joypad>(std::get<0>(std::move(result)));
    peer = kernel.peer(peers++);
    ASSERT_TRUE(peer);
  }

  // The input report that carries everything done so far: the operations
  // send synchronously, so the last report written now is the latest state.
  Bytes latest_report() {
    const auto last = peer->latest_of(UHID_INPUT2);
    EXPECT_TRUE(last);
    if (!last) {
      return Bytes(78);
    }
    EXPECT_EQ(last->u.input2.size, 78);
    return Bytes(last->u.input2.data, last->u.input2.data + 78);
  }

  uhid_event output_report(const Bytes &bytes) {
    uhid_event event {};
    event.type = UHID_OUTPUT;
    std::copy(bytes.begin(), bytes.end(), event.u.output.data);
    event.u.output.size = static_cast<std::uint16_t>(bytes.size());
    event.u.output.rtype = UHID_OUTPUT_REPORT;
    return event;
  }

  // A Bluetooth output report whose 47-byte block starts at byte 2.
  static Bytes bluetooth_block(std::initializer_list<std::pair<std::size_t, std::uint8_t>> fields) {
    Bytes report(78);
    report[0] = 0x31;
    report[1] = 0x02;
    for (const auto &[offset, value] : fields) {
      report[2 + offset] = value;
    }
    return report;
  }

  uhid_get_report_reply_req feature(std::uint8_t number) {
    uhid_event request {};
    request.type = UHID_GET_REPORT;
    request.u.get_report.id = 1000 + number;
    request.u.get_report.rnum = number;
    request.u.get_report.rtype = UHID_FEATURE_REPORT;
    peer->send(request);
    const auto reply = peer->next_of(UHID_GET_REPORT_REPLY);
    EXPECT_TRUE(reply);
    if (!reply) {
      return {};
    }
    EXPECT_EQ(reply->u.get_report_reply.id, 1000u + number);
    return reply->u.get_report_reply;
  }

  UhidKernel kernel;
  std::size_t peers = 0;
  std::shared_ptr<UhidPeer> peer;
  std::unique_ptr<vinput::PS5Joypad> pad;
};

TEST_F(PS5Test, CreatesABluetoothDualSenseWithItsDescriptor) {
  const auto record = peer->next_of(UHID_CREATE2);
  ASSERT_TRUE(record);
  const auto &create = record->u.create2;
  EXPECT_STREQ(reinterpret_cast<const char *>(create.name), "Quillmere Host PS5 (virtual) pad");
  EXPECT_STREQ(reinterpret_cast<const char *>(create.phys), "02:00:00:00:00:05");
  EXPECT_STREQ(reinterpret_cast<const char *>(create.uniq), "02:00:00:00:00:05");
  EXPECT_EQ(create.bus, BUS_BLUETOOTH);
  EXPECT_EQ(create.vendor, 0x054Cu);
  EXPECT_EQ(create.product, 0x0CE6u);
  EXPECT_EQ(create.version, 0x8111u);
  ASSERT_EQ(create.rd_size, 279);
  const Bytes head(create.rd_data, create.rd_data + 16);
  EXPECT_EQ(head, (Bytes {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x32, 0x09, 0x35}));
  const Bytes tail(create.rd_data + 272, create.rd_data + 280);
  EXPECT_EQ(tail, (Bytes {0x09, 0x30, 0x95, 0x3F, 0xB1, 0x02, 0xC0, 0x00}));
  // The input report 0x31 of 77 bytes after its id, declared in the middle.
  const Bytes input31(create.rd_data + 96, create.rd_data + 104);
  EXPECT_EQ(input31, (Bytes {0x08, 0x95, 0x4D, 0x85, 0x31, 0x09, 0x31, 0x91}));
  EXPECT_EQ(pad->get_mac_address(), "02:00:00:00:00:05");
}

TEST_F(PS5Test, TheFirstReportIsThePadAtRest) {
  const auto record = peer->next_of(UHID_INPUT2);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->u.input2.size, 78);
  const std::uint8_t *report = record->u.input2.data;
  EXPECT_EQ(Bytes(report, report + 9), (Bytes {0x31, 0x00, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 1}));
  EXPECT_EQ(report[9], 0x08);
  EXPECT_EQ(report[10], 0x00);
  EXPECT_EQ(report[34], 0x80);
  EXPECT_EQ(report[38], 0x80);
  EXPECT_EQ(report[54], 0x2A);
  EXPECT_EQ(report[55], 0x0C);
  EXPECT_TRUE(checksum_holds(0xA1, report, 78));
}

TEST_F(PS5Test, SequenceNumbersRunToTwoFiftyFourAndWrap) {
  // Each change sends a report at once: enough to wrap without waiting.
  for (int i = 0; i < 300; ++i) {
    pad->set_battery(2, 100);
  }
  std::vector<int> sequence;
  while (sequence.size() < 300) {
    const auto record = peer->next_of(UHID_INPUT2);
    ASSERT_TRUE(record);
    EXPECT_TRUE(checksum_holds(0xA1, record->u.input2.data, 78));
    sequence.push_back(record->u.input2.data[8]);
  }
  EXPECT_EQ(sequence.front(), 1);
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    ASSERT_EQ(sequence[i], sequence[i - 1] == 254 ? 0 : sequence[i - 1] + 1) << i;
  }
  EXPECT_NE(std::find(sequence.begin(), sequence.end(), 0), sequence.end());
}

TEST_F(PS5Test, StateChangesReachTheNextReport) {
  struct Case {
    const char *what;
    std::function<void(vinput::PS5Joypad &)> change;
    std::vector<std::pair<std::size_t, std::uint8_t>> bytes;  // report position, value
  };
  const Case cases[] = {
    {"centred left stick", [](auto &p) { p.update_stick(1, 0, 0); }, {{2, 128}, {3, 128}}},
    {"left stick up-left", [](auto &p) { p.update_stick(1, -32768, 32767); }, {{2, 0}, {3, 0}}},
    {"right stick down-right", [](auto &p) { p.update_stick(0, 32767, -32768); }, {{4, 255}, {5, 255}}},
    {"third stick ignored", [](auto &p) { p.update_stick(2, 0, 0); }, {{2, 0}, {3, 0}, {4, 255}, {5, 255}}},
    {"up and right", [](auto &p) { p.update_buttons(0x0009); }, {{9, 0x01}}},
    {"all four directions", [](auto &p) { p.update_buttons(0x000F); }, {{9, 0x07}}},
    {"up and down", [](auto &p) { p.update_buttons(0x0003); }, {{9, 0x04}}},
    {"cross alone", [](auto &p) { p.update_buttons(0x1000); }, {{9, 0x28}}},
    {"face buttons", [](auto &p) { p.update_buttons(0xF000); }, {{9, 0xF8}}},
    {"shoulders, sticks, start, back", [](auto &p) { p.update_buttons(0x03F0); }, {{10, 0xF3}, {11, 0x00}}},
    {"home, touchpad, mute", [](auto &p) { p.update_buttons(0x0400 | 1u << 20 | 1u << 21); }, {{11, 0x07}, {12, 0}}},
    {"left trigger", [](auto &p) { p.update_triggers(255, 0); }, {{6, 255}, {7, 0}, {10, 0x04}}},
    {"buttons keep L2 pressed", [](auto &p) { p.update_buttons(0x0100); }, {{10, 0x05}}},
    {"right trigger", [](auto &p) { p.update_triggers(0, 0x1FF); }, {{6, 0}, {7, 0xFF}, {10, 0x09}}},
    {"accelerometer", [](auto &p) { p.set_motion(1, 1.0f, 100.0f, -100.0f); }, {{23, 0xD4}, {24, 0x03}, {25, 0xFF}, {26, 0x7F}, {27, 0x00}, {28, 0x80}}},
    {"gyroscope", [](auto &p) { p.set_motion(2, 1.0f, NAN, -1.0f); }, {{17, 0x79}, {18, 0x04}, {19, 0}, {20, 0}, {21, 0x87}, {22, 0xFB}}},
    {"other motion ignored", [](auto &p) { p.set_motion(3, 5.0f, 5.0f, 5.0f); }, {{17, 0x79}, {23, 0xD4}}},
    {"battery", [](auto &p) { p.set_battery(1, 55); }, {{54, 0x15}}},
    {"full battery", [](auto &p) { p.set_battery(2, 100); }, {{54, 0x2A}}},
  };
  for (const auto &c : cases) {
    c.change(*pad);
    const Bytes report = latest_report();
    for (const auto &[at, value] : c.bytes) {
      EXPECT_EQ(report[at], value) << c.what << " byte " << at;
    }
    EXPECT_TRUE(checksum_holds(0xA1, report.data(), 78)) << c.what;
  }
}

TEST_F(PS5Test, TouchpadContactsGetIdsAndPositions) {
  pad->update_touchpad_finger(0, 1000, 500);
  Bytes report = latest_report();
  EXPECT_EQ(Bytes(report.begin() + 34, report.begin() + 38), (Bytes {0x01, 0xE8, 0x43, 0x1F}));
  pad->update_touchpad_finger(0, 0xFFF, 0xFFF);
  report = latest_report();
  EXPECT_EQ(Bytes(report.begin() + 34, report.begin() + 38), (Bytes {0x01, 0xFF, 0xFF, 0xFF}));
  pad->lift_touchpad_finger(0);
  report = latest_report();
  EXPECT_EQ(report[34], 0x81);
  pad->update_touchpad_finger(1, 10, 20);
  report = latest_report();
  EXPECT_EQ(report[34], 0x81);
  EXPECT_EQ(report[38], 0x02);
  pad->update_touchpad_finger(2, 10, 20);
  pad->lift_touchpad_finger(-1);
  EXPECT_EQ(latest_report()[38], 0x02);
}

TEST_F(PS5Test, OutputReportsTurnIntoCallbacks) {
  std::mutex lock;
  std::condition_variable called;
  std::vector<std::string> calls;
  auto note = [&](std::string call) {
    std::lock_guard guard {lock};
    calls.push_back(std::move(call));
    called.notify_all();
  };
  pad->set_rumble_callback([&](int low, int high) { note("rumble " + std::to_string(low) + " " + std::to_string(high)); });
  pad->set_led_callback([&](int r, int g, int b) {
    note("led " + std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b));
  });
  pad->set_trigger_effect_callback([&](const vinput::PS5Joypad::TriggerEffect &e) {
    note("trigger " + std::to_string(e.event_flags) + " " + std::to_string(e.left_type) + " " +
         std::to_string(e.right_type) + " " + std::to_string(e.left_parameters[0]) + " " +
         std::to_string(e.right_parameters[9]));
  });
  auto expect_calls = [&](Bytes report, std::vector<std::string> expected) {
    peer->send(output_report(report));
    // An all-clear report after it shows when it was handled.
    peer->send(output_report(bluetooth_block({})));
    expected.push_back("rumble 0 0");
    std::unique_lock guard {lock};
    called.wait_for(guard, std::chrono::seconds {10}, [&] { return calls.size() >= expected.size(); });
    EXPECT_EQ(calls, expected);
    calls.clear();
  };

  // Left motor 255 and right 128, in each of the three report forms.
  Bytes bluetooth_at_2 = bluetooth_block({{0, 0x01}, {2, 128}, {3, 255}});
  expect_calls(bluetooth_at_2, {"rumble 65535 32896"});
  Bytes bluetooth_at_3(78);
  bluetooth_at_3[0] = 0x31;
  bluetooth_at_3[1] = 0x10;
  bluetooth_at_3[3] = 0x01;
  bluetooth_at_3[5] = 128;
  bluetooth_at_3[6] = 255;
  expect_calls(bluetooth_at_3, {"rumble 65535 32896"});
  Bytes usb(48);
  usb[0] = 0x02;
  usb[1] = 0x01;
  usb[3] = 128;
  usb[4] = 255;
  expect_calls(usb, {"rumble 65535 32896"});
  // The second motor flag alone.
  expect_calls(bluetooth_block({{38, 0x04}, {3, 1}}), {"rumble 257 0"});
  // Only the light bar.
  expect_calls(bluetooth_block({{1, 0x04}, {44, 10}, {45, 20}, {46, 30}}), {"led 10 20 30"});
  // A left effect, then the same: reported once.
  const auto left = bluetooth_block({{0, 0x08}, {21, 0x21}, {22, 3}, {23, 4}});
  expect_calls(left, {"trigger 8 33 0 3 0"});
  expect_calls(left, {});
  // Same parameter sum, other parameters; then a new mode alone.
  expect_calls(bluetooth_block({{0, 0x08}, {21, 0x21}, {22, 4}, {23, 3}}), {"trigger 8 33 0 4 0"});
  expect_calls(bluetooth_block({{0, 0x08}, {21, 0x22}, {22, 4}, {23, 3}}), {"trigger 8 34 0 4 0"});
  // Both flags: the left unchanged, the right new.
  expect_calls(bluetooth_block({{0, 0x0C}, {21, 0x22}, {22, 4}, {23, 3}, {10, 0x02}, {20, 9}}), {"trigger 12 34 2 4 9"});
  // An effect of all zeros on an untouched trigger is nothing new.
  create(pad_definition("02:00:00:00:00:06"));
  pad->set_trigger_effect_callback([&](const vinput::PS5Joypad::TriggerEffect &) { note("trigger"); });
  pad->set_rumble_callback([&](int low, int high) { note("rumble " + std::to_string(low) + " " + std::to_string(high)); });
  expect_calls(bluetooth_block({{0, 0x0C}}), {});
}

TEST_F(PS5Test, FeatureReportsAreAnsweredWithValidChecksums) {
  const auto calibration = feature(0x05);
  EXPECT_EQ(calibration.err, 0);
  ASSERT_EQ(calibration.size, 41);
  EXPECT_EQ(Bytes(calibration.data, calibration.data + 9), (Bytes {0x05, 0, 0, 0, 0, 0, 0, 0x10, 0x27}));
  EXPECT_EQ(static_cast<std::int16_t>(calibration.data[9] | calibration.data[10] << 8), -10000);
  EXPECT_EQ(calibration.data[19] | calibration.data[20] << 8, 500);
  EXPECT_EQ(calibration.data[35], 0x0B);
  EXPECT_TRUE(checksum_holds(0xA3, calibration.data, 41));

  const auto pairing = feature(0x09);
  ASSERT_EQ(pairing.size, 20);
  EXPECT_EQ(Bytes(pairing.data, pairing.data + 16),
            (Bytes {0x09, 0x05, 0, 0, 0, 0, 0x02, 0x08, 0x25, 0x00, 0x1E, 0x00, 0xEE, 0x74, 0xD0, 0xBC}));
  EXPECT_TRUE(checksum_holds(0xA3, pairing.data, 20));

  const auto firmware = feature(0x20);
  ASSERT_EQ(firmware.size, 64);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(firmware.data) + 1, 19), "Jun 19 202314:47:34");
  EXPECT_EQ(firmware.data[44], 0x54);
  EXPECT_TRUE(checksum_holds(0xA3, firmware.data, 64));

  const auto unknown = feature(0x12);
  EXPECT_EQ(unknown.err, static_cast<std::uint16_t>(-22));
  EXPECT_EQ(unknown.size, 0);
  EXPECT_EQ(unknown.data[0], 0);
}

TEST_F(PS5Test, NoReportFollowsTheDestroyAndTheDescriptorCloses) {
  latest_report();
  pad->set_battery(0, 10);
  pad.reset();
  ASSERT_TRUE(peer->next_of(UHID_DESTROY));
  ASSERT_TRUE(peer->wait_closed());
  EXPECT_TRUE(peer->take().empty());
}

TEST_F(PS5Test, AnEmptyAddressIsDrawnAndShownAsUniq) {
  pad.reset();
  create({"pad", 0x054C, 0x0CE6, 0x8111, "", ""});
  const auto record = peer->next_of(UHID_CREATE2);
  ASSERT_TRUE(record);
  const std::string mac = pad->get_mac_address();
  EXPECT_TRUE(std::regex_match(mac, std::regex {"([0-9a-f]{2}:){5}[0-9a-f]{2}"})) << mac;
  EXPECT_EQ(reinterpret_cast<const char *>(record->u.create2.uniq), mac);
  EXPECT_STREQ(reinterpret_cast<const char *>(record->u.create2.phys), "VINPUT_BT_LINK");
}

class PS5NodesTest : public PS5Test {
protected:
  void SetUp() override {
    vinput::set_uhid_sysfs_root(sysfs.path().string() + "/");
    PS5Test::SetUp();
  }
  void TearDown() override { vinput::set_uhid_sysfs_root(""); }

  void input_device(const std::string &hid, const std::string &input, const std::string &uniq,
                    std::initializer_list<const char *> children) {
    const auto directory = sysfs.path() / hid / "input" / input;
    std::filesystem::create_directories(directory);
    std::ofstream {directory / "uniq"} << uniq << "\n";
    for (const char *child : children) {
      std::filesystem::create_directory(directory / child);
    }
  }

  test_support::temp_directory sysfs {"vinput-uhid"};
};

TEST_F(PS5NodesTest, NodesAreFoundByVendorAndAddress) {
  input_device("0005:054C:0CE6.0001", "input5", "02:00:00:00:00:05", {"event5", "js0", "power"});
  input_device("0005:054C:0CE6.0002", "input6", "02:00:00:00:00:06", {"event6", "js1"});
  input_device("0005:045E:0B13.0003", "input7", "02:00:00:00:00:05", {"event7"});
  std::filesystem::create_directories(sysfs.path() / "0005:054C:0CE6.0004");  // no input directory yet

  EXPECT_EQ(pad->get_sys_nodes(), std::vector<std::string> {(sysfs.path() / "0005:054C:0CE6.0001/input/input5").string()});
  auto nodes = pad->device_nodes();
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<std::string> {"/dev/input/event5", "/dev/input/js0"}));
}

TEST_F(PS5NodesTest, AnUppercaseAddressOrAMissingRootFindsNothing) {
  input_device("0005:054C:0CE6.0001", "input5", "02:00:00:00:00:0A", {"event5"});
  pad.reset();
  create(pad_definition("02:00:00:00:00:0A"));
  EXPECT_EQ(pad->get_mac_address(), "02:00:00:00:00:0a");
  EXPECT_TRUE(pad->device_nodes().empty());

  vinput::set_uhid_sysfs_root((sysfs.path() / "absent").string());
  EXPECT_TRUE(pad->device_nodes().empty());
}

}  // namespace
