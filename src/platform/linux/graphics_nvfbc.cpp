// The frame-buffer capture library, its session handles and the listing of
// the outputs it can capture.

#include "graphics_nvfbc.h"

#include "foundation/logging.h"
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <mutex>
#include <utility>

namespace cuda::nvfbc {

  namespace {
    // Serialises load_library only. Code that calls through the function table takes no lock, so
    // load_library must have returned 0 before a handle is made.
    std::mutex library_mutex;
    platf::library_handle_t library = nullptr;
    api::NVFBC_API_FUNCTION_LIST functions {};
    // Set only after the instance exists, so a failed attempt leaves it false and the next call to
    // load_library starts from the beginning.
    bool instance_created = false;

    // The table is zeroed until an instance is created, hence the pointer check. A null text
    // becomes an empty string, because streaming a null char pointer to a log is undefined.
    const char *last_error(api::NVFBC_SESSION_HANDLE handle) {
      const char *text = functions.nvFBCGetLastErrorStr ? functions.nvFBCGetLastErrorStr(handle) : nullptr;
      return text ? text : "";
    }

    template <class Params>
    Params version_only() {
      // These records hold just dwVersion, so one braced value fills the whole of Params. A record
      // with more fields needs its own version constant.
      return Params {api::version_only_version};
    }
  }  // namespace

  int load_library() {
    std::lock_guard lock {library_mutex};
    if (instance_created) {
      return 0;
    }
    if (!library) {
      library = platf::load_first_library({"libnvidia-fbc.so.1", "libnvidia-fbc.so"});
      if (!library) {
        return -1;
      }
    }
    api::create_instance_fn create_instance = nullptr;
    if (platf::load_library_symbols(library, {platf::library_symbol("NvFBCCreateInstance", create_instance)}, true)) {
      dlclose(library);
      library = nullptr;
      return -1;
    }
    // The table is cleared and stamped with the API version before the library fills in the
    // pointers.
    functions = {};
    functions.dwVersion = api::NVFBC_VERSION;
    if (create_instance(&functions) != api::NVFBC_SUCCESS) {
      BOOST_LOG(error_log) << "Unable to create NvFBC instance";
      // The pointers are dropped together with the library, since code in a closed library must
      // not be reached through them. Clearing both puts the state back to where a later call can
      // retry.
      functions = {};
      dlclose(library);
      library = nullptr;
      return -1;
    }
    instance_created = true;
    return 0;
  }

  // Zeroing the source's state makes its destructor a no-op, so exactly one object destroys the
  // session handle.
  handle_t::handle_t(handle_t &&other) noexcept:
      state(std::exchange(other.state, 0)), handle(std::exchange(other.handle, 0)) {}

  handle_t &handle_t::operator=(handle_t &&other) noexcept {
    // Without this check a self-move would reset the handle and then take over its own emptied
    // state. For any other source, the handle already held is released before the new one is
    // taken.
    if (this != &other) {
      reset();
      state = std::exchange(other.state, 0);
      handle = std::exchange(other.handle, 0);
    }
    return *this;
  }

  handle_t::~handle_t() {
    reset();
  }

  std::optional<handle_t> handle_t::make() {
    api::NVFBC_CREATE_HANDLE_PARAMS params {};
    params.dwVersion = api::create_handle_version;
    params.bExternallyManagedContext = api::NVFBC_FALSE;
    handle_t made;
    // The state is still 0 here, so when creation fails the destructor of the local object makes
    // no library calls.
    if (functions.nvFBCCreateHandle(&made.handle, &params) != api::NVFBC_SUCCESS) {
      BOOST_LOG(error_log) << "Failed to create session: " << last_error(made.handle);
      return std::nullopt;
    }
    // Marks the handle as owned. The return moves it into the optional, which leaves the local
    // object with state 0 and nothing to destroy.
    made.state = handle_made;
    return made;
  }

  // Returns a copy of the record that callers can index directly: dwOutputNum is at most 5 and
  // every output name is terminated, whatever the library wrote.
  std::optional<api::NVFBC_GET_STATUS_PARAMS> handle_t::status() {
    api::NVFBC_GET_STATUS_PARAMS params {};
    params.dwVersion = api::get_status_version;
    if (functions.nvFBCGetStatus(handle, &params) != api::NVFBC_SUCCESS) {
      BOOST_LOG(error_log) << "Failed to get NvFBC status: " << last_error(handle);
      return std::nullopt;
    }
    // Never trust the driver to stay within the record's outputs.
    if (params.dwOutputNum > api::NVFBC_OUTPUT_MAX) {
      params.dwOutputNum = api::NVFBC_OUTPUT_MAX;
    }
    // Covers all the entries, not just the first dwOutputNum, so a full 128-byte name loses its
    // last character rather than running on into trackedBox.
    for (auto &output : params.outputs) {
      output.name[sizeof(output.name) - 1] = '\0';
    }
    return params;
  }

  int handle_t::start_capture(api::NVFBC_CREATE_CAPTURE_SESSION_PARAMS &params) {
    params.dwVersion = api::create_capture_session_version;
    if (functions.nvFBCCreateCaptureSession(handle, &params) != api::NVFBC_SUCCESS) {
      BOOST_LOG(error_log) << "Failed to start capture session: " << last_error(handle);
      return -1;
    }
    // Recorded before the CUDA set-up, so that if the set-up fails the session is still known and
    // stop_capture or reset will destroy it.
    state |= session_made;
    api::NVFBC_TOCUDA_SETUP_PARAMS setup {api::tocuda_setup_version, api::NVFBC_BUFFER_FORMAT_BGRA};
    if (functions.nvFBCToCudaSetUp(handle, &setup) != api::NVFBC_SUCCESS) {
      BOOST_LOG(error_log) << "Failed to setup cuda interop with nvFBC: " << last_error(handle);
      return -1;
    }
    return 0;
  }

  int handle_t::stop_capture() {
    // Having no session counts as success, which lets restart_session call this before the first
    // session has been started.
    if (!(state & session_made)) {
      return 0;
    }
    auto params = version_only<api::NVFBC_DESTROY_CAPTURE_SESSION_PARAMS>();
    if (functions.nvFBCDestroyCaptureSession(handle, &params) != api::NVFBC_SUCCESS) {
      BOOST_LOG(error_log) << "Couldn't destroy capture session: " << last_error(handle);
      return -1;
    }
    // Reached only when the destroy succeeded; after a failure the bit stays and a later call
    // tries again.
    state &= ~session_made;
    return 0;
  }

  // Tears down in order: capture session, then handle, then the thread's hold on the context.
  // Failures are logged and the remaining steps still run, as the destructor has no way to report
  // them.
  void handle_t::reset() {
    if (!(state & handle_made)) {
      return;
    }
    stop_capture();
    auto bind = version_only<api::NVFBC_BIND_CONTEXT_PARAMS>();
    if (functions.nvFBCBindContext(handle, &bind) != api::NVFBC_SUCCESS) {
      BOOST_LOG(error_log) << "Couldn't bind NvFBC context to current thread: " << last_error(handle);
    }
    auto destroy = version_only<api::NVFBC_DESTROY_HANDLE_PARAMS>();
    if (functions.nvFBCDestroyHandle(handle, &destroy) != api::NVFBC_SUCCESS) {
      BOOST_LOG(error_log) << "Couldn't destroy session handle: " << last_error(handle);
    }
    // Cleared whether or not the destroy worked, so an explicit reset followed by the destructor
    // does the teardown once. The handle value itself is kept because the release below still
    // passes it.
    state &= ~handle_made;
    auto release = version_only<api::NVFBC_RELEASE_CONTEXT_PARAMS>();
    if (functions.nvFBCReleaseContext(handle, &release) != api::NVFBC_SUCCESS) {
      BOOST_LOG(error_log) << "Couldn't release NvFBC context from current thread: " << last_error(handle);
    }
  }

  // Keeps a copy of the handle value, not a reference to the handle_t, so moving the handle_t
  // elsewhere while the binding lives does not affect the release.
  context_binding::context_binding(api::NVFBC_SESSION_HANDLE handle): handle_(handle) {
    auto params = version_only<api::NVFBC_BIND_CONTEXT_PARAMS>();
    if (functions.nvFBCBindContext(handle_, &params) != api::NVFBC_SUCCESS) {
      BOOST_LOG(error_log) << "Couldn't bind NvFBC context to current thread: " << last_error(handle_);
    }
  }

  context_binding::~context_binding() {
    auto params = version_only<api::NVFBC_RELEASE_CONTEXT_PARAMS>();
    if (functions.nvFBCReleaseContext(handle_, &params) != api::NVFBC_SUCCESS) {
      BOOST_LOG(error_log) << "Couldn't release NvFBC context from current thread: " << last_error(handle_);
    }
  }

  std::vector<std::string> list_outputs() {
    // The driver is loaded first; if that fails, the capture library is not tried.
    if (load_driver() || load_library()) {
      return {};
    }
    auto handle = handle_t::make();
    if (!handle) {
      return {};
    }
    auto status = handle->status();
    if (!status) {
      return {};
    }
    // Only logged: the outputs are still listed when the library reports that capture is not
    // possible.
    if (!status->bIsCapturePossible) {
      BOOST_LOG(error_log) << "NVidia driver doesn't support NvFBC screencasting";
    }
    BOOST_LOG(info_log) << "Found [" << status->dwOutputNum << "] outputs";
    BOOST_LOG(info_log) << "Virtual Desktop: " << status->screenSize.w << 'x' << status->screenSize.h;
    BOOST_LOG(info_log) << "XrandR: " << (status->bXRandRAvailable ? "available" : "unavailable");

    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < status->dwOutputNum; ++i) {
      const auto &output = status->outputs[i];
      BOOST_LOG(info_log) << "-- Output --";
      BOOST_LOG(debug_log) << "  ID: " << output.dwId;
      BOOST_LOG(debug_log) << "  Name: " << output.name;
      BOOST_LOG(info_log) << "  Resolution: " << output.trackedBox.w << 'x' << output.trackedBox.h;
      BOOST_LOG(info_log) << "  Offset: " << output.trackedBox.x << 'x' << output.trackedBox.y;
      // The name handed out is the index in the status record, not the output's own name.
      // display_t::init parses it back into the same index, so with two outputs the list is "0"
      // and "1".
      names.push_back(std::to_string(i));
    }
    handle->reset();
    return names;
  }

  // Shared with the display's capture loop.
  namespace detail {
    // A reference to the live table, so a caller sees the pointers that load_library fills in
    // later.
    const api::NVFBC_API_FUNCTION_LIST &function_list() {
      return functions;
    }
    const char *last_error_text(api::NVFBC_SESSION_HANDLE handle) {
      return last_error(handle);
    }
  }  // namespace detail

}  // namespace cuda::nvfbc
