#pragma once
// The CUDA runtime calls of the CUDA encode devices, behind one table. A
// host built with the CUDA toolkit fills it with the runtime and its own
// kernel; without the toolkit a stand-in fills it whose calls all fail, so
// CUDA devices are refused. Tests put a runtime over host memory in its place.

#include "graphics_cuda_kernel.h"

#include <ffnvcodec/dynlink_cuda.h>

#include <cstddef>
#include <cstdint>

namespace cuda::runtime {

  using error_t = int;  // 0 is success
  using array_t = void *;
  using texture_object_t = unsigned long long;

  enum class filter_mode {
    point,
    linear,
  };

  struct device_properties {
    int max_threads_per_multiprocessor = 0;
    int max_blocks_per_multiprocessor = 0;
  };

  struct launch_shape {
    unsigned grid_x;
    unsigned grid_y;
    unsigned block_x;
  };

  struct kernel_arguments {
    texture_object_t texture;
    std::uint8_t *y_plane;
    std::uint8_t *uv_plane;
    std::uint32_t y_pitch;
    std::uint32_t uv_pitch;
    float scale;
    viewport_t viewport;
    const cuda_color_t *color;
  };

  struct call_table {
    // False for the stand-in of a host built without the toolkit.
    bool available;
    error_t (*get_device)(int *device);
    error_t (*get_device_properties)(device_properties *properties, int device);
    error_t (*malloc)(void **pointer, std::size_t size);
    error_t (*free)(void *pointer);
    error_t (*copy_to_device)(void *destination, const void *source, std::size_t size);
    // A 2-D array of four unsigned 8-bit channels per texel.
    error_t (*malloc_array)(array_t *array, int width, int height);
    error_t (*free_array)(array_t array);
    // Clamped, normalised-float reads in texel coordinates, zero border.
    error_t (*create_texture)(texture_object_t *texture, array_t array, filter_mode filter);
    error_t (*destroy_texture)(texture_object_t texture);
    // Rows of width_bytes into the array at 0, 0, from host or device memory.
    error_t (*copy_to_array_from_host)(array_t array, const void *source, std::size_t source_pitch,
                                       std::size_t width_bytes, std::size_t height);
    error_t (*copy_to_array_from_device)(array_t array, const void *source, std::size_t source_pitch,
                                         std::size_t width_bytes, std::size_t height);
    error_t (*stream_create)(CUstream *stream);
    error_t (*stream_destroy)(CUstream stream);
    // Launches cuda::RGBA_to_NV12 asynchronously on the stream.
    void (*launch_rgba_to_nv12)(const launch_shape &shape, CUstream stream, const kernel_arguments &arguments);
    error_t (*get_last_error)();
    const char *(*error_name)(error_t error);
    const char *(*error_string)(error_t error);
  };

  extern call_table calls;

}  // namespace cuda::runtime
