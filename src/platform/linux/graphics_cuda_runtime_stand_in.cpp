// Built when no CUDA toolkit was found: every runtime call fails, and the
// CUDA encode devices are refused before any is used.

#include "graphics_cuda_runtime.h"

namespace cuda::runtime {

  namespace {
    // Non-zero, because 0 is the one error_t value that means success; error_name below gives it
    // its text.
    constexpr error_t not_built = 100;

    error_t fail_device(int *) {
      return not_built;
    }
    error_t fail_properties(device_properties *, int) {
      return not_built;
    }
    error_t fail_malloc(void **, std::size_t) {
      return not_built;
    }
    // Fills both the free and free_array slots, which share a signature because array_t is itself
    // void *.
    error_t fail_pointer(void *) {
      return not_built;
    }
    error_t fail_copy(void *, const void *, std::size_t) {
      return not_built;
    }
    error_t fail_array(array_t *, int, int) {
      return not_built;
    }
    error_t fail_texture(texture_object_t *, array_t, filter_mode) {
      return not_built;
    }
    error_t fail_destroy_texture(texture_object_t) {
      return not_built;
    }
    error_t fail_copy_to_array(array_t, const void *, std::size_t, std::size_t, std::size_t) {
      return not_built;
    }
    error_t fail_stream(CUstream *) {
      return not_built;
    }
    error_t fail_stream_destroy(CUstream) {
      return not_built;
    }
    // The launch slot returns nothing, so a caller learns of this failure only by asking
    // get_last_error afterwards.
    void no_launch(const launch_shape &, CUstream, const kernel_arguments &) {}
    error_t last_error() {
      return not_built;
    }
    // The argument is ignored, so even code 0 gets this name.
    const char *error_name(error_t) {
      return "cudaErrorNoDevice";
    }
    const char *error_string(error_t) {
      return "this host was built without the CUDA toolkit";
    }
  }  // namespace

  // Initialised by position: the order must follow the members of call_table. Neighbours with the
  // same signature, such as the two fail_copy_to_array slots, could be swapped without a compile
  // error.
  call_table calls {
    false,
    fail_device,
    fail_properties,
    fail_malloc,
    fail_pointer,
    fail_copy,
    fail_array,
    fail_pointer,
    fail_texture,
    fail_destroy_texture,
    fail_copy_to_array,
    fail_copy_to_array,
    fail_stream,
    fail_stream_destroy,
    no_launch,
    last_error,
    error_name,
    error_string,
  };

}  // namespace cuda::runtime
