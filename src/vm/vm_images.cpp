// The storage directories, new qcow2 disks, storage figures and the ISO
// library.

#include "vm/vm_images.h"

#include "foundation/logging.h"
#include "vm/helper_commands.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <set>
#include <utility>

namespace vm {

  namespace fs = std::filesystem;

  namespace {

    // The result keeps its dot and its case: "disk.ISO" gives ".ISO" and "notes" gives an empty
    // string. A name that is only ".iso" gives ".iso", where fs::path::extension would give
    // nothing.
    std::string extension_of(const std::string &filename) {
      auto dot = filename.rfind('.');
      return dot == std::string::npos ? std::string {} : filename.substr(dot);
    }

  }  // namespace

  bool path_exists(const std::filesystem::path &path) {
    return fs::status(path).type() != fs::file_type::not_found;
  }

  bool ensure_directory(const std::string &image_dir, const std::string &iso_dir) {
    for (const auto &directory : {image_dir, iso_dir}) {
      if (path_exists(directory)) {
        continue;
      }
      std::error_code ec;
      fs::create_directories(directory, ec);
      if (ec) {
        BOOST_LOG(error_log) << "Failed to create directory: " << directory << ": " << ec.message();
        return false;
      }
    }
    return true;
  }

  bool create_qcow2_image(const std::string &path, std::uint64_t size_bytes) {
    // qemu-img would write a new image over an old one without asking, so an existing path is
    // refused before the helper runs.
    if (path_exists(path)) {
      BOOST_LOG(warning_log) << "Qcow2 image already exists: " << path;
      return false;
    }
    auto parent = fs::path {path}.parent_path();
    // A bare file name such as "disk.qcow2" has an empty parent, which leaves nothing to create.
    if (!parent.empty() && !path_exists(parent)) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) {
        BOOST_LOG(error_log) << "Cannot create directory for qcow2: " << parent.string() << ": " << ec.message();
        return false;
      }
    }
    // qemu-img reads a size without a suffix as bytes, so 20 GiB is passed as "21474836480".
    auto run = run_helper_command({"qemu-img", {"create", "-f", "qcow2", path, std::to_string(size_bytes)}, true, true, {}});
    auto text = without_final_newline(run.output);
    BOOST_LOG(info_log) << "qemu-img create: " << text;
    if (run.succeeded && path_exists(path)) {
      return true;
    }
    BOOST_LOG(error_log) << "Failed to create qcow2: " << text;
    return false;
  }

  StorageUsage image_storage_usage(const std::string &image_dir, const std::string &iso_dir) {
    StorageUsage usage;
    // With the defaults the ISO directory lies inside the image directory:
    // a file system or a file reached twice counts once.
    std::set<dev_t> file_systems;
    std::set<std::pair<dev_t, ino_t>> files;
    for (const auto &directory : {image_dir, iso_dir}) {
      if (!path_exists(directory)) {
        continue;
      }
      struct stat where {};
      struct statvfs space {};
      // The order matters: insert needs the st_dev that stat fills in, and statvfs runs only for a
      // device not seen before. Two directories on one 100 GiB file system add 100 GiB, not 200.
      if (::stat(directory.c_str(), &where) == 0 && file_systems.insert(where.st_dev).second &&
          ::statvfs(directory.c_str(), &space) == 0) {
        // Both block counts are in units of f_frsize. The cast keeps the product in 64 bits: 4096
        // * 2000000 is 8192000000, more than 32 bits hold.
        usage.total_bytes += static_cast<std::uint64_t>(space.f_frsize) * space.f_blocks;
        usage.free_bytes += static_cast<std::uint64_t>(space.f_frsize) * space.f_bfree;
      }
      for (const auto &entry : fs::recursive_directory_iterator {directory}) {
        struct stat file {};
        if (::stat(entry.path().c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
          continue;
        }
        // Hard links share device and inode, so they add their size once. st_size is the file's
        // length, so a sparse file counts with its holes.
        if (files.emplace(file.st_dev, file.st_ino).second) {
          usage.used_bytes += static_cast<std::uint64_t>(file.st_size);
        }
      }
    }
    return usage;
  }

  std::vector<IsoImage> list_iso_library(const std::string &iso_dir) {
    std::vector<IsoImage> images;
    if (!path_exists(iso_dir)) {
      return images;
    }
    for (const auto &entry : fs::directory_iterator {iso_dir}) {
      auto filename = entry.path().filename().string();
      auto extension = extension_of(filename);
      // The status follows links, so a link to an ISO file is listed, while a directory named
      // "old.iso" is skipped.
      if ((extension != ".iso" && extension != ".ISO") || !fs::is_regular_file(fs::status(entry.path()))) {
        continue;
      }
      images.push_back({filename, (fs::path {iso_dir} / filename).string(), fs::file_size(entry.path()), filename});
    }
    return images;
  }

  bool delete_iso(const std::string &path) {
    std::error_code ec;
    // A missing file shows only in the return value and leaves ec clear. A symbolic link is
    // removed itself; its target stays.
    fs::remove(path, ec);
    if (ec) {
      BOOST_LOG(error_log) << "Failed to delete ISO: " << path << ": " << ec.message();
      return false;
    }
    return true;
  }

}  // namespace vm
