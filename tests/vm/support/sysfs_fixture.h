#pragma once
// A made-up system tree for the GPU code: PCI devices with their class,
// vendor and device files and their driver and IOMMU-group links, IOMMU
// groups, the kernel command line. Points `vm_system_root` at itself while
// it lives.

#include "foundation/config.h"
#include "support/temp_directory.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

  class sysfs_fixture {
  public:
    sysfs_fixture() { config::vm.vm_system_root = root_.path().string(); }
    ~sysfs_fixture() { config::vm.vm_system_root = "/"; }
    sysfs_fixture(const sysfs_fixture &) = delete;
    sysfs_fixture &operator=(const sysfs_fixture &) = delete;

    const std::filesystem::path &root() const { return root_.path(); }
    std::filesystem::path devices() const { return root() / "sys/bus/pci/devices"; }

    // class as sysfs shows it ("0x030000"), vendor and device as "0x10de".
    void device(const std::string &address, const std::string &pci_class, const std::string &vendor = "0x10de",
                const std::string &product = "0x2204") {
      auto dir = devices() / address;
      std::filesystem::create_directories(dir);
      write(dir / "class", pci_class + "\n");
      write(dir / "vendor", vendor + "\n");
      write(dir / "device", product + "\n");
    }

    // The device's link to its group and the group's device list.
    void group(const std::string &group, std::initializer_list<std::string> members) {
      auto dir = root() / "sys/kernel/iommu_groups" / group / "devices";
      std::filesystem::create_directories(dir);
      for (const auto &member : members) {
        std::filesystem::create_directories(dir / member);
        if (std::filesystem::exists(devices() / member)) {
          std::filesystem::create_directory_symlink("../../../../kernel/iommu_groups/" + group, devices() / member / "iommu_group");
        }
      }
    }

    void driver(const std::string &address, const std::string &target) {
      std::filesystem::create_directory_symlink(target, devices() / address / "driver");
    }

    void file(const std::string &relative, const std::string &text) {
      auto path = root() / relative;
      std::filesystem::create_directories(path.parent_path());
      write(path, text);
    }

    static void write(const std::filesystem::path &path, const std::string &text) { std::ofstream {path} << text; }

  private:
    temp_directory root_ {"veltrane-sysfs"};
  };

}  // namespace test_support
