/*
 * Ranks the host's display devices for passthrough and answers a checklist of host requirements.
 * Discovery lists the PCI directory once, filters on class code, adds IOMMU group and audio
 * function to what is left, and sorts by score. The readiness check runs that same discovery and
 * takes the first result to decide the GPU mode, so a change in filtering or order also changes
 * the reported mode. Unreadable sysfs entries turn into empty text or absent values, which later
 * steps treat as "not there".
 */
#include "vm/gpu_discovery.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "vm/helper_commands.h"
#include "vm/system_root.h"
#include "vm/vm_images.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>

namespace vm {

  namespace fs = std::filesystem;

  namespace {

    constexpr const char *pci_devices = "/sys/bus/pci/devices";

    // A file that cannot be opened leaves the string empty, which class_code takes as "no class".
    std::string first_line(const fs::path &file) {
      std::ifstream in {file};
      std::string line;
      std::getline(in, line);
      return line;
    }

    // The 24-bit class code of a device, from its "class" file.
    std::optional<unsigned long> class_code(const fs::path &device) {
      auto line = first_line(device / "class");
      if (line.empty()) {
        return std::nullopt;
      }
      // Base 16 accepts the "0x" that sysfs writes, so "0x030200" gives 0x030200. Text without
      // hexadecimal digits, or a value too large, makes stoul throw; both end as "no class", and
      // one odd device does not stop the listing.
      try {
        std::size_t used = 0;
        auto value = std::stoul(line, &used, 16);
        return value;
      } catch (const std::exception &) {
        return std::nullopt;
      }
    }

    // Reads to the end of the stream instead of asking for the size first, because procfs files
    // report a size of 0.
    std::string whole_file(const fs::path &file) {
      std::ifstream in {file, std::ios::binary};
      return {std::istreambuf_iterator<char> {in}, {}};
    }

    // "0x1002\n" gives "1002"; anything unreadable or too short, nothing.
    std::string pci_id_text(const fs::path &file) {
      auto text = whole_file(file);
      if (!text.empty() && text.back() == '\n') {
        text.pop_back();
      }
      // The newline is gone by now, so the length counts only "0x" and the digits: "0x" alone
      // passes the test and gives an empty id.
      return text.size() < 2 ? std::string {} : text.substr(2);
    }

    // A missing directory gives an empty list, and an error midway ends the walk with the names
    // read so far. The order is whatever the file system returns, and both the audio pairing and
    // ties in the score depend on it.
    std::vector<std::string> entry_names(const fs::path &directory) {
      std::vector<std::string> names;
      std::error_code ec;
      for (fs::directory_iterator it {directory, ec}, end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
      }
      return names;
    }

    // "0000:01:00.1" gives "0000:01:00"; a name without a dot is its own key.
    std::string slot_key(const std::string &name) {
      auto dot = name.rfind('.');
      return dot == std::string::npos ? name : name.substr(0, dot);
    }

    // With 0000:01:00.0 and 0000:01:00.1 the answer is true; one more member at 0000:00:01.0 makes
    // it false. An empty group is true as well, and names.front() is then not reached because the
    // predicate does not run.
    bool group_in_one_slot(const std::string &group) {
      auto devices = system_path("/sys/kernel/iommu_groups") / group / "devices";
      if (!path_exists(devices)) {
        return true;
      }
      auto names = entry_names(devices);
      return std::all_of(names.begin(), names.end(), [&](const std::string &name) {
        return slot_key(name) == slot_key(names.front());
      });
    }

    // The first multimedia function of the same slot, in listing order.
    std::string paired_audio(const fs::path &devices, const std::vector<std::string> &names, const std::string &address) {
      auto dot = address.find('.');
      if (dot == std::string::npos) {
        return {};
      }
      // The dot stays in the prefix, so "0000:01:00." matches just the functions of that slot.
      auto prefix = address.substr(0, dot + 1);
      for (const auto &name : names) {
        if (name == address || !name.starts_with(prefix)) {
          continue;
        }
        auto code = class_code(devices / name);
        // The top byte of the class is 0x04 for multimedia: 0x040300, an HD audio function,
        // shifted right by 16 gives 0x04.
        if (code && ((*code >> 16) & 0xff) == 0x04) {
          return name;
        }
      }
      return {};
    }

  }  // namespace

  // Joining a path with an absolute one drops the left side, so without removing the leading
  // slashes the configured root would be ignored.
  fs::path system_path(std::string_view absolute) {
    while (!absolute.empty() && absolute.front() == '/') {
      absolute.remove_prefix(1);
    }
    return fs::path {config::vm.vm_system_root} / absolute;
  }

  // symlink_status looks at the link itself, so the name is found even when the target does not
  // exist. A link ending in "drivers/vfio-pci" gives "vfio-pci"; a missing path or a plain file
  // gives an empty name.
  std::string link_target_name(const fs::path &link) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(link, ec))) {
      return {};
    }
    auto target = fs::read_symlink(link, ec);
    return ec ? std::string {} : target.filename().string();
  }

  // Through the process runner, like the manager's other helpers: the shell
  // gets the default SIGPIPE back (the host ignores it), and its run ends
  // with the helper time limit.
  std::string run_shell_capture(const std::string &command) {
    auto ran = run_helper_command({"/bin/sh", {"-c", command}});
    return ran.started ? without_final_newline(std::move(ran.output)) : std::string {};
  }

  std::vector<GpuCandidate> discover_passthrough_gpus() {
    auto devices = system_path(pci_devices);
    if (!path_exists(devices)) {
      return {};
    }
    auto names = entry_names(devices);
    std::vector<GpuCandidate> candidates;
    for (const auto &address : names) {
      auto device = devices / address;
      auto code = class_code(device);
      if (!code) {
        continue;
      }
      auto class_byte = (*code >> 16) & 0xff;
      auto subclass = (*code >> 8) & 0xff;
      // 0x030000 splits into class 0x03 and subclass 0x00 (VGA), 0x030200 into 0x03 and 0x02 (3D).
      // Other display subclasses are passed over.
      if (class_byte != 0x03 || (subclass != 0x00 && subclass != 0x02)) {
        continue;
      }
      auto vendor = pci_id_text(device / "vendor");
      auto product = pci_id_text(device / "device");
      // Dropped before scoring, so this integrated GPU can neither be offered nor decide the mode
      // in the readiness check.
      if (vendor == "1002" && product == "164e") {
        BOOST_LOG(info_log) << "Skipping AMD Raphael iGPU " << address << " (1002:164e) — not suitable for passthrough";
        continue;
      }
      GpuCandidate candidate;
      candidate.pci_id = address;
      candidate.description = "[" + vendor + ":" + product + "]";
      candidate.score = subclass == 0x02 ? 2 : 1;
      candidate.iommu_group = link_target_name(device / "iommu_group");
      // Without a group link `isolated` keeps its default of true, so it means something only when
      // iommu_group is not empty.
      if (!candidate.iommu_group.empty()) {
        candidate.isolated = group_in_one_slot(candidate.iommu_group);
      }
      // Gets the full listing, not the candidates, since the audio function fails the display
      // class test above.
      candidate.audio_pci_id = paired_audio(devices, names, address);
      if (!candidate.audio_pci_id.empty()) {
        candidate.score += 2;
      }
      candidates.push_back(std::move(candidate));
    }
    // A VGA controller with audio (3) comes before a 3D controller without (2). Equal scores keep
    // listing order because the sort is stable.
    std::stable_sort(candidates.begin(), candidates.end(), [](const GpuCandidate &a, const GpuCandidate &b) {
      return a.score > b.score;
    });
    return candidates;
  }

  namespace {

    bool contains(const std::string &text, const char *what) {
      return text.find(what) != std::string::npos;
    }

    // Either kernel option is enough. Otherwise populated IOMMU groups count, which covers kernels
    // that enable it without an option. The is_directory test has to come first: is_empty returns
    // false on an error, and a missing directory would then read as enabled.
    bool iommu_on() {
      auto cmdline = whole_file(system_path("/proc/cmdline"));
      if (contains(cmdline, "intel_iommu=on") || contains(cmdline, "amd_iommu=on")) {
        return true;
      }
      std::error_code ec;
      auto groups = system_path("/sys/kernel/iommu_groups");
      return fs::is_directory(groups, ec) && !fs::is_empty(groups, ec);
    }

    // What "find /usr/share/qemu/firmware -name '*ovmf*'" would list first.
    bool firmware_descriptor_present() {
      std::error_code ec;
      fs::recursive_directory_iterator it {system_path("/usr/share/qemu/firmware"), ec};
      for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (contains(it->path().filename().string(), "ovmf")) {
          return true;
        }
      }
      return false;
    }

    bool ovmf_present() {
      for (const char *file : {"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_CODE.fd",
                               "/usr/share/edk2/ovmf/OVMF_CODE.fd", "/usr/share/edk2-ovmf/OVMF_CODE.fd"}) {
        if (path_exists(system_path(file))) {
          return true;
        }
      }
      return firmware_descriptor_present();
    }

    // `which` prints a path only when it finds the program, so any output means installed; the
    // exit status is not available here.
    bool installed(const char *which_command) {
      return !run_shell_capture(which_command).empty();
    }

  }  // namespace

  // A disabled IOMMU is the only failure that ends the check; later ones add a hint and go on.
  // Each later hint starts with a space so that they can simply be appended.
  HostReadiness check_host_readiness(const std::string &image_dir) {
    HostReadiness ready;
    ready.iommu_enabled = iommu_on();
    if (!ready.iommu_enabled) {
      ready.error_message = "IOMMU is not enabled. Add 'intel_iommu=on' or 'amd_iommu=on' to kernel command line and reboot.";
      // The other fields keep their defaults here: false means "not looked at", and gpu_mode and
      // image_dir_path are empty.
      return ready;
    }
    ready.vfio_pci_available = path_exists(system_path("/sys/bus/pci/drivers/vfio-pci/"));
    // The comparison must be exact, since "inactive" contains "active"; it works because the
    // trailing newline is already cut. The second command runs only when the first does not match,
    // and looks for the "Id" column heading, which virsh prints even with no domains running.
    ready.libvirt_running = run_shell_capture("systemctl is-active libvirtd 2>/dev/null") == "active" ||
                            contains(run_shell_capture("virsh list 2>/dev/null"), "Id");
    // Standard error is merged in because virsh reports connection failures there, and the phrases
    // below are searched in that text.
    auto listing = run_shell_capture("virsh list --all 2>&1");
    ready.libvirt_permissions = !contains(listing, "Permission denied") && !contains(listing, "connect to the hypervisor") &&
                                !contains(listing, "Failed to connect");
    ready.qemu_available = installed("which qemu-system-x86_64 2>/dev/null") || installed("which qemu-kvm 2>/dev/null") ||
                           contains(run_shell_capture("virsh capabilities 2>/dev/null"), "kvm");

    ready.ovmf_available = ovmf_present();
    if (!ready.ovmf_available) {
      ready.error_message += " UEFI firmware (OVMF) not found; install the ovmf package.";
    }
    ready.swtpm_available = installed("which swtpm 2>/dev/null");
    if (!ready.swtpm_available) {
      ready.error_message += " vTPM emulator (swtpm) not found; install the swtpm package.";
    }

    ready.gpus = discover_passthrough_gpus();
    if (ready.gpus.empty()) {
      ready.error_message += " No GPU detected for passthrough.";
      ready.gpu_mode = "unknown";
    }
    else {
      auto driver_link = system_path(pci_devices) / ready.gpus.front().pci_id / "driver";
      std::error_code ec;
      // Tested apart from the name, because a missing driver and a foreign driver both differ from
      // "vfio-pci" but need different answers: "unknown" with a cold reboot, or "baremetal".
      if (fs::is_symlink(fs::symlink_status(driver_link, ec))) {
        ready.gpu_mode = link_target_name(driver_link) == "vfio-pci" ? "passthrough" : "baremetal";
      }
      else {
        ready.gpu_mode = "unknown";
        ready.gpu_needs_cold_reboot = true;
        ready.error_message += " GPU has no driver bound — cold reboot required.";
      }
    }

    if (!ready.vfio_pci_available) {
      ready.error_message += " vfio-pci driver not loaded (run 'modprobe vfio-pci' before passthrough).";
    }
    if (!ready.libvirt_running) {
      ready.error_message += " libvirtd is not running (start with 'systemctl start libvirtd').";
    }
    if (!ready.libvirt_permissions) {
      ready.error_message += " Insufficient permissions for libvirtd. Add user to 'libvirt' group.";
    }
    if (!ready.qemu_available) {
      ready.error_message += " QEMU/KVM not found. Install 'qemu-system-x86' and 'qemu-kvm'.";
    }

    // --all also lists inactive networks, so a defined but stopped "default" network counts as
    // present.
    auto networks = run_shell_capture("virsh net-list --all 2>/dev/null");
    ready.virbr0_exists = contains(networks, "virbr0") || contains(networks, "default") ||
                          path_exists(system_path("/sys/devices/virtual/net/virbr0"));
    if (!ready.virbr0_exists) {
      ready.error_message += " virbr0/virsh default network not found.";
    }
    ready.iptables_available = installed("which iptables 2>/dev/null");
    ready.nftables_available = installed("which nft 2>/dev/null");
    if (!ready.iptables_available && !ready.nftables_available) {
      ready.error_message += " Neither iptables nor nftables is available.";
    }

    // The image directory is used as given, not placed below the system root like the sysfs paths.
    ready.image_dir_path = image_dir;
    if (path_exists(image_dir)) {
      ready.image_dir_exists = true;
      struct stat facts {};
      ready.image_dir_writable = ::stat(image_dir.c_str(), &facts) == 0 && (facts.st_mode & S_IWUSR) != 0;
      if (!ready.image_dir_writable) {
        ready.error_message += " Image directory is not writable: " + image_dir;
      }
    }
    else {
      ready.error_message += " Image directory does not exist: " + image_dir;
    }
    return ready;
  }

}  // namespace vm
