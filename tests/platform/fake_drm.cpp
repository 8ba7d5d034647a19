#include "fake_drm.h"

#include <fcntl.h>
#include <sys/capability.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace test_support {

  namespace {
    fake_drm *installed = nullptr;
    constexpr const char *export_name = "veltrane-fake-gem";

    template <class T>
    T &find_by_id(std::vector<T> &items, std::uint32_t id) {
      for (auto &item : items) {
        if (item.id == id) {
          return item;
        }
      }
      throw std::out_of_range("no such object " + std::to_string(id));
    }

    template <class T>
    T *lookup(std::vector<T> &items, std::uint32_t id) {
      for (auto &item : items) {
        if (item.id == id) {
          return &item;
        }
      }
      return nullptr;
    }

  }  // namespace

  bool sys_admin_effective() {
    cap_t state = cap_get_proc();
    cap_flag_value_t value = CAP_CLEAR;
    cap_get_flag(state, CAP_SYS_ADMIN, CAP_EFFECTIVE, &value);
    cap_free(state);
    return value == CAP_SET;
  }

  fake_plane &fake_card::plane(std::uint32_t id) {
    return find_by_id(planes, id);
  }
  fake_framebuffer &fake_card::framebuffer(std::uint32_t id) {
    return find_by_id(framebuffers, id);
  }
  fake_crtc &fake_card::crtc(std::uint32_t id) {
    return find_by_id(crtcs, id);
  }
  fake_connector &fake_card::connector(std::uint32_t id) {
    return find_by_id(connectors, id);
  }

  void fake_card::set(std::vector<fake_property> &properties, const std::string &name, std::uint64_t value) {
    for (auto &property : properties) {
      if (property.name == name) {
        property.value = value;
        return;
      }
    }
    properties.push_back({name, value});
  }

  void fake_card::remove(std::vector<fake_property> &properties, const std::string &name) {
    std::erase_if(properties, [&](const fake_property &property) { return property.name == name; });
  }

  fake_card one_monitor_card(const std::string &name, std::uint32_t connector_type, std::uint32_t x, std::uint32_t y,
                             std::uint32_t width, std::uint32_t height) {
    fake_card card;
    card.name = name;
    card.crtcs.push_back({40, x, y, width, height});
    card.encoders.push_back({20, 40});
    card.connectors.push_back({30, connector_type, 20, {}});
    card.planes.push_back({10, 40, 100, 1, {{"type", DRM_PLANE_TYPE_PRIMARY}, {"rotation", DRM_MODE_ROTATE_0}},
                           {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888}});
    fake_framebuffer framebuffer;
    framebuffer.id = 100;
    framebuffer.width = x + width;
    framebuffer.height = y + height;
    framebuffer.handles[0] = 1;
    framebuffer.pitches[0] = framebuffer.width * 4;
    card.framebuffers.push_back(framebuffer);
    std::vector<std::uint8_t> pixels(std::size_t {framebuffer.pitches[0]} * framebuffer.height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      pixels[i] = static_cast<std::uint8_t>(i * 7);
    }
    card.buffers[1] = std::move(pixels);
    return card;
  }

  void add_cursor_plane(fake_card &card, std::uint32_t size, std::uint32_t source_size) {
    card.planes.push_back({11,
                           40,
                           200,
                           1,
                           {{"type", DRM_PLANE_TYPE_CURSOR},
                            {"CRTC_X", 100},
                            {"CRTC_Y", 50},
                            {"CRTC_W", size},
                            {"CRTC_H", size},
                            {"SRC_X", 0},
                            {"SRC_Y", 0},
                            {"SRC_W", std::uint64_t {source_size} << 16},
                            {"SRC_H", std::uint64_t {source_size} << 16}},
                           {DRM_FORMAT_ARGB8888}});
    fake_framebuffer cursor;
    cursor.id = 200;
    cursor.width = size;
    cursor.height = size;
    cursor.format = DRM_FORMAT_ARGB8888;
    cursor.handles[0] = 2;
    cursor.pitches[0] = size * 4;
    card.framebuffers.push_back(cursor);
    std::vector<std::uint8_t> pixels(std::size_t {size} * size * 4);
    for (std::uint32_t y = 0; y < size; ++y) {
      for (std::uint32_t x = 0; x < size; ++x) {
        std::uint32_t word = 0xff000000u | (y << 8) | x;
        std::memcpy(pixels.data() + (std::size_t {y} * size + x) * 4, &word, 4);
      }
    }
    card.buffers[2] = std::move(pixels);
  }

  namespace calls {
    fake_card *card_of(int fd) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      if (ec || !installed) {
        return nullptr;
      }
      auto name = target.filename().string();
      for (auto &card : installed->cards()) {
        if (card.name == name) {
          return &card;
        }
      }
      return nullptr;
    }

    template <class T>
    T *fail(int error) {
      errno = error;
      return nullptr;
    }

    drmVersionPtr get_version(int fd) {
      auto card = card_of(fd);
      if (!card) {
        return fail<drmVersion>(ENODEV);
      }
      auto version = new drmVersion {};
      version->name_len = static_cast<int>(card->driver.size());
      version->name = ::strdup(card->driver.c_str());
      return version;
    }
    void free_version(drmVersionPtr version) {
      std::free(version->name);
      delete version;
    }

    char *get_render_device_name(int fd) {
      auto card = card_of(fd);
      if (!card || !card->render_node) {
        return nullptr;
      }
      return ::strdup(installed->path_of(installed->render_name(*card)).c_str());
    }

    int set_client_cap(int fd, std::uint64_t capability, std::uint64_t) {
      auto card = card_of(fd);
      bool supported = card && ((capability == DRM_CLIENT_CAP_UNIVERSAL_PLANES && card->universal_planes) ||
                                (capability == DRM_CLIENT_CAP_ATOMIC && card->atomic));
      if (!supported) {
        errno = EINVAL;
        return -1;
      }
      return 0;
    }

    drmModePlaneResPtr get_plane_resources(int fd) {
      auto card = card_of(fd);
      if (!card || !card->plane_resources) {
        return fail<drmModePlaneRes>(EINVAL);
      }
      auto resources = new drmModePlaneRes {};
      resources->count_planes = static_cast<std::uint32_t>(card->planes.size());
      resources->planes = new std::uint32_t[card->planes.size() + 1];
      for (std::size_t i = 0; i < card->planes.size(); ++i) {
        resources->planes[i] = card->planes[i].id;
      }
      return resources;
    }
    void free_plane_resources(drmModePlaneResPtr resources) {
      delete[] resources->planes;
      delete resources;
    }

    drmModePlanePtr get_plane(int fd, std::uint32_t id) {
      auto card = card_of(fd);
      auto found = card ? lookup(card->planes, id) : nullptr;
      if (!found || !found->readable) {
        return fail<drmModePlane>(ENOENT);
      }
      auto plane = new drmModePlane {};
      plane->plane_id = found->id;
      plane->crtc_id = found->crtc_id;
      plane->fb_id = found->fb_id;
      plane->possible_crtcs = found->possible_crtcs;
      plane->count_formats = static_cast<std::uint32_t>(found->formats.size());
      plane->formats = new std::uint32_t[found->formats.size() + 1];
      std::copy(found->formats.begin(), found->formats.end(), plane->formats);
      return plane;
    }
    void free_plane(drmModePlanePtr plane) {
      delete[] plane->formats;
      delete plane;
    }

    // A property's id names its object and its place: the name is looked up again.
    constexpr std::uint32_t property_id(std::uint32_t object, std::size_t index) {
      return (object << 8) | static_cast<std::uint32_t>(index + 1);
    }

    std::vector<fake_property> *properties_of(fake_card &card, std::uint32_t id, std::uint32_t type) {
      if (type == DRM_MODE_OBJECT_PLANE) {
        if (auto plane = lookup(card.planes, id)) {
          return &plane->properties;
        }
      }
      if (type == DRM_MODE_OBJECT_CONNECTOR) {
        if (auto connector = lookup(card.connectors, id)) {
          return &connector->properties;
        }
      }
      return nullptr;
    }

    drmModeObjectPropertiesPtr get_object_properties(int fd, std::uint32_t id, std::uint32_t type) {
      auto card = card_of(fd);
      auto properties = card ? properties_of(*card, id, type) : nullptr;
      if (!properties) {
        return fail<drmModeObjectProperties>(ENOENT);
      }
      auto list = new drmModeObjectProperties {};
      list->count_props = static_cast<std::uint32_t>(properties->size());
      list->props = new std::uint32_t[properties->size() + 1];
      list->prop_values = new std::uint64_t[properties->size() + 1];
      for (std::size_t i = 0; i < properties->size(); ++i) {
        list->props[i] = property_id(id, i);
        list->prop_values[i] = (*properties)[i].value;
      }
      return list;
    }
    void free_object_properties(drmModeObjectPropertiesPtr list) {
      delete[] list->props;
      delete[] list->prop_values;
      delete list;
    }

    drmModePropertyPtr get_property(int fd, std::uint32_t id) {
      auto card = card_of(fd);
      if (!card) {
        return fail<drmModePropertyRes>(ENOENT);
      }
      auto object = id >> 8;
      auto index = (id & 0xff) - 1;
      for (auto type : {DRM_MODE_OBJECT_PLANE, DRM_MODE_OBJECT_CONNECTOR}) {
        auto properties = properties_of(*card, object, type);
        if (properties && index < properties->size()) {
          const auto &property = (*properties)[index];
          if (!property.readable) {
            return fail<drmModePropertyRes>(ENOENT);
          }
          auto record = new drmModePropertyRes {};
          record->prop_id = id;
          std::strncpy(record->name, property.name.c_str(), DRM_PROP_NAME_LEN - 1);
          return record;
        }
      }
      return fail<drmModePropertyRes>(ENOENT);
    }
    void free_property(drmModePropertyPtr property) {
      delete property;
    }

    drmModePropertyBlobPtr get_property_blob(int fd, std::uint32_t id) {
      auto card = card_of(fd);
      if (!card || !card->blobs.contains(id)) {
        return fail<drmModePropertyBlobRes>(ENOENT);
      }
      const auto &bytes = card->blobs[id];
      auto blob = new drmModePropertyBlobRes {};
      blob->id = id;
      blob->length = static_cast<std::uint32_t>(bytes.size());
      auto data = new std::uint8_t[bytes.size() + 1];
      std::copy(bytes.begin(), bytes.end(), data);
      blob->data = data;
      return blob;
    }
    void free_property_blob(drmModePropertyBlobPtr blob) {
      delete[] static_cast<std::uint8_t *>(blob->data);
      delete blob;
    }

    drmModeResPtr get_resources(int fd) {
      auto card = card_of(fd);
      if (!card) {
        return fail<drmModeRes>(ENODEV);
      }
      auto resources = new drmModeRes {};
      resources->count_crtcs = static_cast<int>(card->crtcs.size());
      resources->crtcs = new std::uint32_t[card->crtcs.size() + 1];
      for (std::size_t i = 0; i < card->crtcs.size(); ++i) {
        resources->crtcs[i] = card->crtcs[i].id;
      }
      resources->count_connectors = static_cast<int>(card->connectors.size());
      resources->connectors = new std::uint32_t[card->connectors.size() + 1];
      for (std::size_t i = 0; i < card->connectors.size(); ++i) {
        resources->connectors[i] = card->connectors[i].id;
      }
      return resources;
    }
    void free_resources(drmModeResPtr resources) {
      delete[] resources->crtcs;
      delete[] resources->connectors;
      delete resources;
    }

    drmModeConnectorPtr get_connector(int fd, std::uint32_t id) {
      auto card = card_of(fd);
      auto found = card ? lookup(card->connectors, id) : nullptr;
      if (!found) {
        return fail<drmModeConnector>(ENOENT);
      }
      auto connector = new drmModeConnector {};
      connector->connector_id = found->id;
      connector->connector_type = found->type;
      connector->encoder_id = found->encoder_id;
      connector->connection = DRM_MODE_CONNECTED;
      return connector;
    }
    void free_connector(drmModeConnectorPtr connector) {
      delete connector;
    }

    drmModeEncoderPtr get_encoder(int fd, std::uint32_t id) {
      auto card = card_of(fd);
      auto found = card ? lookup(card->encoders, id) : nullptr;
      if (!found) {
        return fail<drmModeEncoder>(ENOENT);
      }
      auto encoder = new drmModeEncoder {};
      encoder->encoder_id = found->id;
      encoder->crtc_id = found->crtc_id;
      return encoder;
    }
    void free_encoder(drmModeEncoderPtr encoder) {
      delete encoder;
    }

    drmModeCrtcPtr get_crtc(int fd, std::uint32_t id) {
      auto card = card_of(fd);
      auto found = card ? lookup(card->crtcs, id) : nullptr;
      if (!found || !found->readable) {
        return fail<drmModeCrtc>(ENOENT);
      }
      auto crtc = new drmModeCrtc {};
      crtc->crtc_id = found->id;
      crtc->x = found->x;
      crtc->y = found->y;
      crtc->width = found->width;
      crtc->height = found->height;
      crtc->mode_valid = 1;
      return crtc;
    }
    void free_crtc(drmModeCrtcPtr crtc) {
      delete crtc;
    }

    drmModeFB2Ptr get_fb2(int fd, std::uint32_t id) {
      installed->sys_admin_in_framebuffer_queries.push_back(sys_admin_effective());
      auto card = card_of(fd);
      auto found = card ? lookup(card->framebuffers, id) : nullptr;
      if (!found) {
        return fail<drmModeFB2>(ENOENT);
      }
      if (found->legacy_only) {
        return fail<drmModeFB2>(EINVAL);
      }
      auto fb = new drmModeFB2 {};
      fb->fb_id = found->id;
      fb->width = found->width;
      fb->height = found->height;
      fb->pixel_format = found->format;
      fb->modifier = found->modifier;
      fb->flags = found->flags;
      std::copy(found->handles.begin(), found->handles.end(), fb->handles);
      std::copy(found->pitches.begin(), found->pitches.end(), fb->pitches);
      std::copy(found->offsets.begin(), found->offsets.end(), fb->offsets);
      return fb;
    }
    void free_fb2(drmModeFB2Ptr fb) {
      delete fb;
    }

    drmModeFBPtr get_fb(int fd, std::uint32_t id) {
      installed->sys_admin_in_framebuffer_queries.push_back(sys_admin_effective());
      auto card = card_of(fd);
      auto found = card ? lookup(card->framebuffers, id) : nullptr;
      if (!found) {
        return fail<drmModeFB>(ENOENT);
      }
      auto fb = new drmModeFB {};
      fb->fb_id = found->id;
      fb->width = found->width;
      fb->height = found->height;
      fb->pitch = found->pitches[0];
      fb->bpp = 32;
      fb->depth = 24;
      fb->handle = found->handles[0];
      return fb;
    }
    void free_fb(drmModeFBPtr fb) {
      delete fb;
    }

    int prime_handle_to_fd(int fd, std::uint32_t handle, std::uint32_t flags, int *out) {
      installed->export_flags.push_back(flags);
      auto card = card_of(fd);
      if (!card || !card->buffers.contains(handle)) {
        errno = ENOENT;
        return -1;
      }
      const auto &bytes = card->buffers[handle];
      int exported = ::memfd_create(export_name, 0);
      if (exported < 0 || ::write(exported, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return -1;
      }
      if (flags & DRM_CLOEXEC) {
        ::fcntl(exported, F_SETFD, FD_CLOEXEC);
      }
      *out = exported;
      return 0;
    }

    int ioctl(int, unsigned long, void *) {
      errno = ENOTTY;
      return -1;
    }

    std::vector<std::string> list_directory(const std::string &) {
      return installed->entries();
    }
  }  // namespace calls

  fake_drm::fake_drm(): saved_calls_(platf::kms::drm), saved_directory_(platf::kms::dri_directory) {
    installed = this;
    platf::kms::dri_directory = directory_.path().string();
    entries_ = {".", ".."};
    platf::kms::drm = {
      .get_version = &calls::get_version,
      .free_version = &calls::free_version,
      .get_render_device_name = &calls::get_render_device_name,
      .set_client_cap = &calls::set_client_cap,
      .get_plane_resources = &calls::get_plane_resources,
      .free_plane_resources = &calls::free_plane_resources,
      .get_plane = &calls::get_plane,
      .free_plane = &calls::free_plane,
      .get_object_properties = &calls::get_object_properties,
      .free_object_properties = &calls::free_object_properties,
      .get_property = &calls::get_property,
      .free_property = &calls::free_property,
      .get_property_blob = &calls::get_property_blob,
      .free_property_blob = &calls::free_property_blob,
      .get_resources = &calls::get_resources,
      .free_resources = &calls::free_resources,
      .get_connector = &calls::get_connector,
      .free_connector = &calls::free_connector,
      .get_encoder = &calls::get_encoder,
      .free_encoder = &calls::free_encoder,
      .get_crtc = &calls::get_crtc,
      .free_crtc = &calls::free_crtc,
      .get_fb2 = &calls::get_fb2,
      .free_fb2 = &calls::free_fb2,
      .get_fb = &calls::get_fb,
      .free_fb = &calls::free_fb,
      .prime_handle_to_fd = &calls::prime_handle_to_fd,
      .ioctl = &calls::ioctl,
      .list_directory = &calls::list_directory,
    };
  }

  fake_drm::~fake_drm() {
    platf::kms::drm = saved_calls_;
    platf::kms::dri_directory = saved_directory_;
    installed = nullptr;
  }

  std::string fake_drm::render_name(const fake_card &card) const {
    for (std::size_t i = 0; i < cards_.size(); ++i) {
      if (&cards_[i] == &card) {
        return "renderD" + std::to_string(128 + i);
      }
    }
    return "renderD255";
  }

  fake_card &fake_drm::add(fake_card card) {
    cards_.push_back(std::move(card));
    auto &added = cards_.back();
    std::ofstream {directory_ / added.name};
    std::ofstream {directory_ / render_name(added)};
    entries_.push_back(added.name);
    entries_.push_back(render_name(added));
    return added;
  }

  fake_card &fake_drm::card(std::string_view name) {
    for (auto &card : cards_) {
      if (card.name == name) {
        return card;
      }
    }
    throw std::out_of_range("no such card");
  }

  void fake_drm::add_entry(const std::string &name) {
    entries_.push_back(name);
  }

  int fake_drm::open_exports() {
    int open = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (!ec && target.string().find(export_name) != std::string::npos) {
        ++open;
      }
    }
    return open;
  }

}  // namespace test_support
