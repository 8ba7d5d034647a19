#pragma once
// File-level work on VM storage: the image and ISO directories, qcow2 disks
// through qemu-img, storage figures, the ISO library, and the guest seed
// medium. No state and no lock; every call blocks its caller while an
// outside program runs (within the helper time limit).
//
// A path exists when its status, following symbolic links, is any type but
// not-found; status queries that fail otherwise throw
// std::filesystem::filesystem_error.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vm {

  struct IsoImage {
    std::string filename;
    std::string path;
    // A symbolic link counts with its target's size.
    std::uint64_t size_bytes = 0;
    std::string label;
  };

  // Each file system and each file that both directories reach counts once.
  struct StorageUsage {
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t free_bytes = 0;
  };

  struct Qcow2ImageInfo {
    std::string path;
    std::uint64_t virtual_size = 0;
    std::uint64_t actual_size = 0;
    std::string backing_file;
  };

  bool path_exists(const std::filesystem::path &path);

  bool ensure_directory(const std::string &image_dir, const std::string &iso_dir);
  // qemu-img must exit with status 0 and leave the file behind.
  bool create_qcow2_image(const std::string &path, std::uint64_t size_bytes);
  StorageUsage image_storage_usage(const std::string &image_dir, const std::string &iso_dir);
  // Regular files ending in exactly ".iso" or ".ISO", in directory order.
  std::vector<IsoImage> list_iso_library(const std::string &iso_dir);
  // True also when nothing was there.
  bool delete_iso(const std::string &path);

  // Throws std::invalid_argument or std::out_of_range for a virtual size
  // that is no number.
  Qcow2ImageInfo qcow2_image_info(const std::string &path);
  // A shrink needs qemu-img's "--shrink", which this does not pass: it fails.
  bool resize_qcow2_image(const std::string &path, std::uint64_t size_bytes);
  bool write_iso(const std::string &directory, const std::string &filename, const void *data, std::uint64_t length);
  bool remove_image_file(const std::string &path);
  bool is_valid_iso(const std::string &path);

  // A cloud-init NoCloud medium labelled "cidata" that hands the guest its
  // trust token and the host's address. The medium and its temporary files
  // are readable by their owner only; the caller owns the medium.
  bool build_cloud_init_seed(const std::string &seed_path, const std::string &trust_token, const std::string &host_address,
                             std::int32_t host_port);

  // The seed's two files, as the guest reads them.
  std::string seed_meta_data();
  std::string seed_user_data(const std::string &trust_token, const std::string &host_address, std::int32_t host_port);

}  // namespace vm
