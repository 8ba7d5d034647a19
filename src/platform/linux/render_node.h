#pragma once
// Which DRM render node the GPU code opens.

#include <string>

namespace platf {

  // The configured "adapter_name" when set, else the render node of the first
  // card that drives a connected display, else "/dev/dri/renderD128".
  std::string resolve_render_node();

  // The render node of the first /dev/dri card with a connected connector, or empty.
  std::string find_connected_render_node();

}  // namespace platf
