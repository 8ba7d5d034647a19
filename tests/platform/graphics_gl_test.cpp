// The OpenGL object wrappers on Mesa's software rasteriser.

#include "gpu_context_fixture.h"

#include "support/log_capture.h"

#include <array>
#include <cstring>

using test_support::gl_context_test;
using test_support::scoped_entry_point;

namespace {

  int deleted_textures = 0;
  void APIENTRY counting_delete_textures(GLsizei n, const GLuint *names) {
    deleted_textures += n;
    reinterpret_cast<PFNGLDELETETEXTURESPROC>(egl::entry_points.eglGetProcAddress("glDeleteTextures"))(n, names);
  }

  TEST_F(gl_context_test, TexturesAreDeletedOnceByTheirLastOwner) {
    scoped_entry_point deleting {gl::entry_points.glDeleteTextures, &counting_delete_textures};
    deleted_textures = 0;
    {
      auto textures = gl::make_textures(2);
      EXPECT_EQ(textures.size(), 2u);
      EXPECT_NE(textures[0], textures[1]);
      gl::texture_set moved = std::move(textures);
      EXPECT_EQ(textures.size(), 0u);
      gl::texture_set empty;
      gl::release_textures(empty);
      EXPECT_EQ(deleted_textures, 0);
    }
    EXPECT_EQ(deleted_textures, 2);
  }

  TEST_F(gl_context_test, NewTexturesClampToTheEdgeWithOpaqueBlackBorder) {
    auto textures = gl::make_textures(1);
    gl::entry_points.glBindTexture(GL_TEXTURE_2D, textures[0]);
    auto get = reinterpret_cast<PFNGLGETTEXPARAMETERIVPROC>(egl::entry_points.eglGetProcAddress("glGetTexParameteriv"));
    auto getf = reinterpret_cast<PFNGLGETTEXPARAMETERFVPROC>(egl::entry_points.eglGetProcAddress("glGetTexParameterfv"));
    GLint wrap_s = 0, wrap_t = 0, min_filter = 0, mag_filter = 0;
    get(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap_s);
    get(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrap_t);
    get(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_filter);
    get(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag_filter);
    GLfloat border[4] {};
    getf(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
    EXPECT_EQ(wrap_s, GL_CLAMP_TO_EDGE);
    EXPECT_EQ(wrap_t, GL_CLAMP_TO_EDGE);
    EXPECT_EQ(min_filter, GL_LINEAR);
    EXPECT_EQ(mag_filter, GL_LINEAR);
    EXPECT_EQ(border[3], 1.0f);
    EXPECT_EQ(border[0] + border[1] + border[2], 0.0f);
  }

  TEST_F(gl_context_test, AttachingMoreTexturesThanFramebuffersAttachesNothing) {
    auto textures = gl::make_textures(2);
    auto framebuffers = gl::make_framebuffers(1);
    log_capture log;
    framebuffers.attach(textures.names());
    EXPECT_TRUE(log.contains("Warning: To many elements to bind"));
    gl::entry_points.glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
    GLint attached = -1;
    auto get = reinterpret_cast<PFNGLGETFRAMEBUFFERATTACHMENTPARAMETERIVPROC>(
      egl::entry_points.eglGetProcAddress("glGetFramebufferAttachmentParameteriv"));
    get(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &attached);
    EXPECT_EQ(attached, GL_NONE);
  }

  constexpr const char *vertex_source = R"(#version 330 core
void main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); })";

  // A block whose members are used, so the compiler keeps them all.
  constexpr const char *block_fragment_source = R"(#version 330 core
layout(std140) uniform Block { vec4 first; float second; vec2 third; };
out vec4 color;
void main() { color = first + vec4(second) + vec4(third, 0.0, 0.0); })";

  struct linked_program {
    gl::program_object program;
  };

  std::optional<gl::program_object> link(const char *fragment) {
    auto vertex = gl::compile_shader(vertex_source, GL_VERTEX_SHADER);
    auto frag = gl::compile_shader(fragment, GL_FRAGMENT_SHADER);
    if (!vertex || !frag) {
      return std::nullopt;
    }
    auto program = gl::link_program(vertex.value(), frag.value());
    if (!program) {
      return std::nullopt;
    }
    return std::move(program.value());
  }

  TEST_F(gl_context_test, CompileFailureGivesTheCompilerLogWithoutItsTerminator) {
    auto shader = gl::compile_shader("#version 330 core\nvoid main() { this is not glsl; }", GL_FRAGMENT_SHADER);
    ASSERT_FALSE(shader);
    EXPECT_FALSE(shader.error().empty());
    EXPECT_EQ(shader.error().find('\0'), std::string::npos);
  }

  TEST_F(gl_context_test, LinkFailureGivesTheLinkerLog) {
    auto vertex = gl::compile_shader(vertex_source, GL_VERTEX_SHADER);
    // Calls a function that no shader defines.
    auto fragment = gl::compile_shader(R"(#version 330 core
vec4 nowhere(); out vec4 color; void main() { color = nowhere(); })", GL_FRAGMENT_SHADER);
    ASSERT_TRUE(vertex);
    ASSERT_TRUE(fragment);
    auto program = gl::link_program(vertex.value(), fragment.value());
    ASSERT_FALSE(program);
    EXPECT_NE(program.error().find("nowhere"), std::string::npos) << program.error();
  }

  TEST_F(gl_context_test, UniformBlockPlacesMembersAtTheProgramsOffsets) {
    auto program = link(block_fragment_source);
    ASSERT_TRUE(program);
    const float first[4] {1.0f, 2.0f, 3.0f, 4.0f};
    const float second = 5.0f;
    const float third[2] {6.0f, 7.0f};
    const gl::uniform_member members[] {
      {"first", std::as_bytes(std::span {first})},
      {"second", std::as_bytes(std::span {&second, 1})},
      {"third", std::as_bytes(std::span {third})},
    };
    auto block = program->make_uniform_block("Block", members);
    ASSERT_TRUE(block);
    // std140: a vec4 at 0, a float at 16, a vec2 aligned to 8 at 24.
    ASSERT_EQ(block->offsets().size(), 3u);
    EXPECT_EQ(block->offsets()[0], 0);
    EXPECT_EQ(block->offsets()[1], 16);
    EXPECT_EQ(block->offsets()[2], 24);
    EXPECT_EQ(block->size(), 32u);

    std::array<float, 8> stored {};
    auto get_sub_data = reinterpret_cast<PFNGLGETBUFFERSUBDATAPROC>(egl::entry_points.eglGetProcAddress("glGetBufferSubData"));
    gl::entry_points.glBindBuffer(GL_UNIFORM_BUFFER, block->name());
    get_sub_data(GL_UNIFORM_BUFFER, 0, sizeof(stored), stored.data());
    EXPECT_EQ(stored, (std::array<float, 8> {1, 2, 3, 4, 5, 0, 6, 7}));

    const float new_second = 9.0f;
    const std::span<const std::byte> updated[] {std::as_bytes(std::span {first}), std::as_bytes(std::span {&new_second, 1}),
                                                std::as_bytes(std::span {third})};
    block->update(updated);
    get_sub_data(GL_UNIFORM_BUFFER, 0, sizeof(stored), stored.data());
    EXPECT_EQ(stored[4], 9.0f);
  }

  TEST_F(gl_context_test, UniformBlockReportsEveryMissingMember) {
    auto program = link(block_fragment_source);
    ASSERT_TRUE(program);
    const float value[4] {};
    const gl::uniform_member members[] {
      {"first", std::as_bytes(std::span {value})},
      {"fourth", std::as_bytes(std::span {value})},
      {"fifth", std::as_bytes(std::span {value})},
    };
    log_capture log;
    EXPECT_FALSE(program->make_uniform_block("Block", members));
    EXPECT_TRUE(log.contains("Error: Couldn't find [Block.fourth]"));
    EXPECT_TRUE(log.contains("Error: Couldn't find [Block.fifth]"));
    EXPECT_EQ(log.count("Couldn't find ["), 2);

    log_capture missing_block;
    EXPECT_FALSE(program->make_uniform_block("Other", members));
    EXPECT_TRUE(missing_block.contains("Error: Couldn't find index of [Other]"));
  }

}  // namespace
