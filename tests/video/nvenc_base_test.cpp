/*
 * Drives the NVENC encoder core without a GPU by filling its driver function table with lambdas
 * that record calls and return chosen results. Tests change the fake's capabilities or status
 * values, run setup, encoding or invalidation, then look at what reached the driver and what was
 * logged. The last test wraps the fake in a device and goes through the session layer, where
 * encoded frames become packets and failed invalidations become key frame requests. An encoder
 * must be set up before frames are encoded.
 */
#include "support/log_capture.h"
#include "video/nvenc/nvenc_base.h"
#include "video/nvenc/nvenc_session.h"

#include <gtest/gtest.h>

#include <map>

namespace {

  // An NVENC device over a driver of our own that encodes into fixed bytes.
  class fake_nvenc: public nvenc::nvenc_base {
  public:
    // The lambdas capture this, so the object has to stay at one address for as long as the table
    // is used.
    fake_nvenc(): nvenc_base(0) {
      functions.open_encode_session = [this](void *&handle) {
        // Handles are never looked into here; the address of a member is enough to be non-null and
        // unique to this fake.
        handle = open_status == 0 ? &session_token : nullptr;
        return open_status;
      };
      functions.encode_codecs = [this](void *, std::vector<int> &out) {
        out = codecs;
        return 0;
      };
      functions.encoder_caps = [this](void *, int, nvenc::encoder_caps_t &out) {
        out = caps;
        return 0;
      };
      functions.preset_config = [](void *, const nvenc::encoder_settings_t &) { return 0; };
      functions.initialize_encoder = [this](void *, const nvenc::encoder_settings_t &settings) {
        initialised = settings;
        return 0;
      };
      functions.create_bitstream_buffer = [this](void *, void *&buffer) {
        buffer = &bitstream_token;
        return 0;
      };
      functions.map_input_resource = [](void *, void *registered, void *&mapped) {
        mapped = registered;
        return 0;
      };
      functions.encode_picture = [this](void *, void *, void *, const nvenc::encode_picture_t &picture) {
        last_picture = picture;
        return 0;
      };
      functions.lock_bitstream = [this](void *, void *, nvenc::locked_bitstream_t &locked) {
        // Points into payload without copying, so the data stays valid as long as the fake does.
        // The IDR flag repeats what the last encode call asked for, which lets a test follow a key
        // frame request through to its packet.
        locked = {payload.data(), payload.size(), last_picture.force_idr};
        return 0;
      };
      functions.unlock_bitstream = [](void *, void *) { return 0; };
      functions.unmap_input_resource = [](void *, void *) { return 0; };
      functions.invalidate_ref_frames = [this](void *, std::uint64_t index) {
        invalidated.push_back(index);
        return invalidate_status;
      };
      functions.destroy_bitstream_buffer = [](void *, void *) { return 0; };
      functions.unregister_resource = [](void *, void *) { return 0; };
      functions.destroy_encoder = [this](void *) {
        ++destroyed;
        return 0;
      };
    }
    // Teardown has to happen here: by the time the base destructor runs, the counter and tokens
    // that the lambdas touch are already destroyed.
    ~fake_nvenc() override { teardown_encoder(); }

    nvenc::nvenc_status open_status = 0;
    nvenc::nvenc_status invalidate_status = 0;
    // AV1 is left out on purpose of the refusal test, which expects video format 2 to be
    // unsupported.
    std::vector<int> codecs {0, 1};
    nvenc::encoder_caps_t caps {.ref_pic_invalidation = true};
    nvenc::encoder_settings_t initialised;
    nvenc::encode_picture_t last_picture;
    std::vector<std::uint8_t> payload {0, 0, 0, 1, 0x65};
    std::vector<std::uint64_t> invalidated;
    int destroyed = 0;
    bool has_encoder() const { return encoder != nullptr; }

  protected:
    bool create_and_register_input_buffer() override {
      registered_input_buffer = &input_token;
      return true;
    }
    bool update_input_buffer() override { return true; }

  private:
    int session_token = 0;
    int bitstream_token = 0;
    int input_token = 0;
  };

  video::config_t h264_config(int refs = 0) {
    // The values are positional and refs is the sixth, so they depend on the field order of
    // config_t. Tests change other settings by name afterwards.
    video::config_t config {1280, 720, 60, 10000, 1, refs, 2, 0, 0, 0};
    return config;
  }

  class fake_nvenc_device: public platf::nvenc_encode_device_t {
  public:
    fake_nvenc_device() {
      // The member core is fully built before this body runs, and the base's pointer to it stays
      // valid for the device's whole life.
      core.setup_encoder(h264_config(), {}, 2);
      nvenc = &core;
    }
    fake_nvenc core;
  };

}  // namespace

TEST(NvencBase, StatusNamesFollowTheDriversTable) {
  fake_nvenc core;
  EXPECT_FALSE(core.record_status_error(0));
  // 25 is the last status with a name; 26 and -4 lie outside the table on either side and must
  // come back as plain numbers instead of being used as an index.
  const std::map<int, std::string> names {
    {1, "NV_ENC_ERR_NO_ENCODE_DEVICE"}, {8, "NV_ENC_ERR_INVALID_PARAM"}, {19, "NV_ENC_ERR_EVENT_NOT_REGISTERD"},
    {25, "NV_ENC_ERR_RESOURCE_NOT_MAPPED"}, {26, "26"}, {-4, "-4"},
  };
  for (auto &[status, name] : names) {
    EXPECT_TRUE(core.record_status_error(status));
    EXPECT_EQ(core.last_error(), name);
  }
}

TEST(NvencBase, SetupRefusesWhatTheGpuCannotDo) {
  struct case_t {
    // Each case spoils one thing in an otherwise working setup, through references to the fake,
    // the configuration or the colour space.
    std::function<void(fake_nvenc &, video::config_t &, video::stream_colorspace_t &)> arrange;
    const char *line;
  };
  const case_t cases[] {
    {[](auto &f, auto &, auto &) { f.open_status = 2; }, "Error: NvEnc: NvEncOpenEncodeSessionEx() failed: NV_ENC_ERR_UNSUPPORTED_DEVICE"},
    {[](auto &, auto &c, auto &) { c.video_format = 3; }, "Error: NvEnc: unknown video format 3"},
    {[](auto &, auto &c, auto &) { c.video_format = 2; }, "Error: NvEnc: encoding format is not supported by the gpu"},
    {[](auto &, auto &, auto &cs) { cs.bit_depth = 10; }, "Error: NvEnc: gpu doesn't support 10-bit encode"},
    {[](auto &, auto &c, auto &) { c.chroma_sampling_type = 1; }, "Error: NvEnc: gpu doesn't support YUV444 encode"},
    {[](auto &, auto &c, auto &) { c.enable_intra_refresh = 1; },
     "Error: NvEnc: Client asked for intra-refresh but the encoder does not support intra-refresh"},
    {[](auto &f, auto &c, auto &) {
       // Intra-refresh passes two checks in turn: with the general capability granted, the refusal
       // comes from the single-slice one.
       c.enable_intra_refresh = 1;
       f.caps.intra_refresh = true;
     },
     "Error: NvEnc: Single Slice Intra Refresh not supported"},
  };
  for (auto &c : cases) {
    fake_nvenc core;
    auto config = h264_config();
    video::stream_colorspace_t colorspace;
    c.arrange(core, config, colorspace);
    log_capture log;
    EXPECT_FALSE(core.setup_encoder(config, colorspace, 2)) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    EXPECT_FALSE(core.has_encoder());
    // After a refused setup, encoding must fail cleanly instead of reaching the driver with no
    // encoder.
    EXPECT_FALSE(core.encode_one(1, false));
  }
}

TEST(NvencBase, SetupTakesTheClientsReferencesOnlyWithInvalidation) {
  {
    fake_nvenc core;
    log_capture log;
    ASSERT_TRUE(core.setup_encoder(h264_config(3), {}, 2));
    EXPECT_EQ(core.initialised.ref_frames, 3);
    EXPECT_TRUE(log.contains("Info: NvEnc: created encoder H.264 P1 rfi")) << log.text();
  }
  fake_nvenc core;
  core.caps.ref_pic_invalidation = false;
  ASSERT_TRUE(core.setup_encoder(h264_config(3), {}, 2));
  // The client asked for three references, but without invalidation support a single one is used.
  EXPECT_EQ(core.initialised.ref_frames, 1);
  EXPECT_FALSE(core.invalidate_frame_range(1, 1));
  core.teardown_encoder();
  // Checked after an explicit teardown, since the destructor's own call comes too late to be
  // observed.
  EXPECT_EQ(core.destroyed, 1);
}

TEST(NvencBase, InvalidationExpandsToTheLastFrameOrAsksForAKeyFrame) {
  fake_nvenc core;
  ASSERT_TRUE(core.setup_encoder(h264_config(5), {}, 2));
  for (std::uint64_t i = 1; i <= 10; ++i) {
    ASSERT_TRUE(core.encode_one(i, i == 1));
  }

  // Frame 10 was not asked for, but it was encoded after the lost ones and may refer to them, so
  // the range grows to the last encoded frame.
  EXPECT_TRUE(core.invalidate_frame_range(8, 9));
  EXPECT_EQ(core.invalidated, (std::vector<std::uint64_t> {8, 9, 10}));
  EXPECT_TRUE(core.invalidate_frame_range(8, 10));  // already done
  // The repeated range lies within 8 to 10, so it succeeds without another driver call and the
  // list keeps its three entries.
  EXPECT_EQ(core.invalidated.size(), 3u);

  auto next = core.encode_one(11, false);
  ASSERT_TRUE(next);
  // Only the first frame after an invalidation carries the mark; frame 12 no longer does.
  EXPECT_TRUE(next->after_ref_frame_invalidation);
  EXPECT_FALSE(core.encode_one(12, false)->after_ref_frame_invalidation);

  EXPECT_FALSE(core.invalidate_frame_range(5, 4));  // backwards
  EXPECT_FALSE(core.invalidate_frame_range(2, 3));  // 2..12 holds more than five frames
  // The refused range still counts as handled: the key frame covers it.
  EXPECT_TRUE(core.invalidate_frame_range(11, 12));

  // Frame 13 lies beyond the ranges already handled, so its invalidation really reaches the
  // driver, whose status 8 then turns into a refusal.
  ASSERT_TRUE(core.encode_one(13, false));
  core.invalidate_status = 8;
  log_capture log;
  EXPECT_FALSE(core.invalidate_frame_range(13, 13));
  EXPECT_TRUE(log.contains("Error: NvEnc: NvEncInvalidateRefFrames() 13 failed: NV_ENC_ERR_INVALID_PARAM"));
}

TEST(NvencSession, EncodedFramesBecomePacketsAndFailedInvalidationsKeyFrames) {
  auto device = std::make_unique<fake_nvenc_device>();
  // Taken before the device is moved into the session: moving the unique_ptr changes the owner,
  // not the object's address, so the pointer stays usable.
  auto *core = &device->core;
  video::nvenc_encode_session_t session {std::move(device)};
  auto packets = std::make_shared<safe::queue_t<video::packet_t>>(8);
  int channel = 0;

  session.request_idr_frame();
  ASSERT_EQ(video::encode_nvenc(1, session, packets, &channel), 0);
  // The request is used up by the encoded frame; left set, it would turn every later frame into a
  // key frame.
  EXPECT_FALSE(session.force_idr);
  auto packet = packets->take();
  EXPECT_TRUE(packet->is_idr());
  EXPECT_EQ(packet->frame_index(), 1);
  EXPECT_EQ(packet->channel_data, &channel);
  // Matches the five bytes of the fake's fixed payload.
  EXPECT_EQ(packet->data_size(), 5);

  EXPECT_TRUE(session.invalidate_ref_frame_range(1, 1));
  EXPECT_FALSE(session.force_idr);
  // Without an encoder the range cannot be invalidated: the next frame is a key frame.
  core->teardown_encoder();
  log_capture log;
  EXPECT_FALSE(session.invalidate_ref_frame_range(1, 1));
  EXPECT_TRUE(session.force_idr);
  EXPECT_EQ(video::encode_nvenc(2, session, packets, &channel), -1);
  EXPECT_TRUE(log.contains("Error: NvENC returned empty packet"));

  // A session without a device must answer with failures rather than dereference the null pointer.
  video::nvenc_encode_session_t empty {nullptr};
  EXPECT_EQ(empty.transfer_image(*std::make_shared<platf::img_t>()), -1);
  EXPECT_FALSE(empty.invalidate_ref_frame_range(1, 2));
}
