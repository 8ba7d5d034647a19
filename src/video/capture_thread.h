#pragma once
// The asynchronous capture mode: one capture thread for every stream. It
// owns the one current capture display, drops the newest image into each
// stream's slot, and re-creates the display (for a changed output or a
// "switch_display" request) once every encode loop has let go of it.

#include "foundation/event.h"
#include "foundation/queue.h"
#include "foundation/refcounted.h"
#include "foundation/sync.h"
#include "platform/common.h"
#include "video/config.h"
#include "video/encode_loop.h"
#include "video/encoder_definitions.h"

#include <memory>
#include <thread>

namespace video {

  // One stream's registration with the capture thread. Closing the image
  // slot tells the capture thread that the stream is gone.
  struct capture_ctx_t {
    image_slot_t images;
    config_t config;
  };

  using capture_ctx_queue_t = std::shared_ptr<safe::queue_t<capture_ctx_t>>;
  using display_weak_t = sync_util::sync_t<std::weak_ptr<platf::display_t>>;

  struct capture_thread_async_ctx_t {
    capture_ctx_queue_t capture_ctx_queue;
    std::thread capture_thread;
    safe::event_t<bool> reinit_event;  // raised while the display is being re-created
    encoder_t *encoder_p = nullptr;
    display_weak_t display_wp;
  };

  using async_capture_t = safe::refcounted_t<capture_thread_async_ctx_t>;

  // The process-wide context; its first handle starts the capture thread.
  async_capture_t &async_capture();

  int start_async_capture(capture_thread_async_ctx_t &ctx);
  void stop_async_capture(capture_thread_async_ctx_t &ctx);

  void captureThread(capture_ctx_queue_t capture_ctx_queue, display_weak_t &display_wp,
                     safe::event_t<bool> &reinit_event, const encoder_t &encoder);

}  // namespace video
