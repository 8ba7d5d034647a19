// The frame-buffer capture display: set-up on an output or the whole
// desktop, and the paced capture loop that grabs into CUDA memory.

#include "graphics_nvfbc.h"

#include "paced_capture_loop.h"

#include "foundation/logging.h"
#include "platform/video_request.h"

#include <charconv>

namespace cuda::nvfbc {

  namespace {
    // Number of grabs probe_direct_capture makes before it gives up on direct capture.
    constexpr int direct_capture_probes = 3;

    struct grabbed_frame {
      api::NVFBCSTATUS status;
      void *device_buffer;
      api::NVFBC_FRAME_GRAB_INFO info;
    };

    // A grab into CUDA memory that does not wait for a new frame.
    grabbed_frame grab_frame(api::NVFBC_SESSION_HANDLE handle, std::uint32_t timeout_ms) {
      grabbed_frame frame {api::NVFBC_SUCCESS, nullptr, {}};
      api::NVFBC_TOCUDA_GRAB_FRAME_PARAMS grab {};
      grab.dwVersion = api::tocuda_grab_frame_version;
      grab.dwFlags = api::NVFBC_TOCUDA_GRAB_FLAGS_NOWAIT;
      // The library writes the device pointer and the grab info through these two addresses into
      // the local result, so both must be set before the call.
      grab.pCUDADeviceBuffer = &frame.device_buffer;
      grab.pFrameGrabInfo = &frame.info;
      grab.dwTimeoutMs = timeout_ms;
      frame.status = detail::function_list().nvFBCToCudaGrabFrame(handle, &grab);
      return frame;
    }

    // Recreation is asked for, or anything else failed (logged); nothing when the grab worked.
    std::optional<platf::capture_status> grab_failure(const grabbed_frame &frame, api::NVFBC_SESSION_HANDLE handle) {
      if (frame.status == api::NVFBC_ERR_MUST_RECREATE) {
        return platf::capture_status::reinit_required;
      }
      if (frame.status != api::NVFBC_SUCCESS) {
        BOOST_LOG(error_log) << "Couldn't capture nvFramebuffer: " << detail::last_error_text(handle);
        return platf::capture_status::failed;
      }
      return std::nullopt;
    }
  }  // namespace

  std::shared_ptr<platf::display_t> create_display(platf::memory_kind kind, const std::string &output_name,
                                                   const platf::video_request_t &config) {
    // Frames are delivered as CUDA textures, so any other memory kind is refused before the
    // library is loaded.
    if (kind != platf::memory_kind::cuda) {
      BOOST_LOG(error_log) << "Could not initialize nvfbc display with the given hw device type";
      return nullptr;
    }
    // Usually loaded by the output listing of the start-up probe already.
    if (load_library()) {
      return nullptr;
    }
    auto display = std::make_shared<display_t>();
    if (display->init(output_name, config)) {
      return nullptr;
    }
    return display;
  }

  int display_t::init(const std::string &output_name, const platf::video_request_t &config) {
    // Rules out a division by zero, and a negative interval, where the rate is used as a divisor
    // further down.
    if (config.framerate <= 0) {
      BOOST_LOG(error_log) << "Invalid frame rate for NvFBC capture [" << config.framerate << ']';
      return -1;
    }
    auto made = handle_t::make();
    if (!made) {
      return -1;
    }
    // Declared after the handle, so on an early return the context is released first and the
    // handle destroyed afterwards.
    context_binding binding {made->handle};
    auto status = made->status();
    if (!status) {
      return -1;
    }

    // Null means the whole desktop. Otherwise it points into the status record, which lives until
    // the end of this method.
    const api::NVFBC_RANDR_OUTPUT_INFO *output = nullptr;
    if (!output_name.empty()) {
      if (!status->bXRandRAvailable) {
        BOOST_LOG(warning_log) << "XrandR not available, streaming entire virtual desktop";
      }
      else {
        // from_chars leaves the value alone when it finds no number, so a name such as "DP-1"
        // stays at -1 and falls back to the whole desktop.
        long long number = -1;
        auto end = output_name.data() + output_name.size();
        std::from_chars(output_name.data(), end, number);
        // Only an index below dwOutputNum is accepted: with two outputs "1" passes and "2" does
        // not. The signed cast also lets the warning print -1 as the upper bound when there are no
        // outputs.
        if (number < 0 || number >= static_cast<long long>(status->dwOutputNum)) {
          BOOST_LOG(warning_log) << "Can't stream monitor [" << number << "], it needs to be between [0] and ["
                                 << static_cast<long long>(status->dwOutputNum) - 1 << "], defaulting to virtual desktop";
        }
        else {
          output = &status->outputs[number];
        }
      }
    }

    // The integer division truncates: 60 frames a second give 16666666 ns here and 16 ms for
    // dwSamplingRateMs below.
    delay = std::chrono::nanoseconds {1'000'000'000 / config.framerate};
    // Only the settings shared by every session are filled in here. The cursor, push model and
    // direct capture fields are set by restart_session, which also starts the session.
    capture_params = {};
    capture_params.eCaptureType = api::NVFBC_CAPTURE_SHARED_CUDA;
    capture_params.bDisableAutoModesetRecovery = api::NVFBC_TRUE;
    capture_params.bRoundFrameSize = api::NVFBC_FALSE;
    capture_params.dwSamplingRateMs = static_cast<std::uint32_t>(1000 / config.framerate);
    if (output) {
      width = static_cast<int>(output->trackedBox.w);
      height = static_cast<int>(output->trackedBox.h);
      offset_x = static_cast<int>(output->trackedBox.x);
      offset_y = static_cast<int>(output->trackedBox.y);
      capture_params.eTrackingType = api::NVFBC_TRACKING_OUTPUT;
      capture_params.dwOutputId = output->dwId;
    }
    else {
      width = static_cast<int>(status->screenSize.w);
      height = static_cast<int>(status->screenSize.h);
      offset_x = offset_y = 0;
      capture_params.eTrackingType = api::NVFBC_TRACKING_SCREEN;
      capture_params.dwOutputId = 0;
    }
    // The size of the whole desktop even when a single output is tracked, whose place in it is
    // given by offset_x and offset_y.
    env_width = static_cast<int>(status->screenSize.w);
    env_height = static_cast<int>(status->screenSize.h);
    // Done last, so a failed init leaves the display without a handle. The binding holds its own
    // copy of the handle value and still releases the context on return.
    handle = std::move(*made);
    return 0;
  }

  display_t::~display_t() {
    // Does nothing after capture_loop has run, since the loop resets the handle itself.
    handle.reset();
  }

  // Pairs a texture of the display's size with packed four-byte pixels: a width of 1920 gives a
  // row_pitch of 7680, which grab_into later passes to the copy. Null when the texture can't be
  // made.
  std::shared_ptr<platf::img_t> display_t::allocate_image() {
    auto texture = texture_t::make(width, height);
    if (!texture) {
      return nullptr;
    }
    auto img = std::make_shared<cuda::img_t>();
    img->width = width;
    img->height = height;
    img->pixel_pitch = 4;
    img->row_pitch = width * 4;
    img->texture = std::move(*texture);
    return img;
  }

  int display_t::dummy_img(platf::img_t *) {
    // The image is left as it is and success is reported.
    return 0;
  }

  std::unique_ptr<platf::avcodec_encode_device_t> display_t::create_avcodec_device(platf::pixel_format) {
    return create_encode_device(width, height, true);
  }

  // Runs right after a session with direct capture has started. The frames grabbed here are only
  // inspected, never pushed, and captured as a result means that a usable session is running, not
  // that an image was filled.
  platf::capture_status display_t::probe_direct_capture() {
    for (int attempt = 0; attempt < direct_capture_probes; ++attempt) {
      auto frame = grab_frame(handle.handle, 0);
      if (auto failure = grab_failure(frame, handle.handle)) {
        return *failure;
      }
      // One direct frame is enough to keep the session as it is.
      if (frame.info.bDirectCapture) {
        return platf::capture_status::captured;
      }
      BOOST_LOG(debug_log) << "Direct capture failed attempt [" << attempt << ']';
    }

    BOOST_LOG(debug_log) << "Direct capture failed, trying the extra copy method";
    // All three are turned off in the stored record and the session is started anew. The cursor
    // was already off, because restart_session asks for direct capture only without it.
    capture_params.bWithCursor = api::NVFBC_FALSE;
    capture_params.bPushModel = api::NVFBC_FALSE;
    capture_params.bAllowDirectCapture = api::NVFBC_FALSE;
    // The new session is started only if the old one was destroyed.
    if (handle.stop_capture() || handle.start_capture(capture_params)) {
      return platf::capture_status::failed;
    }
    return platf::capture_status::captured;
  }

  // Replaces the session, because the cursor setting is fixed when a session is created. With the
  // cursor shown, push model and direct capture are off; with it hidden both are on and the probe
  // decides whether they stay.
  platf::capture_status display_t::restart_session(bool with_cursor) {
    if (handle.stop_capture()) {
      return platf::capture_status::failed;
    }
    // Remembers what the session was made for; the loop compares the next pass with it and
    // restarts only on a change.
    cursor_visible = with_cursor;
    capture_params.bWithCursor = with_cursor ? api::NVFBC_TRUE : api::NVFBC_FALSE;
    capture_params.bPushModel = with_cursor ? api::NVFBC_FALSE : api::NVFBC_TRUE;
    capture_params.bAllowDirectCapture = with_cursor ? api::NVFBC_FALSE : api::NVFBC_TRUE;
    if (handle.start_capture(capture_params)) {
      return platf::capture_status::failed;
    }
    if (capture_params.bAllowDirectCapture) {
      return probe_direct_capture();
    }
    return platf::capture_status::captured;
  }

  platf::capture_status display_t::grab_into(const platf::pull_free_image_cb &pull_free_image,
                                             std::shared_ptr<platf::img_t> &img) {
    // Grabbing comes before pulling an image, so a failed grab takes none from the pool. The
    // timeout is in milliseconds.
    auto frame = grab_frame(handle.handle, 150);
    if (auto failure = grab_failure(frame, handle.handle)) {
      return *failure;
    }

    // A refusal to supply an image ends the pass as interrupted, which callers can tell apart from
    // a failure.
    if (!pull_free_image(img)) {
      return platf::capture_status::interrupted;
    }
    // The cast gives null for an empty pointer as well as for an image of another type, and both
    // are treated as a failure. The copy reports its own failure with a nonzero result.
    auto *image = dynamic_cast<cuda::img_t *>(img.get());
    if (!image || image->texture.copy_from_device(frame.device_buffer, image->height, image->row_pitch)) {
      return platf::capture_status::failed;
    }
    return platf::capture_status::captured;
  }

  platf::capture_status display_t::capture_loop(const platf::push_captured_image_cb &push_captured_image,
                                                const platf::pull_free_image_cb &pull_free_image,
                                                std::atomic<bool> *cursor) {
    // One free image is pulled and dropped before any session exists.
    {
      std::shared_ptr<platf::img_t> first;
      pull_free_image(first);
    }

    // The opposite of the flag, so the first pass starts a session.
    cursor_visible = !(cursor && cursor->load());
    // Bound for the whole loop, so every grab and session restart made by the callback below runs
    // with the context on this thread.
    context_binding binding {handle.handle};

    auto result = platf::run_paced_capture_loop(*this, delay, push_captured_image, cursor,
                                                [&](std::shared_ptr<platf::img_t> &img, bool with_cursor) {
                                                  // On the first pass this holds because of the
                                                  // inverted start value: without a cursor flag
                                                  // cursor_visible starts as true, so a pass with
                                                  // with_cursor false starts the first session. Later
                                                  // passes get here only when the cursor is switched.
                                                  if (with_cursor != cursor_visible) {
                                                    auto restarted = restart_session(with_cursor);
                                                    if (restarted != platf::capture_status::captured) {
                                                      // Anything but captured, including reinit_required
                                                      // from the probe, is handed back to the loop without
                                                      // grabbing.
                                                      return restarted;
                                                    }
                                                  }
                                                  return grab_into(pull_free_image, img);
                                                });
    // The display captures no more: its handle goes with the loop.
    handle.reset();
    // After this the display has no session handle, so capturing again takes a newly initialised
    // display.
    return result;
  }

}  // namespace cuda::nvfbc
