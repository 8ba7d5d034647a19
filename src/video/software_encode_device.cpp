/*
 * Turns captured BGR0 images into encoder pictures in system memory and, for hardware encoders,
 * uploads them. init_scaler fixes the scaled size, offsets and swscale context; set_frame hands
 * over the encoder's frame; after both, transfer_image converts each image. Scaling writes
 * straight into the picture when the sizes match, else into an intermediate frame that is copied
 * between the black bars. `frame` is a plain pointer to the encoder's input, while hw_frame and
 * sw_frame own the memory. With a second picture, conversion can run ahead and swap_pictures
 * exchanges the two.
 */
#include "software_encode_device.h"

#include "foundation/logging.h"
#include "video/av_error.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>

namespace video {

  namespace {
    // Lanczos filter with accurate rounding.
    constexpr int sws_flags = SWS_LANCZOS | SWS_ACCURATE_RND;

    platf::av_frame_owner make_frame(int width, int height, AVPixelFormat format) {
      platf::av_frame_owner frame {av_frame_alloc()};
      if (frame) {
        frame->width = width;
        frame->height = height;
        frame->format = format;
      }
      return frame;
    }

    // The captured image stays owned by the capture side; the scaler only
    // needs a reference-counted view of it.
    void keep_image(void *, std::uint8_t *) {}
  }  // namespace

  // The smaller of the two ratios keeps the aspect ratio and fits both sides. A 2560x1440 display
  // in a 1280x1024 stream gives min(0.5, 0.71) = 0.5, so a 1280x720 picture with offset_x 0 and
  // offset_y (1024 - 720) / 2 = 152. The input sizes are divisors and must not be zero.
  int avcodec_software_encode_device_t::init_scaler(int in_width, int in_height, AVFrame *encoder_frame,
                                                     AVPixelFormat format, bool hardware, int threads) {
    AVFrame *picture = nullptr;
    if (hardware) {
      sw_frame = make_frame(encoder_frame->width, encoder_frame->height, format);
      if (!sw_frame) {
        return -1;
      }
      // Black depends on the range: the bars of a full-range stream are 0, not 16.
      sw_frame->color_range = encoder_frame->color_range;
      picture = sw_frame.get();
    }
    else {
      // Without hardware frames the encoder reads system memory directly, so its own frame is the
      // one to allocate and paint.
      frame = encoder_frame;
      picture = sw_frame ? sw_frame.get() : encoder_frame;
    }

    if (av_frame_get_buffer(picture, 0) < 0 || av_frame_make_writable(picture) < 0) {
      return -1;
    }
    // av_image_fill_black takes ptrdiff_t line sizes, while AVFrame stores them as int.
    std::ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; ++i) {
      linesizes[i] = picture->linesize[i];
    }
    av_image_fill_black(picture->data, linesizes, static_cast<AVPixelFormat>(picture->format), picture->color_range,
                        picture->width, picture->height);

    auto scale = std::min(static_cast<float>(encoder_frame->width) / static_cast<float>(in_width),
                          static_cast<float>(encoder_frame->height) / static_cast<float>(in_height));
    auto out_width = static_cast<int>(static_cast<float>(in_width) * scale);
    auto out_height = static_cast<int>(static_cast<float>(in_height) * scale);

    sws_input_frame = make_frame(in_width, in_height, AV_PIX_FMT_BGR0);
    sws_output_frame = make_frame(out_width, out_height, format);
    if (!sws_input_frame || !sws_output_frame) {
      return -1;
    }
    // When the sizes match, convert_into scales directly into the picture, and this frame only
    // carries the size and needs no pixels.
    if ((out_width != picture->width || out_height != picture->height) && av_frame_get_buffer(sws_output_frame.get(), 0) < 0) {
      return -1;
    }
    offset_x = (encoder_frame->width - out_width) / 2;
    offset_y = (encoder_frame->height - out_height) / 2;

    sws.reset(sws_alloc_context());
    if (!sws) {
      return -1;
    }
    int status = 0;
    struct int_option {
      const char *name;
      std::int64_t value;
    };
    // These have to be set before sws_init_context, which builds the filters from them.
    const int_option options[] {
      {"srcw", in_width},
      {"srch", in_height},
      {"src_format", AV_PIX_FMT_BGR0},
      {"dstw", out_width},
      {"dsth", out_height},
      {"dst_format", format},
      {"sws_flags", sws_flags},
      // swscale splits the output rows over its threads; each band reads the
      // source rows its filters need, so the picture is the same as one
      // thread's, byte for byte.
      {"threads", std::max(1, threads)},
    };
    for (auto &o : options) {
      if ((status = av_opt_set_int(sws.get(), o.name, o.value, 0)) < 0) {
        BOOST_LOG(error_log) << "Failed to set SWS options: " << av_error_text(status);
        return -1;
      }
    }
    if ((status = sws_init_context(sws.get(), nullptr, nullptr)) < 0) {
      BOOST_LOG(error_log) << "Failed to initialize SWS: " << av_error_text(status);
      return -1;
    }
    return 0;
  }

  // Ownership passes to hw_frame or sw_frame before anything can fail, so the frame is freed with
  // the device even when -1 is returned. With a frames context, the pixels still come through the
  // sw_frame that init_scaler made.
  int avcodec_software_encode_device_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
    frame = new_frame;
    if (hw_frames_ctx) {
      hw_frame.reset(new_frame);
      if (av_hwframe_get_buffer(hw_frames_ctx, new_frame, 0) < 0) {
        return -1;
      }
      return 0;
    }
    sw_frame.reset(new_frame);
    return 0;
  }

  // Needs the context from init_scaler. The stream's colour space picks the output matrix and
  // range; brightness 0 and 1 << 16, which is 1.0 in 16.16 fixed point, leave the picture's levels
  // alone.
  void avcodec_software_encode_device_t::update_colorspace() {
    auto avcodec = avcodec_colorspace_of(colorspace);
    sws_setColorspaceDetails(sws.get(), sws_getCoefficients(SWS_CS_DEFAULT), 0, sws_getCoefficients(avcodec.software_format),
                             colorspace.full_range ? 1 : 0, 0, 1 << 16, 1 << 16);
  }

  // Planes after the first are shifted by the format's chroma subsampling. For NV12 with a
  // 1280x720 picture at offset_y 152, the chroma plane gets 360 rows of (1280 >> 1) * 2 = 1280
  // bytes, starting at row 152 >> 1 = 76. The bars are not touched and keep the black painted by
  // init_scaler.
  void avcodec_software_encode_device_t::copy_into_letterbox(AVFrame *picture) {
    auto *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
    auto planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(picture->format));
    for (int plane = 0; plane < planes; ++plane) {
      int shift_w = plane == 0 ? 0 : desc->log2_chroma_w;
      int shift_h = plane == 0 ? 0 : desc->log2_chroma_h;
      auto step = desc->comp[plane].step;
      auto row_bytes = static_cast<std::size_t>(sws_output_frame->width >> shift_w) * step;
      // Negating around the shift rounds up, so an odd height keeps its last chroma row: 721 rows
      // give 361, not 360.
      auto rows = -((-sws_output_frame->height) >> shift_h);
      auto destination_rows = -((-picture->height) >> shift_h);
      auto first_row = offset_y >> shift_h;
      auto first_byte = static_cast<std::size_t>(offset_x >> shift_w) * step;
      // Keeps the copy within the rows of the destination plane.
      rows = std::min(rows, destination_rows - first_row);
      for (int row = 0; row < rows; ++row) {
        std::memcpy(picture->data[plane] + static_cast<std::ptrdiff_t>(first_row + row) * picture->linesize[plane] + first_byte,
                    sws_output_frame->data[plane] + static_cast<std::ptrdiff_t>(row) * sws_output_frame->linesize[plane],
                    row_bytes);
      }
    }
  }

  int avcodec_software_encode_device_t::convert_into(AVFrame *picture, platf::img_t &img) {
    auto *input = sws_input_frame.get();
    input->data[0] = img.data;
    input->linesize[0] = img.row_pitch;
    // The read-only flag marks the memory as not to be written; the no-op free callback means
    // dropping the reference leaves the captured pixels alone.
    input->buf[0] = av_buffer_create(img.data, static_cast<std::size_t>(img.row_pitch) * static_cast<std::size_t>(img.height),
                                     keep_image, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!input->buf[0]) {
      return -1;
    }

    bool direct = sws_output_frame->width == picture->width && sws_output_frame->height == picture->height;
    auto status = sws_scale_frame(sws.get(), direct ? picture : sws_output_frame.get(), input);
    // Dropped before the status check, so neither outcome leaves the frame pointing at an image
    // the capture side may reuse.
    av_buffer_unref(&input->buf[0]);
    input->data[0] = nullptr;
    if (status < 0) {
      BOOST_LOG(error_log) << "Couldn't scale frame: " << av_error_text(status);
      return -1;
    }
    if (!direct) {
      copy_into_letterbox(picture);
    }
    return 0;
  }

  int avcodec_software_encode_device_t::transfer_image(platf::img_t &img) {
    if (!sw_frame || !img.data || convert_into(sw_frame.get(), img) != 0) {
      return -1;
    }
    // For software encoders `frame` is sw_frame itself, so the conversion has already filled the
    // encoder's input and no upload follows.
    if (frame->hw_frames_ctx) {
      if (auto status = av_hwframe_transfer_data(frame, sw_frame.get(), 0); status < 0) {
        BOOST_LOG(error_log) << "Failed to transfer image data to hardware frame: " << av_error_text(status);
        return -1;
      }
    }
    return 0;
  }

  int avcodec_software_encode_device_t::add_second_picture() {
    // Requires set_frame and init_scaler to have run for direct system-memory input; otherwise
    // swapping sw_frame would not change what the encoder reads.
    if (!sw_frame || frame != sw_frame.get() || frame->hw_frames_ctx) {
      return -1;
    }
    // Same size, format, colour description and side data, and the same
    // pixels: the letterbox bars are black in both from the start.
    auto second = make_frame(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format));
    if (!second || av_frame_copy_props(second.get(), frame) < 0 || av_frame_get_buffer(second.get(), 0) < 0 ||
        av_frame_copy(second.get(), frame) < 0) {
      return -1;
    }
    // Stored only once complete: after a failed first call second_frame stays null and
    // transfer_into_second_picture refuses to run.
    second_frame = std::move(second);
    return 0;
  }

  int avcodec_software_encode_device_t::transfer_into_second_picture(platf::img_t &img) {
    if (!second_frame || !img.data) {
      return -1;
    }
    // The encoder copies each picture it is sent, so it holds no reference by
    // now; should one ever hold it, the picture gets a buffer of its own.
    if (av_frame_make_writable(second_frame.get()) < 0) {
      return -1;
    }
    return convert_into(second_frame.get(), img);
  }

  // Needs a successful add_second_picture, since both pictures are dereferenced. After the swap
  // second_frame is the old input, so its key_frame and pict_type are carried over to the new one.
  // `frame` must follow, or the encoder would go on reading the old picture.
  void avcodec_software_encode_device_t::swap_pictures() {
    std::swap(sw_frame, second_frame);
    sw_frame->key_frame = second_frame->key_frame;
    sw_frame->pict_type = second_frame->pict_type;
    frame = sw_frame.get();
  }

}  // namespace video
