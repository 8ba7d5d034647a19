/*
 * Checks small tables and derivations: the type for a file extension, the start-up stage clock and
 * its names, default file paths, and the encoder fields computed from the video settings. The
 * stage clock is process-wide state that set_startup_stage writes and startup_stage_snapshot
 * reads, so each test that takes a snapshot enters a stage first. Both calls take their time point
 * as an argument, so hours can pass without a test sleeping.
 */
#include "foundation/config.h"
#include "foundation/mime_types.h"
#include "foundation/startup_stage.h"
#include "platform/linux/config_directory.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

  TEST(MimeTypes, LookupIsExactAndCaseSensitive) {
    const std::pair<const char *, const char *> known[] {
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"htm", "text/html"}, {"html", "text/html"},
      {"js", "application/javascript"}, {"woff2", "font/woff2"}, {"svg", "image/svg+xml"},
    };
    for (auto [extension, type] : known) {
      EXPECT_EQ(mime_type_for_extension(extension), type) << extension;
    }
    // Extensions are given without the dot and in lower case; a miss, the empty one included, is
    // nullopt and not a default type.
    for (auto unknown : {"CSS", "Js", "mp4", "", ".js"}) {
      EXPECT_EQ(mime_type_for_extension(unknown), std::nullopt) << unknown;
    }
    // Adding or dropping a table entry fails here until this count is changed too.
    EXPECT_EQ(mime_type_table.size(), 15u);
  }

  TEST(StartupStage, SnapshotMeasuresFromTheStageEntry) {
    auto entered = std::chrono::steady_clock::now();
    set_startup_stage(startup_stages::encoders, entered);

    auto at = [&](auto offset) { return startup_stage_snapshot(entered + offset); };
    // The flag is still off at 29.5 s and already on at exactly 30 s.
    EXPECT_EQ(at(29500ms).elapsed_ms, 29500);
    EXPECT_FALSE(at(29500ms).taking_longer_than_expected);
    EXPECT_TRUE(at(30s).taking_longer_than_expected);
    EXPECT_EQ(at(30s).stage, startup_stages::encoders);

    // Before the entry, or within the first millisecond: nothing has elapsed.
    for (auto offset : {-5s, std::chrono::seconds {0}}) {
      auto early = at(offset);
      EXPECT_EQ(early.elapsed_ms, 0);
      EXPECT_FALSE(early.taking_longer_than_expected);
    }
    // Part milliseconds are cut off, not rounded: 999 us counts as 0 ms.
    EXPECT_EQ(startup_stage_snapshot(entered + 999us).elapsed_ms, 0);
  }

  TEST(StartupStage, FinishedStagesNeverTakeLonger) {
    auto entered = std::chrono::steady_clock::now();
    // Even an hour in one of these stages is no delay, since nothing further is being waited for.
    for (int stage : {startup_stages::complete, startup_stages::stopping}) {
      set_startup_stage(stage, entered);
      EXPECT_FALSE(startup_stage_snapshot(entered + 1h).taking_longer_than_expected) << stage;
    }
  }

  TEST(StartupStage, StartUpTimeIsTheEntryIntoCompleteAndStopsCounting) {
    auto entered = std::chrono::steady_clock::now();
    set_startup_stage(startup_stages::complete, entered);
    // took_ms depends on when the stage was entered, not on when it is asked: snapshots at 1 s and
    // 1 h agree, while elapsed_ms runs on to 3600000.
    auto took = startup_stage_snapshot(entered + 1s).took_ms;
    ASSERT_TRUE(took);
    EXPECT_GE(*took, 0);
    EXPECT_EQ(startup_stage_snapshot(entered + 1h).took_ms, took);
    EXPECT_EQ(startup_stage_snapshot(entered + 1h).elapsed_ms, 3600000);

    set_startup_stage(startup_stages::stopping, entered + 2h);
    EXPECT_EQ(startup_stage_snapshot(entered + 2h + 1s).took_ms, took);

    // Measured from process start, not from the stage before.
    set_startup_stage(startup_stages::complete, entered + 5s);
    // The process start is a fixed origin, so entering complete 5 s later adds exactly 5000 ms.
    EXPECT_EQ(startup_stage_snapshot(entered + 6s).took_ms, *took + 5000);
  }

  TEST(StartupStage, Names) {
    EXPECT_EQ(startup_stage_name(0), "starting");
    EXPECT_EQ(startup_stage_name(5), "virtual_machines");
    EXPECT_EQ(startup_stage_name(8), "stopping");
    // 8 is the last named stage; numbers past either end must give a name instead of reading
    // outside the table.
    EXPECT_EQ(startup_stage_name(9), "unknown");
    EXPECT_EQ(startup_stage_name(-1), "unknown");
  }

  TEST(Config, DirectoryDefaultsLieInTheConfigurationDirectory) {
    auto dir = platf::config_directory();
    EXPECT_EQ(config::stream.file_apps, (dir / "apps.json").string());
    EXPECT_EQ(config::host.config_file, (dir / "veltrane.conf").string());
    EXPECT_EQ(config::host.log_path, (dir / "veltrane.log").string());
    EXPECT_FALSE(config::pairing.veltrane_name.empty());
  }

  TEST(Config, DerivedEncoderFields) {
    struct row {
      int preset, twopass;
      bool cavlc, spatial_aq;
      int vbv;
      int expect_preset, expect_multipass, expect_coder, expect_aq;
    };
    // The preset is shifted by 11 (1 gives 12, 7 gives 18), two-pass is passed on as it is, CAVLC
    // turns coder 1 into 2, and spatial AQ becomes 0 or 1.
    const row rows[] {
      {1, 1, false, false, 0, 12, 1, 1, 0},
      {7, 2, true, true, 400, 18, 2, 2, 1},
      {3, 0, false, true, 50, 14, 0, 1, 1},
    };
    for (auto r : rows) {
      config::video_t video;
      video.nvenc_preset = r.preset;
      video.nvenc_twopass = r.twopass;
      video.nvenc_h264_cavlc = r.cavlc;
      video.nvenc_spatial_aq = r.spatial_aq;
      video.nvenc_vbv_increase = r.vbv;
      config::derive_encoder_fields(video);
      EXPECT_EQ(video.encoder_nvenc_preset, r.expect_preset);
      EXPECT_EQ(video.encoder_nvenc_multipass, r.expect_multipass);
      EXPECT_EQ(video.encoder_h264_coder, r.expect_coder);
      EXPECT_EQ(video.encoder_spatial_aq, r.expect_aq);
      EXPECT_EQ(video.encoder_vbv_increase, r.vbv);
    }
    // The built-in derived values agree with the built-in settings.
    config::video_t defaults, derived;
    // Changing a built-in setting without its derived default makes these two objects differ.
    config::derive_encoder_fields(derived);
    EXPECT_EQ(defaults.encoder_nvenc_preset, derived.encoder_nvenc_preset);
    EXPECT_EQ(defaults.encoder_nvenc_multipass, derived.encoder_nvenc_multipass);
    EXPECT_EQ(defaults.encoder_h264_coder, derived.encoder_h264_coder);
  }

}  // namespace
