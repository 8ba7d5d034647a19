#pragma once
// The files of the ISO library's uploads, shared by the upload routes and
// the sinks that stream their bodies: the ISO directory, the partial file of
// a resumable upload, and the texts their failures are reported with.

#include <filesystem>
#include <optional>
#include <string>

namespace confighttp {

  inline constexpr const char *not_plain_iso_name = "Invalid filename (must be a plain .iso/.img name)";

  // The system's text for an error number.
  std::string error_reason(int error);

  // Creates the ISO directory with its parents when it is missing; the
  // reply's error text when that fails.
  std::optional<std::string> iso_directory_refusal();

  // "." + name + ".part" in the ISO directory.
  std::filesystem::path iso_partial_file(const std::string &name);

}  // namespace confighttp
