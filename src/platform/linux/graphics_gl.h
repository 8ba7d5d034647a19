#pragma once
// Owning wrappers of the OpenGL objects the GPU paths make, so that each is
// deleted exactly once and on every failure path. All of them belong to the
// thread whose context is current (egl::create_gl_context).

#include "graphics_entry_points.h"

#include "foundation/either.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gl {

  inline constexpr GLuint no_name = static_cast<GLuint>(-1);

  class texture_set {
  public:
    texture_set() = default;
    texture_set(std::size_t count, std::unique_ptr<GLuint[]> names);
    texture_set(texture_set &&other) noexcept;
    texture_set &operator=(texture_set &&other) noexcept;
    ~texture_set();

    std::size_t size() const { return count_; }
    GLuint operator[](std::size_t i) const { return names_[i]; }
    std::span<const GLuint> names() const { return {names_.get(), count_}; }

  private:
    friend void release_textures(texture_set &set);
    std::size_t count_ = 0;
    std::unique_ptr<GLuint[]> names_;
  };

  // Textures clamped to the edge, linearly filtered, with an opaque black
  // border and no storage yet; the last one stays bound.
  texture_set make_textures(std::size_t count);
  void release_textures(texture_set &set);

  class framebuffer_set {
  public:
    framebuffer_set() = default;
    framebuffer_set(std::size_t count, std::unique_ptr<GLuint[]> names);
    framebuffer_set(framebuffer_set &&other) noexcept;
    framebuffer_set &operator=(framebuffer_set &&other) noexcept;
    ~framebuffer_set();

    std::size_t size() const { return count_; }
    GLuint operator[](std::size_t i) const { return names_[i]; }

    // Texture i at colour attachment i of framebuffer i; nothing when there
    // are more textures than framebuffers.
    void attach(std::span<const GLuint> textures);

    // The rectangle at x, y of framebuffer i's attachment i into the texture at 0, 0.
    void copy_to_texture(std::size_t i, GLuint texture, int x, int y, int width, int height);

  private:
    friend void release_framebuffers(framebuffer_set &set);
    std::size_t count_ = 0;
    std::unique_ptr<GLuint[]> names_;
  };

  framebuffer_set make_framebuffers(std::size_t count);
  void release_framebuffers(framebuffer_set &set);

  class shader_object {
  public:
    shader_object() = default;
    explicit shader_object(GLuint name): name_(name) {}
    shader_object(shader_object &&other) noexcept;
    shader_object &operator=(shader_object &&other) noexcept;
    ~shader_object();

    GLuint name() const { return name_; }
    std::string info_log() const;

  private:
    GLuint name_ = no_name;
  };

  // The shader, or the compiler's log when it does not compile.
  util::Either<shader_object, std::string> compile_shader(std::string_view source, GLenum type);

  class uniform_block_buffer {
  public:
    uniform_block_buffer() = default;
    uniform_block_buffer(const char *block, std::size_t size, std::vector<GLint> offsets, GLuint name);
    uniform_block_buffer(uniform_block_buffer &&other) noexcept;
    uniform_block_buffer &operator=(uniform_block_buffer &&other) noexcept;
    ~uniform_block_buffer();

    // A new buffer holding the bytes; its size is theirs.
    static uniform_block_buffer make(std::vector<GLint> offsets, const char *block, std::span<const std::byte> bytes);

    void update(std::span<const std::byte> bytes, std::size_t offset = 0);
    // Member i goes to the i-th recorded offset of a zeroed image of the block.
    void update(std::span<const std::span<const std::byte>> members, std::size_t offset = 0);

    // The whole block image with each member at its offset, the rest zero.
    std::vector<std::byte> image_of(std::span<const std::span<const std::byte>> members) const;

    const char *block() const { return block_; }
    std::size_t size() const { return size_; }
    std::span<const GLint> offsets() const { return offsets_; }
    GLuint name() const { return name_; }

  private:
    const char *block_ = nullptr;
    std::size_t size_ = 0;
    std::vector<GLint> offsets_;
    GLuint name_ = no_name;
  };

  struct uniform_member {
    const char *name;
    std::span<const std::byte> bytes;
  };

  class program_object {
  public:
    program_object() = default;
    explicit program_object(GLuint name): name_(name) {}
    program_object(program_object &&other) noexcept;
    program_object &operator=(program_object &&other) noexcept;
    ~program_object();

    GLuint name() const { return name_; }
    std::string info_log() const;

    // A buffer of the named block filled with the members at the offsets
    // the program reports; empty after logging a missing block or member.
    std::optional<uniform_block_buffer> make_uniform_block(const char *block, std::span<const uniform_member> members) const;

    // Binds the buffer at the block's own index in this program.
    void bind_uniform_block(const uniform_block_buffer &buffer) const;

  private:
    GLuint name_ = no_name;
  };

  // The program, or the linker's log when it does not link. The shaders stay the caller's.
  util::Either<program_object, std::string> link_program(const shader_object &vertex, const shader_object &fragment);

  // Logs every pending GL error, in the order GL hands them out; never fails.
  void check_errors(std::string_view location);

}  // namespace gl
