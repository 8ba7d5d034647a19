#pragma once
// The VM console on the host's own desktop: virt-manager showing one
// domain's console, started detached (its own session, no descriptor of the
// host above 2, standard streams on /dev/null) and never tracked.

#include <string>

namespace vm {

  // False only when the first of the two children could not be created; a
  // viewer that fails later goes unnoticed.
  bool launch_console_viewer(const std::string &domain_name);

}  // namespace vm
