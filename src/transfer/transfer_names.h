#pragma once
// Every name a transfer client may use passes these checks: file names that
// every common desktop file system can hold, relative paths of such names
// that never reach the stores' own entries, and the identifier alphabets.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace file_transfer {

  inline constexpr std::uint64_t largest_exact_byte_count = 9'007'199'254'740'991ULL;  // 2^53 - 1
  inline constexpr std::size_t longest_file_name = 240;
  inline constexpr std::size_t longest_relative_path = 1024;
  inline constexpr std::size_t most_path_components = 32;

  // 1 to 240 bytes of strict UTF-8, no control byte, none of <>:"/\|?*, not
  // "." or "..", not ending in a space or ".", and no reserved device stem.
  bool is_portable_filename(std::string_view name);

  bool is_hex32(std::string_view text);  // transfer and snapshot ids
  bool is_hex64(std::string_view text);  // SHA-256 digests, group keys
  bool is_request_id(std::string_view text);  // 1 to 64 of A-Z a-z 0-9 -

  // One component that a path may hold: portable and none of the stores'
  // reserved names, compared ignoring ASCII case.
  bool is_allowed_path_component(std::string_view component);

  // A name an upload may publish or create: an allowed path component that
  // is not named like a one-shot upload's staging file either.
  bool is_upload_name(std::string_view name);

  // Throws a refusal (400) "Invalid relative path" for an empty or over-long
  // text and "Unsafe or unsupported relative path" for any other breach.
  std::vector<std::string> parse_relative_path(std::string_view text);
  // The same for a path an upload creates: every component an upload name.
  std::vector<std::string> parse_upload_path(std::string_view text);

  // 32 lowercase hex digits of 16 bytes.
  std::string transfer_id_hex(std::string_view sixteen_bytes);

  // 16 random bytes as a transfer id; throws with the given text when the
  // random source fails.
  std::string random_transfer_id(const char *failure_text);

  // The n-th keep-both variant of a file name: stem, " (n)", extension, the
  // extension starting at the last "." unless that is the first character.
  std::string numbered_file_name(std::string_view name, unsigned n);

  bool begins_with(std::string_view text, std::string_view prefix);

  // Names the stores keep for themselves.
  inline constexpr std::string_view upload_state_directory_name = ".quillmere-transfer-state";
  inline constexpr std::string_view download_state_directory_name = ".quillmere-download-state";
  inline constexpr std::string_view folder_marker_name = ".quillmere-folder-id";
  inline constexpr std::string_view directory_pin_prefix = ".quillmere-dir-pin-";
  inline constexpr std::string_view staging_prefix = ".upload-";

}  // namespace file_transfer
