/*
 * Points the global VM settings at a temporary directory and holds a separate libvirt connection
 * through which a test prepares and inspects domains. The constructor resets the settings before
 * filling them in, then opens the connection that the other methods use. Domains are looked up by
 * name on each call and no handle is kept, so a missing domain shows as false, an empty optional
 * or nothing done.
 */
#include "vm_environment.h"

#include <libvirt/virterror.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

  namespace {
    // Without a handler libvirt prints errors to stderr, and failed lookups are ordinary answers
    // here.
    void quiet(void *, virErrorPtr) {}

    // Owns one reference to a domain, or null after a failed lookup. Freeing drops the reference
    // only; the domain itself stays in libvirt.
    struct domain_ref {
      explicit domain_ref(virDomainPtr d): domain(d) {}
      ~domain_ref() {
        if (domain) {
          virDomainFree(domain);
        }
      }
      virDomainPtr domain;
    };
  }  // namespace

  vm_environment::vm_environment(const std::string &uri) {
    virSetErrorFunc(nullptr, quiet);
    config::vm = {};
    config::vm.vm_libvirt_uri = uri;
    config::vm.vm_state_dir = state_dir().string();
    config::vm.vm_image_dir = image_dir().string();
    config::vm.vm_iso_dir = (image_dir() / "isos").string();
    // Only the image directories are made. The state directory is just named, so registry_text()
    // gives an empty string until something writes the registry file.
    std::filesystem::create_directories(image_dir() / "isos");
    side_ = virConnectOpen(uri.c_str());
    if (!side_) {
      throw std::runtime_error("cannot open " + uri);
    }
  }

  vm_environment::~vm_environment() {
    if (side_) {
      virConnectClose(side_);
    }
  }

  std::string vm_environment::registry_text() const {
    std::ifstream in {registry_file(), std::ios::binary};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Name and devices are pasted in unescaped, so both must already be valid XML text.
  bool vm_environment::define(const std::string &name, const std::string &devices) {
    return define_xml("<domain type='test'><name>" + name +
                      "</name><memory unit='MiB'>64</memory><vcpu>1</vcpu><os><type>hvm</type></os><devices>" + devices +
                      "</devices></domain>");
  }

  bool vm_environment::define_xml(const std::string &xml) {
    domain_ref domain {virDomainDefineXML(side_, xml.c_str())};
    return domain.domain != nullptr;
  }

  bool vm_environment::start(const std::string &name) {
    domain_ref domain {virDomainLookupByName(side_, name.c_str())};
    return domain.domain && virDomainCreate(domain.domain) == 0;
  }

  void vm_environment::remove(const std::string &name) {
    domain_ref domain {virDomainLookupByName(side_, name.c_str())};
    if (!domain.domain) {
      return;
    }
    // An active domain is destroyed first, because undefining it while it runs would leave it
    // running as a transient one.
    if (virDomainIsActive(domain.domain) == 1) {
      virDomainDestroy(domain.domain);
    }
    // The flag is needed since libvirt refuses to undefine an inactive domain that still has
    // snapshot metadata.
    virDomainUndefineFlags(domain.domain, VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA);
  }

  std::optional<std::string> vm_environment::inactive_xml(const std::string &name) {
    domain_ref domain {virDomainLookupByName(side_, name.c_str())};
    // The inactive document is what the next start will use, which can differ from that of the
    // running domain.
    char *xml = domain.domain ? virDomainGetXMLDesc(domain.domain, VIR_DOMAIN_XML_INACTIVE) : nullptr;
    if (!xml) {
      return std::nullopt;
    }
    std::string text {xml};
    // libvirt allocates the text and leaves it to the caller to free.
    std::free(xml);
    return text;
  }

  std::optional<std::string> vm_environment::uuid_of(const std::string &name) {
    domain_ref domain {virDomainLookupByName(side_, name.c_str())};
    char text[VIR_UUID_STRING_BUFLEN] {};
    if (!domain.domain || virDomainGetUUIDString(domain.domain, text) != 0) {
      return std::nullopt;
    }
    return std::string {text};
  }

  bool vm_environment::active(const std::string &name) {
    domain_ref domain {virDomainLookupByName(side_, name.c_str())};
    return domain.domain && virDomainIsActive(domain.domain) == 1;
  }

  // The test driver's default URI begins with these two already present. Either may be gone
  // already, so this can be called again.
  void vm_environment::clear_defaults() {
    remove("test");
    if (virNetworkPtr network = virNetworkLookupByName(side_, "default")) {
      virNetworkDestroy(network);
      virNetworkUndefine(network);
      virNetworkFree(network);
    }
  }

  // Nothing is created: for "a" the disk path is merely `images/a.qcow2` below the temporary
  // directory, with a disk size of 0.
  vm::VmSpec vm_environment::spec(const std::string &name) const {
    vm::VmSpec spec;
    spec.name = name;
    spec.cpu_cores = 2;
    spec.ram_mb = 2048;
    spec.disk_size_gb = 0;
    spec.disk_path = (image_dir() / (name + ".qcow2")).string();
    spec.network = "default";
    return spec;
  }

}  // namespace test_support
