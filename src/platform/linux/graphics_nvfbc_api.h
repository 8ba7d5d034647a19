/*
 * Mirrors the binary records exchanged with the capture library, along with its status codes,
 * flags and version stamps. Each parameter record starts with dwVersion, which takes the matching
 * constant built by struct_version from the record's size and structure version. Those sizes are
 * written as literals, so the static_asserts beside the larger records catch a layout that drifts
 * from its stamp. The function list is the way in: create_instance_fn fills its pointers, and the
 * session handle made through it is passed to the other calls.
 */
#pragma once
// The records of NVIDIA's frame-buffer capture API 1.7 that this host uses.
// Only the fields the host sets or reads are named; the rest of each record
// is kept as reserved bytes so every record has the size the API gives it.
// No driver on the build machine can confirm where the library expects each
// named field, so the layouts here are the host's own reading.

#include <cstdint>

namespace cuda::nvfbc::api {

  using NVFBCSTATUS = std::int32_t;
  inline constexpr NVFBCSTATUS NVFBC_SUCCESS = 0;
  // The one failure that grab_failure reports as reinit_required; every other status except
  // success becomes failed.
  inline constexpr NVFBCSTATUS NVFBC_ERR_MUST_RECREATE = 16;

  using NVFBC_SESSION_HANDLE = std::uint64_t;
  using NVFBC_BOOL = std::uint32_t;
  inline constexpr NVFBC_BOOL NVFBC_FALSE = 0;
  inline constexpr NVFBC_BOOL NVFBC_TRUE = 1;

  // Goes unshifted into the function list's dwVersion, while struct_version moves it to the top
  // byte of each record's stamp.
  inline constexpr std::uint32_t NVFBC_VERSION = 0x107;

  // size | structure version << 16 | API version << 24, kept to 32 bits.
  constexpr std::uint32_t struct_version(std::uint32_t size, std::uint32_t version) {
    // The shift by 24 pushes the leading 1 of 0x107 out of the 32 bits, leaving 0x07000000. For
    // size 40 and version 2 the result is 0x28 | 0x20000 | 0x07000000 = 0x07020028.
    return static_cast<std::uint32_t>(size | version << 16 | NVFBC_VERSION << 24);
  }

  inline constexpr std::uint32_t NVFBC_CAPTURE_SHARED_CUDA = 1;
  inline constexpr std::uint32_t NVFBC_TRACKING_OUTPUT = 1;
  inline constexpr std::uint32_t NVFBC_TRACKING_SCREEN = 2;
  inline constexpr std::uint32_t NVFBC_BUFFER_FORMAT_BGRA = 5;
  inline constexpr std::uint32_t NVFBC_TOCUDA_GRAB_FLAGS_NOWAIT = 1;

  struct NVFBC_SIZE {
    std::uint32_t w;
    std::uint32_t h;
  };

  struct NVFBC_BOX {
    std::uint32_t x;
    std::uint32_t y;
    std::uint32_t w;
    std::uint32_t h;
  };

  struct NVFBC_CREATE_HANDLE_PARAMS {
    std::uint32_t dwVersion;
    NVFBC_BOOL bExternallyManagedContext;
    std::uint8_t reserved[32];
  };
  static_assert(sizeof(NVFBC_CREATE_HANDLE_PARAMS) == 40);

  // 4 + 128 + 16 = 148 bytes without padding, repeated for each entry of the status record.
  struct NVFBC_RANDR_OUTPUT_INFO {
    std::uint32_t dwId;
    char name[128];
    NVFBC_BOX trackedBox;
  };

  // Sizes the outputs array and is the limit handle_t::status clamps dwOutputNum to. Changing it
  // changes the size of the status record by 148 bytes per output, and with it the stamp.
  inline constexpr std::uint32_t NVFBC_OUTPUT_MAX = 5;

  struct NVFBC_GET_STATUS_PARAMS {
    std::uint32_t dwVersion;
    NVFBC_BOOL bIsCapturePossible;
    NVFBC_SIZE screenSize;
    NVFBC_BOOL bXRandRAvailable;
    std::uint32_t dwOutputNum;
    NVFBC_RANDR_OUTPUT_INFO outputs[NVFBC_OUTPUT_MAX];
    std::uint8_t reserved[16];
  };
  // 24 bytes of leading fields, 5 * 148 = 740 for the outputs and 16 reserved make 780.
  static_assert(sizeof(NVFBC_GET_STATUS_PARAMS) == 780);

  // handle_t::start_capture stamps dwVersion on each start, so the display can keep one record and
  // change only the fields that differ between sessions.
  struct NVFBC_CREATE_CAPTURE_SESSION_PARAMS {
    std::uint32_t dwVersion;
    std::uint32_t eCaptureType;
    std::uint32_t eTrackingType;
    std::uint32_t dwOutputId;
    NVFBC_BOX captureBox;
    NVFBC_SIZE frameSize;
    NVFBC_BOOL bWithCursor;
    NVFBC_BOOL bDisableAutoModesetRecovery;
    NVFBC_BOOL bRoundFrameSize;
    std::uint32_t dwSamplingRateMs;
    NVFBC_BOOL bPushModel;
    NVFBC_BOOL bAllowDirectCapture;
  };
  static_assert(sizeof(NVFBC_CREATE_CAPTURE_SESSION_PARAMS) == 64);

  struct NVFBC_TOCUDA_SETUP_PARAMS {
    std::uint32_t dwVersion;
    std::uint32_t eBufferFormat;
  };
  static_assert(sizeof(NVFBC_TOCUDA_SETUP_PARAMS) == 8);

  // The grab record only points to this one, so its 64 bytes are not part of the size in that
  // record's stamp.
  struct NVFBC_FRAME_GRAB_INFO {
    NVFBC_BOOL bDirectCapture;
    std::uint32_t reserved[15];
  };

  struct NVFBC_TOCUDA_GRAB_FRAME_PARAMS {
    std::uint32_t dwVersion;
    std::uint32_t dwFlags;
    void *pCUDADeviceBuffer;  // where the library stores the frame's device pointer
    NVFBC_FRAME_GRAB_INFO *pFrameGrabInfo;
    std::uint32_t dwTimeoutMs;
    std::uint32_t reserved;
  };
  // Holds with 8-byte pointers: 4 + 4 + 8 + 8 + 4 + 4. With 4-byte pointers the record would
  // shrink to 24 and the build would stop here.
  static_assert(sizeof(NVFBC_TOCUDA_GRAB_FRAME_PARAMS) == 32);

  // The records of size 4: the version alone.
  struct NVFBC_VERSION_ONLY_PARAMS {
    std::uint32_t dwVersion;
  };
  using NVFBC_DESTROY_CAPTURE_SESSION_PARAMS = NVFBC_VERSION_ONLY_PARAMS;
  using NVFBC_DESTROY_HANDLE_PARAMS = NVFBC_VERSION_ONLY_PARAMS;
  using NVFBC_BIND_CONTEXT_PARAMS = NVFBC_VERSION_ONLY_PARAMS;
  using NVFBC_RELEASE_CONTEXT_PARAMS = NVFBC_VERSION_ONLY_PARAMS;

  // The sizes here repeat the asserted ones. A changed record needs its assert and its literal
  // updated together.
  inline constexpr std::uint32_t create_handle_version = struct_version(40, 2);
  inline constexpr std::uint32_t get_status_version = struct_version(780, 2);
  inline constexpr std::uint32_t create_capture_session_version = struct_version(64, 6);
  inline constexpr std::uint32_t tocuda_setup_version = struct_version(8, 1);
  inline constexpr std::uint32_t tocuda_grab_frame_version = struct_version(32, 2);
  // Comes to 0x07010004 and serves all four aliases of NVFBC_VERSION_ONLY_PARAMS.
  inline constexpr std::uint32_t version_only_version = struct_version(4, 1);

  // Filled by NvFBCCreateInstance.
  struct NVFBC_API_FUNCTION_LIST {
    std::uint32_t dwVersion;
    const char *(*nvFBCGetLastErrorStr)(NVFBC_SESSION_HANDLE handle);
    NVFBCSTATUS (*nvFBCCreateHandle)(NVFBC_SESSION_HANDLE *handle, NVFBC_CREATE_HANDLE_PARAMS *params);
    NVFBCSTATUS (*nvFBCDestroyHandle)(NVFBC_SESSION_HANDLE handle, NVFBC_DESTROY_HANDLE_PARAMS *params);
    NVFBCSTATUS (*nvFBCGetStatus)(NVFBC_SESSION_HANDLE handle, NVFBC_GET_STATUS_PARAMS *params);
    NVFBCSTATUS (*nvFBCCreateCaptureSession)(NVFBC_SESSION_HANDLE handle, NVFBC_CREATE_CAPTURE_SESSION_PARAMS *params);
    NVFBCSTATUS (*nvFBCDestroyCaptureSession)(NVFBC_SESSION_HANDLE handle, NVFBC_DESTROY_CAPTURE_SESSION_PARAMS *params);
    NVFBCSTATUS (*nvFBCToCudaSetUp)(NVFBC_SESSION_HANDLE handle, NVFBC_TOCUDA_SETUP_PARAMS *params);
    NVFBCSTATUS (*nvFBCToCudaGrabFrame)(NVFBC_SESSION_HANDLE handle, NVFBC_TOCUDA_GRAB_FRAME_PARAMS *params);
    NVFBCSTATUS (*nvFBCBindContext)(NVFBC_SESSION_HANDLE handle, NVFBC_BIND_CONTEXT_PARAMS *params);
    NVFBCSTATUS (*nvFBCReleaseContext)(NVFBC_SESSION_HANDLE handle, NVFBC_RELEASE_CONTEXT_PARAMS *params);
  };

  using create_instance_fn = NVFBCSTATUS (*)(NVFBC_API_FUNCTION_LIST *functions);

}  // namespace cuda::nvfbc::api
