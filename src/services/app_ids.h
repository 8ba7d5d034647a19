#pragma once
// Application ids and cover images. An id is derived from the entry's name and
// the content of its cover image, so it stays stable across restarts and
// changes when the entry really changes.

#include <optional>
#include <string>
#include <utility>

namespace app_images {
  inline const std::string share_directory = VELTRANE_SHARE_DIR;
  inline const std::string default_image = share_directory + "/box.png";
  inline const std::string builtin_steam_image = share_directory + "/steam.png";
}  // namespace app_images

// (id without index, id with index) as decimal texts.
std::pair<std::string, std::string> compute_app_ids(const std::string &name, const std::string &image_path, int index);

// A path that exists, or the default image. Only ".png" files are offered.
// Throws std::filesystem::filesystem_error when the share directory path
// cannot be examined for another reason than a missing object.
std::string resolve_app_image(const std::string &image_path);

// SHA-256 of the file as 64 lowercase hex digits, first byte first; an
// unopenable file digests as empty content; nothing when the digest fails.
std::optional<std::string> file_sha256(const std::string &path);
