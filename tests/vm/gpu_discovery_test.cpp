// GPU discovery and the host readiness check over made-up system trees,
// with the readiness check's outside commands standing in on PATH.

#include "support/log_capture.h"
#include "support/stand_in_program.h"
#include "support/sysfs_fixture.h"
#include "vm/gpu_discovery.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

namespace {

  namespace fs = std::filesystem;
  using test_support::sysfs_fixture;

  // Builds small sysfs and proc trees, runs discovery and the readiness check over them, and
  // compares the results field by field. The functions under test take no device path, so a
  // fixture has to be alive while they run. The discovery tests fill a tree of their own, while
  // the readiness tests start from a host that passes everything and then break or replace single
  // pieces. Outside commands are shell scripts written into a directory of the fixture, and their
  // printed text decides the checks that depend on them.
  constexpr const char *vga = "0x030000";
  constexpr const char *controller_3d = "0x030200";
  constexpr const char *hdmi_audio = "0x040300";

  // An empty audio id means that no audio function was paired, and an empty group that the device
  // has no group link. A device without a group still counts as isolated.
  struct expected_gpu {
    std::string pci_id;
    std::string audio_pci_id;
    std::string iommu_group;
    bool isolated;
    // In these rows a VGA device gives 1 and a 3D controller 2, and a paired audio function adds
    // 2: the 3D controller with audio reaches 2 + 2 = 4, the VGA device with audio 1 + 2 = 3.
    // Isolation does not change the score.
    int score;
  };

  struct discovery_case {
    const char *name;
    // Runs on an empty fixture before discovery, so a case has to create everything that it wants
    // found.
    std::function<void(sysfs_fixture &)> build;
    // Compared by index, so the entries must stand in the order in which discovery returns them.
    std::vector<expected_gpu> expected;
  };

  // Keeps the order of the directory iterator, which is unspecified. Sorting here would defeat the
  // caller that wants to know which entry comes up first.
  std::vector<std::string> listing(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator {dir}) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TEST(GpuDiscovery, FixtureTrees) {
    const discovery_case cases[] = {
      {"3D controller with its audio function, both in one group",
       [](sysfs_fixture &f) {
         f.device("0000:01:00.0", controller_3d);
         f.device("0000:01:00.1", hdmi_audio);
         // Both functions belong to slot 01:00, so sharing a group does not cost the GPU its
         // isolation.
         f.group("14", {"0000:01:00.0", "0000:01:00.1"});
       },
       {{"0000:01:00.0", "0000:01:00.1", "14", true, 4}}},
      {"a bridge of another slot in the group",
       [](sysfs_fixture &f) {
         // The bridge sits in slot 00:01 and the GPU in 02:00. One group member from another slot
         // is enough to clear the isolated flag, yet the GPU is still offered.
         f.device("0000:00:01.0", "0x060400");
         f.device("0000:02:00.0", vga);
         f.group("7", {"0000:00:01.0", "0000:02:00.0"});
       },
       {{"0000:02:00.0", "", "7", false, 1}}},
      {"no iommu_group link",
       [](sysfs_fixture &f) { f.device("0000:03:00.0", controller_3d); },
       {{"0000:03:00.0", "", "", true, 2}}},
      {"score order whatever the listing",
       [](sysfs_fixture &f) {
         // The GPU with the lower address scores 1 and the other one 3, so the expected list
         // starts with the higher address: score ranks first.
         f.device("0000:05:00.0", vga);
         f.device("0000:06:00.0", vga);
         f.device("0000:06:00.1", hdmi_audio);
       },
       {{"0000:06:00.0", "0000:06:00.1", "", true, 3}, {"0000:05:00.0", "", "", true, 1}}},
      {"not display controllers, unreadable and unparsable classes",
       [](sysfs_fixture &f) {
         f.device("0000:08:00.0", "0x020000");
         // Shares its leading digits with the two accepted classes and is still refused, so the
         // match goes further than the base class.
         f.device("0000:09:00.0", "0x030100");
         f.device("0000:0a:00.0", "zz");
         f.device("0000:0b:00.0", "");
         // Created by hand instead of through the fixture's device call, so this entry has no
         // class file at all. It has to be skipped without ending the scan.
         fs::create_directories(f.devices() / "0000:0d:00.0");
       },
       {}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // A new fixture for each case keeps the devices of one row out of the next.
      sysfs_fixture fixture;
      c.build(fixture);
      auto found = vm::discover_passthrough_gpus();
      // Must be fatal: the loop below indexes both lists by the same counter and would run past
      // the shorter one.
      ASSERT_EQ(found.size(), c.expected.size());
      for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].pci_id, c.expected[i].pci_id);
        EXPECT_EQ(found[i].audio_pci_id, c.expected[i].audio_pci_id);
        EXPECT_EQ(found[i].iommu_group, c.expected[i].iommu_group);
        EXPECT_EQ(found[i].isolated, c.expected[i].isolated);
        EXPECT_EQ(found[i].score, c.expected[i].score);
        // No row passes vendor or device ids, so the text comes from the fixture's defaults and is
        // the same for each GPU.
        EXPECT_EQ(found[i].description, "[10de:2204]");
      }
    }
  }

  TEST(GpuDiscovery, SkipsTheRaphaelIgpuWithOneLogLineEach) {
    sysfs_fixture fixture;
    fixture.device("0000:0c:00.0", vga, "0x1002", "0x164e");
    fixture.device("0000:0e:00.0", vga, "0x1002", "0x164e");
    // Case matters: this one is kept.
    fixture.device("0000:0f:00.0", vga, "0x1002", "0x164E");
    log_capture log;
    auto found = vm::discover_passthrough_gpus();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].description, "[1002:164E]");
    // Both skipped addresses are looked for, because a message given just once for the whole scan
    // would hide the second device.
    auto text = log.text();
    EXPECT_NE(text.find("Info: Skipping AMD Raphael iGPU 0000:0c:00.0 (1002:164e) — not suitable for passthrough\n"),
              std::string::npos);
    EXPECT_NE(text.find("Info: Skipping AMD Raphael iGPU 0000:0e:00.0 (1002:164e)"), std::string::npos);
  }

  TEST(GpuDiscovery, OnlyTheFirstMultimediaFunctionOfTheSlotPairs) {
    sysfs_fixture fixture;
    fixture.device("0000:07:00.0", vga);
    fixture.device("0000:07:00.1", hdmi_audio);
    fixture.device("0000:07:00.2", "0x040100");
    std::string first_audio;
    // Two functions of the slot qualify as audio, and the directory order picks between them.
    // Reading the order from the same unchanged directory keeps the test independent of the file
    // system.
    for (const auto &name : listing(fixture.devices())) {
      if (name != "0000:07:00.0" && first_audio.empty()) {
        first_audio = name;
      }
    }
    auto found = vm::discover_passthrough_gpus();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].audio_pci_id, first_audio);
    // VGA gives 1 and the pairing 2; the second audio function adds nothing.
    EXPECT_EQ(found[0].score, 3);
  }

  TEST(GpuDiscovery, ThisMachinesSysfsOffersNoCandidate) {
    // There is no fixture in this test, so the answer depends on the machine that runs it: a host
    // with a suitable GPU of its own does not meet this expectation.
    EXPECT_TRUE(vm::discover_passthrough_gpus().empty());
  }

  TEST(GpuDiscovery, ShellCaptureDropsOneTrailingNewline) {
    EXPECT_EQ(vm::run_shell_capture("printf 'a\\n\\n'"), "a\n");
    // A longer output without a final newline has to arrive whole, with no byte cut from its end.
    EXPECT_EQ(vm::run_shell_capture("head -c 1500 /dev/zero | tr '\\0' x").size(), 1500u);
    // A command that fails without printing gives an empty string, so the caller cannot tell it
    // from a quiet success.
    EXPECT_EQ(vm::run_shell_capture("exit 3"), "");
  }

  TEST(GpuDiscovery, ShellCaptureGivesTheDefaultPipeSignalWhileTheHostIgnoresIt) {
    // An ignored signal stays ignored across exec, so the shell would inherit this setting unless
    // the capture resets it for the child.
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    auto text = vm::run_shell_capture("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status");
    ::signal(SIGPIPE, previous);
    // The old handler is already back at this point; a fatal failure here cannot leave the test
    // process ignoring the signal.
    ASSERT_FALSE(text.empty());
    // The kernel prints the mask in hexadecimal, with signal n at bit n - 1. On Linux SIGPIPE is
    // 13, so the bit tested is 12, or 0x1000.
    EXPECT_EQ(std::stoull(text, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << text;
  }

  // A host where every check passes, each case changing one thing.
  class HostReadiness: public ::testing::Test {
  protected:
    HostReadiness() {
      fixture_.file("proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/vda1 amd_iommu=on iommu=pt\n");
      fixture_.file("usr/share/OVMF/OVMF_CODE_4M.fd", "firmware");
      fs::create_directories(fixture_.root() / "sys/bus/pci/drivers/vfio-pci");
      fixture_.device("0000:01:00.0", controller_3d);
      fixture_.driver("0000:01:00.0", "../../../../bus/pci/drivers/vfio-pci");
      fs::create_directories(image_dir());
      program("systemctl", "echo active\n");
      // The whole argument list selects the answer, since 'list --all' and plain 'list' serve
      // different checks. Other arguments print nothing and still exit with 0.
      program("virsh",
              "case \"$*\" in\n"
              "  'list --all') echo ' Id   Name   State' ;;\n"
              "  list) echo ' Id   Name   State' ;;\n"
              "  'net-list --all') echo ' default   active' ;;\n"
              "  capabilities) echo '<domain type=\"kvm\"/>' ;;\n"
              "esac\n");
      // Finds whatever name it is asked for, so the program checks pass without the packages being
      // installed on the test machine.
      program("which", "echo /usr/bin/$1\n");
    }

    // Calling it again with the same name replaces the earlier script, which is how the tests
    // below override the constructor's answers.
    void program(const std::string &name, const std::string &body) { test_support::stand_in_program(bin_, name, body); }
    std::string image_dir() const { return (fixture_.root() / "images").string(); }

    // Must stay declared before bin_, whose initialiser reads the fixture's root; members are
    // initialised in the order of declaration.
    sysfs_fixture fixture_;
    fs::path bin_ {fixture_.root() / "bin"};
  };

  TEST_F(HostReadiness, EveryCheckPassing) {
    auto ready = vm::check_host_readiness(image_dir());
    EXPECT_EQ(ready.error_message, "");
    EXPECT_TRUE(ready.iommu_enabled && ready.vfio_pci_available && ready.libvirt_running && ready.libvirt_permissions);
    EXPECT_TRUE(ready.qemu_available && ready.ovmf_available && ready.swtpm_available && ready.virbr0_exists);
    EXPECT_TRUE(ready.iptables_available && ready.nftables_available);
    EXPECT_TRUE(ready.image_dir_exists && ready.image_dir_writable);
    EXPECT_EQ(ready.image_dir_path, image_dir());
    EXPECT_EQ(ready.gpu_mode, "passthrough");
    ASSERT_EQ(ready.gpus.size(), 1u);
  }

  TEST_F(HostReadiness, IommuOffReturnsAtOnce) {
    // The parameter is present but set to off, so finding its name alone must not count as
    // enabled. The constructor's other tree entries remain, which proves that the empty fields
    // below come from the early return.
    fixture_.file("proc/cmdline", "quiet intel_iommu=off\n");
    auto ready = vm::check_host_readiness(image_dir());
    EXPECT_FALSE(ready.iommu_enabled);
    EXPECT_EQ(ready.error_message,
              "IOMMU is not enabled. Add 'intel_iommu=on' or 'amd_iommu=on' to kernel command line and reboot.");
    EXPECT_EQ(ready.image_dir_path, "");
    EXPECT_TRUE(ready.gpus.empty());
    EXPECT_FALSE(ready.vfio_pci_available);

    // A populated group directory turns it on without the command line.
    fixture_.group("3", {"0000:01:00.0"});
    // The command line still says off here; the group directory alone decides.
    EXPECT_TRUE(vm::check_host_readiness(image_dir()).iommu_enabled);
  }

  TEST_F(HostReadiness, FirstCandidatesDriver) {
    struct row {
      const char *driver;
      const char *mode;
      bool cold_reboot;
    };
    for (auto [driver, mode, cold_reboot] : {row {"../../../../bus/pci/drivers/nvidia", "baremetal", false},
                                             row {nullptr, "unknown", true}}) {
      SCOPED_TRACE(mode);
      // The link from the constructor or from the previous row has to go first, and the row with a
      // null driver relies on it staying away.
      fs::remove(fixture_.devices() / "0000:01:00.0/driver");
      if (driver) {
        fixture_.driver("0000:01:00.0", driver);
      }
      auto ready = vm::check_host_readiness(image_dir());
      EXPECT_EQ(ready.gpu_mode, mode);
      EXPECT_EQ(ready.gpu_needs_cold_reboot, cold_reboot);
      // Each sentence is appended with a leading space, so even a single message starts with one.
      EXPECT_EQ(ready.error_message, cold_reboot ? " GPU has no driver bound — cold reboot required." : "");
    }
  }

  // The kernel command line is left alone on purpose of the early return: with the IOMMU off, none
  // of these checks would be reached. All other failures are set up together, so one string
  // comparison fixes both the wording and the order of the sentences.
  TEST_F(HostReadiness, FailedChecksInOrder) {
    fs::remove_all(fixture_.root() / "sys/bus/pci/devices");
    fs::remove_all(fixture_.root() / "sys/bus/pci/drivers/vfio-pci");
    fs::remove(fixture_.root() / "usr/share/OVMF/OVMF_CODE_4M.fd");
    program("systemctl", "echo inactive\n");
    // What the shell says for a missing virsh names none of the phrases of
    // a permission problem.
    program("virsh", "echo \"sh: 1: virsh: not found\" >&2\nexit 127\n");
    program("which", "exit 1\n");
    fs::permissions(image_dir(), fs::perms {0555});
    auto ready = vm::check_host_readiness(image_dir());
    EXPECT_TRUE(ready.libvirt_permissions);
    EXPECT_FALSE(ready.libvirt_running);
    EXPECT_TRUE(ready.image_dir_exists);
    EXPECT_FALSE(ready.image_dir_writable);
    EXPECT_EQ(ready.gpu_mode, "unknown");
    EXPECT_EQ(ready.error_message, " UEFI firmware (OVMF) not found; install the ovmf package."
                                   " vTPM emulator (swtpm) not found; install the swtpm package."
                                   " No GPU detected for passthrough."
                                   " vfio-pci driver not loaded (run 'modprobe vfio-pci' before passthrough)."
                                   " libvirtd is not running (start with 'systemctl start libvirtd')."
                                   " QEMU/KVM not found. Install 'qemu-system-x86' and 'qemu-kvm'."
                                   " virbr0/virsh default network not found."
                                   " Neither iptables nor nftables is available."
                                   " Image directory is not writable: " +
                                     image_dir());
    // The expectations above do not return on failure, so the directory gets its write permission
    // back in either case.
    fs::permissions(image_dir(), fs::perms::owner_all);
  }

  TEST_F(HostReadiness, FallbacksOfTheFirmwareNetworkAndImageChecks) {
    fs::remove(fixture_.root() / "usr/share/OVMF/OVMF_CODE_4M.fd");
    fixture_.file("usr/share/qemu/firmware/60-edk2-ovmf-x86_64.json", "{}");
    fs::create_directories(fixture_.root() / "sys/devices/virtual/net/virbr0");
    // Testing the first word alone lets both list forms answer, while net-list prints nothing. The
    // bridge must therefore be found through its sysfs directory, and libvirt counts as running
    // although systemctl reports a failure.
    program("virsh", "case \"$1\" in list) echo ' Id Name' ;; esac\n");
    program("systemctl", "echo failed\n");
    auto missing = (fixture_.root() / "nowhere").string();
    auto ready = vm::check_host_readiness(missing);
    EXPECT_TRUE(ready.ovmf_available);
    EXPECT_TRUE(ready.virbr0_exists);
    EXPECT_TRUE(ready.libvirt_running);
    EXPECT_FALSE(ready.image_dir_exists);
    // A missing directory gives this one sentence and no second one about being unwritable.
    EXPECT_EQ(ready.error_message, " Image directory does not exist: " + missing);
  }

  TEST_F(HostReadiness, PermissionProblemsOfVirsh) {
    // The error goes to standard output of 'list --all', while plain 'list' still answers. So the
    // permission flag drops without the sentence about a stopped daemon, and the empty net-list
    // adds the network sentence.
    program("virsh", "case \"$*\" in\n  'list --all') echo 'error: failed to connect to the hypervisor' ;;\n  list) echo Id ;;\nesac\n");
    auto ready = vm::check_host_readiness(image_dir());
    EXPECT_FALSE(ready.libvirt_permissions);
    EXPECT_EQ(ready.error_message,
              " Insufficient permissions for libvirtd. Add user to 'libvirt' group. virbr0/virsh default network not found.");
  }

}  // namespace
