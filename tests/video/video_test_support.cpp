#include "video_test_support.h"

#include "video/bitstream/nal_units.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

namespace test_support {

  bgrx_image::bgrx_image(int w, int h): buffer(static_cast<std::size_t>(w) * h * 4) {
    width = w;
    height = h;
    pixel_pitch = 4;
    row_pitch = w * 4;
    data = buffer.data();
  }

  void fill_pattern(platf::img_t &img, int frame_number) {
    int cx = (img.width / 3 + frame_number * 7) % std::max(1, img.width);
    int cy = img.height / 2;
    int radius = std::max(8, img.height / 6);
    for (int y = 0; y < img.height; ++y) {
      auto *row = img.data + static_cast<std::ptrdiff_t>(y) * img.row_pitch;
      for (int x = 0; x < img.width; ++x) {
        int r = 40 + x * 170 / std::max(1, img.width);
        int g = 40 + y * 170 / std::max(1, img.height);
        int b = 200 - (x + y) * 120 / std::max(1, img.width + img.height);
        int dx = x - cx;
        int dy = y - cy;
        if (dx * dx + dy * dy < radius * radius) {
          r = (r + 220) / 2;
          g = (g + 200) / 2;
          b = (b + 60) / 2;
        }
        row[x * 4 + 0] = static_cast<std::uint8_t>(b);
        row[x * 4 + 1] = static_cast<std::uint8_t>(g);
        row[x * 4 + 2] = static_cast<std::uint8_t>(r);
        row[x * 4 + 3] = 0;
      }
    }
  }

  std::shared_ptr<bgrx_image> make_image(int w, int h, int frame_number) {
    auto img = std::make_shared<bgrx_image>(w, h);
    fill_pattern(*img, frame_number);
    return img;
  }

  test_display::test_display(int w, int h) {
    width = w;
    height = h;
    env_width = w;
    env_height = h;
  }

  platf::capture_status test_display::capture_loop(const platf::push_captured_image_cb &, const platf::pull_free_image_cb &,
                                                   std::atomic<bool> *) {
    return platf::capture_status::failed;
  }

  std::shared_ptr<platf::img_t> test_display::allocate_image() {
    return std::make_shared<bgrx_image>(width, height);
  }

  int test_display::dummy_img(platf::img_t *img) {
    if (!img || dummy_fails) {
      return -1;
    }
    fill_pattern(*img, 0);
    return 0;
  }

  std::unique_ptr<platf::avcodec_encode_device_t> test_display::create_avcodec_device(platf::pixel_format format) {
    requested_formats.push_back(format);
    return std::make_unique<platf::avcodec_encode_device_t>();
  }

  capabilities_guard::capabilities_guard(video::encoder_codec_t &codec, std::initializer_list<video::capability_e> set):
      codec_(codec), saved_(codec.capabilities) {
    codec.capabilities.reset();
    for (auto c : set) {
      codec.set(c, true);
    }
  }

  capabilities_guard::~capabilities_guard() {
    codec_.capabilities = saved_;
  }

  std::vector<std::uint8_t> bytes_of(video::packet_raw_t &packet) {
    return {packet.data(), packet.data() + packet.data_size()};
  }

  std::vector<std::uint8_t> apply_replacements(std::vector<std::uint8_t> data, const video::replacement_list_t &replacements) {
    for (auto &r : replacements) {
      auto at = std::search(data.begin(), data.end(), r.original.begin(), r.original.end());
      while (at != data.end()) {
        auto offset = at - data.begin();
        data.erase(at, at + static_cast<std::ptrdiff_t>(r.original.size()));
        data.insert(data.begin() + offset, r.replacement.begin(), r.replacement.end());
        at = std::search(data.begin() + offset + static_cast<std::ptrdiff_t>(r.replacement.size()), data.end(),
                         r.original.begin(), r.original.end());
      }
    }
    return data;
  }

  std::vector<platf::av_frame_owner> decode(AVCodecID codec_id, const std::vector<std::vector<std::uint8_t>> &access_units) {
    std::vector<platf::av_frame_owner> frames;
    auto *codec = avcodec_find_decoder(codec_id);
    platf::av_codec_context_owner ctx {avcodec_alloc_context3(codec)};
    if (!ctx || avcodec_open2(ctx.get(), codec, nullptr) < 0) {
      return frames;
    }
    platf::av_packet_owner packet {av_packet_alloc()};
    auto drain = [&]() {
      while (true) {
        platf::av_frame_owner frame {av_frame_alloc()};
        if (avcodec_receive_frame(ctx.get(), frame.get()) < 0) {
          return;
        }
        frames.push_back(std::move(frame));
      }
    };
    for (auto &au : access_units) {
      av_new_packet(packet.get(), static_cast<int>(au.size()));
      std::copy(au.begin(), au.end(), packet->data);
      avcodec_send_packet(ctx.get(), packet.get());
      av_packet_unref(packet.get());
      drain();
    }
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    return frames;
  }

  double psnr_against(const AVFrame *decoded, const platf::img_t &source) {
    auto *sws = sws_getContext(decoded->width, decoded->height, static_cast<AVPixelFormat>(decoded->format), source.width,
                               source.height, AV_PIX_FMT_BGR0, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                               nullptr, nullptr, nullptr);
    int table = decoded->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : decoded->colorspace == AVCOL_SPC_BT2020_NCL ? SWS_CS_BT2020 : SWS_CS_SMPTE170M;
    sws_setColorspaceDetails(sws, sws_getCoefficients(table), decoded->color_range == AVCOL_RANGE_JPEG ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(source.width) * source.height * 4);
    std::uint8_t *dst[4] {rgb.data()};
    int dst_stride[4] {source.width * 4};
    sws_scale(sws, decoded->data, decoded->linesize, 0, decoded->height, dst, dst_stride);
    sws_freeContext(sws);

    double squared = 0;
    std::size_t samples = 0;
    for (int y = 0; y < source.height; ++y) {
      for (int x = 0; x < source.width; ++x) {
        for (int c = 0; c < 3; ++c) {
          double d = double(rgb[(static_cast<std::size_t>(y) * source.width + x) * 4 + c]) -
                     double(source.data[static_cast<std::ptrdiff_t>(y) * source.row_pitch + x * 4 + c]);
          squared += d * d;
          ++samples;
        }
      }
    }
    double mse = squared / static_cast<double>(samples);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
  }

  std::vector<int> nal_types(const std::vector<std::uint8_t> &access_unit, bool hevc) {
    std::vector<int> types;
    for (auto &unit : bitstream::split_annexb(access_unit)) {
      types.push_back(hevc ? bitstream::hevc_nal_type(unit.bytes) : bitstream::h264_nal_type(unit.bytes));
    }
    return types;
  }

}  // namespace test_support
