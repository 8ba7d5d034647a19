/*
 * Writes, reads and deletes one text state at a path fixed on construction; nothing is cached, so
 * each call looks at the file system again.
 */
#include "display/persistence_file.h"

#include "foundation/file_utils.h"
#include "foundation/logging.h"

#include <system_error>

namespace display_device {

  persistence_file::persistence_file(std::filesystem::path path):
      path_(std::move(path)) {}

  bool persistence_file::store(const std::string &state) const {
    if (save_text_file(path_.string(), state) != 0) {
      BOOST_LOG(error_log) << "Couldn't write the display device state " << logging::wrap_in_brackets(path_.string());
      return false;
    }
    return true;
  }

  std::optional<std::string> persistence_file::load() const {
    std::error_code error;
    // With an error_code the check does not throw; a check that fails counts as no file.
    if (!std::filesystem::exists(path_, error)) {
      return std::nullopt;
    }
    return load_text_file(path_.string());
  }

  bool persistence_file::clear() const {
    std::error_code error;
    // Removing a file that does not exist sets no error, so clearing twice succeeds.
    std::filesystem::remove(path_, error);
    if (error) {
      BOOST_LOG(error_log) << "Couldn't remove the display device state " << logging::wrap_in_brackets(path_.string())
                           << ": " << error.message();
      return false;
    }
    return true;
  }

}  // namespace display_device
