// Keeping every VM on a running NAT network, and the two edits of a stored
// domain made before a console-mode start.
//
// Every network these operations define uses 192.168.122.0/24, so two of
// them cannot run side by side: a VM is pointed at a network that exists
// ("default", else the fallback "virbr0") before a new one is defined.

#include "foundation/logging.h"
#include "vm/domain_xml.h"
#include "vm/guest_registration.h"
#include "vm/libvirt_handles.h"
#include "vm/vm_manager.h"

#include <array>

namespace vm {

  namespace {

    constexpr const char *default_network = "default";
    // This name serves both as a network name and as a bridge name.
    constexpr const char *fallback_network = "virbr0";

    libvirt::network_t network_named(virConnectPtr connection, const std::string &name) {
      libvirt::network_t network {virNetworkLookupByName(connection, name.c_str())};
      if (!network) {
        // A missing network is an expected answer, so its error is cleared and the caller sees
        // only an empty handle.
        virResetLastError();
      }
      return network;
    }

    bool network_active(virNetworkPtr network) {
      // A failed query gives -1 and counts as inactive, so callers go on to try a start.
      return virNetworkIsActive(network) == 1;
    }

    std::string bridge_for(const std::string &network) {
      // "default" gets the bridge "virbr0"; another name is used for its bridge too, so "lab0"
      // gives "lab0".
      return network == default_network ? fallback_network : network;
    }

  }  // namespace

  // Settles the network before a domain is defined from the spec, and writes the choice back into
  // it. With "lab0" requested but missing and "default" present, spec.network becomes "default".
  bool VmManager::ensure_vm_network(VmSpec &spec) {
    if (!connection) {
      last_error = "No libvirt connection";
      return false;
    }
    libvirt::network_t network;
    // The requested network wins, then "default", then "virbr0". The loop stops at the first that
    // exists, running or not; starting it comes later.
    for (const auto &candidate : {spec.network, std::string {default_network}, std::string {fallback_network}}) {
      if ((network = network_named(connection, candidate))) {
        break;
      }
    }
    if (network) {
      // The name belongs to the network object, so it is copied while the handle is held.
      if (const char *name = virNetworkGetName(network.get())) {
        spec.network = name;
      }
    }
    else {
      auto xml = nat_network_xml(fallback_network, fallback_network);
      // Defining only stores the network. It stays inactive until virNetworkCreate below, which
      // serves new and found networks alike.
      network.reset(virNetworkDefineXML(connection, xml.c_str()));
      if (!network) {
        last_error = libvirt::last_error_or("Failed to define VM network");
        BOOST_LOG(error_log) << "ensure_vm_network: " << last_error;
        return false;
      }
      BOOST_LOG(info_log) << "ensure_vm_network: defined fallback NAT network 'virbr0'";
      // The interface must name the network that now exists.
      spec.network = fallback_network;
    }
    if (!network_active(network.get())) {
      if (virNetworkCreate(network.get()) != 0) {
        last_error = libvirt::last_error_or("Failed to start VM network");
        BOOST_LOG(error_log) << "ensure_vm_network: " << last_error;
        return false;
      }
      BOOST_LOG(info_log) << "ensure_vm_network: started network '" << spec.network << "'";
    }
    // Lets libvirt bring the network up again after a restart. The result is not checked, because
    // the network already runs and the VM can use it.
    virNetworkSetAutostart(network.get(), 1);
    return true;
  }

  // Unlike ensure_vm_network, this never settles for another network: it defines the given name if
  // it is missing, then starts it.
  bool VmManager::ensure_network_named(const std::string &name) {
    if (!connection || name.empty()) {
      return false;
    }
    auto network = network_named(connection, name);
    if (!network) {
      auto xml = nat_network_xml(name, bridge_for(name));
      network.reset(virNetworkDefineXML(connection, xml.c_str()));
      if (!network) {
        last_error = libvirt::last_error_or("Failed to define VM network");
        BOOST_LOG(error_log) << "ensure_network_named: " << last_error;
        return false;
      }
      BOOST_LOG(info_log) << "ensure_network_named: defined fallback NAT network '" << name << "'";
    }
    // The active check goes first because libvirt refuses to create a network that already runs.
    if (network_active(network.get()) || virNetworkCreate(network.get()) == 0) {
      virNetworkSetAutostart(network.get(), 1);
      return true;
    }
    last_error = libvirt::last_error_or("Failed to start VM network");
    BOOST_LOG(error_log) << "ensure_network_named: " << last_error;
    return false;
  }

  std::string VmManager::domain_network_name(std::int32_t id) {
    auto domain = libvirt::registered_domain(*this, id);
    if (!domain) {
      virResetLastError();
      return {};
    }
    // The inactive XML is the stored definition, which the next start uses, rather than that of a
    // running instance.
    auto xml = libvirt::domain_xml(domain.get(), VIR_DOMAIN_XML_INACTIVE);
    return xml ? source_network(*xml) : std::string {};
  }

  // Works on a domain that is already defined, so a change of network means rewriting its stored
  // XML, not just a spec field.
  bool VmManager::ensure_domain_network(std::int32_t id) {
    auto name = domain_network_name(id);
    // An empty name means no network was found to look after, and the start is not held up for it.
    if (name.empty()) {
      return true;
    }
    if (!connection) {
      return false;
    }
    if (auto network = network_named(connection, name)) {
      if (!network_active(network.get()) && virNetworkCreate(network.get()) != 0) {
        last_error = libvirt::last_error_or("Failed to start VM network");
        BOOST_LOG(error_log) << "ensure_domain_network: " << last_error;
        return false;
      }
      virNetworkSetAutostart(network.get(), 1);
      return true;
    }

    // The network vanished: move the VM to one that exists, else to the
    // fallback, and define a network only when no such one is left.
    std::string target;
    // Only existence counts here; ensure_network_named at the end starts the chosen network if it
    // is down.
    for (const char *candidate : {default_network, fallback_network}) {
      if (network_named(connection, candidate)) {
        target = candidate;
        break;
      }
    }
    if (target.empty()) {
      // With neither network left, a VM that names one of them gets it defined again under the
      // same name, and its XML stays as it is. A VM on "lab0" takes "virbr0" as its target
      // instead.
      if (name == default_network || name == fallback_network) {
        return ensure_network_named(name);
      }
      target = fallback_network;
    }

    auto domain = libvirt::registered_domain(*this, id);
    if (!domain) {
      virResetLastError();
      last_error = "ensure_domain_network: domain not found";
      return false;
    }
    auto xml = libvirt::domain_xml(domain.get(), VIR_DOMAIN_XML_INACTIVE);
    if (!xml) {
      return false;
    }
    auto domain_name = std::string {virDomainGetName(domain.get())};
    // The search text has to match libvirt's own output exactly, with single quotes and the name
    // escaped as in XML. The target is one of the two constants and needs no escaping.
    if (replace_first(*xml, "<source network='" + xml_escape(name) + "'/>", "<source network='" + target + "'/>")) {
      if (!libvirt::redefine(*this, *xml)) {
        last_error = libvirt::last_error_or("Failed to update domain network");
        BOOST_LOG(error_log) << "ensure_domain_network: " << last_error;
        return false;
      }
      BOOST_LOG(info_log) << "ensure_domain_network: repointed " << domain_name << " from missing network '" << name << "' to '"
                          << target << "'";
    }
    domain.reset();
    // Runs after the domain was repointed. It starts a target that exists, and defines the
    // fallback first when neither network was found.
    return ensure_network_named(target);
  }

  void VmManager::sync_nic_model(std::int32_t id) {
    // The virtio card needs the guest's drivers, which a guest agent that
    // registered from inside the VM proves.
    if (!guest_registration_known(id, std::chrono::steady_clock::now())) {
      return;
    }
    auto domain = libvirt::registered_domain(*this, id);
    auto xml = domain ? libvirt::domain_xml(domain.get(), VIR_DOMAIN_XML_INACTIVE) : std::nullopt;
    if (!xml) {
      virResetLastError();
      return;
    }
    // False means there is no e1000 card, as after an earlier migration, so repeated starts don't
    // rewrite the domain.
    if (!replace_first(*xml, "<model type='e1000'/>", "<model type='virtio'/>")) {
      return;
    }
    if (libvirt::redefine(*this, *xml)) {
      BOOST_LOG(info_log) << "sync_nic_model: migrated " << virDomainGetName(domain.get())
                          << " NIC from e1000 to virtio (guest has Quillmere Veltrane)";
    }
    else {
      // A failure is only logged: the stored domain keeps its e1000 card, and the caller gets no
      // result to act on.
      BOOST_LOG(warning_log) << "sync_nic_model: redefine failed: " << libvirt::last_error_or("unknown");
    }
  }

  // Edits the stored definition, so that a console-mode start does not claim the host's GPU.
  void VmManager::detach_gpu_hostdev(std::int32_t id) {
    auto domain = libvirt::registered_domain(*this, id);
    auto xml = domain ? libvirt::domain_xml(domain.get(), VIR_DOMAIN_XML_INACTIVE) : std::nullopt;
    if (!xml) {
      virResetLastError();
      return;
    }
    // A plain text search settles the common case of a domain without passed-through devices
    // before the XML is edited.
    if (xml->find("<hostdev") == std::string::npos) {
      return;
    }
    auto stripped = without_hostdevs(*xml);
    // Unchanged text means nothing was removed, and redefining the domain would be pointless.
    if (stripped == *xml) {
      return;
    }
    if (libvirt::redefine(*this, stripped)) {
      BOOST_LOG(info_log) << "detach_gpu_hostdev: removed GPU hostdev from " << virDomainGetName(domain.get());
    }
    else {
      BOOST_LOG(warning_log) << "detach_gpu_hostdev: redefine failed: " << libvirt::last_error_or("unknown");
    }
  }

}  // namespace vm
