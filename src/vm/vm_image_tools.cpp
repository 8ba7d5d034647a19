// Reading a qcow2 image's sizes and backing file, resizing it, and the small
// file operations on ISO images.

#include "foundation/logging.h"
#include "vm/helper_commands.h"
#include "vm/vm_images.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vm {

  namespace fs = std::filesystem;

  namespace {

    // The text after the key's colon, where `key` is quoted as in JSON.
    std::optional<std::size_t> after_key(const std::string &text, const std::string &key) {
      auto at = text.find("\"" + key + "\"");
      if (at == std::string::npos) {
        return std::nullopt;
      }
      auto colon = text.find(':', at + key.size() + 2);
      if (colon == std::string::npos) {
        return std::nullopt;
      }
      return colon + 1;
    }

    std::uint64_t leading_unsigned(const std::string &text) {
      std::size_t at = 0;
      while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
      }
      if (at == text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) {
        throw std::invalid_argument("qemu-img reports no virtual size number");
      }
      std::uint64_t value = 0;
      for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        auto digit = static_cast<std::uint64_t>(text[at] - '0');
        if (value > (UINT64_MAX - digit) / 10) {
          throw std::out_of_range("qemu-img reports a virtual size beyond 64 bits");
        }
        value = value * 10 + digit;
      }
      return value;
    }

    bool has_iso_extension(const fs::path &path) {
      auto name = path.filename().string();
      auto dot = name.rfind('.');
      auto extension = dot == std::string::npos ? std::string {} : name.substr(dot);
      return extension == ".iso" || extension == ".ISO";
    }

  }  // namespace

  Qcow2ImageInfo qcow2_image_info(const std::string &path) {
    Qcow2ImageInfo info {path, 0, 0, {}};
    if (!path_exists(path)) {
      return info;
    }
    info.actual_size = fs::file_size(path);
    auto run = run_helper_command({"qemu-img", {"info", "--output=json", path}, true, true, {}});
    if (!run.succeeded) {
      // A failed run's text is an error message, not the image's facts.
      return info;
    }
    const auto &text = run.output;
    if (auto value = after_key(text, "virtual-size")) {
      info.virtual_size = leading_unsigned(text.substr(*value));
    }
    if (auto value = after_key(text, "backing-filename")) {
      auto open = text.find('"', *value);
      auto close = open == std::string::npos ? std::string::npos : text.find('"', open + 1);
      if (close != std::string::npos) {
        info.backing_file = text.substr(open + 1, close - open - 1);
      }
    }
    return info;
  }

  bool resize_qcow2_image(const std::string &path, std::uint64_t size_bytes) {
    if (!path_exists(path)) {
      return false;
    }
    auto run = run_helper_command({"qemu-img", {"resize", path, std::to_string(size_bytes)}, true, true, {}});
    auto text = without_final_newline(run.output);
    BOOST_LOG(info_log) << "qemu-img resize: " << text;
    // A refused shrink exits 1 with a message that never says "error".
    return run.succeeded && text.find("error") == std::string::npos;
  }

  bool write_iso(const std::string &directory, const std::string &filename, const void *data, std::uint64_t length) {
    auto path = (fs::path {directory} / filename).string();
    std::ofstream out {path, std::ios::binary | std::ios::trunc};
    if (!out) {
      BOOST_LOG(error_log) << "Cannot write ISO to: " << path;
      return false;
    }
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(length));
    out.close();
    return !out.fail();
  }

  bool remove_image_file(const std::string &path) {
    std::error_code ec;
    fs::remove(path, ec);
    return !ec;
  }

  bool is_valid_iso(const std::string &path) {
    if (!path_exists(path) || !has_iso_extension(path)) {
      return false;
    }
    return fs::file_size(path) != 0;
  }

}  // namespace vm
