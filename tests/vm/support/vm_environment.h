#pragma once
// Settings and a second libvirt connection for VM manager tests: the
// manager's state and image directories in a fresh temporary directory, and
// a connection of the test's own that keeps the test driver's state alive
// and changes libvirt behind the manager's back.

#include "foundation/config.h"
#include "support/temp_directory.h"
#include "vm/vm_types.h"

#include <libvirt/libvirt.h>

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

  class vm_environment {
  public:
    explicit vm_environment(const std::string &uri = "test:///default");
    ~vm_environment();
    vm_environment(const vm_environment &) = delete;
    vm_environment &operator=(const vm_environment &) = delete;

    std::filesystem::path state_dir() const { return temp_ / "state"; }
    std::filesystem::path image_dir() const { return temp_ / "images"; }
    std::filesystem::path registry_file() const { return state_dir() / "vm_ids.json"; }
    std::string registry_text() const;
    const temp_directory &temp() const { return temp_; }

    virConnectPtr side() const { return side_; }
    // Defines a minimal domain of the test driver; true on success.
    bool define(const std::string &name, const std::string &devices = {});
    // Defines the document as it stands.
    bool define_xml(const std::string &xml);
    bool start(const std::string &name);
    void remove(const std::string &name);
    std::optional<std::string> inactive_xml(const std::string &name);
    std::optional<std::string> uuid_of(const std::string &name);
    bool active(const std::string &name);

    // The default domain "test" and network "default" gone.
    void clear_defaults();

    // A spec the template and the test driver accept.
    vm::VmSpec spec(const std::string &name) const;

  private:
    temp_directory temp_ {"veltrane-vm"};
    virConnectPtr side_ = nullptr;
  };

}  // namespace test_support
