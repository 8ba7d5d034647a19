// The host's RGBA-to-NV12 kernel and the CUDA runtime behind the runtime
// table; built only when a CUDA toolkit is found.

#include "graphics_cuda_runtime.h"

#include <cuda_runtime.h>

namespace cuda {

  namespace {
    struct texture_fetch {
      cudaTextureObject_t texture;
      __device__ texel_t operator()(float x, float y) const {
        float4 c = tex2D<float4>(texture, x, y);
        return {c.x, c.y, c.z, c.w};
      }
    };
  }  // namespace

  __global__ void RGBA_to_NV12(cudaTextureObject_t texture, std::uint8_t *y_plane, std::uint8_t *uv_plane,
                               std::uint32_t y_pitch, std::uint32_t uv_pitch, float scale, viewport_t viewport,
                               const cuda_color_t *color) {
    int x0 = 2 * static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    int y0 = 2 * static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
    rgba_to_nv12_block(x0, y0, texture_fetch {texture}, y_plane, uv_plane, y_pitch, uv_pitch, scale, viewport, color);
  }

}  // namespace cuda

namespace cuda::runtime {

  namespace {
    error_t get_device(int *device) {
      return cudaGetDevice(device);
    }

    error_t get_device_properties(device_properties *properties, int device) {
      cudaDeviceProp prop {};
      auto status = cudaGetDeviceProperties(&prop, device);
      if (status == cudaSuccess) {
        properties->max_threads_per_multiprocessor = prop.maxThreadsPerMultiProcessor;
        properties->max_blocks_per_multiprocessor = prop.maxBlocksPerMultiProcessor;
      }
      return status;
    }

    error_t device_malloc(void **pointer, std::size_t size) {
      return cudaMalloc(pointer, size);
    }

    error_t device_free(void *pointer) {
      return cudaFree(pointer);
    }

    error_t copy_to_device(void *destination, const void *source, std::size_t size) {
      return cudaMemcpy(destination, source, size, cudaMemcpyHostToDevice);
    }

    error_t malloc_array(array_t *array, int width, int height) {
      auto channels = cudaCreateChannelDesc<uchar4>();
      cudaArray_t made = nullptr;
      auto status = cudaMallocArray(&made, &channels, width, height, cudaArrayDefault);
      *array = made;
      return status;
    }

    error_t free_array(array_t array) {
      return cudaFreeArray(static_cast<cudaArray_t>(array));
    }

    error_t create_texture(texture_object_t *texture, array_t array, filter_mode filter) {
      cudaResourceDesc resource {};
      resource.resType = cudaResourceTypeArray;
      resource.res.array.array = static_cast<cudaArray_t>(array);
      cudaTextureDesc description {};
      description.addressMode[0] = cudaAddressModeClamp;
      description.addressMode[1] = cudaAddressModeClamp;
      description.addressMode[2] = cudaAddressModeWrap;
      description.filterMode = filter == filter_mode::point ? cudaFilterModePoint : cudaFilterModeLinear;
      description.readMode = cudaReadModeNormalizedFloat;
      description.normalizedCoords = 0;
      description.sRGB = 0;
      cudaTextureObject_t made = 0;
      auto status = cudaCreateTextureObject(&made, &resource, &description, nullptr);
      *texture = made;
      return status;
    }

    error_t destroy_texture(texture_object_t texture) {
      return cudaDestroyTextureObject(texture);
    }

    error_t copy_to_array_from_host(array_t array, const void *source, std::size_t source_pitch,
                                    std::size_t width_bytes, std::size_t height) {
      return cudaMemcpy2DToArray(static_cast<cudaArray_t>(array), 0, 0, source, source_pitch, width_bytes, height,
                                 cudaMemcpyHostToDevice);
    }

    error_t copy_to_array_from_device(array_t array, const void *source, std::size_t source_pitch,
                                      std::size_t width_bytes, std::size_t height) {
      return cudaMemcpy2DToArray(static_cast<cudaArray_t>(array), 0, 0, source, source_pitch, width_bytes, height,
                                 cudaMemcpyDeviceToDevice);
    }

    error_t stream_create(CUstream *stream) {
      cudaStream_t made = nullptr;
      auto status = cudaStreamCreate(&made);
      *stream = reinterpret_cast<CUstream>(made);
      return status;
    }

    error_t stream_destroy(CUstream stream) {
      return cudaStreamDestroy(reinterpret_cast<cudaStream_t>(stream));
    }

    void launch(const launch_shape &shape, CUstream stream, const kernel_arguments &arguments) {
      dim3 block {shape.block_x, 1, 1};
      dim3 grid {shape.grid_x, shape.grid_y, 1};
      RGBA_to_NV12<<<grid, block, 0, reinterpret_cast<cudaStream_t>(stream)>>>(
        arguments.texture, arguments.y_plane, arguments.uv_plane, arguments.y_pitch, arguments.uv_pitch,
        arguments.scale, arguments.viewport, arguments.color);
    }

    error_t last_error() {
      return cudaGetLastError();
    }

    const char *error_name(error_t error) {
      return cudaGetErrorName(static_cast<cudaError_t>(error));
    }

    const char *error_string(error_t error) {
      return cudaGetErrorString(static_cast<cudaError_t>(error));
    }
  }  // namespace

  call_table calls {
    true,
    get_device,
    get_device_properties,
    device_malloc,
    device_free,
    copy_to_device,
    malloc_array,
    free_array,
    create_texture,
    destroy_texture,
    copy_to_array_from_host,
    copy_to_array_from_device,
    stream_create,
    stream_destroy,
    launch,
    last_error,
    error_name,
    error_string,
  };

}  // namespace cuda::runtime
