#include "render_node.h"

#include "owned_fd.h"

#include "foundation/config.h"

#include <xf86drm.h>
#include <xf86drmMode.h>

#include <dirent.h>
#include <fcntl.h>

#include <cctype>
#include <memory>

namespace platf {

  namespace {
    struct directory_closer {
      void operator()(DIR *dir) const { ::closedir(dir); }
    };
    struct resources_free {
      void operator()(drmModeRes *resources) const { drmModeFreeResources(resources); }
    };
    struct connector_free {
      void operator()(drmModeConnector *connector) const { drmModeFreeConnector(connector); }
    };

    bool is_card_name(const char *name) {
      return std::string_view {name}.starts_with("card") && std::isdigit(static_cast<unsigned char>(name[4]));
    }

    // The card's render node when one of its connectors is connected.
    std::string render_node_of_connected_card(int card) {
      std::unique_ptr<drmModeRes, resources_free> resources {drmModeGetResources(card)};
      if (!resources) {
        return {};
      }
      for (int i = 0; i < resources->count_connectors; ++i) {
        std::unique_ptr<drmModeConnector, connector_free> connector {drmModeGetConnector(card, resources->connectors[i])};
        if (!connector || connector->connection != DRM_MODE_CONNECTED) {
          continue;
        }
        if (char *name = drmGetRenderDeviceNameFromFd(card)) {
          std::string node {name};
          std::free(name);
          return node;
        }
      }
      return {};
    }
  }  // namespace

  std::string find_connected_render_node() {
    std::unique_ptr<DIR, directory_closer> dri {::opendir("/dev/dri")};
    if (!dri) {
      return {};
    }
    while (auto *entry = ::readdir(dri.get())) {
      if (!is_card_name(entry->d_name)) {
        continue;
      }
      owned_fd card {::open((std::string {"/dev/dri/"} + entry->d_name).c_str(), O_RDWR | O_CLOEXEC)};
      if (!card) {
        continue;
      }
      if (auto node = render_node_of_connected_card(card.get()); !node.empty()) {
        return node;
      }
    }
    return {};
  }

  std::string resolve_render_node() {
    if (!config::video.adapter_name.empty()) {
      return config::video.adapter_name;
    }
    if (auto node = find_connected_render_node(); !node.empty()) {
      return node;
    }
    return "/dev/dri/renderD128";
  }

}  // namespace platf
