// The text record the host's test hook leaves for end-to-end tests to read.
#include "recording_fixture.h"
#include "vinput/mouse.h"
#include "vinput/uinput_joypads.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

std::vector<std::string> lines_of(const std::filesystem::path &path) {
  std::ifstream file {path};
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(RecordingLog, OneFlushedLinePerCreateEventAndDestroy) {
  test_support::temp_directory directory {"vinput-log"};
  const auto log = directory / "input.tsv";
  std::ofstream {log} << "earlier line\n";
  auto backend = std::make_shared<vinput::RecordingBackend>(vinput::RecordingOptions {log.string(), ""});
  vinput::set_uinput_backend(backend);
  {
    auto mouse = std::get<0>(vinput::Mouse::create(vinput_test::definition("Mouse passthrough")));
    mouse.press_button(0);
    // Flushed as written: readable while the device lives.
    EXPECT_EQ(lines_of(log).size(), 6u);
    auto pad = std::get<0>(vinput::XboxOneJoypad::create(vinput_test::definition("pad")));
    pad.update_stick(1, 5, 7);
  }
  vinput::set_uinput_backend(nullptr);
  ASSERT_TRUE(backend->device("pad")->wait_for([](const auto &d) { return d.destroyed(); }));

  auto lines = lines_of(log);
  // The pad goes away on its own thread, after or between the mouse's two.
  ASSERT_EQ(lines.size(), 13u);
  std::stable_partition(lines.end() - 3, lines.end(), [](const std::string &line) { return line != "destroy\tpad"; });
  EXPECT_EQ(lines, (std::vector<std::string> {
                     "earlier line",
                     "create\tMouse passthrough",
                     "create\tMouse passthrough (absolute)",
                     "Mouse passthrough\tEV_MSC\tMSC_SCAN\t589825",
                     "Mouse passthrough\tEV_KEY\tBTN_LEFT\t1",
                     "Mouse passthrough\tEV_SYN\tSYN_REPORT\t0",
                     "create\tpad",
                     "pad\tEV_ABS\tABS_X\t5",
                     "pad\tEV_ABS\tABS_Y\t-7",
                     "pad\tEV_SYN\tSYN_REPORT\t0",
                     "destroy\tMouse passthrough (absolute)",
                     "destroy\tMouse passthrough",
                     "destroy\tpad",
                   }));
}

}  // namespace
