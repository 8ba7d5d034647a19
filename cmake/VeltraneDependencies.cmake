# Every system library the tree links is found here, once.
find_package(Threads REQUIRED)
set(Boost_USE_STATIC_LIBS OFF)
# FindBoost warns once per component for a Boost newer than its table
# (1.80); the dependencies it takes for these components still hold.
set(Boost_NO_WARN_NEW_VERSIONS ON)
add_compile_definitions(BOOST_ALL_DYN_LINK BOOST_ASIO_NO_DEPRECATED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS log log_setup filesystem thread locale program_options)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)

if(VELTRANE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # The virtual DualSense's checksums are checked against zlib's crc32.
  find_package(ZLIB REQUIRED)
endif()
if(VELTRANE_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(AVUTIL REQUIRED IMPORTED_TARGET libavutil)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec)
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale)
pkg_check_modules(LIBXCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
# The X11 display-mode control calls Xlib and XRandR directly (capture opens
# its X11 libraries at run time instead).
pkg_check_modules(XRANDR REQUIRED IMPORTED_TARGET x11 xrandr)
# The clipboard helper program owns the X11 selection through libxcb.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)

# GPU interop: libva is linked; EGL, OpenGL, GBM and the CUDA driver are
# opened at run time, so only their headers are used.
pkg_check_modules(LIBVA REQUIRED IMPORTED_TARGET libva libva-drm)
pkg_check_modules(LIBDRM REQUIRED IMPORTED_TARGET libdrm)
pkg_check_modules(GPU_HEADERS REQUIRED egl gl gbm ffnvcodec)

# wlroots capture: the Wayland client library and the protocol descriptions
# its code is generated from; libcap raises CAP_SYS_ADMIN around the KMS
# framebuffer reads. The test compositor is a libwayland-server program.
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT WAYLAND_PROTOCOLS_DIR OR NOT WAYLAND_SCANNER)
  message(FATAL_ERROR "wayland-protocols and wayland-scanner (libwayland-dev) are needed")
endif()
pkg_check_modules(LIBCAP REQUIRED IMPORTED_TARGET libcap)
if(VELTRANE_TESTS)
  pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
endif()

# Intel ISA-L is only the comparison baseline of the erasure-codec benchmark.
if(VELTRANE_BENCH)
  pkg_check_modules(ISAL IMPORTED_TARGET libisal)
  # The video path benchmark paints its changing desktop with Xlib and reads
  # it back with MIT-SHM for the ceiling of the X server itself.
  pkg_check_modules(X11 IMPORTED_TARGET x11 xext)
endif()

# Host services: the tray (GTK 3, Ayatana AppIndicator, libnotify) and UPnP.
# Avahi is opened at run time and needs no development files.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)

# VM hosting: domains, networks and snapshots through libvirt.
pkg_check_modules(LIBVIRT REQUIRED IMPORTED_TARGET libvirt)
