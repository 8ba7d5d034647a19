// What is decided from one XRandR reading without the X server: the rate
// rule, the mode list, the fingerprints and which output may be driven. The
// cases the dummy X server cannot show (rotation, a shared CRTC, interlaced
// modes, thousands of modes) live here.
#include "display/x11_display_state.h"

#include <gtest/gtest.h>

#include <functional>

using host_display::display_mode;
using host_display::randr_crtc_info;
using host_display::randr_mode_info;
using host_display::randr_output_info;
using host_display::randr_screen;
using host_display::x11_state;

namespace {

  // Id and size are fixed because the rate cases vary only the clock, the totals and the flags.
  randr_mode_info timing(std::uint64_t dot_clock, std::uint32_t h_total, std::uint32_t v_total, std::uint64_t flags = 0) {
    return {.id = 1, .width = 1920, .height = 1080, .dot_clock = dot_clock, .h_total = h_total, .v_total = v_total, .flags = flags};
  }

  // DUMMY0 (id 66) on CRTC 70 showing mode 1, with DUMMY1 (id 67) disconnected after it.
  randr_screen one_output_screen() {
    randr_screen screen;
    // The 12 comes back as the first field of the topology string "12:0:0:1920:1080" expected
    // further down.
    screen.config_timestamp = 12;
    screen.width = 1920;
    screen.height = 1080;
    // Clock divided by the product of the totals gives the rate: 173000000 / (2576 * 1120) is
    // 59.96. Mode 7 also comes to about 59.95 Hz, so only its absence from the output's own list
    // can keep it out of the result.
    screen.modes = {
      {.id = 1, .width = 1920, .height = 1080, .dot_clock = 173000000, .h_total = 2576, .v_total = 1120},  // 59.96 Hz
      {.id = 2, .width = 1920, .height = 1080, .dot_clock = 148350000, .h_total = 2200, .v_total = 1125},  // 59.94 Hz
      {.id = 3, .width = 1280, .height = 720, .dot_clock = 74500000, .h_total = 1664, .v_total = 748},     // 59.86 Hz
      {.id = 4, .width = 1024, .height = 768, .dot_clock = 78750000, .h_total = 1312, .v_total = 800},     // 75 Hz
      {.id = 5, .width = 1600, .height = 900, .dot_clock = 148500000, .h_total = 2200, .v_total = 1125,
       .flags = host_display::mode_flag_interlace},  // 60 Hz, interlaced
      {.id = 6, .width = 640, .height = 480, .dot_clock = 50400000, .h_total = 800, .v_total = 525,
       .flags = host_display::mode_flag_double_scan},  // 120 Hz timings, scanned twice
      {.id = 7, .width = 2560, .height = 1440, .dot_clock = 241500000, .h_total = 2720, .v_total = 1481},  // not offered by the output
    };
    // The accepted baseline: a mode is set, one output uses the CRTC and nothing is rotated. The
    // availability cases below each spoil one such condition.
    const randr_crtc_info crtc {.x = 0, .y = 0, .width = 1920, .height = 1080, .mode = 1, .output_count = 1,
                                .rotation = host_display::rotate_0};
    randr_output_info active {.id = 66, .name = "DUMMY0", .connected = true, .crtc = 70, .modes = {1, 2, 3, 4, 5, 6}, .crtc_info = crtc};
    // Order matters here: active_output() takes index 0, and the ordinal cases count from the
    // front of this vector.
    screen.outputs.push_back(active);
    screen.outputs.push_back(randr_output_info {.id = 67, .name = "DUMMY1", .connected = false, .crtc = 0, .modes = {}, .crtc_info = {}});
    return screen;
  }

  // What the six modes offered by DUMMY0 reduce to, in ascending order of width.
  const std::vector<display_mode> dummy_modes {{640, 480, 60}, {1280, 720, 60}, {1920, 1080, 60}};

  // Returns a reference, so a case edits the screen itself. Index 0 must exist and hold a value;
  // call it before the outputs are reordered or cleared.
  randr_output_info &active_output(randr_screen &screen) {
    return *screen.outputs[0];
  }

  // state_from_screen takes its configuration as an argument, so these tests build one here and
  // leave the global config::video alone. Other members keep their defaults.
  config::video_t video_config(const std::string &capture, const std::string &output_name) {
    config::video_t video;
    video.capture = capture;
    video.output_name = output_name;
    return video;
  }

}  // namespace

// The 60.5 Hz case is the one that tells the rounding rules apart: rounding halves to even would
// give 60, halves away from zero gives 61. With 59.5 both rules give 60. A zero total must yield
// rate 0 instead of a division by zero, and a quotient too large for the result type is capped at
// INT32_MAX.
TEST(X11DisplayState, RatesRoundToWholeHertzWithHalvesAway) {
  struct case_t {
    const char *what;
    randr_mode_info mode;
    std::int32_t rate;
  } cases[] {
    {"59.94 Hz", timing(148350000, 2200, 1125), 60},
    {"exactly 59.5 Hz", timing(59500000, 1000, 1000), 60},
    {"just under 59.5 Hz", timing(59499000, 1000, 1000), 59},
    {"exactly 60.5 Hz", timing(60500000, 1000, 1000), 61},
    {"doublescan halves 120", timing(120000000, 1000, 1000, host_display::mode_flag_double_scan), 60},
    {"no horizontal total", timing(148500000, 0, 1125), 0},
    {"no vertical total", timing(148500000, 2200, 0), 0},
    {"an absurd clock stays in range", timing(~0ull, 1, 1), INT32_MAX},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(host_display::mode_rate(c.mode), c.rate) << c.what;
  }
}

// Of the ten modes four survive. The repeated 1920x1080 collapses, the 75 and 50 Hz entries go,
// and 319 wide, 199 high and 16385 wide each miss a bound by one pixel. 320x200 and 16384x16384
// sit exactly on the bounds and stay. The input is unsorted, so the expected ascending order is
// the function's work.
TEST(X11DisplayState, TheModeListKeepsDistinct60HzModesInOrderUpToItsLimit) {
  x11_state state;
  state.available = true;
  state.modes = {{1920, 1080, 60}, {1280, 720, 60}, {1920, 1080, 60}, {1920, 1080, 75}, {1280, 720, 50},
                 {319, 240, 60},   {320, 199, 60},  {16385, 200, 60}, {320, 200, 60},   {16384, 16384, 60}};
  host_display::reduce_mode_list(state);
  EXPECT_EQ(state.modes, (std::vector<display_mode> {{320, 200, 60}, {1280, 720, 60}, {1920, 1080, 60}, {16384, 16384, 60}}));
  EXPECT_TRUE(state.available);

  // Builds count distinct 60 Hz modes, 64 widths to each height: index 0 is 320x200, 63 is
  // 383x200, 64 is 320x201. All lie within the size bounds and none repeats, so only their number
  // can make the reduction refuse them.
  auto many = [](int count) {
    x11_state state;
    for (int i = 0; i < count; ++i) {
      state.modes.push_back({320 + i % 64, 200 + i / 64, 60});
    }
    return state;
  };
  auto at_limit = many(4096);
  host_display::reduce_mode_list(at_limit);
  EXPECT_EQ(at_limit.modes.size(), 4096u);
  EXPECT_EQ(at_limit.message, host_display::initial_message);

  // One mode past the limit discards the whole list instead of cutting it to 4096. The flag is set
  // beforehand so that the check below proves the function cleared it.
  auto over = many(4097);
  over.available = true;
  host_display::reduce_mode_list(over);
  EXPECT_TRUE(over.modes.empty());
  EXPECT_FALSE(over.available);
  EXPECT_EQ(over.message, host_display::too_many_modes_message);
}

// The digests are fixed text, so a renamed key, added whitespace or another member order in the
// JSON breaks this test. The second argument of topology_text chooses between the short form and
// the full one.
TEST(X11DisplayState, FingerprintsAreTheDigestOfTheSortedCompactJson) {
  x11_state state;
  state.available = true;
  state.device_id = "x11:DUMMY0:66";
  state.topology = "12:0:0:1920:1080";
  state.current = {1920, 1080, 60};
  state.modes = {{1280, 720, 60}, {1920, 1080, 60}};
  // sha256 of {"available":true,"device_id":"x11:DUMMY0:66","modes":[{"height":720,"refresh":60,"width":1280},...]}
  EXPECT_EQ(host_display::topology_text(state, false), "48700a802bf6bc357b354e9d5f7f65000c90a8658f31fab33e97800b36b4a85f");
  // ... with "current" and "topology" among the members in key order.
  EXPECT_EQ(host_display::topology_text(state, true), "9b30300ec6ffd1ea6ea46085478f5557c60f49fb3a2475a59b36cbbdf420882a");

  // The current mode and the layout change only the full fingerprint.
  auto moved = state;
  // Only these two members differ from state, so equal short digests show that neither of them
  // goes into the short form.
  moved.current = {1280, 720, 60};
  moved.topology = "13:0:0:1280:720";
  EXPECT_EQ(host_display::topology_text(moved, false), host_display::topology_text(state, false));
  EXPECT_NE(host_display::topology_text(moved, true), host_display::topology_text(state, true));

  // UTF-8 in an output name is hashed as it is, not escaped.
  x11_state named;
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, the c of "cran" would become part of \x89.
  named.device_id = "x11:\xC3\x89" "cran:7";
  EXPECT_EQ(host_display::topology_text(named, false), "cd16b6de077eac2b5ba734c0c654d4daae108404f246c5040152e7bb1be89f76");
  // Keys come out alphabetically, although display_mode is written as width, height, refresh.
  EXPECT_EQ(host_display::mode_to_json({1280, 720, 60}).dump(), R"({"height":720,"refresh":60,"width":1280})");
}

TEST(X11DisplayState, OnlyOneUnrotatedOutputOnItsOwnCrtcIsAvailable) {
  struct case_t {
    const char *what;
    // Applied to a fresh copy of the baseline screen, so one case's damage can't reach the next.
    std::function<void(randr_screen &)> change;
    bool available;
  } cases[] {
    {"one output", [](randr_screen &) {}, true},
    {"rotated by 90 degrees", [](randr_screen &s) { active_output(s).crtc_info->rotation = 2; }, false},
    {"reflected", [](randr_screen &s) { active_output(s).crtc_info->rotation = host_display::rotate_0 | 16; }, false},
    {"mirrored on a shared CRTC", [](randr_screen &s) { active_output(s).crtc_info->output_count = 2; }, false},
    {"a CRTC without a mode", [](randr_screen &s) { active_output(s).crtc_info->mode = 0; }, false},
    {"an unreadable CRTC", [](randr_screen &s) { active_output(s).crtc_info.reset(); }, false},
    {"a second active output",
     [](randr_screen &s) {
       // auto makes a copy, not a reference, so the push_back below can reallocate the vector
       // without harm. With its own id, name and CRTC, and output_count still 1, the case is
       // refused for two active outputs and not for a shared CRTC.
       auto second = active_output(s);
       second.id = 68;
       second.name = "DUMMY2";
       second.crtc = 71;
       s.outputs.push_back(second);
     },
     false},
    {"a second connected output with no CRTC",
     [](randr_screen &s) {
       // Everything else is copied from the active output, including crtc_info. Setting crtc to 0
       // is what stops it from counting as a second active output.
       auto second = active_output(s);
       second.crtc = 0;
       s.outputs.push_back(second);
     },
     true},
    {"no outputs", [](randr_screen &s) { s.outputs.clear(); }, false},
    {"no 60 Hz mode", [](randr_screen &s) { active_output(s).modes = {4}; }, false},
  };
  for (const auto &c : cases) {
    auto screen = one_output_screen();
    c.change(screen);
    host_display::selected_output selected;
    const auto state = host_display::state_from_screen(screen, video_config("", ""), false, &selected);
    EXPECT_EQ(state.available, c.available) << c.what;
    // Every refusal in this table gives the same message; an accepted screen clears it.
    EXPECT_EQ(state.message, c.available ? "" : host_display::initial_message) << c.what;
  }

  const auto state = host_display::state_from_screen(one_output_screen(), video_config("", ""), false);
  // The id joins the prefix x11, the output's name and its XRandR id 66.
  EXPECT_EQ(state.device_id, "x11:DUMMY0:66");
  EXPECT_EQ(state.name, "DUMMY0");
  EXPECT_EQ(state.topology, "12:0:0:1920:1080");
  EXPECT_EQ(state.current, (display_mode {1920, 1080, 60}));
  // 59.96 and 59.94 Hz 1920x1080 once; the 75 Hz, the interlaced and the
  // unoffered modes left out; the doublescan mode counts as 60 Hz.
  EXPECT_EQ(state.modes, dummy_modes);

  // An error from the server while reading spoils the reading.
  EXPECT_FALSE(host_display::state_from_screen(one_output_screen(), video_config("", ""), true).available);
}

// The ordinal counts readable outputs from the front, connected or not, and is honoured only when
// the capture back-end is named as x11. With an empty back-end even "0" is refused, while the
// previous test shows that leaving both settings empty picks the sole active output.
TEST(X11DisplayState, AConfiguredOutputIsTheX11BackEndsOrdinalByteForByte) {
  struct case_t {
    const char *what;
    bool leading_disconnected;  // DUMMY1 before the active output
    bool leading_unreadable;    // an unreadable output before everything
    std::string capture;
    std::string output_name;
    bool selected;
  } cases[] {
    {"\"0\" with x11", false, false, "x11", "0", true},
    {"\"1\" without a back-end", false, false, "", "1", false},
    {"\"0\" without a back-end", false, false, "", "0", false},
    {"\"01\" with x11", false, false, "x11", "01", false},
    {"\"-1\" with x11", false, false, "x11", "-1", false},
    {"a disconnected output first takes ordinal 0", true, false, "x11", "1", true},
    {"... so 0 is not the active one", true, false, "x11", "0", false},
    {"an unreadable output takes no ordinal", false, true, "x11", "0", true},
  };
  for (const auto &c : cases) {
    auto screen = one_output_screen();
    // DUMMY1 now holds ordinal 0 and DUMMY0 ordinal 1.
    if (c.leading_disconnected) {
      std::swap(screen.outputs[0], screen.outputs[1]);
    }
    // DUMMY0 moves to index 1 of the vector but still answers to "0", so vector index and ordinal
    // are not interchangeable.
    if (c.leading_unreadable) {
      screen.outputs.insert(screen.outputs.begin(), std::nullopt);
    }
    host_display::selected_output selected;
    const auto state = host_display::state_from_screen(screen, video_config(c.capture, c.output_name), false, &selected);
    EXPECT_EQ(state.available, c.selected) << c.what;
    // 66 and 70 are the ids set in one_output_screen(). After a refusal both must read 0, so no
    // half-made selection is left behind.
    EXPECT_EQ(selected.output, c.selected ? 66u : 0u) << c.what;
    EXPECT_EQ(selected.crtc, c.selected ? 70u : 0u) << c.what;
  }
}
