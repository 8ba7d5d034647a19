#include "services/app_ids.h"

#include "foundation/crypto_handles.h"
#include "foundation/logging.h"
#include "services/app_image_file.h"

#include <boost/crc.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

  // CRC-32 (the zlib/PNG one) read as a signed number, sign dropped. The one
  // value without a positive counterpart keeps its sign.
  std::string crc_id(const std::string &text) {
    boost::crc_32_type crc;
    crc.process_bytes(text.data(), text.size());
    auto value = static_cast<std::int32_t>(crc.checksum());
    if (value == INT32_MIN) {
      return std::to_string(value);
    }
    return std::to_string(value < 0 ? -value : value);
  }

  std::string lower_extension(const std::string &path) {
    auto extension = fs::path(path).filename().extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
  }

  std::string lowercase_hex(const unsigned char *bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
      text += digits[bytes[i] >> 4];
      text += digits[bytes[i] & 0x0F];
    }
    return text;
  }

}  // namespace

std::string resolve_app_image(const std::string &image_path) {
  if (image_path.empty() || lower_extension(image_path) != ".png") {
    return app_images::default_image;
  }

  // A status that cannot be read (a symbolic link loop, a directory the
  // host may not enter) counts as no file: one such cover must not take
  // the whole application list down with it.
  std::error_code ec;
  auto in_share = fs::path(app_images::share_directory) / image_path;
  if (fs::exists(in_share, ec)) {
    return in_share.string();
  }
  if (image_path == "./assets/steam.png") {
    return app_images::builtin_steam_image;
  }
  if (fs::exists(image_path, ec)) {
    return image_path;
  }

  if (ec) {
    BOOST_LOG(warning_log) << "Couldn't check app image at path [" << image_path << "]: " << ec.message();
  }
  else {
    BOOST_LOG(warning_log) << "Couldn't find app image at path [" << image_path << ']';
  }
  return app_images::default_image;
}

std::optional<std::string> file_sha256(const std::string &path) {
  crypto::md_ctx_t context {EVP_MD_CTX_new()};
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }

  auto file = app_images::open_image_file(path);
  std::array<char, 16384> block;
  while (file) {
    auto got = ::read(file.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got)) != 1) {
      return std::nullopt;
    }
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) {
    return std::nullopt;
  }
  return lowercase_hex(digest.data(), size);
}

std::pair<std::string, std::string> compute_app_ids(const std::string &name, const std::string &image_path, int index) {
  auto resolved = resolve_app_image(image_path);

  std::string input = name;
  if (resolved != app_images::default_image) {
    input += file_sha256(resolved).value_or(resolved);
  }
  return {crc_id(input), crc_id(input + std::to_string(index))};
}
