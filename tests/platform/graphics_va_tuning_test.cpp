// What the VAAPI devices make of a driver's answers: the profile, entry point
// and rate control an encoder opens with, and whether a node can encode.
// The driver is a script behind libva's call table.

#include <gtest/gtest.h>

#include "support/log_capture.h"

#include "foundation/config.h"
#include "platform/linux/graphics_va.h"

#include <map>
#include <vector>

namespace {

  // What the scripted driver offers.
  struct scripted_driver {
    std::string vendor = "Mesa Gallium driver for AMD";
    std::vector<VAProfile> profiles;
    // A profile missing here is answered with success and an empty list, which is a different case
    // from a failing entrypoint_status.
    std::map<VAProfile, std::vector<VAEntrypoint>> entrypoints;
    VAStatus entrypoint_status = VA_STATUS_SUCCESS;
    VAStatus initialize_status = VA_STATUS_SUCCESS;
    // A mask of VA_RC_ bits; 0 means that the driver offers no rate control mode.
    std::uint32_t rate_control = 0;
    // Well above the 4 slices that codec() asks for, so the limit has no effect until a test
    // lowers it.
    std::uint32_t max_slices = 64;
    bool attributes_fail = false;
    bool display = true;

    // Filled by query_entrypoints in call order, so tests can check which profiles were asked for
    // and in what sequence.
    std::vector<VAProfile> asked_profiles;
    int terminate_calls = 0;
  };
  // Shared by the callbacks below, which are plain functions and can carry no state of their own.
  // Assigning {} resets the answers and the recorded calls together.
  scripted_driver driver;

  VADisplay fake_display() {
    // The value is only a non-null token; the callbacks ignore the display they are given.
    return reinterpret_cast<VADisplay>(0x1234);
  }

  VADisplay get_display(int) {
    // The descriptor is ignored, so a test can name any number as its node.
    return driver.display ? fake_display() : nullptr;
  }
  VAStatus initialize(VADisplay, int *major, int *minor) {
    *major = 1;
    *minor = 17;
    return driver.initialize_status;
  }
  VAStatus terminate(VADisplay) {
    ++driver.terminate_calls;
    return VA_STATUS_SUCCESS;
  }
  const char *vendor(VADisplay) {
    return driver.vendor.c_str();
  }
  int max_entrypoints(VADisplay) {
    // The caller's list must have room for this many entries. query_entrypoints copies without a
    // bound, so a test may offer at most 8.
    return 8;
  }
  VAStatus query_entrypoints(VADisplay, VAProfile profile, VAEntrypoint *list, int *count) {
    // Recorded before the status check, so a query that fails still counts as asked.
    driver.asked_profiles.push_back(profile);
    if (driver.entrypoint_status != VA_STATUS_SUCCESS) {
      return driver.entrypoint_status;
    }
    const auto &offered = driver.entrypoints[profile];
    std::copy(offered.begin(), offered.end(), list);
    *count = static_cast<int>(offered.size());
    return VA_STATUS_SUCCESS;
  }
  int max_profiles(VADisplay) {
    // The same contract as for entry points: query_profiles copies unbounded, so at most 16
    // profiles may be scripted.
    return 16;
  }
  VAStatus query_profiles(VADisplay, VAProfile *list, int *count) {
    std::copy(driver.profiles.begin(), driver.profiles.end(), list);
    *count = static_cast<int>(driver.profiles.size());
    return VA_STATUS_SUCCESS;
  }
  VAStatus get_attributes(VADisplay, VAProfile, VAEntrypoint, VAConfigAttrib *attributes, int count) {
    // On failure the caller's attributes are left untouched, so it has to supply its own defaults.
    if (driver.attributes_fail) {
      return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
    }
    // Values are written in place, matched by type and not by position, so the caller may ask in
    // any order. Other types keep what the caller put there.
    for (int i = 0; i < count; ++i) {
      if (attributes[i].type == VAConfigAttribRateControl) {
        attributes[i].value = driver.rate_control;
      }
      if (attributes[i].type == VAConfigAttribEncMaxSlices) {
        attributes[i].value = driver.max_slices;
      }
    }
    return VA_STATUS_SUCCESS;
  }
  const char *error_text(VAStatus status) {
    // One status has its own text, so a log line with that text shows that the driver's status
    // reached error_str.
    return status == VA_STATUS_ERROR_UNSUPPORTED_PROFILE ? "the requested VAProfile is not supported" : "scripted error";
  }

  class va_driver_test: public ::testing::Test {
  protected:
    void SetUp() override {
      driver = {};
      // The call table and the video settings are globals. Both are copied before the tests change
      // them and restored in TearDown.
      saved_calls_ = va::calls;
      saved_video_ = config::video;
      va::calls.get_display_drm = get_display;
      va::calls.initialize = initialize;
      va::calls.terminate = terminate;
      va::calls.query_vendor_string = vendor;
      va::calls.max_num_entrypoints = max_entrypoints;
      va::calls.query_config_entrypoints = query_entrypoints;
      va::calls.max_num_profiles = max_profiles;
      va::calls.query_config_profiles = query_profiles;
      va::calls.get_config_attributes = get_attributes;
      va::calls.error_str = error_text;
      // Set directly, so that tune_codec_options and select_encode_entrypoint reach the script
      // without the device being initialised.
      device_.va_display = fake_display();
    }
    void TearDown() override {
      va::calls = saved_calls_;
      config::video = saved_video_;
      // Both calls accept a null object and reset the pointer, so tests that already freed these
      // in a loop are not freed twice.
      av_dict_free(&options_);
      avcodec_free_context(&ctx_);
    }

    AVCodecContext *codec(AVCodecID id, int profile, AVPixelFormat software = AV_PIX_FMT_NV12) {
      // Overwrites ctx_, so a test that calls this again has to free the previous context first.
      ctx_ = avcodec_alloc_context3(nullptr);
      ctx_->codec_id = id;
      ctx_->profile = profile;
      ctx_->sw_pix_fmt = software;
      ctx_->bit_rate = 20'000'000;
      ctx_->framerate = {60, 1};
      // A marker that no calculation here produces. If 1234 is still there after tuning, the
      // buffer size was left alone; a buffer of one frame is 20'000'000 / 60 = 333333 instead.
      ctx_->rc_buffer_size = 1234;
      ctx_->slices = 4;
      return ctx_;
    }

    std::string option(const char *key) {
      // The lookup returns null for a key that was never set. The fallback lets the tables state
      // "not set" as an ordinary expected value.
      auto *entry = av_dict_get(options_, key, nullptr, 0);
      return entry ? entry->value : "";
    }

    // A driver that encodes the profile with the given entry points.
    void offer(VAProfile profile, std::vector<VAEntrypoint> entrypoints) {
      // Tuning needs both: the profile has to be in the driver's list before its entry points
      // matter. Tests that call select_encode_entrypoint or render_node_supports_encoding fill in
      // the entry points alone.
      driver.profiles.push_back(profile);
      driver.entrypoints[profile] = std::move(entrypoints);
    }

    va::va_ram_t device_;
    AVCodecContext *ctx_ = nullptr;
    AVDictionary *options_ = nullptr;
    va::call_table saved_calls_ {};
    config::video_t saved_video_;
  };

  TEST_F(va_driver_test, CodecAndProfileChooseTheVaProfile) {
    struct profile_case {
      AVCodecID codec;
      int profile;
      AVPixelFormat software;
      VAProfile expected;
    };
    // H.264 ends at High whatever profile is requested. For HEVC REXT the profile does not settle
    // it, and the software format decides: YUV444P gives Main444, YUV444P10 gives Main444_10.
    const profile_case cases[] {
      {AV_CODEC_ID_H264, FF_PROFILE_H264_MAIN, AV_PIX_FMT_NV12, VAProfileH264High},
      {AV_CODEC_ID_H264, FF_PROFILE_H264_BASELINE, AV_PIX_FMT_NV12, VAProfileH264High},
      {AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_MAIN, AV_PIX_FMT_NV12, VAProfileHEVCMain},
      {AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_MAIN_10, AV_PIX_FMT_P010, VAProfileHEVCMain10},
      {AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_REXT, AV_PIX_FMT_YUV444P, VAProfileHEVCMain444},
      {AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_REXT, AV_PIX_FMT_YUV444P10, VAProfileHEVCMain444_10},
      {AV_CODEC_ID_AV1, FF_PROFILE_AV1_MAIN, AV_PIX_FMT_NV12, VAProfileAV1Profile0},
      {AV_CODEC_ID_AV1, FF_PROFILE_AV1_HIGH, AV_PIX_FMT_NV12, VAProfileAV1Profile1},
    };
    for (const auto &c : cases) {
      driver = {};
      // Only the expected profile is offered, so a wrong mapping finds nothing to encode with and
      // asks for no entry points.
      offer(c.expected, {VAEntrypointEncSlice});
      auto *ctx = codec(c.codec, c.profile, c.software);
      device_.tune_codec_options(ctx, &options_);
      // Fatal, because front() on an empty vector is undefined.
      ASSERT_FALSE(driver.asked_profiles.empty()) << c.codec << '/' << c.profile;
      EXPECT_EQ(driver.asked_profiles.front(), c.expected) << c.codec << '/' << c.profile;
      avcodec_free_context(&ctx_);
      av_dict_free(&options_);
    }
  }

  TEST_F(va_driver_test, UnknownProfileChangesNothing) {
    // Still picture has no VA profile in the mapping, so tuning must stop before it touches the
    // options or the slice count.
    auto *ctx = codec(AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_MAIN_STILL_PICTURE);
    log_capture log;
    device_.tune_codec_options(ctx, &options_);
    EXPECT_TRUE(log.contains("Error: Unknown encoder profile: " + std::to_string(FF_PROFILE_HEVC_MAIN_STILL_PICTURE)));
    EXPECT_EQ(av_dict_count(options_), 0);
    EXPECT_EQ(ctx->slices, 4);
  }

  TEST_F(va_driver_test, ProfileTheDriverLacksChangesNothing) {
    // The driver can encode, but only HEVC, so the H.264 request fails on the profile list and not
    // on a missing entry point.
    offer(VAProfileHEVCMain, {VAEntrypointEncSlice});
    auto *ctx = codec(AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH);
    device_.tune_codec_options(ctx, &options_);
    EXPECT_EQ(av_dict_count(options_), 0);
    EXPECT_EQ(ctx->rc_buffer_size, 1234);
  }

  TEST_F(va_driver_test, EntryPointsAndRateControl) {
    struct tuning_case {
      const char *name;
      // The vendor string takes part in the choice: with strict off, the row with the other vendor
      // gets a one-frame buffer, while H.264 rows under "AMD" keep theirs.
      std::string vendor;
      std::vector<VAEntrypoint> entrypoints;
      std::uint32_t rate_control;
      bool strict;
      AVCodecID codec;
      std::string low_power, rc_mode, qp;
      int buffer_size;
      // One line that must appear; a case may log others besides it.
      const char *line;
    };
    const std::string intel = "Intel iHD driver for Intel(R) Gen Graphics - 23.1.1";
    // A buffer of 333333 is one frame at 20 Mbit/s and 60 fps, and 1234 means untouched. One-frame
    // sizing comes from the vendor, the strict setting or AV1. VBR wins over CBR when both are
    // offered, and with neither the encoder falls back to a constant quantiser, 28 by default.
    // With CBR and no one-frame sizing, no mode is set at all.
    const tuning_case cases[] {
      {"LP preferred", "AMD", {VAEntrypointEncSlice, VAEntrypointEncSliceLP}, VA_RC_CBR, false, AV_CODEC_ID_H264, "1", "",
       "", 1234, "Info: Using LP encoding mode"},
      {"picture only", "AMD", {VAEntrypointEncPicture}, VA_RC_CBR, false, AV_CODEC_ID_H264, "", "", "", 1234,
       "Info: Using normal encoding mode"},
      {"Intel takes VBR with one frame of buffer", intel, {VAEntrypointEncSlice}, VA_RC_CBR | VA_RC_VBR, false,
       AV_CODEC_ID_H264, "", "VBR", "", 333333, "Info: Using VBR with single frame VBV size"},
      {"strict buffer with CBR only", "AMD", {VAEntrypointEncSlice}, VA_RC_CBR, true, AV_CODEC_ID_H264, "", "CBR", "",
       333333, "Info: Using CBR with single frame VBV size"},
      {"AV1 always sizes one frame", "AMD", {VAEntrypointEncSlice}, 0, false, AV_CODEC_ID_AV1, "", "", "28", 333333,
       "Warning: Using CQP with single frame VBV size"},
      {"default rate control", "AMD", {VAEntrypointEncSlice}, VA_RC_CBR, false, AV_CODEC_ID_H264, "", "", "", 1234,
       "Info: Using default rate control"},
      {"constant quantiser without CBR or VBR", "AMD", {VAEntrypointEncSlice}, 0, false, AV_CODEC_ID_H264, "", "", "28",
       1234, "Warning: Using CQP rate control"},
    };
    for (const auto &c : cases) {
      driver = {};
      driver.vendor = c.vendor;
      driver.rate_control = c.rate_control;
      // Resetting the driver does not reset the configuration, so each case sets this itself.
      config::video.vaapi_strict_rc_buffer = c.strict;
      // Has to agree with the codec profile below, or tuning would stop at the profile list and no
      // row would reach the rate control.
      auto profile = c.codec == AV_CODEC_ID_AV1 ? VAProfileAV1Profile0 : VAProfileH264High;
      offer(profile, c.entrypoints);
      auto *ctx = codec(c.codec, c.codec == AV_CODEC_ID_AV1 ? FF_PROFILE_AV1_MAIN : FF_PROFILE_H264_HIGH);
      // Created anew in each pass, so a line logged by an earlier case cannot satisfy this one.
      log_capture log;
      device_.tune_codec_options(ctx, &options_);
      EXPECT_EQ(option("low_power"), c.low_power) << c.name;
      EXPECT_EQ(option("rc_mode"), c.rc_mode) << c.name;
      EXPECT_EQ(option("qp"), c.qp) << c.name;
      EXPECT_EQ(ctx->rc_buffer_size, c.buffer_size) << c.name;
      EXPECT_TRUE(log.contains(c.line)) << c.name << '\n' << log.text();
      // Options left in the dictionary would show up as results of the next case.
      avcodec_free_context(&ctx_);
      av_dict_free(&options_);
    }
  }

  TEST_F(va_driver_test, ConfiguredQuantiserIsUsed) {
    config::video.qp = 35;
    // rate_control stays 0 here, which leads to the constant quantiser, the path on which qp is
    // written. The configured 35 then replaces the default 28.
    offer(VAProfileH264High, {VAEntrypointEncSlice});
    device_.tune_codec_options(codec(AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH), &options_);
    EXPECT_EQ(option("qp"), "35");
  }

  TEST_F(va_driver_test, SliceCountIsLimitedToTheDriversMaximum) {
    offer(VAProfileH264High, {VAEntrypointEncSlice});
    // With CBR on offer no qp is set in the first half, so the qp after the failed query can only
    // come from the second.
    driver.rate_control = VA_RC_CBR;
    driver.max_slices = 2;
    auto *ctx = codec(AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH);
    log_capture log;
    device_.tune_codec_options(ctx, &options_);
    EXPECT_EQ(ctx->slices, 2);
    EXPECT_TRUE(log.contains("Info: Limiting slice count to encoder maximum: 2"));

    // A failed attribute query counts as one slice and no rate control.
    avcodec_free_context(&ctx_);
    av_dict_free(&options_);
    // The script still holds CBR and 2 slices, so the 1 slice and qp 28 below come from the
    // defaults and not from the driver's answers.
    driver.attributes_fail = true;
    ctx = codec(AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH);
    device_.tune_codec_options(ctx, &options_);
    EXPECT_EQ(ctx->slices, 1);
    EXPECT_EQ(option("qp"), "28");
  }

  TEST_F(va_driver_test, EntryPointSelectionPrefersLowPower) {
    struct selection_case {
      std::vector<VAEntrypoint> offered;
      VAEntrypoint chosen;
    };
    // The preferred entry point stands last in the first row, so the driver's order does not
    // decide. A decode-only list gives 0, which is no libva entry point.
    const selection_case cases[] {
      {{VAEntrypointEncPicture, VAEntrypointEncSlice, VAEntrypointEncSliceLP}, VAEntrypointEncSliceLP},
      {{VAEntrypointEncPicture, VAEntrypointEncSlice}, VAEntrypointEncSlice},
      {{VAEntrypointEncPicture}, VAEntrypointEncPicture},
      {{VAEntrypointVLD}, static_cast<VAEntrypoint>(0)},
    };
    for (const auto &c : cases) {
      // No profile list is scripted: selection asks for the entry points of the given profile
      // directly.
      driver.entrypoints[VAProfileHEVCMain] = c.offered;
      EXPECT_EQ(device_.select_encode_entrypoint(VAProfileHEVCMain), c.chosen);
    }
    driver.entrypoint_status = VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
    log_capture log;
    EXPECT_EQ(device_.select_encode_entrypoint(VAProfileHEVCMain), 0);
    // A failed query returns the same 0 as a list without encoding, so only the log tells the two
    // apart.
    EXPECT_TRUE(log.contains("Error: Failed to query VA entrypoints: the requested VAProfile is not supported"));
  }

  TEST_F(va_driver_test, NodeEncodesTheProfilesTheHevcModeAsks) {
    struct node_case {
      int hevc_mode;
      bool hevc, hevc10;
      bool supported;
      std::vector<VAProfile> asked;
    };
    // Mode 1 needs H.264 alone, mode 2 adds HEVC Main and mode 3 adds Main10 as well. A node
    // passes only if each profile asked for can be encoded: in the last row Main is there but
    // Main10 is not, so the node is refused.
    const node_case cases[] {
      {1, false, false, true, {VAProfileH264Main}},
      {2, true, false, true, {VAProfileH264Main, VAProfileHEVCMain}},
      {2, false, false, false, {VAProfileH264Main, VAProfileHEVCMain}},
      {3, true, true, true, {VAProfileH264Main, VAProfileHEVCMain, VAProfileHEVCMain10}},
      {3, true, false, false, {VAProfileH264Main, VAProfileHEVCMain, VAProfileHEVCMain10}},
    };
    for (const auto &c : cases) {
      driver = {};
      config::video.hevc_mode = c.hevc_mode;
      // Low power alone is enough for a profile to count as encodable.
      driver.entrypoints[VAProfileH264Main] = {VAEntrypointEncSliceLP};
      if (c.hevc) {
        driver.entrypoints[VAProfileHEVCMain] = {VAEntrypointEncSlice};
      }
      if (c.hevc10) {
        driver.entrypoints[VAProfileHEVCMain10] = {VAEntrypointEncSlice};
      }
      // Main10 can always be decoded here, so the last case has a non-empty list and must still
      // fail for want of an encoding entry point.
      driver.entrypoints[VAProfileHEVCMain10].push_back(VAEntrypointVLD);
      EXPECT_EQ(va::render_node_supports_encoding(3), c.supported) << "mode " << c.hevc_mode;
      // Compares order as well as content: H.264 first, then the HEVC profiles by depth.
      EXPECT_EQ(driver.asked_profiles, c.asked) << "mode " << c.hevc_mode;
      // The display is closed once for each check, also when the node is refused; the reset above
      // starts the count from 0.
      EXPECT_EQ(driver.terminate_calls, 1);
    }
  }

  TEST_F(va_driver_test, NodeWhoseDisplayDoesNotInitialiseCannotEncode) {
    driver.initialize_status = VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
    log_capture log;
    EXPECT_FALSE(va::render_node_supports_encoding(3));
    EXPECT_TRUE(log.contains("Error: Couldn't initialize va display: the requested VAProfile is not supported"));
    // The display was obtained before initialisation failed, so it still has to be terminated.
    EXPECT_EQ(driver.terminate_calls, 1);

    // Initialisation succeeds again after the reset, so this failure comes from the entry point
    // query and logs a different message.
    driver = {};
    driver.entrypoint_status = VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
    log_capture query;
    EXPECT_FALSE(va::render_node_supports_encoding(3));
    EXPECT_TRUE(query.contains("Error: Couldn't query entrypoints: the requested VAProfile is not supported"));
  }

}  // namespace
