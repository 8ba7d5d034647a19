#pragma once
// Points the pairing protocol's VM seams at VM hosting: which application
// ids are VMs, the launch forwarding into a VM's guest, and the VM entries
// of the application list.

namespace startup_seams {

  void wire_vm_applications();

}  // namespace startup_seams
