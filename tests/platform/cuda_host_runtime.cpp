#include "cuda_host_runtime.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <utility>

namespace test_support {

  cuda_host_runtime *cuda_host_runtime::current = nullptr;

  namespace {
    using namespace cuda::runtime;

    struct host_array {
      int width;
      int height;
      std::vector<std::uint8_t> texels;  // four bytes a texel
    };

    struct host_texture {
      host_array *array;
      filter_mode filter;
    };

    std::map<texture_object_t, host_texture> textures;
    texture_object_t next_texture = 1;

    cuda::texel_t texel_at(const host_array &array, int x, int y) {
      x = std::clamp(x, 0, array.width - 1);
      y = std::clamp(y, 0, array.height - 1);
      const auto *p = &array.texels[(static_cast<std::size_t>(y) * array.width + x) * 4];
      return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
    }

    // CUDA's filtering in unnormalised coordinates with clamped addressing.
    struct host_fetch {
      const host_texture *texture;
      cuda::texel_t operator()(float x, float y) const {
        const auto &array = *texture->array;
        if (texture->filter == filter_mode::point) {
          return texel_at(array, static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
        }
        float xb = x - 0.5f;
        float yb = y - 0.5f;
        int i = static_cast<int>(std::floor(xb));
        int j = static_cast<int>(std::floor(yb));
        float a = xb - static_cast<float>(i);
        float b = yb - static_cast<float>(j);
        auto t00 = texel_at(array, i, j), t10 = texel_at(array, i + 1, j);
        auto t01 = texel_at(array, i, j + 1), t11 = texel_at(array, i + 1, j + 1);
        auto mix = [&](float c00, float c10, float c01, float c11) {
          return (1 - a) * (1 - b) * c00 + a * (1 - b) * c10 + (1 - a) * b * c01 + a * b * c11;
        };
        return {mix(t00.c0, t10.c0, t01.c0, t11.c0), mix(t00.c1, t10.c1, t01.c1, t11.c1),
                mix(t00.c2, t10.c2, t01.c2, t11.c2), mix(t00.c3, t10.c3, t01.c3, t11.c3)};
      }
    };

    error_t get_device(int *device) {
      *device = 0;
      return 0;
    }
    error_t get_device_properties(device_properties *properties, int) {
      properties->max_threads_per_multiprocessor = 2048;
      properties->max_blocks_per_multiprocessor = 32;
      return 0;
    }
    error_t host_malloc(void **pointer, std::size_t size) {
      *pointer = std::calloc(1, size);
      return *pointer ? 0 : 2;
    }
    error_t host_free(void *pointer) {
      std::free(pointer);
      return 0;
    }
    error_t copy_to_device(void *destination, const void *source, std::size_t size) {
      std::memcpy(destination, source, size);
      return 0;
    }
    error_t malloc_array(array_t *array, int width, int height) {
      *array = new host_array {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
      ++cuda_host_runtime::current->arrays_alive;
      return 0;
    }
    error_t free_array(array_t array) {
      delete static_cast<host_array *>(array);
      --cuda_host_runtime::current->arrays_alive;
      return 0;
    }
    error_t create_texture(texture_object_t *texture, array_t array, filter_mode filter) {
      *texture = next_texture++;
      textures[*texture] = {static_cast<host_array *>(array), filter};
      ++cuda_host_runtime::current->textures_alive;
      return 0;
    }
    error_t destroy_texture(texture_object_t texture) {
      textures.erase(texture);
      --cuda_host_runtime::current->textures_alive;
      return 0;
    }
    error_t copy_to_array(array_t array, const void *source, std::size_t pitch, std::size_t width_bytes,
                          std::size_t height) {
      auto *target = static_cast<host_array *>(array);
      auto row = static_cast<std::size_t>(target->width) * 4;
      if (width_bytes > row || height > static_cast<std::size_t>(target->height)) {
        return 11;  // an invalid value, as the runtime reports it
      }
      for (std::size_t y = 0; y < height; ++y) {
        std::memcpy(&target->texels[y * row], static_cast<const std::uint8_t *>(source) + y * pitch, width_bytes);
      }
      return 0;
    }
    error_t stream_create(CUstream *stream) {
      if (auto error = cuda_host_runtime::current->stream_create_error) {
        return error;
      }
      *stream = reinterpret_cast<CUstream>(new int {0});
      ++cuda_host_runtime::current->streams_alive;
      return 0;
    }
    error_t stream_destroy(CUstream stream) {
      delete reinterpret_cast<int *>(stream);
      --cuda_host_runtime::current->streams_alive;
      return 0;
    }
    error_t pending_error = 0;
    void launch(const launch_shape &shape, CUstream, const kernel_arguments &arguments) {
      auto &runtime = *cuda_host_runtime::current;
      const auto &texture = textures.at(arguments.texture);
      runtime.launches.push_back({shape, texture.filter, arguments.viewport, arguments.scale});
      if (runtime.launch_error) {
        pending_error = runtime.launch_error;
        return;
      }
      host_fetch fetch {&texture};
      for (unsigned block_y = 0; block_y < shape.grid_y; ++block_y) {
        for (unsigned block_x = 0; block_x < shape.grid_x; ++block_x) {
          for (unsigned thread = 0; thread < shape.block_x; ++thread) {
            int x0 = 2 * static_cast<int>(block_x * shape.block_x + thread);
            int y0 = 2 * static_cast<int>(block_y);
            cuda::rgba_to_nv12_block(x0, y0, fetch, arguments.y_plane, arguments.uv_plane, arguments.y_pitch,
                                     arguments.uv_pitch, arguments.scale, arguments.viewport, arguments.color);
          }
        }
      }
    }
    error_t last_error() {
      return std::exchange(pending_error, 0);
    }
    const char *error_name(error_t error) {
      return error == 2 ? "cudaErrorMemoryAllocation" : "cudaErrorScripted";
    }
    const char *error_string(error_t) {
      return "scripted failure";
    }

    const call_table host_calls {
      true,         get_device,     get_device_properties, host_malloc,   host_free,      copy_to_device,
      malloc_array, free_array,     create_texture,        destroy_texture, copy_to_array, copy_to_array,
      stream_create, stream_destroy, launch,               last_error,    error_name,     error_string,
    };

    void *load_stand_in(const char *file_name) {
      auto path = std::string {VELTRANE_STAND_IN_DIR} + "/" + file_name;
      return dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
  }  // namespace

  cuda_host_runtime::cuda_host_runtime(): saved_(cuda::runtime::calls) {
    current = this;
    cuda::runtime::calls = host_calls;
  }

  cuda_host_runtime::~cuda_host_runtime() {
    cuda::runtime::calls = saved_;
    current = nullptr;
  }

  stand_in_cuda_script *load_stand_in_cuda() {
    auto *library = load_stand_in("libcuda.so.1");
    return library ? static_cast<stand_in_cuda_script *>(dlsym(library, "stand_in_cuda_script")) : nullptr;
  }

  stand_in_nvfbc_script *load_stand_in_nvfbc() {
    auto *library = load_stand_in("libnvidia-fbc.so.1");
    return library ? static_cast<stand_in_nvfbc_script *>(dlsym(library, "stand_in_nvfbc_script")) : nullptr;
  }

}  // namespace test_support
