#pragma once
// The synchronous capture mode, for encoders without a capture thread of
// their own: one process-wide thread captures and, inside the capture
// loop, encodes every image for each stream in turn. A stream's own thread
// only registers and waits until the mode is done with it.

#include "foundation/event.h"
#include "foundation/mail.h"
#include "foundation/queue.h"
#include "foundation/refcounted.h"
#include "video/config.h"
#include "video/encode_loop.h"
#include "video/encode_session.h"
#include "video/stream_records.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace video {

  // One stream's entry. Whoever destroys an entry without having served the
  // stream to its end (a full queue dropping it, a queue closed before the
  // thread took it, the thread ending) releases the stream with it: the
  // entry raises the stream's "shutdown" and join events when it goes.
  struct sync_session_ctx_t {
    sync_session_ctx_t() = default;
    sync_session_ctx_t(sync_session_ctx_t &&other) noexcept;
    sync_session_ctx_t &operator=(sync_session_ctx_t &&other) noexcept;
    ~sync_session_ctx_t();

    // Raises "shutdown", then the join event; later calls do nothing.
    void release();

    std::shared_ptr<safe::event_t<bool>> join_event;
    safe::mail_event_t<bool> shutdown_event;
    packet_queue_t packets;
    safe::mail_event_t<bool> idr_events;
    safe::mail_event_t<hdr_info_t> hdr_events;
    safe::mail_event_t<input::touch_port_t> touch_port_events;
    config_t config;
    int frame_nr = 1;
    void *channel_data = nullptr;
  };

  using sync_session_queue_t = safe::queue_t<sync_session_ctx_t>;

  struct capture_thread_sync_ctx_t {
    std::shared_ptr<sync_session_queue_t> encode_session_ctx_queue;
  };

  using sync_capture_t = safe::refcounted_t<capture_thread_sync_ctx_t>;
  sync_capture_t &sync_capture();

  int start_sync_capture(capture_thread_sync_ctx_t &ctx);
  void sync_capture_thread();

  // Stream side: registers and returns when the stream's video has ended.
  void run_sync_video(safe::mail_t mail, config_t config, void *channel_data, packet_queue_t packets,
                      safe::mail_event_t<bool> idr_event);

  using sync_session_t = std::pair<sync_session_ctx_t *, std::unique_ptr<encode_session_t>>;

  std::optional<sync_session_t> prepare_sync_session(platf::display_t &display, encoder_t &encoder, platf::img_t &img,
                                                     sync_session_ctx_t &entry);

  // 1 when the display must be re-created, 0 when capture ended normally, 4
  // on failure, else the last capture status.
  int encode_run_sync(std::vector<std::unique_ptr<sync_session_ctx_t>> &synced_session_ctxs,
                      sync_session_queue_t &encode_session_ctx_queue, std::vector<std::string> &display_names,
                      int &display_index);

}  // namespace video
