#include "graphics_conversion.h"

#include "graphics_codes.h"

#include "foundation/file_utils.h"
#include "foundation/logging.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <exception>

#ifndef VELTRANE_SHARE_DIR
  #define VELTRANE_SHARE_DIR "/usr/share/veltrane"
#endif

namespace egl {

  std::string shader_directory = VELTRANE_SHARE_DIR "/shaders/opengl";

  namespace {
    auto &gl_ = gl::entry_points;

    struct shader_file {
      const char *name;
      GLenum type;
    };
    // Compiled in this order; the indices name them below.
    constexpr shader_file shader_files[] {
      {"ConvertUV.frag", GL_FRAGMENT_SHADER},
      {"ConvertUV.vert", GL_VERTEX_SHADER},
      {"ConvertY.frag", GL_FRAGMENT_SHADER},
      {"Scene.vert", GL_VERTEX_SHADER},
      {"Scene.frag", GL_FRAGMENT_SHADER},
    };
    enum shader_index { convert_uv_frag, convert_uv_vert, convert_y_frag, scene_vert, scene_frag };
    enum program_index { luma_program = 0, chroma_program = 1, scene_program = 2 };

    constexpr const char *color_block_name = "ColorMatrix";

    template <class T>
    std::span<const std::byte> bytes_of(const T &value) {
      return std::as_bytes(std::span {&value, 1});
    }

    // The five members of the colour block, in the order the block declares them.
    std::array<std::span<const std::byte>, 5> color_members(const platf::color_t &color) {
      return {bytes_of(color.color_vec_y), bytes_of(color.color_vec_u), bytes_of(color.color_vec_v),
              bytes_of(color.range_y), bytes_of(color.range_uv)};
    }

    constexpr const char *color_member_names[] {"color_vec_y", "color_vec_u", "color_vec_v", "range_y", "range_uv"};

    std::string read_shader(const std::string &path) {
      try {
        return load_text_file(path);
      }
      catch (const std::exception &) {
        return {};
      }
    }

    void select_draw_buffer(GLenum attachment) {
      gl_.glDrawBuffers(1, &attachment);
    }
  }  // namespace

  std::optional<conversion_pipeline> conversion_pipeline::create(int in_width, int in_height, int out_width,
                                                                  int out_height, AVPixelFormat format) {
    const auto *descriptor = av_pix_fmt_desc_get(format);
    GLenum input_format;
    switch (descriptor ? descriptor->comp[0].depth : 0) {
      case 8:
        input_format = GL_RGBA8;
        break;
      case 10:
        input_format = GL_RGB10_A2;
        break;
      case 12:
        input_format = GL_RGBA12;
        break;
      case 16:
        input_format = GL_RGBA16;
        break;
      default:
        BOOST_LOG(error_log) << "Unsupported pixel format for EGL frame: " << static_cast<int>(format);
        return std::nullopt;
    }

    auto textures = gl::make_textures(2);
    gl_.glBindTexture(GL_TEXTURE_2D, textures[0]);
    gl_.glTexStorage2D(GL_TEXTURE_2D, 1, input_format, in_width, in_height);
    gl_.glBindTexture(GL_TEXTURE_2D, 0);
    return make(in_width, in_height, out_width, out_height, std::move(textures));
  }

  std::optional<conversion_pipeline> conversion_pipeline::make(int in_width, int in_height, int out_width,
                                                                int out_height, gl::texture_set textures) {
    conversion_pipeline pipeline;
    pipeline.in_width_ = in_width;
    pipeline.in_height_ = in_height;
    pipeline.placement_ = graphics::place_picture(in_width, in_height, out_width, out_height);
    GLfloat width_i = 1.0f / static_cast<float>(pipeline.placement_.width);

    std::array<gl::shader_object, std::size(shader_files)> shaders;
    bool compiled = true;
    for (std::size_t i = 0; i < std::size(shader_files); ++i) {
      auto path = shader_directory + '/' + shader_files[i].name;
      auto result = gl::compile_shader(read_shader(path), shader_files[i].type);
      gl::check_errors(VELTRANE_GL_HERE);
      if (!result) {
        BOOST_LOG(error_log) << path << ": " << result.error();
        compiled = false;
        continue;
      }
      shaders[i] = std::move(result.value());
    }
    if (!compiled) {
      return std::nullopt;
    }

    struct program_parts {
      program_index program;
      shader_index vertex;
      shader_index fragment;
    };
    constexpr program_parts links[] {
      {scene_program, scene_vert, scene_frag},
      {chroma_program, convert_uv_vert, convert_uv_frag},
      {luma_program, scene_vert, convert_y_frag},
    };
    for (const auto &parts : links) {
      auto result = gl::link_program(shaders[parts.vertex], shaders[parts.fragment]);
      if (!result) {
        BOOST_LOG(error_log) << "GL linker: " << result.error();
        return std::nullopt;
      }
      pipeline.programs_[parts.program] = std::move(result.value());
    }

    auto location = gl_.glGetUniformLocation(pipeline.programs_[chroma_program].name(), "width_i");
    if (location < 0) {
      BOOST_LOG(error_log) << "Couldn't find uniform [width_i]";
      return std::nullopt;
    }
    gl_.glUseProgram(pipeline.programs_[chroma_program].name());
    gl_.glUniform1fv(location, 1, &width_i);

    auto members = color_members(*platf::color_vectors_by_id(0, false));
    std::array<gl::uniform_member, 5> named_members;
    for (std::size_t i = 0; i < members.size(); ++i) {
      named_members[i] = {color_member_names[i], members[i]};
    }
    auto block = pipeline.programs_[luma_program].make_uniform_block(color_block_name, named_members);
    if (!block) {
      return std::nullopt;
    }
    pipeline.color_block_ = std::move(*block);

    pipeline.textures_ = std::move(textures);
    pipeline.cursor_framebuffer_ = gl::make_framebuffers(1);
    pipeline.cursor_framebuffer_.attach(pipeline.textures_.names().first(1));

    pipeline.attach_color_block();
    gl_.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl::check_errors(VELTRANE_GL_HERE);
    return pipeline;
  }

  void conversion_pipeline::attach_color_block() {
    programs_[luma_program].bind_uniform_block(color_block_);
    programs_[chroma_program].bind_uniform_block(color_block_);
  }

  void conversion_pipeline::apply_colorspace(const platf::stream_colorspace_t &colorspace) {
    auto members = color_members(*platf::color_vectors_for(colorspace));
    color_block_.update(members);
    attach_color_block();
  }

  void conversion_pipeline::load_system_image(const platf::img_t &frame) {
    loaded_texture_ = textures_[0];
    gl_.glBindTexture(GL_TEXTURE_2D, loaded_texture_);
    gl_.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, frame.width, frame.height, GL_BGRA, GL_UNSIGNED_BYTE, frame.data);
  }

  void conversion_pipeline::load_dmabuf_image(const img_descriptor_t &frame, int offset_x, int offset_y, GLuint texture) {
    bool copy = offset_x != 0 || offset_y != 0 || frame.surface.width != in_width_ || frame.surface.height != in_height_;
    if (copy) {
      // Cuts the captured region out of the whole output.
      auto framebuffer = gl::make_framebuffers(1);
      GLuint source[] {texture};
      framebuffer.attach(source);
      loaded_texture_ = textures_[0];
      framebuffer.copy_to_texture(0, textures_[0], offset_x, offset_y, in_width_, in_height_);
    }
    else {
      loaded_texture_ = texture;
    }

    if (!frame.data) {
      return;
    }

    gl_.glBindFramebuffer(GL_FRAMEBUFFER, cursor_framebuffer_[0]);
    gl_.glUseProgram(programs_[scene_program].name());
    if (!copy) {
      // The cursor is drawn into the input texture, never into the imported frame.
      gl_.glBindTexture(GL_TEXTURE_2D, texture);
      select_draw_buffer(GL_COLOR_ATTACHMENT0);
      gl_.glViewport(0, 0, in_width_, in_height_);
      gl_.glDrawArrays(GL_TRIANGLES, 0, 3);
      loaded_texture_ = textures_[0];
    }

    gl_.glBindTexture(GL_TEXTURE_2D, textures_[1]);
    if (frame.pixels_serial != cursor_serial_) {
      cursor_serial_ = frame.pixels_serial;
      gl_.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, frame.source_width, frame.source_height, 0, GL_BGRA,
                       GL_UNSIGNED_BYTE, frame.data);
    }

    gl_.glEnable(GL_BLEND);
    select_draw_buffer(GL_COLOR_ATTACHMENT0);
    gl_.glViewport(frame.cursor_x, frame.cursor_y, frame.width, frame.height);
    gl_.glDrawArrays(GL_TRIANGLES, 0, 3);
    gl_.glDisable(GL_BLEND);
    gl_.glBindTexture(GL_TEXTURE_2D, 0);
    gl_.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }

  int conversion_pipeline::convert(gl::framebuffer_set &framebuffers) {
    bool scissor = gl_.glIsEnabled(GL_SCISSOR_TEST);
    if (scissor) {
      gl_.glDisable(GL_SCISSOR_TEST);
    }
    static constexpr GLfloat black[] {0.0f, 0.0f, 0.0f, 0.0f};
    static constexpr GLfloat neutral[] {0.5f, 0.5f, 0.5f, 0.5f};
    gl_.glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
    select_draw_buffer(GL_COLOR_ATTACHMENT0);
    gl_.glClearBufferfv(GL_COLOR, 0, black);
    gl_.glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[1]);
    select_draw_buffer(GL_COLOR_ATTACHMENT1);
    gl_.glClearBufferfv(GL_COLOR, 0, neutral);
    if (scissor) {
      gl_.glEnable(GL_SCISSOR_TEST);
    }

    gl_.glBindTexture(GL_TEXTURE_2D, loaded_texture_);
    for (int i = 0; i < 2; ++i) {
      gl_.glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[static_cast<std::size_t>(i)]);
      select_draw_buffer(GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i));
      gl_.glUseProgram(programs_[static_cast<std::size_t>(i)].name());
      gl_.glViewport(placement_.offset_x / (i + 1), placement_.offset_y / (i + 1), placement_.width / (i + 1),
                     placement_.height / (i + 1));
      gl_.glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    gl_.glBindTexture(GL_TEXTURE_2D, 0);
    gl_.glFlush();
    return 0;
  }

  int conversion_pipeline::convert_in_region(gl::framebuffer_set &framebuffers, int offset_x, int offset_y, int width,
                                             int height) {
    auto own = placement_;
    placement_.offset_x = offset_x;
    placement_.offset_y = offset_y;
    placement_.width = width;
    placement_.height = height;
    auto result = convert(framebuffers);
    placement_ = own;
    return result;
  }

}  // namespace egl
