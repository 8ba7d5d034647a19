#pragma once
// A CUDA runtime over host memory for the CUDA encode devices: arrays are
// host buffers, textures read them with CUDA's point and linear filtering in
// texel coordinates, and a launch runs the kernel's block arithmetic on the
// host, so "device" pointers are host pointers. Installed while it lives.
//
// Also the stand-in NVIDIA driver libraries: loading one by its path makes
// every later dlopen of its name (libcuda.so.1, libnvidia-fbc.so.1) find it.

#include "gpu_stand_ins/stand_in_scripts.h"

#include "platform/linux/graphics_cuda_runtime.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

  struct recorded_launch {
    cuda::runtime::launch_shape shape;
    cuda::runtime::filter_mode filter;
    cuda::viewport_t viewport;
    float scale;
  };

  class cuda_host_runtime {
  public:
    cuda_host_runtime();
    ~cuda_host_runtime();
    cuda_host_runtime(const cuda_host_runtime &) = delete;
    cuda_host_runtime &operator=(const cuda_host_runtime &) = delete;

    // Scripted failures: the named call answers this error (0: it works).
    cuda::runtime::error_t stream_create_error = 0;
    cuda::runtime::error_t launch_error = 0;

    std::vector<recorded_launch> launches;
    int streams_alive = 0;
    int arrays_alive = 0;
    int textures_alive = 0;

    static cuda_host_runtime *current;

  private:
    cuda::runtime::call_table saved_;
  };

  // The stand-in library's script, or null when it cannot be loaded.
  stand_in_cuda_script *load_stand_in_cuda();
  stand_in_nvfbc_script *load_stand_in_nvfbc();

}  // namespace test_support
