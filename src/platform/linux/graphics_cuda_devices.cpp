// The CUDA encode devices for images in system memory and in CUDA memory.

#include "graphics_cuda.h"

#include "foundation/logging.h"

extern "C" {
#include <libavutil/hwcontext_cuda.h>
}

#include <vector>

namespace cuda {

  namespace {
    // Tells the video pipeline that the device is a hardware device.
    void *const hardware_marker = reinterpret_cast<void *>(1);

    // Valid only for a frames context that belongs to a CUDA device, because hwctx is an untyped
    // pointer whose meaning depends on the device type.
    AVCUDADeviceContext *cuda_device_of(AVBufferRef *hw_frames_ctx) {
      auto *frames = reinterpret_cast<AVHWFramesContext *>(hw_frames_ctx->data);
      return static_cast<AVCUDADeviceContext *>(frames->device_ctx->hwctx);
    }
  }  // namespace

  cuda_t::~cuda_t() {
    // Converter, frame, then the stream the encoder worked on.
    converter.reset();
    hwframe.reset();
    stream.reset();
  }

  // Readies the device for one encoder frame: frame memory, stream, then converter. It takes
  // ownership of the frame at once, so the frame belongs to the device even when a later step
  // fails. Width and height must already hold the capture size.
  int cuda_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
    hwframe.reset(new_frame);
    frame = new_frame;

    auto *frames = reinterpret_cast<AVHWFramesContext *>(hw_frames_ctx->data);
    if (frames->sw_format != AV_PIX_FMT_NV12) {
      BOOST_LOG(error_log) << "cuda::cuda_t doesn't support any format other than AV_PIX_FMT_NV12";
      return -1;
    }
    // A frame that already has a buffer is kept as it is; only an empty one draws from the
    // encoder's pool.
    if (!new_frame->buf[0] && av_hwframe_get_buffer(hw_frames_ctx, new_frame, 0)) {
      BOOST_LOG(error_log) << "Couldn't get hwframe for NVENC";
      return -1;
    }

    stream.reset();
    // The device stays the owner; the encoder's context is given only the bare pointer below,
    // which is good for as long as this stream is held.
    stream = make_stream();
    if (!stream) {
      return -1;
    }
    // The encoder's work on the frame is then ordered after the conversion.
    cuda_device_of(hw_frames_ctx)->stream = stream.get();

    converter.reset();
    converter = converter_t::make(width, height, new_frame->width, new_frame->height);
    if (!converter) {
      return -1;
    }
    // With equal sizes each frame pixel matches one captured pixel and point sampling keeps it
    // exact; a 2560x1440 capture in a 1920x1080 frame needs the linear filter.
    linear_interpolation = new_frame->width != width || new_frame->height != height;
    return 0;
  }

  // Has an effect only after set_frame. The matrix is uploaded first because the black fill below
  // already runs through it.
  void cuda_t::update_colorspace() {
    if (!converter || !frame) {
      return;
    }
    converter->apply_colorspace(colorspace);

    // The whole frame, bars included, starts as the colour space's black;
    // later conversions write only the picture, so the bars stay black.
    auto black = texture_t::make(width, height);
    if (!black) {
      return;
    }
    // Black in the capture's own format, 4 bytes a pixel, so the kernel turns it into the proper
    // luma and chroma for the colour space. Zeros written straight into the planes would not be
    // black, as neutral chroma is not zero.
    std::vector<std::uint8_t> zeros(static_cast<std::size_t>(width) * height * 4);
    platf::img_t image;
    image.data = zeros.data();
    image.width = width;
    image.height = height;
    image.pixel_pitch = 4;
    image.row_pitch = width * 4;
    if (black->copy_from_host(image)) {
      return;
    }
    // The viewport passed here replaces the converter's own and spans the whole frame from its
    // corner, which is how the bars get written.
    converter->convert(frame->data[0], frame->data[1], static_cast<std::uint32_t>(frame->linesize[0]),
                       static_cast<std::uint32_t>(frame->linesize[1]), black->linear, stream.get(),
                       {frame->width, frame->height, 0, 0});
  }

  int cuda_t::convert_from(const texture_t &texture) {
    if (!converter || !frame) {
      BOOST_LOG(error_log) << "CUDA device has no encoder frame to convert into";
      return -1;
    }
    return converter->convert(frame->data[0], frame->data[1], static_cast<std::uint32_t>(frame->linesize[0]),
                              static_cast<std::uint32_t>(frame->linesize[1]),
                              linear_interpolation ? texture.linear : texture.point, stream.get());
  }

  cuda_ram_t::~cuda_ram_t() {
    texture.reset();
  }

  // The base runs first because it can refuse the frame. The texture has the capture size, not the
  // frame size, since scaling happens later in the kernel.
  int cuda_ram_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
    if (cuda_t::set_frame(new_frame, hw_frames_ctx)) {
      return -1;
    }
    texture.reset();
    texture = texture_t::make(width, height);
    return texture ? 0 : -1;
  }

  // Uploads the image into the one texture kept between frames, then converts from it. The texture
  // exists only after a successful set_frame.
  int cuda_ram_t::transfer_image(platf::img_t &img) {
    if (!texture) {
      BOOST_LOG(error_log) << "CUDA device has no encoder frame to convert into";
      return -1;
    }
    if (texture->copy_from_host(img)) {
      return -1;
    }
    return convert_from(*texture);
  }

  // No upload is needed, as the image brings its own texture. The checked cast turns away an image
  // of another type, which has no such texture to read.
  int cuda_vram_t::transfer_image(platf::img_t &img) {
    auto *image = dynamic_cast<cuda::img_t *>(&img);
    if (!image) {
      BOOST_LOG(error_log) << "CUDA device was handed an image outside CUDA memory";
      return -1;
    }
    return convert_from(image->texture);
  }

  // Needs both the driver and a build with the CUDA runtime. The device returned knows only the
  // capture size and cannot convert until set_frame has given it a frame.
  std::unique_ptr<platf::avcodec_encode_device_t> create_encode_device(int width, int height, bool vram) {
    if (load_driver()) {
      return nullptr;
    }
    if (!runtime::calls.available) {
      BOOST_LOG(error_log) << "Couldn't make a CUDA encode device: this host was built without the CUDA toolkit";
      return nullptr;
    }
    std::unique_ptr<cuda_t> device;
    if (vram) {
      device = std::make_unique<cuda_vram_t>();
    }
    else {
      device = std::make_unique<cuda_ram_t>();
    }
    if (!driver_table) {
      BOOST_LOG(warning_log) << "cuda not initialized";
      return nullptr;
    }
    device->data = hardware_marker;
    device->width = width;
    device->height = height;
    return device;
  }

}  // namespace cuda
