// A stand-in for the CUDA driver "libcuda.so.1": the functions the driver
// loader resolves, with the few the host calls answering from a script.

#include "stand_in_scripts.h"

#include <cstring>

extern "C" {

// Answers a small set of CUDA driver calls from one global script and records in the same object
// what the caller did. The test and these functions share that object: result fields are read on
// each call, while counters and arrays fill up as calls arrive. Because it has C linkage and is
// zero-initialised, dlsym finds it by its plain name and an untouched script makes the scripted
// calls return 0. Counters are not reset here, so per-call results line up only from a fresh
// script.
stand_in_cuda_script stand_in_cuda_script {};

using CUresult = int;

CUresult cuInit(unsigned int) {
  return stand_in_cuda_script.init_result;
}

struct stand_in_error {
  CUresult code;
  const char *name;
  const char *text;
};
const stand_in_error stand_in_errors[] {
  {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
  {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
  {0, "CUDA_ERROR_SCRIPTED", "scripted failure"},  // any other code
};

// The table's last entry has code 0 and matches whatever reaches it, so it must stay last. Code
// 100 stops at the first entry, while 801 passes 100 and 999 and gets "CUDA_ERROR_SCRIPTED".
const stand_in_error &error_of(CUresult code) {
  for (const auto &error : stand_in_errors) {
    if (error.code == code || error.code == 0) {
      return error;
    }
  }
  return stand_in_errors[0];
}

CUresult cuGetErrorName(CUresult error, const char **text) {
  *text = error_of(error).name;
  return 0;
}

CUresult cuGetErrorString(CUresult error, const char **text) {
  *text = error_of(error).text;
  return 0;
}

CUresult cuDeviceGet(int *device, int ordinal) {
  *device = ordinal;
  return 0;
}

CUresult cuDeviceGetPCIBusId(char *bus_id, int length, int) {
  // A scripted failure returns before the write, so the caller's buffer keeps its old contents.
  if (stand_in_cuda_script.pci_bus_id_result) {
    return stand_in_cuda_script.pci_bus_id_result;
  }
  std::strncpy(bus_id, stand_in_cuda_script.pci_bus_id, static_cast<std::size_t>(length));
  return 0;
}

CUresult cuGraphicsGLRegisterImage(void **resource, unsigned int texture, unsigned int, unsigned int) {
  // The index is the count before this call, so the first registration uses slot 0. The counter
  // goes on past 4, but only the first four calls are recorded or can fail.
  int call = stand_in_cuda_script.register_calls++;
  if (call < 4) {
    stand_in_cuda_script.registered_textures[call] = texture;
    // The texture is already recorded here, so a failing registration still shows which one was
    // tried, and *resource stays unwritten.
    if (stand_in_cuda_script.register_results[call]) {
      return stand_in_cuda_script.register_results[call];
    }
  }
  // Any non-null token: the host only hands it back.
  *resource = reinterpret_cast<void *>(static_cast<std::uintptr_t>(0x1000 + call));
  return 0;
}

CUresult cuGraphicsUnregisterResource(void *) {
  ++stand_in_cuda_script.unregister_calls;
  return 0;
}

CUresult cuGraphicsMapResources(unsigned int, void **, void *) {
  // Counted before the result is returned, so failed maps count too.
  ++stand_in_cuda_script.map_calls;
  return stand_in_cuda_script.map_result;
}

CUresult cuGraphicsUnmapResources(unsigned int, void **, void *) {
  ++stand_in_cuda_script.unmap_calls;
  return stand_in_cuda_script.unmap_result;
}

CUresult cuGraphicsSubResourceGetMappedArray(void **array, void *, unsigned int, unsigned int) {
  // Counted from 1, unlike the registrations, so that 0 can mean no failure. With
  // mapped_array_failing_call = 2, the first call yields token 0x2001, the second returns 999
  // without touching *array, and the third succeeds again.
  int call = ++stand_in_cuda_script.mapped_array_calls;
  if (call == stand_in_cuda_script.mapped_array_failing_call) {
    return 999;
  }
  *array = reinterpret_cast<void *>(static_cast<std::uintptr_t>(0x2000 + call));
  return 0;
}

// The layout of the driver's 2-D copy record, as far as the host fills it.
struct copy_2d {
  // Field order and types must match what the caller passes, since cuMemcpy2DAsync_v2 reads the
  // caller's memory through this struct.
  std::size_t srcXInBytes, srcY;
  int srcMemoryType;
  const void *srcHost;
  unsigned long long srcDevice;
  void *srcArray;
  std::size_t srcPitch;
  std::size_t dstXInBytes, dstY;
  int dstMemoryType;
  void *dstHost;
  unsigned long long dstDevice;
  void *dstArray;
  std::size_t dstPitch;
  std::size_t WidthInBytes;
  std::size_t Height;
};

CUresult cuMemcpy2DAsync_v2(const copy_2d *copy, void *) {
  int call = stand_in_cuda_script.copy_calls++;
  // No pixels move: the source is never read and the destination is kept only as a number. The
  // first eight copies are recorded, later ones just counted.
  if (call < 8) {
    stand_in_cuda_script.copies[call] = {copy->WidthInBytes, copy->Height, copy->dstPitch, copy->dstDevice};
  }
  return 0;
}

// Resolved by the driver loader, never called by the host.
#define STAND_IN_UNUSED(name) \
  CUresult name() {           \
    return 801;               \
  }
// The empty parameter lists do no harm to a lookup by name, because C linkage leaves parameter
// types out of the symbol. The non-zero result would make a call show up as a failure.
STAND_IN_UNUSED(cuDeviceGetCount)
STAND_IN_UNUSED(cuDeviceGetAttribute)
STAND_IN_UNUSED(cuDeviceGetName)
STAND_IN_UNUSED(cuDeviceComputeCapability)
STAND_IN_UNUSED(cuCtxCreate_v2)
STAND_IN_UNUSED(cuCtxSetLimit)
STAND_IN_UNUSED(cuCtxPushCurrent_v2)
STAND_IN_UNUSED(cuCtxPopCurrent_v2)
STAND_IN_UNUSED(cuCtxDestroy_v2)
STAND_IN_UNUSED(cuMemAlloc_v2)
STAND_IN_UNUSED(cuMemAllocPitch_v2)
STAND_IN_UNUSED(cuMemAllocManaged)
STAND_IN_UNUSED(cuMemsetD8Async)
STAND_IN_UNUSED(cuMemFree_v2)
STAND_IN_UNUSED(cuMemcpy)
STAND_IN_UNUSED(cuMemcpyAsync)
STAND_IN_UNUSED(cuMemcpy2D_v2)
STAND_IN_UNUSED(cuMemcpyHtoD_v2)
STAND_IN_UNUSED(cuMemcpyHtoDAsync_v2)
STAND_IN_UNUSED(cuMemcpyDtoH_v2)
STAND_IN_UNUSED(cuMemcpyDtoHAsync_v2)
STAND_IN_UNUSED(cuMemcpyDtoD_v2)
STAND_IN_UNUSED(cuMemcpyDtoDAsync_v2)
STAND_IN_UNUSED(cuCtxGetDevice)
STAND_IN_UNUSED(cuDevicePrimaryCtxRetain)
STAND_IN_UNUSED(cuDevicePrimaryCtxRelease)
STAND_IN_UNUSED(cuDevicePrimaryCtxSetFlags)
STAND_IN_UNUSED(cuDevicePrimaryCtxGetState)
STAND_IN_UNUSED(cuDevicePrimaryCtxReset)
STAND_IN_UNUSED(cuStreamCreate)
STAND_IN_UNUSED(cuStreamQuery)
STAND_IN_UNUSED(cuStreamSynchronize)
STAND_IN_UNUSED(cuStreamDestroy_v2)
STAND_IN_UNUSED(cuStreamAddCallback)
STAND_IN_UNUSED(cuEventCreate)
STAND_IN_UNUSED(cuEventDestroy_v2)
STAND_IN_UNUSED(cuEventSynchronize)
STAND_IN_UNUSED(cuEventQuery)
STAND_IN_UNUSED(cuEventRecord)
STAND_IN_UNUSED(cuLaunchKernel)
STAND_IN_UNUSED(cuLinkCreate)
STAND_IN_UNUSED(cuLinkAddData)
STAND_IN_UNUSED(cuLinkComplete)
STAND_IN_UNUSED(cuLinkDestroy)
STAND_IN_UNUSED(cuModuleLoadData)
STAND_IN_UNUSED(cuModuleUnload)
STAND_IN_UNUSED(cuModuleGetFunction)
STAND_IN_UNUSED(cuModuleGetGlobal)
STAND_IN_UNUSED(cuTexObjectCreate)
STAND_IN_UNUSED(cuTexObjectDestroy)
STAND_IN_UNUSED(cuGLGetDevices_v2)
STAND_IN_UNUSED(cuGraphicsResourceGetMappedPointer_v2)
STAND_IN_UNUSED(cuArray3DCreate_v2)
STAND_IN_UNUSED(cuArrayDestroy)

}  // extern "C"
