#pragma once
// CUDA encode devices: NVENC is fed NV12 frames in CUDA memory, converted and
// scaled from captured BGRA images by the host's own kernel on a stream the
// encoder shares. Images come from system memory (cuda_ram_t) or already lie
// in CUDA memory (cuda_vram_t, the frame-buffer capture's images).

#include "graphics_cuda_runtime.h"

#include "platform/avcodec_handles.h"
#include "platform/common.h"
#include "platform/encode_device.h"

// The driver loader's own messages go to the debug log: a host without
// the driver logs the one line of cuda::load_driver instead.
namespace cuda::detail {
  void log_loader_message(const char *format, ...);
}  // namespace cuda::detail
#define FFNV_LOG_FUNC(logctx, msg, ...) ::cuda::detail::log_loader_message((msg), __VA_ARGS__)
#define FFNV_DEBUG_LOG_FUNC(logctx, msg, ...) ::cuda::detail::log_loader_message((msg), __VA_ARGS__)
#include <ffnvcodec/dynlink_loader.h>

#include <memory>
#include <optional>
#include <string_view>

namespace cuda {

  // The CUDA driver's functions, loaded from "libcuda.so.1"; null before.
  extern CudaFunctions *driver_table;
  // Resolved beside the table: the loader leaves it out. Null when the driver lacks it.
  extern CUresult (*device_get_pci_bus_id)(char *bus_id, int length, CUdevice device);

  // 0 when the driver is loaded and initialised (cuInit runs every time).
  int load_driver();

  // 0 for success; else logs prefix, the error's name, ":" and its text.
  int check_driver_result(CUresult result, std::string_view prefix);
  // The same for the runtime: 0, or -1 after logging.
  int check_runtime_result(runtime::error_t result, std::string_view prefix);

  // The DRM primary node of a CUDA device, opened read-write; -1 when none.
  int open_device_drm_node(int device_index);

  struct stream_deleter {
    void operator()(CUstream stream) const;
  };
  using stream_t = std::unique_ptr<CUstream_st, stream_deleter>;

  // Empty on failure.
  stream_t make_stream();

  // A 2-D array of BGRA texels and its point- and linear-filtered readers.
  class texture_t {
  public:
    texture_t() = default;
    texture_t(texture_t &&other) noexcept;
    texture_t &operator=(texture_t &&other) noexcept;
    ~texture_t();

    static std::optional<texture_t> make(int width, int height);

    // A system-memory image: rows of width x pixel pitch bytes, row pitch apart.
    int copy_from_host(const platf::img_t &img);
    int copy_from_device(const void *pointer, int height, int row_pitch);

    runtime::array_t array = nullptr;
    runtime::texture_object_t point = ~0ULL;
    runtime::texture_object_t linear = ~0ULL;

  private:
    void release();
  };

  class converter_t {
  public:
    converter_t() = default;
    converter_t(converter_t &&other) noexcept;
    converter_t &operator=(converter_t &&other) noexcept;
    ~converter_t();

    // Places in_width x in_height in out_width x out_height, centred with the
    // aspect ratio kept, at even offsets so chroma pairs stay whole.
    static std::optional<converter_t> make(int in_width, int in_height, int out_width, int out_height);

    int convert(std::uint8_t *y_plane, std::uint8_t *uv_plane, std::uint32_t y_pitch, std::uint32_t uv_pitch,
                runtime::texture_object_t texture, CUstream stream);
    int convert(std::uint8_t *y_plane, std::uint8_t *uv_plane, std::uint32_t y_pitch, std::uint32_t uv_pitch,
                runtime::texture_object_t texture, CUstream stream, const viewport_t &viewport);

    void apply_colorspace(const platf::stream_colorspace_t &colorspace);

    cuda_color_t *color_matrix = nullptr;
    int threads_per_block = 0;
    viewport_t viewport {};
    float scale = 1.0f;

  private:
    void release();
  };

  class cuda_t: public platf::avcodec_encode_device_t {
  public:
    ~cuda_t() override;
    int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;
    void update_colorspace() override;

    // Released in this order: converter, frame, stream.
    stream_t stream;
    platf::av_frame_owner hwframe;
    int width = 0;
    int height = 0;
    bool linear_interpolation = false;
    std::optional<converter_t> converter;

  protected:
    int convert_from(const texture_t &texture);
  };

  class cuda_ram_t: public cuda_t {
  public:
    ~cuda_ram_t() override;
    int transfer_image(platf::img_t &img) override;
    int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;

    std::optional<texture_t> texture;
  };

  class cuda_vram_t: public cuda_t {
  public:
    int transfer_image(platf::img_t &img) override;
  };

  // A frame held only in CUDA memory; data stays null.
  class img_t: public platf::img_t {
  public:
    texture_t texture;
  };

  // A cuda_ram_t (vram false) or cuda_vram_t; empty when the driver cannot be loaded.
  std::unique_ptr<platf::avcodec_encode_device_t> create_encode_device(int width, int height, bool vram);

  // The device for DMA-BUF frames imported through OpenGL on CUDA device 0.
  std::unique_ptr<platf::avcodec_encode_device_t> create_gl_interop_device(int width, int height, int offset_x,
                                                                           int offset_y);

}  // namespace cuda
