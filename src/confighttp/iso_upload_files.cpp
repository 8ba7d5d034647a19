/*
 * Names and prepares the places ISO uploads are written to; a text from iso_directory_refusal() is
 * the reason to refuse, nullopt means go on.
 */
#include "confighttp/iso_upload_files.h"

#include "foundation/config.h"
#include "vm/vm_images.h"

#include <cstring>
#include <system_error>

namespace confighttp {

  namespace fs = std::filesystem;

  std::string error_reason(int error) {
    return std::strerror(error);
  }

  std::optional<std::string> iso_directory_refusal() {
    if (vm::path_exists(config::vm.vm_iso_dir)) {
      return std::nullopt;
    }
    std::error_code ec;
    // create_directories also returns false when there was nothing to create, so a failure needs
    // ec to be set as well.
    if (!fs::create_directories(config::vm.vm_iso_dir, ec) && ec) {
      return "ISO directory is not writable: " + config::vm.vm_iso_dir + " (" + ec.message() + ")";
    }
    return std::nullopt;
  }

  fs::path iso_partial_file(const std::string &name) {
    return fs::path(config::vm.vm_iso_dir) / ("." + name + ".part");
  }

}  // namespace confighttp
