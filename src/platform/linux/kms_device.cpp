/*
 * Wraps an opened DRM card and the queries made on it, with the libdrm calls going through one
 * function table. A device is opened first, which fills the card descriptor, the render descriptor
 * and the plane list that everything else reads. A walker borrows that list and yields planes; a
 * plane goes to the framebuffer query, whose GEM handles then go to the export call on the same
 * device. Failed reads come back as empty holders, empty optionals or -1, and several callers read
 * errno straight afterwards, so cleanup must not disturb it.
 */
#include "kms_device.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "platform/common.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <drm_fourcc.h>

namespace platf::kms {

  namespace {
    // The names come back as readdir gives them: unsorted and with "." and ".." among them, so
    // callers have to filter.
    std::vector<std::string> read_directory(const std::string &path) {
      std::vector<std::string> names;
      if (auto *dir = ::opendir(path.c_str())) {
        while (auto *entry = ::readdir(dir)) {
          names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
      }
      return names;
    }

    // strerror may reuse its buffer on a later call; the returned string is a copy that stays
    // valid.
    std::string error_text(int error) {
      return std::strerror(error);
    }

    // The 0 is the lowest number allowed for the copy, so the kernel picks the first free
    // descriptor. Gives -1 on failure.
    int duplicate(int fd) {
      return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }

    // Takes the descriptor by reference and resets it to -1, so closing twice is harmless and
    // cannot hit a number the kernel has since given to something else.
    void close_fd(int &fd) {
      if (fd >= 0) {
        ::close(fd);
      }
      fd = -1;
    }

    struct version_deleter {
      void operator()(drmVersion *version) const { drm.free_version(version); }
    };
    using version_t = std::unique_ptr<drmVersion, version_deleter>;
  }  // namespace

  // Designated initialisers have to follow the order in which drm_calls declares its members, and
  // an entry left out would be a null pointer. The deleters look their free function up here at
  // the moment of release, so a replaced table has to stay in place until the records read through
  // it are gone.
  drm_calls drm {
    .get_version = &::drmGetVersion,
    .free_version = &::drmFreeVersion,
    .get_render_device_name = &::drmGetRenderDeviceNameFromFd,
    .set_client_cap = &::drmSetClientCap,
    .get_plane_resources = &::drmModeGetPlaneResources,
    .free_plane_resources = &::drmModeFreePlaneResources,
    .get_plane = &::drmModeGetPlane,
    .free_plane = &::drmModeFreePlane,
    .get_object_properties = &::drmModeObjectGetProperties,
    .free_object_properties = &::drmModeFreeObjectProperties,
    .get_property = &::drmModeGetProperty,
    .free_property = &::drmModeFreeProperty,
    .get_property_blob = &::drmModeGetPropertyBlob,
    .free_property_blob = &::drmModeFreePropertyBlob,
    .get_resources = &::drmModeGetResources,
    .free_resources = &::drmModeFreeResources,
    .get_connector = &::drmModeGetConnector,
    .free_connector = &::drmModeFreeConnector,
    .get_encoder = &::drmModeGetEncoder,
    .free_encoder = &::drmModeFreeEncoder,
    .get_crtc = &::drmModeGetCrtc,
    .free_crtc = &::drmModeFreeCrtc,
    .get_fb2 = &::drmModeGetFB2,
    .free_fb2 = &::drmModeFreeFB2,
    .get_fb = &::drmModeGetFB,
    .free_fb = &::drmModeFreeFB,
    .prime_handle_to_fd = &::drmPrimeHandleToFD,
    .ioctl = &::drmIoctl,
    .list_directory = &read_directory,
  };
  std::string dri_directory = "/dev/dri";

  // Raising works only when the permitted set already holds the capability; otherwise cap_set_proc
  // refuses. The state is returned even after a failure, since drop_sys_admin has to free it, and
  // it is null when cap_get_proc itself failed.
  cap_t raise_sys_admin() {
    cap_t state = cap_get_proc();
    cap_value_t sys_admin[] = {CAP_SYS_ADMIN};
    if (!state || cap_set_flag(state, CAP_EFFECTIVE, 1, sys_admin, CAP_SET) || cap_set_proc(state)) {
      // The call that needed the privilege fails on its own.
      BOOST_LOG(error_log) << "Failed to gain CAP_SYS_ADMIN";
    }
    return state;
  }

  // Clears the flag whatever its value was before the raise, so an inner scope that ends also
  // takes the capability away from a scope around it.
  void drop_sys_admin(cap_t state) {
    if (!state) {
      BOOST_LOG(error_log) << "Failed to drop CAP_SYS_ADMIN";
      return;
    }
    cap_value_t sys_admin[] = {CAP_SYS_ADMIN};
    if (cap_set_flag(state, CAP_EFFECTIVE, 1, sys_admin, CAP_CLEAR) || cap_set_proc(state)) {
      BOOST_LOG(error_log) << "Failed to drop CAP_SYS_ADMIN";
    }
    // Reached after a failed clear as well, so a non-null state is freed on both paths.
    cap_free(state);
  }

  // An empty result means the property is absent, which differs from a property whose value is 0.
  // Pairs without a record are skipped because they have no name to compare.
  std::optional<std::uint64_t> property_value(const property_list &properties, std::string_view name) {
    for (const auto &[property, value] : properties) {
      if (property && std::string_view {property->name} == name) {
        return value;
      }
    }
    return std::nullopt;
  }

  // A failed read gives an empty holder, which frees nothing, and leaves errno for the caller to
  // report. The three readers below behave the same way.
  plane_t get_plane(int fd, std::uint32_t plane_id) {
    return plane_t {drm.get_plane(fd, plane_id)};
  }

  crtc_t get_crtc(int fd, std::uint32_t crtc_id) {
    return crtc_t {drm.get_crtc(fd, crtc_id)};
  }

  resources_t get_resources(int fd) {
    return resources_t {drm.get_resources(fd)};
  }

  blob_t get_property_blob(int fd, std::uint32_t blob_id) {
    return blob_t {drm.get_property_blob(fd, blob_id)};
  }

  // The source is left with -1 in both descriptors, so its destructor closes nothing that now
  // belongs to this object.
  kms_device::kms_device(kms_device &&other) noexcept:
      fd(std::exchange(other.fd, -1)),
      render_fd(std::exchange(other.render_fd, -1)),
      plane_resources(std::move(other.plane_resources)) {}

  kms_device &kms_device::operator=(kms_device &&other) noexcept {
    if (this != &other) {
      // What this object held has to go before the new values overwrite it, or its descriptors
      // would leak. The self-check above keeps a self-move from closing the card it is meant to
      // keep.
      release();
      fd = std::exchange(other.fd, -1);
      render_fd = std::exchange(other.render_fd, -1);
      plane_resources = std::move(other.plane_resources);
    }
    return *this;
  }

  kms_device::~kms_device() {
    release();
  }

  void kms_device::release() {
    plane_resources.reset();
    close_fd(render_fd);
    close_fd(fd);
  }

  int kms_device::open(const std::string &path) {
    // Holds the capability until the function returns, so the client capability and plane list
    // calls run with it too.
    sys_admin_scope admin;
    // Lets one object be opened repeatedly: an earlier card is closed first, and a failure below
    // cannot leave old descriptors mixed with new ones.
    release();

    // Close-on-exec: applications the host launches get no handle on the card.
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      BOOST_LOG(error_log) << "Couldn't open: " << path << ": " << error_text(errno);
      return -1;
    }

    {
      version_t version {drm.get_version(fd)};
      BOOST_LOG(info_log) << path << " -> " << (version && version->name ? version->name : "UNKNOWN");
    }

    if (char *render_name = drm.get_render_device_name(fd)) {
      BOOST_LOG(debug_log) << "Opening render node: " << render_name;
      render_fd = ::open(render_name, O_RDWR | O_CLOEXEC);
      if (render_fd < 0) {
        BOOST_LOG(warning_log) << "Couldn't open render node: " << render_name << ": " << error_text(errno);
        // Falls back to the card itself under a second descriptor, so that release() closes two
        // separate numbers instead of the same one twice.
        render_fd = duplicate(fd);
      }
      // libdrm allocates the name with malloc and leaves it to the caller to free.
      std::free(render_name);
    }
    else {
      BOOST_LOG(warning_log) << "No render device name for: " << path;
      render_fd = duplicate(fd);
    }

    // Without this capability the kernel lists only overlay planes, hiding the primary and cursor
    // planes that capture looks for.
    if (drm.set_client_cap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1)) {
      BOOST_LOG(error_log) << "GPU driver doesn't support universal planes: " << path;
      return -1;
    }
    if (drm.set_client_cap(fd, DRM_CLIENT_CAP_ATOMIC, 1)) {
      BOOST_LOG(warning_log) << "GPU driver doesn't support atomic mode-setting: " << path;
      // Missing atomic support is fatal only under X11 when the configuration does not ask for
      // "kms" by name; in other cases the card stays usable with a warning.
      if (platf::window_system == platf::window_system_t::x11 && config::video.capture != "kms") {
        BOOST_LOG(info_log) << "Avoiding KMS capture under X11 due to lack of atomic mode-setting";
        return -1;
      }
      BOOST_LOG(warning_log) << "Cursor capture may fail without atomic mode-setting support!";
    }

    // Has to come after the client capabilities, because they decide which planes the kernel
    // lists.
    plane_resources.reset(drm.get_plane_resources(fd));
    if (!plane_resources) {
      BOOST_LOG(error_log) << "Couldn't get drm plane resources";
      return -1;
    }
    return 0;
  }

  // An unreadable object gives an empty list, so a later lookup by name finds nothing and the
  // callers take their defaults.
  property_list kms_device::object_properties(std::uint32_t id, std::uint32_t type) const {
    property_list list;
    auto *properties = drm.get_object_properties(fd, id, type);
    if (!properties) {
      return list;
    }
    for (std::uint32_t i = 0; i < properties->count_props; ++i) {
      list.emplace_back(property_t {drm.get_property(fd, properties->props[i])}, properties->prop_values[i]);
    }
    drm.free_object_properties(properties);
    return list;
  }

  // A plane whose type cannot be read counts as not being a cursor plane.
  bool kms_device::is_cursor_plane(std::uint32_t plane_id) const {
    auto type = property_value(object_properties(plane_id, DRM_MODE_OBJECT_PLANE), "type");
    return type && *type == DRM_PLANE_TYPE_CURSOR;
  }

  std::uint32_t kms_device::plane_rotation(std::uint32_t plane_id) const {
    auto rotation = property_value(object_properties(plane_id, DRM_MODE_OBJECT_PLANE), "rotation");
    if (!rotation) {
      BOOST_LOG(error_log) << "Failed to determine panel orientation, defaulting to landscape.";
      return DRM_MODE_ROTATE_0;
    }
    return static_cast<std::uint32_t>(*rotation);
  }

  // Follows each connector to its current encoder and from there to the CRTC. Connectors that
  // cannot be read are skipped and take no ordinal.
  std::vector<connector_info> kms_device::scan_connectors(connector_type_counter &counter) const {
    auto resources = get_resources(fd);
    if (!resources) {
      BOOST_LOG(error_log) << "Couldn't get connector resources";
      return {};
    }
    std::vector<connector_info> connectors;
    for (int i = 0; i < resources->count_connectors; ++i) {
      auto *connector = drm.get_connector(fd, resources->connectors[i]);
      if (!connector) {
        continue;
      }
      std::uint32_t crtc_id = 0;
      if (connector->encoder_id) {
        if (auto *encoder = drm.get_encoder(fd, connector->encoder_id)) {
          crtc_id = encoder->crtc_id;
          drm.free_encoder(encoder);
        }
      }
      // Counts connectors without an encoder too. With an empty counter, types A, B, A get the
      // ordinals 1, 1, 2.
      auto ordinal = ++counter[connector->connector_type];
      connectors.push_back({connector->connector_type, crtc_id, ordinal, connector->connector_id});
      drm.free_connector(connector);
    }
    return connectors;
  }

  std::optional<framebuffer_info> kms_device::framebuffer(const drmModePlane &plane) const {
    std::optional<framebuffer_info> info;
    int query_error = 0;
    {
      sys_admin_scope admin;
      if (auto *fb2 = drm.get_fb2(fd, plane.fb_id)) {
        info.emplace();
        info->fb_id = fb2->fb_id;
        info->width = fb2->width;
        info->height = fb2->height;
        info->format = fb2->pixel_format;
        // Without the flag the modifier field carries no meaning. The invalid marker keeps
        // "unknown" apart from 0, which is the linear layout.
        info->modifier = (fb2->flags & DRM_MODE_FB_MODIFIERS) ? fb2->modifier : invalid_modifier;
        // GEM handles are numbers local to this card descriptor, so they can be exported only
        // through the same device.
        std::memcpy(info->handles, fb2->handles, sizeof info->handles);
        std::memcpy(info->pitches, fb2->pitches, sizeof info->pitches);
        std::memcpy(info->offsets, fb2->offsets, sizeof info->offsets);
        drm.free_fb2(fb2);
      }
      else if (auto *fb = drm.get_fb(fd, plane.fb_id)) {
        // Drivers without the extended query show one XRGB8888 buffer.
        info.emplace();
        info->fb_id = fb->fb_id;
        info->width = fb->width;
        info->height = fb->height;
        info->format = DRM_FORMAT_XRGB8888;
        info->handles[0] = fb->handle;
        info->pitches[0] = fb->pitch;
        drm.free_fb(fb);
      }
      else {
        // Saved before the scope ends, because dropping the capability makes calls that may
        // overwrite errno. A successful query leaves 0 here.
        query_error = errno;
      }
    }
    // The caller reports the query's own error, not the capability call's.
    errno = query_error;
    return info;
  }

  int kms_device::export_handle(std::uint32_t handle) const {
    int out = -1;
    if (drm.prime_handle_to_fd(fd, handle, DRM_CLOEXEC, &out)) {
      if (out >= 0) {
        // close may change errno, and callers print the export's own error after a -1.
        int error = errno;
        ::close(out);
        errno = error;
      }
      return -1;
    }
    return out;
  }

  // Borrows pointers into the device's plane list, so the list has to outlive the walk. Without a
  // list all three pointers stay null and the walk ends at once.
  plane_walker::plane_walker(const kms_device &device): fd_(device.fd) {
    if (device.plane_resources) {
      at_ = device.plane_resources->planes;
      end_ = at_ + device.plane_resources->count_planes;
    }
    begin_ = at_;
  }

  // Needed before plane() is used: until then no plane is held and done() is true. Calling it
  // again rewinds to the first plane.
  void plane_walker::start() {
    at_ = begin_;
    read_next();
  }

  void plane_walker::advance() {
    read_next();
  }

  // Drops the current plane, then moves on to the next readable one. When the list runs out
  // nothing is held, which is what done() tests.
  void plane_walker::read_next() {
    current_.reset();
    while (at_ != end_) {
      // Taken before the step, so the logged number counts down: in a list of three, a failure on
      // the first plane logs [3] and on the last [1].
      auto remaining = end_ - at_;
      auto id = *at_++;
      if (auto *plane = drm.get_plane(fd_, id)) {
        current_.reset(plane, drm_deleter<drmModePlane, &drm_calls::free_plane> {});
        return;
      }
      BOOST_LOG(error_log) << "Couldn't get drm plane [" << remaining << "]: " << error_text(errno);
    }
  }

  // Matches by prefix, so longer names that begin this way count as well. An unreadable version
  // gives false.
  bool is_nvidia_driver(int fd) {
    version_t version {drm.get_version(fd)};
    return version && version->name && std::string_view {version->name}.starts_with("nvidia-drm");
  }

  void log_plane(const drmModePlane &plane, const framebuffer_info &framebuffer, const drmModeCrtc *crtc) {
    if (crtc) {
      BOOST_LOG(debug_log) << "crtc(" << crtc->x << ", " << crtc->y << ')';
      BOOST_LOG(debug_log) << "crtc(" << crtc->width << ", " << crtc->height << ')';
      BOOST_LOG(debug_log) << "plane->possible_crtcs == " << plane.possible_crtcs;
    }
    BOOST_LOG(debug_log) << "x(" << plane.x << ") y(" << plane.y << ") crtc_x(" << plane.crtc_x << ") crtc_y("
                         << plane.crtc_y << ") crtc_id(" << plane.crtc_id << ')';
    BOOST_LOG(debug_log) << "Resolution: " << framebuffer.width << 'x' << framebuffer.height
                         << ": Pitch: " << framebuffer.pitches[0] << ": Offset: " << framebuffer.offsets[0];
    std::string formats;
    for (std::uint32_t i = 0; i < plane.count_formats; ++i) {
      if (i) {
        formats += ", ";
      }
      auto format = plane.formats[i];
      // A format code packs four characters, lowest byte first: 0x34325258 comes out as 0x58,
      // 0x52, 0x32, 0x34, which reads "XR24".
      for (int shift = 0; shift < 32; shift += 8) {
        formats += static_cast<char>((format >> shift) & 0xff);
      }
    }
    BOOST_LOG(debug_log) << "Format [" << formats << ']';
  }

}  // namespace platf::kms
