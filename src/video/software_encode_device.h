#pragma once
// The encode device of system-memory captures: converts and scales the
// captured BGRX picture with libswscale into the encoder's pixel format,
// letterboxes it into the encoder's picture, and uploads it into a hardware
// frame when a hardware encoder is fed from system memory.

#include "platform/avcodec_handles.h"
#include "platform/encode_device.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace video {

  namespace detail {
    inline void free_sws_context(SwsContext *sws) {
      sws_freeContext(sws);
    }
  }  // namespace detail

  using sws_context_owner = util::safe_ptr<SwsContext, detail::free_sws_context>;

  class avcodec_software_encode_device_t: public platf::avcodec_encode_device_t {
  public:
    // Sizes the conversion from in_width x in_height (the display) to the
    // encoder frame's size in format, run on `threads` threads; paints the
    // picture black once, so the letterbox bars stay black. 0 on success.
    int init_scaler(int in_width, int in_height, AVFrame *encoder_frame, AVPixelFormat format, bool hardware,
                    int threads);

    int transfer_image(platf::img_t &img) override;
    void update_colorspace() override;

    // A second encoder picture, a copy of the first, so that the next image
    // can be converted while the encoder still reads the current one. Only
    // for encoders fed from system memory directly; 0 on success.
    int add_second_picture();
    // Converts into the second picture; the encoder's input stays untouched.
    int transfer_into_second_picture(platf::img_t &img);
    // The second picture becomes the encoder's input and the old input the
    // next conversion's target. A pending key-frame request stays with the
    // encoder's input.
    void swap_pictures();
    int set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) override;

    int scaled_width() const { return sws_output_frame ? sws_output_frame->width : 0; }
    int scaled_height() const { return sws_output_frame ? sws_output_frame->height : 0; }

    platf::av_frame_owner hw_frame;
    platf::av_frame_owner sw_frame;
    platf::av_frame_owner sws_input_frame;
    platf::av_frame_owner sws_output_frame;
    platf::av_frame_owner second_frame;
    bool convert_ahead = false;  // chosen with the conversion's threads
    sws_context_owner sws;
    int offset_x = 0;
    int offset_y = 0;

  private:
    int convert_into(AVFrame *picture, platf::img_t &img);
    void copy_into_letterbox(AVFrame *picture);
  };

}  // namespace video
