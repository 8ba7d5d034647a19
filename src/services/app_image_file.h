#pragma once
// An application's cover image as the host reads it: only a regular file,
// opened without blocking, since a FIFO or a device named as the image would
// stall the server thread that asked; a reply holds the cover whole, so its
// size is bounded.

#include "platform/linux/owned_fd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace app_images {

  // The largest cover the host stores or sends.
  constexpr std::uint64_t max_image_bytes = 8ull << 20;

  // The regular file at the path, opened for reading; an empty descriptor,
  // logged, for anything else.
  platf::owned_fd open_image_file(const std::string &path);

  // The whole cover at the path; nothing, logged, when it is no regular file
  // or larger than max_image_bytes.
  std::optional<std::string> read_image_file(const std::string &path);

}  // namespace app_images
