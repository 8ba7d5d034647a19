/*
 * Runs encode sessions from test picture to packet, and in several tests decodes the stream again
 * to compare it with its source. Each session test first sets the codec's capability flags,
 * because they decide whether a session opens and whether its parameter sets are rewritten.
 * Pictures are then converted, encoded and drained from a queue, and frame numbers tie each packet
 * to the picture it came from. The hardware encoders are exercised only on their failure paths,
 * and the last test checks rate arithmetic without opening a session. Tests that change global
 * settings put the old values back at their end.
 */
#include "foundation/config.h"
#include "video/bitstream/h264_sps.h"
#include "video/bitstream/hevc_parameter_sets.h"
#include "video/colorspace.h"
#include "video/encode_loop.h"
#include "video/encode_session_open.h"
#include "support/log_capture.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using video::capability_e;
using test_support::capabilities_guard;
using test_support::stream_config;

namespace {


  // Packets stand in the order the encoder gave them out. There can be fewer packets than sources
  // while an encoder with frame threads still holds some back.
  struct encoded_stream {
    std::vector<video::packet_t> packets;
    std::map<std::int64_t, std::shared_ptr<test_support::bgrx_image>> sources;  // by frame number

    // Goes through the frame number, since position and number differ: the first packet of a
    // stream can be frame 1 or, in a continued session, frame 7. An unknown position or number
    // throws.
    const platf::img_t &source_of(std::size_t packet) { return *sources.at(packets.at(packet)->frame_index()); }
  };

  // The display's size is passed as the source size while config holds the stream's size; the
  // letterbox test depends on the two being different. The device is moved into the session, and
  // the result is null when opening fails.
  std::unique_ptr<video::encode_session_t> open(platf::display_t &display, video::encoder_t &encoder, const video::config_t &config) {
    auto device = video::make_encode_device(display, encoder, config);
    return video::create_encode_session(display, encoder, config, display.width, display.height, std::move(device));
  }

  // Takes only what is queued already and does not flush the encoder, so frames it still holds
  // back stay there.
  std::vector<video::packet_t> drain(const video::packet_queue_t &queue) {
    std::vector<video::packet_t> out;
    while (queue->has_items()) {
      out.push_back(queue->take());
    }
    return out;
  }

  // Encodes frames first..last of the pattern; a frame in idr_frames is requested as a key frame.
  void encode(video::encode_session_t &session, encoded_stream &stream, const platf::display_t &display, int first, int last,
              std::initializer_list<int> idr_frames = {}) {
    auto queue = std::make_shared<safe::queue_t<video::packet_t>>(32);
    for (int n = first; n <= last; ++n) {
      auto img = test_support::make_image(display.width, display.height, n);
      // A failed ASSERT leaves this helper but not the calling test, so callers check the number
      // of packets or decoded frames before they index into them.
      ASSERT_EQ(session.transfer_image(*img), 0);
      bool idr = std::find(idr_frames.begin(), idr_frames.end(), n) != idr_frames.end();
      if (idr) {
        session.request_idr_frame();
      }
      // n becomes the packet's frame_index, the key under which the source is stored below. The
      // last argument is the browser flag: false leaves the replacements in the list shared with
      // the session.
      ASSERT_EQ(video::encode_and_push(n, session, queue, nullptr, std::nullopt, false), 0);
      if (idr) {
        // Withdrawn straight after the frame was sent, so that the request covers frame n alone.
        session.request_normal_frame();
      }
      for (auto &p : drain(queue)) {
        stream.packets.push_back(std::move(p));
      }
      // Holding the image keeps its pixels for the later comparison, even if its packet only comes
      // out with a later frame.
      stream.sources[n] = img;
    }
  }

  // Encoders with frame threads hand out packets a frame or two late: encode
  // further frames until the wanted number of packets is out.
  void encode_packets(video::encode_session_t &session, encoded_stream &stream, const platf::display_t &display,
                      std::size_t wanted) {
    // Continues after the highest frame number sent so far; the map is sorted, so that is its last
    // key. Numbers must not repeat, or a source would be overwritten.
    int next = stream.sources.empty() ? 1 : static_cast<int>(stream.sources.rbegin()->first) + 1;
    // The second condition ends the loop if the encoder never delivers: with wanted = 3, at most
    // frames 1 to 10 are sent, and the caller's size check then fails.
    while (stream.packets.size() < wanted && next < static_cast<int>(wanted) + 8) {
      encode(session, stream, display, next, next);
      ++next;
    }
  }

  // Produces what a receiver would decode. Only key frames are patched, since the rewritten
  // parameter sets travel in them; other packets may carry the same list but are copied unchanged.
  // The packets themselves are not modified.
  std::vector<std::vector<std::uint8_t>> replaced_access_units(const std::vector<video::packet_t> &packets) {
    std::vector<std::vector<std::uint8_t>> units;
    for (auto &p : packets) {
      auto bytes = test_support::bytes_of(*p);
      units.push_back(p->is_idr() && p->replacements ? test_support::apply_replacements(bytes, *p->replacements) : bytes);
    }
    return units;
  }

  // Searches for one unbroken run of bytes. An empty needle counts as found in any haystack that
  // is not empty, so a match means something only for a needle with content.
  bool contains(const std::vector<std::uint8_t> &haystack, const std::vector<std::uint8_t> &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
  }

}  // namespace

TEST(EncodeSession, X264FullHdStartsWithIdrCarriesRewrittenColourAndDecodesCleanly) {
  capabilities_guard caps {video::software.h264, {capability_e::passed}};  // no VUI: the SPS gets rewritten
  test_support::test_display display {1920, 1080};
  auto config = stream_config(1920, 1080);
  auto session = open(display, video::software, config);
  ASSERT_TRUE(session);
  encoded_stream stream;
  encode(*session, stream, display, 1, 3);
  ASSERT_EQ(stream.packets.size(), 3u);

  auto &first = *stream.packets[0];
  EXPECT_TRUE(first.is_idr());
  EXPECT_EQ(first.frame_index(), 1);
  auto types = test_support::nal_types(test_support::bytes_of(first), false);
  // NAL unit type 5 is an H.264 IDR slice: the bitstream itself must hold one, not just the
  // packet's flag.
  EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
  EXPECT_FALSE(stream.packets[1]->is_idr());

  ASSERT_TRUE(first.replacements);
  ASSERT_EQ(first.replacements->size(), 1u);
  auto &sps_pair = first.replacements->front();
  // The original must occur in the packet byte for byte, otherwise a receiver would find nothing
  // to replace.
  EXPECT_TRUE(contains(test_support::bytes_of(first), sps_pair.original));
  // The parser expects the NAL unit without its four-byte start code, so those bytes are skipped.
  auto rewritten = bitstream::h264::parse_sps(std::span(sps_pair.replacement).subspan(4));
  ASSERT_TRUE(rewritten && rewritten->vui);
  EXPECT_TRUE(rewritten->vui->bitstream_restriction_flag);
  EXPECT_EQ(rewritten->vui->log2_max_mv_length_horizontal, 16u);

  auto units = replaced_access_units(stream.packets);
  EXPECT_FALSE(contains(units[0], sps_pair.original));  // the decoder sees only the rewritten SPS
  auto frames = test_support::decode(AV_CODEC_ID_H264, units);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]->color_primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(frames[0]->color_trc, AVCOL_TRC_BT709);
  EXPECT_EQ(frames[0]->colorspace, AVCOL_SPC_BT709);
  EXPECT_EQ(frames[0]->color_range, AVCOL_RANGE_MPEG);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The decoded frame i is compared with the source of packet i, which holds as long as pictures
    // are not reordered. For 8-bit samples, 35 dB means a mean squared error of about 20.6, or
    // roughly 4.5 levels per sample.
    EXPECT_GE(test_support::psnr_against(frames[i].get(), stream.source_of(i)), 35.0) << "frame " << i + 1;
  }
}

TEST(EncodeSession, RewrittenColourFollowsTheStreamColourspace) {
  struct case_t {
    int format;  // 10-bit streams are HEVC: H.264 sessions are 8-bit only
    int csc_mode;
    int dynamic_range;
    bool display_hdr;
  };
  // The four H.264 rows cover Rec. 601 and Rec. 709 in both ranges. The HEVC rows ask for BT.2020
  // in 10 bits: full range on an SDR display, then limited range on an HDR display, which makes it
  // an HDR stream.
  const case_t cases[] {{0, 0, 0, false}, {0, 1, 0, false}, {0, 2, 0, false}, {0, 3, 0, false}, {1, 5, 1, false}, {1, 4, 1, true}};
  for (auto &c : cases) {
    auto &codec = c.format == 0 ? video::software.h264 : video::software.hevc;
    // Without vui_parameters the session rewrites the SPS, so this test follows the colour tags
    // through the rewritten copy to the decoder.
    capabilities_guard caps {codec, {capability_e::passed, capability_e::dynamic_range}};
    log_capture log;
    test_support::test_display display {320, 180};
    display.hdr = c.display_hdr;
    auto config = stream_config(320, 180, c.format, c.csc_mode);
    config.dynamic_range = c.dynamic_range;
    auto session = open(display, video::software, config);
    ASSERT_TRUE(session) << c.csc_mode << log.text();
    encoded_stream stream;
    // One packet is wanted, but the HEVC encoder may need further frames before it gives out the
    // first.
    encode_packets(*session, stream, display, 1);
    ASSERT_EQ(stream.packets.size(), 1u);
    auto frames = test_support::decode(c.format == 0 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC, replaced_access_units(stream.packets));
    ASSERT_EQ(frames.size(), 1u) << c.csc_mode;
    // Expected tags come from the same two functions whose results colorspace_test.cpp pins down;
    // here the question is whether they reach the decoder unchanged.
    auto expected = video::avcodec_colorspace_of(video::choose_stream_colorspace(config, c.display_hdr));
    EXPECT_EQ(frames[0]->color_primaries, expected.primaries) << c.csc_mode;
    EXPECT_EQ(frames[0]->color_trc, expected.transfer_function) << c.csc_mode;
    EXPECT_EQ(frames[0]->colorspace, expected.matrix) << c.csc_mode;
    EXPECT_EQ(frames[0]->color_range, expected.range) << c.csc_mode;
    if (c.dynamic_range) {
      EXPECT_EQ(frames[0]->format, AV_PIX_FMT_YUV420P10) << c.csc_mode;
    }
    else {
      // The decoder names full-range 8-bit pictures by their own format.
      EXPECT_EQ(frames[0]->format, expected.range == AVCOL_RANGE_JPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P) << c.csc_mode;
    }
    // An HDR stream whose display gives no metadata still opens, after one error line.
    EXPECT_EQ(log.count("Couldn't get display hdr metadata when colorspace selection indicates it should have one"),
              c.display_hdr ? 1 : 0);
  }
}

TEST(EncodeSession, LetterboxedSourceKeepsBlackBarsThroughTheEncoder) {
  capabilities_guard caps {video::software.h264, {capability_e::passed, capability_e::vui_parameters}};
  // A 1920x1200 picture fits into 1920x1080 at scale 0.9, so it becomes 1728 wide with a bar of
  // (1920 - 1728) / 2 = 96 columns on each side. The picture covers x = 96 to 1823: 90 and 1830
  // below lie just inside the bars, 110 and 1810 just inside the picture.
  test_support::test_display display {1920, 1200};
  auto session = open(display, video::software, stream_config(1920, 1080));
  ASSERT_TRUE(session);
  encoded_stream stream;
  encode(*session, stream, display, 1, 1);
  auto frames = test_support::decode(AV_CODEC_ID_H264, replaced_access_units(stream.packets));
  ASSERT_EQ(frames.size(), 1u);
  auto *f = frames[0].get();
  // Rows are addressed through linesize, because the decoder may pad them beyond the visible
  // width.
  auto luma = [&](int x, int y) { return int(f->data[0][y * f->linesize[0] + x]); };
  for (int y : {0, 300, 540, 1079}) {
    for (int x : {0, 40, 90, 1830, 1880, 1919}) {
      // Black is 16 in limited range; the limit of 20 leaves a little room for coding error.
      EXPECT_LE(luma(x, y), 20) << x << "," << y;
    }
    for (int x : {110, 960, 1810}) {
      EXPECT_GT(luma(x, y), 30) << x << "," << y;
    }
  }
  // With VUI support the encoder's own SPS stays: no replacement.
  EXPECT_TRUE(stream.packets[0]->replacements->empty());
}

TEST(EncodeSession, X265MainOpensEncodesAndGetsItsVpsAndSpsRewritten) {
  capabilities_guard caps {video::software.hevc, {capability_e::passed}};
  test_support::test_display display {640, 360};
  auto config = stream_config(640, 360, 1);
  auto session = open(display, video::software, config);
  ASSERT_TRUE(session);
  encoded_stream stream;
  encode_packets(*session, stream, display, 3);
  ASSERT_EQ(stream.packets.size(), 3u);
  auto &first = *stream.packets[0];
  EXPECT_TRUE(first.is_idr());
  EXPECT_EQ(first.frame_index(), 1);
  auto types = test_support::nal_types(test_support::bytes_of(first), true);
  // 32, 33 and 34 are HEVC's VPS, SPS and PPS; the key frame has to carry all three for a decoder
  // to start there.
  for (int t : {32, 33, 34}) {
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
  }
  // Types 19 and 20 are the two kinds of HEVC IDR slice, with and without leading pictures; either
  // one will do.
  EXPECT_TRUE(std::any_of(types.begin(), types.end(), [](int t) { return t == 19 || t == 20; }));

  // Order matters below: the VPS pair comes first and the SPS pair second, and each is read by its
  // own parser.
  ASSERT_EQ(first.replacements->size(), 2u);
  auto vps = bitstream::hevc::parse_vps(std::span((*first.replacements)[0].replacement).subspan(4));
  auto sps = bitstream::hevc::parse_sps(std::span((*first.replacements)[1].replacement).subspan(4));
  ASSERT_TRUE(vps && sps && sps->vui);
  EXPECT_TRUE(vps->general_progressive_source_flag);
  // Code point 1 stands for BT.709 primaries.
  EXPECT_EQ(sps->vui->colour_primaries, 1);
  EXPECT_EQ(sps->vui->log2_max_mv_length_vertical, 15u);

  auto frames = test_support::decode(AV_CODEC_ID_HEVC, replaced_access_units(stream.packets));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]->width, 640);
  EXPECT_EQ(frames[0]->height, 360);
  EXPECT_EQ(frames[0]->color_primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(frames[0]->colorspace, AVCOL_SPC_BT709);
  // Checks the third picture, so that frames after the patched key frame are shown to decode
  // correctly as well.
  EXPECT_GE(test_support::psnr_against(frames[2].get(), stream.source_of(2)), 35.0);
}

TEST(EncodeSession, KeyFrameRequestsApplyToTheNextFrameOnly) {
  capabilities_guard caps {video::software.h264, {capability_e::passed, capability_e::vui_parameters}};
  test_support::test_display display {320, 180};
  auto session = open(display, video::software, stream_config(320, 180));
  ASSERT_TRUE(session);
  encoded_stream stream;
  // Only frame 4 is requested; frame 1 is a key frame anyway because it starts the stream. Hence
  // the pattern of key frames at 1 and 4.
  encode(*session, stream, display, 1, 6, {4});
  ASSERT_EQ(stream.packets.size(), 6u);
  std::vector<bool> idr;
  for (auto &p : stream.packets) {
    idr.push_back(p->is_idr());
  }
  EXPECT_EQ(idr, (std::vector<bool> {true, false, false, true, false, false}));

  // Requested and withdrawn before anything was sent: the next frame is a normal one.
  session->request_idr_frame();
  // The later call wins: a pending request leaves no trace once it is withdrawn before a frame is
  // sent.
  session->request_normal_frame();
  // A new record for the same session, so that frame 7 is at position 0 while its numbering
  // continues.
  encoded_stream later;
  encode(*session, later, display, 7, 7);
  ASSERT_EQ(later.packets.size(), 1u);
  EXPECT_FALSE(later.packets[0]->is_idr());
}

TEST(EncodeSession, PacketsKeepTheirReplacementsAfterTheSessionEnds) {
  capabilities_guard caps {video::software.h264, {capability_e::passed}};
  test_support::test_display display {320, 180};
  auto session = open(display, video::software, stream_config(320, 180));
  ASSERT_TRUE(session);
  encoded_stream stream;
  encode(*session, stream, display, 1, 2);
  // Packets can wait in a queue after their encoder is gone, so the list they point to must
  // outlive the session. Reading it after this reset checks that shared ownership.
  session.reset();
  ASSERT_EQ(stream.packets.size(), 2u);
  for (auto &p : stream.packets) {
    ASSERT_TRUE(p->replacements);
    ASSERT_EQ(p->replacements->size(), 1u);
    // The original begins with the zero byte of its start code, and a replacement longer than four
    // bytes has content after its own.
    EXPECT_EQ(p->replacements->front().original.front(), 0);
    EXPECT_GT(p->replacements->front().replacement.size(), 4u);
  }
}

TEST(EncodeSession, FailedRewriteAddsNoReplacement) {
  // With VUI support the session itself asks for no rewrite, so whatever happens below comes from
  // the mode set by hand.
  capabilities_guard caps {video::software.hevc, {capability_e::passed, capability_e::vui_parameters}};
  test_support::test_display display {320, 180};
  auto session = open(display, video::software, stream_config(320, 180, 1));
  ASSERT_TRUE(session);
  // An H.264 rewrite of an HEVC stream finds no SPS to rewrite.
  auto &avcodec = dynamic_cast<video::avcodec_encode_session_t &>(*session);
  // Set before the first frame is sent, so the attempt happens on this stream's own output. The
  // cast above throws if the session is of another type.
  avcodec.rewrite_mode = video::rewrite_mode_e::h264_sps;
  encoded_stream stream;
  encode_packets(*session, stream, display, 2);
  ASSERT_EQ(stream.packets.size(), 2u);
  // The mode drops to none even though the attempt failed, so it is not repeated for later
  // packets; the stream goes out with its own parameter sets.
  EXPECT_EQ(avcodec.rewrite_mode, video::rewrite_mode_e::none);
  EXPECT_TRUE(avcodec.replacements->empty());
  for (auto &p : stream.packets) {
    EXPECT_TRUE(p->replacements->empty());
  }
}

TEST(EncodeSession, BrowserKeyFramesCarryTheirOwnReplacements) {
  capabilities_guard caps {video::software.h264, {capability_e::passed}};
  test_support::test_display display {320, 180};
  auto session = open(display, video::software, stream_config(320, 180));
  ASSERT_TRUE(session);
  auto queue = std::make_shared<safe::queue_t<video::packet_t>>(32);
  // Only its address is used: the pointer is handed through to each packet's channel_data
  // untouched.
  int marker = 0;
  for (int n = 1; n <= 2; ++n) {
    auto img = test_support::make_image(320, 180, n);
    ASSERT_EQ(session->transfer_image(*img), 0);
    // With the browser flag set, a key frame gets its own copy of the pairs and the shared pointer
    // stays null. The second packet is no key frame and therefore carries none.
    ASSERT_EQ(video::encode_and_push(n, *session, queue, &marker, std::nullopt, true), 0);
  }
  auto packets = drain(queue);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_FALSE(packets[0]->replacements);
  EXPECT_EQ(packets[0]->owned_replacements.size(), 1u);
  EXPECT_TRUE(packets[1]->owned_replacements.empty());
  EXPECT_EQ(packets[1]->channel_data, &marker);
}

TEST(EncodeSession, HardwareEncodersFailCleanlyWithTheirMessages) {
  struct case_t {
    video::encoder_t *encoder;
    int format;
    int chroma;
    int dynamic_range;
    std::initializer_list<capability_e> caps;
    const char *message;  // null: no device is made at all
  };
  // The rows stop at successive stages. Without passed, the codec is refused before a hardware
  // device is tried; with it, opening goes on to the device or the codec and fails there. The
  // yuv444 rows do not even get an encode device.
  const case_t cases[] {
    {&video::nvenc, 0, 0, 0, {}, "Error: nvenc: h264_nvenc mode not supported"},
    {&video::nvenc, 0, 0, 0, {capability_e::passed}, "Error: Failed to create a CUDA device: "},
    {&video::nvenc, 1, 0, 1, {capability_e::passed}, "Error: hevc_nvenc: dynamic range not supported"},
    {&video::nvenc, 0, 1, 0, {capability_e::passed, capability_e::yuv444}, nullptr},
    {&video::vaapi, 0, 0, 0, {capability_e::passed}, "Error: Failed to create a VAAPI device: "},
    {&video::vaapi, 1, 0, 0, {}, "Error: vaapi: hevc_vaapi mode not supported"},
    {&video::vaapi, 2, 0, 0, {capability_e::passed}, "Error: Couldn't open [av1_vaapi]"},
    {&video::vaapi, 0, 1, 0, {capability_e::passed, capability_e::yuv444}, nullptr},
  };
  auto saved_adapter = config::video.adapter_name;
  // A path that does not exist makes creating the VAAPI device fail even on a machine with a
  // suitable GPU.
  config::video.adapter_name = "/nonexistent/renderD128";
  for (auto &c : cases) {
    auto config = stream_config(1280, 720, c.format);
    config.chroma_sampling_type = c.chroma;
    config.dynamic_range = c.dynamic_range;
    // Taken by reference, because the guard below has to change the flags of the very codec the
    // session will look up. Both guard and log capture last for one case only.
    auto &codec = video::codec_for_format(*c.encoder, config);
    capabilities_guard caps {codec, c.caps};
    log_capture log;
    test_support::test_display display {1280, 720};
    auto device = video::make_encode_device(display, *c.encoder, config);
    auto where = ::testing::Message() << c.encoder->name << " format " << c.format << " chroma " << c.chroma;
    if (!c.message) {
      EXPECT_FALSE(device) << where;
      // Without a device there is nothing to open, so the remaining checks do not apply.
      continue;
    }
    ASSERT_TRUE(device) << where;
    EXPECT_TRUE(log.contains("Info: Creating encoder [" + codec.name + "]")) << where << log.text();
    // 10-bit streams must ask the display for p010 and 8-bit ones for nv12; back() is the most
    // recent request, made by the call above.
    EXPECT_EQ(display.requested_formats.back(), c.dynamic_range ? platf::pixel_format::p010 : platf::pixel_format::nv12);
    auto session = video::create_encode_session(display, *c.encoder, config, 1280, 720, std::move(device));
    EXPECT_FALSE(session) << where;
    EXPECT_TRUE(log.contains(c.message)) << where << log.text();
  }
  config::video.adapter_name = saved_adapter;
}

TEST(EncodeSession, PointerOptionsReadTheSettingWhenTheSessionOpens) {
  capabilities_guard caps {video::software.h264, {capability_e::passed, capability_e::vui_parameters}};
  test_support::test_display display {320, 180};
  auto saved = config::video.sw_preset;
  // x264 rejects unknown preset names, so a failed open proves that this value reached the
  // encoder.
  config::video.sw_preset = "no-such-preset";
  {
    log_capture log;
    EXPECT_FALSE(open(display, video::software, stream_config(320, 180)));
    EXPECT_TRUE(log.contains("Error: Could not open codec [libx264]: ")) << log.text();
  }
  config::video.sw_preset = "ultrafast";
  // The same encoder object opens now that the setting has changed, so the option is read at each
  // opening and not stored once at startup.
  EXPECT_TRUE(open(display, video::software, stream_config(320, 180)));
  config::video.sw_preset = saved;
}

TEST(RateControl, BitrateCapAndBufferArithmetic) {
  struct case_t {
    video::encoder_t *encoder;
    int kbps;
    int framerate;
    int slices;
    int format;
    // In kbps, with 0 for no cap: 50000 kbps under a cap of 20000 gives 20,000,000 bits per
    // second, and the buffer shrinks along with it.
    int max_bitrate;
    // A percentage added to NVENC's one-frame buffer. At 10000 kbps and 60 fps, one frame is
    // 166666 bits and half of that 83333, together 249999; the division's remainder is dropped.
    int vbv_increase;
    std::int64_t bit_rate;
    std::int64_t min_rate;
    // Empty means that no buffer size is set for this encoder, which is different from a size of
    // zero.
    std::optional<int> buffer;
  };
  // The software buffer holds one frame: 50,000,000 / 60 = 833333 bits. With several slices or
  // HEVC it holds one and a half: 10,000,000 / 60 * 1.5 = 250000. At frame rates of 1 and below it
  // stays at one second of data, 10,000,000 bits, without the extra half.
  const case_t cases[] {
    {&video::software, 50000, 60, 1, 0, 0, 0, 50000000, 50000000, 833333},
    {&video::software, 50000, 60, 1, 0, 20000, 0, 20000000, 20000000, 333333},
    {&video::software, 10000, 60, 4, 0, 0, 0, 10000000, 10000000, 250000},  // one and a half frames
    {&video::software, 10000, 60, 1, 1, 0, 0, 10000000, 10000000, 250000},  // HEVC too
    {&video::nvenc, 10000, 60, 1, 0, 0, 50, 10000000, 10000000, 249999},
    {&video::vaapi, 10000, 60, 1, 0, 0, 0, 10000000, 10000000, std::nullopt},
    // Frame rates below 2 must not divide by zero, nor by a rate below one.
    {&video::software, 10000, 1, 4, 0, 0, 0, 10000000, 10000000, 10000000},
    {&video::software, 10000, 0, 1, 0, 0, 0, 10000000, 10000000, 10000000},
    {&video::software, 10000, -5, 2, 1, 0, 0, 10000000, 10000000, 10000000},
    // Bit rates whose bits per second exceed 32 bits stay exact; the buffer is capped.
    {&video::software, 3000000, 1, 1, 0, 0, 0, 3000000000, 3000000000, INT32_MAX},
    {&video::nvenc, INT32_MAX, 60, 1, 0, 0, 400, 2147483647000, 2147483647000, INT32_MAX},
  };
  auto saved_max = config::video.max_bitrate;
  auto saved_increase = config::video.encoder_vbv_increase;
  for (auto &c : cases) {
    // Both settings are read inside rate_control_for, so they must be in place before the call.
    // The loop uses EXPECT only, so the restoring lines after it are reached even when a case
    // fails.
    config::video.max_bitrate = c.max_bitrate;
    config::video.encoder_vbv_increase = c.vbv_increase;
    auto config = stream_config(1920, 1080, c.format);
    config.bitrate = c.kbps;
    config.framerate = c.framerate;
    auto rc = video::rate_control_for(*c.encoder, config, c.slices);
    auto where = ::testing::Message() << c.encoder->name << " " << c.kbps << " kbps " << c.framerate << " fps";
    EXPECT_EQ(rc.bit_rate, c.bit_rate) << where;
    // The maximum has no column of its own: it must equal the average rate, and every row expects
    // the same of the minimum, which makes the rate constant.
    EXPECT_EQ(rc.rc_max_rate, c.bit_rate) << where;
    EXPECT_EQ(rc.rc_min_rate, c.min_rate) << where;
    EXPECT_EQ(rc.rc_buffer_size, c.buffer) << where;
  }
  config::video.max_bitrate = saved_max;
  config::video.encoder_vbv_increase = saved_increase;
}
