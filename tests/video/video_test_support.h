#pragma once
// Test doubles and helpers for the encoder tests: a display that hands out
// synthetic BGRX images, log capture, capability set-up, decoding and PSNR.

#include "platform/avcodec_handles.h"
#include "platform/common.h"
#include "platform/encode_device.h"
#include "video/config.h"
#include "video/encoder_definitions.h"
#include "video/packet.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

  // A client's request: 60 fps at 10 Mb/s, one slice; BT.709 limited range by default.
  inline video::config_t stream_config(int w, int h, int format = 0, int csc_mode = 2) {
    video::config_t config;
    config.width = w;
    config.height = h;
    config.framerate = 60;
    config.bitrate = 10000;
    config.slices_per_frame = 1;
    config.encoder_csc_mode = csc_mode;
    config.video_format = format;
    return config;
  }

  class bgrx_image: public platf::img_t {
  public:
    bgrx_image(int w, int h);
    std::vector<std::uint8_t> buffer;
  };

  // A smooth picture that changes with frame_number: gradients plus a soft square.
  void fill_pattern(platf::img_t &img, int frame_number);
  std::shared_ptr<bgrx_image> make_image(int w, int h, int frame_number);

  class test_display: public platf::display_t {
  public:
    test_display(int w, int h);

    platf::capture_status capture_loop(const platf::push_captured_image_cb &, const platf::pull_free_image_cb &,
                                       std::atomic<bool> *) override;
    std::shared_ptr<platf::img_t> allocate_image() override;
    int dummy_img(platf::img_t *img) override;
    std::unique_ptr<platf::avcodec_encode_device_t> create_avcodec_device(platf::pixel_format format) override;
    bool hdr_active() override { return hdr; }

    bool hdr = false;
    bool dummy_fails = false;
    std::vector<platf::pixel_format> requested_formats;
  };

  // Sets capability bits of one codec for a test and restores them afterwards.
  class capabilities_guard {
  public:
    capabilities_guard(video::encoder_codec_t &codec, std::initializer_list<video::capability_e> set);
    ~capabilities_guard();

  private:
    video::encoder_codec_t &codec_;
    decltype(video::encoder_codec_t::capabilities) saved_;
  };

  std::vector<std::uint8_t> bytes_of(video::packet_raw_t &packet);

  // What the sender does to a key frame: every original unit replaced.
  std::vector<std::uint8_t> apply_replacements(std::vector<std::uint8_t> data, const video::replacement_list_t &replacements);

  // Decodes an elementary stream (concatenated access units) completely.
  std::vector<platf::av_frame_owner> decode(AVCodecID codec, const std::vector<std::vector<std::uint8_t>> &access_units);

  // PSNR in dB of a decoded frame against a BGRX image, converted back with
  // the frame's own matrix and range.
  double psnr_against(const AVFrame *decoded, const platf::img_t &source);

  // NAL unit types of an Annex B access unit.
  std::vector<int> nal_types(const std::vector<std::uint8_t> &access_unit, bool hevc);

}  // namespace test_support
