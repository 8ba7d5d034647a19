// The GPU's mode and the manager's answers about it, over a made-up sysfs
// and libvirt's test driver.

#include "support/sysfs_fixture.h"
#include "support/vm_environment.h"
#include "vm/gpu_mode.h"
#include "vm/vm_manager.h"

#include <gtest/gtest.h>

namespace {

  namespace fs = std::filesystem;
  using vm::GpuState;

  // Separates two things that the manager combines: the mode, read from the driver link of the
  // configured GPU, and the state, which the manager keeps itself. The tests lay out the device in
  // a made-up tree, start the manager, and then change the link or the state to see which answers
  // follow. Start must come after the device and link that are meant to be present at boot,
  // because the startup report derives the first state from them.
  constexpr const char *gpu = "0000:01:00.0";
  constexpr const char *vfio = "../../../../bus/pci/drivers/vfio-pci";

  // Has the same name as the enum in the vm namespace, so the enum has to be written with its
  // namespace here; the bare name means this fixture.
  class GpuMode: public ::testing::Test {
  protected:
    void start(const std::string &configured) {
      // Has to be set before init, which is given only the path of the state file.
      config::vm.vm_gpu_pci_id = configured;
      manager_.init((environment_.temp() / "vm_state.json").string());
      manager_.report_startup_state();
    }

    void set_state(GpuState state) {
      // The state is shared under the manager's mutex. The lock ends with this function, so tests
      // can ask the manager questions right afterwards.
      std::lock_guard lock {manager_.mutex};
      manager_.current_gpu_state = state;
    }

    test_support::vm_environment environment_;
    test_support::sysfs_fixture sysfs_;
    // Declared last, so it is destroyed first, while the environment and the tree that it uses
    // still exist.
    vm::VmManager manager_;
  };

  TEST(GpuModeNames, OutOfRangeValues) {
    EXPECT_STREQ(vm::gpu_mode_name(vm::GpuMode::passthrough), "passthrough");
    // Lies past the last mode, and 6 below lies past the last state; both must map to a name
    // instead of being rejected.
    EXPECT_STREQ(vm::gpu_mode_name(static_cast<vm::GpuMode>(2)), "unknown");
    EXPECT_STREQ(vm::gpu_state_name(GpuState::error_recovery_required), "error_recovery_required");
    EXPECT_STREQ(vm::gpu_state_name(static_cast<GpuState>(6)), "unknown");
  }

  TEST_F(GpuMode, NoGpuAtAll) {
    start("");
    EXPECT_EQ(vm::detect_gpu_mode(), vm::GpuMode::baremetal);
    EXPECT_FALSE(manager_.gpu_visible());
    // A marker that reveals whether the check writes its output argument: it does on failure, and
    // a later test shows that it leaves the text alone on success.
    std::string message = "untouched";
    EXPECT_FALSE(manager_.gpu_health_check(message));
    EXPECT_EQ(message, "No GPU PCI ID configured");
    EXPECT_EQ(manager_.gpu_vendor(), "unknown");
    EXPECT_FALSE(manager_.vm_gpu_available());
    EXPECT_TRUE(manager_.bare_metal_available());
    EXPECT_FALSE(manager_.needs_reboot());
  }

  TEST_F(GpuMode, BootedWithTheGpuOnVfio) {
    sysfs_.device(gpu, "0x030000", "0x10de");
    sysfs_.driver(gpu, vfio);
    start(gpu);
    EXPECT_EQ(vm::GpuModeProbe::instance().mode(), vm::GpuMode::passthrough);
    // No VM was started by this test; finding the GPU on vfio at startup is enough for this state.
    EXPECT_EQ(manager_.gpu_state(), GpuState::vm_running);
    EXPECT_FALSE(manager_.bare_metal_available());
    EXPECT_TRUE(manager_.vm_gpu_available());
    EXPECT_EQ(manager_.gpu_vendor(), "nvidia");
    std::string message = "untouched";
    EXPECT_TRUE(manager_.gpu_health_check(message));
    EXPECT_EQ(message, "untouched");

    // The binding is read anew on every question.
    fs::remove(sysfs_.devices() / gpu / "driver");
    sysfs_.driver(gpu, "../../../../bus/pci/drivers/nvidia");
    EXPECT_EQ(vm::detect_gpu_mode(), vm::GpuMode::baremetal);
    EXPECT_FALSE(manager_.vm_gpu_available());
    // The state still says a VM has it.
    EXPECT_FALSE(manager_.bare_metal_available());
  }

  TEST_F(GpuMode, StoppingStateAndModes) {
    sysfs_.device(gpu, "0x030000", "0x1002");
    sysfs_.driver(gpu, "../../../../bus/pci/drivers/amdgpu");
    start(gpu);
    EXPECT_EQ(manager_.gpu_state(), GpuState::bare_metal_ready);
    EXPECT_EQ(manager_.gpu_vendor(), "amd");
    EXPECT_TRUE(manager_.bare_metal_available());
    // The driver link still names the host's driver, so it is the state alone that withdraws bare
    // metal.
    set_state(GpuState::vm_stopping);
    EXPECT_FALSE(manager_.bare_metal_available());
    EXPECT_FALSE(manager_.vm_gpu_available());
    fs::remove(sysfs_.devices() / gpu / "driver");
    sysfs_.driver(gpu, vfio);
    // The state is still vm_stopping, so this answer follows the binding and not the state.
    EXPECT_TRUE(manager_.vm_gpu_available());
  }

  TEST_F(GpuMode, DriverLinkNames) {
    sysfs_.device(gpu, "0x030000", "0x8086");
    start(gpu);
    struct row {
      const char *target;
      vm::GpuMode mode;
      const char *driver;
    };
    // Only the last part of the link target counts, and it must match exactly. A trailing slash
    // leaves that part empty, so the second row yields no driver name, and the longer name in the
    // third row is not accepted as a prefix match.
    for (auto [target, mode, driver] : {row {"vfio-pci", vm::GpuMode::passthrough, "vfio-pci"},
                                        row {"../drivers/vfio-pci/", vm::GpuMode::baremetal, ""},
                                        row {"../drivers/vfio-pci-extra", vm::GpuMode::baremetal, "vfio-pci-extra"}}) {
      SCOPED_TRACE(target);
      fs::remove(sysfs_.devices() / gpu / "driver");
      sysfs_.driver(gpu, target);
      EXPECT_EQ(vm::detect_gpu_mode(), mode);
      EXPECT_EQ(manager_.pci_driver_name(gpu), driver);
    }
    EXPECT_EQ(manager_.gpu_vendor(), "intel");
    sysfs_.file("sys/bus/pci/devices/0000:01:00.0/vendor", "0x1af4\n");
    EXPECT_EQ(manager_.gpu_vendor(), "unknown");
  }

  TEST_F(GpuMode, HealthAndReboot) {
    start("0000:0f:00.0");
    std::string message;
    EXPECT_FALSE(manager_.gpu_health_check(message));
    EXPECT_EQ(message, "GPU 0000:0f:00.0 not visible on PCI bus - reboot required");
    // An absent GPU alone does not ask for a reboot; together with the error state it does.
    EXPECT_FALSE(manager_.needs_reboot());
    set_state(GpuState::error_recovery_required);
    EXPECT_TRUE(manager_.needs_reboot());

    sysfs_.device("0000:0f:00.0", "0x030000");
    EXPECT_FALSE(manager_.gpu_health_check(message));
    EXPECT_EQ(message, "GPU 0000:0f:00.0 has no driver bound - cold reboot required");
    EXPECT_TRUE(manager_.needs_reboot());

    sysfs_.driver("0000:0f:00.0", "nvidia");
    EXPECT_FALSE(manager_.gpu_health_check(message));
    EXPECT_EQ(message, "GPU is in error state - cold reboot required for recovery");
    // The state is still in error and the health check still fails, yet a bound driver is enough
    // to withdraw the reboot request. It takes both the error state and a GPU that is absent or
    // without a driver.
    EXPECT_FALSE(manager_.needs_reboot());
  }

  TEST_F(GpuMode, RequirePassthroughMode) {
    sysfs_.device(gpu, "0x030000");
    start(gpu);
    {
      // The function reads and writes manager members directly, so the caller holds the mutex.
      // This block must end before the second lock below, or the thread would block on itself.
      std::lock_guard lock {manager_.mutex};
      EXPECT_FALSE(vm::require_passthrough_mode(manager_));
      EXPECT_EQ(manager_.last_error, "System is in bare metal mode — reboot into passthrough mode to start a VM");
    }
    sysfs_.driver(gpu, vfio);
    std::lock_guard lock {manager_.mutex};
    EXPECT_TRUE(vm::require_passthrough_mode(manager_));
    // Success is more than an answer: it also moves the state on to vm_starting.
    EXPECT_EQ(manager_.current_gpu_state, GpuState::vm_starting);
  }

  TEST_F(GpuMode, VmHoldingTheGpuOnVfio) {
    sysfs_.device("0000:03:00.0", "0x030000");
    sysfs_.driver("0000:03:00.0", vfio);
    start("0000:03:00.0");
    auto hostdev = "<hostdev mode='subsystem' type='pci' managed='yes'><source><address domain='0x0000' bus='0x03' "
                   "slot='0x00' function='0x0'/></source></hostdev>";
    ASSERT_TRUE(environment_.define("holder", hostdev));
    ASSERT_TRUE(environment_.start("holder"));
    ASSERT_TRUE(environment_.define("idle", hostdev));
    std::int32_t holder = -1;
    std::int32_t idle = -1;
    std::int32_t console = -1;
    // The manager hands out the ids, so they are looked up by name after both domains are defined.
    // Any other listed domain lands in the last variable.
    for (const auto &info : manager_.list_vms()) {
      (info.spec.name == "holder" ? holder : info.spec.name == "idle" ? idle : console) = info.vm_id;
    }
    EXPECT_TRUE(manager_.vm_has_gpu_on_vfio(holder));
    // It has the same hostdev as the holder but is not running, so owning the device in its XML is
    // not enough.
    EXPECT_FALSE(manager_.vm_has_gpu_on_vfio(idle));
    EXPECT_FALSE(manager_.vm_has_gpu_on_vfio(console));
    EXPECT_FALSE(manager_.vm_has_gpu_on_vfio(99));
    auto domain = virDomainLookupByName(environment_.side(), "holder");
    ASSERT_EQ(virDomainSuspend(domain), 0);
    virDomainFree(domain);
    // A suspended domain no longer counts, although it still exists with the same hostdev.
    EXPECT_FALSE(manager_.vm_has_gpu_on_vfio(holder));
  }

}  // namespace
