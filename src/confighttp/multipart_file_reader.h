#pragma once
// The file part of a multipart/form-data body, read piece by piece as the
// body arrives: the first part that has a file name in force and content,
// its content without the line break before the next delimiter. Only what
// may still be the start of a delimiter (and that line break) is held back,
// so memory stays small whatever the body's size.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace confighttp {

  class multipart_file_reader {
  public:
    // A part head longer than this ends the reading: no file in this body.
    static constexpr std::size_t longest_part_head = 65536;

    // `content_type` is the request's header value; its "boundary=" runs to
    // the end of the value as written.
    explicit multipart_file_reader(std::string_view content_type);

    bool has_boundary() const { return has_boundary_; }

    // Reads the next piece of the body. Bytes of the file part go to `data`
    // as soon as they are known to belong to it; filename() holds its name
    // from the first of them on. A file part that never ends was no file
    // part: its bytes came out all the same, and file_complete() stays false.
    void feed(std::string_view piece, const std::function<void(std::string_view)> &data);

    // The file part's closing delimiter came: every byte of it came out.
    bool file_complete() const { return phase_ == phase::file_read; }
    const std::string &filename() const { return name_; }
    std::uint64_t file_size() const { return file_size_; }

  private:
    enum class phase {
      before_first_delimiter,
      part_head,
      part_content,
      file_read,
      ended,  // nothing more can make a file part
    };

    void read_part_content(const std::function<void(std::string_view)> &data);

    bool has_boundary_ = false;
    std::string delimiter_;
    std::string pending_;  // bytes not yet judged
    std::string name_;  // the file name in force
    std::uint64_t content_judged_ = 0;  // of the current part
    std::uint64_t file_size_ = 0;
    phase phase_ = phase::before_first_delimiter;
  };

}  // namespace confighttp
