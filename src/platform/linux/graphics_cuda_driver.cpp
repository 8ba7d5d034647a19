// The CUDA driver: loading it, its error reports, the DRM node of a device
// and the streams the conversions run on.

#include "graphics_cuda.h"

#include "foundation/logging.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>

namespace cuda {

  CudaFunctions *driver_table = nullptr;
  CUresult (*device_get_pci_bus_id)(char *, int, CUdevice) = nullptr;

  namespace detail {
    // Formats into a fixed buffer, so a message is cut at 255 characters. Trailing newlines are
    // dropped because the log writes whole lines of its own.
    void log_loader_message(const char *format, ...) {
      char text[256];
      va_list args;
      va_start(args, format);
      std::vsnprintf(text, sizeof(text), format, args);
      va_end(args);
      std::string_view line {text};
      while (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
      }
      BOOST_LOG(debug_log) << line;
    }
  }  // namespace detail

  namespace {
    // The table stays loaded once loaded: devices and displays made from it
    // may be in use on other threads.
    std::mutex load_mutex;
  }  // namespace

  // The lock covers only the one-time loading of the table. Later calls find it filled and go
  // straight to cuInit, whose result is what they return.
  int load_driver() {
    {
      std::lock_guard lock {load_mutex};
      if (!driver_table) {
        if (auto status = cuda_load_functions(&driver_table, nullptr); status != 0) {
          BOOST_LOG(error_log) << "Couldn't load cuda: " << status;
          return -1;
        }
        // Gives null when the library has no such symbol. That does not fail the load;
        // open_device_drm_node checks for it before use.
        device_get_pci_bus_id =
          reinterpret_cast<decltype(device_get_pci_bus_id)>(dlsym(driver_table->lib, "cuDeviceGetPCIBusId"));
      }
    }
    return check_driver_result(driver_table->cuInit(0), "Couldn't initialize cuda: ");
  }

  int check_driver_result(CUresult result, std::string_view prefix) {
    if (result == CUDA_SUCCESS) {
      return 0;
    }
    const char *name = nullptr;
    const char *description = nullptr;
    // The error texts come from the driver itself, so without a table the line falls back to
    // "unknown error" and an empty description.
    if (driver_table) {
      driver_table->cuGetErrorName(result, &name);
      driver_table->cuGetErrorString(result, &description);
    }
    BOOST_LOG(error_log) << prefix << (name ? name : "unknown error") << ':' << (description ? description : "");
    return -1;
  }

  // Reads its texts from the runtime's table, because runtime error codes are numbered apart from
  // the driver's and must not go through check_driver_result.
  int check_runtime_result(runtime::error_t result, std::string_view prefix) {
    if (result == 0) {
      return 0;
    }
    const char *name = runtime::calls.error_name(result);
    const char *description = runtime::calls.error_string(result);
    BOOST_LOG(error_log) << prefix << (name ? name : "unknown error") << ':' << (description ? description : "");
    return -1;
  }

  // Goes from device index to PCI bus ID, then to the sysfs directory of that PCI device, and
  // opens the card listed there. The driver table is used unchecked, so load_driver must have
  // succeeded. The caller owns the descriptor returned.
  int open_device_drm_node(int device_index) {
    CUdevice device;
    if (check_driver_result(driver_table->cuDeviceGet(&device, device_index), "Couldn't get CUDA device: ")) {
      return -1;
    }
    if (!device_get_pci_bus_id) {
      BOOST_LOG(error_log) << "Couldn't get CUDA device PCI bus ID: the driver lacks cuDeviceGetPCIBusId";
      return -1;
    }
    // Room for the 12 characters of an ID such as 0000:01:00.0 and the terminator.
    char bus_id[13] {};
    if (check_driver_result(device_get_pci_bus_id(bus_id, sizeof(bus_id), device),
                            "Couldn't get CUDA device PCI bus ID: ")) {
      return -1;
    }
    // The driver's last byte is its terminator; a full buffer still ends here.
    bus_id[sizeof(bus_id) - 1] = '\0';
    BOOST_LOG(debug_log) << "Found CUDA device with PCI bus ID: " << bus_id;
    // The driver reports upper-case hexadecimal; sysfs uses lower case.
    std::transform(std::begin(bus_id), std::end(bus_id), std::begin(bus_id),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });

    char path[4096];
    // An ID reported as 0000:0A:00.0 is looked up as /sys/bus/pci/devices/0000:0a:00.0/drm, since
    // the path is case-sensitive.
    std::snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s/drm", bus_id);
    try {
      // The iterator throws when the directory is absent, for instance when no DRM driver is bound
      // to the device; the handler logs that and control goes on to the -1 at the end.
      for (const auto &entry : std::filesystem::directory_iterator {path}) {
        auto name = entry.path().filename().string();
        // Takes card0 and passes over renderD128, which is a render node and not the primary one.
        if (name.starts_with("card")) {
          BOOST_LOG(debug_log) << "Found DRM primary node: " << name;
          // The first match decides. If opening it fails, the -1 goes straight back with errno set
          // by open.
          return ::open(("/dev/dri/" + name).c_str(), O_RDWR | O_CLOEXEC);
        }
      }
    }
    catch (const std::filesystem::filesystem_error &e) {
      BOOST_LOG(error_log) << "Failed to read sysfs: " << e.code().message();
    }
    BOOST_LOG(error_log) << "Unable to find DRM device with PCI bus ID: " << bus_id;
    return -1;
  }

  // Called by unique_ptr for non-null streams only, so an empty handle never gets here.
  void stream_deleter::operator()(CUstream stream) const {
    check_runtime_result(runtime::calls.stream_destroy(stream), "Couldn't free cuda stream: ");
  }

  // The raw handle is wrapped only after success, so a failed call leaves nothing to destroy.
  stream_t make_stream() {
    CUstream stream = nullptr;
    if (check_runtime_result(runtime::calls.stream_create(&stream), "Couldn't create cuda stream: ")) {
      return {};
    }
    return stream_t {stream};
  }

}  // namespace cuda
