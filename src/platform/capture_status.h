#pragma once
// Result of one capture step, shared by the display and audio capture paths.

namespace platf {

  enum class capture_status : int {
    captured = 0,         // a frame was captured (as a loop result: the consumer asked to stop)
    reinit_required = 1,  // the source changed; destroy it and make it anew
    timed_out = 2,        // nothing new arrived in time
    interrupted = 3,      // no free image could be had (the consumer is shutting down)
    failed = 4,           // a new source will not cure this
  };

}  // namespace platf
