#pragma once
// Facts about the machine the host runs on.

#include "foundation/host_name.h"

#include <string>

namespace platf {

  using net::local_host_name;

  struct distribution_facts {
    bool supported = false;
    std::string id;
  };

  // Parses an os-release file: supported when ID (else ID_LIKE) names ubuntu
  // or linuxmint among its words. A missing file gives {false, ""}.
  distribution_facts read_os_release(const std::string &path);

  // From "/etc/os-release", read once per process.
  bool host_distribution_supported();
  std::string host_distribution_id();

}  // namespace platf
