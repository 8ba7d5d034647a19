// Start, stop and delete on libvirt's test driver, which refuses graceful
// shutdown requests, so a graceful stop shows only its failure path here.

#include "support/log_capture.h"
#include "support/vm_environment.h"
#include "vm/vm_manager.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

  namespace fs = std::filesystem;

  // gpu_hostdev spells this address out again in parts (bus 0x03, slot 0x00, function 0x0). The
  // two must name the same device, or the GPU in a domain's XML would not be the one the manager
  // looks after.
  constexpr const char *managed_gpu = "0000:03:00.0";

  std::string gpu_hostdev() {
    return "<hostdev mode='subsystem' type='pci' managed='yes'><source><address domain='0x0000' bus='0x03' slot='0x00' "
           "function='0x0'/></source></hostdev>";
  }

  std::string file_disk(const std::string &device, const fs::path &file, const std::string &target) {
    return "<disk type='file' device='" + device + "'><source file='" + file.string() + "'/><target dev='" + target +
           "' bus='sata'/></disk>";
  }

  class VmPower: public ::testing::Test {
  protected:
    // The GPU address is in the configuration before init and before any test body runs. The state
    // file goes into the environment's own directory, so no test sees another's registry.
    VmPower() {
      config::vm.vm_gpu_pci_id = managed_gpu;
      manager_.init((environment_.temp() / "vm_state.json").string());
    }

    // Asks list_vms anew on every call, so a domain defined a moment ago through environment_ is
    // found as well. A name that is not listed gives -1.
    std::int32_t id_of(const std::string &name) {
      for (const auto &info : manager_.list_vms()) {
        if (info.spec.name == name) {
          return info.vm_id;
        }
      }
      return -1;
    }

    // The temporary stream is closed at the end of its statement, so the file is complete on disk
    // before its path is handed out.
    fs::path image(const std::string &name) {
      auto path = environment_.image_dir() / name;
      std::ofstream {path} << "disk";
      return path;
    }

    // Declared before manager_, so it is built first and destroyed last; the manager never
    // outlives the environment it works on.
    test_support::vm_environment environment_;
    vm::VmManager manager_;
  };

  TEST_F(VmPower, ConsoleStartOfARunningVmStillCutsAndChecksThenSkips) {
    ASSERT_TRUE(environment_.define("busy", "<interface type='network'><source network='default'/></interface>" + gpu_hostdev()));
    ASSERT_TRUE(environment_.start("busy"));
    // Capturing starts after the define and the start, so the lines checked below come from
    // start_vm.
    log_capture log;
    ASSERT_TRUE(manager_.start_vm(id_of("busy"), false, ""));
    EXPECT_TRUE(log.contains("Info: detach_gpu_hostdev: removed GPU hostdev from busy\n"));
    EXPECT_TRUE(log.contains("Info: VM already running, skipping domain start\n"));
    EXPECT_EQ(manager_.gpu_state(), vm::GpuState::bare_metal_ready);
  }

  TEST_F(VmPower, StartRefusals) {
    // A registry entry whose domain vanished; its id is no running
    // domain's libvirt ID number either.
    const std::int32_t id = 5;
    {
      // The map is written under the manager's own mutex, and the inner block releases it before
      // start_vm is called.
      std::lock_guard lock {manager_.mutex};
      manager_.domains[id] = "vanished";
    }
    // Id 5 has a mapping but no domain, while id 77 further down has no mapping at all; each case
    // has its own error text.
    EXPECT_FALSE(manager_.start_vm(id, false, ""));
    EXPECT_EQ(manager_.last_error_text(), "Could not find domain for VM ID " + std::to_string(id));

    log_capture log;
    EXPECT_FALSE(manager_.start_vm(77, false, ""));
    EXPECT_EQ(manager_.last_error_text(), "VM not found: id 77");
    EXPECT_TRUE(log.contains("Error: VM not found: id 77\n"));

    // Without the GPU side the preflight answers that it is unavailable.
    EXPECT_FALSE(manager_.start_vm(id_of("test"), true, ""));
    EXPECT_EQ(manager_.last_error_text(), "GPU-start preflight is unavailable. Update the installed VM-support components and "
                                          "check host account permissions.");
    EXPECT_EQ(manager_.gpu_state(), vm::GpuState::bare_metal_ready);
  }

  TEST_F(VmPower, StopChecksTheIdentityFirst) {
    auto id = id_of("test");
    // The UUID does not match, so even a forced stop is refused and the domain stays up. An empty
    // third argument, as in the later tests, asks for no such comparison.
    EXPECT_FALSE(manager_.stop_vm(id, true, "00000000-0000-0000-0000-000000000000"));
    EXPECT_EQ(manager_.last_error_text(), "VM identity changed; no stop performed. Refresh the VM list");
    EXPECT_TRUE(environment_.active("test"));

    EXPECT_FALSE(manager_.stop_vm(55, true, ""));
    EXPECT_EQ(manager_.last_error_text(), "VM mapping unavailable; refresh the VM list");

    ASSERT_TRUE(environment_.define("gone"));
    // The id is read while the domain still exists. Removing the domain then leaves a mapping that
    // leads nowhere, which is reported differently from id 55, which was never mapped.
    auto gone = id_of("gone");
    environment_.remove("gone");
    EXPECT_FALSE(manager_.stop_vm(gone, true, ""));
    EXPECT_EQ(manager_.last_error_text(), "VM not found or identity unavailable; refresh the VM list");
  }

  TEST_F(VmPower, StopsAndTheGpuStateOnlyForAVmThatHeldTheGpu) {
    auto console = id_of("test");
    // The test driver refuses both graceful requests.
    EXPECT_FALSE(manager_.stop_vm(console, false, *environment_.uuid_of("test")));
    // Only the presence of a text is checked. The UUID passed above is the right one, so the
    // failure comes from the shutdown request and not from the identity check.
    EXPECT_FALSE(manager_.last_error_text().empty());
    EXPECT_TRUE(environment_.active("test"));

    ASSERT_TRUE(manager_.stop_vm(console, true, *environment_.uuid_of("test")));
    EXPECT_FALSE(environment_.active("test"));
    // This VM never held the managed GPU, so turning it off leaves the GPU state alone.
    EXPECT_EQ(manager_.gpu_state(), vm::GpuState::bare_metal_ready);
    // Already off: still a success.
    EXPECT_TRUE(manager_.stop_vm(console, true, ""));
    EXPECT_EQ(manager_.gpu_state(), vm::GpuState::bare_metal_ready);

    ASSERT_TRUE(environment_.define("passthrough", gpu_hostdev()));
    ASSERT_TRUE(environment_.start("passthrough"));
    ASSERT_TRUE(manager_.stop_vm(id_of("passthrough"), true, ""));
    // Here the domain's hostdev is the managed GPU, so the same forced stop moves the state on.
    // This case comes last because the state stays changed in this manager.
    EXPECT_EQ(manager_.gpu_state(), vm::GpuState::vm_stopping);
  }

  TEST_F(VmPower, DeleteRefusesARunningVm) {
    auto id = id_of("test");
    log_capture log;
    EXPECT_FALSE(manager_.delete_vm(id, false));
    EXPECT_EQ(manager_.last_error_text(), "VM is running; stop it before deleting it");
    EXPECT_TRUE(environment_.active("test"));
    // The refusal has to come before the registry entry is dropped; otherwise a running VM would
    // lose its id.
    EXPECT_NE(environment_.registry_text().find("\"test\""), std::string::npos);
  }

  TEST_F(VmPower, DeleteRemovesOnlyTheDiskInsideTheImageDirectory) {
    // Both files lie in the image directory, so the ISO survives because its device is a CD-ROM
    // and not because of its place. With the CD-ROM listed first, taking the first disk element
    // would delete the wrong file.
    auto disk = image("hand.qcow2");
    auto iso = image("installer.iso");
    // Defined by hand with its CD-ROM before its disk.
    ASSERT_TRUE(environment_.define("hand", file_disk("cdrom", iso, "sdb") + file_disk("disk", disk, "sda")));
    ASSERT_TRUE(manager_.delete_vm(id_of("hand"), true));
    EXPECT_FALSE(fs::exists(disk));
    EXPECT_TRUE(fs::exists(iso));
    EXPECT_FALSE(environment_.inactive_xml("hand"));

    auto outside = environment_.temp() / "outside.qcow2";
    std::ofstream {outside} << "keep";
    auto link = environment_.image_dir() / "link.qcow2";
    // The link's own path is inside the image directory but its target is not, so comparing the
    // path text alone would not be enough.
    fs::create_symlink(outside, link);
    auto directory = environment_.image_dir() / "directory.qcow2";
    fs::create_directory(directory);
    // The path given to the domain and the path that must survive differ for the link: what counts
    // there is the file it points to. That file serves two cases and so has to outlast the first.
    struct case_t {
      std::string name;
      fs::path disk;
      fs::path kept;
    } kept[] = {{"outside", outside, outside}, {"linked", link, outside}, {"directory", directory, directory}};
    for (const auto &c : kept) {
      ASSERT_TRUE(environment_.define(c.name, file_disk("disk", c.disk, "sda")));
      log_capture log;
      // Keeping the disk is no failure: the delete succeeds, the domain is gone and a warning
      // names the disk left behind.
      ASSERT_TRUE(manager_.delete_vm(id_of(c.name), true));
      EXPECT_TRUE(fs::exists(c.kept)) << c.name;
      EXPECT_TRUE(log.contains("Warning: Keeping disk " + c.disk.string() + ": ")) << c.name;
      EXPECT_FALSE(environment_.inactive_xml(c.name)) << c.name;
    }
  }

  TEST_F(VmPower, DeleteForgetsTheVmAndKeepsItsId) {
    ASSERT_TRUE(environment_.define("old"));
    auto id = id_of("old");
    environment_.remove("old");
    auto before = environment_.registry_text();
    // The domain is already gone, so this delete has only the registry entry left to drop.
    ASSERT_TRUE(manager_.delete_vm(id, true));
    auto after = environment_.registry_text();
    EXPECT_NE(before, after);
    EXPECT_EQ(after.find("\"old\""), std::string::npos);
    // The counter does not step back. If the VM had id 4, next_id stays 5 after the delete, and a
    // later VM cannot be mistaken for the old one.
    EXPECT_NE(after.find("\"next_id\": " + std::to_string(id + 1)), std::string::npos) << after;

    // An id the registry lacks reaches no domain, not even through a
    // running domain's libvirt ID number.
    ASSERT_TRUE(manager_.delete_vm(1, false));
    EXPECT_TRUE(environment_.active("test"));
  }

}  // namespace
