#pragma once
// The arithmetic of the RGBA-to-NV12 kernel for one 2x2 block of luma
// pixels, shared by the CUDA kernel and by host code: the kernel hands it a
// texture fetch, host code a fetch of its own over host memory.

#include <cstdint>

#ifdef __CUDACC__
  #define VELTRANE_CUDA_HD __host__ __device__
#else
  #define VELTRANE_CUDA_HD
#endif

namespace cuda {

  // The rectangle of the NV12 frame, in luma pixels, that the image is drawn into.
  struct viewport_t {
    std::int32_t width;
    std::int32_t height;
    std::int32_t offset_x;
    std::int32_t offset_y;
  };

  // Sixteen floats as the video pipeline's colour vectors hold them.
  struct cuda_color_t {
    float color_vec_y[4];
    float color_vec_u[4];
    float color_vec_v[4];
    float range_y[2];
    float range_uv[2];
  };
  static_assert(sizeof(cuda_color_t) == 64);

  // One fetched texel: the bytes in memory order (B, G, R, unused) over 255.
  struct texel_t {
    float c0, c1, c2, c3;
  };

  // Luma in 0..1 to a byte: scaled by 255 and rounded, so limited range
  // spans 16 to 235 and full range 0 to 255.
  VELTRANE_CUDA_HD inline std::uint8_t luma_byte(float scaled) {
    float value = scaled * 255.0f + 0.5f;
    value = value < 0.0f ? 0.0f : (value > 255.0f ? 255.0f : value);
    return static_cast<std::uint8_t>(value);
  }

  // The average of four chroma samples in 0..1 to a byte; saturated colours
  // of full range reach 256 and are held at 255 instead of wrapping to 0.
  VELTRANE_CUDA_HD inline std::uint8_t chroma_byte(float sum_of_four) {
    float value = sum_of_four * 256.0f * 0.25f;
    value = value < 0.0f ? 0.0f : (value > 255.0f ? 255.0f : value);
    return static_cast<std::uint8_t>(value);
  }

  VELTRANE_CUDA_HD inline float weigh(const float row[4], float r, float g, float b) {
    return row[0] * r + row[1] * g + row[2] * b + row[3];
  }

  // The block whose top-left luma pixel is (x0, y0) of the viewport. Fetch
  // is called with unnormalised texel coordinates, as computed (no half-texel offset).
  template <class Fetch>
  VELTRANE_CUDA_HD void rgba_to_nv12_block(int x0, int y0, const Fetch &fetch, std::uint8_t *y_plane,
                                           std::uint8_t *uv_plane, std::uint32_t y_pitch, std::uint32_t uv_pitch,
                                           float scale, viewport_t viewport, const cuda_color_t *color) {
    if (x0 >= viewport.width || y0 >= viewport.height) {
      return;
    }
    float sx = static_cast<float>(x0) * scale;
    float sy = static_cast<float>(y0) * scale;
    // Top-left, top-right, bottom-left, bottom-right.
    texel_t samples[4] {fetch(sx, sy), fetch(sx + scale, sy), fetch(sx, sy + scale), fetch(sx + scale, sy + scale)};

    std::uint8_t luma[4];
    float u[4];
    float v[4];
    for (int i = 0; i < 4; ++i) {
      float r = samples[i].c2;
      float g = samples[i].c1;
      float b = samples[i].c0;
      luma[i] = luma_byte(color->range_y[0] * weigh(color->color_vec_y, r, g, b) + color->range_y[1]);
      u[i] = color->range_uv[0] * weigh(color->color_vec_u, r, g, b) + color->range_uv[1];
      v[i] = color->range_uv[0] * weigh(color->color_vec_v, r, g, b) + color->range_uv[1];
    }

    int dx = viewport.offset_x + x0;
    int dy = viewport.offset_y + y0;
    std::uint8_t *top = y_plane + static_cast<std::uint64_t>(dy) * y_pitch;
    std::uint8_t *bottom = y_plane + static_cast<std::uint64_t>(dy + 1) * y_pitch;
    top[dx] = luma[0];
    top[dx + 1] = luma[1];
    bottom[dx] = luma[2];
    bottom[dx + 1] = luma[3];

    std::uint8_t *chroma = uv_plane + static_cast<std::uint64_t>(dy / 2) * uv_pitch;
    chroma[dx] = chroma_byte(u[2] + u[0] + u[1] + u[3]);
    chroma[dx + 1] = chroma_byte(v[2] + v[0] + v[1] + v[3]);
  }

}  // namespace cuda
