#pragma once
// The entry every stream that shows the host's screen calls on a thread of
// its own: it gets the stream's encoded frames delivered until the stream
// ends. Encoders that capture on a thread of their own share the one
// capture thread and encode on the stream's thread; others are served by
// the synchronous capture-and-encode thread.

#include "foundation/mail.h"
#include "video/config.h"
#include "video/encode_loop.h"

namespace video {

  // Native sessions pass their hub, themselves as channel data and no
  // packets (the process-wide "video_packets" queue is used); the browser
  // stream passes its own queue and `browser_stream` set. Needs a chosen
  // encoder; returns once the stream's video has ended, with its "shutdown"
  // event raised.
  void run_session_video(safe::mail_t mail, void *channel_data, packet_queue_t packets, config_t config);

  void run_async_video(safe::mail_t mail, config_t config, void *channel_data, packet_queue_t packets);

}  // namespace video
