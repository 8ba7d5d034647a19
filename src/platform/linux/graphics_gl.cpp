#include "graphics_gl.h"

#include "graphics_codes.h"

#include "foundation/logging.h"

#include <cstring>
#include <utility>

namespace gl {

  namespace {
    auto &gl_ = entry_points;
  }  // namespace

  // Textures.

  texture_set::texture_set(std::size_t count, std::unique_ptr<GLuint[]> names):
      count_(count), names_(std::move(names)) {}

  texture_set::texture_set(texture_set &&other) noexcept:
      count_(std::exchange(other.count_, 0)), names_(std::move(other.names_)) {}

  texture_set &texture_set::operator=(texture_set &&other) noexcept {
    if (this != &other) {
      release_textures(*this);
      count_ = std::exchange(other.count_, 0);
      names_ = std::move(other.names_);
    }
    return *this;
  }

  texture_set::~texture_set() {
    release_textures(*this);
  }

  texture_set make_textures(std::size_t count) {
    auto names = std::make_unique<GLuint[]>(count);
    gl_.glGenTextures(static_cast<GLsizei>(count), names.get());
    static constexpr GLfloat opaque_black[] {0.0f, 0.0f, 0.0f, 1.0f};
    for (std::size_t i = 0; i < count; ++i) {
      gl_.glBindTexture(GL_TEXTURE_2D, names[i]);
      gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      gl_.glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, opaque_black);
    }
    return texture_set {count, std::move(names)};
  }

  void release_textures(texture_set &set) {
    if (set.count_ != 0) {
      gl_.glDeleteTextures(static_cast<GLsizei>(set.count_), set.names_.get());
    }
    set.names_.reset();
    set.count_ = 0;
  }

  // Framebuffers.

  framebuffer_set::framebuffer_set(std::size_t count, std::unique_ptr<GLuint[]> names):
      count_(count), names_(std::move(names)) {}

  framebuffer_set::framebuffer_set(framebuffer_set &&other) noexcept:
      count_(std::exchange(other.count_, 0)), names_(std::move(other.names_)) {}

  framebuffer_set &framebuffer_set::operator=(framebuffer_set &&other) noexcept {
    if (this != &other) {
      release_framebuffers(*this);
      count_ = std::exchange(other.count_, 0);
      names_ = std::move(other.names_);
    }
    return *this;
  }

  framebuffer_set::~framebuffer_set() {
    release_framebuffers(*this);
  }

  framebuffer_set make_framebuffers(std::size_t count) {
    auto names = std::make_unique<GLuint[]>(count);
    gl_.glGenFramebuffers(static_cast<GLsizei>(count), names.get());
    return framebuffer_set {count, std::move(names)};
  }

  void release_framebuffers(framebuffer_set &set) {
    if (set.names_) {
      gl_.glDeleteFramebuffers(static_cast<GLsizei>(set.count_), set.names_.get());
    }
    set.names_.reset();
    set.count_ = 0;
  }

  void framebuffer_set::attach(std::span<const GLuint> textures) {
    if (textures.size() > count_) {
      BOOST_LOG(warning_log) << "To many elements to bind";
      return;
    }
    for (std::size_t i = 0; i < textures.size(); ++i) {
      gl_.glBindFramebuffer(GL_FRAMEBUFFER, names_[i]);
      gl_.glBindTexture(GL_TEXTURE_2D, textures[i]);
      gl_.glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i), textures[i], 0);
    }
  }

  void framebuffer_set::copy_to_texture(std::size_t i, GLuint texture, int x, int y, int width, int height) {
    gl_.glBindFramebuffer(GL_FRAMEBUFFER, names_[i]);
    gl_.glReadBuffer(GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i));
    gl_.glBindTexture(GL_TEXTURE_2D, texture);
    gl_.glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x, y, width, height);
  }

  // Shaders and programs.

  shader_object::shader_object(shader_object &&other) noexcept: name_(std::exchange(other.name_, no_name)) {}

  shader_object &shader_object::operator=(shader_object &&other) noexcept {
    if (this != &other) {
      if (name_ != no_name) {
        gl_.glDeleteShader(name_);
      }
      name_ = std::exchange(other.name_, no_name);
    }
    return *this;
  }

  shader_object::~shader_object() {
    if (name_ != no_name) {
      gl_.glDeleteShader(name_);
    }
  }

  namespace {
    // Keeps only what the call reports as written: never the terminating zero.
    template <class GetLength, class GetLog>
    std::string read_info_log(GLuint name, GetLength get_length, GetLog get_log) {
      GLint length = 0;
      get_length(name, GL_INFO_LOG_LENGTH, &length);
      if (length <= 0) {
        return {};
      }
      std::string text(static_cast<std::size_t>(length), '\0');
      GLsizei written = 0;
      get_log(name, length, &written, text.data());
      text.resize(static_cast<std::size_t>(std::max<GLsizei>(0, std::min<GLsizei>(written, length))));
      return text;
    }
  }  // namespace

  std::string shader_object::info_log() const {
    return read_info_log(name_, gl_.glGetShaderiv, gl_.glGetShaderInfoLog);
  }

  util::Either<shader_object, std::string> compile_shader(std::string_view source, GLenum type) {
    shader_object shader {gl_.glCreateShader(type)};
    const GLchar *text = source.data();
    auto length = static_cast<GLint>(source.size());
    gl_.glShaderSource(shader.name(), 1, &text, &length);
    gl_.glCompileShader(shader.name());
    GLint status = GL_FALSE;
    gl_.glGetShaderiv(shader.name(), GL_COMPILE_STATUS, &status);
    if (status == GL_FALSE) {
      return util::Either<shader_object, std::string>::failure(shader.info_log());
    }
    return shader;
  }

  program_object::program_object(program_object &&other) noexcept: name_(std::exchange(other.name_, no_name)) {}

  program_object &program_object::operator=(program_object &&other) noexcept {
    if (this != &other) {
      if (name_ != no_name) {
        gl_.glDeleteProgram(name_);
      }
      name_ = std::exchange(other.name_, no_name);
    }
    return *this;
  }

  program_object::~program_object() {
    if (name_ != no_name) {
      gl_.glDeleteProgram(name_);
    }
  }

  std::string program_object::info_log() const {
    return read_info_log(name_, gl_.glGetProgramiv, gl_.glGetProgramInfoLog);
  }

  util::Either<program_object, std::string> link_program(const shader_object &vertex, const shader_object &fragment) {
    program_object program {gl_.glCreateProgram()};
    gl_.glAttachShader(program.name(), vertex.name());
    gl_.glAttachShader(program.name(), fragment.name());
    gl_.glLinkProgram(program.name());
    GLint status = GL_FALSE;
    gl_.glGetProgramiv(program.name(), GL_LINK_STATUS, &status);
    if (status == GL_FALSE) {
      auto log = program.info_log();
      gl_.glDetachShader(program.name(), vertex.name());
      gl_.glDetachShader(program.name(), fragment.name());
      return util::Either<program_object, std::string>::failure(std::move(log));
    }
    gl_.glDetachShader(program.name(), vertex.name());
    gl_.glDetachShader(program.name(), fragment.name());
    return program;
  }

  // Uniform blocks.

  uniform_block_buffer::uniform_block_buffer(const char *block, std::size_t size, std::vector<GLint> offsets, GLuint name):
      block_(block), size_(size), offsets_(std::move(offsets)), name_(name) {}

  uniform_block_buffer::uniform_block_buffer(uniform_block_buffer &&other) noexcept:
      block_(std::exchange(other.block_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      offsets_(std::move(other.offsets_)),
      name_(std::exchange(other.name_, no_name)) {
    other.offsets_.clear();
  }

  uniform_block_buffer &uniform_block_buffer::operator=(uniform_block_buffer &&other) noexcept {
    if (this != &other) {
      if (name_ != no_name) {
        gl_.glDeleteBuffers(1, &name_);
      }
      block_ = std::exchange(other.block_, nullptr);
      size_ = std::exchange(other.size_, 0);
      offsets_ = std::move(other.offsets_);
      other.offsets_.clear();
      name_ = std::exchange(other.name_, no_name);
    }
    return *this;
  }

  uniform_block_buffer::~uniform_block_buffer() {
    if (name_ != no_name) {
      gl_.glDeleteBuffers(1, &name_);
    }
  }

  uniform_block_buffer uniform_block_buffer::make(std::vector<GLint> offsets, const char *block,
                                                  std::span<const std::byte> bytes) {
    GLuint name = 0;
    gl_.glGenBuffers(1, &name);
    gl_.glBindBuffer(GL_UNIFORM_BUFFER, name);
    gl_.glBufferData(GL_UNIFORM_BUFFER, static_cast<GLsizeiptr>(bytes.size()), bytes.data(), GL_DYNAMIC_DRAW);
    return uniform_block_buffer {block, bytes.size(), std::move(offsets), name};
  }

  std::vector<std::byte> uniform_block_buffer::image_of(std::span<const std::span<const std::byte>> members) const {
    std::vector<std::byte> image(size_);
    for (std::size_t i = 0; i < members.size() && i < offsets_.size(); ++i) {
      auto offset = static_cast<std::size_t>(offsets_[i]);
      // A member the program placed beyond the block would write past it.
      if (offset > size_ || members[i].size() > size_ - offset) {
        continue;
      }
      std::memcpy(image.data() + offset, members[i].data(), members[i].size());
    }
    return image;
  }

  void uniform_block_buffer::update(std::span<const std::byte> bytes, std::size_t offset) {
    gl_.glBindBuffer(GL_UNIFORM_BUFFER, name_);
    gl_.glBufferSubData(GL_UNIFORM_BUFFER, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes.size()),
                        bytes.data());
  }

  void uniform_block_buffer::update(std::span<const std::span<const std::byte>> members, std::size_t offset) {
    auto image = image_of(members);
    update(image, offset);
  }

  std::optional<uniform_block_buffer> program_object::make_uniform_block(const char *block,
                                                                         std::span<const uniform_member> members) const {
    auto index = gl_.glGetUniformBlockIndex(name_, block);
    if (index == GL_INVALID_INDEX) {
      BOOST_LOG(error_log) << "Couldn't find index of [" << block << ']';
      return std::nullopt;
    }
    GLint size = 0;
    gl_.glGetActiveUniformBlockiv(name_, index, GL_UNIFORM_BLOCK_DATA_SIZE, &size);

    std::vector<const GLchar *> names;
    std::vector<std::span<const std::byte>> bytes;
    for (const auto &member : members) {
      names.push_back(member.name);
      bytes.push_back(member.bytes);
    }
    std::vector<GLuint> indices(members.size(), GL_INVALID_INDEX);
    auto count = static_cast<GLsizei>(members.size());
    gl_.glGetUniformIndices(name_, count, names.data(), indices.data());

    bool missing = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (indices[i] == GL_INVALID_INDEX) {
        BOOST_LOG(error_log) << "Couldn't find [" << block << '.' << members[i].name << ']';
        missing = true;
      }
    }
    if (missing) {
      return std::nullopt;
    }

    std::vector<GLint> offsets(members.size());
    gl_.glGetActiveUniformsiv(name_, count, indices.data(), GL_UNIFORM_OFFSET, offsets.data());

    uniform_block_buffer sizing {block, static_cast<std::size_t>(std::max(size, 0)), offsets, no_name};
    auto image = sizing.image_of(bytes);
    return uniform_block_buffer::make(std::move(offsets), block, image);
  }

  void program_object::bind_uniform_block(const uniform_block_buffer &buffer) const {
    gl_.glUseProgram(name_);
    auto index = gl_.glGetUniformBlockIndex(name_, buffer.block());
    gl_.glBindBufferBase(GL_UNIFORM_BUFFER, index, buffer.name());
  }

  void check_errors(std::string_view location) {
    if (!gl_.glGetError) {
      return;
    }
    for (auto code = gl_.glGetError(); code != GL_NO_ERROR; code = gl_.glGetError()) {
      BOOST_LOG(error_log) << "GL: " << location << ": [" << graphics::hex32(code) << ']';
    }
  }

}  // namespace gl
