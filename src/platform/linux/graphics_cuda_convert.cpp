// CUDA textures of captured images and the converter that launches the
// RGBA-to-NV12 kernel into an encoder frame.

#include "graphics_cuda.h"
#include "graphics_placement.h"

#include "foundation/logging.h"

#include <utility>

namespace cuda {

  namespace {
    // Bound by reference to the table whose available flag create_encode_device checks before it
    // builds a device, so the calls below are reached only through devices made after that check.
    auto &rt = runtime::calls;
    // Matches the default of point and linear in the class. Release compares against this value,
    // not against 0, to tell whether there is a texture to destroy.
    constexpr runtime::texture_object_t no_texture = ~0ULL;
  }  // namespace

  // Textures.

  texture_t::texture_t(texture_t &&other) noexcept:
      array(std::exchange(other.array, nullptr)),
      point(std::exchange(other.point, no_texture)),
      linear(std::exchange(other.linear, no_texture)) {}

  // Self-assignment has to be skipped: release would destroy the very handles that are about to be
  // moved.
  texture_t &texture_t::operator=(texture_t &&other) noexcept {
    if (this != &other) {
      // The handles held so far go first; overwriting them would leak the array and both textures.
      release();
      array = std::exchange(other.array, nullptr);
      point = std::exchange(other.point, no_texture);
      linear = std::exchange(other.linear, no_texture);
    }
    return *this;
  }

  texture_t::~texture_t() {
    release();
  }

  // Destroys both textures before the array they read from. Each handle is reset once it is dealt
  // with, so a second call does nothing, and a failed call is logged without stopping the rest.
  void texture_t::release() {
    if (point != no_texture) {
      check_runtime_result(rt.destroy_texture(point), "Couldn't deallocate cuda texture that uses point interpolation: ");
      point = no_texture;
    }
    if (linear != no_texture) {
      check_runtime_result(rt.destroy_texture(linear), "Couldn't deallocate cuda texture that uses linear interpolation: ");
      linear = no_texture;
    }
    if (array) {
      check_runtime_result(rt.free_array(array), "Couldn't deallocate cuda array: ");
      array = nullptr;
    }
  }

  // Builds the array first, since both textures are views of it. Every early return leaves the
  // clean-up to the local's destructor: if the linear texture fails, the point texture and the
  // array are still released.
  std::optional<texture_t> texture_t::make(int width, int height) {
    texture_t texture;
    if (check_runtime_result(rt.malloc_array(&texture.array, width, height), "Couldn't allocate cuda array: ")) {
      // A failed call may have left anything in the handle, so it is cleared to keep the
      // destructor from freeing it. The two texture handles below are treated the same way.
      texture.array = nullptr;
      return std::nullopt;
    }
    if (check_runtime_result(rt.create_texture(&texture.point, texture.array, runtime::filter_mode::point),
                             "Couldn't create cuda texture that uses point interpolation: ")) {
      texture.point = no_texture;
      return std::nullopt;
    }
    if (check_runtime_result(rt.create_texture(&texture.linear, texture.array, runtime::filter_mode::linear),
                             "Couldn't create cuda texture that uses linear interpolation: ")) {
      texture.linear = no_texture;
      return std::nullopt;
    }
    return texture;
  }

  // Copies only the pixels of each row and steps by the row pitch: 1920 pixels of 4 bytes give
  // 7680 bytes, even if rows lie 8192 apart. The extent comes from the image, so it must fit the
  // size the array was made with.
  int texture_t::copy_from_host(const platf::img_t &img) {
    auto width_bytes = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.pixel_pitch);
    return check_runtime_result(rt.copy_to_array_from_host(array, img.data, static_cast<std::size_t>(img.row_pitch),
                                                           width_bytes, static_cast<std::size_t>(img.height)),
                                "Couldn't copy to cuda array: ");
  }

  // The pitch is passed twice, as the distance between rows and as the bytes to copy from each,
  // whereas the host copy works out the row's bytes from its width.
  int texture_t::copy_from_device(const void *pointer, int height, int row_pitch) {
    auto pitch = static_cast<std::size_t>(row_pitch);
    return check_runtime_result(rt.copy_to_array_from_device(array, pointer, pitch, pitch, static_cast<std::size_t>(height)),
                                "Couldn't copy to cuda array from deviceptr: ");
  }

  // Converter.

  converter_t::converter_t(converter_t &&other) noexcept:
      color_matrix(std::exchange(other.color_matrix, nullptr)),
      threads_per_block(other.threads_per_block),
      viewport(other.viewport),
      scale(other.scale) {}

  // Only the colour matrix is owned memory and has to leave the source empty; the other members
  // are plain values and are copied.
  converter_t &converter_t::operator=(converter_t &&other) noexcept {
    if (this != &other) {
      release();
      color_matrix = std::exchange(other.color_matrix, nullptr);
      threads_per_block = other.threads_per_block;
      viewport = other.viewport;
      scale = other.scale;
    }
    return *this;
  }

  converter_t::~converter_t() {
    release();
  }

  void converter_t::release() {
    if (color_matrix) {
      check_runtime_result(rt.free(color_matrix), "Couldn't free cuda device pointer: ");
      color_matrix = nullptr;
    }
  }

  // Works out everything that stays fixed for a pair of sizes: the block size, the room for the
  // colour matrix, the viewport and the scale. The matrix is allocated but not filled, so
  // apply_colorspace must run before the first convert.
  std::optional<converter_t> converter_t::make(int in_width, int in_height, int out_width, int out_height) {
    int device = 0;
    if (check_runtime_result(rt.get_device(&device), "Couldn't get cuda device: ")) {
      return std::nullopt;
    }
    runtime::device_properties properties;
    if (check_runtime_result(rt.get_device_properties(&properties, device), "Couldn't get cuda device properties: ")) {
      return std::nullopt;
    }
    // Both values take part in the division below, where a zero block count would stop the
    // process.
    if (properties.max_blocks_per_multiprocessor <= 0 || properties.max_threads_per_multiprocessor <= 0) {
      BOOST_LOG(error_log) << "Couldn't get cuda device properties: no threads per multiprocessor reported";
      return std::nullopt;
    }

    converter_t converter;
    // A report of 2048 threads and 16 blocks, for example, gives 128 threads to a block.
    converter.threads_per_block = properties.max_threads_per_multiprocessor / properties.max_blocks_per_multiprocessor;
    // The pointer reaches the converter only after the allocation has succeeded, so a failure
    // leaves its destructor nothing to free.
    void *color = nullptr;
    if (check_runtime_result(rt.malloc(&color, sizeof(cuda_color_t)), "Couldn't allocate color matrix: ")) {
      return std::nullopt;
    }
    converter.color_matrix = static_cast<cuda_color_t *>(color);

    auto placement = graphics::place_picture(in_width, in_height, out_width, out_height);
    // Odd offsets would put U and V of one pair into two NV12 chroma pairs
    // (or two chroma rows): the picture starts on an even pixel.
    converter.viewport = {placement.width, placement.height, placement.offset_x & ~1, placement.offset_y & ~1};
    // The inverse of the zoom: a zoom of 0.5 becomes a scale of 2. It is stored once and used for
    // every viewport passed to convert.
    converter.scale = 1.0f / placement.zoom;
    return converter;
  }

  int converter_t::convert(std::uint8_t *y_plane, std::uint8_t *uv_plane, std::uint32_t y_pitch,
                           std::uint32_t uv_pitch, runtime::texture_object_t texture, CUstream stream) {
    return convert(y_plane, uv_plane, y_pitch, uv_pitch, texture, stream, viewport);
  }

  int converter_t::convert(std::uint8_t *y_plane, std::uint8_t *uv_plane, std::uint32_t y_pitch,
                           std::uint32_t uv_pitch, runtime::texture_object_t texture, CUstream stream,
                           const viewport_t &area) {
    // The grid covers the picture in 2x2 pixel cells, the area one NV12 chroma pair serves. Blocks
    // across are rounded up: a 1920 pixel width has 960 cells, and with 256 threads (256 + 960 -
    // 1) / 256 gives 4 blocks, or 1024 threads, 64 of them past the edge. Down the picture there
    // is one row of blocks for each two lines, 540 for 1080.
    auto threads = static_cast<unsigned>(threads_per_block);
    runtime::launch_shape shape {
      (threads + static_cast<unsigned>(area.width / 2) - 1) / threads,
      static_cast<unsigned>(area.height / 2),
      threads,
    };
    rt.launch_rgba_to_nv12(shape, stream, {texture, y_plane, uv_plane, y_pitch, uv_pitch, scale, area, color_matrix});
    // The launch itself returns nothing, so its error is fetched right after it, before another
    // runtime call can intervene. Success means the kernel was queued on the stream, not that it
    // has finished.
    return check_runtime_result(rt.get_last_error(), "RGBA_to_NV12 failed: ");
  }

  void converter_t::apply_colorspace(const platf::stream_colorspace_t &colorspace) {
    const auto *vectors = platf::color_vectors_for(colorspace);
    // The vectors are copied as raw bytes into the struct the kernel reads. This catches a
    // difference in size only; the order of the members has to agree as well.
    static_assert(sizeof(*vectors) == sizeof(cuda_color_t));
    check_runtime_result(rt.copy_to_device(color_matrix, vectors, sizeof(cuda_color_t)),
                         "Couldn't copy color matrix to cuda: ");
  }

}  // namespace cuda
