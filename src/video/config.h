#pragma once
// A stream's video request, as the session set-up negotiated it.

#include "platform/video_request.h"

namespace video {

  using config_t = platf::video_request_t;

}  // namespace video
