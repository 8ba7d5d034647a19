#pragma once
// Turns an RGB frame into the two planes of an NV12 or P010 encoder frame on
// the GPU: a luma draw into the full-size plane and a chroma draw into the
// half-size interleaved plane of a render target. The picture keeps its
// aspect ratio, is centred between bars of black luma and neutral chroma,
// and may carry a cursor. Runs under the caller's current context.

#include "graphics_gl.h"
#include "graphics_images.h"
#include "graphics_placement.h"

#include "platform/colorspace.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <array>
#include <optional>
#include <string>

namespace egl {

  // Where the five shader files are read from; tests point it elsewhere.
  extern std::string shader_directory;

  class conversion_pipeline {
  public:
    // The input texture's format follows the depth of the encoder format.
    static std::optional<conversion_pipeline> create(int in_width, int in_height, int out_width, int out_height,
                                                     AVPixelFormat format);
    // Takes the two textures over: [0] the input, [1] the cursor.
    static std::optional<conversion_pipeline> make(int in_width, int in_height, int out_width, int out_height,
                                                   gl::texture_set textures);

    void apply_colorspace(const platf::stream_colorspace_t &colorspace);

    // BGRA rows, tightly packed, no larger than the input size.
    void load_system_image(const platf::img_t &frame);

    // The imported frame's texture, cut at the offsets when the frame is larger
    // than the input, with the frame's cursor drawn over it.
    void load_dmabuf_image(const img_descriptor_t &frame, int offset_x, int offset_y, GLuint texture);

    // Bars, then the picture into the target's framebuffers; always 0.
    int convert(gl::framebuffer_set &framebuffers);
    // The same with the picture at the given place instead of the pipeline's own.
    int convert_in_region(gl::framebuffer_set &framebuffers, int offset_x, int offset_y, int width, int height);

    const graphics::picture_placement &placement() const { return placement_; }
    GLuint loaded_texture() const { return loaded_texture_; }
    const gl::texture_set &textures() const { return textures_; }
    const gl::uniform_block_buffer &color_block() const { return color_block_; }
    GLuint program(std::size_t i) const { return programs_[i].name(); }

  private:
    conversion_pipeline() = default;
    void attach_color_block();

    gl::texture_set textures_;
    gl::framebuffer_set cursor_framebuffer_;
    std::array<gl::program_object, 3> programs_;
    gl::uniform_block_buffer color_block_;
    graphics::picture_placement placement_;
    int in_width_ = 0;
    int in_height_ = 0;
    GLuint loaded_texture_ = 0;
    std::uint64_t cursor_serial_ = ~std::uint64_t {0};
  };

}  // namespace egl
