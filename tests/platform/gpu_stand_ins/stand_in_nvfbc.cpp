// A stand-in for NVIDIA's frame-buffer capture library "libnvidia-fbc.so.1":
// its entry point fills the function list with calls that answer from a
// script and record what the host asked for.

#include "stand_in_scripts.h"

using namespace cuda::nvfbc::api;

extern "C" {
// Provides a frame-buffer capture library whose behaviour is set by one global script.
// NvFBCCreateInstance hands the caller a table of the local functions below, and from then on each
// call goes through that table, reads its answer from the script and, for many of them, bumps a
// counter. The object has C linkage so that a test can find it by name, and its counters run on
// until the test clears them.
stand_in_nvfbc_script stand_in_nvfbc_script {};
}

namespace {
  auto &script = stand_in_nvfbc_script;

  const char *last_error(NVFBC_SESSION_HANDLE) {
    return "scripted failure";
  }
  NVFBCSTATUS create_handle(NVFBC_SESSION_HANDLE *handle, NVFBC_CREATE_HANDLE_PARAMS *) {
    *handle = 42;
    return script.create_handle_result;
  }
  NVFBCSTATUS destroy_handle(NVFBC_SESSION_HANDLE, NVFBC_DESTROY_HANDLE_PARAMS *) {
    ++script.destroy_handle_calls;
    return NVFBC_SUCCESS;
  }
  NVFBCSTATUS get_status(NVFBC_SESSION_HANDLE, NVFBC_GET_STATUS_PARAMS *params) {
    // On a scripted failure params is left exactly as the caller passed it.
    if (script.get_status_result) {
      return script.get_status_result;
    }
    params->bIsCapturePossible = script.capture_possible;
    params->screenSize = {script.screen_width, script.screen_height};
    params->bXRandRAvailable = script.xrandr_available;
    params->dwOutputNum = script.output_count;
    // The whole array is copied whatever output_count says, so entries past the count reach the
    // caller too.
    for (unsigned i = 0; i < NVFBC_OUTPUT_MAX; ++i) {
      params->outputs[i] = script.outputs[i];
    }
    return NVFBC_SUCCESS;
  }
  NVFBCSTATUS create_session(NVFBC_SESSION_HANDLE, NVFBC_CREATE_CAPTURE_SESSION_PARAMS *params) {
    // Parameters are copied by value, so a test can inspect them after the caller's struct is
    // gone. Sessions after the sixteenth are only counted.
    if (script.session_calls < 16) {
      script.sessions[script.session_calls] = *params;
    }
    ++script.session_calls;
    return script.create_session_result;
  }
  NVFBCSTATUS destroy_session(NVFBC_SESSION_HANDLE, NVFBC_DESTROY_CAPTURE_SESSION_PARAMS *) {
    ++script.destroy_session_calls;
    return script.destroy_session_result;
  }
  NVFBCSTATUS setup(NVFBC_SESSION_HANDLE, NVFBC_TOCUDA_SETUP_PARAMS *) {
    return script.setup_result;
  }
  NVFBCSTATUS grab(NVFBC_SESSION_HANDLE, NVFBC_TOCUDA_GRAB_FRAME_PARAMS *params) {
    int call = script.grab_calls++;
    if (call < 32) {
      script.grab_timeouts[call] = params->dwTimeoutMs;
    }
    NVFBCSTATUS status = NVFBC_SUCCESS;
    NVFBC_BOOL direct = NVFBC_TRUE;
    // grab_script_length must not exceed 16, the size of both arrays. With a length of 2, calls 0
    // and 1 take their scripted answers and call 2 succeeds with direct capture.
    if (call < script.grab_script_length) {
      status = script.grab_statuses[call];
      direct = script.grab_direct[call];
    }
    // pCUDADeviceBuffer points at the caller's pointer variable, so the pointer itself is stored
    // there. A failed grab leaves both it and the frame info unchanged.
    if (status == NVFBC_SUCCESS) {
      *static_cast<void **>(params->pCUDADeviceBuffer) = script.device_buffer;
      params->pFrameGrabInfo->bDirectCapture = direct;
    }
    return status;
  }
  NVFBCSTATUS bind(NVFBC_SESSION_HANDLE, NVFBC_BIND_CONTEXT_PARAMS *) {
    ++script.bind_calls;
    return NVFBC_SUCCESS;
  }
  NVFBCSTATUS release(NVFBC_SESSION_HANDLE, NVFBC_RELEASE_CONTEXT_PARAMS *) {
    ++script.release_calls;
    return NVFBC_SUCCESS;
  }
}  // namespace

extern "C" NVFBCSTATUS NvFBCCreateInstance(NVFBC_API_FUNCTION_LIST *functions) {
  // The version is checked before the script, so a mismatch gives 1 even where the script asks for
  // another failure. In both failing cases the function list stays unfilled.
  if (functions->dwVersion != NVFBC_VERSION) {
    return 1;
  }
  if (script.create_instance_result) {
    return script.create_instance_result;
  }
  functions->nvFBCGetLastErrorStr = last_error;
  functions->nvFBCCreateHandle = create_handle;
  functions->nvFBCDestroyHandle = destroy_handle;
  functions->nvFBCGetStatus = get_status;
  functions->nvFBCCreateCaptureSession = create_session;
  functions->nvFBCDestroyCaptureSession = destroy_session;
  functions->nvFBCToCudaSetUp = setup;
  functions->nvFBCToCudaGrabFrame = grab;
  functions->nvFBCBindContext = bind;
  functions->nvFBCReleaseContext = release;
  return NVFBC_SUCCESS;
}
