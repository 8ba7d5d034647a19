#pragma once
// What the stand-in NVIDIA driver libraries answer and what they saw. A test
// finds the script by dlsym on the loaded library ("stand_in_cuda_script",
// "stand_in_nvfbc_script") and writes it before the code under test calls in.

#include "platform/linux/graphics_nvfbc_api.h"

#include <cstddef>
#include <cstdint>

struct stand_in_copy {
  std::size_t width_bytes;
  std::size_t height;
  std::size_t destination_pitch;
  unsigned long long destination;
};

struct stand_in_cuda_script {
  int init_result;
  int pci_bus_id_result;
  char pci_bus_id[16];
  int register_results[4];  // per call, in order; later calls succeed
  int register_calls;
  unsigned int registered_textures[4];
  int unregister_calls;
  int map_result;
  int map_calls;
  int mapped_array_failing_call;  // 1-based; 0: never fails
  int mapped_array_calls;
  int unmap_result;
  int unmap_calls;
  int copy_calls;
  stand_in_copy copies[8];
};

struct stand_in_nvfbc_script {
  int create_instance_result;
  int create_handle_result;
  int get_status_result;
  int create_session_result;
  int setup_result;
  int destroy_session_result;

  std::uint32_t capture_possible;
  std::uint32_t screen_width;
  std::uint32_t screen_height;
  std::uint32_t xrandr_available;
  std::uint32_t output_count;
  cuda::nvfbc::api::NVFBC_RANDR_OUTPUT_INFO outputs[cuda::nvfbc::api::NVFBC_OUTPUT_MAX];

  // Grab i answers grab_statuses[i] with bDirectCapture = grab_direct[i];
  // calls beyond grab_script_length succeed with direct capture.
  int grab_script_length;
  int grab_statuses[16];
  std::uint32_t grab_direct[16];
  void *device_buffer;  // what a grab stores as the frame's device pointer

  int grab_calls;
  std::uint32_t grab_timeouts[32];
  int session_calls;
  cuda::nvfbc::api::NVFBC_CREATE_CAPTURE_SESSION_PARAMS sessions[16];
  int destroy_session_calls;
  int destroy_handle_calls;
  int bind_calls;
  int release_calls;
};
