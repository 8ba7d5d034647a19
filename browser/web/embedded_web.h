#pragma once
// The web client's files, compiled into the program; they carry no time.

#include <span>
#include <string_view>

namespace quillmere {

  struct embedded_file {
    std::string_view name;  // relative to the web folder
    std::string_view content;
  };

  std::span<const embedded_file> embedded_web_files();

}  // namespace quillmere
