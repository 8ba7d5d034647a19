#pragma once
// The thin layer of the DRM/KMS capture back-end over libdrm and libcap: an
// opened card, CAP_SYS_ADMIN raised only around the reads of other clients'
// framebuffers, property lists, the connector scan, the framebuffer query,
// buffer export and the walk over a card's planes.

#include <xf86drm.h>
#include <xf86drmMode.h>

#include <sys/capability.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platf::kms {

  // libdrm's calls and the listing of the DRM directory, called through this
  // table so tests can put a card of their own behind them.
  struct drm_calls {
    decltype(&::drmGetVersion) get_version;
    decltype(&::drmFreeVersion) free_version;
    decltype(&::drmGetRenderDeviceNameFromFd) get_render_device_name;
    decltype(&::drmSetClientCap) set_client_cap;
    decltype(&::drmModeGetPlaneResources) get_plane_resources;
    decltype(&::drmModeFreePlaneResources) free_plane_resources;
    decltype(&::drmModeGetPlane) get_plane;
    decltype(&::drmModeFreePlane) free_plane;
    decltype(&::drmModeObjectGetProperties) get_object_properties;
    decltype(&::drmModeFreeObjectProperties) free_object_properties;
    decltype(&::drmModeGetProperty) get_property;
    decltype(&::drmModeFreeProperty) free_property;
    decltype(&::drmModeGetPropertyBlob) get_property_blob;
    decltype(&::drmModeFreePropertyBlob) free_property_blob;
    decltype(&::drmModeGetResources) get_resources;
    decltype(&::drmModeFreeResources) free_resources;
    decltype(&::drmModeGetConnector) get_connector;
    decltype(&::drmModeFreeConnector) free_connector;
    decltype(&::drmModeGetEncoder) get_encoder;
    decltype(&::drmModeFreeEncoder) free_encoder;
    decltype(&::drmModeGetCrtc) get_crtc;
    decltype(&::drmModeFreeCrtc) free_crtc;
    decltype(&::drmModeGetFB2) get_fb2;
    decltype(&::drmModeFreeFB2) free_fb2;
    decltype(&::drmModeGetFB) get_fb;
    decltype(&::drmModeFreeFB) free_fb;
    decltype(&::drmPrimeHandleToFD) prime_handle_to_fd;
    decltype(&::drmIoctl) ioctl;
    // Entry names of a directory in directory order; empty when it cannot be read.
    std::vector<std::string> (*list_directory)(const std::string &path);
  };
  extern drm_calls drm;
  // Where the cards are: "/dev/dri".
  extern std::string dri_directory;

  template <class T, void (*drm_calls::*release)(T *)>
  struct drm_deleter {
    void operator()(T *record) const { (drm.*release)(record); }
  };
  using plane_t = std::unique_ptr<drmModePlane, drm_deleter<drmModePlane, &drm_calls::free_plane>>;
  using plane_resources_t =
    std::unique_ptr<drmModePlaneRes, drm_deleter<drmModePlaneRes, &drm_calls::free_plane_resources>>;
  using property_t = std::unique_ptr<drmModePropertyRes, drm_deleter<drmModePropertyRes, &drm_calls::free_property>>;
  using blob_t =
    std::unique_ptr<drmModePropertyBlobRes, drm_deleter<drmModePropertyBlobRes, &drm_calls::free_property_blob>>;
  using resources_t = std::unique_ptr<drmModeRes, drm_deleter<drmModeRes, &drm_calls::free_resources>>;
  using crtc_t = std::unique_ptr<drmModeCrtc, drm_deleter<drmModeCrtc, &drm_calls::free_crtc>>;

  // The calling thread's capability state with CAP_SYS_ADMIN effective.
  cap_t raise_sys_admin();
  // Clears CAP_SYS_ADMIN from the effective set again and frees the state.
  void drop_sys_admin(cap_t state);

  // CAP_SYS_ADMIN effective for the guard's scope, on this thread only.
  class sys_admin_scope {
  public:
    sys_admin_scope(): state_(raise_sys_admin()) {}
    ~sys_admin_scope() { drop_sys_admin(state_); }
    sys_admin_scope(const sys_admin_scope &) = delete;
    sys_admin_scope &operator=(const sys_admin_scope &) = delete;

  private:
    cap_t state_;
  };

  inline constexpr std::uint64_t invalid_modifier = 0x00ffffffffffffffULL;

  // What a plane shows.
  struct framebuffer_info {
    std::uint32_t fb_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = 0;
    std::uint64_t modifier = invalid_modifier;
    std::uint32_t handles[4] = {};
    std::uint32_t pitches[4] = {};
    std::uint32_t offsets[4] = {};
  };

  struct connector_info {
    std::uint32_t type = 0;
    // The CRTC the connector's encoder drives; 0 without one.
    std::uint32_t crtc_id = 0;
    // Among the connectors of its type counted by the same counter, from 1.
    std::uint32_t connector_ordinal = 0;
    std::uint32_t connector_id = 0;
  };

  // Connectors counted per type; one counter over several cards numbers
  // their connectors across the cards.
  using connector_type_counter = std::map<std::uint32_t, std::uint32_t>;

  // An object's properties in the kernel's order; a property whose record
  // cannot be read stays as a pair without one.
  using property_list = std::vector<std::pair<property_t, std::uint64_t>>;

  // The value of the first property of that exact name.
  std::optional<std::uint64_t> property_value(const property_list &properties, std::string_view name);

  // One opened card; releasing it frees the plane resources, then closes the
  // render node, then the card.
  class kms_device {
  public:
    kms_device() = default;
    kms_device(kms_device &&other) noexcept;
    kms_device &operator=(kms_device &&other) noexcept;
    kms_device(const kms_device &) = delete;
    kms_device &operator=(const kms_device &) = delete;
    ~kms_device();

    // 0 when the card is usable for capture, -1 otherwise. A failed open
    // keeps what it opened until the device is released.
    int open(const std::string &path);

    property_list object_properties(std::uint32_t id, std::uint32_t type) const;
    bool is_cursor_plane(std::uint32_t plane_id) const;
    // DRM_MODE_ROTATE_* bits; 0 degrees when the plane does not tell.
    std::uint32_t plane_rotation(std::uint32_t plane_id) const;
    std::vector<connector_info> scan_connectors(connector_type_counter &counter) const;
    // With CAP_SYS_ADMIN raised around the query.
    std::optional<framebuffer_info> framebuffer(const drmModePlane &plane) const;
    // A DMA-BUF descriptor of the GEM handle, closed on exec; -1 on failure.
    int export_handle(std::uint32_t handle) const;

    int fd = -1;
    int render_fd = -1;
    plane_resources_t plane_resources;

  private:
    void release();
  };

  // The card's planes that can be read, in the order of its plane list.
  class plane_walker {
  public:
    explicit plane_walker(const kms_device &device);
    void start();
    void advance();
    bool done() const { return !current_; }
    const drmModePlane &plane() const { return *current_; }
    // A further holder of the current plane.
    std::shared_ptr<drmModePlane> shared_plane() const { return current_; }

  private:
    void read_next();

    int fd_;
    const std::uint32_t *begin_ = nullptr;
    const std::uint32_t *at_ = nullptr;
    const std::uint32_t *end_ = nullptr;
    std::shared_ptr<drmModePlane> current_;
  };

  bool is_nvidia_driver(int fd);

  // Debug lines about a plane, its framebuffer and (when given) its CRTC.
  void log_plane(const drmModePlane &plane, const framebuffer_info &framebuffer, const drmModeCrtc *crtc);

  // Reads a plane, a CRTC, a blob through the table.
  plane_t get_plane(int fd, std::uint32_t plane_id);
  crtc_t get_crtc(int fd, std::uint32_t crtc_id);
  resources_t get_resources(int fd);
  blob_t get_property_blob(int fd, std::uint32_t blob_id);

}  // namespace platf::kms
